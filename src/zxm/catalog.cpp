// The platform's output catalog and the starter document built from it.
#include <algorithm>

#include "lib/json.h"
#include "lib/text.h"
#include "zxm/zxm.h"

namespace zxm {
namespace {

using lib::json::Value;

// A member of the wrong type stops the decoding; a missing one stays empty.
lib::Error ReadList(const Value& obj, const char* key, std::vector<Value>& out) {
  // A missing or null member returns without touching out, so a caller that reuses the vector must
  // empty it first.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return lib::Err(std::string("json: field \"") + key + "\" is not a list");
  out.assign(it->begin(), it->end());
  return {};
}

lib::Error Object(const Value& v, const char* what) {
  if (!v.is_object()) return lib::Err(std::string("json: ") + what + " is not an object");
  return {};
}

// Takes one platform's object, despite the parameter's name, and reads the availability text under
// key. Unlike the readers around it, it reports no wrong type: anything but an object holding a
// string gives an empty text, which AvailableWithoutWearable counts as not available.
std::string Cell(const Value& platforms, const char* key) {
  auto it = platforms.find(key);
  if (it == platforms.end() || !it->is_object()) return {};
  auto a = it->find("availability");
  return a != it->end() && a->is_string() ? a->get<std::string>() : std::string();
}

lib::Error DecodeOutput(const Value& v, CatalogOutput& o) {
  if (lib::Error e = Object(v, "an output")) return e;
  for (auto [key, out] : {std::pair{"name", &o.Name}, std::pair{"kind", &o.Kind}}) {
    if (lib::Error e = lib::json::Read(v, key, *out)) return e;
  }
  if (lib::Error e = lib::json::Read(v, "selectable", o.Selectable)) return e;
  if (lib::Error e = lib::json::Read(v, "default_on", o.DefaultOn)) return e;
  if (lib::Error e = lib::json::Read(v, "granularities", o.Granularities)) return e;
  if (lib::Error e = lib::json::Read(v, "forms", o.Forms)) return e;
  std::vector<Value> reqs;
  if (lib::Error e = ReadList(v, "requires", reqs)) return e;
  for (const Value& r : reqs) {
    if (lib::Error e = Object(r, "a requirement")) return e;
    Requirement q;
    if (lib::Error e = lib::json::Read(r, "any_of", q.AnyOf)) return e;
    if (lib::Error e = lib::json::Read(r, "min", q.Min)) return e;
    o.Requires.push_back(std::move(q));
  }
  auto p = v.find("platforms");
  if (p != v.end() && !p->is_null()) {
    if (lib::Error e = Object(*p, "platforms")) return e;
    for (auto it = p->begin(); it != p->end(); ++it) {
      // An entry that is not an object is skipped rather than refused, and the lookups by platform
      // then answer as for an unknown one.
      if (!it.value().is_object()) continue;
      o.Platforms[it.key()] = {Cell(it.value(), "with_wearable"), Cell(it.value(), "without_wearable")};
    }
  }
  return {};
}

Value StringList(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// Prefers the band granularity and the state form wherever they stand in the lists, and otherwise
// takes the first entry. Granularities raw, band with forms event, trend give granularity band and
// forms [event]; with both lists empty the result is an empty text and an empty array.
Value DefaultSpec(const CatalogOutput& o) {
  Value spec = Value::object();
  auto has = [](const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); };
  spec["granularity"] = has(o.Granularities, "band") ? "band" : (o.Granularities.empty() ? "" : o.Granularities[0]);
  Value forms = Value::array();
  if (has(o.Forms, "state")) {
    forms.push_back("state");
  } else if (!o.Forms.empty()) {
    forms.push_back(o.Forms[0]);
  }
  spec["forms"] = std::move(forms);
  return spec;
}

}  // namespace

const std::vector<std::string>& AllPlatforms() {
  static const std::vector<std::string> p = {"android", "ios", "macos", "windows", "linux"};
  return p;
}
const std::vector<std::string>& PhonePlatforms() {
  static const std::vector<std::string> p = {"android", "ios"};
  return p;
}

std::string CatalogOutput::WithWearable(std::string_view os) const {
  auto it = Platforms.find(std::string(os));
  return it == Platforms.end() ? std::string() : it->second.WithWearable;
}
std::string CatalogOutput::WithoutWearable(std::string_view os) const {
  auto it = Platforms.find(std::string(os));
  return it == Platforms.end() ? std::string() : it->second.WithoutWearable;
}
// Any text but an empty one and exactly "unavailable" counts as available. A platform without an
// entry gives an empty text, so it is not available.
bool CatalogOutput::AvailableWithoutWearable(std::string_view os) const {
  std::string a = WithoutWearable(os);
  return !a.empty() && a != "unavailable";
}

// Blank text and a JSON null both give an empty catalog, not an error. Otherwise the first problem
// ends the decoding, and its error is returned in place of the members read so far.
lib::Result<Catalog> DecodeCatalog(std::string_view json) {
  Catalog c;
  if (lib::TrimSpace(json).empty()) return c;
  auto v = lib::json::Parse(json);
  if (!v) return lib::Fail(v.error());
  if (v->is_null()) return c;
  if (lib::Error e = Object(*v, "the catalog")) return lib::Fail(e);
  if (lib::Error e = lib::json::Read(*v, "schema", c.Schema)) return lib::Fail(e);
  if (lib::Error e = lib::json::Read(*v, "engine", c.Engine)) return lib::Fail(e);
  std::vector<Value> items;
  if (lib::Error e = ReadList(*v, "inputs", items)) return lib::Fail(e);
  for (const Value& in : items) {
    if (lib::Error e = Object(in, "an input")) return lib::Fail(e);
    CatalogInput i;
    if (lib::Error e = lib::json::Read(in, "key", i.Key)) return lib::Fail(e);
    if (lib::Error e = lib::json::Read(in, "wearable", i.Wearable)) return lib::Fail(e);
    if (lib::Error e = lib::json::Read(in, "on_device", i.OnDevice)) return lib::Fail(e);
    c.Inputs.push_back(std::move(i));
  }
  // ReadList leaves the vector alone when outputs is missing or null, so without this the inputs
  // would be decoded as outputs.
  items.clear();
  if (lib::Error e = ReadList(*v, "outputs", items)) return lib::Fail(e);
  for (const Value& out : items) {
    CatalogOutput o;
    if (lib::Error e = DecodeOutput(out, o)) return lib::Fail(e);
    c.Outputs.push_back(std::move(o));
  }
  return c;
}

// Writes the member names DecodeCatalog reads, with each availability inside an object of its own
// because Cell looks for it there. Both cells are written even when empty, and read back as empty.
std::string EncodeCatalog(const Catalog& c) {
  Value v = Value::object();
  v["schema"] = c.Schema;
  v["engine"] = c.Engine;
  Value inputs = Value::array();
  for (const CatalogInput& i : c.Inputs) {
    Value in = Value::object();
    in["key"] = i.Key;
    in["wearable"] = i.Wearable;
    in["on_device"] = StringList(i.OnDevice);
    inputs.push_back(std::move(in));
  }
  v["inputs"] = std::move(inputs);
  Value outputs = Value::array();
  for (const CatalogOutput& o : c.Outputs) {
    Value out = Value::object();
    out["name"] = o.Name;
    out["kind"] = o.Kind;
    out["selectable"] = o.Selectable;
    out["default_on"] = o.DefaultOn;
    out["granularities"] = StringList(o.Granularities);
    out["forms"] = StringList(o.Forms);
    Value reqs = Value::array();
    for (const Requirement& r : o.Requires) {
      Value q = Value::object();
      q["any_of"] = StringList(r.AnyOf);
      q["min"] = r.Min;
      reqs.push_back(std::move(q));
    }
    out["requires"] = std::move(reqs);
    lib::json::Map platforms;
    for (const auto& [os, a] : o.Platforms) {
      Value cell = Value::object();
      cell["with_wearable"] = Value::object();
      cell["with_wearable"]["availability"] = a.WithWearable;
      cell["without_wearable"] = Value::object();
      cell["without_wearable"]["availability"] = a.WithoutWearable;
      platforms[os] = std::move(cell);
    }
    out["platforms"] = lib::json::FromMap(std::move(platforms));
    outputs.push_back(std::move(out));
  }
  v["outputs"] = std::move(outputs);
  return lib::json::Dump(v, lib::json::kIndented);
}

// Builds the default document for one platform, or for all five when os is not a known name. An
// output is kept only if it is available without a wearable on each target: one offered on android
// and ios alone is in the ios starter but not in the one for an empty os. Outputs go first,
// because the inputs to list follow from the requirements of those kept.
std::string Starter(const Catalog& c, std::string_view os) {
  std::vector<std::string> targets;
  const auto& all = AllPlatforms();
  if (std::find(all.begin(), all.end(), os) != all.end()) {
    targets.emplace_back(os);
  } else {
    targets = all;
  }
  Value outputs = Value::object();
  std::vector<std::string> needed;
  for (const CatalogOutput& o : c.Outputs) {
    if (!o.Selectable || !o.DefaultOn) continue;
    bool everywhere = std::all_of(targets.begin(), targets.end(),
                                  [&](const std::string& t) { return o.AvailableWithoutWearable(t); });
    if (!everywhere) continue;
    outputs[o.Name] = DefaultSpec(o);
    // Every alternative of a requirement is gathered and its minimum is not consulted. Repeats do
    // no harm, as the list is only searched.
    for (const Requirement& r : o.Requires) needed.insert(needed.end(), r.AnyOf.begin(), r.AnyOf.end());
  }
  Value inputs = Value::object();
  // Walking the catalog rather than the needed keys gives catalog order, lists an entry once
  // however many outputs want it, and passes over keys the catalog does not know.
  for (const CatalogInput& in : c.Inputs) {
    if (std::find(needed.begin(), needed.end(), in.Key) == needed.end()) continue;
    bool everywhere = std::all_of(targets.begin(), targets.end(), [&](const std::string& t) {
      return std::find(in.OnDevice.begin(), in.OnDevice.end(), t) != in.OnDevice.end();
    });
    if (!everywhere) continue;
    // Only the first dot splits: heart.rate.avg goes to group heart as rate.avg. Without a dot the
    // whole key is the group and the item is empty; the test for npos matters because npos + 1
    // wraps to 0 and would repeat the key as the item.
    std::size_t dot = in.Key.find('.');
    std::string group = in.Key.substr(0, dot);
    std::string item = dot == std::string::npos ? std::string() : in.Key.substr(dot + 1);
    if (!inputs.contains(group)) inputs[group] = Value::array();
    inputs[group].push_back(item);
  }
  Value doc = Value::object();
  doc["schema"] = "zxm-schema/1";
  doc["mode"] = "A";
  doc["purpose"] = "adaptation";
  doc["inputs"] = std::move(inputs);
  doc["outputs"] = std::move(outputs);
  doc["retention"] = "latest_only";
  const auto& phones = PhonePlatforms();
  // The targets are never empty, so this cannot hold for want of entries. With android or ios
  // alone it is true, and with all platforms macos makes it false.
  bool phones_only = std::all_of(targets.begin(), targets.end(), [&](const std::string& t) {
    return std::find(phones.begin(), phones.end(), t) != phones.end();
  });
  if (phones_only) doc["accel_placement"] = "pocket";
  return lib::json::Dump(doc, {.escape_html = false, .sort_keys = true});
}

}  // namespace zxm
