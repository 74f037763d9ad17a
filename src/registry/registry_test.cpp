/*
 * Tests the registry client against a FakeRegistry, which signs manifests, serves scripted replies
 * and logs the requests it gets. A test scripts a reply or changes one field of a valid manifest
 * or artifact, makes the call, then checks the error, the files on disk and the request log. The
 * pinned keys and the download seams are process-wide, so the fixtures set them before a test and
 * put them back after it. Replies have to be scripted before the call that consumes them. Pure
 * helpers such as the decoders, path rules and time window are tested without a server.
 */
#include "registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "httpc/httpc.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "registry/testing/fake_registry.h"

#include <thread>

namespace registry {
namespace {

namespace fs = std::filesystem;
using testing::FakeArtifact;
using testing::FakeManifest;
using testing::FakeRegistry;
using ::testing::HasSubstr;

// Owns a fresh directory for one test and deletes it with its contents when the test's scope ends.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/registry-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal is reported in ec and not thrown; an exception
    // leaving a destructor would end the process.
    fs::remove_all(path, ec);
  }
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with non-empty content then fails.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- base64 ----

TEST(Base64, StrictDecodersRefuseLooseForms) {
  // The want text counts only in rows marked ok. As an example, "a+8/" has the sextets 26, 62, 60
  // and 63, which join to the bytes 6b ef 3f, or "k\xef?"; the url form writes 62 and 63 as "-"
  // and "_".
  struct Case {
    std::string in;
    bool url;
    bool ok;
    std::string want;
  } cases[] = {
      {"aGk=", false, true, "hi"},
      {"aGk", false, false, ""},      // standard form needs its fill
      {"aGk", true, true, "hi"},
      {"aGk=", true, false, ""},      // url form has none
      {"aGl=", false, false, ""},     // non-zero spare bits
      {"a+8/", false, true, "k\xef?"},
      {"a-8_", true, true, "k\xef?"},
      {"a-8_", false, false, ""},
      {"a", true, false, ""},
      {"", false, true, ""},
      {"aG k=", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = c.url ? DecodeBase64URL(c.in) : DecodeBase64Std(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in << " url=" << c.url;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
      // Encoding the result must give back the input exactly. This holds because each byte string
      // has one accepted text: "aGl=" has the same two full bytes as "aGk=" but is refused for its
      // spare bits.
      EXPECT_EQ(c.url ? EncodeBase64URL(*r) : EncodeBase64Std(*r), c.in);
    }
  }
}

// ---- signatures ----

class Signed : public ::testing::Test {
 protected:
  FakeRegistry fake;
  // Pins the fake's public key under its own identifier, so that what it signs verifies. TearDown
  // empties the set again, as it would otherwise carry over into later tests.
  void SetUp() override { SetPinnedKeysForTest({{fake.KeyID(), fake.PublicPEM()}}); }
  void TearDown() override { SetPinnedKeysForTest({}); }

  // A valid manifest to start from, with a served file behind it. The "&" in the address has to
  // come through JSON decoding unchanged, which the plain manifest test compares.
  FakeManifest Sample() {
    fake.AddFile("lib", "library bytes");
    FakeManifest m;
    m.name = "tessarin-core-runtime";
    m.version = "1.2.3";
    m.artifacts.push_back(FakeArtifact{.id = "lib", .platform = "android", .path = "jniLibs/arm64/lib.so",
                                       .url = fake.URL() + "/dl/lib?a=1&b=2", .url_expires_at = "2099-01-01T00:00:00Z"});
    m.abi_version = "1.4";
    return m;
  }

  lib::Result<ClientManifest> FromPlain(const std::string& reply) {
    auto v = ParseManifestJSON(reply);
    if (!v) return v;
    return v;
  }
};

// The reply's "manifest" member, decoded as the client does.
lib::Result<ClientManifest> PlainOf(const std::string& reply) {
  // Cuts the wrapper off by position: 12 characters in front and the closing brace behind. For a
  // 20-character reply {"manifest":{"a":1}} that leaves 7 characters, {"a":1}. It works only while
  // "manifest" is the sole member of the reply.
  const std::string key = "{\"manifest\":";
  return ParseManifestJSON(std::string_view(reply).substr(key.size(), reply.size() - key.size() - 1));
}

TEST_F(Signed, PlainManifestVerifiesOverItsCanonicalForm) {
  auto m = PlainOf(fake.PlainReply(Sample()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Artifacts[0].Download.URL, fake.URL() + "/dl/lib?a=1&b=2");
  // An lib::Error tests true when it holds a failure, so EXPECT_FALSE here means that the manifest
  // verified.
  EXPECT_FALSE(VerifyManifest(&*m, std::chrono::system_clock::now())) << VerifyManifest(&*m, std::chrono::system_clock::now()).Message();

  // "compat" is outside the signature.
  m->Compat = ManifestCompat{"9.9"};
  EXPECT_FALSE(VerifyManifest(&*m, std::chrono::system_clock::now()));

  // The extra argument asks for a spoiled reply: it still parses, and only the signature check
  // refuses it.
  auto tampered = PlainOf(fake.PlainReply(Sample(), true));
  ASSERT_TRUE(tampered);
  EXPECT_TRUE(VerifyManifest(&*tampered, std::chrono::system_clock::now()).Matches(ErrSignatureInvalid()));
}

// The signature covers the canonical bytes, so absent values must be rendered just as the signer
// did: an empty artifact list is written as [], while an empty channel is left out altogether.
// Either difference would make a good signature fail.
TEST_F(Signed, ManifestWithoutChannelOrArtifactsRendersAsSigned) {
  FakeManifest m;
  m.name = "orvi-spec";
  m.version = "0.1.0";
  auto got = PlainOf(fake.PlainReply(m));
  ASSERT_TRUE(got);
  EXPECT_FALSE(VerifyManifest(&*got, std::chrono::system_clock::now()));
  auto bytes = canonicalManifestBytes(*got);
  ASSERT_TRUE(bytes);
  EXPECT_THAT(*bytes, HasSubstr("\"artifacts\":[]"));
  EXPECT_THAT(*bytes, ::testing::Not(HasSubstr("channel")));
}

TEST_F(Signed, ManifestRefusals) {
  auto m = PlainOf(fake.PlainReply(Sample()));
  ASSERT_TRUE(m);
  auto now = std::chrono::system_clock::now();
  // Each refusal starts from a copy of a manifest that is otherwise valid, so the error can only
  // come from the one field changed.
  ClientManifest unsigned_m = *m;
  unsigned_m.Signature.clear();
  EXPECT_TRUE(VerifyManifest(&unsigned_m, now).Matches(ErrManifestNotSigned()));
  ClientManifest other_key = *m;
  other_key.KeyID = "unknown-key";
  lib::Error e = VerifyManifest(&other_key, now);
  EXPECT_TRUE(e.Matches(ErrSigningKeyNotPinned()));
  EXPECT_THAT(e.Message(), HasSubstr("key_id \"unknown-key\""));
  // A null pointer is answered with an ordinary error before anything is read through it.
  EXPECT_EQ(VerifyManifest(nullptr, now).Message(), "nil manifest");
}

TEST_F(Signed, EnvelopeCoversEveryPayloadByte) {
  auto reply = fake.EnvelopeReply(Sample());
  auto v = ParseManifestJSON("{}");  // keep the JSON reader linked in this test
  (void)v;
  auto parse_env = [](const std::string& r) {
    SignedManifestEnvelope e;
    auto field = [&](const std::string& k) {
      // Skips the search pattern itself, which is the key plus four characters: one quote before
      // it and the three in ":" after it. For "alg" that is 7. The value then runs to the next
      // quote, so this reader suits only values without escaped quotes.
      auto at = r.find("\"" + k + "\":\"") + k.size() + 4;
      return r.substr(at, r.find('"', at) - at);
    };
    e.Alg = field("alg");
    e.KeyID = field("key_id");
    e.Payload = field("payload");
    e.Signature = field("signature");
    return e;
  };
  auto env = parse_env(reply);
  auto now = std::chrono::system_clock::now();
  auto m = VerifyEnvelope(&env, now);
  ASSERT_TRUE(m) << m.error().Message();
  // The payload is signed as a whole, so its "compat" member is kept, unlike that of a plain
  // manifest.
  ASSERT_TRUE(m->Compat);
  EXPECT_EQ(m->Compat->ABIVersion, "1.4");

  auto bad = parse_env(fake.EnvelopeReply(Sample(), true));
  EXPECT_TRUE(VerifyEnvelope(&bad, now).error().Matches(ErrSignatureInvalid()));

  auto alg = env;
  alg.Alg = "RSA";
  alg.KeyID = "not-pinned";
  auto r = VerifyEnvelope(&alg, now);
  EXPECT_TRUE(r.error().Matches(ErrSignatureInvalid())) << "the algorithm is checked before the key";

  // Both the key and the signature are wrong here, and the key error is expected: the lookup comes
  // before the signature check.
  auto unpinned = env;
  unpinned.KeyID = "not-pinned";
  unpinned.Signature = "AAAA";
  EXPECT_TRUE(VerifyEnvelope(&unpinned, now).error().Matches(ErrSigningKeyNotPinned()));

  // A payload naming another key than its envelope is refused although its signature holds.
  FakeManifest other = Sample();
  // The fake takes this id into the payload and still signs with its own key.
  other.key_id = "another-key";
  auto mixed = parse_env(fake.EnvelopeReply(other));
  // Putting the pinned id back on the envelope lets the key lookup succeed, which leaves the id
  // inside the payload as the only mismatch.
  mixed.KeyID = fake.KeyID();
  auto mr = VerifyEnvelope(&mixed, now);
  ASSERT_FALSE(mr);
  EXPECT_TRUE(mr.error().Matches(ErrSignatureInvalid()));
  EXPECT_THAT(mr.error().Message(), HasSubstr("payload key_id \"another-key\""));
}

TEST(ValidityWindow, EdgesOfTheWindow) {
  // The fixed "now" is 2026-03-01T09:00:00Z, so the results do not depend on the clock.
  auto base = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9);
  ClientManifest m;
  m.ExpiresAt = "2026-03-01T09:00:00Z";
  // The expiry second itself still counts as valid, and one second later the manifest is refused.
  // The empty IssuedAt shows that an absent bound is not checked.
  EXPECT_FALSE(checkValidityWindow(m, base));
  lib::Error late = checkValidityWindow(m, base + std::chrono::seconds(1));
  EXPECT_TRUE(late.Matches(ErrManifestExpired()));
  EXPECT_EQ(late.Message(), "manifest expired (expired at 2026-03-01T09:00:00Z)");
  ClientManifest f;
  // A manifest may be issued slightly ahead of the local clock: 4 minutes is accepted and 6
  // minutes is refused.
  f.IssuedAt = "2026-03-01T09:04:00Z";
  EXPECT_FALSE(checkValidityWindow(f, base));
  f.IssuedAt = "2026-03-01T09:06:00Z";
  EXPECT_TRUE(checkValidityWindow(f, base).Matches(ErrManifestNotYetValid()));
  // A time that cannot be parsed is an error of its own and is not treated as an absent bound.
  f.IssuedAt = "yesterday";
  EXPECT_THAT(checkValidityWindow(f, base).Message(), HasSubstr("parse manifest issued_at \"yesterday\""));
}

// Two kinds of trouble are told apart. A file that is unfit as a whole is skipped with one warning
// and the call succeeds, but a bad key inside a readable file makes the call fail.
TEST(PinnedKeys, FileMustBeOwnedAndNotWritableByOthers) {
  TempDir dir;
  FakeRegistry fake;
  std::string path = (dir.path / "keys.json").string();
  fake.WriteKeysFile(path);
  ::setenv("TESSARIN_REGISTRY_PINNED_KEYS_FILE", path.c_str(), 1);
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };

  EXPECT_FALSE(InitPinnedKeys(warn));
  EXPECT_TRUE(warnings.empty());

  ::chmod(path.c_str(), 0622);
  // Mode 0622 lets group and others write to the file, so its keys are ignored.
  EXPECT_FALSE(InitPinnedKeys(warn));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("(ignoring extra pinned keys)"));

  // The vector keeps growing over calls, so it is emptied for the count below. The mode goes back
  // to 0600, so that only the content can cause the next warning.
  warnings.clear();
  { std::ofstream(path) << "[1,2]"; }
  ::chmod(path.c_str(), 0600);
  // "[1,2]" is well-formed JSON but not an object of identifiers and keys, and it gets the same
  // "invalid JSON" warning.
  EXPECT_FALSE(InitPinnedKeys(warn));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("invalid JSON"));

  { std::ofstream(path) << R"({"k1":"junk"})"; }
  lib::Error bad = InitPinnedKeys(warn);
  EXPECT_EQ(bad.Message(), "registry: invalid pinned manifest key \"k1\": no PEM block found");
  ::unsetenv("TESSARIN_REGISTRY_PINNED_KEYS_FILE");
  // Loaded keys outlive the environment variable, so both are cleared for the tests that follow.
  SetPinnedKeysForTest({});
}

// ---- registry errors ----

TEST(RegistryErrors, BothBodyForms) {
  // The refusal may be flat, with "code" and "message" or a plain "error" text, or nested with an
  // "error" object. A nested message without a code is dropped, and "request_id" does not become
  // the trace. In the scrubbed row two spaces remain between the REDACTED words' neighbours
  // because the escape sequence between them is removed.
  struct Case {
    std::string body;
    std::string code, message, trace;
  } cases[] = {
      {R"({"success":false,"error":"  no such thing  "})", "UNKNOWN", "no such thing", ""},
      {R"({"code":"NOT_FOUND","message":" gone ","trace_id":" t-1 "})", "NOT_FOUND", "gone", "t-1"},
      {R"({"success":true})", "UNKNOWN", "", ""},
      {R"({"request_id":"r1","error":{"code":"RATE_LIMITED","message":"slow down"}})", "RATE_LIMITED", "slow down", ""},
      {R"({"error":{"message":"no code"}})", "UNKNOWN", "", ""},
      {"not json", "UNKNOWN", "", ""},
      // The registry's words reach every road that shows them: scrubbed, without
      // control characters, cut.
      {R"({"code":"BAD\u001b[2J","message":"token refresh_token=rt-1 \u001b]52;c;aGk=\u0007 Bearer at-1","trace_id":"t\n2"})",
       "BAD", "token refresh_token=REDACTED  Bearer REDACTED", "t2"},
      {R"({"code":"X","message":")" + std::string(900, 'm') + R"("})", "X", std::string(300, 'm') + "…", ""},
  };
  for (const auto& c : cases) {
    RequestError e = parseRegistryErrorResponse(503, c.body);
    EXPECT_EQ(e.HTTPStatus, 503);
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message_, c.message) << c.body;
    EXPECT_EQ(e.TraceID, c.trace) << c.body;
  }
  // Without a message from the registry the user gets a general sentence, never an empty text.
  RequestError empty = parseRegistryErrorResponse(500, "{}");
  EXPECT_EQ(empty.Message(), "The registry request failed. Please try again in a moment.");
  RequestError nf;
  // The code is given in lower case here and still brings the hint about channels.
  nf.Code = "not_found";
  EXPECT_THAT(nf.Message(), HasSubstr("\n(A \"stable\" channel is not available yet."));
}

// ---- paths and URLs ----

TEST(DestRelPath, Table) {
  // Empty means refused or nothing left. In "a/b/../c" the ".." takes back "b" and gives "a/c"; in
  // "a/../../x" the second ".." has nothing to take back, so the whole path is refused. A leading
  // slash is dropped, which keeps the result relative.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\\lib\\arm64\\x.so", "lib/arm64/x.so"},
      {" a/./b//c ", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/../..", ""},
      {".", ""},
      {"", ""},
      {"/etc/passwd", "etc/passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(DestRelPath(c.in), c.want) << c.in;
}

TEST(DownloadURLRule, Table) {
  // The scheme is compared without regard to case, and the host in a refusal is named without its
  // port. An address without a scheme is refused like an unsupported one, with the scheme shown as
  // "".
  struct Case {
    const char* url;
    const char* err;  // empty: allowed
  } cases[] = {
      {"https://cdn.example.com/x", ""},
      {"HTTPS://cdn.example.com/x", ""},
      {"http://localhost:8080/x", ""},
      {"http://localhost/x", ""},
      {"http://[::1]:9/x", ""},
      {"http://127.3.4.5/x", ""},
      {"http://cdn.example.com:80/x", "insecure http download URL not allowed (host \"cdn.example.com\"); HTTPS is required"},
      {"ftp://cdn.example.com/x", "unsupported download URL scheme \"ftp\"; HTTPS is required"},
      {"cdn.example.com/x", "unsupported download URL scheme \"\"; HTTPS is required"},
  };
  // A successful lib::Error has an empty message, so one comparison covers both the allowed and
  // the refused rows.
  for (const auto& c : cases) EXPECT_EQ(requireSecureURL(c.url).Message(), c.err) << c.url;
}

TEST(ErrorBodySummary, PicksStorageMessages) {
  // The tag is found in any letter case, and runs of spaces and line breaks shrink to one space.
  // Text without such a tag is summarised whole, as the next checks show.
  EXPECT_EQ(summarizeDownloadErrorBody("<Error><Code>x</Code><MESSAGE> Request  has\nexpired </MESSAGE></Error>"),
            "Request has expired");
  EXPECT_EQ(summarizeDownloadErrorBody("  a\r\n\r\n  b  "), "a b");
  // The cut falls after 2048 characters, and the ellipsis is added on top of that.
  EXPECT_EQ(summarizeDownloadErrorBody(std::string(3000, 'x')), std::string(2048, 'x') + "…");
  EXPECT_EQ(summarizeDownloadErrorBody("   "), "");
  // A storage service's answer may quote the signed address; it goes into an error.
  EXPECT_EQ(summarizeDownloadErrorBody("<Error><Message>Bad X-Amz-Signature=abc123 \x1b[2J</Message></Error>"),
            "Bad X-Amz-Signature=REDACTED");
}

// ---- downloads ----

class Downloads : public ::testing::Test {
 protected:
  FakeRegistry fake;
  TempDir tmp;
  // Members are initialised in the order they are declared, so tmp must stay above the paths built
  // from it, and project above dest.
  std::string cache = (tmp.path / "cache").string();
  std::string project = (tmp.path / "proj").string();
  std::string dest = project + "/tessarin/vendor/runtime";
  // Copies the seams before SetUp shortens the retry wait; TearDown puts this copy back, whichever
  // fields a test has changed.
  DownloadSeams saved = downloadSeams();

  void SetUp() override {
    fs::create_directories(project);
    downloadSeams().retry_wait = [](int) { return std::chrono::milliseconds(10); };
  }
  void TearDown() override { downloadSeams() = saved; }

  // Serves the bytes and describes them with their true digest and size. A test that wants a
  // failure then spoils one field of the returned artifact.
  Artifact Art(const std::string& name, const std::string& bytes) {
    fake.AddFile(name, bytes);
    Artifact a;
    a.ID = name;
    a.Path = "jniLibs/" + name + ".so";
    a.SHA256 = testing::Sha256Hex(bytes);
    a.SizeBytes = static_cast<std::int64_t>(bytes.size());
    a.Download.URL = fake.URL() + "/dl/" + name;
    return a;
  }
  // Counts each arrival at the address, including retries and redirects that lead back to it.
  int Gets(const std::string& name) { return static_cast<int>(fake.Requests("/dl/" + name).size()); }
};

TEST_F(Downloads, PlacesVerifiedFileAndReusesTheCache) {
  std::string bytes(300000, 'q');
  Artifact a = Art("lib", bytes);
  a.SHA256 = lib::AsciiLower(a.SHA256);
  for (char& c : a.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // case is not significant
  Downloader d(cache);
  std::int64_t last = 0;
  auto r = d.Download({}, dest, a, [&](std::int64_t done, std::int64_t total) {
    // Only the final value is kept: progress has to end at the full size, however many steps are
    // reported.
    last = done;
    EXPECT_EQ(total, a.SizeBytes);
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(last, a.SizeBytes);
  EXPECT_EQ(r->Path, dest + "/jniLibs/lib.so");
  EXPECT_EQ(ReadAll(r->Path), bytes);
  EXPECT_EQ(r->SHA256, lib::AsciiLower(a.SHA256));
  struct stat st {};
  ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and restores the old value at
  // once. The expected mode follows it: 022 gives 0644 and 077 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_FALSE(d.CachedPath(a.Path, a.SHA256).empty());

  fs::remove(r->Path);
  auto again = d.Download({}, dest, a);
  ASSERT_TRUE(again);
  EXPECT_EQ(Gets("lib"), 1) << "the second install comes from the cache";
  EXPECT_EQ(ReadAll(again->Path), bytes);
}

TEST_F(Downloads, DigestMismatchFailsOnceAndLeavesNoPartial) {
  Artifact a = Art("lib", "real bytes");
  a.SHA256 = std::string(64, 'a');
  Downloader d(cache);
  auto r = d.Download({}, dest, a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Matches(ErrChecksumMismatch()));
  EXPECT_THAT(r.error().Message(), HasSubstr("sha256 mismatch: expected " + std::string(64, 'a')));
  // One request shows that a wrong digest is final and not retried like a broken transfer.
  EXPECT_EQ(Gets("lib"), 1);
  // A partial left in the cache could be taken up by a later download, so the refused bytes must
  // be gone.
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  EXPECT_FALSE(fs::exists(dest + "/jniLibs/lib.so"));
}

TEST_F(Downloads, OverlongBodyIsASizeMismatch) {
  Artifact a = Art("lib", "12345");
  // Five bytes are served against four announced. The digest still fits all five, so the size is
  // the only thing wrong, and it is not retried either.
  a.SizeBytes = 4;
  Downloader d(cache);
  auto r = d.Download({}, dest, a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("size mismatch: expected 4, got 5"));
  EXPECT_EQ(Gets("lib"), 1);
}

TEST_F(Downloads, BrokenTransferResumesWithRange) {
  std::string bytes(200000, 'z');
  // The odd byte lies beyond the cut at 70000. In a run of equal bytes, a resumed part written at
  // the wrong offset could go unnoticed.
  bytes[150000] = 'y';
  Artifact a = Art("lib", bytes);
  fake.ScriptDownload("lib", {.cut_after = 70000});
  Downloader d(cache);
  auto r = d.Download({}, dest, a);
  ASSERT_TRUE(r) << r.error().Message();
  auto gets = fake.Requests("/dl/lib");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].headers.count("range"), 0u);
  // The first 70000 bytes have the offsets 0 to 69999, so the resumed request begins at 70000.
  EXPECT_EQ(gets[1].headers["range"], "bytes=70000-");
  EXPECT_EQ(ReadAll(r->Path), bytes);
}

TEST_F(Downloads, RetriesByStatus) {
  struct Case {
    std::vector<int> statuses;
    bool ok;
    int gets;
  } cases[] = {
      {{503, 503}, true, 3},
      {{500, 503, 500}, false, 3},
      {{404}, false, 1},
      {{403}, false, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "f" + std::to_string(n++);
    Artifact a = Art(name, "payload " + name);
    // Scripted replies are used up one per request, after which the file is served normally. With
    // {503, 503} the third request succeeds; with three failures the attempts are spent. 404 and
    // 403 end the download at the first request.
    for (int s : c.statuses) fake.ScriptDownload(name, {.status = s, .body = "<Error><Message>nope</Message></Error>"});
    Downloader d(cache);
    auto r = d.Download({}, dest, a);
    EXPECT_EQ(r.has_value(), c.ok) << name;
    EXPECT_EQ(Gets(name), c.gets) << name;
    if (!r) {
      const auto* s = r.error().As<DownloadStatusError>();
      ASSERT_NE(s, nullptr) << r.error().Message();
      // The error handed back belongs to the last attempt.
      EXPECT_EQ(s->Code, c.statuses.back());
      EXPECT_THAT(s->Msg, HasSubstr(": nope"));
    }
  }
}

// A failure names the status as the server put it, not as a table of ours would.
TEST_F(Downloads, StatusFailuresCarryTheServersOwnReasonPhrase) {
  struct Case {
    int status;
    // With nullopt the fake's usual phrase is expected; an empty string leaves the bare number,
    // "410", without a trailing space.
    std::optional<std::string> reason;
    std::string want;
  };
  const Case cases[] = {
      {404, std::nullopt, "404 Not Found"},
      {451, "Unavailable For Legal Reasons", "451 Unavailable For Legal Reasons"},
      {403, "Go Away", "403 Go Away"},
      {410, "", "410"},
      {404, std::string("Not\x1b[2J Here"), "404 Not Here"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "r" + std::to_string(n++);
    fake.ScriptDownload(name, {.status = c.status, .reason = c.reason});
    Downloader d(cache);
    auto r = d.Download({}, dest, Art(name, "payload"));
    ASSERT_FALSE(r) << name;
    const auto* s = r.error().As<DownloadStatusError>();
    ASSERT_NE(s, nullptr) << r.error().Message();
    EXPECT_EQ(s->Code, c.status);
    EXPECT_EQ(s->Msg, c.want);
  }
}

TEST_F(Downloads, StalledAttemptIsRetried) {
  downloadSeams().stall = std::chrono::milliseconds(200);
  Artifact a = Art("lib", "slow bytes");
  // Only the first reply is delayed, and by 1500 ms against a stall limit of 200 ms. The second
  // request is answered normally.
  fake.ScriptDownload("lib", {.delay = std::chrono::milliseconds(1500)});
  Downloader d(cache);
  auto r = d.Download({}, dest, a);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Gets("lib"), 2);
}

TEST_F(Downloads, StopEndsTheWaitBetweenAttempts) {
  // The wait of 5 seconds is far longer than the 3 seconds allowed below, so finishing in time
  // proves that the stop, sent after about 200 ms, cut it short.
  downloadSeams().retry_wait = [](int) { return std::chrono::milliseconds(5000); };
  Artifact a = Art("lib", "x");
  fake.ScriptDownload("lib", {.status = 503});
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  Downloader d(cache);
  auto began = std::chrono::steady_clock::now();
  auto r = d.Download(stop.get_token(), dest, a);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Matches(lib::Cancelled()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

TEST_F(Downloads, PartialAtFullSizeStartsOver) {
  Artifact a = Art("lib", "abcdef");
  // The partial is planted before any Downloader has made the cache directory. Its name is the
  // digest, the file name and ".part". Its 8 bytes exceed the artifact's 6, so there is nothing
  // left to resume and the request must carry no range.
  fs::create_directories(cache);
  { std::ofstream(cache + "/" + a.SHA256 + "-lib.so.part") << "garbage!"; }
  Downloader d(cache);
  auto r = d.Download({}, dest, a);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fake.Requests("/dl/lib")[0].headers.count("range"), 0u);
  EXPECT_EQ(ReadAll(r->Path), "abcdef");
}

TEST_F(Downloads, RedirectsAreHeldToTheURLRule) {
  Artifact a = Art("lib", "abc");
  fake.ScriptDownload("lib", {.status = 302, .location = "http://downloads.example.com/lib"});
  Downloader d(cache);
  auto r = d.Download({}, dest, a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("insecure http download URL not allowed"));

  Artifact b = Art("lib2", "def");
  // A relative target is resolved against the current address. The redirect is used up by the
  // first request, so the second one, to the same path, gets the file.
  fake.ScriptDownload("lib2", {.status = 302, .location = "/dl/lib2"});
  auto ok = d.Download({}, dest, b);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Gets("lib2"), 2);
}

TEST_F(Downloads, LinkInsideTheVendorTreeFailsTheCopy) {
  Artifact a = Art("lib", "abc");
  fs::path outside = tmp.path / "outside";
  fs::create_directories(outside);
  fs::create_directories(project + "/tessarin");
  // The link stands in the middle of the destination path, so a copy that followed it would write
  // outside the project. The outside directory must stay empty, without even a new folder.
  fs::create_directory_symlink(outside, project + "/tessarin/vendor");
  Downloader d(cache);
  auto r = d.Download({}, dest, a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("symbolic link"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Downloads, RefusesUnverifiableArtifacts) {
  Downloader d(cache);
  Artifact a = Art("lib", "abc");
  Artifact no_sha = a;
  // Surrounding spaces and letter case do not hide the word: this counts as having no digest.
  no_sha.SHA256 = " NONE ";
  EXPECT_THAT(d.Download({}, dest, no_sha).error().Message(), HasSubstr("refusing to install unverified bytes"));
  Artifact bad_path = a;
  // The path climbs above its root, so cleaning it gives an empty result, which is why the message
  // speaks of an empty path.
  bad_path.Path = "../../etc/x";
  EXPECT_EQ(d.Download({}, dest, bad_path).error().Message(), "artifact lib has empty path");
  Artifact slash = a;
  // The digest becomes part of the cache file's name, where a slash would lead into another
  // directory.
  slash.SHA256 = "ab/cd";
  EXPECT_THAT(d.Download({}, dest, slash).error().Message(), HasSubstr("invalid sha256"));
  // All three refusals come before any request is sent.
  EXPECT_EQ(Gets("lib"), 0);
}

TEST(LockFile, SecondHolderWaitsUntilRelease) {
  TempDir tmp;
  std::string path = (tmp.path / "e.lock").string();
  auto first = lockFile({}, path);
  ASSERT_TRUE(first);
  std::stop_source stop;
  // The first lock is held until after the join, so without this stop the second call would wait
  // for ever.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
  auto second = lockFile(stop.get_token(), path);
  canceller.join();
  EXPECT_FALSE(second) << "a held lock is not taken twice";
  (*first)();
  auto third = lockFile({}, path);
  EXPECT_TRUE(third);
  // The lock is given up by calling the returned function, so the test does so for the third
  // holder as well.
  if (third) (*third)();
}

}  // namespace
}  // namespace registry

namespace registry {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  testing::FakeRegistry fake;
  // Declared after fake because it reads its address. The base ends in a slash, yet the requests
  // below arrive without a doubled one.
  Client client{fake.URL() + "/registry/v1/", [](std::stop_token) -> lib::Result<std::string> { return std::string("tok"); }};
  void SetUp() override { SetPinnedKeysForTest({{fake.KeyID(), fake.PublicPEM()}}); }
  void TearDown() override { SetPinnedKeysForTest({}); }
  testing::FakeManifest Sample() {
    testing::FakeManifest m;
    m.name = "orvi-spec";
    m.version = "0.2.0";
    m.abi_version = "3.0";
    return m;
  }
};

TEST_F(ClientTest, RepliesAndRequests) {
  const std::string latest = "/registry/v1/releases/latest";
  // The envelope decides even when the plain member is broken.
  std::string env = fake.EnvelopeReply(Sample());
  // Drops the envelope's closing brace, adds a "manifest" member with a bad signature and closes
  // the object again, so both forms stand in one reply.
  fake.ScriptManifest(latest, 200, env.substr(0, env.size() - 1) + R"(,"manifest":{"package":{"name":"x"},"signature":"bad","key_id":"k"}})");
  auto a = client.GetLatest({}, "orvi-spec", "", "");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(a->Compat);
  EXPECT_EQ(a->Compat->ABIVersion, "3.0");
  auto seen = fake.Requests(latest);
  ASSERT_EQ(seen.size(), 1u);
  // The channel is sent even when empty, while an empty platform is left out.
  EXPECT_EQ(seen[0].query, "channel=&package=orvi-spec");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");

  // The plain form loses "compat", which its signature does not cover.
  fake.ScriptManifest(latest, 200, fake.PlainReply(Sample()));
  auto b = client.GetLatest({}, "orvi-spec", "latest", "ios");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_FALSE(b->Compat);
  EXPECT_EQ(fake.Requests(latest)[1].query, "channel=latest&package=orvi-spec&platform=ios");

  // Neither body is signed, yet the missing name is what gets reported: that check runs before the
  // signature is verified. A reply without a manifest ends in the same message.
  for (const char* body : {R"({"manifest":{"package":{"name":""}}})", R"({})"}) {
    fake.ScriptManifest(latest, 200, body);
    EXPECT_EQ(client.GetLatest({}, "p", "", "").error().Message(), "invalid manifest: missing package name");
  }
  fake.ScriptManifest(latest, 200, fake.PlainReply(Sample(), true));
  auto bad = client.GetLatest({}, "p", "", "");
  // The added prefix must not hide the cause, so callers can still match the kind of failure.
  EXPECT_TRUE(bad.error().Matches(ErrSignatureInvalid()));
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("manifest verification failed: "));

  fake.ScriptManifest(latest, 404, R"({"code":"NOT_FOUND","message":"none"})");
  auto nf = client.GetLatest({}, "p", "", "");
  // Checked with ASSERT, since the next line reads through the pointer that As returns.
  ASSERT_TRUE(nf.error().Holds<RequestError>());
  EXPECT_EQ(nf.error().As<RequestError>()->HTTPStatus, 404);

  // A reply over the cap is not read whole.
  fake.ScriptManifest(latest, 200, "{\"manifest\":{\"schema\":\"" + std::string(kMaxManifestBody, 'x') + "\"}}");
  // The filler alone is 8 << 20 = 8388608 bytes, so the JSON around it takes the reply over the
  // limit.
  EXPECT_THAT(client.GetLatest({}, "p", "", "").error().Message(), ::testing::StartsWith("failed to read response"));
}

TEST_F(ClientTest, VersionStaysOnePathSegment) {
  // The slashes and the question mark of the version are escaped as %2F and %3F. Left as they are,
  // they would change the path and start a query.
  fake.ScriptManifest("/registry/v1/releases/1.0.0%2F..%2Fx%3Fa/manifest", 200, fake.PlainReply(Sample()));
  auto r = client.GetVersion({}, "orvi-spec", "1.0.0/../x?a", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fake.Requests("/registry/v1/releases/")[0].query, "package=orvi-spec");
}

TEST_F(ClientTest, TokenFailureAndPlainHTTPToOtherHosts) {
  Client no_token(fake.URL() + "/registry/v1",
                  [](std::stop_token) -> lib::Result<std::string> { return lib::Fail(lib::Err("not signed in")); });
  // The token source's own words are kept behind the prefix.
  EXPECT_EQ(no_token.GetLatest({}, "p", "", "").error().Message(), "auth required: not signed in");
  bool asked = false;
  Client insecure("http://registry.example.com/registry/v1", [&](std::stop_token) -> lib::Result<std::string> {
    asked = true;
    return std::string("tok");
  });
  EXPECT_FALSE(insecure.GetLatest({}, "p", "", ""));
  EXPECT_FALSE(asked) << "no token is fetched for an address that may not carry it";
  // This also covers the first client: without a token its request is never sent.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace registry
