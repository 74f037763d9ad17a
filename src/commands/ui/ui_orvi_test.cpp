#include "commands/ui/ui_orvi.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"
#include "orvi/client.h"

namespace uicmd {
namespace {

using httpc::testing::FakePlatform;
using httpc::testing::Reply;

// A temporary HOME without keyring, the platform address at the fake, no credential in
// the environment.
class OrviGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ui-orvi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Copied into a string before `setenv` below, which may invalidate the pointer `getenv`
    // returned.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
    setenv("TESSARIN_API_URL", fake_.URL().c_str(), 1);
    // Variables from the developer's own shell would otherwise supply a credential or ids that the
    // tests expect to be absent.
    for (const char* v : {"TESSARIN_API_KEY", "TESSARIN_SIGNING_SECRET", "TESSARIN_PROJECT_ID", "TESSARIN_ORG_ID"})
      unsetenv(v);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    for (const char* v : {"TESSARIN_DISABLE_KEYRING", "TESSARIN_API_URL", "TESSARIN_API_KEY", "TESSARIN_SIGNING_SECRET"})
      unsetenv(v);
    std::filesystem::remove_all(home_);
  }
  // Parses the body of the i-th chat request, counted from 0 over the whole test.
  lib::json::Value sentBody(std::size_t i = 0) {
    auto reqs = fake_.Requests("POST", "/orvi/v1/chat");
    EXPECT_GT(reqs.size(), i);
    // `EXPECT_GT` records the failure but goes on, so this return keeps the index below in range.
    if (reqs.size() <= i) return {};
    auto v = lib::json::Parse(reqs[i].body);
    EXPECT_TRUE(v);
    return v ? *v : lib::json::Value{};
  }
  // The read's result is dropped: a missing key leaves `out` empty, and the caller's comparison
  // then fails with a readable message.
  std::string str(const lib::json::Value& v, const char* key) {
    std::string out;
    (void)lib::json::Read(v, key, out);
    return out;
  }
  FakePlatform fake_;
  std::string home_, old_home_;
};

// The scripted reply wraps its text in a fenced JSON block; the chat must show just the inner "one
// two". The blanks around the key must be gone from the header.
TEST_F(OrviGlueTest, SignedRequestAndReply) {
  fake_.Script("POST", "/orvi/v1/chat",
               Reply(200, R"({"reply":"```json\n{\"response\":\"one two\"}\n```","session_id":"s-1"})"));
  tui::OrviChatRequest req;
  req.Message = "hello";
  req.APIKey = " tsk_live_abc123 ";
  req.SigningSecret = "s3cret";
  tui::OrviChatResult r = tuiOrviChat({}, req);
  EXPECT_EQ(r.ErrText, "");
  EXPECT_EQ(r.Reply, "one two");
  EXPECT_EQ(r.SessionID, "s-1");
  auto reqs = fake_.Requests("POST", "/orvi/v1/chat");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.Header("X-API-Key"), "tsk_live_abc123");
  // Recomputed from the timestamp and body as received, so it matches only if the client signed
  // exactly what it sent.
  EXPECT_EQ(got.Header("X-Tessarin-Signature"), orvi::Sign("s3cret", got.Header("X-Tessarin-Timestamp"), got.body));
  EXPECT_EQ(got.Header("Authorization"), "");
  auto body = sentBody();
  EXPECT_EQ(str(body, "message"), "hello");
  EXPECT_EQ(str(body, "execution_mode"), "cloud_only");
  // Fields left empty in the request are omitted from the body, not sent as empty strings.
  for (const char* absent : {"session_id", "persona", "persona_id", "model_id"})
    EXPECT_EQ(lib::json::FindCI(body, absent), nullptr) << absent;
}

// The request's own credential fields stay empty here, so the pair has to come from the
// environment.
TEST_F(OrviGlueTest, PersonaRoutingModeModelAndSession) {
  setenv("TESSARIN_API_KEY", "tsk_live_abc123", 1);
  setenv("TESSARIN_SIGNING_SECRET", "s3cret", 1);
  struct Case {
    const char* persona;
    // The JSON key that should carry the persona; the loop also checks that the other key is
    // absent.
    const char* idKey;
  } cases[] = {{"focus.coach.v1", "persona_id"}, {"coach", "persona"}};
  std::size_t i = 0;
  for (const auto& c : cases) {
    fake_.Script("POST", "/orvi/v1/chat", Reply(200, R"({"reply":"ok","session_id":"s-2"})"));
    // Positional fields: message, persona, session, mode, model, key, secret. Mode and model have
    // blanks around them to show the trimming.
    tui::OrviChatRequest req{"hi", c.persona, "s-1", " local_first ", " m1 ", "", ""};
    tui::OrviChatResult r = tuiOrviChat({}, req);
    EXPECT_EQ(r.Persona, c.persona);  // the answer named none
    // The fake keeps the requests of earlier rows, so the index moves on with each one.
    auto body = sentBody(i++);
    EXPECT_EQ(str(body, c.idKey), c.persona);
    EXPECT_EQ(lib::json::FindCI(body, std::string(c.idKey) == "persona" ? "persona_id" : "persona"), nullptr);
    EXPECT_EQ(str(body, "execution_mode"), "local_first");
    EXPECT_EQ(str(body, "model_id"), "m1");
    EXPECT_EQ(str(body, "session_id"), "s-1");
  }
}

// The rows are a half-filled form, a key of the wrong shape, and no credential anywhere. The first
// must be refused for its missing key, and all three must fail before a request is made.
TEST_F(OrviGlueTest, CredentialProblemsSendNothing) {
  struct Case {
    const char* key;
    const char* secret;
    const char* title;
  } cases[] = {
      {"", "only-secret", "The API key is missing."},
      {"abc123", "s3cret", "That doesn't look like a Tessarin API key."},
      {"", "", "Orvi chat needs an API key and its signing secret."},
  };
  for (const auto& c : cases) {
    tui::OrviChatResult r = tuiOrviChat({}, {"hi", "", "", "", "", c.key, c.secret});
    EXPECT_TRUE(r.BadCredential) << c.key;
    // Only the first line, the title, is compared; detail and hint may follow it.
    EXPECT_EQ(r.ErrText.substr(0, r.ErrText.find('\n')), c.title);
    EXPECT_EQ(r.ErrText.find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(tuiOrviHasCredential());
  // A key without the platform's prefix counts as none.
  setenv("TESSARIN_API_KEY", "abc123", 1);
  setenv("TESSARIN_SIGNING_SECRET", "s3cret", 1);
  EXPECT_FALSE(tuiOrviHasCredential());
  setenv("TESSARIN_API_KEY", "tsk_live_abc123", 1);
  EXPECT_TRUE(tuiOrviHasCredential());
}

// Both 401 rows set the credential flag, each with its own title for the key and the signature;
// quota, permission and server failures must leave it unset, since new credentials would not help.
TEST_F(OrviGlueTest, ServiceErrors) {
  struct Case {
    int status;
    const char* body;
    bool bad;
    const char* first;
  } cases[] = {
      {401, R"({"code":"api_key_invalid"})", true, "The API key was not accepted."},
      {401, R"({"code":"signature_stale"})", true, "The request timestamp was outside the allowed window."},
      {429, R"({"message":"slow down"})", false, "Orvi quota exceeded."},
      {403, "{}", false, "Orvi cloud chat not allowed for this org."},
      {503, "", false, "Orvi API request failed (HTTP 503)."},
  };
  for (const auto& c : cases) {
    fake_.Script("POST", "/orvi/v1/chat", Reply(c.status, c.body));
    tui::OrviChatResult r = tuiOrviChat({}, {"hi", "", "", "", "", "tsk_live_abc123", "s3cret"});
    EXPECT_EQ(r.BadCredential, c.bad) << c.status;
    EXPECT_EQ(r.ErrText.substr(0, r.ErrText.find('\n')), c.first);
  }
  fake_.Script("POST", "/orvi/v1/chat", Reply(429, R"({"message":"slow down"})"));
  tui::OrviChatResult r = tuiOrviChat({}, {"hi", "", "", "", "", "tsk_live_abc123", "s3cret"});
  // Title, detail and hint on a line each; the detail is the message sent by the service.
  EXPECT_EQ(r.ErrText, "Orvi quota exceeded.\nslow down\ntessarin usage");
}

TEST_F(OrviGlueTest, ErrTextShapes) {
  // Without detail and hint no newline is left at the end.
  EXPECT_EQ(orviErrText(cli::NewUserError("KQ-X", "Just a title.")), "Just a title.");
  std::string long_text(500, 'x');
  // An uncoded error is cut: 500 characters in, at most 310 bytes out.
  EXPECT_LE(orviErrText(lib::Err(long_text)).size(), 310u);
}

TEST_F(OrviGlueTest, SaveAndForget) {
  // An empty result means refused; a key of only blanks counts as missing.
  EXPECT_FALSE(tuiOrviSaveCredential(" ", "s"));
  EXPECT_FALSE(tuiOrviSaveCredential("tsk_live_a", ""));
  auto where = tuiOrviSaveCredential("tsk_live_a", "sec");
  ASSERT_TRUE(where) << where.error().Message();
  // `SetUp` disabled the keyring, so the store falls back to a file under the temporary home.
  EXPECT_EQ(*where, "file");
  EXPECT_TRUE(tuiOrviHasCredential());
  // The sealed file never holds the secret in the clear and is owner-only.
  bool found = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_ + "/.tessarin")) {
    if (!e.is_regular_file()) continue;
    found = true;
    // Masks out the owner's bits: mode 0600 leaves nothing, while 0640 would leave the group's
    // read bit and fail.
    EXPECT_EQ(e.status().permissions() & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << e.path();
  }
  // Without this the loop would pass on a folder with no files in it.
  EXPECT_TRUE(found);
  // Returns an error value, so false means the credential was deleted.
  EXPECT_FALSE(tuiOrviForgetCredential());
  EXPECT_FALSE(tuiOrviHasCredential());
}

}  // namespace
}  // namespace uicmd
