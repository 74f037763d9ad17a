#include "receiver/export.h"

#include <map>

#include "lib/timefmt.h"

namespace receiver {

namespace {

using lib::json::Value;

lib::Error TypeFail(const std::string& field, const Value& got, std::string want) {
  std::string kind = lib::json::KindOf(got);
  if (lib::json::IsNumber(got)) kind = "number";  // the number's text adds nothing here
  return lib::json::TypeError(field, kind, std::move(want));
}

std::string Join(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// A text member; absent and null leave out unchanged.
lib::Error ReadText(const Value& obj, std::string_view key, const std::string& parent, std::string& out) {
  const Value* v = lib::json::FindCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeFail(Join(parent, key), *v, "string");
  out = v->get<std::string>();
  return {};
}

// The object member named key, or null when absent or null; a TypeError for anything
// else.
lib::Result<const Value*> ReadObject(const Value& obj, std::string_view key, const std::string& path) {
  const Value* v = lib::json::FindCI(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return lib::Fail(TypeFail(path, *v, "object"));
  return v;
}

// A free-form value of "data": objects with their keys in ascending byte order at every
// level, every number a double (so 1.0 and 1 are the same value, and an integer beyond
// 2^53 loses what a double cannot hold).
Value Normalise(const Value& v) {
  if (v.is_object()) {
    std::map<std::string, const Value*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    Value out = Value::object();
    for (const auto& [k, member] : sorted) out[k] = Normalise(*member);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& e : v) out.push_back(Normalise(e));
    return out;
  }
  if (v.is_number()) return Value(v.get<double>());
  return v;
}

// Normalise on a document of our own: sorted and converted where it is, so that it can
// be moved out instead of copied.
void NormaliseInPlace(Value& v) {
  if (v.is_object()) {
    for (auto& member : v.get_ref<Value::object_t&>()) NormaliseInPlace(member.second);
    lib::json::SortKeys(v);
  } else if (v.is_array()) {
    for (Value& e : v) NormaliseInPlace(e);
  } else if (v.is_number()) {
    v = v.get<double>();
  }
}

// `owned`: the document belongs to the caller's parse and may be taken apart.
lib::Error ReadItem(const Value& v, const std::string& path, ExportItem& out, bool owned) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeFail(path, v, "object");
  if (auto e = ReadText(v, "id", path, out.id)) return e;
  if (auto e = ReadText(v, "type", path, out.type)) return e;
  if (auto e = ReadText(v, "timestamp", path, out.timestamp)) return e;
  auto data = ReadObject(v, "data", Join(path, "data"));
  if (!data) return data.error();
  if (*data && owned) {
    Value& d = const_cast<Value&>(**data);
    NormaliseInPlace(d);
    out.data = std::move(d);
  } else if (*data) {
    out.data = Normalise(**data);
  }
  return {};
}

lib::Error ReadItems(const Value& obj, std::string_view key, std::optional<std::vector<ExportItem>>& out,
                     bool owned) {
  const Value* v = lib::json::FindCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return TypeFail(std::string(key), *v, "array");
  std::vector<ExportItem> items;
  items.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    ExportItem item;
    if (auto e = ReadItem((*v)[i], std::string(key) + "[" + std::to_string(i) + "]", item, owned)) return e;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Value EncodeItems(const std::optional<std::vector<ExportItem>>& items) {
  if (!items) return nullptr;
  Value out = Value::array();
  for (const ExportItem& it : *items) {
    Value v = Value::object();
    v["id"] = it.id;
    v["type"] = it.type;
    v["timestamp"] = it.timestamp;
    if (it.data.is_object() && !it.data.empty()) v["data"] = it.data;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

lib::Error Validate(const ZXIExport& e) {
  if (e.schema != kExportSchema) return ValidationError("schema", "must be 'tessarin.zxi.export.v1'");
  if (e.export_id.empty()) return ValidationError("export_id", "is required");
  if (e.created_at_utc.empty()) return ValidationError("created_at_utc", "is required");
  if (!lib::ParseRFC3339(e.created_at_utc)) return ValidationError("created_at_utc", "must be valid RFC3339 timestamp");
  if (e.range.from_utc.empty() || e.range.to_utc.empty())
    return ValidationError("range", "from_utc and to_utc are required");
  if (e.device.platform.empty()) return ValidationError("device.platform", "is required");
  if (e.device.app_version.empty()) return ValidationError("device.app_version", "is required");
  return {};
}

namespace {

lib::Result<ZXIExport> Decode(const Value& doc, bool owned) {
  ZXIExport e;
  if (doc.is_null()) return e;
  if (!doc.is_object()) return lib::Fail(TypeFail("", doc, "object"));
  if (auto err = ReadText(doc, "schema", "", e.schema)) return lib::Fail(err);
  if (auto err = ReadText(doc, "export_id", "", e.export_id)) return lib::Fail(err);
  if (auto err = ReadText(doc, "created_at_utc", "", e.created_at_utc)) return lib::Fail(err);

  auto range = ReadObject(doc, "range", "range");
  if (!range) return lib::Fail(range.error());
  if (*range) {
    if (auto err = ReadText(**range, "from_utc", "range", e.range.from_utc)) return lib::Fail(err);
    if (auto err = ReadText(**range, "to_utc", "range", e.range.to_utc)) return lib::Fail(err);
  }
  auto device = ReadObject(doc, "device", "device");
  if (!device) return lib::Fail(device.error());
  if (*device) {
    if (auto err = ReadText(**device, "platform", "device", e.device.platform)) return lib::Fail(err);
    if (auto err = ReadText(**device, "app_version", "device", e.device.app_version)) return lib::Fail(err);
  }
  if (auto err = ReadItems(doc, "summaries", e.summaries, owned)) return lib::Fail(err);
  if (auto err = ReadItems(doc, "insights", e.insights, owned)) return lib::Fail(err);
  return e;
}

}  // namespace

lib::Result<ZXIExport> DecodeExport(const Value& doc) { return Decode(doc, false); }

lib::Result<ZXIExport> ParseExport(std::string_view bytes) {
  auto doc = lib::json::Parse(bytes);
  if (!doc) return lib::Fail(doc.error());
  // The document is ours alone: its data objects are moved into the export, not copied.
  return Decode(*doc, true);
}

Value EncodeExport(const ZXIExport& e) {
  Value v = Value::object();
  v["schema"] = e.schema;
  v["export_id"] = e.export_id;
  v["created_at_utc"] = e.created_at_utc;
  Value range = Value::object();
  range["from_utc"] = e.range.from_utc;
  range["to_utc"] = e.range.to_utc;
  v["range"] = std::move(range);
  Value device = Value::object();
  device["platform"] = e.device.platform;
  device["app_version"] = e.device.app_version;
  v["device"] = std::move(device);
  v["summaries"] = EncodeItems(e.summaries);
  v["insights"] = EncodeItems(e.insights);
  return v;
}

namespace {

// Writes a record the way the general writer writes an object built field by field.
class RecordWriter {
 public:
  RecordWriter(std::string& out, const lib::json::WriteOptions& o) : out_(out), o_(o) {}

  void Open(int depth) {
    out_.push_back('{');
    first_ = true;
    depth_ = depth;
  }
  void Close() {
    NewLine(depth_ - 1);
    out_.push_back('}');
    --depth_;
    first_ = false;
  }
  // The key of the next member, up to the value.
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    NewLine(depth_);
    lib::json::AppendString(out_, key, o_.escape_html);
    out_.push_back(':');
    if (o_.indent > 0) out_.push_back(' ');
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    lib::json::AppendString(out_, value, o_.escape_html);
  }
  lib::Error Items(std::string_view key, const std::optional<std::vector<ExportItem>>& items) {
    Key(key);
    if (!items) {
      out_.append("null");
      return {};
    }
    if (items->empty()) {
      out_.append("[]");
      return {};
    }
    const int outer = depth_;
    out_.push_back('[');
    bool first_item = true;
    for (const ExportItem& it : *items) {
      if (!first_item) out_.push_back(',');
      first_item = false;
      NewLine(outer + 1);
      Open(outer + 2);
      Text("id", it.id);
      Text("type", it.type);
      Text("timestamp", it.timestamp);
      if (it.data.is_object() && !it.data.empty()) {
        Key("data");
        lib::json::WriteOptions nested = o_;
        nested.final_newline = false;
        nested.base_depth = depth_;
        if (lib::Error err = lib::json::Append(out_, it.data, nested)) return err;
      }
      Close();
    }
    depth_ = outer;
    NewLine(outer);
    out_.push_back(']');
    first_ = false;
    return {};
  }

 private:
  void NewLine(int depth) {
    if (o_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(o_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  std::string& out_;
  const lib::json::WriteOptions& o_;
  bool first_ = true;
  int depth_ = 0;
};

}  // namespace

lib::Error AppendExport(std::string& out, const ZXIExport& e, const lib::json::WriteOptions& options) {
  if (options.sort_keys) {
    // Sorting reorders the record itself; the general writer does that.
    return lib::json::Append(out, EncodeExport(e), options);
  }
  const std::size_t mark = out.size();
  RecordWriter w(out, options);
  w.Open(1);
  w.Text("schema", e.schema);
  w.Text("export_id", e.export_id);
  w.Text("created_at_utc", e.created_at_utc);
  w.Key("range");
  w.Open(2);
  w.Text("from_utc", e.range.from_utc);
  w.Text("to_utc", e.range.to_utc);
  w.Close();
  w.Key("device");
  w.Open(2);
  w.Text("platform", e.device.platform);
  w.Text("app_version", e.device.app_version);
  w.Close();
  lib::Error err = w.Items("summaries", e.summaries);
  if (!err) err = w.Items("insights", e.insights);
  if (err) {
    out.resize(mark);
    return err;
  }
  w.Close();
  if (options.final_newline) out.push_back('\n');
  return {};
}

ExportReceipt NewExportReceipt(const ZXIExport& e, bool duplicate, std::chrono::system_clock::time_point now) {
  ExportReceipt r;
  r.export_id = e.export_id;
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  r.received_at = lib::FormatRFC3339(lib::UtcTime(lib::SysNanos(ns.time_since_epoch())), lib::TimeDigits::kSeconds);
  r.range = e.range.from_utc + " to " + e.range.to_utc;
  r.summary_count = e.summaries ? e.summaries->size() : 0;
  r.insight_count = e.insights ? e.insights->size() : 0;
  r.platform = e.device.platform;
  r.duplicate = duplicate;
  return r;
}

Value ReceiptJSON(const ExportReceipt& r) {
  Value v = Value::object();
  v["export_id"] = r.export_id;
  v["received_at"] = r.received_at;
  v["range"] = r.range;
  v["summary_count"] = r.summary_count;
  v["insight_count"] = r.insight_count;
  v["platform"] = r.platform;
  if (r.duplicate) v["duplicate"] = true;
  return v;
}

}  // namespace receiver
