/*
 * Pins down which substrings a high-entropy scan reports as secrets and which it leaves alone.
 * Three table-driven tests run each row's text through one helper, which checks the shape of the
 * findings and hands back their texts for comparison with the expected list. Many rows come in
 * near-miss pairs, differing by a byte or a prefix, so that a moved limit or a loosened exemption
 * fails by name. The last test calls the underlying measures directly: entropy, name shape and
 * base64 decoding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/detect.h"

namespace guard {
namespace {

// Random-looking tokens of no vendor's shape.
const std::string kTok32 = "Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0Lm";
// One byte short of the 24 needed without separators, yet long enough (20) to be reported as a
// segment between separators.
const std::string kTok23 = "Mk2Nj4Bh6Vg8Cf0Xd1Sz3Aq";

std::vector<std::string> Texts(const std::string& text) {
  std::vector<std::string> out;
  for (const Finding& f : HighEntropy(text)) {
    EXPECT_EQ(f.Kind, "high_entropy");
    EXPECT_EQ(f.Category, "secret");
    // End is exclusive: in "x " + kTok32 + " y" the finding has Start 2 and End 34.
    EXPECT_EQ(text.substr(f.Start, f.End - f.Start), f.text);
    out.push_back(f.text);
  }
  return out;
}

struct Case {
  const char* name;
  std::string text;
  // Compared in order and with repeats, so a token found twice is listed twice; empty means
  // nothing may be reported.
  std::vector<std::string> want;
};

TEST(HighEntropyTest, LengthsAndSegments) {
  // Eight copies of 32 bytes land exactly on 256, the longest token still reported; one more byte
  // makes the 257 row.
  std::string tok256;
  while (tok256.size() < 256) tok256 += kTok32;
  const std::vector<Case> cases = {
      {"random token", "x " + kTok32 + " y", {kTok32}},
      {"24 bytes without separators", kTok32.substr(0, 24), {kTok32.substr(0, 24)}},
      {"23 bytes without separators", kTok32.substr(0, 23), {}},
      {"20-byte segment between separators", "abc-" + kTok32.substr(0, 20) + "-def", {kTok32.substr(0, 20)}},
      {"19-byte segment", "abc-" + kTok32.substr(0, 19) + "-def", {}},
      {"256-byte token", tok256, {tok256}},
      {"257-byte token is passed over", tok256 + "Z", {}},
      {"only the random segment of a path", "src/components/" + kTok32 + "/index", {kTok32}},
  };
  // The name labels a failure, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(Texts(c.text), c.want) << c.name;
}

TEST(HighEntropyTest, Exemptions) {
  // Reported when it stands alone, but exempt when neighbouring lines are base64 too, so the block
  // rows and the single-line row must share it.
  const std::string line64 = kTok32 + kTok32;
  const std::vector<Case> cases = {
      {"hex digest", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {}},
      {"uuid", "id 3f2504e0-4f89-41d3-9a0c-0305e82c3301", {}},
      {"after sha256-", "sha256-" + kTok32, {}},
      {"after h1:", "h1:" + kTok32, {}},
      {"after sha512:", "SHA512:" + kTok32, {}},
      {"inside a data uri", "data:text/plain;base64," + kTok32, {}},
      {"after ;base64, without data:", "x;base64," + kTok32, {kTok32}},
      {"json web token start", "eyJ" + kTok32, {}},
      {"stripe publishable key", "pk_live_" + kTok32, {}},
      {"public id prefix", "toolu_" + kTok32, {}},
      {"public prefix after a separator", "abc-chatcmpl-" + kTok32, {}},
      {"public prefix glued to a word", "xchatcmpl-" + kTok32, {kTok32}},
      {"png data", "iVBORw0KGgo" + kTok32, {}},
      {"ssh public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5" + kTok32 + " me@host", {}},
      {"mostly words", "ThisIsMostlyWordsWithVowels2024Here", {}},
      {"base64 of readable text", "aGVsbG8gd29ybGQsIHRoaXMgaXMgcmVhZGFibGUgdGV4dA==", {}},
      {"base64 block", line64 + "\n" + line64 + "\n" + line64.substr(0, 40) + "==\n", {}},
      {"quoted base64 block", "    \"" + line64 + "\" +\n    \"" + line64 + "\",\n", {}},
      {"one base64 line alone", line64 + "\n", {line64}},
      {"base64 line with a word beside it", "key " + line64 + "\n" + line64 + "\n", {line64, line64}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(c.text), c.want) << c.name;
}

TEST(HighEntropyTest, DocumentLinkIdsAreExemptButNotWhatFollows) {
  // kTok23 is exempt as a figma branch id but reported after a google doc id: the exemption covers
  // the link's id positions, not the rest of the path.
  const std::vector<Case> cases = {
      {"google doc", "see https://docs.google.com/document/d/" + kTok32 + "/edit", {}},
      {"google doc published", "(https://docs.google.com/spreadsheets/d/e/" + kTok32 + "/pubhtml)", {}},
      {"drive folder of a second account", "https://drive.google.com/drive/u/1/folders/" + kTok32, {}},
      {"artifact", "https://claude.ai/artifact/" + kTok32, {}},
      {"figma with a branch", "https://www.figma.com/design/" + kTok32 + "/branch/" + kTok23 + "/Name", {}},
      {"upper-case host", "https://DOCS.GOOGLE.COM/document/d/" + kTok32, {}},
      {"other host", "https://docs.example.com/document/d/" + kTok32 + "/edit", {kTok32}},
      {"host glued to a word", "xdocs.google.com/document/d/" + kTok32, {kTok32}},
      {"segment after the id", "https://docs.google.com/document/d/" + kTok32 + "/" + kTok23, {kTok23}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(c.text), c.want) << c.name;
}

TEST(HighEntropyTest, Measures) {
  EXPECT_DOUBLE_EQ(Shannon(""), 0);
  EXPECT_DOUBLE_EQ(Shannon("aaaa"), 0);
  EXPECT_DOUBLE_EQ(Shannon("abab"), 1);
  // Bits per byte: four symbols at 1/4 each give log2(4) = 2.
  EXPECT_DOUBLE_EQ(Shannon("abcd"), 2);
  EXPECT_TRUE(IsName("ConfigurationManagerFactory"));
  EXPECT_FALSE(IsName("Zx9Qw3Er7Ty1"));
  EXPECT_FALSE(IsName("1234567890"));  // no letters
  EXPECT_FALSE(IsName("Strngthscrbbl"));  // word-shaped, too few vowels

  std::string out;
  // Three characters carry 18 bits: two whole bytes and two spare bits.
  EXPECT_TRUE(DecodeBase64Unpadded("aGk", false, out));
  EXPECT_EQ(out, "hi");
  // The flag selects the URL-safe alphabet, where "-" is 62 and "_" is 63; the same text fails
  // without it.
  EXPECT_TRUE(DecodeBase64Unpadded("-_8", true, out));
  EXPECT_EQ(out, "\xfb\xff");
  EXPECT_FALSE(DecodeBase64Unpadded("-_8", false, out));
  // Padding is refused here, so callers must strip it first.
  EXPECT_FALSE(DecodeBase64Unpadded("aGk=", false, out));
  EXPECT_FALSE(DecodeBase64Unpadded("aGkxx", false, out));  // a length base64 cannot have

  EXPECT_TRUE(IsEncodedText("eyJ1c2VyIjoiYWJjIiwiaWQiOjEyMzQ1fQ=="));  // {"user":...}
  // Its length and characters are valid base64, so the refusal has to come from the decoded bytes.
  EXPECT_FALSE(IsEncodedText(kTok32));
}

}  // namespace
}  // namespace guard
