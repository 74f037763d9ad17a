#include "lib/json.h"

#include <optional>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/text.h"

namespace lib::json {

namespace {

// Subtype that marks a binary value as a raw number ("JNUM").
constexpr std::uint64_t kRawNumberSubtype = 0x4A4E554D;

// ---------------------------------------------------------------------------------
// UTF-8

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte at p does not
// begin one. Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

// ---------------------------------------------------------------------------------
// Writing

// How each byte is written inside a string.
enum ByteClass : unsigned char {
  kPlain = 0,     // as it is
  kEscape = 1,    // always escaped: '"', '\\' and control characters
  kHtml = 2,      // escaped only with escape_html
  kNonAscii = 3,  // start (or part) of a multi-byte sequence
};

constexpr std::array<unsigned char, 256> MakeByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      t[c] = kEscape;
    } else if (c == '<' || c == '>' || c == '&') {
      t[c] = kHtml;
    } else if (c >= 0x80) {
      t[c] = kNonAscii;
    } else {
      t[c] = kPlain;
    }
  }
  return t;
}

constexpr std::array<unsigned char, 256> kByteClass = MakeByteClasses();
constexpr char kHex[] = "0123456789abcdef";

// The bytes of w that need a look of their own, as the high bit of each: a control
// character, '"', '\\', a byte of a multi-byte sequence, and with `html` '<', '>' or '&'.
// The lowest bit set is exactly the first such byte in memory order (the tests may also
// mark some bytes after it). Text is mostly plain ASCII, so the writer passes over eight
// bytes at a time.
std::uint64_t NeedsLook(std::uint64_t w, bool html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Marks the bytes of v that are zero.
  auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t m = w & kHighs;             // 0x80 and above
  m |= (w - kOnes * 0x20) & ~w & kHighs;    // below 0x20
  m |= zero(w ^ (kOnes * '"'));
  m |= zero(w ^ (kOnes * '\\'));
  if (html) m |= zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) | zero(w ^ (kOnes * '&'));
  return m;
}

char* Put(char* d, std::string_view s) {
  std::memcpy(d, s.data(), s.size());
  return d + s.size();
}

// Writes the escaped form of s from byte *pos on, until at least `want` bytes are
// consumed or s ends, at d; moves *pos past what it consumed and returns the end of what
// it wrote. It writes at most 6 bytes for each byte consumed, and consumes at most
// want + 7 (a word or a multi-byte sequence is taken whole; a sequence's validity is
// judged on all of s); it may also use 8 bytes of room past what it writes.
char* EscapeRange(char* d, std::string_view s, std::size_t* pos, std::size_t want, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = *pos;
  const std::size_t stop = n - i > want ? i + want : n;
  while (i < stop) {
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      const std::uint64_t m = NeedsLook(w, escape_html);
      // Plain bytes are copied with the word they came in; the copy may run past what is
      // consumed, into room the bound leaves.
      std::memcpy(d, &w, sizeof w);
      if (m == 0) {
        d += 8;
        i += 8;
        continue;
      }
      const std::size_t plain = static_cast<std::size_t>(std::countr_zero(m)) / 8;
      d += plain;
      i += plain;
      if (i >= stop) break;
    }
    const unsigned char c = p[i];
    const unsigned char cls = kByteClass[c];
    if (cls == kPlain || (cls == kHtml && !escape_html)) {
      *d++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (cls != kNonAscii) {
      switch (c) {
        case '"': d = Put(d, "\\\""); break;
        case '\\': d = Put(d, "\\\\"); break;
        case '\n': d = Put(d, "\\n"); break;
        case '\r': d = Put(d, "\\r"); break;
        case '\t': d = Put(d, "\\t"); break;
        case '\b': d = Put(d, "\\b"); break;
        case '\f': d = Put(d, "\\f"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          d = Put(d, std::string_view(esc, sizeof esc));
        }
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      d = Put(d, "\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; they are always escaped.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      d = Put(d, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      continue;
    }
    d = Put(d, std::string_view(s.data() + i, len));
    i += len;
  }
  *pos = i;
  return d;
}

// The input taken in one step of AppendEscapedString: the room a step needs is six times
// that, and a long string should not need six times its own size at once.
constexpr std::size_t kEscapeStep = 4096;

void AppendEscapedString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t old = out.size();
    const std::size_t want = std::min(s.size() - i, kEscapeStep);
    // Room for what a step writes, and for the whole last word it may copy.
    out.resize_and_overwrite(old + 6 * (want + 7) + 8, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(EscapeRange(buf + old, s, &i, want, escape_html) - buf);
    });
  }
  out.push_back('"');
}

// The shortest text of d that reads back as d, in plain decimal when
// 1e-6 <= |d| < 1e21 and with an exponent otherwise. d must be finite.
//
// The digits always come from the shortest scientific form: to_chars in fixed form
// would print large integers with all their exact digits (2^70 as
// 1180591620717411303424), where the shortest form pads with zeros
// (1180591620717411300000).
void AppendDouble(std::string& out, double d) {
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);  // "-1.2345e+07"
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" becomes "1e-7"; positive exponents here always have two digits or more.
    const std::size_t len = sci.size();
    if (len >= 4 && sci[len - 4] == 'e' && sci[len - 3] == '-' && sci[len - 2] == '0') {
      out.append(sci.data(), len - 2);
      out.push_back(sci[len - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    ++i;
  }
  const std::size_t e = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // The value is 0.<digits> times ten to the power point.
  const int point = exp10 + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(point - n, '0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  }
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

const char* NonFiniteName(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

bool IsRaw(const Value& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kRawNumberSubtype;
}

std::string_view RawText(const Value& v) {
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options, bool lenient)
      : out_(out), opts_(options), lenient_(lenient) {}

  // False on failure, with the reason in error().
  bool Write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null: out_.append("null"); return true;
      case Value::value_t::boolean: out_.append(v.get<bool>() ? "true" : "false"); return true;
      case Value::value_t::number_integer:
        AppendInt(out_, v.get_ref<const Value::number_integer_t&>());
        return true;
      case Value::value_t::number_unsigned:
        AppendInt(out_, v.get_ref<const Value::number_unsigned_t&>());
        return true;
      case Value::value_t::number_float: {
        const double d = v.get_ref<const Value::number_float_t&>();
        if (!std::isfinite(d)) return Unsupported(fmt::format("json: unsupported value: {}", NonFiniteName(d)));
        AppendDouble(out_, d);
        return true;
      }
      case Value::value_t::string:
        AppendEscapedString(out_, v.get_ref<const Value::string_t&>(), opts_.escape_html);
        return true;
      case Value::value_t::binary:
        if (IsRaw(v)) {
          const auto text = RawText(v);
          out_.append(text.data(), text.size());
          return true;
        }
        return Unsupported("json: unsupported type: binary");
      case Value::value_t::array: return WriteArray(v, depth + 1);
      case Value::value_t::object: return WriteObject(v, depth + 1);
      case Value::value_t::discarded: break;
    }
    return Unsupported("json: unsupported type: discarded");
  }

  const std::string& error() const { return error_; }

 private:
  bool Unsupported(std::string message) {
    if (lenient_) {
      out_.append("null");
      return true;
    }
    error_ = std::move(message);
    return false;
  }

  bool TooDeep() {
    error_ = fmt::format("json: value nested deeper than {} levels", kMaxDepth);
    return false;  // even a lenient write cannot go on without the nested part
  }

  void NewLine(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(opts_.indent) * depth, ' ');
  }

  bool WriteArray(const Value& v, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    const auto& arr = v.get_ref<const Value::array_t&>();
    if (arr.empty()) {
      out_.append("[]");
      return true;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& e : arr) {
      if (!first) out_.push_back(',');
      first = false;
      if (opts_.indent > 0) NewLine(depth);
      if (!Write(e, depth)) return false;
    }
    if (opts_.indent > 0) NewLine(depth - 1);
    out_.push_back(']');
    return true;
  }

  bool WriteMember(const std::string& key, const Value& value, int depth, bool first) {
    if (!first) out_.push_back(',');
    if (opts_.indent > 0) NewLine(depth);
    AppendEscapedString(out_, key, opts_.escape_html);
    out_.push_back(':');
    if (opts_.indent > 0) out_.push_back(' ');
    return Write(value, depth);
  }

  bool WriteObject(const Value& v, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    const auto& obj = v.get_ref<const Value::object_t&>();
    if (obj.empty()) {
      out_.append("{}");
      return true;
    }
    out_.push_back('{');
    if (opts_.sort_keys && obj.size() > 1) {
      std::vector<const Value::object_t::value_type*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* m : members) {
        if (!WriteMember(m->first, m->second, depth, first)) return false;
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& m : obj) {
        if (!WriteMember(m.first, m.second, depth, first)) return false;
        first = false;
      }
    }
    if (opts_.indent > 0) NewLine(depth - 1);
    out_.push_back('}');
    return true;
  }

  std::string& out_;
  const WriteOptions& opts_;
  const bool lenient_;
  std::string error_;
};

// ---------------------------------------------------------------------------------
// Reading

// Finds the text of each number in document order. The parser reports numbers in the
// order they appear, and everything before a reported number has been read as valid
// JSON, so it is enough to skip strings and look for the next character that can
// begin a number.
class NumberCursor {
 public:
  explicit NumberCursor(std::string_view text) : text_(text) {}

  std::string_view Next() {
    const std::size_t n = text_.size();
    while (pos_ < n) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        while (pos_ < n && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
        ++pos_;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = pos_;
        while (pos_ < n && IsNumberChar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
      } else {
        ++pos_;
      }
    }
    return {};
  }

 private:
  static bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

Value MakeRaw(std::string_view text) {
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

// Builds the value from the parser's events.
class Builder {
 public:
  Builder(std::string_view text, const ParseOptions& options)
      : cursor_(text), keep_text_(options.keep_number_text), max_depth_(options.max_depth) {}

  bool null() { return Add(Value(nullptr)); }
  bool boolean(bool v) { return Add(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return Number(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Number(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return Number(Value(v)); }
  bool string(std::string& v) { return Add(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return Add(Value::binary(std::move(v))); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return Open(Value::object()); }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    Fail(std::string(what), position);
    return false;
  }

  Value& root() { return root_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  void Fail(std::string message, std::size_t offset) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(message);
    error_offset_ = offset;
  }

  bool Number(Value v) {
    if (keep_text_) return Add(MakeRaw(cursor_.Next()));
    return Add(std::move(v));
  }

 public:
  // A number from the fast reader, which knows where its text is; the cursor is then
  // not used at all.
  bool number_with_text(Value v, std::string_view text) { return Add(keep_text_ ? MakeRaw(text) : std::move(v)); }
  bool keeps_number_text() const { return keep_text_; }

 private:

  // Places v in the current container (or as the root); returns where it went.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_object()) {
      Value& slot = (*top)[key_];
      slot = std::move(v);
      return &slot;
    }
    top->push_back(std::move(v));
    return &top->back();
  }

  bool Add(Value v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Value container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      Fail(fmt::format("exceeded max depth of {}", max_depth_), 0);
      return false;
    }
    stack_.push_back(Place(std::move(container)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  NumberCursor cursor_;
  const bool keep_text_;
  const int max_depth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool failed_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reader that takes nearly every document: one pass over the text, strings scanned
// a word at a time and copied in runs, numbers read with from_chars. It feeds the same
// Builder with what nlohmann's parser would report, and takes only what it is sure of:
// on any error, and on the few forms it leaves alone (a byte order mark, a number
// beyond the range of a double either way), it gives up, and the text is read again by
// nlohmann's parser, whose answer (value or error, message and offset) then stands.
class FastReader {
 public:
  FastReader(std::string_view text, Builder& builder)
      : p_(text.data()), end_(text.data() + text.size()), b_(builder) {}

  // True when the whole value was read into the builder.
  bool Read(bool first_value_only) {
    SkipSpace();
    // nlohmann skips a UTF-8 byte order mark before the value; rare enough to leave.
    if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) return false;
    bool root_is_number = false;
    for (;;) {
      // A value is expected at p_ (white space skipped).
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_++ == '{';
          const char close = object ? '}' : ']';
          if (!(object ? b_.start_object(kUnknownSize) : b_.start_array(kUnknownSize))) return false;
          SkipSpace();
          if (p_ != end_ && *p_ == close) {
            ++p_;
            if (!(object ? b_.end_object() : b_.end_array())) return false;
            break;
          }
          stack_.push_back(close);
          if (object && !Key()) return false;
          continue;
        }
        case '"': {
          std::string s;
          if (!String(s) || !b_.string(s)) return false;
          break;
        }
        case 't':
          if (!Literal("true") || !b_.boolean(true)) return false;
          break;
        case 'f':
          if (!Literal("false") || !b_.boolean(false)) return false;
          break;
        case 'n':
          if (!Literal("null") || !b_.null()) return false;
          break;
        default:
          if (!Number()) return false;
          root_is_number = stack_.empty();
          break;
      }
      // A value was read: close what it ends, up to the next value or the end.
      for (;;) {
        if (stack_.empty()) return Finish(first_value_only, root_is_number);
        SkipSpace();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          SkipSpace();
          if (stack_.back() == '}' && !Key()) return false;
          break;
        }
        if (c != stack_.back()) return false;
        stack_.pop_back();
        if (!(c == '}' ? b_.end_object() : b_.end_array())) return false;
      }
    }
  }

 private:
  // What nlohmann reports as the size of a container it starts.
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  bool Finish(bool first_value_only, bool root_is_number) {
    if (first_value_only) {
      // Kept number texts come from a cursor in nlohmann's path, which takes every
      // number character after the value ("01" reads as 0 with the text "01").
      if (root_is_number && b_.keeps_number_text() && p_ != end_ && IsNumberChar(*p_)) return false;
      return true;
    }
    SkipSpace();
    return p_ == end_;
  }

  static bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A member's key and its ':' at p_, and the white space before its value.
  bool Key() {
    if (p_ == end_ || *p_ != '"') return false;
    std::string k;
    if (!String(k)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    SkipSpace();
    return b_.key(k);
  }

  // The bytes of w that end a run of plain string text, as the high bit of each: '"',
  // '\\' and control characters. The lowest bit set is exactly the first such byte.
  // Bytes from 0x80 on are plain: the text is valid UTF-8 by now.
  static std::uint64_t RunEnds(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return ((w - kOnes * 0x20) & ~w & kHighs) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
  }

  // The end of the run of plain string text from p on: the first '"', '\\' or
  // control character, or end.
  static const char* RunEnd(const char* p, const char* end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (const std::uint64_t m = RunEnds(w); m != 0) return p + std::countr_zero(m) / 8;
      p += 8;
    }
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    return p;
  }

  // The string whose opening quote is at p_; p_ ends past its closing quote.
  bool String(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      p_ = RunEnd(p_, end_);
      out.append(run, p_);
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control character, or the text ends
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!Unicode(out)) return false;
          break;
        default: return false;
      }
    }
  }

  // The four hex digits at p_, or -1.
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // The rest of a "\u" escape (p_ at its digits), written as UTF-8. A high surrogate
  // must be followed by the escape of a low one; a low one alone is an error.
  bool Unicode(std::string& out) {
    int cp = Hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    lib::AppendRune(out, static_cast<char32_t>(cp));
    return true;
  }

  // A number at p_, by the JSON grammar. Its kind is nlohmann's: a fraction or an
  // exponent makes a double; otherwise a negative number is an int64 and any other a
  // uint64, and one beyond that type's range becomes a double.
  bool Number() {
    const char* start = p_;
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      is_float = true;
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (!is_float) {
      if (*start == '-') {
        std::int64_t v;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) return b_.number_with_text(Value(v), text);
      } else {
        std::uint64_t v;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) return b_.number_with_text(Value(v), text);
      }
    }
    // A double, or an integer too large for its type. Out of range either way (1e400,
    // and 1e-400, which nlohmann takes as 0) is left to nlohmann.
    double d;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    return b_.number_with_text(Value(d), text);
  }

  const char* p_;
  const char* const end_;
  Builder& b_;
  // The closing character of each open container.
  std::vector<char> stack_;
};

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD, or empty
// when text is valid (the common case, read without a copy).
bool NeedsRepair(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Payloads are mostly ASCII: eight bytes at a time while no byte has its high bit.
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) return true;
    i += len;
  }
  return false;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = p[i] < 0x80 ? 1 : Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

bool ValidNumberText(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// ---------------------------------------------------------------------------------
// Typed reads


lib::Error Mismatch(std::string_view key, const Value& got, std::string_view want) {
  return TypeError(std::string(key), KindOf(got), std::string(want));
}

// The member to read, or nullptr when there is nothing to read (no member, a null
// member or a null object); err is set when object is of the wrong kind.
const Value* Member(const Value& object, std::string_view key, lib::Error& err) {
  if (object.is_null()) return nullptr;
  if (!object.is_object()) {
    err = Mismatch("", object, "object");
    return nullptr;
  }
  const Value* v = FindCI(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Converts a number to Int when it is an integer within Int's range.
template <class Int>
bool ToInt(const Value& v, Int& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto x = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max()) return false;
    } else {
      if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<Int>::max()) return false;
    }
    out = static_cast<Int>(x);
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(x);
    return true;
  }
  if (IsRaw(v)) {
    const auto text = RawText(v);
    Int x{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), x);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
    out = x;
    return true;
  }
  return false;
}

template <class Int>
lib::Error ReadInt(const Value& object, std::string_view key, Int& out, std::string_view want) {
  lib::Error err;
  const Value* v = Member(object, key, err);
  if (v == nullptr) return err;
  Int x{};
  if (!ToInt(*v, x)) return Mismatch(key, *v, want);
  out = x;
  return {};
}

// The key of the object hash: random per process, taken on first use.
struct HashSeed {
  std::uint64_t k0 = 0x736f6d6570736575ull, k1 = 0x646f72616e646f6dull;
  HashSeed() {
    std::uint64_t key[2];
    if (::getrandom(key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) {
      k0 ^= key[0];
      k1 ^= key[1];
    } else {
      // No random source yet: the address of the stack varies from run to run.
      k0 ^= reinterpret_cast<std::uintptr_t>(&key);
    }
  }
};

constexpr std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

namespace detail {

// SipHash-1-3: one compression round per block and three at the end, ample against
// keys chosen to collide when the sender cannot learn the key.
std::uint64_t HashKey(std::string_view key) noexcept {
  static const HashSeed seed;
  std::uint64_t v0 = seed.k0 ^ 0x736f6d6570736575ull, v1 = seed.k1 ^ 0x646f72616e646f6dull,
                v2 = seed.k0 ^ 0x6c7967656e657261ull, v3 = seed.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace detail

// ---------------------------------------------------------------------------------

lib::Error Append(std::string& out, const Value& value, const WriteOptions& options) {
  const std::size_t mark = out.size();
  Writer w(out, options, /*lenient=*/false);
  if (!w.Write(value, options.base_depth)) {
    out.resize(mark);
    return EncodeError(w.error());
  }
  if (options.final_newline) out.push_back('\n');
  return {};
}

void AppendString(std::string& out, std::string_view s, bool escape_html) { AppendEscapedString(out, s, escape_html); }

std::size_t EscapedSizeBound(std::size_t n) { return 6 * n + 2 + 8; }

char* WriteString(char* dst, std::string_view s, bool escape_html) {
  *dst++ = '"';
  std::size_t i = 0;
  dst = EscapeRange(dst, s, &i, s.size(), escape_html);
  *dst++ = '"';
  return dst;
}

lib::Error AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return EncodeError(fmt::format("json: unsupported value: {}", NonFiniteName(d)));
  AppendDouble(out, d);
  return {};
}

lib::Result<std::string> Write(const Value& value, const WriteOptions& options) {
  std::string out;
  out.reserve(128);
  if (auto err = Append(out, value, options)) return lib::Fail(err);
  return out;
}

std::string Dump(const Value& value, const WriteOptions& options) {
  std::string out;
  out.reserve(128);
  Writer w(out, options, /*lenient=*/true);
  if (!w.Write(value, 0)) return "null";  // nested beyond kMaxDepth
  if (options.final_newline) out.push_back('\n');
  return out;
}

Value FromMap(const Map& m) {
  Value obj = Value::object();
  auto& members = obj.get_ref<Value::object_t&>();
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace(k, v);
  return obj;
}

Value FromMap(Map&& m) {
  Value obj = Value::object();
  auto& members = obj.get_ref<Value::object_t&>();
  members.reserve(m.size());
  while (!m.empty()) {
    auto node = m.extract(m.begin());
    members.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  return obj;
}

void SortKeys(Value& object) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Value::object_t&>();
  if (std::is_sorted(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; })) {
    return;
  }
  std::vector<Value::object_t::value_type*> order;
  order.reserve(members.size());
  for (auto& m : members) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Value::object_t sorted;
  sorted.reserve(members.size());
  for (auto* m : order) sorted.emplace(m->first, std::move(m->second));
  members = std::move(sorted);
}

lib::Result<Value> RawNumber(std::string_view text) {
  if (!ValidNumberText(text)) {
    return lib::Fail(lib::Err(fmt::format("json: invalid number literal \"{}\"", text)));
  }
  return MakeRaw(text);
}

bool IsRawNumber(const Value& value) { return IsRaw(value); }

bool IsNumber(const Value& value) { return value.is_number() || IsRaw(value); }

std::string NumberText(const Value& value) {
  std::string out;
  switch (value.type()) {
    case Value::value_t::number_integer:
      AppendInt(out, value.get_ref<const Value::number_integer_t&>());
      break;
    case Value::value_t::number_unsigned:
      AppendInt(out, value.get_ref<const Value::number_unsigned_t&>());
      break;
    case Value::value_t::number_float: {
      const double d = value.get_ref<const Value::number_float_t&>();
      if (std::isfinite(d)) {
        AppendDouble(out, d);
      } else {
        out = NonFiniteName(d);
      }
      break;
    }
    case Value::value_t::binary:
      if (IsRaw(value)) out = RawText(value);
      break;
    default: break;
  }
  return out;
}

namespace {

// The code unit of the "\uXXXX" escape at text[i] (the backslash), or -1.
int EscapeUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text with every escape of a lone surrogate (a high one without a low one after
// it, or a low one alone) written as the escape of U+FFFD, or nullopt when it has none.
// One pass; escapes are found by walking backslash pairs, so "\\\\ud800" is text.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const void* backslash = std::memchr(text.data() + i, '\\', text.size() - i);
    if (backslash == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(backslash) - text.data());
    int u = EscapeUnit(text, i);
    if (u < 0) {
      ++i;  // the escaped character
      continue;
    }
    bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (high) {
      int next = EscapeUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

namespace {

// The text to read: with bytes that are not valid UTF-8 as U+FFFD and, when asked, lone
// surrogate escapes as that of U+FFFD; `repaired` holds it when it is not text itself.
std::string_view RepairForReading(std::string_view text, const ParseOptions& options, std::string& repaired) {
  if (NeedsRepair(text)) {
    repaired = RepairUtf8(text);
    text = repaired;
  }
  if (options.lone_surrogates_as_replacement) {
    if (auto r = ReplaceLoneSurrogates(text)) {
      repaired = std::move(*r);
      text = repaired;
    }
  }
  return text;
}

lib::Result<Value> ParsePrepared(std::string_view text, const ParseOptions& options) {
  Builder builder(text, options);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/!options.first_value_only, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return lib::Fail(ParseError(e.what(), 0));
  }
  if (!ok || builder.failed()) {
    const std::string message = builder.failed() ? builder.error() : std::string("invalid JSON");
    return lib::Fail(ParseError(message, builder.error_offset()));
  }
  return std::move(builder.root());
}

}  // namespace

namespace detail {

lib::Result<Value> ParseWithNlohmann(std::string_view text, const ParseOptions& options) {
  std::string repaired;
  return ParsePrepared(RepairForReading(text, options, repaired), options);
}

}  // namespace detail

namespace {

// The fast reader's value of the repaired text, or nullopt where it gives up.
std::optional<Value> ReadFast(std::string_view text, const ParseOptions& options) {
  try {
    Builder builder(text, options);
    if (FastReader(text, builder).Read(options.first_value_only) && !builder.failed()) {
      return std::move(builder.root());
    }
  } catch (const std::exception&) {
    // Out of memory, most likely: nlohmann's path says so in its own words.
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> detail::ParseFast(std::string_view text, const ParseOptions& options) {
  std::string repaired;
  return ReadFast(RepairForReading(text, options, repaired), options);
}

lib::Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  std::string repaired;
  text = RepairForReading(text, options, repaired);
  if (auto v = ReadFast(text, options)) return std::move(*v);
  return ParsePrepared(text, options);
}

lib::Result<Value> ParseFile(const std::filesystem::path& path, const ParseOptions& options) {
  lib::FileText f = lib::ReadRegularFile(path.string(), options.max_file_bytes);
  if (f.error) return lib::Fail(lib::WrapWith("read " + path.string(), f.error));
  auto v = Parse(f.text, options);
  if (!v) return lib::Fail(lib::WrapWith("parse " + path.string(), v.error()));
  return v;
}

const Value* FindCI(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Value::object_t&>();
  if (auto exact = members.find(key); exact != members.end()) return &exact->second;
  for (const auto& m : members) {
    if (lib::EqualFoldASCII(m.first, key)) return &m.second;
  }
  return nullptr;
}

Value* FindCI(Value& object, std::string_view key) {
  return const_cast<Value*>(FindCI(static_cast<const Value&>(object), key));
}

std::string TypeError::Message() const {
  if (field_.empty()) return fmt::format("json: cannot unmarshal {} into value of type {}", got_, want_);
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", got_, field_, want_);
}

std::string KindOf(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number " + NumberText(value);
    case Value::value_t::binary: return IsRaw(value) ? "number " + NumberText(value) : "binary";
    case Value::value_t::discarded: break;
  }
  return "discarded";
}

lib::Error Read(const Value& object, std::string_view key, std::string& out) {
  lib::Error err;
  const Value* v = Member(object, key, err);
  if (v == nullptr) return err;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

lib::Error Read(const Value& object, std::string_view key, bool& out) {
  lib::Error err;
  const Value* v = Member(object, key, err);
  if (v == nullptr) return err;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

lib::Error Read(const Value& object, std::string_view key, int& out) {
  return ReadInt(object, key, out, "int");
}

lib::Error Read(const Value& object, std::string_view key, std::int64_t& out) {
  return ReadInt(object, key, out, "int64");
}

lib::Error Read(const Value& object, std::string_view key, std::uint64_t& out) {
  return ReadInt(object, key, out, "uint64");
}

lib::Error Read(const Value& object, std::string_view key, double& out) {
  lib::Error err;
  const Value* v = Member(object, key, err);
  if (v == nullptr) return err;
  if (v->is_number()) {
    out = v->get<double>();
    return {};
  }
  if (IsRaw(*v)) {
    const auto text = RawText(*v);
    double d = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc() && res.ptr == text.data() + text.size() && std::isfinite(d)) {
      out = d;
      return {};
    }
  }
  return Mismatch(key, *v, "float64");
}

lib::Error Read(const Value& object, std::string_view key, Value& out) {
  if (object.is_null()) return {};
  if (!object.is_object()) return Mismatch("", object, "object");
  if (const Value* v = FindCI(object, key)) out = *v;
  return {};
}

lib::Error Read(const Value& object, std::string_view key, std::vector<std::string>& out) {
  lib::Error err;
  const Value* v = Member(object, key, err);
  if (v == nullptr) return err;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get_ref<const std::string&>());
    } else {
      return Mismatch(key, e, "string");
    }
  }
  out = std::move(items);
  return {};
}

}  // namespace lib::json
