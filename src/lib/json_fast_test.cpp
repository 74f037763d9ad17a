// Parse reads most documents with its own fast reader and the rest with nlohmann's; the
// two must give the same answer. Every document here is read three ways: Parse, the fast
// reader alone and nlohmann's reader alone, and the answers are held side by side on
// value, types (int64, uint64 and double; the sign of zero; raw number texts), member
// order, and on the error's message and offset.
#include "lib/json.h"

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lib::json {
namespace {

// Equal in every respect, where Value's == would take 1 and 1u, or 0.0 and -0.0, as equal.
bool Same(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Value::value_t::binary: {
      const auto &x = a.get_binary(), &y = b.get_binary();
      return x == y && x.has_subtype() == y.has_subtype() && (!x.has_subtype() || x.subtype() == y.subtype());
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!Same(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      const auto &x = a.get_ref<const Value::object_t&>(), &y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      auto j = y.begin();
      for (auto i = x.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !Same(i->second, j->second)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

std::string Show(const Value& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

// Checks the three answers for text; returns whether the fast reader took it.
bool Check(const std::string& text, const ParseOptions& o) {
  const auto slow = detail::ParseWithNlohmann(text, o);
  const auto fast = detail::ParseFast(text, o);
  const auto both = Parse(text, o);
  const std::string where = "text: " + text.substr(0, 300) + (text.size() > 300 ? "..." : "") +
                            " keep=" + std::to_string(o.keep_number_text) +
                            " first=" + std::to_string(o.first_value_only) + " depth=" + std::to_string(o.max_depth) +
                            " lone=" + std::to_string(o.lone_surrogates_as_replacement);
  if (!slow) {
    EXPECT_FALSE(fast.has_value()) << "fast reader took what nlohmann refuses (" << slow.error().Message() << ") "
                                   << where;
    EXPECT_FALSE(both) << where;
    if (!both) {
      EXPECT_EQ(both.error().Message(), slow.error().Message()) << where;
      const auto* pe = both.error().As<ParseError>();
      const auto* ps = slow.error().As<ParseError>();
      EXPECT_TRUE(pe != nullptr && ps != nullptr && pe->offset() == ps->offset()) << where;
    }
    return false;
  }
  EXPECT_TRUE(both) << where;
  if (both) {
    EXPECT_TRUE(Same(*both, *slow)) << Show(*both) << " vs " << Show(*slow) << " " << where;
  }
  if (fast) {
    EXPECT_TRUE(Same(*fast, *slow)) << Show(*fast) << " vs " << Show(*slow) << " " << where;
  }
  return fast.has_value();
}

const ParseOptions kOptionSets[] = {
    {},
    {.keep_number_text = true},
    {.first_value_only = true},
    {.keep_number_text = true, .first_value_only = true},
    {.max_depth = 3},
    {.lone_surrogates_as_replacement = true},
};

TEST(JsonFastReader, TrickyDocumentsReadAsNlohmannReadsThem) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string deep_bad = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::vector<std::string> docs = {
      // Empty input and white space forms.
      "", " ", "\t\r\n ", " 1 ", "\n[ 1 ,\t2 ]\r\n", "{ \"a\" : 1 , \"b\" :[ ] }", "\f1", "\v1",
      // Literals.
      "true", "false", "null", "tru", "nul", "truex", "nullnull", "True", "[true,false,null]",
      // Numbers at their edges.
      "0", "-0", "-0.0", "0.0", "1.0", "1E5", "1e5", "1e+5", "1e-5", "-1E-0", "1e400", "-1e400", "1e-400",
      "4.9e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1.7976931348623159e308",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "9223372036854775807", "9223372036854775808", "123456789012345678901234567890", "-", "-a", "+1", "01", "-01",
      "00", "1.", ".5", "1.e5", "1e", "1e+", "1.5.3", "1e5e", "0x1", "[1,-]", "[-0,0,-0.0]", "1 2", "[1 2]",
      "3.141592653589793238462643383279", "0.1", "1e-7", "100e-2", "[01]", "[1.5e]",
      // Strings: escapes, surrogates, controls, UTF-8 as is and broken.
      R"("")", R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0000")", R"("\u00e9\u20AC\uFFFF")", R"("\ud83d\ude00")",
      R"("\uD83D\uDE00x")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", R"("\ud800\")",
      R"("\ud800\ud800")", R"("\u12")", R"("\u12g4")", R"("\x")", R"("\)", "\"\\", "\"abc", "\"a\nb\"",
      "\"a\x01" "b\"", "\"a\x1f\"", "\"\x7f\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xFF\xFE\"",
      "\"a\xC0\xAF" "b\"", "\"\xED\xA0\x80\"", "\"0123456789abcdef0123456789\\n0123456789abcdef\"",
      "\"aaaaaaa\\\"aaaaaaa\\\\aaaaaaa\"", "\"1234567\"", "\"12345678\"", "\"123456789\"", "\"\\u2028\\u2029\"",
      // Containers and their errors.
      "[]", "{}", "[[]]", "[{}]", "{\"a\":{}}", "[", "]", "{", "}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}",
      "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "{1:2}", "[1}", "{\"a\":1]", "{\"a\":1,\"a\":2,\"b\":3,\"a\":4}",
      "{\"\":1,\"\":[]}", "{\"k\":[1,{\"k\":[2,{\"k\":3}]}]}",
      // Depth at and past the limits.
      deep_ok, deep_bad, "[[[1]]]", "[[1]]", "{\"a\":{\"b\":{\"c\":1}}}", "{\"a\":{\"b\":1}}",
      // What follows the value.
      "{} x", "[1] ]", "1 x", "\"a\" \"b\"", "null nonsense", "{\"a\":[1,2]} trailing {garbage", "[1.50] x",
      "01", "1.5.3", "1-2", "1e5e", "0 1", "{}}", "{\"a\":", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "// c\n1", "/**/1",
      "[1,2", "\x80", "[\"a\",\x80]",
  };
  int taken = 0;
  for (const auto& d : docs) {
    for (const auto& o : kOptionSets) taken += Check(d, o);
  }
  // The table is mostly valid documents: a fast reader that gave up on everything would
  // leave the comparison above with nothing to compare.
  EXPECT_GT(taken, 250);
  // Forms it must take itself, not leave to nlohmann.
  for (const char* d : {"-0", "1e-5", "18446744073709551616", "-9223372036854775809", R"("\ud83d\ude00")",
                        "{\"a\":1,\"a\":2}", "[-0.0]"}) {
    EXPECT_TRUE(detail::ParseFast(d).has_value()) << d;
  }
  EXPECT_TRUE(detail::ParseFast(deep_ok).has_value());
}

// Random documents from a seeded engine: only the engine's raw output is used, so the
// documents are the same on every standard library.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t Below(std::uint64_t n) { return rng_() % n; }
  template <class T, std::size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(N)];
  }

  std::string Space() {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return Pick(kSpaces);
  }

  std::string Number() {
    static const char* const kEdges[] = {"0", "-0", "-0.0", "1.0", "1E5", "18446744073709551615",
                                         "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
                                         "9223372036854775807", "0.1", "2.5e-3"};
    if (Below(4) == 0) return Pick(kEdges);
    std::string s;
    if (Below(2)) s += '-';
    const std::uint64_t digits = 1 + Below(Below(4) == 0 ? 25 : 6);
    s += static_cast<char>('1' + Below(9));
    for (std::uint64_t i = 1; i < digits; ++i) s += static_cast<char>('0' + Below(10));
    if (Below(3) == 0) {
      s += '.';
      for (std::uint64_t i = 0, n = 1 + Below(8); i < n; ++i) s += static_cast<char>('0' + Below(10));
    }
    if (Below(4) == 0) {
      s += Below(2) ? 'e' : 'E';
      if (Below(2)) s += Below(2) ? '+' : '-';
      s += std::to_string(Below(200));
    }
    return s;
  }

  std::string String() {
    static const char* const kPieces[] = {"a",      "hello", " ",      "\\n",     "\\\"",   "\\\\",   "\\/",
                                          "\\t",    "\\b",   "\\f",    "\\r",     "\\u0041", "\\u00e9", "\\u20ac",
                                          "\\u0000", "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "\xC3\xA9",
                                          "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "0123456789abcdef", "~\x7f"};
    std::string s = "\"";
    for (std::uint64_t i = 0, n = Below(Below(8) == 0 ? 200 : 8); i < n; ++i) s += Pick(kPieces);
    return s + "\"";
  }

  std::string Value(int depth) {
    switch (Below(depth > 4 ? 5 : 8)) {
      case 0: return Pick({"true", "false", "null"});
      case 1:
      case 2: return Number();
      case 3:
      case 4: return String();
      case 5:
      case 6: {
        std::string s = "[" + Space();
        for (std::uint64_t i = 0, n = Below(5); i < n; ++i) {
          if (i) s += "," + Space();
          s += Value(depth + 1) + Space();
        }
        return s + "]";
      }
      default: {
        static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"tool_input\"", "\"\"", "\"k\\u00e9\"", "\"a\""};
        std::string s = "{" + Space();
        for (std::uint64_t i = 0, n = Below(5); i < n; ++i) {
          if (i) s += "," + Space();
          s += Pick(kKeys) + Space() + ":" + Space() + Value(depth + 1) + Space();
        }
        return s + "}";
      }
    }
  }

  // One random change: a byte replaced, put in, taken out, or the text cut short.
  std::string Mutate(std::string s) {
    static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '-', '.', 'e', '0', '9', 'u',
                                  'd', 'n', ' ', '\n', '\x01', '\x7f', '\x80', '\xC3', '\xED', '\xEF'};
    if (s.empty()) return std::string(1, Pick(kBytes));
    const std::size_t at = Below(s.size());
    switch (Below(4)) {
      case 0: s[at] = Pick(kBytes); break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), Pick(kBytes)); break;
      case 2: s.erase(at, 1); break;
      default: s.resize(at); break;
    }
    return s;
  }

 private:
  template <std::size_t N>
  std::string Pick(const char* const (&a)[N]) {
    return a[Below(N)];
  }
  std::string Pick(std::initializer_list<const char*> a) { return *(a.begin() + Below(a.size())); }

  std::mt19937_64 rng_;
};

TEST(JsonFastReader, RandomDocumentsAndTheirMutationsReadAsNlohmannReadsThem) {
  Gen gen(20261228);
  int valid = 0, mutated_taken = 0, mutated_refused = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string doc = gen.Space() + gen.Value(0) + gen.Space();
    const ParseOptions& o = kOptionSets[i % std::size(kOptionSets)];
    // Every generated document is valid JSON that the fast reader must take itself
    // (within the depth limit of the options).
    const bool taken = Check(doc, o);
    if (o.max_depth == kMaxDepth) {
      EXPECT_TRUE(taken) << doc;
      valid += taken;
    }
    for (int m = 0; m < 3; ++m) {
      std::string bad = doc;
      for (std::uint64_t k = 0, n = 1 + gen.Below(2); k < n; ++k) bad = gen.Mutate(bad);
      if (Check(bad, o)) {
        ++mutated_taken;
      } else {
        ++mutated_refused;
      }
    }
  }
  EXPECT_GT(valid, 3000);
  // The mutations must reach both sides: documents that stay valid and ones that break.
  EXPECT_GT(mutated_taken, 500);
  EXPECT_GT(mutated_refused, 2000);
}

TEST(JsonFastReader, LongStringsOfEscapesAndHookPayloads) {
  // A patch of many files in one string, as an agent's apply-patch call sends it.
  std::string patch;
  for (int f = 0; f < 500; ++f) {
    patch += "*** Update File: src/file" + std::to_string(f) + ".txt\\n@@\\n-old line \\\"" + std::to_string(f) +
             "\\\"\\n+new line\\tü\\u00e9\\n";
  }
  const std::string doc = R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"ApplyPatch",)"
                          R"("tool_input":{"patch":")" + patch + R"("},"cwd":"/tmp/x"})";
  for (const auto& o : kOptionSets) {
    EXPECT_TRUE(Check(doc, o));
  }
  const auto v = Parse(doc);
  ASSERT_TRUE(v);
  const std::string& got = (*v)["tool_input"]["patch"].get_ref<const std::string&>();
  EXPECT_EQ(got.substr(0, 40), "*** Update File: src/file0.txt\n@@\n-old l");
  EXPECT_NE(got.find("\"499\"\n+new line\t\xC3\xBC\xC3\xA9\n"), std::string::npos);
  // Cut anywhere, it is an error, and the same one as nlohmann's.
  for (std::size_t cut : {doc.size() - 1, doc.size() / 2, std::size_t{100}, std::size_t{57}}) {
    EXPECT_FALSE(Check(doc.substr(0, cut), {}));
  }
}

}  // namespace
}  // namespace lib::json
