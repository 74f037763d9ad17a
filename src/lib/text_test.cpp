/*
 * Runs the text helpers over tables of inputs and expected results, many of them at the edges of
 * UTF-8: broken sequences, the first and last values of a length, characters outside ASCII. Most
 * tests loop over rows of a small struct and check them with EXPECT macros, so one failing row
 * does not hide the next. Many failure messages pass the input through QuoteBytes, which keeps
 * broken UTF-8 readable in the log. The tests share row types but no state, so their order does
 * not matter.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Row for both Quote and QuoteBytes. An input that holds a NUL byte needs the std::string
// constructor with a length, because a plain literal would end at the first NUL.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGoStrconv) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"mock start", R"("mock start")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable non-ASCII stays as it is, emoji and the replacement character included.
      {"h\u00e9llo \u2713 \u65e5\u672c \U0001F600 \uFFFD", "\"h\u00e9llo \u2713 \u65e5\u672c \U0001F600 \uFFFD\""},
      // Non-printable characters: C1 control, no-break space, zero-width space (format),
      // private use, unassigned, a format character above the BMP.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000E0001", R"("\U000e0001")"},
      // Each byte of broken UTF-8 on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // over-long "/"
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::Quote(c.in), c.want) << "input bytes: " << lib::QuoteBytes(c.in);
  }
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "unknown command ";
  lib::AppendQuoted(out, "moc");
  out += " for ";
  lib::AppendQuoted(out, "tessarin");
  EXPECT_EQ(out, R"(unknown command "moc" for "tessarin")");
}

// Unlike in Quote, a valid character is split into its bytes: U+00B5 is stored as C2 B5 and shows
// as \xc2\xb5. The DEL row avoids a raw string because its expected text must hold the real byte
// 0x7F.
TEST(QuoteBytes, EscapesEveryNonAsciiByte) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"1d", R"("1d")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\u00b5h", R"("\xc2\xb5h")"},
      {"\t\x7f", "\"\\x09\x7f\""},  // DEL is not escaped here
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::QuoteBytes(c.in), c.want);
}

// The width tells apart three results that share the rune U+FFFD: 0 for empty input, 1 for a bad
// byte and 3 for a real U+FFFD (EF BF BD).
struct DecodeCase {
  std::string in;
  char32_t rune;
  std::size_t width;
};

// Valid rows sit at the limits of the lengths, such as 0x7FF and 0x800, and on either side of the
// surrogates. Several invalid rows step just past a limit: E0 9F BF would be 0x7FF, which already
// fits in two bytes.
TEST(DecodeRune, AcceptsExactlyTheValidForms) {
  const std::vector<DecodeCase> cases = {
      {"", lib::kRuneError, 0},
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: one byte consumed.
      {"\x80", lib::kRuneError, 1},
      {"\xc1\xbf", lib::kRuneError, 1},          // over-long
      {"\xe0\x9f\xbf", lib::kRuneError, 1},      // over-long
      {"\xed\xa0\x80", lib::kRuneError, 1},      // surrogate
      {"\xf0\x8f\xbf\xbf", lib::kRuneError, 1},  // over-long
      {"\xf4\x90\x80\x80", lib::kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", lib::kRuneError, 1},
      {"\xe2\x82", lib::kRuneError, 1},          // cut short
      {"\xe2\x28\xa1", lib::kRuneError, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    const lib::DecodedRune d = lib::DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << lib::QuoteBytes(c.in);
    EXPECT_EQ(d.width, c.width) << lib::QuoteBytes(c.in);
  }
}

TEST(TOMLBasicString, EscapesWhatTOMLRequiresAndNothingElse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"http://127.0.0.1:4318/v1/logs", R"("http://127.0.0.1:4318/v1/logs")"},
      {R"(C:\a "b")", R"("C:\\a \"b\"")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")"},
      // Text beyond ASCII is written as it is: TOML strings are UTF-8.
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::TOMLBasicString(c.in), c.want) << c.in;
}

TEST(AppendRune, EncodesAndReplacesWhatCannotBeEncoded) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'A', "A"},
      {0xE9, "\u00e9"},
      {0x20AC, "\u20ac"},
      {0x1F600, "\U0001F600"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\uFFFD"},
      {0x110000, "\uFFFD"},
  };
  for (const auto& [r, want] : cases) {
    std::string out = "<";
    lib::AppendRune(out, r);
    // The cast is needed for the message: C++20 deletes the output of a char32_t to a char stream.
    EXPECT_EQ(out, "<" + want) << static_cast<unsigned>(r);
  }
}

struct Utf8Case {
  std::string in;
  bool valid;
  std::string repaired;
  std::size_t runes;
};

// Bad sequences count byte by byte: x, ED, A0, 80 and y make five characters. The literal "a\xff"
// "b" is split because a hexadecimal escape runs on while digits follow, and b is one.
TEST(UTF8, ValidityRepairAndCount) {
  const std::vector<Utf8Case> cases = {
      {"", true, "", 0},
      {"plain", true, "plain", 5},
      {"h\u00e9llo \U0001F600", true, "h\u00e9llo \U0001F600", 7},
      {"a\xff" "b", false, "a\uFFFDb", 3},
      // One replacement per bad byte, so the count does not change.
      {"\xe2\x82", false, "\uFFFD\uFFFD", 2},
      {"x\xed\xa0\x80y", false, "x\uFFFD\uFFFD\uFFFDy", 5},
      {"\xc3\xa9\xc3", false, "\u00e9\uFFFD", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::ValidUTF8(c.in), c.valid) << lib::QuoteBytes(c.in);
    EXPECT_EQ(lib::ToValidUTF8(c.in), c.repaired) << lib::QuoteBytes(c.in);
    EXPECT_TRUE(lib::ValidUTF8(lib::ToValidUTF8(c.in)));
    EXPECT_EQ(lib::RuneCount(c.in), c.runes) << lib::QuoteBytes(c.in);
    EXPECT_EQ(lib::DecodeRunes(c.in).size(), c.runes) << lib::QuoteBytes(c.in);
  }
  EXPECT_EQ(lib::DecodeRunes("a\u00e9\xff\U0001F600"), (std::u32string{U'a', 0xE9, 0xFFFD, 0x1F600}));
}

struct TrimCase {
  std::string in;
  std::string want;
};

// U+3000 is E3 80 80, so the text ending in E3 80 checks that trimming from the end, which must
// find where a character starts, does not take a cut sequence for white space.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"   ", ""},
      {"  mock  start \t", "mock  start"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000x\u00a0", "x"},
      {"\u0085\u2028x\u2029\u202f\u205f\u1680\u2000\u200a", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u00e9 ", "\u00e9"},
      // Broken bytes are not white space, even the cut start of one.
      {" \xff ", "\xff"},
      {"a\xe3\x80", "a\xe3\x80"},
      {"\x80 ", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::TrimSpace(c.in), c.want) << lib::QuoteBytes(c.in);
  }
}

struct FieldsCase {
  std::string in;
  std::vector<std::string> want;
};

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  const std::vector<FieldsCase> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"describe <scenario>", {"describe", "<scenario>"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"x\u00a0y\u3000z", {"x", "y", "z"}},
      {"\u00e9t\u00e9 \xff", {"\u00e9t\u00e9", "\xff"}},
  };
  for (const auto& c : cases) {
    const auto got = lib::Fields(c.in);
    // The fields are views into c.in, which lives as long as the table; they are copied into
    // strings to compare with want.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << lib::QuoteBytes(c.in);
  }
}

// AsciiLower must leave the umlauts alone, while ToLower maps them. The capital sigma that ends a
// word becomes U+03C3, not the final form U+03C2, because the simple mapping looks at one
// character without its neighbours.
TEST(LetterCase, LowerAndFold) {
  EXPECT_EQ(lib::AsciiLower("HeLLo \u00c4\u00d6-42"), "hello \u00c4\u00d6-42");
  std::string s = "JSON";
  lib::AsciiLowerInPlace(s);
  EXPECT_EQ(s, "json");

  const std::vector<TrimCase> lower = {
      {"", ""},
      {"Tide", "tide"},
      {"\u00c4RGER Stra\u00dfe \u03a3\u0391\u03a3", "\u00e4rger stra\u00dfe \u03c3\u03b1\u03c3"},
      {"A\xff", "a\uFFFD"},
  };
  for (const auto& c : lower) EXPECT_EQ(lib::ToLower(c.in), c.want) << lib::QuoteBytes(c.in);
  EXPECT_EQ(lib::ToUpperRune(U'\u00e9'), U'\u00c9');
  EXPECT_EQ(lib::ToLowerRune(U'Z'), U'z');
}

struct FoldCase {
  std::string a, b;
  bool equal;
};

// Equal texts can differ in byte length: k is one byte and the Kelvin sign three, so comparing
// lengths cannot settle the answer early.
TEST(EqualFold, SimpleCaseFolding) {
  const std::vector<FoldCase> cases = {
      {"", "", true},
      {"Go", "GO", true},
      {"go", "goo", false},
      {"goo", "go", false},
      {"Hz", "hZ", true},
      {"a1", "A2", false},
      {"\u00c4\u00d6", "\u00e4\u00f6", true},
      {"k", "\u212a", true},        // Kelvin sign
      {"s", "\u017f", true},        // long s
      {"\u03c3", "\u03c2", true},   // sigma and final sigma
      {"\u03d1", "\u03f4", true},   // theta symbol forms
      {"stra\u00dfe", "STRASSE", false},
      {"i", "\u0130", false},       // dotted capital I folds only to itself
      {"I", "\u0131", false},
      {"-", "_", false},
  };
  for (const auto& c : cases) {
    // Both orders are tried, as the result must not depend on which side holds the ASCII text.
    EXPECT_EQ(lib::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(lib::EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace

// The refused texts have 7 and 9 digits for a 4-byte target, then 8 characters with a g or a
// leading blank, so the last two can fail on the digit rule alone.
TEST(Hex, RoundTripAndRefusals) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lib::HexLower(bytes, sizeof bytes), "000fa5ff");
  unsigned char out[4] = {};
  ASSERT_TRUE(lib::DecodeHex("000FA5ff", out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string(reinterpret_cast<const char*>(bytes), 4));
  for (const char* bad : {"000fa5f", "000fa5fff", "000fa5fg", " 00fa5ff"}) {
    EXPECT_FALSE(lib::DecodeHex(bad, out)) << bad;
  }
}

// Decoding is a single pass: %2B gives a plus that is not turned into a blank afterwards, and %%41
// is refused at its first % instead of being read as % and A.
TEST(PercentDecode, QueryComponentsAndPaths) {
  struct Case {
    std::string_view in;
    bool plus_is_blank;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a%20b%2Fc%2fd", false, "a b/c/d"},
      {"a+b%2B", true, "a b+"},
      {"a+b", false, "a+b"},
      {"%00%ff", false, std::string("\0\xff", 2)},
      {"", true, ""},
      {"%", false, std::nullopt},
      {"ab%4", true, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%%41", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::PercentDecode(c.in, c.plus_is_blank), c.want) << c.in;
}
