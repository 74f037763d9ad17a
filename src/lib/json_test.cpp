/*
 * Pins down the JSON library by exact text: what the writer emits, what the parser accepts or
 * refuses and with which message, and how typed fields are read out of an object. Most checks go
 * through MustWrite and MustParse, which report a failure and carry on with an empty result, while
 * tests of errors call the library directly and look at the returned error. Object order and key
 * lookup are exercised at sizes on both sides of the point where an index appears. The file tests
 * work in a temporary directory that their fixture makes and removes.
 */
#include "lib/json.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using lib::json::Value;
namespace json = lib::json;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// empty string makes the caller's comparison fail as well, and error() is evaluated only when the
// check has failed.
std::string MustWrite(const Value& v, const json::WriteOptions& o = {}) {
  auto r = json::Write(v, o);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::string();
}

// Returns a null Value when the parse fails, so the caller goes on with a valid object and the
// parse error is in the test's output.
Value MustParse(std::string_view text, const json::ParseOptions& o = {}) {
  auto r = json::Parse(text, o);
  EXPECT_TRUE(r) << "parse of " << text << ": " << r.error().Message();
  return r ? std::move(*r) : Value();
}

// A record whose fields were inserted out of alphabetical order.
Value Record() {
  Value rec = Value::object();
  rec["zeta"] = 1;
  rec["alpha"] = Value::array({2, 3});
  rec["mid"] = Value::object({{"y", true}, {"b", nullptr}});
  return rec;
}

TEST(JsonWrite, RecordsKeepInsertionOrderAndMapsAreSorted) {
  const Value rec = Record();
  EXPECT_EQ(MustWrite(rec), R"({"zeta":1,"alpha":[2,3],"mid":{"y":true,"b":null}})");

  // sort_keys orders every object at every level, inside arrays too.
  Value nested = Value::object();
  nested["list"] = Value::array({rec});
  nested["b"] = rec;
  // The record occurs once directly and once inside an array, so a sort that stopped at arrays
  // would leave the second copy in the order zeta, alpha, mid.
  EXPECT_EQ(MustWrite(nested, {.sort_keys = true}),
            R"({"b":{"alpha":[2,3],"mid":{"b":null,"y":true},"zeta":1},)"
            R"("list":[{"alpha":[2,3],"mid":{"b":null,"y":true},"zeta":1}]})");

  // FromMap sorts its own level; a record nested in it keeps its declared order.
  json::Map m;
  m["zeta"] = "z";
  m["Zeta"] = "Z";  // upper case sorts before lower case in byte order
  m["\xC3\xA9"] = "e-acute";  // a non-ASCII key sorts after every ASCII one
  m["alpha"] = rec;
  EXPECT_EQ(MustWrite(json::FromMap(m)),
            R"({"Zeta":"Z","alpha":{"zeta":1,"alpha":[2,3],"mid":{"y":true,"b":null}},)"
            "\"zeta\":\"z\",\"\xC3\xA9\":\"e-acute\"}");
  EXPECT_EQ(json::FromMap(std::move(m)), json::FromMap(json::Map(m)));

  // SortKeys reorders one level only.
  Value one = Value::object({{"\xC3\xA9", 0}});
  // update puts the record's members behind the key that is already there, so the order before
  // sorting is é, zeta, alpha, mid. Afterwards it is alpha, mid, zeta, é, and the object in mid
  // still has y before b.
  one.update(rec);
  json::SortKeys(one);
  EXPECT_EQ(MustWrite(one), "{\"alpha\":[2,3],\"mid\":{\"y\":true,\"b\":null},\"zeta\":1,\"\xC3\xA9\":0}");
  // Keys have to compare as unsigned bytes: B is 0x42, b is 0x62 and é begins with 0xC3. Taken as
  // a signed char, 0xC3 would be negative and é would come first.
  EXPECT_EQ(MustWrite(Value::object({{"\xC3\xA9", 0}, {"b", 1}, {"B", 2}}), {.sort_keys = true}),
            "{\"B\":2,\"b\":1,\"\xC3\xA9\":0}");
}

TEST(JsonWrite, IndentForms) {
  Value v = Value::object();
  v["name"] = "x";
  v["empty_obj"] = Value::object();
  v["empty_arr"] = Value::array();
  v["list"] = Value::array({1, Value::object({{"k", "v"}}), Value::array()});

  EXPECT_EQ(MustWrite(v), R"({"name":"x","empty_obj":{},"empty_arr":[],"list":[1,{"k":"v"},[]]})");
  // Empty containers stay on one line as {} and [] at every level, and the space after the colon
  // appears only in the indented form; the compact form above has neither spaces nor line breaks.
  EXPECT_EQ(MustWrite(v, {.indent = 2}),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(MustWrite(Value::array({1, 2}), {.indent = 4, .final_newline = true}), "[\n    1,\n    2\n]\n");
  EXPECT_EQ(MustWrite(Value::object(), {.indent = 2, .final_newline = true}), "{}\n");
  // A value that is not a container has no lines to indent, and without final_newline nothing
  // follows it.
  EXPECT_EQ(MustWrite("s", {.indent = 2}), "\"s\"");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string html;   // with escape_html
    std::string plain;  // without
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      // U+2028 and U+2029 are always escaped.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      // Valid non-ASCII stays UTF-8: e-acute, euro sign, an emoji, U+2027 next to U+2028.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7\""},
      // Every byte that does not belong to valid UTF-8 becomes one \ufffd.
      {"a\xFF" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},               // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},               // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate U+D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\x80<", R"("\ufffd\u003c")", R"("\ufffd<")"},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustWrite(c.in, {.escape_html = true}), c.html) << "input " << testing::PrintToString(c.in);
    EXPECT_EQ(MustWrite(c.in, {.escape_html = false}), c.plain) << "input " << testing::PrintToString(c.in);
  }
  // The same texts inside runs of plain text, which the writer passes over a word at a
  // time: at every offset within a word and across the boundary between two.
  auto inner = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
  for (const auto& c : cases) {
    // With words of eight bytes, 0 to 9 letters in front move the text through every offset in a
    // word and on into the next. The fillers are ASCII letters, so they need no escape themselves
    // and cannot complete a cut-off sequence such as E2 82.
    for (std::size_t left = 0; left <= 9; ++left) {
      for (std::size_t right : {0, 1, 7, 8, 13}) {
        const std::string l(left, 'a'), r(right, 'z');
        const std::string in = l + c.in + r;
        EXPECT_EQ(MustWrite(in, {.escape_html = true}), "\"" + l + inner(c.html) + r + "\"")
            << "input " << testing::PrintToString(in);
        EXPECT_EQ(MustWrite(in, {.escape_html = false}), "\"" + l + inner(c.plain) + r + "\"")
            << "input " << testing::PrintToString(in);
      }
    }
  }
  // Written straight into memory with room for the bound: the same text.
  for (const auto& c : cases) {
    for (bool html : {true, false}) {
      std::string buf(lib::json::EscapedSizeBound(c.in.size()), '\0');
      char* end = lib::json::WriteString(buf.data(), c.in, html);
      EXPECT_EQ(std::string(buf.data(), end), html ? c.html : c.plain) << testing::PrintToString(c.in);
    }
  }
  // A long text is escaped in steps: a sequence, an escape or a bad byte on the border
  // of two steps is written as in one.
  for (const std::string mark : {"\xC3\xA9", "\xE2\x80\xA8", "\n", "\xFF", "\xE2\x82"}) {
    // The offsets let a mark end before byte 4096, lie across it or begin on it: the three bytes
    // E2 80 A8 placed at 4094 take 4094 to 4096, two before the border and one after. 8190 does
    // the same just before 8192.
    for (std::size_t at : {4093, 4094, 4095, 4096, 8190}) {
      const std::string in = std::string(at, 'a') + mark + std::string(5000, 'b');
      // The middle of the expected text comes from writing the mark alone, so a long text is held
      // against the short form that the table above has already checked.
      const std::string want = "\"" + std::string(at, 'a') + inner(MustWrite(mark)) + std::string(5000, 'b') + "\"";
      EXPECT_EQ(MustWrite(in), want) << testing::PrintToString(mark) << " at " << at;
    }
  }
  // Keys are escaped like values.
  EXPECT_EQ(MustWrite(Value::object({{"<k>\n", 1}})), R"({"\u003ck\u003e\n":1})");
  // The default options escape < and > in keys, as the line above shows, while kIndented leaves
  // them as they are.
  EXPECT_EQ(MustWrite(Value::object({{"<k>", 1}}), json::kIndented), "{\n  \"<k>\": 1\n}");
}

TEST(JsonWrite, Numbers) {
  struct Case {
    Value in;
    const char* want;
  };
  // Doubles take the fewest digits that read back as the same value, in plain notation from 1e-6
  // up to just below 1e21 and with an exponent outside that range. Digits beyond the shortest form
  // are filled with zeros, so 2^64 as a double ends in 2000, whereas the largest uint64 is an
  // integer and is written exactly. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // the literal is already ...992 before the writer sees it.
  const Case cases[] = {
      {75.0, "75"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1180591620717411303424.0 / 64, "18446744073709552000"},  // 2^64
      {9007199254740993.0, "9007199254740992"},
      {999999999999999900000.0, "999999999999999900000"},  // just below 1e21
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.234e-7, "-1.234e-7"},
      {1e-10, "1e-10"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {std::int64_t{0}, "0"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustWrite(c.in), c.want);
    EXPECT_EQ(json::NumberText(c.in), c.want);
    // Each written double reads back as the same double.
    if (c.in.is_number_float()) {
      // The value is compared, not the type: 75.0 is written as 75, which no longer shows that it
      // was a float. The comparison also treats -0 and 0 as equal, so the sign of zero is checked
      // by the text alone.
      EXPECT_EQ(MustParse(c.want).get<double>(), c.in.get<double>()) << c.want;
    }
  }
  // A string gives empty text even when it consists of digits.
  EXPECT_EQ(json::NumberText(Value("12")), "");
}

TEST(JsonWrite, NonFiniteNumbersFailEvenWhenNested) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value in;
    const char* message;
    const char* dumped;
  };
  // Each case is run through both writers: Write refuses the whole document with the message,
  // while Dump puts null in place of the value it cannot express and keeps everything around it.
  // The nested cases have valid members before and after the bad one to show that these survive in
  // the dump.
  const Case cases[] = {
      {nan, "json: unsupported value: NaN", "null"},
      {inf, "json: unsupported value: +Inf", "null"},
      {-inf, "json: unsupported value: -Inf", "null"},
      {Value::array({1, Value::object({{"deep", Value::array({inf})}})}), "json: unsupported value: +Inf",
       R"([1,{"deep":[null]}])"},
      {Value::object({{"ok", 1}, {"bad", -inf}, {"after", 2}}), "json: unsupported value: -Inf",
       R"({"ok":1,"bad":null,"after":2})"},
      {Value::binary({1, 2}), "json: unsupported type: binary", "null"},
  };
  for (const auto& c : cases) {
    auto r = json::Write(c.in, {.indent = 2});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Holds<json::EncodeError>());
    EXPECT_EQ(json::Dump(c.in), c.dumped);
  }

  // Append leaves the buffer as it was on failure and appends on success.
  std::string buf = "prefix:";
  // Append returns an error, which is true when set, so EXPECT_TRUE here expects a failure. The
  // NaN comes after a valid 1: a writer that appends as it goes has to take "[1," back again.
  EXPECT_TRUE(json::Append(buf, Value::array({1, nan})));
  EXPECT_EQ(buf, "prefix:");
  EXPECT_FALSE(json::Append(buf, Value::array({1, 2}), {.final_newline = true}));
  EXPECT_EQ(buf, "prefix:[1,2]\n");
}

TEST(JsonRawNumbers, KeepTextFromReadingToWriting) {
  // The strings and the key k1.5 hold digits next to escaped quotes and backslashes. A reader that
  // lost track of where a string ends would take those digits for numbers, or miss the real ones
  // behind them. The numbers use spellings that a double would not give back, such as 75.50, 1E5
  // and 0.10.
  const std::string doc =
      R"({"s":"9.90 \"7 \\","t":"\\","price":75.50,"exp":1E5,"neg":-0,"zero":0,)"
      R"("big":123456789012345678901234567890,"k1.5":true,"small":1.0e-7,"int":42,"list":[0.10,-3]})";
  const Value v = MustParse(doc, {.keep_number_text = true});
  EXPECT_EQ(MustWrite(v), doc);
  // Sorting and indenting move the members but must not touch the spelling of a number.
  EXPECT_EQ(MustWrite(v, {.indent = 2, .sort_keys = true}),
            "{\n  \"big\": 123456789012345678901234567890,\n  \"exp\": 1E5,\n  \"int\": 42,\n"
            "  \"k1.5\": true,\n  \"list\": [\n    0.10,\n    -3\n  ],\n  \"neg\": -0,\n"
            "  \"price\": 75.50,\n  \"s\": \"9.90 \\\"7 \\\\\",\n  \"small\": 1.0e-7,\n  \"t\": \"\\\\\",\n  \"zero\": 0\n}");

  EXPECT_TRUE(json::IsRawNumber(v["price"]));
  EXPECT_TRUE(json::IsNumber(v["price"]));
  // A number kept as text is not a number to the value type itself. Code that has to accept both
  // forms must ask IsNumber, since is_number alone passes over the kept one.
  EXPECT_FALSE(v["price"].is_number());
  EXPECT_EQ(json::NumberText(v["price"]), "75.50");
  EXPECT_EQ(json::KindOf(v["price"]), "number 75.50");
  EXPECT_TRUE(v["s"].is_string());

  // Without the option, numbers are values and are written in the writer's form.
  const Value plain = MustParse(doc);
  EXPECT_FALSE(json::IsRawNumber(plain["price"]));
  EXPECT_EQ(MustWrite(plain["price"]), "75.5");
  EXPECT_EQ(MustWrite(plain["exp"]), "100000");
  EXPECT_EQ(MustWrite(plain["big"]), "1.2345678901234568e+29");
  // 2^64 is one more than the largest uint64, so it is read as a double and loses its last digits.
  // The two lines below are the ends of the integer range and stay exact.
  EXPECT_EQ(MustWrite(MustParse("18446744073709551616")), "18446744073709552000");
  EXPECT_EQ(MustWrite(MustParse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(MustWrite(MustParse("-9223372036854775808")), "-9223372036854775808");
}

TEST(JsonRawNumbers, ConstructionChecksTheNumberGrammar) {
  // Only the grammar counts, not the range: 1e400 is accepted although no double can hold it.
  for (const char* good : {"0", "-0", "1.50", "1e400", "-12.5E-3", "1E+2", "123456789012345678901234567890"}) {
    auto r = json::RawNumber(good);
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(MustWrite(*r), good);
  }
  // Each entry breaks the grammar in a small way: no digits at all, a leading zero, a point or
  // exponent without digits behind it, a leading plus, or something after the number, even a
  // single space.
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "+1", "1e+", "0x10", "NaN", "1 ", "1,2"}) {
    auto r = json::RawNumber(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("json: invalid number literal \"") + bad + "\"");
  }
  EXPECT_EQ(*json::RawNumber("1.5"), *json::RawNumber("1.5"));
  // Raw numbers are equal when their text is equal, so 1.5 and 1.50 differ although they mean the
  // same number.
  EXPECT_NE(*json::RawNumber("1.5"), *json::RawNumber("1.50"));
}

TEST(JsonParse, ErrorsAreValues) {
  struct Case {
    const char* in;
    const char* fragment;  // part of the message
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{", "unexpected end of input"},
      {"{\"a\":1,}", "syntax error"},
      {"[1,2", "unexpected end of input"},
      {"tru", "invalid literal"},
      {"{\"a\":1} x", "expected end of input"},
      {"1e400", "number overflow parsing '1e400'"},
      {"\"\\ud800\"", "surrogate"},
      {"// c\n1", "invalid literal"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().Holds<json::ParseError>()) << c.in;
    EXPECT_NE(r.error().Message().find(c.fragment), std::string::npos) << c.in << " -> " << r.error().Message();
    // The underlying library starts its messages with this tag; it must not reach the program's
    // own messages.
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos) << r.error().Message();
  }
  auto bad = json::Parse("[1, x]");
  ASSERT_FALSE(bad);
  // The offset counts the bytes read, including the one that was refused: x is at index 4 in "[1,
  // x]", which makes it the fifth byte.
  EXPECT_EQ(bad.error().As<json::ParseError>()->offset(), 5u);
  // Keeping the text does not lift the range check of the parser, so this literal is refused here
  // although RawNumber takes it.
  EXPECT_FALSE(json::Parse("1e400", {.keep_number_text = true}));
}

TEST(JsonParse, FirstValueOnlyIgnoresTheRest) {
  const Value v = MustParse("{\"a\":[1,2]} trailing {garbage", {.first_value_only = true});
  EXPECT_EQ(MustWrite(v), R"({"a":[1,2]})");
  EXPECT_EQ(MustWrite(MustParse("null nonsense", {.first_value_only = true})), "null");
  EXPECT_EQ(MustWrite(MustParse("[1.50] x", {.keep_number_text = true, .first_value_only = true})), "[1.50]");
  // The option ignores what follows a value but still needs one complete value: blank text and an
  // object that is cut off both fail.
  EXPECT_FALSE(json::Parse("  ", {.first_value_only = true}));
  EXPECT_FALSE(json::Parse("{\"a\":", {.first_value_only = true}));
}

TEST(JsonParse, DocumentShapes) {
  // Duplicate keys: last value, first position.
  EXPECT_EQ(MustWrite(MustParse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // Order of members is kept as read.
  EXPECT_EQ(MustWrite(MustParse(R"({"z":{"y":1,"x":[{"w":0,"v":0}]},"a":0})")),
            R"({"z":{"y":1,"x":[{"w":0,"v":0}]},"a":0})");
  // Escapes in the input are decoded; the writer escapes again in its own form.
  const Value s = MustParse(R"("\u00e9\/\u003c\ud83d\ude00\u2028")");
  EXPECT_EQ(s.get<std::string>(), "\xC3\xA9/<\xF0\x9F\x98\x80\xE2\x80\xA8");
  // The slash comes back without its backslash, < is escaped because the default options do so,
  // and the surrogate pair has become one four-byte character that is written as it is. U+2028 is
  // escaped again.
  EXPECT_EQ(MustWrite(s), "\"\xC3\xA9/\\u003c\xF0\x9F\x98\x80\\u2028\"");
  // Bytes that are not UTF-8 read as U+FFFD.
  const Value bad = MustParse("{\"k\xFF\":\"a\xC0\xAF" "b\"}");
  // Has to be fatal: the lines below take the key and value of the first member, which exist only
  // in a non-empty object.
  ASSERT_TRUE(bad.is_object());
  EXPECT_EQ(bad.begin().key(), "k\xEF\xBF\xBD");
  // C0 AF is an overlong form, so neither byte belongs to valid UTF-8 and each one gives its own
  // U+FFFD, just as the writer treats them.
  EXPECT_EQ(bad.begin().value(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // Types.
  const Value t = MustParse(R"([null,true,false,-1,18446744073709551615,2.5,"s",{},[]])");
  EXPECT_TRUE(t[0].is_null());
  EXPECT_TRUE(t[1].get<bool>());
  EXPECT_EQ(t[3].get<std::int64_t>(), -1);
  // This number is above the largest int64, so it fits only the unsigned kind.
  EXPECT_TRUE(t[4].is_number_unsigned());
  EXPECT_TRUE(t[5].is_number_float());
  EXPECT_TRUE(t[7].is_object());
  EXPECT_TRUE(t[8].is_array());
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The deepest document that is allowed reads and writes back unchanged.
  const std::string deepest = nested(json::kMaxDepth);
  EXPECT_EQ(MustWrite(MustParse(deepest)), deepest);
  auto r = json::Parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("max depth"), std::string::npos) << r.error().Message();
  // The depth counts containers, not the value inside them: [[1]] is two deep and passes a limit
  // of 2, [[[1]]] is three deep and fails.
  EXPECT_FALSE(json::Parse("[[[1]]]", {.max_depth = 2}));
  EXPECT_TRUE(json::Parse("[[1]]", {.max_depth = 2}));

  // A value built deeper than the limit cannot be written.
  Value deep = Value::array();
  // Walks down while building. A level gets its one element before the pointer moves into it and
  // is not changed afterwards, so the pointer stays valid. The outer array is the first level and
  // the loop adds kMaxDepth more, which makes the value one level too deep.
  Value* innermost = &deep;
  for (int i = 0; i < json::kMaxDepth; ++i) {
    innermost->push_back(Value::array());
    innermost = &innermost->back();
  }
  auto w = json::Write(deep);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Holds<json::EncodeError>());
}

// The object keeps insertion order while an index finds its keys; every change must
// keep the two in step, whatever the size (small objects are walked, large ones use
// the index).
TEST(JsonObject, OrderAndLookupStayInStepThroughChanges) {
  // 3 and 8 stay with the walk, and 9 is the first size with an index. Nine members need at least
  // 36 slots, so the table gets 64; it is rebuilt once more than half of it would be used, at 33
  // members. 40 therefore passes one rebuild, and 1000 passes those at 33, 129 and 513.
  for (int n : {3, 8, 9, 40, 1000}) {
    Value obj = Value::object();
    for (int i = 0; i < n; ++i) obj["k" + std::to_string(i)] = i;
    obj["k1"] = "again";  // an existing key keeps its place
    ASSERT_EQ(obj.size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(obj.begin().key(), "k0") << n;
    EXPECT_EQ(obj["k1"], "again") << n;
    // Removing the first member moves all later ones down by one, so every position held in the
    // index is out of date and it must be rebuilt. With n = 9 this leaves eight members: the index
    // is dropped and lookup goes back to the walk.
    EXPECT_EQ(obj.erase("k0"), 1u) << n;
    EXPECT_EQ(obj.erase("k0"), 0u) << n;
    EXPECT_EQ(obj.begin().key(), "k1") << n;
    for (int i = 1; i < n; ++i) {
      auto it = obj.find("k" + std::to_string(i));
      ASSERT_NE(it, obj.end()) << n << " k" << i;
      // k1 was overwritten with a string above, so only its presence is checked.
      if (i != 1) {
        EXPECT_EQ(*it, i) << n;
      }
    }
    EXPECT_EQ(obj.count("k0"), 0u) << n;
    // For n = 9 the object has eight members at this point and no index. Adding a ninth to the
    // copy builds one there, which must leave the original as it was.
    Value copy = obj;
    copy["new"] = true;
    EXPECT_EQ(copy.find("new").value(), true) << n;
    EXPECT_EQ(obj.find("new"), obj.end()) << n << ": the copy has its own index";
    copy.erase("new");
    // Equality looks at the members and their order, not at the index, so adding and removing a
    // key leaves the copy equal to its source.
    EXPECT_EQ(copy, obj) << n;
    // The first member is k1 by now, so this erases through an iterator what the earlier lines
    // erased by key, and k2 moves to the front.
    obj.erase(obj.begin());
    EXPECT_EQ(obj.find("k1"), obj.end()) << n;
    if (n > 2) {
      EXPECT_EQ(obj.find("k2").value(), 2) << n;
    }
  }
  // Iterating erase and insert through the object's own iterators.
  Value obj = MustParse(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10})");
  // erase returns the iterator to the member that moved into the gap, so the loop must not advance
  // after it; stepping on would skip a member. The ten members shrink to five, which crosses from
  // the index back to the walk in the middle of the loop.
  for (auto it = obj.begin(); it != obj.end();) it = it.value().get<int>() % 2 == 0 ? obj.erase(it) : std::next(it);
  EXPECT_EQ(MustWrite(obj), R"({"a":1,"c":3,"e":5,"g":7,"i":9})");
  EXPECT_EQ(obj.find("g").value(), 7);
  // update overwrites a in its place and appends z at the end, since only z is new.
  obj.update(MustParse(R"({"a":0,"z":26})"));
  EXPECT_EQ(MustWrite(obj), R"({"a":0,"c":3,"e":5,"g":7,"i":9,"z":26})");
}

// Parsing must stay linear in the size of the input: an object of 200,000 keys took
// minutes of a server thread when every key was looked up by a walk. The bound is
// loose (a sanitizer build on a busy machine); bench/json_parse records the figure.
TEST(JsonParse, LargeDocumentsParseInLinearTime) {
  std::string many_keys = "{";
  // Distinct keys "0" to "199999", each inserted as a new member, so every insertion has to find
  // out that the key is not there yet.
  for (int i = 0; i < 200000; ++i) many_keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += "}";
  std::string many_duplicates = "{";
  // The opposite case: the object keeps a single member while the same key is looked up and
  // overwritten 200,000 times.
  for (int i = 0; i < 200000; ++i) many_duplicates += (i ? ",\"k\":" : "\"k\":") + std::to_string(i);
  many_duplicates += "}";
  std::string long_array = "[";
  for (int i = 0; i < 500000; ++i) long_array += i ? ",{}" : "{}";
  long_array += "]";
  struct Case {
    const char* name;
    // A reference, so that building the list does not copy the long texts; the strings above
    // outlive the loop.
    const std::string& text;
  };
  for (const Case& c : {Case{"200,000 keys", many_keys}, Case{"one key 200,000 times", many_duplicates},
                        Case{"500,000 elements", long_array}}) {
    const auto began = std::chrono::steady_clock::now();
    auto v = json::Parse(c.text);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(v) << c.name;
    // A parse that goes back over what it has read takes many minutes on documents this
    // large in the sanitizer build; a linear one a few seconds even on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(60)) << c.name;
  }
  // Parsed again outside the timed loop, to check that the contents are right as well as fast: the
  // count, the first key in order and a lookup near the end.
  auto keys = json::Parse(many_keys);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 200000u);
  EXPECT_EQ(keys->begin().key(), "0");
  EXPECT_EQ((*keys)["199999"], 199999);
  // The last of the repeated values wins.
  EXPECT_EQ(json::Parse(many_duplicates)->at("k"), 199999);
  // Deep nesting is refused at the limit without walking the rest.
  const std::string deep(2'000'000, '[');
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(json::Parse(deep));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

// Gives each file test a fresh directory of its own, so the tests cannot see each other's files,
// and removes it with its contents afterwards.
class JsonFile : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place with the name it chose.
    char tmpl[] = "/tmp/json_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(JsonFile, ParseFileReadsAndWrapsErrors) {
  const auto good = dir_ / "good.json";
  // The stream is a temporary and is destroyed at the end of the statement, which flushes and
  // closes the file before ParseFile opens it.
  std::ofstream(good) << R"({"n": 1.50})";
  auto v = json::ParseFile(good, {.keep_number_text = true});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(MustWrite(*v), R"({"n":1.50})");

  const auto broken = dir_ / "broken.json";
  std::ofstream(broken) << "{";
  auto b = json::ParseFile(broken);
  ASSERT_FALSE(b);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the path. The parser's own words follow and are not fixed here.
  EXPECT_EQ(b.error().Message().rfind("parse " + broken.string() + ": ", 0), 0u) << b.error().Message();
  // The added path wraps the error without hiding its kind, so callers can still tell bad JSON
  // from a file that could not be read.
  EXPECT_TRUE(b.error().Holds<json::ParseError>());

  auto missing = json::ParseFile(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read " + (dir_ / "missing.json").string() + ": no such file or directory");
}

TEST(JsonFindCI, ExactFirstThenFoldedInDocumentOrder) {
  // Three spellings of one name in an order where the exact match for port comes last, so taking
  // the first match that ignores case would give 1 instead of 3.
  const Value obj = MustParse(R"({"PORT":1,"Port":2,"port":3,"Host":"h","ünï":4})");
  struct Case {
    const char* key;
    const char* want;  // written value, or nullptr for no member
  };
  const Case cases[] = {
      {"port", "3"},   // exact match wins over earlier folded ones
      {"Port", "2"},
      {"pORt", "1"},   // no exact match: the first folded one in document order
      {"host", "\"h\""},
      {"HOST", "\"h\""},
      {"hos", nullptr},
      {"hostx", nullptr},
      {"ünï", "4"},
      {"ÜNÏ", nullptr},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    const Value* v = json::FindCI(obj, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.key;
    } else {
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_EQ(MustWrite(*v), c.want) << c.key;
    }
  }
  // Something that is not an object has no members: the result is a null pointer, not an error,
  // and an array is not searched by index.
  EXPECT_EQ(json::FindCI(Value::array({1}), "0"), nullptr);
  EXPECT_EQ(json::FindCI(Value(), "a"), nullptr);

  // For an object that is not const the pointer leads into the object itself, so assigning through
  // it changes the member. The key keeps the spelling it was read with.
  Value mut = MustParse(R"({"Name":"a"})");
  *json::FindCI(mut, "name") = "b";
  EXPECT_EQ(MustWrite(mut), R"({"Name":"b"})");
}

TEST(JsonRead, TypedFieldsWithDefaultsAndErrors) {
  const Value obj = MustParse(
      R"({"Name":"n","On":true,"Port":8080,"Big":18446744073709551615,"Neg":-5,"Rate":2.5,)"
      R"("Whole":3.0,"Nul":null,"Tags":["a",null,"c"],"Obj":{"x":1},"Str5":"5"})");
  // The variables start with values other than the expected ones, so a field that was left alone
  // shows up below. The names passed to Read are in lower case while the document has capitals, so
  // this also runs the match that ignores case.
  std::string name = "default";
  bool on = false;
  int port = 0;
  std::uint64_t big = 0;
  std::int64_t neg = 0;
  double rate = 0, port_as_double = 0;
  std::vector<std::string> tags;
  Value any;
  // Read returns an error that is true when set, so ASSERT_FALSE means the read went well.
  ASSERT_FALSE(json::Read(obj, "name", name));
  ASSERT_FALSE(json::Read(obj, "on", on));
  ASSERT_FALSE(json::Read(obj, "port", port));
  ASSERT_FALSE(json::Read(obj, "big", big));
  ASSERT_FALSE(json::Read(obj, "neg", neg));
  ASSERT_FALSE(json::Read(obj, "rate", rate));
  ASSERT_FALSE(json::Read(obj, "port", port_as_double));
  ASSERT_FALSE(json::Read(obj, "tags", tags));
  ASSERT_FALSE(json::Read(obj, "obj", any));
  EXPECT_EQ(name, "n");
  EXPECT_TRUE(on);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(neg, -5);
  EXPECT_EQ(rate, 2.5);
  EXPECT_EQ(port_as_double, 8080.0);
  // A null inside the list becomes an empty string and keeps its position, so the list stays three
  // long.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(MustWrite(any), R"({"x":1})");

  // Missing members and nulls leave the default in place.
  std::string keep = "kept";
  int keep_int = 7;
  EXPECT_FALSE(json::Read(obj, "absent", keep));
  EXPECT_FALSE(json::Read(obj, "nul", keep));
  EXPECT_FALSE(json::Read(obj, "nul", keep_int));
  // A null in place of the whole object counts as an object without members. Any other kind is an
  // error, as the last entry of the table below shows for an array.
  EXPECT_FALSE(json::Read(Value(), "name", keep));
  EXPECT_EQ(keep, "kept");
  EXPECT_EQ(keep_int, 7);

  // Wrong types and numbers that do not fit name the field and the expected type.
  struct Bad {
    lib::Error err;
    const char* message;
  };
  // One target for each type, shared by several reads. The values set here are compared after the
  // loop to show that a failed read does not write to its target.
  int i = 11;
  std::uint64_t u = 12;
  std::string s = "unchanged";
  bool b = false;
  double d = 0;
  std::vector<std::string> list;
  // The reads all run while this array is being built, before the first message is compared. 3.0
  // is refused for an int although it is whole, because it was read as a float, and the message
  // shows it as 3. For a list with one bad element the message names the type of the element,
  // string, not that of the list.
  const Bad bads[] = {
      {json::Read(obj, "str5", i), R"(json: cannot unmarshal string into field "str5" of type int)"},
      {json::Read(obj, "rate", i), R"(json: cannot unmarshal number 2.5 into field "rate" of type int)"},
      {json::Read(obj, "whole", i), R"(json: cannot unmarshal number 3 into field "whole" of type int)"},
      {json::Read(obj, "big", i), R"(json: cannot unmarshal number 18446744073709551615 into field "big" of type int)"},
      {json::Read(obj, "neg", u), R"(json: cannot unmarshal number -5 into field "neg" of type uint64)"},
      {json::Read(obj, "port", s), R"(json: cannot unmarshal number 8080 into field "port" of type string)"},
      {json::Read(obj, "name", b), R"(json: cannot unmarshal string into field "name" of type bool)"},
      {json::Read(obj, "obj", d), R"(json: cannot unmarshal object into field "obj" of type float64)"},
      {json::Read(obj, "name", list), R"(json: cannot unmarshal string into field "name" of type []string)"},
      {json::Read(MustParse(R"({"l":["a",1]})"), "l", list),
       R"(json: cannot unmarshal number 1 into field "l" of type string)"},
      {json::Read(Value::array(), "name", s), "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& bad : bads) {
    ASSERT_TRUE(bad.err) << bad.message;
    EXPECT_EQ(bad.err.Message(), bad.message);
    EXPECT_TRUE(bad.err.Holds<json::TypeError>());
  }
  EXPECT_EQ(i, 11);
  EXPECT_EQ(u, 12u);
  EXPECT_EQ(s, "unchanged");
  // Stays empty although the read of ["a",1] had a good first element: a list is handed over whole
  // or not at all.
  EXPECT_TRUE(list.empty());
}

TEST(JsonRead, RawNumbersFillNumericFields) {
  const Value obj = MustParse(R"({"i":42,"f":1.50,"e":1e3,"neg":-0,"huge":123456789012345678901234567890})",
                              {.keep_number_text = true});
  // e_int, neg and huge_int start with values other than zero, so that a target left alone can be
  // told from one that was set to 0.
  int i = 0, e_int = 5, neg = 9;
  double f = 0, e = 0, huge = 0;
  std::int64_t huge_int = 1;
  EXPECT_FALSE(json::Read(obj, "i", i));
  EXPECT_FALSE(json::Read(obj, "f", f));
  EXPECT_FALSE(json::Read(obj, "e", e));
  EXPECT_FALSE(json::Read(obj, "neg", neg));
  EXPECT_FALSE(json::Read(obj, "huge", huge));
  EXPECT_EQ(i, 42);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(e, 1000.0);
  EXPECT_EQ(neg, 0);
  EXPECT_EQ(huge, 1.2345678901234568e29);
  // The spelling decides: 1e3 is a whole number but has an exponent, so it fills a double and is
  // refused for an int, while -0 above is taken as the integer 0.
  auto err = json::Read(obj, "e", e_int);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: cannot unmarshal number 1e3 into field "e" of type int)");
  // Thirty digits do not fit an int64. The same member was read into a double above, where it is
  // only rounded.
  EXPECT_TRUE(json::Read(obj, "huge", huge_int));
  EXPECT_EQ(huge_int, 1);

  double overflow = 0;
  // Built by hand because Parse refuses this literal. Read finds out that it is out of range when
  // it converts the text, and reports an error instead of giving infinity.
  auto raw = json::RawNumber("1e400");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(json::Read(Value::object({{"x", *raw}}), "x", overflow));
}

}  // namespace

namespace lib::json {
namespace {

// A lone surrogate escape reads as U+FFFD only when asked for; pairs and escaped
// backslashes are left as they are.
TEST(JsonParse, LoneSurrogatesAsReplacement) {
  ParseOptions o;
  o.lone_surrogates_as_replacement = true;
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"(["a\ud800b"])", "a\xEF\xBF\xBD" "b"},
      {R"(["\udc00"])", "\xEF\xBF\xBD"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\\ud800"])", "\\ud800"},
      {R"(["\ud800\ud800"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text, o);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ((*v)[0].get<std::string>(), c.want) << c.text;
  }
  EXPECT_FALSE(Parse(R"(["\ud800"])")) << "refused by default";
}

}  // namespace
}  // namespace lib::json
