// The Protocol Buffers form of the log filter, read and written at the wire level in one
// pass. Each message keeps only the fields the filter lists for it, with the wire type
// the OTLP definitions give them; everything else goes, skipped by its length without
// being decoded: bodies, trace and span ids, unlisted attributes, and fields a newer
// exporter adds, which may carry the very text the filter exists to keep back. Kept
// attributes are decoded, to check that they are exactly a key and a short scalar, and
// a kept text that is not UTF-8 is dropped, so that no receiver's decoder refuses what
// is forwarded.
#include "velmoratelemetry/otlp_wire.h"

#include "lib/text.h"

namespace velmoratelemetry::otlpwire {

namespace {

enum Wire : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Nested groups in a field a message does not declare, as deep as a decoder would go.
constexpr int kGroupDepth = 100;

struct WireField {
  std::uint32_t number = 0;
  int wire = 0;
  std::string_view whole;    // tag to end, as it came
  std::string_view payload;  // the bytes of a length-delimited field
  std::uint64_t value = 0;   // a varint or fixed value
};

bool ReadVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.empty()) return false;
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool SkipGroup(std::string_view& in, std::uint32_t number, int depth);

// The next field of a message; false on malformed data (the caller fails the export).
bool NextField(std::string_view& in, WireField& f, int depth = 0) {
  const char* start = in.data();
  std::uint64_t tag = 0;
  if (!ReadVarint(in, tag) || tag > 0xffffffffu) return false;
  f.number = static_cast<std::uint32_t>(tag >> 3);
  f.wire = static_cast<int>(tag & 7);
  if (f.number == 0) return false;
  switch (f.wire) {
    case kVarint:
      if (!ReadVarint(in, f.value)) return false;
      break;
    case kFixed64:
    case kFixed32: {
      std::size_t n = f.wire == kFixed64 ? 8 : 4;
      if (in.size() < n) return false;
      f.value = 0;
      for (std::size_t k = 0; k < n; ++k) f.value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[k])) << (8 * k);
      in.remove_prefix(n);
      break;
    }
    case kLen: {
      std::uint64_t n = 0;
      if (!ReadVarint(in, n) || n > in.size() || n > 0x7fffffffu) return false;
      f.payload = in.substr(0, n);
      in.remove_prefix(n);
      break;
    }
    case kStartGroup:
      if (!SkipGroup(in, f.number, depth + 1)) return false;
      break;
    default:  // an end of group with no start, or a wire type that does not exist
      return false;
  }
  f.whole = std::string_view(start, static_cast<std::size_t>(in.data() - start));
  return true;
}

bool SkipGroup(std::string_view& in, std::uint32_t number, int depth) {
  if (depth > kGroupDepth) return false;
  while (!in.empty()) {
    std::string_view before = in;
    std::uint64_t tag = 0;
    if (!ReadVarint(before, tag)) return false;
    if ((tag & 7) == kEndGroup) {
      if ((tag >> 3) != number) return false;
      in = before;
      return true;
    }
    WireField inner;
    if (!NextField(in, inner, depth)) return false;
  }
  return false;
}

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void PutLen(std::string& out, std::uint32_t number, std::string_view bytes) {
  PutVarint(out, (static_cast<std::uint64_t>(number) << 3) | kLen);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

// Scratch buffers by nesting level, so that a nested message is built once and then
// appended with its length, without an allocation for each record.
struct Scratch {
  std::string level[4];
};

enum class Kept { kYes, kNo, kMalformed };

// One attribute, kept only when it is exactly a listed key and a short scalar (the last
// of each field counting, as a decoder reads it), then written again as just that under
// field `number`.
Kept KeepAttribute(std::string_view kv, AllowFunc allowed, std::uint32_t number, std::string& out) {
  std::string_view key;
  bool has_value = false, extra = false;
  int member = 0;  // the one-of member last set: 1 string, 2 bool, 3 int, 4 double
  std::string_view str;
  std::uint64_t scalar = 0;
  std::string_view in = kv;
  WireField f;
  while (!in.empty()) {
    if (!NextField(in, f)) return Kept::kMalformed;
    if (f.number == 1 && f.wire == kLen) {
      key = f.payload;
    } else if (f.number == 2 && f.wire == kLen) {
      has_value = true;
      // Occurrences of the value merge: each may set the one-of again.
      std::string_view v = f.payload;
      WireField m;
      while (!v.empty()) {
        if (!NextField(v, m)) return Kept::kMalformed;
        if (m.number == 1 && m.wire == kLen) {
          member = 1;
          str = m.payload;
        } else if ((m.number == 2 || m.number == 3) && m.wire == kVarint) {
          member = static_cast<int>(m.number);
          scalar = m.value;
        } else if (m.number == 4 && m.wire == kFixed64) {
          member = 4;
          scalar = m.value;
        } else {
          extra = true;  // an array, a list, bytes, a reference: anything could be in it
        }
      }
    } else {
      extra = true;
    }
  }
  if (!has_value || extra || member == 0 || !allowed(key)) return Kept::kNo;
  if (member == 1 && str.size() > kMaxKeptString) return Kept::kNo;
  // Kept strings are text, as the encoding requires of them: a decoder refuses the rest.
  if (!lib::ValidUTF8(key) || (member == 1 && !lib::ValidUTF8(str))) return Kept::kNo;
  char value[16];
  std::size_t n = 0;
  auto varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      value[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    value[n++] = static_cast<char>(v);
  };
  std::size_t value_size = 0;
  switch (member) {
    case 1:
      value_size = 1 + VarintSize(str.size()) + str.size();
      break;
    case 2:
      value[n++] = static_cast<char>(2 << 3);
      value[n++] = static_cast<char>(scalar != 0 ? 1 : 0);
      break;
    case 3:
      value[n++] = static_cast<char>(3 << 3);
      varint(scalar);
      break;
    default:
      value[n++] = static_cast<char>((4 << 3) | kFixed64);
      for (int k = 0; k < 8; ++k) value[n++] = static_cast<char>((scalar >> (8 * k)) & 0xff);
  }
  if (member != 1) value_size = n;
  std::size_t key_size = key.empty() ? 0 : 1 + VarintSize(key.size()) + key.size();
  std::size_t body = key_size + 1 + VarintSize(value_size) + value_size;
  PutVarint(out, (static_cast<std::uint64_t>(number) << 3) | kLen);
  PutVarint(out, body);
  if (!key.empty()) PutLen(out, 1, key);
  PutVarint(out, (2u << 3) | kLen);
  PutVarint(out, value_size);
  if (member == 1) {
    PutLen(out, 1, str);
  } else {
    out.append(value, n);
  }
  return Kept::kYes;
}

bool PutAttribute(std::string_view kv, AllowFunc allowed, std::uint32_t number, std::string& out) {
  return KeepAttribute(kv, allowed, number, out) != Kept::kMalformed;
}

// A string field kept only when it is text (the last occurrence counting, as a decoder
// reads a singular field); an empty one is left out, as an encoder leaves it.
void PutText(std::string& out, std::uint32_t number, std::string_view text, bool present) {
  if (present && !text.empty() && lib::ValidUTF8(text)) PutLen(out, number, text);
}

class Filter {
 public:
  Filter(AllowFunc resource, AllowFunc record) : resource_(resource), record_(record) {}

  bool LogsData(std::string_view in, std::string& out) {
    WireField f;
    while (!in.empty()) {
      if (!NextField(in, f)) return false;
      if (f.number == 1 && f.wire == kLen) {
        std::string& child = s_.level[0];
        child.clear();
        if (!ResourceLogs(f.payload, child)) return false;
        PutLen(out, 1, child);
      }
    }
    return true;
  }

 private:
  // resource 1 and scope_logs 2; the schema url goes.
  bool ResourceLogs(std::string_view in, std::string& out) {
    WireField f;
    while (!in.empty()) {
      if (!NextField(in, f)) return false;
      if (f.number == 1 && f.wire == kLen) {
        std::string& child = s_.level[1];
        child.clear();
        if (!Resource(f.payload, child)) return false;
        PutLen(out, 1, child);
      } else if (f.number == 2 && f.wire == kLen) {
        std::string& child = s_.level[1];
        child.clear();
        if (!ScopeLogs(f.payload, child)) return false;
        PutLen(out, 2, child);
      }
    }
    return true;
  }

  // attributes 1, the listed ones; the dropped-attributes count would say what was taken out.
  bool Resource(std::string_view in, std::string& out) {
    WireField f;
    while (!in.empty()) {
      if (!NextField(in, f)) return false;
      if (f.number == 1 && f.wire == kLen && !PutAttribute(f.payload, resource_, 1, out)) return false;
    }
    return true;
  }

  // scope 1, log_records 2 and schema_url 3.
  bool ScopeLogs(std::string_view in, std::string& out) {
    WireField f;
    std::string_view schema;
    bool has_schema = false;
    while (!in.empty()) {
      if (!NextField(in, f)) return false;
      if (f.number == 1 && f.wire == kLen) {
        std::string& child = s_.level[2];
        child.clear();
        if (!Scope(f.payload, child)) return false;
        PutLen(out, 1, child);
      } else if (f.number == 2 && f.wire == kLen) {
        std::string& child = s_.level[2];
        child.clear();
        if (!LogRecord(f.payload, child)) return false;
        PutLen(out, 2, child);
      } else if (f.number == 3 && f.wire == kLen) {
        schema = f.payload;
        has_schema = true;
      }
    }
    PutText(out, 3, schema, has_schema);
    return true;
  }

  // name 1 and version 2; its attributes go.
  bool Scope(std::string_view in, std::string& out) {
    WireField f;
    std::string_view text[2];
    bool has[2] = {false, false};
    while (!in.empty()) {
      if (!NextField(in, f)) return false;
      if ((f.number == 1 || f.number == 2) && f.wire == kLen) {
        text[f.number - 1] = f.payload;
        has[f.number - 1] = true;
      }
    }
    PutText(out, 1, text[0], has[0]);
    PutText(out, 2, text[1], has[1]);
    return true;
  }

  // time_unix_nano 1, severity_number 2, severity_text 3, the listed attributes 6,
  // flags 8, observed_time_unix_nano 11 and a short event_name 12; the body, the trace
  // and span ids and the dropped-attributes count go.
  bool LogRecord(std::string_view in, std::string& out) {
    WireField f;
    std::string_view severity, event;
    bool has_severity = false, has_event = false;
    while (!in.empty()) {
      if (!NextField(in, f)) return false;
      switch (f.number) {
        case 1:
        case 11:
          if (f.wire == kFixed64) out.append(f.whole);
          break;
        case 2:
          if (f.wire == kVarint) out.append(f.whole);
          break;
        case 8:
          if (f.wire == kFixed32) out.append(f.whole);
          break;
        case 3:
          if (f.wire == kLen) {
            severity = f.payload;
            has_severity = true;
          }
          break;
        case 6:
          if (f.wire == kLen && !PutAttribute(f.payload, record_, 6, out)) return false;
          break;
        case 12:
          if (f.wire == kLen) {
            event = f.payload;
            has_event = true;
          }
          break;
        default:
          break;
      }
    }
    PutText(out, 3, severity, has_severity);
    PutText(out, 12, event, has_event && event.size() <= kMaxKeptString);
    return true;
  }

  AllowFunc resource_;
  AllowFunc record_;
  Scratch s_;
};

}  // namespace

bool FilterLogsWire(std::string_view in, AllowFunc resource, AllowFunc record, std::string& out) {
  out.clear();
  out.reserve(in.size() / 2);
  Filter f(resource, record);
  return f.LogsData(in, out);
}

}  // namespace velmoratelemetry::otlpwire
