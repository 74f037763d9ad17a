/*
 * Compares the redaction and clean-up functions with exact expected strings, mostly as tables of
 * input and output rows run by one loop per test. The tests go roughly from single steps (a named
 * parameter, a marker, a cut at a byte limit) to the functions that apply them to server bodies
 * and errors, then to URLs and the removal of control characters. They share no state, so a row
 * can be added or a test run alone. Because whole strings are compared, the text around a removed
 * value is checked along with the value.
 */
#include "ui/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace ui {
namespace {

// The name must start at a boundary: a letter, digit or hyphen before it makes it the tail of a
// longer name, while a dot, blank, '?' or '&' does not. So in "x-key=1 2key=2 .key=3" only the
// last value is replaced. The delimiter that ends a value stays in the text.
TEST(RedactParamTest, Cases) {
  struct Case {
    std::string label, s, name, want;
  } cases[] = {
      {"value up to the next &", "GET /cb?code=abc123&state=xyz", "code",
       "GET /cb?code=REDACTED&state=xyz"},
      {"tail of a longer name is kept", "item?barcode=12345&code=9", "code",
       "item?barcode=12345&code=REDACTED"},
      {"letter case of the name kept", "?Token=SeCrEt&x=1", "token", "?Token=REDACTED&x=1"},
      {"empty value", "?token=&x=1", "token", "?token=REDACTED&x=1"},
      {"value to the end", "password=hunter2", "password", "password=REDACTED"},
      {"every delimiter ends a value",
       "a=1 key=v1\tkey=v2\nkey=v3\"key=v4'key=v5)key=v6,key=v7;key=v8}", "key",
       "a=1 key=REDACTED\tkey=REDACTED\nkey=REDACTED\"key=REDACTED'key=REDACTED)key=REDACTED,"
       "key=REDACTED;key=REDACTED}"},
      {"hyphen and digits are name bytes", "x-key=1 2key=2 .key=3", "key",
       "x-key=1 2key=2 .key=REDACTED"},
      {"no match", "nothing to see", "token", "nothing to see"},
  };
  // The label is printed on a mismatch, since every row fails at this same line.
  for (const auto& c : cases) EXPECT_EQ(RedactParam(c.s, c.name), c.want) << c.label;
}

TEST(RedactAfterTest, ExactMarker) {
  // A dot is no delimiter, so "abc.def" goes as one token and no part of it is left behind.
  EXPECT_EQ(RedactAfter("Authorization: Bearer abc.def", "Bearer "),
            "Authorization: Bearer REDACTED");
  // The comma ends the first token and the search goes on behind it, so the second marker is found
  // too.
  EXPECT_EQ(RedactAfter("bearer abc, bearer xyz", "bearer "), "bearer REDACTED, bearer REDACTED");
  // The marker is compared byte for byte here; matching in any letter case is what ScrubSecrets
  // adds.
  EXPECT_EQ(RedactAfter("BEARER abc", "Bearer "), "BEARER abc");
  // A marker at the very end has an empty token, which still gets the replacement.
  EXPECT_EQ(RedactAfter("Bearer ", "Bearer "), "Bearer REDACTED");
}

// Some names are tails of others, as "token" is of "access_token", and still each value must be
// replaced just once. Words that only look like a scheme stay: "Bearer" as the value of token_type
// is followed by a quote, not a blank, and "basic question" carries no credentials.
TEST(ScrubSecretsTest, Cases) {
  struct Case {
    // Quote style, escaping and blanks around a value must come through unchanged. A number is
    // replaced without adding quotes, so the result is text to show and need not be valid JSON any
    // more.
    std::string label, s, want;
  } cases[] = {
      {"token then access_token", "?token=a1&access_token=b2&x=y",
       "?token=REDACTED&access_token=REDACTED&x=y"},
      {"amz signature and credential",
       "https://s3.test/o?X-Amz-Credential=AKIA%2F2024&X-Amz-Signature=deadbeef&X-Amz-Date=1",
       "https://s3.test/o?X-Amz-Credential=REDACTED&X-Amz-Signature=REDACTED&X-Amz-Date=1"},
      {"client secret in a form body", "grant_type=x&client_secret=s3cr3t&client_id=app",
       "grant_type=x&client_secret=REDACTED&client_id=app"},
      {"bearer", "401 for Bearer eyJhbGciOi.x.y; retry", "401 for Bearer REDACTED; retry"},
      {"bearer lower case", "auth bearer tok123", "auth bearer REDACTED"},
      {"bearer in capitals", "AUTHORIZATION: BEARER tok123", "AUTHORIZATION: BEARER REDACTED"},
      {"bearer with extra blanks", "Bearer   tok123 end", "Bearer   REDACTED end"},
      {"secret running to the end", "failed: Bearer abc", "failed: Bearer REDACTED"},
      {"basic credentials", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic REDACTED"},
      {"basic credentials without the header", "sent basic dXNlcjpwYXNzd29yZA==, got 401",
       "sent basic REDACTED, got 401"},
      {"basic as a word stays", "a basic question about plans",
       "a basic question about plans"},
      {"json keys",
       R"({"access_token": "eyJ.a.b", "token_type": "Bearer", "expires_in": 3600, "refresh_token":"r-1"})",
       R"({"access_token": "REDACTED", "token_type": "Bearer", "expires_in": 3600, "refresh_token":"REDACTED"})"},
      {"json keys in any letter case with escapes in the value",
       R"({"Password": "p\"w\\d", "user": "ann"})", R"({"Password": "REDACTED", "user": "ann"})"},
      {"single-quoted keys", R"({'client_secret': 'abc', 'api_key':'k'})",
       R"({'client_secret': 'REDACTED', 'api_key':'REDACTED'})"},
      {"json inside a json string", R"({"body":"{\"id_token\":\"xyz\",\"ok\":true}"})",
       R"({"body":"{\"id_token\":\"REDACTED\",\"ok\":true}"})"},
      {"numeric secret", R"({"password": 123456, "n": 1})", R"({"password": REDACTED, "n": 1})"},
      {"other keys kept", R"({"message": "bad request", "code_hint": "x"})",
       R"({"message": "bad request", "code_hint": "x"})"},
      {"nothing secret", "connection refused", "connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubSecrets(c.s), c.want) << c.label;
}

// The limit counts the bytes kept before the "…", whose own 3 bytes come on top. With limit 6,
// "ab日本語" could end at byte 5 or 8, so it is cut at 5 and the result is 8 bytes long.
TEST(TruncateBytesTest, Cases) {
  // Builds len letters with a single blank at index space, which must be below len. For limit 300
  // the middle is 150: a blank at 200 becomes the cut, one at 100 is passed over and the cut falls
  // at 300.
  auto text_with_space_at = [](size_t space, size_t len) {
    std::string s(len, 'a');
    s[space] = ' ';
    return s;
  };
  // Exactly at the limit nothing is cut. The same text with white space around it is 305 bytes
  // long and also comes back whole, because trimming happens before the length is checked.
  std::string exact(300, 'b');
  struct Case {
    std::string label, s;
    size_t limit;
    std::string want;
  } cases[] = {
      {"space beyond the middle", text_with_space_at(200, 301), 300, std::string(200, 'a') + "…"},
      {"space before the middle", text_with_space_at(100, 301), 300,
       text_with_space_at(100, 301).substr(0, 300) + "…"},
      {"exactly the limit", exact, 300, exact},
      {"longer only by white space", "  \n" + exact + " \t", 300, exact},
      {"short", "  hi  ", 300, "hi"},
      {"trailing spaces of the cut dropped", "aaaa    bbbbbbbbbb", 10, "aaaa…"},
      {"never inside a character", "ab日本語", 6, "ab日…"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateBytes(c.s, c.limit), c.want) << c.label;
}

// The function's own key order decides, not the order in the body: with title, error and detail
// all present, detail wins although it comes last. A blank string or a value of another type does
// not end the search; the next key is tried.
TEST(ServerMessageTest, Cases) {
  struct Case {
    std::string label, body, want;
  } cases[] = {
      {"message", R"({"message": "  Project not found  "})", "Project not found"},
      {"blank message passes to error_description",
       R"({"message": "  ", "error_description": "The code expired"})", "The code expired"},
      {"order of keys", R"({"title": "T", "error": "E", "detail": "D"})", "D"},
      {"non-string values passed over", R"({"message": 5, "error": {"x": 1}, "title": "T"})",
       "T"},
      {"only non-string values", R"({"message": 5, "error": null})", ""},
      {"scrubbed", R"({"message": "redirect to https://x.test/cb?code=abc failed"})",
       "redirect to https://x.test/cb?code=REDACTED failed"},
      {"array", R"(["message"])", ""},
      {"invalid json", R"({"message": )", ""},
      {"html", "<html>502 Bad Gateway</html>", ""},
      {"empty", "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerMessage(c.body), c.want) << c.label;

  // Without a blank there is no word boundary to cut at, so the message is cut at exactly 300
  // bytes.
  std::string long_msg(400, 'x');
  // The raw string pieces supply the opening and closing JSON around the message, which needs no
  // escaping as it is only the letter x.
  std::string got = ServerMessage(R"({"message": ")" + long_msg + R"("})");
  EXPECT_EQ(got, std::string(300, 'x') + "…");
}

TEST(APIDetailTest, Cases) {
  // With neither a message nor a positive status there is nothing to say, so the result is empty.
  EXPECT_EQ(APIDetail(0, ""), "");
  // A body that is no JSON object is not quoted, not even when the status gives no sentence to use
  // instead.
  EXPECT_EQ(APIDetail(-1, "oops"), "");
  EXPECT_EQ(APIDetail(502, "<html>Bad Gateway</html>"),
            "The server rejected the request (HTTP 502).");
  // A message found in the body takes the place of the status sentence, so the 400 does not
  // appear.
  EXPECT_EQ(APIDetail(400, R"({"detail": "name is required"})"), "name is required");
}

TEST(SafeErrTest, Cases) {
  // A default-constructed error stands for no error.
  EXPECT_EQ(SafeErr(lib::Error()), "");
  // Scrubbing works on the joined text, context and cause together; the '&' ends the token, so the
  // page number stays readable.
  EXPECT_EQ(SafeErr(lib::WrapWith("GET https://api.test/v1?token=abc&page=2",
                                  lib::Err("connection reset"))),
            "GET https://api.test/v1?token=REDACTED&page=2: connection reset");
  // ":" does not end a value, so a secret at the end of the context takes the colon.
  EXPECT_EQ(SafeErr(lib::WrapWith("login key=abc", lib::Err("denied"))), "login key=REDACTED denied");
  std::string long_text(500, 'e');
  EXPECT_EQ(SafeErr(lib::Err(long_text)), std::string(300, 'e') + "…");
}

TEST(SafeURLTest, Cases) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://ann:pw@api.test:8443/v1/x?q=1#frag", "https://api.test:8443/v1/x?q=1"},
      {"  https://api.test  ", "https://api.test"},
      {"HTTPS://Api.Test/Path", "https://Api.Test/Path"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"https://user@host", "https://host"},
      {"/relative/path", ""},
      {"api.test/path", ""},
      {"mailto:ann@test", ""},
      {"https://", ""},
      {"https://user@/x", ""},
      {"https://exa mple.test/", ""},
      {"https://api.test/\x01", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeURL(c.url), c.want) << c.url;
}

// Removed characters leave no blank behind, so "one\ntwo" becomes "onetwo". A string sequence such
// as the 8-bit APC goes up to its terminator U+009C, payload included. The zero-width space U+200B
// is neither a control nor a bidi character and stays.
TEST(PrintableTest, Cases) {
  struct Case {
    // Literals such as "\x7f" "b" are split because a hex escape would take the following b as one
    // more digit.
    std::string label, s, want;
  } cases[] = {
      {"line breaks and tabs removed", "  one\ntwo\tthree\r\n ", "onetwothree"},
      {"escape sequences go whole", "\x1b[31mred\x1b[0m", "red"},
      {"bidi overrides go", "a\u202eb\u2066c", "abc"},
      {"C1 controls removed", "a\u0085b\u0080c", "abc"},
      {"an 8-bit APC goes with its payload", "a\u009fapc\u009cb", "ab"},
      {"DEL removed", "a\x7f" "b", "ab"},
      {"invalid bytes become U+FFFD", "a\xff" "b", "a\uFFFDb"},
      {"other characters kept", "naïve \u200b日本", "naïve \u200b日本"},
      {"non-breaking space is trimmed", "\u00a0x\u00a0", "x"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.s), c.want) << c.label;
}

TEST(PrintableTest, LinesKeepTheirBreaksAndLoseEverythingElse) {
  struct Case {
    const char* label;
    std::string s, want;
  };
  const Case cases[] = {
      {"breaks kept", "one\ntwo\n\nthree", "one\ntwo\n\nthree"},
      {"CR LF and lone CR become LF", "a\r\nb\rc", "a\nb\nc"},
      {"escape sequences go whole", "\x1b[2Jhi\x1b]52;c;eA==\x07", "hi"},
      {"C1 controls and tabs go, an 8-bit CSI with its parameters", "x\u009b" "31my\tz\u0085!", "xyz!"},
      {"bidi overrides go", "a\u202e\nb", "a\nb"},
      {"trimmed", "\n  hi  \n", "hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableLines(c.s), c.want) << c.label;
}

}  // namespace
}  // namespace ui
