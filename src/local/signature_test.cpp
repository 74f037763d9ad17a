/*
 * Checks the signing-time parser, the request signer and validator, the consent tokens and the
 * small crypto helpers against fixed vectors and an HMAC computed directly with OpenSSL. Tests
 * that depend on the time hold the clock at kSignedAt or 700 ms after it, so the window edges and
 * the iat and exp claims are exact numbers. The token tests split a token at its dots, decode the
 * parts and recompute the signature over the first two.
 */
#include "lib/text.h"
#include "local/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/digest.h"
#include "lib/json.h"
#include "local/crypto.h"
#include "local/http.h"
#include "local/testutil.h"

namespace {

using local::testing::FromBase64URL;

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kSignedAt = 1'700'000'000;  // 2023-11-14T22:13:20Z

Clock::time_point At(std::int64_t seconds, std::chrono::milliseconds extra = 0ms) {
  return Clock::time_point(std::chrono::seconds(seconds)) + extra;
}

// Keeps empty pieces ("a..b" gives "a", "" and "b"), so a token with a missing part still shows
// three parts, and one with a stray dot shows more.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    // For the last piece dot is npos; npos - start is at least the length that is left, and substr
    // stops at the end of the text.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// HMAC-SHA256 through OpenSSL's one-shot API, independent of the code under test.
std::string ReferenceHMAC(const std::string& key, const std::string& data) {
  // HMAC writes the 32 raw bytes of an SHA-256 MAC, not hexadecimal, which is the form a decoded
  // token signature has.
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

TEST(SignatureTimestamp, Forms) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Above 1000000000000 the number counts milliseconds: 1000000000001 becomes 1000000000 s and 1
  // ms, that is 1000000 ns. The largest 64-bit value becomes 9223372036854775 s and 807 ms. The
  // +01:00 row is 22:13:20.25 in UTC, a quarter second after kSignedAt.
  const std::vector<Case> cases = {
      {"1700000000", true, 1700000000, 0},
      {"1000000000000", true, 1000000000000, 0},  // the last value read as seconds
      {"1000000000001", true, 1000000000, 1000000},
      {"1700000000123", true, 1700000000, 123000000},
      {"+60", true, 60, 0},
      {"-60", true, -60, 0},
      {"9223372036854775807", true, 9223372036854775, 807000000},
      {"9223372036854775808", false, 0, 0},  // beyond 64 bits, and not a time either
      {"2023-11-14T22:13:20Z", true, kSignedAt, 0},
      {"2023-11-14T23:13:20.25+01:00", true, kSignedAt, 250000000},
      {"2023-11-14 22:13:20Z", false, 0, 0},
      {"2023-11-14T22:13:20", false, 0, 0},
      {" 1700000000", false, 0, 0},
      {"1700000000.5", false, 0, 0},
      {"0x10", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto m = local::ParseSignatureTimestamp(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    // Past the assertion, an empty m belongs to a row that expected a refusal, so there is nothing
    // to compare.
    if (!m) continue;
    EXPECT_EQ(m->seconds, c.seconds) << c.text;
    EXPECT_EQ(m->nanos, c.nanos) << c.text;
  }
}

TEST(Signature, SignsTimestampThenBody) {
  // RFC 4231 test case 2, with the message split between timestamp and body.
  auto v = local::NewHMACValidator("Jefe");
  ASSERT_TRUE(v);
  // The two arguments must be joined with nothing between them: the vector covers the 16 + 12 = 28
  // bytes of the whole sentence, and a separator would change the digest.
  EXPECT_EQ(v->Sign("what do ya want ", "for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Signature, EmptySecretIsRefused) {
  auto v = local::NewHMACValidator("");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the HMAC secret must not be empty");
}

TEST(Signature, Validate) {
  // Fixes now for all rows, so the ones at exactly 300 and 301 s do not depend on how fast the
  // test runs.
  local::ScopedClock clock([] { return At(kSignedAt); });
  auto v = local::NewHMACValidator("s3cret");
  ASSERT_TRUE(v);
  const std::string body = R"({"snapshots":[]})";
  auto sign = [&](const std::string& ts, const std::string& b) { return v->Sign(ts, b); };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string timestamp;
    std::string body;
    bool genuine;
  };
  const std::string now = std::to_string(kSignedAt);
  // Refused rows break one condition at a time: a time that is outside the window or unreadable
  // comes with the signature that is right for it, and a wrong signature comes with a time inside
  // the window. 1699999699999 lies 300001 ms back, so a difference cut to whole seconds, 300,
  // would let it pass. 23:15:00+01:00 is 22:15:00Z, 100 s ahead.
  const std::vector<Case> cases = {
      {"seconds", sign(now, body), now, body, true},
      {"milliseconds", sign("1700000000500", body), "1700000000500", body, true},
      {"RFC 3339 with an offset", sign("2023-11-14T23:15:00+01:00", body), "2023-11-14T23:15:00+01:00", body, true},
      {"299 s old", sign(std::to_string(kSignedAt - 299), body), std::to_string(kSignedAt - 299), body, true},
      {"exactly 300 s old", sign(std::to_string(kSignedAt - 300), body), std::to_string(kSignedAt - 300), body, true},
      {"exactly 300 s ahead", sign(std::to_string(kSignedAt + 300), body), std::to_string(kSignedAt + 300), body, true},
      {"301 s old", sign(std::to_string(kSignedAt - 301), body), std::to_string(kSignedAt - 301), body, false},
      {"301 s ahead", sign(std::to_string(kSignedAt + 301), body), std::to_string(kSignedAt + 301), body, false},
      {"300.001 s old in ms", sign("1699999699999", body), "1699999699999", body, false},
      {"1e12 read as seconds", sign("1000000000000", body), "1000000000000", body, false},
      {"no signature", "", now, body, false},
      {"no timestamp", sign("", body), "", body, false},
      {"wrong secret", lib::HmacSha256Hex("other", now + body), now, body, false},
      {"body changed", sign(now, body), now, body + " ", false},
      {"timestamp changed", sign(now, body), std::to_string(kSignedAt + 1), body, false},
      {"upper-case hex", upper(sign(now, body)), now, body, false},
      {"signature cut short", sign(now, body).substr(0, 63), now, body, false},
      // A timestamp that is no time at all cannot be held to the window: refused even
      // when signed correctly, or one capture could be replayed for ever.
      {"unreadable timestamp", sign("yesterday", body), "yesterday", body, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v->Validate(c.signature, c.timestamp, c.body), c.genuine) << c.name;
  }
}

class TokenTest : public ::testing::Test {
 protected:
  // The extra 700 ms must be dropped, not rounded: iat is still expected to be 1700000000.
  local::ScopedClock clock_{[] { return At(kSignedAt, 700ms); }};
};

TEST_F(TokenTest, GoldenStructureAndSignature) {
  auto jwt = local::NewMockJWT("s3cret");
  ASSERT_TRUE(jwt);
  std::string token = jwt->IssueConsentToken("app-1", "dev-1", "p-1", "user-1");
  std::vector<std::string> parts = Split(token);
  ASSERT_EQ(parts.size(), 3u) << token;
  for (const std::string& p : parts) {
    // The decoder below cannot catch plain base64, because FromBase64URL lets "+" and "/" through
    // unchanged; the alphabet is therefore checked first.
    EXPECT_EQ(p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
        << "base64url without padding: " << p;
  }
  EXPECT_EQ(FromBase64URL(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  // Compared as text, so key order and spacing count as well; exp is 1700000000 + 86400.
  EXPECT_EQ(FromBase64URL(parts[1]),
            R"({"aud":"app-1","device_id":"dev-1","exp":1700086400,"iat":1700000000,"iss":"mock-permitry",)"
            R"("profile_id":"p-1","scopes":["biosignals","behavior","cloud_upload"],"sub":"user-1"})");
  // The MAC covers the encoded first two parts and the dot between them, not the decoded JSON.
  EXPECT_EQ(FromBase64URL(parts[2]), ReferenceHMAC("s3cret", parts[0] + "." + parts[1]));
}

TEST_F(TokenTest, ClaimsFollowTheArguments) {
  auto jwt = local::NewMockJWT("s3cret");
  ASSERT_TRUE(jwt);
  auto claims = [&](const char* app, const char* dev, const char* prof, const char* user) {
    auto v = lib::json::Parse(FromBase64URL(Split(jwt->IssueConsentToken(app, dev, prof, user))[1]));
    EXPECT_TRUE(v);
    // A fatal assertion cannot be used in a lambda that returns a value, so unreadable claims
    // become a default value and the comparisons that follow fail.
    return v.value_or(lib::json::Value());
  };
  lib::json::Value no_user = claims("app", "dev-9", "p", "");
  EXPECT_EQ(no_user["sub"], "dev-9");
  // Only sub has a fallback: an empty app or profile stays in the claims as an empty string.
  lib::json::Value empty = claims("", "dev-9", "", "u");
  EXPECT_EQ(empty["aud"], "");
  EXPECT_EQ(empty["profile_id"], "");
  EXPECT_EQ(empty["sub"], "u");

  // Searches the JSON text itself, since parsing would turn the escapes back into "<", "&" and ">"
  // and hide whether they were written.
  std::string raw = FromBase64URL(Split(jwt->IssueConsentToken("<a&b>", "d", "p", "u"))[1]);
  EXPECT_NE(raw.find(R"("aud":"\u003ca\u0026b\u003e")"), std::string::npos) << raw;

  // Holds because the clock stands still and no claim is random.
  EXPECT_EQ(jwt->IssueConsentToken("a", "d", "p", "u"), jwt->IssueConsentToken("a", "d", "p", "u"))
      << "same second, same arguments";
}

TEST_F(TokenTest, EmptySecretSignsWithTheRunsFallbackKey) {
  auto key = local::FallbackSigningKey();
  ASSERT_TRUE(key);
  // 32 bytes are 256 bits, which take 43 characters of 6 bits when the padding is left off.
  EXPECT_EQ(key->size(), 43u);
  EXPECT_EQ(*local::FallbackSigningKey(), *key) << "one key for the whole run";
  auto jwt = local::NewMockJWT("");
  ASSERT_TRUE(jwt);
  std::vector<std::string> parts = Split(jwt->IssueConsentToken("a", "d", "p", "u"));
  ASSERT_EQ(parts.size(), 3u);
  // The key is the 43 characters of text as they stand, not the 32 bytes they encode.
  EXPECT_EQ(FromBase64URL(parts[2]), ReferenceHMAC(*key, parts[0] + "." + parts[1]));
  // HMAC accepts an empty key, so a token signed with the empty secret itself would look well
  // formed; this rules it out.
  EXPECT_NE(FromBase64URL(parts[2]), ReferenceHMAC("", parts[0] + "." + parts[1]));
}

TEST(Crypto, Helpers) {
  EXPECT_EQ(local::Base64URL(""), "");
  // The bits 11111011 11111111 split into 62, 63 and, with two zero bits added, 60, which are "-",
  // "_" and "8". This covers both characters that differ from plain base64 and the missing
  // padding.
  EXPECT_EQ(local::Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(local::Base64URL("abc"), "YWJj");
  EXPECT_TRUE(local::ConstantTimeEqual("", ""));
  EXPECT_TRUE(local::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(local::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(local::ConstantTimeEqual("abc", "abcd"));
  auto a = local::NewUUIDv4(), b = local::NewUUIDv4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  // Character 14 is the version digit. The one at 19 starts with the variant bits 10, which leaves
  // 8, 9, a or b.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*a)[i], '-');
}

}  // namespace
