#include "receiver/export.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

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

namespace {

// A reader that gives up (returns false) on anything outside the common shape, so that
// it never has to reproduce the general reader's errors or its rules for odd keys.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Instead of a document, each item's data is written as the compact text the writer
  // would make of it (empty when the item has none), one text per item, in order.
  struct DataTexts {
    std::vector<std::string> summaries;
    std::vector<std::string> insights;
  };
  void KeepDataAsText(DataTexts* texts) { texts_ = texts; }

  bool Export(ZXIExport& e) {
    bool seen[7] = {};
    if (!Expect('{')) return false;
    if (Peek('}')) return AtEnd();
    for (;;) {
      std::string key;
      if (!String(key) || !Expect(':')) return false;
      static constexpr std::string_view kKeys[] = {"schema", "export_id", "created_at_utc", "range",
                                                   "device", "summaries", "insights"};
      int which = -1;
      for (int i = 0; i < 7; ++i) {
        if (key == kKeys[i]) which = i;
      }
      if (which < 0 || seen[which]) return false;
      seen[which] = true;
      bool ok = false;
      switch (which) {
        case 0: ok = String(e.schema); break;
        case 1: ok = String(e.export_id); break;
        case 2: ok = String(e.created_at_utc); break;
        case 3: ok = Pair("from_utc", e.range.from_utc, "to_utc", e.range.to_utc); break;
        case 4: ok = Pair("platform", e.device.platform, "app_version", e.device.app_version); break;
        case 5: ok = Items(e.summaries.emplace(), texts_ ? &texts_->summaries : nullptr); break;
        case 6: ok = Items(e.insights.emplace(), texts_ ? &texts_->insights : nullptr); break;
      }
      if (!ok) return false;
      if (Peek(',')) continue;
      if (!Expect('}')) return false;
      return AtEnd();
    }
  }

 private:
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Expect(char c) {
    Space();
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Takes c when it comes next.
  bool Peek(char c) {
    Space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  // Plain ASCII text without escapes.
  bool String(std::string& out) {
    std::string_view v;
    if (!StringView(v)) return false;
    out.assign(v);
    return true;
  }
  // The same, as the piece of the text it is.
  bool StringView(std::string_view& out) {
    if (!Expect('"')) return false;
    const char* begin = p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    if (p_ >= end_) return false;
    out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    return true;
  }
  // An object of two text members, each at most once, in any order.
  bool Pair(std::string_view k1, std::string& v1, std::string_view k2, std::string& v2) {
    if (!Expect('{')) return false;
    if (Peek('}')) return true;
    bool seen1 = false, seen2 = false;
    for (;;) {
      std::string key;
      if (!String(key) || !Expect(':')) return false;
      if (key == k1 && !seen1) {
        seen1 = true;
        if (!String(v1)) return false;
      } else if (key == k2 && !seen2) {
        seen2 = true;
        if (!String(v2)) return false;
      } else {
        return false;
      }
      if (Peek(',')) continue;
      return Expect('}');
    }
  }
  bool Items(std::vector<ExportItem>& out, std::vector<std::string>* texts) {
    if (!Expect('[')) return false;
    if (Peek(']')) return true;
    for (;;) {
      ExportItem& it = out.emplace_back();
      std::string* text = texts != nullptr ? &texts->emplace_back() : nullptr;
      if (!Expect('{')) return false;
      if (!Peek('}')) {
        bool seen[4] = {};
        for (;;) {
          std::string key;
          if (!String(key) || !Expect(':')) return false;
          int which = key == "id" ? 0 : key == "type" ? 1 : key == "timestamp" ? 2 : key == "data" ? 3 : -1;
          if (which < 0 || seen[which]) return false;
          seen[which] = true;
          bool ok = which == 0   ? String(it.id)
                    : which == 1 ? String(it.type)
                    : which == 2 ? String(it.timestamp)
                                 : (Space(), p_ < end_ && *p_ == '{' &&
                                    (text != nullptr ? DataText(*text, 0) : Data(it.data, 0)));
          if (!ok) return false;
          if (Peek(',')) continue;
          if (!Expect('}')) return false;
          break;
        }
      }
      if (Peek(',')) continue;
      return Expect(']');
    }
  }
  // Free-form data as Normalise leaves it: members sorted, numbers as doubles.
  bool Data(lib::json::Value& out, int depth) {
    if (depth > 64 || ++nodes_ > 200000) return false;
    Space();
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == '{') {
      ++p_;
      std::vector<std::pair<std::string, lib::json::Value>> members;
      if (!Peek('}')) {
        for (;;) {
          auto& m = members.emplace_back();
          if (members.size() > 10000 || !String(m.first) || !Expect(':') || !Data(m.second, depth + 1)) return false;
          if (Peek(',')) continue;
          if (!Expect('}')) return false;
          break;
        }
      }
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i].first == members[i - 1].first) return false;  // the general reader decides
      }
      out = lib::json::Value::object();
      auto& obj = out.get_ref<lib::json::Value::object_t&>();
      obj.reserve(members.size());
      for (auto& m : members) obj.emplace(std::move(m.first), std::move(m.second));
      return true;
    }
    if (c == '[') {
      ++p_;
      out = lib::json::Value::array();
      if (Peek(']')) return true;
      for (;;) {
        lib::json::Value v;
        if (!Data(v, depth + 1)) return false;
        out.push_back(std::move(v));
        if (Peek(',')) continue;
        return Expect(']');
      }
    }
    if (c == '"') {
      std::string s;
      if (!String(s)) return false;
      out = std::move(s);
      return true;
    }
    if (Word("true")) return out = true, true;
    if (Word("false")) return out = false, true;
    if (Word("null")) return out = nullptr, true;
    return Number(out);
  }
  // Data written straight as the compact text the general writer makes of what Data
  // reads: members sorted, numbers in the double's shortest form, text escaped the
  // writer's way. The limits and every reason to give up are Data's.
  bool DataText(std::string& out, int depth) {
    if (depth > 64 || ++nodes_ > 200000) return false;
    Space();
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == '{') {
      ++p_;
      // The members' texts go to a scratch text and their places onto a stack shared
      // by every level, so that an object costs no allocation of its own once the two
      // have grown; the sorted object is then put together in a second scratch text
      // (`out` may be the first).
      const std::size_t base = members_.size();
      const std::size_t mark = scratch_.size();
      if (!Peek('}')) {
        for (;;) {
          std::string_view key;
          if (members_.size() - base >= 10000 || !StringView(key) || !Expect(':')) return false;
          const std::size_t at = scratch_.size();
          if (!DataText(scratch_, depth + 1)) return false;
          members_.push_back({key, at, scratch_.size() - at});
          if (Peek(',')) continue;
          if (!Expect('}')) return false;
          break;
        }
      }
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
      std::sort(first, members_.end(), [](const Member& a, const Member& b) { return KeyLess(a.key, b.key); });
      joined_.clear();
      joined_.push_back('{');
      for (auto m = first; m != members_.end(); ++m) {
        if (m != first) {
          if (m->key == (m - 1)->key) return false;  // the general reader decides
          joined_.push_back(',');
        }
        lib::json::AppendString(joined_, m->key, lib::json::kCompact.escape_html);
        joined_.push_back(':');
        joined_.append(scratch_, m->at, m->size);
      }
      joined_.push_back('}');
      scratch_.resize(mark);
      members_.resize(base);
      out.append(joined_);
      return true;
    }
    if (c == '[') {
      ++p_;
      out.push_back('[');
      if (!Peek(']')) {
        for (;;) {
          if (!DataText(out, depth + 1)) return false;
          if (Peek(',')) {
            out.push_back(',');
            continue;
          }
          if (!Expect(']')) return false;
          break;
        }
      }
      out.push_back(']');
      return true;
    }
    if (c == '"') {
      std::string_view v;
      if (!StringView(v)) return false;
      lib::json::AppendString(out, v, lib::json::kCompact.escape_html);
      return true;
    }
    for (std::string_view w : {"true", "false", "null"}) {
      if (Word(w)) {
        out.append(w);
        return true;
      }
    }
    std::string_view token;
    bool integer = false;
    if (!NumberToken(token, integer)) return false;
    p_ += token.size();
    // Such a token always reads (at most 15 digits, no exponent), so it need not be.
    if (ShortestAsWritten(token)) {
      out.append(token);
      return true;
    }
    double d = 0;
    return ReadNumber(token, integer, d) && !lib::json::AppendNumber(out, d);
  }

  // Whether a number's text (of JSON's grammar) is already the writer's form of the
  // double it reads as, so it can be copied instead of converted twice: no exponent,
  // no "-0", no trailing zero in a fraction, at most 15 significant digits (a decimal
  // of 15 digits is the only one of so few that reads as its double, hence the
  // shortest form) and not small enough for the writer's exponent form.
  static bool ShortestAsWritten(std::string_view t) {
    std::size_t i = t.starts_with('-') ? 1 : 0;
    const std::size_t dot = t.find('.');
    if (t.find_first_of("eE") != std::string_view::npos) return false;
    const std::string_view whole = t.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (dot == std::string_view::npos) return whole.size() <= 15 && t != "-0";
    const std::string_view fraction = t.substr(dot + 1);
    if (fraction.back() == '0') return false;
    std::size_t digits = whole == "0" ? 0 : whole.size();
    std::size_t leading_zeros = 0;
    if (digits == 0) {
      while (leading_zeros < fraction.size() && fraction[leading_zeros] == '0') ++leading_zeros;
      if (leading_zeros >= 5) return false;
    }
    digits += fraction.size() - leading_zeros;
    return digits <= 15;
  }

  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // JSON's number grammar exactly; integers become doubles as Normalise makes them
  // (so "-0" is 0), other numbers are read correctly rounded, as the general reader does.
  bool Number(lib::json::Value& out) {
    std::string_view token;
    bool integer = false;
    double d = 0;
    if (!NumberToken(token, integer) || !ReadNumber(token, integer, d)) return false;
    out = d;
    p_ += token.size();
    return true;
  }
  // The number's text at p_, by JSON's grammar, without moving past it.
  bool NumberToken(std::string_view& token, bool& integer) const {
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q >= end_) return false;
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    } else {
      return false;
    }
    integer = true;
    if (q < end_ && *q == '.') {
      integer = false;
      ++q;
      if (q >= end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    token = std::string_view(p_, static_cast<std::size_t>(q - p_));
    return true;
  }
  static bool ReadNumber(std::string_view token, bool integer, double& out) {
    const char* end = token.data() + token.size();
    if (integer) {
      std::int64_t i = 0;
      auto r = std::from_chars(token.data(), end, i);
      if (r.ec != std::errc() || r.ptr != end) return false;
      out = static_cast<double>(i);
    } else {
      auto r = std::from_chars(token.data(), end, out);
      if (r.ec != std::errc() || r.ptr != end) return false;
    }
    return true;
  }

  // Byte order, as std::string compares; keys are short, so a loop beats a call.
  static bool KeyLess(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  struct Member {
    std::string_view key;
    std::size_t at = 0;    // of its text in scratch_
    std::size_t size = 0;
  };

  const char* p_;
  const char* end_;
  std::size_t nodes_ = 0;
  DataTexts* texts_ = nullptr;
  std::vector<Member> members_;
  std::string scratch_;
  std::string joined_;
};

}  // namespace

std::optional<ZXIExport> ParseExportFast(std::string_view bytes) {
  ZXIExport e;
  FastReader r(bytes);
  if (!r.Export(e)) return std::nullopt;
  return e;
}

lib::Result<ZXIExport> ParseExport(std::string_view bytes) {
  if (auto fast = ParseExportFast(bytes)) return std::move(*fast);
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
  // `texts`, when given, holds each item's data already written (compact, one per
  // item); the items' own data is then not looked at.
  lib::Error Items(std::string_view key, const std::optional<std::vector<ExportItem>>& items,
                   const std::vector<std::string>* texts = nullptr) {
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
    for (std::size_t index = 0; index < items->size(); ++index) {
      const ExportItem& it = (*items)[index];
      if (!first_item) out_.push_back(',');
      first_item = false;
      NewLine(outer + 1);
      Open(outer + 2);
      Text("id", it.id);
      Text("type", it.type);
      Text("timestamp", it.timestamp);
      if (texts != nullptr) {
        // An empty object is left out, as below.
        const std::string& text = (*texts)[index];
        if (!text.empty() && text != "{}") {
          Key("data");
          out_.append(text);
        }
      } else if (it.data.is_object() && !it.data.empty()) {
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

namespace {

// AppendExport's record; `texts` as for RecordWriter::Items.
lib::Error AppendRecord(std::string& out, const ZXIExport& e, const lib::json::WriteOptions& options,
                        const FastReader::DataTexts* texts) {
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
  lib::Error err = w.Items("summaries", e.summaries, texts ? &texts->summaries : nullptr);
  if (!err) err = w.Items("insights", e.insights, texts ? &texts->insights : nullptr);
  if (err) {
    out.resize(mark);
    return err;
  }
  w.Close();
  if (options.final_newline) out.push_back('\n');
  return {};
}

}  // namespace

std::optional<ZXIExport> ParseExportCompact(std::string_view bytes, std::string& compact) {
  ZXIExport e;
  FastReader::DataTexts texts;
  FastReader r(bytes);
  r.KeepDataAsText(&texts);
  if (!r.Export(e)) return std::nullopt;
  compact.clear();
  compact.reserve(bytes.size());
  if (AppendRecord(compact, e, lib::json::kCompact, &texts)) return std::nullopt;
  return e;
}

lib::Error AppendExport(std::string& out, const ZXIExport& e, const lib::json::WriteOptions& options) {
  if (options.sort_keys) {
    // Sorting reorders the record itself; the general writer does that.
    return lib::json::Append(out, EncodeExport(e), options);
  }
  return AppendRecord(out, e, options, nullptr);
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
