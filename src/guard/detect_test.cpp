#include "guard/detect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "guard/finding.h"

namespace guard {
namespace {

using KindText = std::pair<std::string, std::string>;

std::vector<KindText> KindsAndTexts(const std::vector<Finding>& found) {
  std::vector<KindText> out;
  for (const Finding& f : found) out.emplace_back(f.Kind, f.text);
  return out;
}

// A random-looking value of no vendor's shape.
constexpr const char* kRandom = "Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0Lm";

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<KindText> want;
};

TEST(ScanTest, FindsEachDetectorAndLeavesLookalikes) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIy"
      "fQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const std::vector<ScanCase> cases = {
      {"aws key id", "key AKIAIOSFODNN7EXAMPLE here", {{"aws_access_key", "AKIAIOSFODNN7EXAMPLE"}}},
      {"aws key id glued to a word", "xAKIAIOSFODNN7EXAMPLE", {}},
      {"aws secret is the value only",
       "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       {{"aws_secret_key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}}},
      {"github classic token", "token ghp_16C7e42F292c6912E7710c838347Ae178B4a",
       {{"github_token", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"}}},
      {"github fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghijKLMNOPqrstuv",
       {{"github_token", "github_pat_11ABCDEFG0123456789_abcdefghijKLMNOPqrstuv"}}},
      {"github prefix with too short a body", "ghp_abc123", {}},
      {"stripe secret key", "Stripe.api_key = sk_test_4eC39HqLyjWDarjtT1zdp7dc;",
       {{"stripe_key", "sk_test_4eC39HqLyjWDarjtT1zdp7dc"}}},
      {"stripe publishable key is public", "pk_test_TYooMQauvdEDq54NiTphI7jx", {}},
      {"stripe webhook secret", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
       {{"stripe_webhook_secret", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"}}},
      {"slack webhook", "curl https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX -d x",
       {{"slack_webhook", "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX"}}},
      {"slack bot token", "SLACK=xoxb-123456789012-1234567890123-AbCdEfGhIjKl",
       {{"slack_token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKl"}}},
      {"anthropic key", "sk-ant-api03-abcDEF123456ghiJKL789mnoPQR",
       {{"anthropic_key", "sk-ant-api03-abcDEF123456ghiJKL789mnoPQR"}}},
      {"openai project key", "sk-proj-abcDEF123456ghiJKL789mnoPQR_st",
       {{"openai_key", "sk-proj-abcDEF123456ghiJKL789mnoPQR_st"}}},
      {"google api key", "key=AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe&q=1",
       {{"google_api_key", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe"}}},
      {"linear key", "lin_api_0123456789abcdefghijABCDEFGHIJklmnopqr",
       {{"linear_key", "lin_api_0123456789abcdefghijABCDEFGHIJklmnopqr"}}},
      {"npm token", "//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
       {{"npm_token", "npm_abcdefghijklmnopqrstuvwxyz0123456789"}}},
      {"gitlab token", "glpat-xY9zAbCdEfGh1234IjKl", {{"gitlab_token", "glpat-xY9zAbCdEfGh1234IjKl"}}},
      {"json web token", "Authorization: Bearer " + jwt, {{"jwt", jwt}}},
      {"token without its eyJ start is no jwt", "abcdefghijk.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4", {}},
      {"database password alone", "DATABASE=postgres://app:s3cr3tP4ss@db.example.com:5432/app",
       {{"database_url", "s3cr3tP4ss"}}},
      {"database url wins over the entropy of its password", "mongodb+srv://u:Zx9Qw3Er7Ty1Ui5Op2As8Df4@c0.example.net/db",
       {{"database_url", "Zx9Qw3Er7Ty1Ui5Op2As8Df4"}}},
      {"database password from a variable", "postgres://app:${DB_PASS}@db/app", {}},
      {"database password escape", "mysql://root:%2Fpw@localhost/x", {}},
      {"database password masked", "mysql://root:xxxxxxxx@localhost/x", {}},
      {"assigned password", "password = \"hunter2hunter2\"", {{"credential_assignment", "hunter2hunter2"}}},
      {"assigned token with a prefix word", "GH_TOKEN: a1b2c3d4e5", {{"credential_assignment", "a1b2c3d4e5"}}},
      {"assignment of a placeholder", "password: placeholder", {}},
      {"assignment of a constant name", "token = MY_API_TOKEN", {}},
      {"assignment of a bare word", "password = abcdefgh", {}},
      {"assignment of a member path", "secret: config.auth.secret", {}},
      {"assignment of a variable", "password = $DB_PASSWORD", {}},
      {"random token", std::string("value ") + kRandom, {{"high_entropy", kRandom}}},
      {"personal email", "mail jane.doe@example.com now", {{"email", "jane.doe@example.com"}}},
      {"ssh remote is no email", "git@github.com:org/repo.git", {}},
      {"retina image name is no email", "logo@2x.png", {}},
      {"phone with country code", "call +1 415-555-0132 today", {{"phone", "+1 415-555-0132"}}},
      {"phone with area code in brackets", "tel (415) 555-0132.", {{"phone", "(415) 555-0132"}}},
      {"number inside a version is no phone", "v415.555.0132.7", {}},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(KindsAndTexts(Scan(c.text)), c.want) << c.name;
  }
}

TEST(ScanTest, FindingRangesPointAtTheirBytes) {
  std::string text = "token ghp_16C7e42F292c6912E7710c838347Ae178B4a and mail jane@example.com";
  auto found = Scan(text);
  ASSERT_EQ(found.size(), 2u);
  for (const Finding& f : found) {
    EXPECT_EQ(text.substr(f.Start, f.End - f.Start), f.text);
  }
  EXPECT_EQ(found[0].Start, 6u);
  EXPECT_EQ(found[0].End, 46u);
  EXPECT_EQ(found[0].Category, "secret");
  EXPECT_EQ(found[1].Category, "personal");
}

TEST(ScanTest, SortsByStartWhileEarlierDetectorsWinOverlaps) {
  std::string text = "jane@example.com then AKIAIOSFODNN7EXAMPLE";
  // The rule scanner reports in detector order; the scan in text order.
  auto raw = RuleScan(text);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].Kind, "aws_access_key");
  auto sorted = Scan(text);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].Kind, "email");
  EXPECT_EQ(sorted[1].Kind, "aws_access_key");
  EXPECT_TRUE(Scan("").empty());
  EXPECT_TRUE(Scan("nothing to see here, just words and 42").empty());
}

TEST(ScanTest, PrivateKeyBlockIsFoundWholeHoweverLong) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n";
  std::string block = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----";
  auto found = Scan("key:\n" + block + "\ntrailing");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Kind, "private_key");
  EXPECT_EQ(found[0].text, block);

  // Without an end marker only the begin marker is found; an OpenPGP block counts too.
  auto open = Scan("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA");
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open[0].text, "-----BEGIN OPENSSH PRIVATE KEY-----");
  auto pgp = Scan("-----BEGIN PGP PRIVATE KEY BLOCK-----");
  ASSERT_EQ(pgp.size(), 1u);
  EXPECT_EQ(pgp[0].Kind, "private_key");
}

TEST(ScanTest, TriggersFarApartEachGetTheirOwnWindow) {
  // The jwt windows reach 8192 bytes (plus widening) past an "eyJ": a second token far
  // beyond the first is found through its own trigger, at its own offset.
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghij";
  std::string text = jwt + std::string(9000, ' ') + jwt;
  auto found = Scan(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].Start, jwt.size() + 9000);
}

TEST(WindowsTest, BoundsWidensAndMerges) {
  std::string solid(2000, 'x');
  std::string spaced = solid;
  spaced[850] = ' ';
  spaced[1600] = ' ';
  struct Case {
    const char* name;
    std::vector<std::size_t> triggers;
    const std::string* text;
    std::size_t before, after;
    std::vector<Window> want;
  };
  const std::vector<Case> cases = {
      {"defaults, widened 256 each way", {1000}, &solid, 0, 0, {{1000 - 128 - 256, 1000 + 512 + 256}}},
      {"widening stops at white space", {1000}, &spaced, 0, 0, {{851, 1600}}},
      {"clamped to the text", {10}, &solid, 0, 0, {{0, 10 + 512 + 256}}},
      {"overlapping windows merge, unsorted input", {700, 100}, &solid, 0, 0, {{0, 700 + 512 + 256}}},
      {"far triggers stay apart", {0, 1900}, &solid, 16, 16, {{0, 16 + 256}, {1900 - 16 - 256, 2000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Windows(c.triggers, *c.text, c.before, c.after), c.want) << c.name;
  }
}

TEST(PhoneTriggerTest, NeedsTenDigitsCloseTogetherAndSpacesTriggers) {
  EXPECT_EQ(PhoneTrigger("call 415-555-0132"), std::vector<std::size_t>{5});
  // Ten digits over more than 21 bytes.
  EXPECT_TRUE(PhoneTrigger("1  2  3  4  5  6  7  8  9  0").empty());
  // A second number within 65 bytes of the first trigger's digit gets no trigger of
  // its own, yet is found inside the first one's window.
  std::string two = "a 415-555-0132 b 415-555-0199";
  EXPECT_EQ(PhoneTrigger(two).size(), 1u);
  auto found = Scan(two);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].text, "415-555-0199");
  // Far enough apart, each number triggers.
  EXPECT_EQ(PhoneTrigger("415-555-0132" + std::string(80, ' ') + "415-555-0199").size(), 2u);
}

TEST(ValueTestsTest, AssignedValues) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"hunter2hunter2", true},   {"'s3cr3t-value'", true},  {"abc123def", true},    {"Zx9/Qw3+Er7", true},
      {"abc", false},             {"aaaaaaaa", false},       {"xxxx****", false},    {"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2x", false},
      {"MY_API_TOKEN", false},    {"abcdefgh", false},       {"config.auth.secret", false},
      {"user?.profile.token", false}, {"$DB_PASSWORD", false}, {"{{secret}}", false}, {"get(token)", false},
      {"Placeholder", false},     {"SecretStr", false},      {"your_api_key", false}, {"token_here", false},
      {"changeme", false},        {"process.env.TOKEN", false}, {"abc...xyz", false}, {"abc\xE2\x80\xA6xyz", false},
      {"Bearer:", false},         {"self->token", false},    {"Foo::bar1", false},   {"src/app/main.go", false},
      {"/usr/local/bin/", false}, {"Src/App/Main1", true},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(IsValue(value), want) << value;
  }
}

TEST(ValueTestsTest, PasswordsEmailsAndPhones) {
  EXPECT_TRUE(IsURLPassword("s3cret"));
  for (const char* v : {"$PASS", "%2F", "*****", "<password>", "{pw}", "zzzz"}) EXPECT_FALSE(IsURLPassword(v)) << v;
  EXPECT_TRUE(IsPersonalEmail("Jane@Example.com"));
  for (const char* v : {"git@github.com", "GIT@host.org", "logo@2x.PNG", "lib@1.2.js", "x@y.webp"}) {
    EXPECT_FALSE(IsPersonalEmail(v)) << v;
  }
  EXPECT_TRUE(IsPhone("+1 415-555-0132"));
  EXPECT_FALSE(IsPhone("555-0132"));
  EXPECT_FALSE(IsPhone("+1234567890123456"));
}

TEST(ScanTest, CommonFilesWithRandomLookingDataHoldNoSecrets) {
  std::filesystem::path dir = std::filesystem::path(TESSARIN_TESTDATA) / "nosecrets";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto found = Scan(ss.str());
    std::string what;
    for (const Finding& f : found) what += f.Kind + ":" + f.text + " ";
    EXPECT_TRUE(found.empty()) << entry.path().filename() << ": " << what;
    ++files;
  }
  EXPECT_GE(files, 8);
}

}  // namespace
}  // namespace guard

namespace guard {
namespace {

// Texts stitched from pieces that set off every detector, with stray bytes between:
// whatever they hold, findings point at their own bytes, never overlap and come sorted.
TEST(ScanTest, FindingsAreDisjointSortedAndExactOnMixedTexts) {
  const std::vector<std::string> pieces = {
      "token=", "password: ", "AKIA", "IOSFODNN7EXAMPLE", "ghp_", "16C7e42F292c6912E7710c838347Ae178B4a",
      "postgres://u:", "pw", "@db/x", "jane@example.com", "+1 415-555-0132", "eyJhbGciOiJIUzI1NiJ9.",
      "eyJzdWIiOiIxIn0.", "sig", "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----",
      "Zx9Qw3Er7Ty1Ui5Op2As8Df4", "sha512-", "data:x;base64,", "https://docs.google.com/document/d/", "\n", " ",
      "\"", "=", "/", "_", "-", "\xff", "\xc3\xa9", "0123456789", "sk_live_", "xoxb-", "AIza", "npm_", "glpat-"};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(next() % 40);
    for (int i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    auto found = Scan(text);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Finding& f = found[i];
      ASSERT_LT(f.Start, f.End) << text;
      ASSERT_LE(f.End, text.size()) << text;
      EXPECT_EQ(text.substr(f.Start, f.End - f.Start), f.text) << text;
      EXPECT_TRUE(f.Category == "secret" || f.Category == "personal") << f.Kind;
      if (i > 0) {
        EXPECT_LE(found[i - 1].End, f.Start) << text;
      }
    }
  }
}

}  // namespace
}  // namespace guard
