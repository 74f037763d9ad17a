// The OTLP log filter: gzip, the Protocol Buffers form (filtered at the wire level in
// otlp_wire.cpp, only the fields it lists kept, a text that is not UTF-8 left out) and the JSON form
// (a new document built from the few members that may pass).
#include "velmoratelemetry/otlp_filter.h"

#include <zlib.h>

#include <array>
#include <string>
#include <unordered_set>

#include "lib/json.h"
#include "lib/text.h"
#include "velmoratelemetry/otlp_wire.h"

namespace velmoratelemetry {

namespace {

// Each failure FilterLogs returns begins with this text, whichever stage refused the export. An
// unknown type, for example, reads as this text, then ": content type " and the quoted header
// value.
constexpr std::string_view kCannotFilter = "log export in a format the proxy cannot filter";

lib::Error FilterFailure(std::string_view detail) { return lib::Err(std::string(kCannotFilter) + ": " + std::string(detail)); }

// Built on first use (no work before main) and read-only after.
const std::unordered_set<std::string_view>& ResourceKeys() {
  // The set is never freed, so a reference to it stays valid even while the process exits. Its
  // string_view keys point at literals, which live just as long; a key built at run time would
  // need storage of its own.
  static const auto* keys = new std::unordered_set<std::string_view>{
      "service.name", "service.version",    "os.type",                "os.version",
      "host.arch",    "telemetry.sdk.name", "telemetry.sdk.language", "telemetry.sdk.version"};
  return *keys;
}

const std::unordered_set<std::string_view>& RecordKeys() {
  // Matching is exact and case-sensitive, and an attribute whose name is not listed is dropped.
  // The list takes measures of a text, such as prompt_length and arguments_length, but not the
  // prompt or the arguments themselves, so adding a name here lets its value leave in both
  // formats.
  static const auto* keys = new std::unordered_set<std::string_view>{
      "event.name", "event.timestamp", "event.sequence", "session.id", "conversation.id", "gen_ai.conversation.id",
      "installation.id", "prompt_id", "call_id", "tool_result_seq", "request_id", "client_request_id", "user.email",
      "app.version", "terminal.type", "auth_mode", "auth_type", "originator", "model", "slug", "tool",
      "active_approval_mode", "gen_ai.system", "gen_ai.provider.name", "gen_ai.operation.name",
      "gen_ai.request.model", "gen_ai.response.model", "tool_name", "tool_namespace", "tool_origin",
      "function_name", "gen_ai.tool.name", "tool_type", "success", "decision", "duration_ms", "status_code",
      "error.type", "error_type", "output_truncated", "prompt_length", "arguments_length", "output_length",
      "output_line_count", "input_token_count", "output_token_count", "cached_content_token_count",
      "thoughts_token_count", "tool_token_count", "total_token_count", "input_tokens", "output_tokens",
      "cached_input_tokens", "reasoning_tokens", "total_tokens", "gen_ai.usage.input_tokens",
      "gen_ai.usage.output_tokens"};
  return *keys;
}

// ---- Protocol Buffers ------------------------------------------------------------

lib::Result<FilteredLogs> FilterProto(std::string_view body) {
  std::string out;
  // The two predicates read the same sets as the JSON path, so both formats keep the same
  // attribute names. On false, whatever was already written to out is discarded and the whole
  // export is refused.
  if (!otlpwire::FilterLogsWire(body, ResourceAttributeAllowed, RecordAttributeAllowed, out)) {
    return lib::Fail(FilterFailure("proto: cannot parse invalid wire-format data"));
  }
  return FilteredLogs{std::move(out), "application/x-protobuf"};
}

// ---- JSON --------------------------------------------------------------------------

using lib::json::Value;

// A JSON decoding error of the filter: the member had the wrong kind.
lib::Error WrongKind(std::string_view where, std::string_view want, const Value& got) {
  return lib::Err("json: cannot read " + std::string(where) + ": want " + std::string(want) + ", got " +
                  lib::json::KindOf(got));
}

// The member, or null when absent; absent and null read alike, as an empty list or object.
const Value* Member(const Value& object, std::string_view key) {
  // The result points into object, so it holds only while object lives unchanged. Callers check
  // that object really is a JSON object before they ask for a member.
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A member copied "as received" is still only a short scalar: an object or a list there
// could carry any text.
bool ShortScalar(const Value& v) {
  // The limit counts bytes, not characters, and a longer string is left out whole rather than cut.
  if (v.is_string()) return v.get_ref<const std::string&>().size() <= kMaxKeptString;
  return v.is_boolean() || lib::json::IsNumber(v);
}

// An absent, null, overlong or non-scalar member is just not written to the output; unlike a
// malformed attribute list, it does not fail the export.
void CopyScalar(const Value& from, Value& to, std::string_view key) {
  const Value* v = Member(from, key);
  if (v && ShortScalar(*v)) to[std::string(key)] = *v;
}

// OTLP/JSON writes 64-bit integers as decimal strings and the special doubles by name.
bool IntegerText(const std::string& s) {
  // Twenty characters hold the longest signed 64-bit value, "-9223372036854775808", a sign and 19
  // digits. This is a check of form and length, not of range.
  if (s.empty() || s.size() > 20) return false;
  std::size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is no number.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// An OTLP value must hold exactly one member, because the caller copies the object whole:
// {"stringValue":"a","other":"b"} would otherwise carry "b" through unchecked. Arrays, key-value
// lists and bytes match none of the names below and are dropped, since they could nest free text.
bool KeepJSONValue(const Value& value) {
  if (!value.is_object() || value.size() != 1) return false;
  auto only = value.begin();
  const std::string& name = only.key();
  const Value& v = only.value();
  if (name == "stringValue") return v.is_string() && v.get_ref<const std::string&>().size() <= kMaxKeptString;
  if (name == "boolValue") return v.is_boolean();
  if (name == "intValue") return lib::json::IsNumber(v) || (v.is_string() && IntegerText(v.get_ref<const std::string&>()));
  if (name == "doubleValue") {
    if (lib::json::IsNumber(v)) return true;
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return s == "NaN" || s == "Infinity" || s == "-Infinity";
  }
  return false;
}

// Two outcomes are kept apart: a wrong JSON kind fails the whole export, while a well-formed
// attribute that is not allowed or not keepable is skipped. With no list the result is an empty
// array. Order and repeated keys are preserved.
lib::Result<Value> KeepJSONAttributes(const Value* attrs, const std::unordered_set<std::string_view>& allowed) {
  Value out = Value::array();
  if (!attrs) return out;
  if (!attrs->is_array()) return lib::Fail(WrongKind("attributes", "array", *attrs));
  for (const Value& kv : *attrs) {
    if (!kv.is_object()) return lib::Fail(WrongKind("attribute", "object", kv));
    const Value* key = Member(kv, "key");
    const Value* value = Member(kv, "value");
    if (key && !key->is_string()) return lib::Fail(WrongKind("attribute key", "string", *key));
    if (value && !value->is_object()) return lib::Fail(WrongKind("attribute value", "object", *value));
    // A missing key reads as the empty string, which is in neither allow list, so such an
    // attribute is skipped.
    std::string k = key ? key->get<std::string>() : std::string();
    if (!allowed.contains(k) || !value || !KeepJSONValue(*value)) continue;
    // Building a fresh object leaves behind any extra member that sat beside key and value.
    Value one = Value::object();
    one["key"] = k;
    one["value"] = *value;
    out.push_back(std::move(one));
  }
  return out;
}

// The output starts empty and gains only what is named here, so a record's body, which holds the
// log text, never reaches it. A member added to the format later is dropped too until it is
// listed.
lib::Result<Value> FilterRecord(const Value& rec) {
  if (!rec.is_object()) return lib::Fail(WrongKind("logRecords element", "object", rec));
  Value out = Value::object();
  for (const char* key : {"timeUnixNano", "observedTimeUnixNano", "severityNumber", "severityText", "flags"}) {
    CopyScalar(rec, out, key);
  }
  // This uses find rather than Member because null has its own meaning here: it becomes an empty
  // name, while an absent member stays absent. A name of the wrong kind or too long is omitted
  // without an error.
  if (auto it = rec.find("eventName"); it != rec.end()) {
    if (it->is_null()) {
      out["eventName"] = "";
    } else if (it->is_string() && it->get_ref<const std::string&>().size() <= kMaxKeptString) {
      out["eventName"] = *it;
    }
  }
  auto attrs = KeepJSONAttributes(Member(rec, "attributes"), RecordKeys());
  if (!attrs) return lib::Fail(attrs.error());
  out["attributes"] = std::move(*attrs);
  return out;
}

// A scope appears in the output only if the input had one, with at most its name and version. The
// logRecords array is always written, even when empty, and one malformed record fails the export
// instead of being skipped.
lib::Result<Value> FilterScopeLogs(const Value& sl) {
  if (!sl.is_object()) return lib::Fail(WrongKind("scopeLogs element", "object", sl));
  Value out = Value::object();
  if (const Value* scope = Member(sl, "scope")) {
    if (!scope->is_object()) return lib::Fail(WrongKind("scope", "object", *scope));
    Value s = Value::object();
    CopyScalar(*scope, s, "name");
    CopyScalar(*scope, s, "version");
    out["scope"] = std::move(s);
  }
  Value records = Value::array();
  if (const Value* in = Member(sl, "logRecords")) {
    if (!in->is_array()) return lib::Fail(WrongKind("logRecords", "array", *in));
    for (const Value& rec : *in) {
      auto r = FilterRecord(rec);
      if (!r) return lib::Fail(r.error());
      records.push_back(std::move(*r));
    }
  }
  out["logRecords"] = std::move(records);
  return out;
}

// A resource that is present always comes out with an attributes array, possibly empty; one that
// is absent or null is left out.
lib::Result<Value> FilterResourceLogs(const Value& rl) {
  if (!rl.is_object()) return lib::Fail(WrongKind("resourceLogs element", "object", rl));
  Value out = Value::object();
  if (const Value* res = Member(rl, "resource")) {
    if (!res->is_object()) return lib::Fail(WrongKind("resource", "object", *res));
    auto attrs = KeepJSONAttributes(Member(*res, "attributes"), ResourceKeys());
    if (!attrs) return lib::Fail(attrs.error());
    Value r = Value::object();
    r["attributes"] = std::move(*attrs);
    out["resource"] = std::move(r);
  }
  Value scopes = Value::array();
  if (const Value* in = Member(rl, "scopeLogs")) {
    if (!in->is_array()) return lib::Fail(WrongKind("scopeLogs", "array", *in));
    for (const Value& sl : *in) {
      auto s = FilterScopeLogs(sl);
      if (!s) return lib::Fail(s.error());
      scopes.push_back(std::move(*s));
    }
  }
  out["scopeLogs"] = std::move(scopes);
  return out;
}

// Errors from any depth come straight up, so no partly filtered document is ever returned. An
// export of {} is valid and becomes {"resourceLogs":[]}.
lib::Result<std::string> FilterLogsJSON(std::string_view body) {
  auto doc = lib::json::Parse(body, {.keep_number_text = true});
  if (!doc) return lib::Fail(doc.error());
  if (!doc->is_object()) return lib::Fail(WrongKind("export", "object", *doc));
  Value list = Value::array();
  if (const Value* in = Member(*doc, "resourceLogs")) {
    if (!in->is_array()) return lib::Fail(WrongKind("resourceLogs", "array", *in));
    for (const Value& rl : *in) {
      auto r = FilterResourceLogs(rl);
      if (!r) return lib::Fail(r.error());
      list.push_back(std::move(*r));
    }
  }
  Value out = Value::object();
  out["resourceLogs"] = std::move(list);
  return lib::json::Write(out, {.escape_html = false});
}

}  // namespace

bool ResourceAttributeAllowed(std::string_view key) { return ResourceKeys().contains(key); }
bool RecordAttributeAllowed(std::string_view key) { return RecordKeys().contains(key); }

lib::Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  // Zeroing the stream selects zlib's default allocators, which must be set before inflateInit2 is
  // called.
  z_stream z{};
  // 16 + MAX_WBITS: gzip framing only, no zlib or raw deflate.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return lib::Fail(lib::Err("gzip: cannot start inflating"));
  // Declared only after initialisation succeeded, this releases zlib's state on every return
  // below.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::string out;
  std::array<unsigned char, 64 * 1024> buf;
  // The cast is there for zlib's non-const pointer type; inflate only reads its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  if (data.empty()) return lib::Fail(lib::Err("gzip: unexpected EOF"));
  bool started = false;  // some output or a whole member seen: later failures are not the header's
  for (;;) {
    z.next_out = buf.data();
    z.avail_out = buf.size();
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t got = buf.size() - z.avail_out;
    // Checked before the append, so out never grows past limit and the subtraction cannot wrap. A
    // small body that expands enormously is stopped after at most one 64 KiB buffer beyond the
    // limit.
    if (got > limit - out.size()) return lib::Fail(lib::Err("gzip: the export inflates to more than 32 MiB"));
    out.append(reinterpret_cast<const char*>(buf.data()), got);
    if (got > 0) started = true;
    if (rc == Z_STREAM_END) {
      // Success needs the input to end exactly where a member ends; trailing bytes are read as the
      // start of another member and fail if they are not one.
      if (z.avail_in == 0) return out;
      // Another member follows, as with concatenated gzip files.
      started = true;
      // The reset keeps the input position, so the next member starts right after the last. It
      // also zeroes total_out, which is why started has to remember earlier progress.
      if (inflateReset(&z) != Z_OK) return lib::Fail(lib::Err("gzip: cannot restart inflating"));
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      if (!started && z.total_out == 0) return lib::Fail(lib::Err("gzip: invalid header"));
      return lib::Fail(lib::Err(std::string("gzip: ") + (z.msg ? z.msg : "invalid data")));
    }
    // No progress was possible. A truncated body ends here: one pass uses up its last bytes, and
    // the next has neither input to read nor output to give.
    if (rc == Z_BUF_ERROR && got == 0) {
      if (z.avail_in == 0) return lib::Fail(lib::Err("gzip: unexpected EOF"));
      return lib::Fail(lib::Err("gzip: cannot inflate"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return lib::Fail(lib::Err("gzip: cannot inflate"));
  }
}

lib::Result<FilteredLogs> FilterLogs(std::string_view body, std::string_view content_type,
                                     std::string_view content_encoding) {
  std::string inflated;
  // Case and surrounding spaces are ignored, so " GZIP " counts as gzip. A list such as "gzip, br"
  // matches nothing and is refused.
  std::string encoding = lib::AsciiLower(lib::TrimSpace(content_encoding));
  if (encoding == "gzip") {
    auto g = Gunzip(body);
    if (!g) return lib::Fail(FilterFailure(g.error().Message()));
    inflated = std::move(*g);
    // From here body views inflated, which is declared at function level so that it outlives the
    // filtering below.
    body = inflated;
  } else if (!encoding.empty() && encoding != "identity") {
    return lib::Fail(FilterFailure("content encoding " + lib::Quote(content_encoding)));
  }
  std::string type = lib::AsciiLower(content_type);
  // A substring test lets parameters through, as in "application/json; charset=utf-8". The result
  // carries a fixed content type, not the one received.
  if (type.find("protobuf") != std::string::npos) return FilterProto(body);
  if (type.find("json") != std::string::npos) {
    auto j = FilterLogsJSON(body);
    if (!j) return lib::Fail(FilterFailure(j.error().Message()));
    return FilteredLogs{std::move(*j), "application/json"};
  }
  return lib::Fail(FilterFailure("content type " + lib::Quote(content_type)));
}

}  // namespace velmoratelemetry
