/*
 * Parses command lines for a tree of commands and runs the chosen one. ExecuteArgs climbs to the
 * root, Find follows the command words down, and execute parses the remaining words into the
 * variables bound to the flags, then checks arguments and calls hooks and handler. Flag sets share
 * Flag objects, so a value or changed mark set through one set shows in every set holding that
 * flag, and both last until ResetAll. A request for help travels as the ErrHelp error until
 * ExecuteArgs turns it into output. Completion reuses Find and the same flag sets.
 */
#include "lib/cmd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "lib/duration.h"
#include "lib/text.h"

namespace lib::cmd {

namespace {

// Go's %q of one character: 'x', with the escapes a rune literal needs.
std::string QuoteRune(std::string_view ch) {
  // Quote escapes for double quotes, so a single quote needs its own escape here.
  if (ch == "'") return "'\\''";
  if (ch == "\\") return "'\\\\'";
  std::string q = Quote(ch);  // "x" with escapes
  // Trades the surrounding double quotes for single ones and keeps the escapes between them.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string FormatFloat(double v) {
  // Go's strconv.FormatFloat(v, 'g', -1, 64): shortest round-trip text.
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so the buffer suffices and the
  // error code needs no check. Zero comes out as "0", the text DefaultIsZero compares with.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Why a flag value does not read, in the words the flag's message ends with:
// invalid argument "x" for "--port" flag: not a whole number.
constexpr std::string_view kNotWholeNumber = "not a whole number";
constexpr std::string_view kNotNumber = "not a number";
constexpr std::string_view kOutOfRange = "out of range";

// A whole number: optional sign, base prefix 0x/0o/0b/0, underscores only with a
// prefix.
Result<std::int64_t> ParseInt64(std::string_view s0) {
  // Traced: "-0x1_0" sets neg, drops "0x" for base 16, collects the digits "10", reads 16 and
  // returns -16.
  std::string_view s = s0;
  if (s.empty()) return Fail(Err(std::string(kNotWholeNumber)));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. With more behind it a zero selects a base: "010" is octal 8, and
  // "08" fails because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit lowers an ASCII letter, so "0X" works like "0x"; digits already have it
    // set.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, prefixed = true, s.remove_prefix(2);
    else if (c == 'o') base = 8, prefixed = true, s.remove_prefix(2);
    else if (c == 'b') base = 2, prefixed = true, s.remove_prefix(2);
    else base = 8, prefixed = true, s.remove_prefix(1);
  }
  std::string digits;
  for (char c : s) {
    if (c == '_' && prefixed) continue;
    digits.push_back(c);
  }
  if (digits.empty()) return Fail(Err(std::string(kNotWholeNumber)));
  std::uint64_t u = 0;
  // Reading into an unsigned type refuses a second sign, as in "--5", since from_chars takes a
  // minus only for signed types.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // Tested before the range, because from_chars runs past all the digits even on overflow: a huge
  // number with a letter behind it is "not a whole number", not "out of range".
  if (ptr != digits.data() + digits.size()) return Fail(Err(std::string(kNotWholeNumber)));
  if (ec == std::errc::result_out_of_range) return Fail(Err(std::string(kOutOfRange)));
  // The negative side reaches one further: 2^63 is allowed with a minus, 2^63 - 1 without.
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (u > limit) return Fail(Err(std::string(kOutOfRange)));
  // Negates while still unsigned, where wrapping is defined. For 2^63 this yields the smallest
  // int64, which negating a signed value could not reach without overflow.
  return neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
}

Result<double> ParseFloat(std::string_view s) {
  if (s.empty()) return Fail(Err(std::string(kNotNumber)));
  std::string_view t = s;
  // from_chars accepts a leading minus but no plus.
  if (t[0] == '+') t.remove_prefix(1);
  std::string lower;
  // The lowered copy serves just to recognise infinity and NaN by name; the number itself is read
  // from t.
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "-inf" || lower == "infinity" || lower == "-infinity") {
    return lower[0] == '-' ? -INFINITY : INFINITY;
  }
  if (lower == "nan") return NAN;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ptr != t.data() + t.size()) return Fail(Err(std::string(kNotNumber)));
  // from_chars leaves v untouched when the number does not fit, so without this test "1e999" would
  // read as 0.
  if (ec == std::errc::result_out_of_range) return Fail(Err(std::string(kOutOfRange)));
  return v;
}

// The values of a string-slice flag: comma-separated, with CSV quoting.
Result<std::vector<std::string>> SplitCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text means no values at all, while a single comma gives two empty ones.
  if (s.empty()) return out;
  std::string cur;
  bool quoted = false;
  bool field_start = true;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one: "a""b" with its outer quotes reads as a"b.
        // The extra step of i skips the second of the pair.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cur.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == '"' && field_start) {
      quoted = true;
      field_start = false;
      continue;
    }
    if (c == ',') {
      out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is emptied before the next field.
      cur.clear();
      field_start = true;
      continue;
    }
    // A quote may only open a field. field_start stays false after a closing quote, so reopening
    // in the same field fails too. The position counts bytes from 1.
    if (c == '"') return Fail(Err(fmt::format("a \" in a value that does not start with one (at character {})", i + 1)));
    cur.push_back(c);
    field_start = false;
  }
  if (quoted) return Fail(Err("a quoted value without its closing \""));
  // The last field has no comma behind it to push it. For the same reason "a," ends with an empty
  // second value.
  out.push_back(std::move(cur));
  return out;
}

// For display: values holding commas are not quoted, so SplitCSV need not get the same list back.
// An empty list gives "[]", which DefaultIsZero looks for.
std::string SliceText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += v[i];
  }
  s += "]";
  return s;
}

// Compares texts, so these literals must match what each kind's text function writes into
// def_value. Usages leaves out the default when this is true.
bool DefaultIsZero(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Bool: return f.def_value == "false";
    case FlagKind::String: return f.def_value.empty();
    case FlagKind::Int:
    case FlagKind::Int64:
    case FlagKind::Float64: return f.def_value == "0";
    case FlagKind::Duration: return f.def_value == "0" || f.def_value == "0s";
    case FlagKind::StringSlice: return f.def_value == "[]" || f.def_value.empty();
  }
  return false;
}

// The word for a flag's value in listings: a `backquoted` word in the usage text, else
// the type's short name (switches have none).
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  // The usage text "read `file` first" gives the name "file" and the usage "read file first". A
  // single backquote without a partner stays in the text and the type's name is used.
  std::string usage = f.usage;
  auto a = usage.find('`');
  if (a != std::string::npos) {
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, usage};
    }
  }
  std::string name;
  switch (f.kind) {
    case FlagKind::Bool: name = ""; break;
    case FlagKind::String: name = "string"; break;
    case FlagKind::Int:
    case FlagKind::Int64: name = "int"; break;
    case FlagKind::Float64: name = "float"; break;
    case FlagKind::Duration: name = "duration"; break;
    case FlagKind::StringSlice: name = "strings"; break;
  }
  return {name, usage};
}

std::string FlagDisplayName(const Flag& f) {
  if (!f.shorthand.empty()) return "-" + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

Error InvalidArgument(const Flag& f, std::string_view value, const Error& why) {
  return Wrap(fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(FlagDisplayName(f)), why.Message()),
              why);
}

Error SetFlag(Flag& f, std::string_view value) {
  if (Error e = f.set(value)) return InvalidArgument(f, value, e);
  // Marked only after the value was accepted, so a refused value does not count as given.
  f.changed = true;
  return {};
}

// Whether a long flag named in `s` (text after "--") can stand without a value.
bool HasNoOptDefVal(std::string_view name, const Command& c) {
  // An unknown flag answers false, so StripFlags and ArgsMinusFirstX treat the word after it as
  // its value.
  Flag* f = c.FlagNamed(name);
  return f && f->TakesNoValue();
}

bool ShortHasNoOptDefVal(std::string_view name, const Command& c) {
  if (name.empty()) return false;
  Flag* f = c.FlagWithShorthand(name.substr(0, 1));
  return f && f->TakesNoValue();
}

// The command words among the arguments: flags and their values are dropped.
Args StripFlags(const Args& args, Command& c) {
  // With --port taking a value and -v a switch, "--port 80 serve -v" leaves just "serve": 80 is
  // skipped together with its flag.
  Args commands;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    // A word with "=" carries its own value, and a short word longer than two characters is a
    // group or has its value attached. Neither uses up the next word.
    if ((s.starts_with("--") && !has_eq && !HasNoOptDefVal(std::string_view(s).substr(2), c)) ||
        (s.starts_with("-") && !s.starts_with("--") && !has_eq && s.size() == 2 &&
         !ShortHasNoOptDefVal(std::string_view(s).substr(1), c))) {
      // A flag that takes the next word as its value. When nothing (or only one word)
      // follows, there is nothing left to look at.
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    // A lone "-" and empty words are dropped here, though parseFlags keeps both as positional
    // arguments.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// Removes the first x that is a command word and keeps all else in order. In "--name serve serve",
// with --name taking a value, the second "serve" goes. The flag test must stay the same as in
// StripFlags, or the word removed may not be the one Find matched.
Args ArgsMinusFirstX(Command& c, const Args& args, const std::string& x) {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    if ((s.starts_with("--") && !has_eq && !HasNoOptDefVal(std::string_view(s).substr(2), c)) ||
        (s.starts_with("-") && !s.starts_with("--") && !has_eq && s.size() == 2 &&
         !ShortHasNoOptDefVal(std::string_view(s).substr(1), c))) {
      // Steps over the flag's value; the loop's own increment steps over the flag.
      ++pos;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      Args ret(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      ret.insert(ret.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return ret;
    }
  }
  return args;
}

// Declared ahead because HelpLayout and UsageLayout return these functions before their
// definitions at the end.
std::string DefaultHelpLayout(Command& c);
std::string DefaultUsageLayout(Command& c);

}  // namespace

// ---- errors and rules -------------------------------------------------------------

const Error& ErrHelp() {
  // One shared error for the whole process. Callers recognise it with Matches(ErrHelp()), not by
  // its text.
  static const Error e = Err("pflag: help requested");
  return e;
}

Result<bool> ParseBool(std::string_view s) {
  // Just these spellings count: "yes" and "tRUE" are refused.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Err("not true or false"));
}

// Reports the first leftover word as an unknown command, since a command without arguments can
// only have got it by a wrong name.
Command::ArgsFn NoArgs() {
  return [](Command& c, const Args& args) -> Error {
    if (!args.empty()) return Err(fmt::format("unknown command {} for {}", Quote(args[0]), Quote(c.CommandPath())));
    return {};
  };
}

// Not the same as leaving args unset: on a root with subcommands and no rule, Find reports a
// leftover word as an unknown command, while this rule lets it through to the handler.
Command::ArgsFn ArbitraryArgs() {
  return [](Command&, const Args&) -> Error { return {}; };
}

Command::ArgsFn ExactArgs(int n) {
  return [n](Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) != n) return Err(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    return {};
  };
}

Command::ArgsFn MinimumNArgs(int n) {
  return [n](Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) < n)
      return Err(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    return {};
  };
}

Command::ArgsFn MaximumNArgs(int n) {
  return [n](Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) > n) return Err(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    return {};
  };
}

// Both bounds are included.
Command::ArgsFn RangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) -> Error {
    int n = static_cast<int>(args.size());
    if (n < min || n > max) return Err(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
    return {};
  };
}

// ---- flags --------------------------------------------------------------------------

std::string Flag::TypeName() const {
  // Type names, not the words shown in listings: a string slice is "stringSlice" here and
  // "strings" in UnquoteUsage.
  switch (kind) {
    case FlagKind::Bool: return "bool";
    case FlagKind::String: return "string";
    case FlagKind::Int: return "int";
    case FlagKind::Int64: return "int64";
    case FlagKind::Float64: return "float64";
    case FlagKind::Duration: return "duration";
    case FlagKind::StringSlice: return "stringSlice";
  }
  return "string";
}

Flag& FlagSet::add() {
  // Made where it stays: a flag is a few hundred bytes, and the program defines hundreds.
  flags_.push_back(std::make_shared<Flag>());
  // The reference stays valid as more flags are added, since the vector moves its pointers and not
  // the flags.
  return *flags_.back();
}

void FlagSet::Add(std::shared_ptr<Flag> f) {
  // The first flag of a name stays and a later one is dropped silently. Flags() depends on this:
  // it adds own flags first, so they hide inherited ones. add() makes no such check.
  if (Lookup(f->name)) return;
  flags_.push_back(std::move(f));
}

namespace {

// A flag bound to *p, filled in at f: `parse` turns a text into a value (or fails),
// `text` writes a value as the flag shows it. Every typed flag but the string slice is
// made this way.
template <class T, class Parse, class Text>
Flag& Typed(Flag& f, T* p, std::string name, std::string shorthand, T def, std::string usage, FlagKind kind,
            Parse parse, Text text) {
  *p = def;
  f.name = std::move(name);
  f.shorthand = std::move(shorthand);
  f.usage = std::move(usage);
  f.kind = kind;
  f.def_value = text(def);
  // Keeps the bare pointer p, so the bound variable must outlive the flag. It is written only
  // after parse succeeds, so a bad value leaves the old one in place.
  f.set = [p, parse](std::string_view v) -> Error {
    Result<T> r = parse(v);
    if (!r) return r.error();
    *p = std::move(*r);
    return {};
  };
  f.value = [p, text] { return text(*p); };
  // The string branch refers to the flag itself, which works because the Flag stays at one heap
  // address. A copied Flag would carry a handler that still reads the original.
  if constexpr (std::is_same_v<T, std::string>) {
    // A string's default is its text: the flag's own copy serves, and the handler stays
    // small enough to need no memory of its own.
    f.reset = [p, &f] { *p = f.def_value; };
  } else {
    f.reset = [p, def] { *p = def; };
  }
  return f;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }
std::string IntText(std::int64_t n) { return std::to_string(n); }

}  // namespace

Flag& FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  Flag& f = Typed(add(), p, std::move(name), std::move(shorthand), def, std::move(usage), FlagKind::Bool, ParseBool,
                  BoolText);
  // The text SetFlag receives when the switch stands bare. "--name=false" still passes through
  // ParseBool.
  f.no_opt_def = "true";
  return f;
}

Flag& FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage) {
  auto parse = [](std::string_view v) -> Result<std::string> { return std::string(v); };
  auto text = [](const std::string& v) { return v; };
  return Typed(add(), p, std::move(name), std::move(shorthand), std::move(def), std::move(usage), FlagKind::String,
               parse, text);
}

Flag& FlagSet::Int(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  auto parse = [](std::string_view v) -> Result<int> {
    auto n = ParseInt64(v);
    if (!n) return Fail(n.error());
    // ParseInt64 accepts 3000000000, which fits 64 bits but not 32; without this test the cast
    // would change the value.
    if (*n < INT32_MIN || *n > INT32_MAX) return Fail(Err(std::string(kOutOfRange)));
    return static_cast<int>(*n);
  };
  return Typed(add(), p, std::move(name), std::move(shorthand), def, std::move(usage), FlagKind::Int, parse,
               [](int n) { return IntText(n); });
}

Flag& FlagSet::Int64(std::int64_t* p, std::string name, std::string shorthand, std::int64_t def, std::string usage) {
  return Typed(add(), p, std::move(name), std::move(shorthand), def, std::move(usage), FlagKind::Int64, ParseInt64,
               IntText);
}

Flag& FlagSet::Float64(double* p, std::string name, std::string shorthand, double def, std::string usage) {
  return Typed(add(), p, std::move(name), std::move(shorthand), def, std::move(usage), FlagKind::Float64, ParseFloat,
               FormatFloat);
}

Flag& FlagSet::Duration(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                        std::chrono::nanoseconds def, std::string usage) {
  // The duration parser's messages name its own texts; a flag says what to type.
  auto parse = [](std::string_view v) -> Result<std::chrono::nanoseconds> {
    auto d = ParseDuration(v);
    if (d) return d;
    // The cases are told apart by phrases in the parser's messages. If ParseDuration rewords them,
    // these errors fall through to the general text below.
    const std::string why = d.error().Message();
    if (why.find("missing unit") != std::string::npos) return Fail(Err("missing a unit, as in 30s, 5m or 1h30m"));
    if (why.find("unknown unit") != std::string::npos) return Fail(Err("unknown unit (use ns, us, ms, s, m or h)"));
    return Fail(Err("not a duration, such as 30s, 5m or 1h30m"));
  };
  auto text = [](std::chrono::nanoseconds d) { return FormatDuration(d); };
  return Typed(add(), p, std::move(name), std::move(shorthand), def, std::move(usage), FlagKind::Duration, parse, text);
}

Flag& FlagSet::StringSlice(std::vector<std::string>* p, std::string name, std::string shorthand,
                           std::vector<std::string> def, std::string usage) {
  *p = def;
  Flag& f = add();
  f.name = std::move(name);
  f.shorthand = std::move(shorthand);
  f.usage = std::move(usage);
  f.kind = FlagKind::StringSlice;
  f.def_value = SliceText(def);
  // The first value given replaces the default; later ones append.
  auto fresh = std::make_shared<bool>(true);
  // With the default [a], "--x b --x c,d" ends as [b,c,d]: the first call replaces, the second
  // appends. The shared fresh mark lets reset start this over, and a text that does not parse
  // returns before touching it.
  f.set = [p, fresh](std::string_view v) -> Error {
    auto parts = SplitCSV(v);
    if (!parts) return parts.error();
    if (*fresh) {
      *p = std::move(*parts);
      *fresh = false;
    } else {
      p->insert(p->end(), parts->begin(), parts->end());
    }
    return {};
  };
  f.value = [p] { return SliceText(*p); };
  // Restores the mark along with the default; otherwise the next value given would be appended to
  // the default.
  f.reset = [p, def, fresh] {
    *p = def;
    *fresh = true;
  };
  return f;
}

// Searches in the order of definition and gives a pointer the set still owns, or null when the
// name is unknown.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::LookupShort(std::string_view shorthand) const {
  // Flags without a short form store an empty one, so an empty search would match the first of
  // them.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand == shorthand) return f.get();
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->changed;
}

// Uses the same test as Usages, so a layout prints a heading only when lines follow it.
bool FlagSet::HasVisible() const {
  for (const auto& f : flags_)
    if (!f->hidden && f->deprecated.empty()) return true;
  return false;
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Works in two passes, as the column width is known only after the last flag. With "      --port
// int" (16 characters) as the longest, maxlen is 17 with the marker, and each usage text starts
// after 19 characters: a 15-character name part gets 2 spaces of padding plus the 2 fixed ones.
std::string FlagSet::Usages() const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (Flag* f : Sorted()) {
    if (f->hidden || !f->deprecated.empty()) continue;
    // The six spaces take the width of "  -x, ", so long names line up whether or not a flag has a
    // short form.
    std::string line = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    if (!f->no_opt_def.empty()) {
      if (f->kind == FlagKind::String) line += "[=\"" + f->no_opt_def + "\"]";
      else if (f->kind == FlagKind::Bool) {
        // A switch set to "true" when bare is the usual case and gets no note.
        if (f->no_opt_def != "true") line += "[=" + f->no_opt_def + "]";
      } else {
        line += "[=" + f->no_opt_def + "]";
      }
    }
    // The zero byte marks where the name part ends; the second pass splits the line there and does
    // not print it.
    line.push_back('\0');
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!DefaultIsZero(*f)) {
      if (f->kind == FlagKind::String) line += " (default " + Quote(f->def_value) + ")";
      else line += " (default " + f->def_value + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    out += line.substr(0, sidx);
    out += ' ';
    out += std::string(maxlen - sidx, ' ');
    out += ' ';
    out += line.substr(sidx + 1);
    out += '\n';
  }
  return out;
}

// Restores variables and marks together. execute does neither, so a second run in the same process
// would otherwise start with the values of the first and take its flags as given.
void FlagSet::ResetAll() {
  for (auto& f : flags_) {
    if (f->reset) f->reset();
    f->changed = false;
  }
}

// ---- commands -----------------------------------------------------------------------

Command& Command::Add(std::unique_ptr<Command> child) {
  // The raw pointer is taken before the move. owned_ keeps the command alive, while children_
  // holds plain pointers.
  Command* c = child.get();
  owned_.push_back(std::move(child));
  return AddShared(c);
}

Command& Command::AddShared(Command* child) {
  // The first parent stays. A command added under two parents reports its path, and inherits
  // flags, through the first. It is not owned here and must outlive this command.
  if (!child->parent_) child->parent_ = this;
  children_.push_back(child);
  sorted_ = false;
  return *child;
}

void Command::RemoveChild(Command* child) {
  // Takes the command off the list without destroying it or clearing its parent. The order of the
  // others is kept, so no new sort is needed.
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const std::vector<Command*>& Command::Commands() {
  // Sorts on demand, after a child was added. The result refers to the live list, so adding or
  // removing a child while looping over it breaks the loop. Children of equal name keep the order
  // in which they were added.
  if (!sorted_) {
    std::stable_sort(children_.begin(), children_.end(),
                     [](const Command* a, const Command* b) { return a->NameView() < b->NameView(); });
    sorted_ = true;
  }
  return children_;
}

// Calls itself through IsAvailable down the tree, so a group whose subcommands are all hidden or
// deprecated does not count.
bool Command::HasAvailableSubCommands() {
  for (Command* c : Commands())
    if (c->IsAvailable()) return true;
  return false;
}

Command* Command::FindChild(std::string_view name) {
  for (Command* c : Commands()) {
    // Matches exactly and by case, name before aliases for each child. Hidden and deprecated
    // commands are found too, so they can still be run.
    if (c->NameView() == name) return c;
    for (const auto& a : c->aliases)
      if (a == name) return c;
  }
  return nullptr;
}

std::string Command::Name() const { return std::string(NameView()); }

std::string_view Command::NameView() const {
  std::string_view u = use;
  // "serve [dir]" gives "serve". The view points into use and is valid only while use is
  // unchanged.
  return u.substr(0, u.find(' '));
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() {
  // Ancestors appear by name alone; just this command shows its whole use text.
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (!disable_flags_in_use_line && hasVisibleFlag() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// Told by identity, not by the name "help", so a replacement under another name is recognised as
// well.
bool Command::IsHelpCommand() const { return parent_ && parent_->help_cmd_ == this; }

bool Command::IsAvailable() {
  if (!deprecated.empty() || hidden) return false;
  // The help command does not count as available, so a command whose one child is help has no
  // available subcommands. Completion asks for it separately.
  if (IsHelpCommand()) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::ContainsGroup(std::string_view id) const {
  for (const auto& g : groups)
    if (g.id == id) return true;
  return false;
}

FlagSet Command::InheritedFlags() {
  FlagSet fs;
  std::vector<const std::shared_ptr<Flag>*> order;
  // Goes from the nearest ancestor upward, and Add keeps the first flag of a name, so a nearer
  // ancestor's flag hides a farther one.
  for (Command* p = parent_; p; p = p->parent_) {
    // Each ancestor's flags in name order; the very flag objects are shared so that
    // values set while parsing reach their variables.
    order.clear();
    for (const auto& sp : p->persistent_.flags_) order.push_back(&sp);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return (*a)->name < (*b)->name; });
    for (const auto* sp : order) {
      // A flag the command defines itself hides an inherited one of the same name.
      if (local_.Lookup((*sp)->name) || persistent_.Lookup((*sp)->name)) continue;
      fs.Add(*sp);
    }
  }
  return fs;
}

bool Command::hasVisibleFlag() const {
  // The same flags as Flags(), without building the set: the first flag of each name
  // counts, own flags before inherited ones.
  std::vector<std::string_view> seen;
  auto counts = [&seen](const Flag& f) {
    for (std::string_view s : seen)
      if (s == f.name) return false;
    seen.push_back(f.name);
    return true;
  };
  // In each test below counts runs first, so a hidden flag still claims its name and masks a
  // visible one farther up.
  auto visible = [](const Flag& f) { return !f.hidden && f.deprecated.empty(); };
  for (const FlagSet* set : {&local_, &persistent_})
    for (const auto& f : set->flags_)
      if (counts(*f) && visible(*f)) return true;
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->persistent_.flags_)
      if (counts(*f) && visible(*f)) return true;
  return false;
}

FlagSet Command::LocalFlags() {
  FlagSet fs;
  for (const auto& f : local_.flags_) fs.Add(f);
  for (const auto& f : persistent_.flags_) fs.Add(f);
  return fs;
}

// Gives what LocalFlags().Sorted() would, without building a set. The pointers belong to the
// command.
std::vector<Flag*> Command::OwnFlagsSorted() const {
  std::vector<Flag*> out;
  out.reserve(local_.flags_.size() + persistent_.flags_.size());
  auto seen = [&out](const Flag& f) {
    for (const Flag* o : out)
      if (o->name == f.name) return true;
    return false;
  };
  for (const FlagSet* set : {&local_, &persistent_})
    for (const auto& f : set->flags_)
      if (!seen(*f)) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

Flag* Command::FlagNamed(std::string_view name) const {
  // Follows the same order as Flags(): own local, own persistent, then ancestors from the nearest
  // up.
  if (Flag* f = local_.Lookup(name)) return f;
  if (Flag* f = persistent_.Lookup(name)) return f;
  for (const Command* p = parent_; p; p = p->parent_)
    if (Flag* f = p->persistent_.Lookup(name)) return f;
  return nullptr;
}

Flag* Command::FlagWithShorthand(std::string_view shorthand) const {
  if (shorthand.empty()) return nullptr;
  // Flags() holds the first flag of each name: own local ones, own persistent ones, then
  // each ancestor's persistent ones (nearest first, in name order), and LookupShort takes
  // the first of them with the shorthand. A candidate counts only where Flags() keeps it.
  for (const auto& f : local_.flags_)
    if (f->shorthand == shorthand && local_.Lookup(f->name) == f.get()) return f.get();
  for (const auto& f : persistent_.flags_)
    if (f->shorthand == shorthand && !local_.Lookup(f->name) && persistent_.Lookup(f->name) == f.get())
      return f.get();
  for (const Command* p = parent_; p; p = p->parent_) {
    Flag* best = nullptr;
    for (const auto& f : p->persistent_.flags_) {
      if (f->shorthand != shorthand || p->persistent_.Lookup(f->name) != f.get()) continue;
      if (FlagNamed(f->name) != f.get()) continue;  // a nearer flag of that name stands
      // Among one ancestor's flags the first by name wins, as InheritedFlags would place them.
      if (!best || f->name < best->name) best = f.get();
    }
    // Stops at the nearest ancestor that has a match; those farther up are not asked.
    if (best) return best;
  }
  return nullptr;
}

FlagSet Command::Flags() {
  FlagSet fs = LocalFlags();
  FlagSet inh = InheritedFlags();
  for (const auto& f : inh.flags_) fs.Add(f);
  return fs;
}

void Command::InitDefaultHelpFlag() {
  // Makes repeated calls harmless and lets a help flag defined here or inherited from an ancestor
  // take precedence.
  if (FlagNamed("help")) return;
  std::string name = Name();
  std::string usage = "help for " + (name.empty() ? std::string("this command") : name);
  static bool sink = false;  // the value is read back through the flag's `changed`
  // Gives up the letter when another flag already uses -h, so --help then has no short form.
  std::string shorthand = FlagWithShorthand("h") ? "" : "h";
  local_.Bool(&sink, "help", shorthand, false, usage);
}

Writer& Command::OutOrStdout() {
  // The nearest command with a writer set decides, so one set on the root serves the whole tree.
  for (Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return Stdout();
}

Writer& Command::ErrOrStderr() {
  for (Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return Stderr();
}

Command::HelpFn Command::HelpFunc() {
  for (Command* c = this; c; c = c->parent_)
    if (c->help_func) return c->help_func;
  // The default prints the help layout to the command's output. The result of the write is
  // dropped, as a help function returns nothing.
  return [](Command& c, const Args&) {
    (void)c.OutOrStdout().Write(c.HelpLayout()(c));
  };
}

Command::FlagErrorFn Command::FlagErrorFunc() {
  for (Command* c = this; c; c = c->parent_)
    if (c->flag_error_func) return c->flag_error_func;
  // By default a flag error passes on unchanged.
  return [](Command&, Error e) { return e; };
}

Command::LayoutFn Command::HelpLayout() {
  for (Command* c = this; c; c = c->parent_)
    if (c->help_layout) return c->help_layout;
  return DefaultHelpLayout;
}

Command::LayoutFn Command::UsageLayout() {
  for (Command* c = this; c; c = c->parent_)
    if (c->usage_layout) return c->usage_layout;
  return DefaultUsageLayout;
}

std::string Command::UsageString() { return UsageLayout()(*this); }

void Command::Help(const Args& args) {
  // Help may be asked of a command that was never executed; its help flag has to exist before the
  // listing is made.
  InitDefaultHelpFlag();
  HelpFunc()(*this, args);
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) {
  std::vector<std::string> out;
  std::string lt = AsciiLower(typed);
  int distance = suggestion_distance <= 0 ? 2 : suggestion_distance;
  for (Command* c : Commands()) {
    if (!c->IsAvailable()) continue;
    std::string ln = AsciiLower(c->Name());
    // Either test is enough. "srve" is one edit away from "serve", while "st" is four away from
    // "status" and is taken because it begins it. Case is ignored, and with no distance set the
    // limit is 2.
    if (static_cast<int>(Levenshtein(lt, ln)) <= distance || ln.starts_with(lt)) out.push_back(c->Name());
  }
  return out;
}

void Command::SetHelpCommand(std::unique_ptr<Command> help) {
  // Must come before the assignment below, which destroys a help command owned from earlier; its
  // pointer would otherwise stay among the children. InitDefaultHelpCmd makes the new one a child
  // later.
  if (help_cmd_) RemoveChild(help_cmd_);
  help_owned_ = std::move(help);
  help_cmd_ = help_owned_.get();
}

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  // Keeps a command set by SetHelpCommand, or the one made by an earlier call.
  if (!help_cmd_) {
    auto h = std::make_unique<Command>("help [command]", "Help about any command");
    h->long_help =
        "Help provides help for any command in the application.\nSimply type " + Name() +
        " help [path to command] for full details.";
    h->run = [](Command& self, const Args& args) -> Error {
      Command& root = self.Root();
      auto found = root.Find(args);
      // "help nosuch" stays at the root and gets an error there when the root has no argument
      // rule. An unknown word farther down is no error: the help of the deepest command found is
      // shown.
      if (!found.cmd || found.err) {
        (void)self.OutOrStdout().Write(fmt::format("Unknown help topic {}\n", Quote(fmt::format("{}", fmt::join(args, " ")))));
        (void)self.OutOrStdout().Write(root.UsageString());
        return {};
      }
      found.cmd->Help(args);
      return {};
    };
    help_owned_ = std::move(h);
    help_cmd_ = help_owned_.get();
  }
  // Make sure it is a child (SetHelpCommand may have been called before the tree grew).
  if (std::find(children_.begin(), children_.end(), help_cmd_) == children_.end()) {
    help_cmd_->parent_ = this;
    children_.push_back(help_cmd_);
    sorted_ = false;
  }
}

Args Command::NonFlagWords(const Args& args) { return StripFlags(args, *this); }

Command::FindResult Command::Find(const Args& args) {
  // Traced with -v a switch: "-v remote add x" matches remote, leaving "-v add x", then add,
  // leaving "-v x". No child is called x, so the result is add with "-v x". Flags stay in rest for
  // execute to parse.
  Command* c = this;
  Args rest = args;
  for (;;) {
    // Stripped anew at each level, because which flags take a value depends on the command reached
    // so far.
    Args words = StripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = c->FindChild(words[0]);
    if (!next) break;
    rest = ArgsMinusFirstX(*c, rest, words[0]);
    c = next;
  }
  FindResult r{c, rest, {}};
  // Only a root without an argument rule reports leftover words here. For other commands they are
  // positional arguments, judged later in execute.
  if (!c->args && c->HasSubCommands() && !c->HasParent()) {
    Args words = StripFlags(rest, *c);
    if (!words.empty()) {
      r.err = Err(fmt::format("unknown command {} for {}", Quote(words[0]), Quote(c->CommandPath())));
    }
  }
  return r;
}

// Applies flags from left to right and lets them mix with positional arguments. On an error the
// flags before it have already been set.
Error Command::parseFlags(FlagSet& fs, const Args& args, Args* positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and an empty word are positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      positional->push_back(s);
      continue;
    }
    // Everything after "--" is positional, even words that look like flags; the "--" itself is
    // dropped.
    if (s == "--") {
      positional->insert(positional->end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') return Err("bad flag syntax: " + EscapeUnprintable(s));
      auto eq = body.find('=');
      std::string name(body.substr(0, eq));
      Flag* f = fs.Lookup(name);
      if (!f) {
        if (name == "help") return ErrHelp();
        return Err("unknown flag: --" + EscapeUnprintable(name));
      }
      // "--name=" sets an empty value, which is not the same as giving none.
      if (eq != std::string_view::npos) {
        if (Error e = SetFlag(*f, body.substr(eq + 1))) return e;
      } else if (f->TakesNoValue()) {
        if (Error e = SetFlag(*f, f->no_opt_def)) return e;
      } else if (i + 1 < args.size()) {
        // The next word is taken as it is, even with a dash in front, so "--offset -5" works.
        // Moving i keeps it from being read again as a flag.
        if (Error e = SetFlag(*f, args[++i])) return e;
      } else {
        return Err("flag needs an argument: " + EscapeUnprintable(s));
      }
      continue;
    }
    // One dash: a group of short flags.
    std::string_view shorts = std::string_view(s).substr(1);
    // Traced with v a switch and p taking a value: "-vp80" sets v and leaves "p80", then p takes
    // "80" as its value and nothing is left.
    while (!shorts.empty()) {
      unsigned char c0 = static_cast<unsigned char>(shorts[0]);
      // A non-ASCII character names no flag; report the whole character.
      size_t clen = 1;
      if (c0 >= 0x80) {
        while (clen < shorts.size() && (static_cast<unsigned char>(shorts[clen]) & 0xC0) == 0x80) ++clen;
      }
      std::string_view ch = shorts.substr(0, clen);
      Flag* f = clen == 1 ? fs.LookupShort(ch) : nullptr;
      if (!f) {
        if (ch == "h") return ErrHelp();
        return Err(fmt::format("unknown shorthand flag: {} in -{}", QuoteRune(ch), EscapeUnprintable(shorts)));
      }
      std::string_view value;
      std::string_view after;
      // "-p=80" gives "80". Something must follow the "=": in "-p=", with p taking a value, the
      // value is the "=" itself.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        after = {};
      } else if (f->TakesNoValue()) {
        value = f->no_opt_def;
        after = shorts.substr(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        after = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        after = {};
      } else {
        return Err(fmt::format("flag needs an argument: {} in -{}", QuoteRune(ch), EscapeUnprintable(shorts)));
      }
      if (Error e = SetFlag(*f, value)) return e;
      shorts = after;
    }
  }
  return {};
}

// The order matters: help is settled before the argument rule, so "--help" works with a wrong
// number of arguments, and the handler runs only after every check and hook has passed.
Error Command::execute(const Args& raw) {
  InitDefaultHelpFlag();
  // Built after the help flag was added. The set shares the command's flag objects, so parsing
  // into it reaches the real variables and marks.
  FlagSet fs = Flags();
  // Drops the arguments left from an earlier run of the same command.
  parsed_args_.clear();
  if (disable_flag_parsing) {
    parsed_args_ = raw;
  } else if (Error e = parseFlags(fs, raw, &parsed_args_)) {
    // A request for help is no mistake, so it goes past the flag error function.
    if (e.Matches(ErrHelp())) return e;
    return FlagErrorFunc()(*this, e);
  }
  // "--help=false" counts as given but does not ask for help.
  if (Flag* h = fs.Lookup("help"); h && h->changed && h->value() == "true") return ErrHelp();
  // A command that only groups others has nothing to run and shows its help.
  if (!Runnable()) return ErrHelp();
  if (args) {
    if (Error e = args(*this, parsed_args_)) return e;
  }
  // Only the nearest hook on the way up runs, and it receives the command being executed, not the
  // one it was defined on. A command's own hook therefore replaces its ancestors'.
  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (Error e = p->persistent_pre_run(*this, parsed_args_)) return e;
      break;
    }
  }
  if (pre_run) {
    if (Error e = pre_run(*this, parsed_args_)) return e;
  }
  std::vector<std::string> missing;
  // Comes after both pre-run hooks, so these have run even when a required flag is missing. All
  // missing flags are gathered in name order into one message.
  for (Flag* f : fs.Sorted()) {
    auto it = f->annotations.find("cobra_annotation_bash_completion_one_required_flag");
    if (it != f->annotations.end() && !it->second.empty() && it->second[0] == "true" && !f->changed) {
      missing.push_back(Quote(f->name));
    }
  }
  if (!missing.empty()) return Err(fmt::format("required flag(s) {} not set", fmt::join(missing, ", ")));
  // An error from the handler returns at once and skips the post-run hook.
  if (Error e = run(*this, parsed_args_)) return e;
  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_post_run) {
      p->persistent_post_run(*this, parsed_args_);
      break;
    }
  }
  return {};
}

Command::ExecResult Command::ExecuteArgs(const Args& args) {
  // Called on any command, it starts from the root, so args must hold the full path of command
  // words.
  if (HasParent()) return Root().ExecuteArgs(args);
  // Has to come before Find, which could not match the word "help" otherwise.
  InitDefaultHelpCmd();
  // Completion is caught before Find, which knows no such commands.
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    return {this, RunCompletion(args)};
  }
  FindResult found = Find(args);
  // Returns the command reached along with the error, so the caller can tell where the search
  // stopped.
  if (found.err) return {found.cmd, found.err};
  Error e = found.cmd->execute(found.rest);
  // Here a request for help becomes printed help and a result without error. The help function
  // receives the full argument list, not the rest left by Find.
  if (e && e.Matches(ErrHelp())) {
    found.cmd->HelpFunc()(*found.cmd, args);
    return {found.cmd, {}};
  }
  return {found.cmd, e};
}

// ---- completion ---------------------------------------------------------------------

namespace {

// The flag that a word names when it stands alone and takes the next word as its value:
// "--format" or "-p" (not "--format=json", not a switch, not a group like "-qp").
Flag* ValueFlagNamedBy(FlagSet& fs, std::string_view w) {
  Flag* f = nullptr;
  if (w.starts_with("--") && w.find('=') == std::string_view::npos) f = fs.Lookup(w.substr(2));
  else if (w.size() == 2 && w[0] == '-' && w[1] != '-') f = fs.LookupShort(w.substr(1));
  return f && !f->TakesNoValue() ? f : nullptr;
}

// The known values of a flag that begin with partial, each after prefix.
Completions FlagValues(const Flag& f, std::string_view prefix, std::string_view partial) {
  Completions out;
  if (!f.complete_values) return out;
  for (const std::string& v : f.complete_values()) {
    // The text after a tab is a description: just the part before it is compared, but the whole
    // entry is passed on.
    std::string_view value = std::string_view(v).substr(0, v.find('\t'));
    if (value.starts_with(partial)) out.values.push_back(std::string(prefix) + v);
  }
  return out;
}

}  // namespace

Completions Command::CompleteWords(const Args& words) {
  Completions out;
  if (words.empty()) return out;
  // The last word is the one being typed and may be empty; the words before it decide the command.
  std::string to_complete = words.back();
  Args before(words.begin(), words.end() - 1);
  FindResult found = Find(before);
  Command* c = found.cmd ? found.cmd : this;
  c->InitDefaultHelpFlag();
  FlagSet all = c->Flags();
  // The value of a flag: "--format js", "-p 80", "--format=js". A flag that takes a
  // value completes to its known values or to nothing, never to command names.
  if (!before.empty()) {
    // A hidden flag gives an empty answer instead of falling through to command names.
    if (Flag* f = ValueFlagNamedBy(all, before.back())) return f->hidden ? out : FlagValues(*f, "", to_complete);
  }
  if (to_complete.starts_with("--") && to_complete.find('=') != std::string::npos) {
    const size_t eq = to_complete.find('=');
    // For "--format=js" the "=" is at 8, so the name is the 6 characters from 2 on, "format". The
    // text up to and including "=" is put back in front of each value.
    Flag* f = all.Lookup(std::string_view(to_complete).substr(2, eq - 2));
    if (!f || f->hidden || f->TakesNoValue()) return out;
    return FlagValues(*f, std::string_view(to_complete).substr(0, eq + 1), std::string_view(to_complete).substr(eq + 1));
  }
  if (to_complete.starts_with("-")) {
    // "-" alone lists the short forms too; "--" and longer only the long names.
    if (!to_complete.starts_with("--")) {
      for (Flag* f : all.Sorted()) {
        if (f->hidden || !f->deprecated.empty() || f->shorthand.empty()) continue;
        std::string name = "-" + f->shorthand;
        if (name.starts_with(to_complete)) out.values.push_back(name + "\t" + f->usage);
      }
    }
    for (Flag* f : all.Sorted()) {
      if (f->hidden || !f->deprecated.empty()) continue;
      std::string name = "--" + f->name;
      if (name.starts_with(to_complete)) out.values.push_back(name + "\t" + f->usage);
    }
    return out;
  }
  // Subcommands first, then the command's own positional values.
  Args rest_words = StripFlags(found.rest, *c);
  // Once a positional word stands before the cursor, subcommands no longer fit.
  if (rest_words.empty()) {
    for (Command* sub : c->Commands()) {
      // IsAvailable refuses the help command, so it is let in by name of its role.
      if (!sub->IsAvailable() && !sub->IsHelpCommand()) continue;
      if (sub->Name().starts_with(to_complete)) out.values.push_back(sub->Name() + "\t" + sub->short_help);
    }
  }
  // When subcommands matched, the positional values are left out; a command without subcommands
  // goes straight to them.
  if (out.values.empty() || !c->HasSubCommands()) {
    if (c->complete_args) {
      Completions dyn = c->complete_args(*c, rest_words, to_complete);
      out.values.insert(out.values.end(), dyn.values.begin(), dyn.values.end());
      out.directive = dyn.directive;
    } else if (rest_words.empty()) {
      // The fixed list serves the first positional argument only; complete_args, when set, is
      // asked for each one.
      for (const auto& v : c->valid_args)
        if (v.starts_with(to_complete)) out.values.push_back(v);
    }
  }
  return out;
}

Error Command::RunCompletion(const Args& args) {
  // args must not be empty; ExecuteArgs has already compared its first word.
  bool with_desc = args[0] == "__complete";
  Args words(args.begin() + 1, args.end());
  // With nothing typed, one empty word asks for all that can come first.
  if (words.empty()) words.push_back("");
  Completions comps = CompleteWords(words);
  std::string out;
  for (auto v : comps.values) {
    // The plain variant cuts each entry at its tab, leaving the value without its description.
    if (!with_desc) {
      if (auto tab = v.find('\t'); tab != std::string::npos) v.resize(tab);
    }
    out += v;
    out += '\n';
  }
  // The directive goes on a last line of its own, marked by a colon, after all the values.
  out += fmt::format(":{}\n", comps.directive);
  return OutOrStdout().Write(out);
}

// ---- default layouts ----------------------------------------------------------------

namespace {

// Usages ends in a newline; trimming it lets the layouts add their own and keep the blank lines
// even.
std::string RightTrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string DefaultUsageLayout(Command& c) {
  std::string out = "Usage:\n  " + c.UseLine() + "\n";
  if (c.HasAvailableSubCommands()) out += "  " + c.CommandPath() + " [command]\n";
  // Own and inherited flags do not overlap, as InheritedFlags skips names the command defines, so
  // no flag is listed under both headings.
  FlagSet local = c.LocalFlags();
  if (local.HasVisible()) out += "\nFlags:\n" + RightTrim(local.Usages()) + "\n";
  FlagSet inh = c.InheritedFlags();
  if (inh.HasVisible()) out += "\nGlobal Flags:\n" + RightTrim(inh.Usages()) + "\n";
  if (c.HasAvailableSubCommands()) out += "\nUse \"" + c.CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string DefaultHelpLayout(Command& c) {
  // The short text stands in when there is no long one. With neither, the help begins directly
  // with the usage.
  std::string text = RightTrim(c.long_help.empty() ? c.short_help : c.long_help);
  std::string out;
  if (!text.empty()) out += text + "\n\n";
  out += DefaultUsageLayout(c);
  return out;
}

}  // namespace

}  // namespace lib::cmd
