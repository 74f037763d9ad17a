/*
 * Exercises signed manifests from key handling through envelope checks to the fetch, using
 * envelopes that the tests sign themselves. The envelope tests call VerifyEnvelopeAt directly and
 * compare error texts, which shows which check refused the input. The fetch tests put a SignedHost
 * behind httpc::ScopedTransport, so requests are answered from a map and recorded instead of
 * reaching a network.
 */
#include "update/signed.h"

#include <gtest/gtest.h>

#include "httpc/httpc.h"
#include "update/signed_testutil.h"

namespace update {
namespace {

using testing::B64;
using testing::Envelope;
using testing::Signer;

// Seed of a second key that the tests sign with but never pin.
const char* kOtherSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// The version appears both in the package and in the archive's file name, so the fetch test can
// check that the two end up in the projected URL. The 64 letters have the length of a SHA-256 in
// hex.
std::string Payload(const std::string& version = "1.4.1") {
  return testing::DistPayload(version, "tessarin_" + version + "_linux_amd64.tar.gz", std::string(64, 'a'));
}

// The payload must be set before SignWith, because the signature covers the envelope as it stands
// at that call. Tests that change a signed field afterwards get a broken signature.
Envelope Signed(const Signer& s) {
  Envelope e;
  e.payload = Payload();
  e.SignWith(s);
  return e;
}

TEST(SignedKeys, PinnedKeysSkipUnusableEntriesAndIDsAreTheDigestPrefix) {
  // RFC 8032's first test key; its id is the SHA-256 prefix computed independently.
  std::string rfc = testing::FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(KeyID(rfc), "21fe31dfa154a261");
  // Only the first entry is usable, once its white space is trimmed. The others are not base64, 31
  // bytes instead of 32, base64 cut from 44 to 43 characters and so without its padding, and
  // empty.
  auto keys = PinnedKeys({"  " + B64(rfc) + "\n", "not base64!", B64(std::string(31, 'x')), B64(rfc).substr(0, 43), ""});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], rfc);
  EXPECT_TRUE(PinnedKeys({}).empty());
  // The default build pins none: it can never verify, so it never installs on its own.
  EXPECT_FALSE(HasPinnedKey());
}

TEST(SignedKeys, SignedURLSitsBesideTheManifest) {
  EXPECT_EQ(SignedManifestURL("https://h/tessarin-cli/latest/manifest.json"), "https://h/tessarin-cli/latest/manifest.signed.json");
  EXPECT_EQ(SignedManifestURL("https://h/feed"), "https://h/feedmanifest.signed.json");
}

// Each row is one envelope and the start of the error it must give. The spoiled field is normally
// set before signing, so the signature itself is good and the refusal comes from the check named
// in the row.
TEST(SignedEnvelope, ChecksInOrder) {
  Signer key(testing::kTestReleaseSeed);
  Signer other(kOtherSeed);
  const std::vector<std::string> pinned{key.Public()};
  struct Case {
    const char* name;
    std::function<std::string()> envelope;
    std::string want;  // the error, or empty for success
  } cases[] = {
      {"valid", [&] { return Signed(key).JSON(); }, ""},
      {"not JSON", [] { return std::string("{\"schema\":"); }, "signed manifest is not JSON: "},
      {"wrong type", [] { return std::string(R"({"schema":1})"); }, "signed manifest is not JSON: "},
      {"schema",
       [&] {
         Envelope e = Signed(key);
         // Changing the schema after signing leaves the signature intact, as the signed message
         // does not contain the envelope's schema.
         e.schema = "tessarin.dist.signed-manifest.v2";
         return e.JSON();
       },
       "signed manifest schema \"tessarin.dist.signed-manifest.v2\""},
      {"nine signatures, the first valid",
       [&] {
         Envelope e = Signed(key);
         // Eight more signatures make nine. The first is valid, so the error also shows that the
         // count is checked before any signature is tried.
         for (int i = 0; i < 8; ++i) e.SignWith(other);
         return e.JSON();
       },
       "signed manifest has 9 signatures, at most 8"},
      {"upper-case channel",
       [&] {
         Envelope e;
         e.channel = "Latest";
         e.payload = Payload();
         return e.SignWith(key).JSON();
       },
       "signed manifest has a malformed channel or environment"},
      {"environment begins with a hyphen",
       [&] {
         Envelope e;
         e.environment = "-prod";
         e.payload = Payload();
         return e.SignWith(key).JSON();
       },
       "signed manifest has a malformed channel or environment"},
      {"payload not base64",
       [&] {
         std::string j = Signed(key).JSON();
         // The 11 skipped characters are "payload" in quotes, the colon and the opening quote, so
         // the "*" becomes the first character of the base64 text.
         auto at = j.find("\"payload\":\"") + 11;
         return j.insert(at, "*");
       },
       "signed manifest payload: illegal base64 data"},
      {"unknown key first, then a valid one",
       [&] {
         Envelope e;
         e.payload = Payload();
         // The unpinned key signs first, so success depends on the loop moving past an id it does
         // not find.
         return e.SignWith(other).SignWith(key).JSON();
       },
       ""},
      {"signature of the wrong length is skipped",
       [&] {
         Envelope e = Signed(key);
         // This entry carries the pinned key's id but only 63 bytes. It goes in front, so the good
         // signature is reached only if the bad length is skipped.
         e.signatures.insert(e.signatures.begin(), {key.ID(), B64(std::string(63, 'x'))});
         return e.JSON();
       },
       ""},
      {"signed by an unpinned key only",
       [&] {
         Envelope e;
         e.payload = Payload();
         return e.SignWith(other).JSON();
       },
       "no valid signature by a pinned release key"},
      {"signed for another channel",
       [&] {
         Envelope e;
         e.channel = "stable";
         e.payload = Payload();
         return e.SignWith(key).JSON();
       },
       "signed for channel stable (production), want latest (production)"},
      {"signed payload of another schema",
       [&] {
         Envelope e;
         // The short path and digest do not matter here: VerifyEnvelopeAt reads only the schema
         // and the package name from the payload.
         e.payload = testing::DistPayload("1.4.1", "a.tar.gz", "ab", "tessarin.dist.manifest.v2");
         return e.SignWith(key).JSON();
       },
       "signed payload is \"tessarin.dist.manifest.v2\" \"tessarin-cli\", want \"tessarin.dist.manifest.v1\" \"tessarin-cli\""},
      {"signed payload of another package",
       [&] {
         Envelope e;
         e.payload = testing::DistPayload("1.4.1", "a.tar.gz", "ab", "tessarin.dist.manifest.v1", "other");
         return e.SignWith(key).JSON();
       },
       "signed payload is \"tessarin.dist.manifest.v1\" \"other\", want \"tessarin.dist.manifest.v1\" \"tessarin-cli\""},
      {"signed payload that is no manifest",
       [&] {
         Envelope e;
         // This is valid JSON but an array, so it passes the parse and fails the object check.
         e.payload = "[1,2]";
         return e.SignWith(key).JSON();
       },
       "signed payload is not a manifest: "},
  };
  for (const auto& c : cases) {
    auto r = VerifyEnvelopeAt(c.envelope(), pinned, "tessarin-cli", "latest", "production");
    // The rows that expect success all carry the default payload and publication time, so one set
    // of checks serves them.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->payload, Payload()) << c.name;
      EXPECT_EQ(lib::FormatRFC3339(r->published_at), "2026-12-01T10:00:00Z") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compared as a prefix, because some errors end in text from the JSON or base64 reader.
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    }
  }
  // The envelope is valid, so only the empty key list can be the cause of this refusal.
  auto none = VerifyEnvelopeAt(Signed(key).JSON(), {}, "tessarin-cli", "latest", "production");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Matches(ErrNoPinnedKey()));
}

TEST(SignedEnvelope, PublicationTimeMustBeExactlyTheUTCForm) {
  Signer key(testing::kTestReleaseSeed);
  // The 30th of February and the lower-case form have the right length of 20 characters and must
  // be caught after the length check. The remaining texts have other lengths.
  for (const char* bad : {"2026-12-01T10:00:00.5Z", "2026-12-01T10:00:00+00:00", "2026-12-1T10:00:00Z",
                          "2026-02-30T10:00:00Z", "2026-12-01t10:00:00z", "2026-12-01T10:00:00", ""}) {
    Envelope e;
    e.published_at = bad;
    e.payload = Payload();
    e.SignWith(key);
    auto r = VerifyEnvelopeAt(e.JSON(), {key.Public()}, "tessarin-cli", "latest", "production");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("signed manifest has a malformed published_at \"{}\"", bad));
  }
}

TEST(SignedEnvelope, AnyChangedByteBreaksEverySignature) {
  Signer key(testing::kTestReleaseSeed);
  // Each change keeps its field well formed, so the form checks still pass: "latesu" is a valid
  // label, for example, and 10:00:01 a valid time. Only the signature can give the change away.
  std::vector<std::function<void(Envelope&)>> spoil = {
      [](Envelope& e) { e.payload[e.payload.find("1.4.1")] = '2'; },
      [](Envelope& e) { e.channel = "latesu"; },
      [](Envelope& e) { e.environment = "productioo"; },
      [](Envelope& e) { e.published_at = "2026-12-01T10:00:01Z"; },
  };
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    Envelope e = Signed(key);
    spoil[i](e);
    // Passing the envelope's own channel and environment rules out a mismatch error, leaving the
    // signature as the only reason to refuse.
    auto r = VerifyEnvelopeAt(e.JSON(), {key.Public()}, "tessarin-cli", e.channel, e.environment);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Message(), "no valid signature by a pinned release key") << i;
  }
}

// Answers the signed manifest's URL, records what was asked.
struct SignedHost {
  std::map<std::string, httpc::Response> answers;
  std::vector<httpc::Request> asked;
  httpc::DoFunc Func() {
    // The function captures this, so the host must outlive the transport that holds it; the tests
    // declare the host first for that reason.
    return [this](const httpc::Request& r) -> lib::Result<httpc::Response> {
      asked.push_back(r);
      auto it = answers.find(r.url);
      if (it == answers.end()) return lib::Fail(httpc::TransportError("connection refused", false));
      httpc::Response out = it->second;
      // Cuts the body at the requested maximum, like a client that stops reading there. The
      // caller's own size check therefore sees at most one byte more than its limit.
      if (out.body.size() > r.max_body) out.body.resize(r.max_body);
      return out;
    };
  }
};

TEST(SignedFetch, FetchesBesideTheManifestAndProjectsOntoTheVersionDirectory) {
  Signer key(testing::kTestReleaseSeed);
  SignedHost host;
  httpc::ScopedTransport t(host.Func());
  const std::string url = "https://h/tessarin-cli/latest/manifest.json";
  const std::string signed_url = "https://h/tessarin-cli/latest/manifest.signed.json";
  host.answers[signed_url] = {200, {}, Signed(key).JSON(), false};
  auto m = FetchVerifiedWith({}, url, {key.Public()}, "tessarin-cli", "latest", "production");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "1.4.1");
  // The archive is resolved against the manifest's URL but lands in the version's directory,
  // v1.4.1, instead of latest.
  EXPECT_EQ(m->URL, "https://h/tessarin-cli/v1.4.1/tessarin_1.4.1_linux_amd64.tar.gz");
  EXPECT_EQ(m->SHA256, std::string(64, 'a'));
  EXPECT_EQ(lib::FormatRFC3339(m->PublishedAt), "2026-12-01T10:00:00Z");
  ASSERT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(host.asked[0].url, signed_url);
  httpc::HeaderList want{{"Accept", "application/json"}, {"User-Agent", "tessarin-cli/auto-update"}};
  EXPECT_EQ(host.asked[0].headers, want);

  host.answers[signed_url] = {404, {}, "", false};
  EXPECT_EQ(FetchVerifiedWith({}, url, {key.Public()}, "tessarin-cli", "latest", "production").error().Message(),
            "signed manifest " + signed_url + " returned status 404");

  // No key: refused before any traffic.
  host.asked.clear();
  auto none = FetchVerifiedWith({}, url, {}, "tessarin-cli", "latest", "production");
  EXPECT_TRUE(none.error().Matches(ErrNoPinnedKey()));
  EXPECT_TRUE(FetchVerified({}, url, "latest").error().Matches(ErrNoPinnedKey()));
  EXPECT_TRUE(host.asked.empty());
  // Plain http to this host is refused by the URL rule, and the empty request list shows that it
  // happens before any traffic.
  EXPECT_FALSE(FetchVerifiedWith({}, "http://example.com/manifest.json", {key.Public()}, "tessarin-cli", "latest", "production"));
  EXPECT_TRUE(host.asked.empty());
}

TEST(SignedFetch, BodyLimitIsExactly256KiB) {
  Signer key(testing::kTestReleaseSeed);
  SignedHost host;
  httpc::ScopedTransport t(host.Func());
  const std::string url = "https://h/m/manifest.json";
  std::string body = Signed(key).JSON();
  // Pads the body to exactly 262144 bytes, which must still be accepted. The space added further
  // down makes 262145, the most the fetch asks for, and must be refused.
  body.append(256 * 1024 - body.size(), ' ');  // white space after the object: still the envelope
  host.answers["https://h/m/manifest.signed.json"] = {200, {}, body, false};
  auto fits = FetchVerifiedWith({}, url, {key.Public()}, "tessarin-cli", "latest", "production");
  EXPECT_TRUE(fits) << fits.error().Message();
  host.answers["https://h/m/manifest.signed.json"].body += " ";
  auto over = FetchVerifiedWith({}, url, {key.Public()}, "tessarin-cli", "latest", "production");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "signed manifest is too large");
}

}  // namespace
}  // namespace update
