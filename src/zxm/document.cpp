// The schema document: reading the YAML file into the JSON form, writing the file
// with its exact layout, and comparing documents.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "lib/json.h"
#include "lib/text.h"
#include "yaml/yaml.h"
#include "zxm/zxm.h"

namespace zxm {
namespace {

using lib::json::Value;

// Parse uses this one message for two cases: a root that is not a mapping, and a top-level key
// that is not a string.
constexpr std::string_view kNotMapping =
    "the file must be a mapping of schema keys, starting with schema: zxm-schema/1";

// ---- Reading: YAML 1.2 core scalars -------------------------------------------------

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // Empty text is refused, so that a lone "-" or "+", whose digits are empty once the sign is
  // gone, does not pass as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only these spellings count, so "nULL" stays a string. Empty text is null as well, which is how a
// key with nothing after its colon reads.
bool CoreNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
// "yes", "no", "on" and "off" are not booleans when reading; they matter only when writing, in
// Yaml11Bool.
std::optional<bool> CoreBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
std::optional<Value> CoreInt(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  bool neg = false;
  // The prefixed forms take no sign: "-0x1F" falls through to the decimal branch, fails on the x
  // and ends up a string. A leading zero alone does not mean octal, so "010" is ten.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s.substr(2), IsOctal)) {
    base = 8, digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s.substr(2), IsHex)) {
    base = 16, digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!AllOf(digits, IsDigit)) return std::nullopt;
  }
  std::uint64_t u = 0;
  // On overflow ec is set, both 64-bit cases are skipped and the double below takes over.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && p == digits.data() + digits.size()) {
    if (!neg) {
      // Signed storage is preferred; unsigned is used just for the values above its maximum.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    // The negative side reaches one further than the positive, to 9223372036854775808. Negating in
    // unsigned arithmetic avoids signed overflow at that limit: for "-5", 0 - 5 wraps round and
    // the cast turns it into -5.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Value(static_cast<std::int64_t>(0 - u));
    }
  }
  // Too large for 64 bits: still a number, held as a double.
  double d = 0;
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string text(digits);
  if (base == 10) {
    d = std::strtod(text.c_str(), nullptr);
  } else {
    // Setting bit 0x20 folds upper case to lower, so 'F' becomes 'f', and 'f' - 'a' + 10 gives 15.
    for (char c : digits) d = d * base + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return Value(neg ? -d : d);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.nan|\.NaN|\.NAN
std::optional<double> CoreFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Tests s and not body because NaN takes no sign: "-.nan" goes on to the digit count, finds none
  // and is no number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++frac_digits;
    // "1." and ".5" are both numbers, but a dot with no digit on either side is not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    // An exponent needs digits, so "1e" and "1e+" stay strings.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over makes it a string, as in "1.2.3", where the second dot stops the scan.
  if (i != body.size()) return std::nullopt;
  std::string text(s);
  // Converts the whole text, sign included, so neg must not be applied again here.
  return std::strtod(text.c_str(), nullptr);
}

bool IsStrTag(const std::string& tag) { return tag == "tag:yaml.org,2002:str" || tag == "!!str"; }

// The value of a scalar as the YAML 1.2 core schema reads it.
Value ScalarValue(fy_node* n) {
  std::string text = yaml::ScalarText(n);
  std::string tag = yaml::Tag(n);
  // Quotes, block style or an explicit string tag settle it before the content is looked at: a
  // quoted "1" or "true" stays a string.
  if (IsStrTag(tag) || fy_node_get_style(n) != FYNS_PLAIN) return Value(text);
  if (tag == "tag:yaml.org,2002:null" || tag == "!!null" || CoreNull(text)) return Value(nullptr);
  if (auto b = CoreBool(text)) return Value(*b);
  // Has to come before CoreFloat, whose pattern also matches "12"; the other way round every
  // integer would become a double.
  if (auto i = CoreInt(text)) return *i;
  if (auto f = CoreFloat(text)) return Value(*f);
  return Value(text);
}

// A key is a string when it is a scalar that the core schema reads as one.
std::optional<std::string> StringKey(fy_node* key) {
  if (key == nullptr || !fy_node_is_scalar(key)) return std::nullopt;
  // A plain 1, true or empty key is refused here, while the same text in quotes is accepted.
  Value v = ScalarValue(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Converts a node and all below it. The one source of failure is a mapping key that is not a
// string, at whatever depth, and it ends the whole conversion. A null node, such as a value left
// out, becomes null. What is neither scalar nor sequence is taken to be a mapping, which relies on
// Parse having had aliases resolved.
lib::Result<Value> ToJSON(fy_node* n) {
  if (n == nullptr) return Value(nullptr);
  if (fy_node_is_scalar(n)) return ScalarValue(n);
  if (fy_node_is_sequence(n)) {
    Value arr = Value::array();
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(n, &iter)) {
      auto v = ToJSON(item);
      if (!v) return v;
      arr.push_back(std::move(*v));
    }
    return arr;
  }
  Value obj = Value::object();
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(n, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    auto k = StringKey(key);
    if (!k) {
      // Only names the offending kind in the message; a list or mapping used as a key is reported
      // as a collection.
      Value kv = key != nullptr && fy_node_is_scalar(key) ? ScalarValue(key) : Value(nullptr);
      std::string what = key == nullptr || !fy_node_is_scalar(key) ? "a collection" : lib::json::KindOf(kv);
      return lib::Fail(lib::Err("json: unsupported mapping key " + what));
    }
    auto v = ToJSON(fy_node_pair_value(pair));
    if (!v) return v;
    obj[*k] = std::move(*v);
  }
  return obj;
}

// ---- Writing -----------------------------------------------------------------------

// Shortest text that reads back to d; exponent form from 1e6 up and below 1e-4.
std::string FormatNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Written in scientific form first just to learn the exponent; without a precision to_chars
  // gives the shortest digits that read back exactly.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // 123456 has exponent 5 and stays "123456", while 1500000 has 6 and becomes "1.5e+06". On the
  // small side 0.0001 stays as it is and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    int mag = exp < 0 ? -exp : exp;
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', mag);
  }
  // With the exponent between -4 and 5 the plain form is short and fits in buf.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Brings the signed, unsigned and floating storage forms to one type, for both writing and
// comparing, so that how a number was stored does not show in either.
double NumberOf(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  return v.get<double>();
}

// Words that YAML 1.1 readers take as booleans, in any letter case. The core schema reads most of
// them as strings, but quoting them makes both kinds of reader agree.
bool Yaml11Bool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y", "yes", "n", "no", "on", "off", "true", "false"};
  std::string l = lib::AsciiLower(s);
  for (auto w : kWords) {
    if (l == w) return true;
  }
  return false;
}

// A plain scalar of this text reads back as something other than this string.
bool ReadsAsOther(std::string_view s) {
  // Uses the reading functions themselves, so quoting stays in step with ScalarValue; a form added
  // there must be covered here too. The optional results are tested for being present, not for
  // their value, so "false" and "0" count.
  return CoreNull(s) || CoreBool(s) || CoreInt(s) || CoreFloat(s) || Yaml11Bool(s);
}

bool HasControl(std::string_view s, bool allow_newline) {
  // Unsigned, because the bytes of non-ASCII UTF-8 text could be negative as char and would then
  // look like control characters.
  for (unsigned char c : s) {
    if (c == '\n' && allow_newline) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The text can stand as a plain scalar (syntax only: what it reads as is checked apart).
bool PlainSyntax(std::string_view s, bool flow) {
  // A colon at the end would turn the text into a key. The control check also has to come before
  // the strchr below, which would match a zero byte against the end of its own list.
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':' || HasControl(s, false)) return false;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s.front()) != nullptr) {
    // "-x", "?x" and ":x" are plain outside flow collections; the rest never are.
    bool follows = s.size() > 1 && s[1] != ' ';
    if (!((s.front() == '-' || s.front() == '?' || s.front() == ':') && follows && !flow)) return false;
  }
  // A colon followed by a space starts a value, and a # after a space starts a comment: "a:b" and
  // "a#b" can stand plain, "a: b" and "a #b" cannot.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (flow && s.find_first_of(",[]{}") != std::string_view::npos) return false;
  // "<<" would be taken as a merge key, and the other two as document markers.
  if (s == "<<" || s.starts_with("---") || s.starts_with("...")) return false;
  return true;
}

std::string Quoted(std::string_view s) { return yaml::DoubleQuoted(s); }

std::string ScalarString(std::string_view s, bool flow) {
  // Both tests are needed: "a: b" fails on syntax, while "no" has good syntax but could be read as
  // a boolean.
  if (PlainSyntax(s, flow) && !ReadsAsOther(s)) return std::string(s);
  return Quoted(s);
}

// Keys compare letter by letter, runs of digits by their value ("a2" < "a10").
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t i2 = i, j2 = j;
      while (i2 < a.size() && IsDigit(a[i2])) ++i2;
      while (j2 < b.size() && IsDigit(b[j2])) ++j2;
      // Digit runs are compared as text and never converted, so their length cannot overflow
      // anything.
      std::string_view ra(a.data() + i, i2 - i), rb(b.data() + j, j2 - j);
      // Drops leading zeros. A run of zeros only finds no other digit, and the min then leaves it
      // empty, which sorts it before every other number.
      std::string_view na = ra.substr(std::min(ra.find_first_not_of('0'), ra.size()));
      std::string_view nb = rb.substr(std::min(rb.find_first_not_of('0'), rb.size()));
      // Without leading zeros the longer run is the larger number: for "a2" and "a10" the lengths
      // 1 and 2 already decide. Equal lengths can be compared as text.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = i2, j = j2;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i, ++j;
  }
  // At least one key is used up here, so the one with nothing left comes first: "a" before "a1".
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal by value ("a01" and "a1"): still a fixed order
}

// Builds the file's text by appending to out. Mapping writes the keys and Member picks the layout
// of each value, going back into Mapping or on to Sequence for nested ones; Literal and Flow write
// the rest. Each entry ends its own line, so the next can start at once with its indentation. The
// caller may write header lines to out beforehand and takes the text from it at the end.
class Emitter {
 public:
  std::string out;

  // The caller chooses the keys and their order, because the top level has an order of its own
  // while nested mappings use SortedKeys. Every key must exist in obj, since at() throws
  // otherwise. With flow_lists set, {"motion":["steps"]} under "inputs" comes out as a line
  // "motion: [steps]" indented by two.
  void Mapping(const Value& obj, int indent, bool flow_lists, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      out.append(indent, ' ');
      out += Key(k);
      out += ':';
      Member(obj.at(k), indent, flow_lists);
    }
  }

  // The value of a mapping entry, after "key:".
  void Member(const Value& v, int indent, bool flow_lists) {
    // Empty objects and lists skip the block forms, as nothing would follow the key and it would
    // read back as null; Flow writes them as {} or [].
    if (v.is_object() && !v.empty()) {
      out += '\n';
      // flow_lists is passed down, so lists stay on one line however deep they sit below the
      // top-level key.
      Mapping(v, indent + 2, flow_lists, SortedKeys(v));
    } else if (v.is_array() && !v.empty() && !flow_lists) {
      out += '\n';
      Sequence(v, indent + 2);
    } else if (v.is_string() && Multiline(v.get_ref<const std::string&>())) {
      out += ' ';
      Literal(v.get_ref<const std::string&>(), indent + 2);
    } else {
      out += ' ';
      out += Flow(v);
      out += '\n';
    }
  }

  void Sequence(const Value& arr, int indent) {
    for (const Value& item : arr) {
      out.append(indent, ' ');
      out += '-';
      if (item.is_object() && !item.empty()) {
        // The first entry shares the dash's line, the rest line up under it.
        std::vector<std::string> keys = SortedKeys(item);
        out += ' ';
        // Mapping indents each key by indent + 2, but the dash and its space have already filled
        // those columns on this line. Erasing that much from the mark puts the first key right
        // behind the dash, while later keys keep their indentation.
        std::size_t mark = out.size();
        Mapping(item, indent + 2, false, keys);
        out.erase(mark, indent + 2);
      } else if (item.is_array() && !item.empty()) {
        out += '\n';
        Sequence(item, indent + 2);
      } else if (item.is_string() && Multiline(item.get_ref<const std::string&>())) {
        out += ' ';
        Literal(item.get_ref<const std::string&>(), indent + 2);
      } else {
        out += ' ';
        out += Flow(item);
        out += '\n';
      }
    }
  }

  // Gives nested keys a fixed order whatever order the JSON had, so the same document yields the
  // same file.
  static std::vector<std::string> SortedKeys(const Value& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end(), NaturalLess);
    return keys;
  }

 private:
  static bool Multiline(const std::string& s) {
    // Block form is kept for text it can show faithfully. Other control characters, tabs among
    // them, or a space right before a line break send the text to the quoted form instead.
    return s.find('\n') != std::string::npos && !HasControl(s, true) && s.find(" \n") == std::string::npos;
  }

  static std::string Key(const std::string& k) {
    // A key that would read back as a number, a boolean or null is quoted: the file
    // must give the same document again.
    return ScalarString(k, false);
  }

  // s must contain a line break, as Multiline ensures, so front() is valid. The text has to sit
  // exactly two columns deeper than its key or dash, which is what both callers pass.
  void Literal(const std::string& s, int indent) {
    out += '|';
    // A reader takes the indentation from the first line, which a leading blank or empty line
    // would mislead; the 2 states it outright and must match the step used by the callers.
    if (s.front() == ' ' || s.front() == '\n') out += "2";
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    // The marks tell the reader how many line breaks end the text: "a\nb" gets |- for none,
    // "a\nb\n" a bare | for one, and "a\n\n" gets |+ to keep them all.
    if (trailing == 0) out += '-';
    if (trailing > 1) out += '+';
    out += '\n';
    // The loop ends every line with a break, so one of the trailing ones is taken off to avoid
    // writing it twice.
    std::string_view body(s.data(), s.size() - (trailing > 0 ? 1 : 0));
    std::size_t at = 0;
    while (true) {
      std::size_t eol = body.find('\n', at);
      std::string_view line = body.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
      // Empty lines get no indentation, which keeps trailing blanks out of the file.
      if (!line.empty()) out.append(indent, ' ');
      out += line;
      out += '\n';
      if (eol == std::string_view::npos) break;
      at = eol + 1;
    }
  }

  // Writes a value on one line, going down into lists and objects. It also serves single values in
  // block mappings, and since strings are always held to the stricter flow rules, "a,b" is quoted
  // even where it stands alone after a key.
  static std::string Flow(const Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return FormatNumber(NumberOf(v));
    if (v.is_string()) return ScalarString(v.get_ref<const std::string&>(), true);
    std::string s;
    if (v.is_array()) {
      s = "[";
      bool first = true;
      for (const Value& item : v) {
        if (!first) s += ", ";
        first = false;
        s += Flow(item);
      }
      return s + "]";
    }
    s = "{";
    bool first = true;
    for (const std::string& k : SortedKeys(v)) {
      if (!first) s += ", ";
      first = false;
      s += ScalarString(k, true) + ": " + Flow(v.at(k));
    }
    return s + "}";
  }
};

// ---- Comparing ---------------------------------------------------------------------

bool DeepEqual(const Value& a, const Value& b) {
  // Comes before the type test so that 1 and 1.0 are equal though stored differently; a number may
  // change its storage form on the way through the file.
  if (a.is_number() && b.is_number()) return NumberOf(a) == NumberOf(b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b proves the key sets match, so b needs no walk
    // of its own. Key order does not matter; list order does.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

lib::Result<Value> DecodeObject(std::string_view text) {
  auto v = lib::json::Parse(text);
  if (!v) return v;
  if (!v->is_object()) {
    return lib::Fail(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*v) + " into a schema document"));
  }
  return v;
}

// Points into doc, so the result is good only while doc lives and is not changed. A missing key
// gives a null pointer, whereas a key holding null gives a pointer to that null value.
const Value* Member(const Value& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Flattens {"motion":["steps","cadence"]} to "motion.cadence" and "motion.steps". Groups that are
// not lists and items that are not strings are passed over without an error.
std::vector<std::string> InputKeys(const Value& doc) {
  std::vector<std::string> keys;
  const Value* inputs = Member(doc, "inputs");
  if (inputs == nullptr || !inputs->is_object()) return keys;
  for (auto it = inputs->begin(); it != inputs->end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const Value& item : it.value()) {
      if (item.is_string()) keys.push_back(it.key() + "." + item.get<std::string>());
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Plain byte order, unlike the natural order of nested keys in the file: here "a10" comes before
// "a2".
std::vector<std::string> SortedTopKeys(const Value& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// The order of top-level keys in the written file. Encode puts any key not listed here after
// these.
const std::vector<std::string>& keyOrder() {
  static const std::vector<std::string> k = {"schema",    "mode",      "purpose",
                                             "inputs",    "outputs",   "retention",
                                             "accel_placement", "adaptation_vocabulary", "justification"};
  return k;
}

lib::Result<std::string> Parse(std::string_view yaml_text) {
  auto doc = yaml::Parse(yaml_text, /*resolve=*/true);
  if (!doc) return lib::Fail(lib::Err("not valid YAML: " + doc.error().Message()));
  fy_node* root = fy_document_root(doc->get());
  if (root == nullptr || !fy_node_is_mapping(root)) return lib::Fail(lib::Err(std::string(kNotMapping)));
  void* iter = nullptr;
  // Checks the top-level keys before converting, so that a bad one gets the message about schema
  // keys; a bad key further down is reported by ToJSON as not representable.
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    if (!StringKey(fy_node_pair_key(pair))) return lib::Fail(lib::Err(std::string(kNotMapping)));
  }
  auto value = ToJSON(root);
  if (!value) return lib::Fail(lib::Err("not representable as JSON: " + value.error().Message()));
  // Sorted keys make the text independent of the order used in the file.
  auto text = lib::json::Write(*value, {.sort_keys = true});
  if (!text) return lib::Fail(lib::Err("not representable as JSON: " + text.error().Message()));
  return std::move(*text);
}

lib::Result<std::string> Encode(std::string_view json_doc, const std::vector<std::string>& header) {
  auto doc = DecodeObject(json_doc);
  if (!doc) return lib::Fail(doc.error());
  std::vector<std::string> keys = SortedTopKeys(*doc);
  const auto& order = keyOrder();
  // An unlisted key is not found and gets place 9, one past the last. Such keys tie, and the
  // stable sort leaves them in the alphabetical order from SortedTopKeys.
  auto place = [&](const std::string& k) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), k) - order.begin());
  };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return place(a) < place(b); });
  Emitter e;
  for (const std::string& line : header) {
    // An empty header line becomes a bare "#", since the blank after it is trimmed below.
    std::string l = "# " + line;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
    e.out += l + "\n";
  }
  for (const std::string& k : keys) {
    // Keys are written one at a time because the list style depends on the key: only lists under
    // "inputs" and "outputs" go on one line.
    e.Mapping(*doc, 0, k == "inputs" || k == "outputs", {k});
  }
  return std::move(e.out);
}

// Text that does not parse equals nothing, not even an identical copy of itself.
bool Equal(std::string_view a, std::string_view b) {
  auto va = lib::json::Parse(a);
  auto vb = lib::json::Parse(b);
  return va && vb && DeepEqual(*va, *vb);
}

bool Changes::Empty() const {
  return AddedOutputs.empty() && RemovedOutputs.empty() && ChangedOutputs.empty() && AddedInputs.empty() &&
         RemovedInputs.empty() && Settings.empty();
}

// Compares by name and value, so layout and key order make no difference. Only the old document
// may be absent: empty, blank or null text stands for {}, and everything in the new one then
// counts as added. The new one has to be a JSON object.
lib::Result<Changes> Diff(std::string_view old_doc, std::string_view new_doc) {
  Value old_v = Value::object();
  std::string_view trimmed = lib::TrimSpace(old_doc);
  if (!trimmed.empty() && trimmed != "null") {
    auto v = DecodeObject(old_doc);
    if (!v) return lib::Fail(v.error());
    old_v = std::move(*v);
  }
  auto new_v = DecodeObject(new_doc);
  if (!new_v) return lib::Fail(new_v.error());

  Changes c;
  // Static because the lambda returns a reference, which has to outlive the call.
  static const Value kNoOutputs = Value::object();
  auto outputs = [](const Value& d) -> const Value& {
    const Value* o = Member(d, "outputs");
    return o != nullptr && o->is_object() ? *o : kNoOutputs;
  };
  // Both refer into the parsed documents, so old_v and new_v must stay unchanged from here on.
  const Value& oo = outputs(old_v);
  const Value& no = outputs(*new_v);
  for (const std::string& name : SortedTopKeys(no)) {
    auto it = oo.find(name);
    if (it == oo.end()) {
      c.AddedOutputs.push_back(name);
    } else if (!DeepEqual(*it, no.at(name))) {
      c.ChangedOutputs.push_back(name);
    }
  }
  for (const std::string& name : SortedTopKeys(oo)) {
    if (!no.contains(name)) c.RemovedOutputs.push_back(name);
  }

  std::vector<std::string> oi = InputKeys(old_v), ni = InputKeys(*new_v);
  std::multiset<std::string> oset(oi.begin(), oi.end()), nset(ni.begin(), ni.end());
  // Only presence counts, so moving an input within its list is no change.
  for (const std::string& k : ni) {
    if (!oset.contains(k)) c.AddedInputs.push_back(k);
  }
  for (const std::string& k : oi) {
    if (!nset.contains(k)) c.RemovedInputs.push_back(k);
  }

  // The set merges the keys of both documents, so that a setting found in both is compared once
  // and the result comes out sorted.
  std::set<std::string> all;
  for (const std::string& k : SortedTopKeys(old_v)) all.insert(k);
  for (const std::string& k : SortedTopKeys(*new_v)) all.insert(k);
  static const Value kNull = nullptr;
  for (const std::string& k : all) {
    if (k == "inputs" || k == "outputs") continue;
    const Value* a = Member(old_v, k.c_str());
    const Value* b = Member(*new_v, k.c_str());
    // A missing setting is compared as null, so adding one whose value is null, or removing it, is
    // not reported.
    if (!DeepEqual(a ? *a : kNull, b ? *b : kNull)) c.Settings.push_back(k);
  }
  return c;
}

}  // namespace zxm
