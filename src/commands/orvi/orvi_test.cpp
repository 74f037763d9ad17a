/*
 * Checks how the orvi commands normalise arguments, map API failures to command errors, find
 * credentials, read package versions and render documents. Arguments, errors and documents are
 * built in memory, while the credential and version tests work on real files in new directories
 * under /tmp. The credential fixture changes HOME and other environment variables for the whole
 * process, and the document test sets TZ, so these tests must not run beside others in the same
 * process that read them. Rendered documents are flattened to plain text and searched for
 * fragments, which leaves the layout free to change.
 */
#include "commands/orvi/orvi.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/app_credential.h"
#include "cli/errors.h"
#include "httpc/httpc.h"
#include "lib/queue.h"
#include "ui/doc_testutil.h"

namespace orvicmd {
using namespace cli;
namespace {

// Reads the code from either error type. Anything else gives an empty string, which fails the
// table below because each case there names a code.
std::string OrviCode(const lib::Error& e) {
  if (const auto* c = e.As<CLIError>()) return c->Code;
  if (const auto* a = e.As<APIError>()) return a->Code;
  return {};
}

// Known spellings match whatever their case, outer blanks or hyphens, and an empty mode means
// cloud_only. An unknown one such as "Turbo-Mode" comes back exactly as typed, neither lowercased
// nor replaced by the default.
TEST(OrviNormalizeMode, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "cloud_only"},           {"cloud", "cloud_only"},         {" Cloud-Only ", "cloud_only"},
      {"cloudonly", "cloud_only"},  {"LOCAL", "local_only"},         {"local-only", "local_only"},
      {"local-first", "local_first"}, {"cloud-fallback", "local_first"}, {"Turbo-Mode", "Turbo-Mode"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeMode(in), want) << in;
}

// One persona argument feeds two fields, and each sample fills just one: the dotted id goes
// through personaIDOrEmpty, the bare word through legacyPersonaOrEmpty. An empty argument leaves
// both empty.
TEST(OrviPersonaSplit, ExactlyOneFieldGetsThePersona) {
  EXPECT_EQ(personaIDOrEmpty("focus.coach.v1"), "focus.coach.v1");
  EXPECT_EQ(legacyPersonaOrEmpty("focus.coach.v1"), "");
  EXPECT_EQ(personaIDOrEmpty("coach"), "");
  EXPECT_EQ(legacyPersonaOrEmpty("coach"), "coach");
  EXPECT_EQ(personaIDOrEmpty(""), "");
  EXPECT_EQ(legacyPersonaOrEmpty(""), "");
}

// The code in the answer's body decides first, in either case and at the top level or under
// "error". A body without a known code falls back on the HTTP status: 403 with "OTHER" becomes
// KQ-ORVI-403, and 401 with text that isn't JSON becomes the sign-in error.
TEST(OrviMapErr, CodesTitlesAndExitCodes) {
  struct Case {
    lib::Error err;
    std::string code;
    std::string title;
    int exit;
  };
  const Case cases[] = {
      {orvi::APIError(401, R"({"code":"api_key_invalid"})"), "KQ-ORVI-KEY", "The API key was not accepted.", 1},
      {orvi::APIError(401, R"({"code":"API_KEY_REVOKED"})"), "KQ-ORVI-KEY", "This API key has been revoked.", 1},
      {orvi::APIError(401, R"({"error":{"code":"signature_invalid"}})"), "KQ-ORVI-SIG", "The request signature didn't match.", 1},
      {orvi::APIError(401, R"({"code":"SIGNATURE_STALE"})"), "KQ-ORVI-SIG", "The request timestamp was outside the allowed window.", 1},
      {orvi::APIError(403, R"({"code":"Scope_Mismatch"})"), "KQ-ORVI-SCOPE", "The org, tenant or project doesn't match the API key.", 1},
      {orvi::APIError(403, R"({"code":"insufficient_scope"})"), "KQ-ORVI-SCOPE", "This API key can't use Orvi chat.", 1},
      {orvi::APIError(403, R"({"code":"OTHER"})"), "KQ-ORVI-403", "Orvi cloud chat not allowed for this org.", 3},
      {orvi::APIError(401, "not json"), "KQ-AUTH-001", "Not signed in, or the session expired.", 3},
      {orvi::APIError(404, ""), "KQ-ORVI-404", "Orvi resource not found.", 4},
      {orvi::APIError(429, ""), "KQ-ORVI-429", "Orvi quota exceeded.", 1},
      {orvi::APIError(503, ""), "KQ-ORVI-500", "Orvi API request failed (HTTP 503).", 1},
      {httpc::TransportError("connection refused", false), "KQ-NET-004", "", 5},
      {lib::Cancelled(), "KQ-NET-004", "", 5},
  };
  for (const Case& c : cases) {
    lib::Error m = mapOrviErr(c.err);
    EXPECT_EQ(OrviCode(m), c.code) << c.err.Message();
    // An empty title in the table means the title isn't checked for that case.
    if (!c.title.empty()) {
      // The null test turns an error of the wrong type into a failed comparison instead of a
      // crash.
      EXPECT_EQ(m.As<CLIError>() ? m.As<CLIError>()->Title : "", c.title) << c.err.Message();
    }
    EXPECT_EQ(ExitCodeFor(m), c.exit) << c.err.Message();
  }
  // No error maps to no error, so a caller can pass on a result without testing it first.
  EXPECT_FALSE(mapOrviErr({}));
  // An error that is neither an API answer nor a transport failure keeps its text and only gains
  // the "orvi: " prefix.
  EXPECT_EQ(mapOrviErr(lib::Err("decode orvi response: bad")).Message(), "orvi: decode orvi response: bad");
  // This body has a message but no code, so the 403 fallback applies and the server's message
  // becomes the detail.
  lib::Error mapped = mapOrviErr(orvi::APIError(403, R"({"message":"Plan lacks chat"})"));
  const auto* forbidden = mapped.As<CLIError>();
  ASSERT_NE(forbidden, nullptr);
  EXPECT_EQ(forbidden->Detail, "Plan lacks chat");
  EXPECT_NE(forbidden->Hint.find("Upgrade at console."), std::string::npos) << forbidden->Hint;
}

// Gives each test a new home directory, so a saved credential never lands in the real one. Both
// credential variables are cleared as well; otherwise values exported in the developer's shell
// would answer the lookup.
class OrviCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/cli-orvi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer getenv returned.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
    unsetenv("TESSARIN_API_KEY");
    unsetenv("TESSARIN_SIGNING_SECRET");
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so the variables a test sets
  // and the files it saves don't leak into the next one.
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    unsetenv("TESSARIN_DISABLE_KEYRING");
    unsetenv("TESSARIN_API_KEY");
    unsetenv("TESSARIN_SIGNING_SECRET");
    std::filesystem::remove_all(home_);
  }
  std::string home_, old_home_;
};

// The three stages build on each other: a stored pair alone, then a key in the environment, then
// key and secret both there. The middle stage must fail, not borrow the stored secret, since a key
// signed with the secret of another pair could not match.
TEST_F(OrviCredentialTest, StoredPairIsUsedOnlyWhenNeitherIsGiven) {
  ASSERT_TRUE(auth::AppCredentialStore().Save("tsk_live_stored", "stored-secret"));
  auto stored = orviAppCredential(nullptr);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->key, "tsk_live_stored");
  EXPECT_EQ(stored->secret, "stored-secret");

  // The blanks around the key are deliberate: the last stage expects "tsk_live_env" without them.
  setenv("TESSARIN_API_KEY", " tsk_live_env ", 1);
  auto half = orviAppCredential(nullptr);
  ASSERT_FALSE(half);
  const auto* e = half.error().As<CLIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Title, "The signing secret is missing.");
  // The secret is never part of what the person sees.
  EXPECT_EQ(e->Detail.find("stored-secret"), std::string::npos);
  EXPECT_EQ(e->Hint.find("stored-secret"), std::string::npos);

  setenv("TESSARIN_SIGNING_SECRET", "env-secret", 1);
  auto env = orviAppCredential(nullptr);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->key, "tsk_live_env");
  EXPECT_EQ(env->secret, "env-secret");
}

// The function returns an error, so false here means the pair was accepted.
TEST(OrviCheckCredential, OnlyTheKeyPrefixIsChecked) {
  EXPECT_FALSE(checkOrviAppCredential("tsk_test_1", "anything"));
  lib::Error swapped = checkOrviAppCredential("sk_1", "tsk_live_1");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped.As<CLIError>()->Detail,
            "API keys start with tsk_. Check that the key and the signing secret aren't swapped.");
  // The hint lists just what is missing: both exports when both values are empty, only the key
  // when a secret was given.
  EXPECT_EQ(checkOrviAppCredential("", "").As<CLIError>()->Hint,
            "export TESSARIN_API_KEY=tsk_live_...\nexport TESSARIN_SIGNING_SECRET=...");
  EXPECT_EQ(checkOrviAppCredential("", "s").As<CLIError>()->Hint, "export TESSARIN_API_KEY=tsk_live_...");
}

// One directory is filled step by step, each new file outranking those already there, so the order
// of the writes is part of the test.
TEST(OrviVendorVersion, FilesInOrder) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/cli-orvi-vendor-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next read. Opening it again replaces the old content.
  auto put = [&](const char* name, const std::string& text) { std::ofstream(dir / name) << text; };
  EXPECT_EQ(readVendorVersion((dir / "missing").string()), "");
  EXPECT_EQ(readVendorVersion(dir.string()), "(present)");
  put("manifest.json", R"({"name":"x","version":"3.1.0"})");
  EXPECT_EQ(readVendorVersion(dir.string()), "3.1.0");
  put("version", "  \n");
  EXPECT_EQ(readVendorVersion(dir.string()), "3.1.0");  // a blank file is skipped
  put("version", "2.0.0\n");
  EXPECT_EQ(readVendorVersion(dir.string()), "2.0.0");
  // The leading blank line and the second line check that the text is trimmed first and then cut
  // at its first line break.
  put("VERSION", "\n 1.2.3\nsecond line\n");
  EXPECT_EQ(readVendorVersion(dir.string()), "1.2.3");
  // Both files must go, or they would still win over the manifest written next.
  fs::remove(dir / "VERSION");
  fs::remove(dir / "version");
  // The number has no quotes, so the text search finds no value and only the directory's existence
  // is reported.
  put("manifest.json", R"({"version": 3})");
  EXPECT_EQ(readVendorVersion(dir.string()), "(present)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvicmd

namespace orvicmd {
namespace {

TEST(OrviDocs, PersonasSessionsAndVersions) {
  std::vector<orvi::Persona> ps(2);
  ps[0].Key = "coach";
  ps[0].Name = "Coach";
  ps[0].Description = "Keeps you going";
  ps[1].ID = "focus.v1";  // no key: listed under its id
  ps[1].Name = "Focus";
  std::string list = ui::testing::Plain(orviPersonasDoc(ps));
  EXPECT_NE(list.find("focus.v1"), std::string::npos) << list;
  EXPECT_NE(list.find("Keeps you going"), std::string::npos) << list;
  EXPECT_NE(ui::testing::Plain(orviPersonasDoc({})).find("No personas"), std::string::npos);

  orvi::Persona one;
  one.ID = "focus.v1";
  one.Name = "Focus";
  std::string shown = ui::testing::Plain(orviPersonaDoc(one));
  EXPECT_NE(shown.find("focus.v1"), std::string::npos) << shown;
  // This persona sets neither field, so neither label may appear.
  EXPECT_EQ(shown.find("Safety mode"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Tone"), std::string::npos) << shown;

  orvi::Session s;
  s.ID = "sess_1";
  s.Persona = "coach";
  // The document shows local time, so the zone is fixed before it is built; otherwise the expected
  // hour would depend on the machine. 14:05:09 at +02:00 is 12:05:09 in UTC.
  setenv("TZ", "UTC", 1);
  s.Updated = *lib::ParseRFC3339("2025-03-01T14:05:09+02:00");
  std::string bare = ui::testing::Plain(orviSessionDoc(s, {}));
  EXPECT_NE(bare.find("2025-03-01 12:05:09"), std::string::npos) << bare;
  // The plain rendering prints section titles in capitals, so "Messages" would pass here even if
  // the section were shown. The matching check below, with one message, proves that this spelling
  // is the right one.
  EXPECT_EQ(bare.find("MESSAGES"), std::string::npos) << bare;
  orvi::Message m;
  m.Role = "user";
  m.Content = "  hello \n";
  std::string with = ui::testing::Plain(orviSessionDoc(s, {m}));
  EXPECT_NE(with.find("MESSAGES"), std::string::npos) << with;
  EXPECT_TRUE(with.ends_with(" hello")) << with;  // the content's own blanks and line end are gone

  // A vendor path without any version still counts as not installed.
  std::string none = ui::testing::Plain(orviVersionDoc("", "", "/p/tessarin/vendor"));
  EXPECT_NE(none.find("Orvi isn't installed here"), std::string::npos) << none;
  EXPECT_NE(none.find("tessarin install orvi"), std::string::npos) << none;
  std::string some = ui::testing::Plain(orviVersionDoc("1.2.3", "", "/p/tessarin/vendor"));
  EXPECT_NE(some.find("(none)"), std::string::npos) << some;
  EXPECT_NE(some.find("1.2.3"), std::string::npos) << some;
}

}  // namespace
}  // namespace orvicmd
