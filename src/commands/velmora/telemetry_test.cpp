#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "commands/velmora/telemetry.h"
#include "lib/testutil.h"
#include "telemetrysettings/claude.h"
#include "ui/doc_testutil.h"

namespace velmoracmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Written without a trailing slash, the form in which the credential stores it. Tests that need
// another spelling add the slash themselves.
constexpr const char* kBase = "https://v.example/velmora";

// An error that is not a CLIError comes back as "uncoded: " and its message, so a failed
// comparison prints what went wrong.
std::string Code(const lib::Error& e) {
  const cli::CLIError* c = e.As<cli::CLIError>();
  return c ? c->Code : "uncoded: " + e.Message();
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  // Keeps the permission bits only and follows links. A missing file gives 0, which matches none
  // of the modes the tests expect.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Renders blocks as a document without styling, so tests can search for words whatever their
// colors.
std::string Plain(const std::vector<ui::Block>& blocks) {
  ui::Doc d;
  d.blocks = blocks;
  return ui::testing::Plain(d);
}

// A temporary home, the sign-in and Velmora replaced: each call is logged, and the mint
// answers with `answer`.
class Telemetry : public ::testing::Test {
 protected:
  // Must stay ahead of settings and cred: members are initialized in the order they are declared,
  // and both paths are built from it.
  lib::testing::TempDir home;
  fs::path settings = home.path() / ".claude/settings.json";
  fs::path cred = home.path() / ".config/velmora/telemetry.json";
  // Taken while the fixture is constructed, before SetUp replaces the entries, so it holds the
  // operations as they were.
  TelemetryOps saved = telemetryOps();
  std::string saved_home;
  std::unique_ptr<ui::testing::MemoryUI> ui;
  std::vector<std::string> calls;
  telemetryTarget target{kBase, "o1"};
  // A usable answer with no access token. Tests that want the access check and the arm request
  // must set AccessToken.
  mintResult answer{.RefreshToken = "R1", .CredentialID = "c1", .JTI = {}, .Scopes = {"mcp:telemetry"}, .AccessToken = {},
                    .AccessExpiresAt = 0, .RefusedScopes = {}};
  // Empty errors mean that the access check passes and the revocation is accepted.
  lib::Error access_error, revoke_error;
  bool signed_in = true, consent = true;
  int asked = 0;

  void SetUp() override {
    // HOME is pointed at the temporary directory, and the two variables below are cleared, so
    // nothing from the environment of the test run reaches the code under test.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.str().c_str(), 1);
    ::unsetenv("VELMORA_TELEMETRY_CREDENTIALS");
    ::unsetenv("VELMORA_ARM_FILE");
    // The lambdas hold a pointer to the fixture and read its members when called, so a test may
    // change signed_in, target or answer after SetUp.
    TelemetryOps& ops = telemetryOps();
    ops.human = [] { return true; };
    ops.consent = [this] {
      // Counted before answering, so a test can tell "asked and said no" from "not asked".
      ++asked;
      return consent;
    };
    // A fixed path makes the helper command in the settings predictable: "/opt/t/tessarin velmora
    // telemetry headers".
    ops.executable = []() -> lib::Result<std::string> { return std::string("/opt/t/tessarin"); };
    ops.target = [this](std::stop_token) -> lib::Result<telemetryTarget> {
      if (!signed_in) return lib::Fail(lib::Err("not signed in"));
      return target;
    };
    ops.mint = [this](std::stop_token, const std::string& base, const std::string& org) -> lib::Result<mintResult> {
      calls.push_back("mint " + base + " " + org);
      return answer;
    };
    ops.revoke = [this](std::stop_token, const std::string& base, const std::string& org, const std::string& id) {
      // Logged before the result is returned, so a refused revocation still shows up as sent.
      calls.push_back("revoke " + base + " " + org + " " + id);
      return revoke_error;
    };
    ops.access_check = [this](std::stop_token, const std::string&, const std::string& token) {
      calls.push_back("check " + token);
      return access_error;
    };
    ops.http_client = [this]() -> velmoratelemetry::Client {
      return [this](const httpc::Request& r) -> lib::Result<httpc::Response> {
        // Only method and address are logged; the reply is a 200 with an arm whatever is asked.
        calls.push_back(r.method + " " + r.url);
        httpc::Response ok;
        ok.status = 200;
        ok.body = R"({"arm":"on"})";
        return ok;
      };
    };
    // Points into the temporary home, so managed settings on the machine running the tests have no
    // influence.
    ops.managed_settings = [this] { return (home.path() / "managed.json").string(); };
    ui = std::make_unique<ui::testing::MemoryUI>();
  }
  void TearDown() override {
    ui.reset();
    // The replaced lambdas point at this fixture, which is about to be destroyed; leaving them in
    // place would let a later test call into freed memory.
    telemetryOps() = saved;
    ::setenv("HOME", saved_home.c_str(), 1);
  }
  void Put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the mode is set. Files come out as 0600; a test that needs another mode changes it
    // after Put.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string Get(const fs::path& p) { return lib::testing::ReadText(p.string()); }
  lib::json::Value Cred() {
    auto v = lib::json::Parse(Get(cred));
    EXPECT_TRUE(v);
    // On unreadable JSON the check above records the failure and a null value is returned, so the
    // test can go on without dereferencing nothing.
    return v ? *v : lib::json::Value();
  }
  std::string Out() { return lib::testing::WithoutEscapes(ui->out.str()); }
  lib::Error On(bool yes = false) { return runTelemetryOn({}, yes); }
};

TEST_F(Telemetry, OnRefusesAnAgentAndTouchesNothing) {
  // Even with yes given in advance the command is refused when no person is there, and the refusal
  // comes before any folder is made.
  telemetryOps().human = [] { return false; };
  EXPECT_EQ(Code(On(true)), "KQ-TELEMETRY-001");
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(Telemetry, OnRefusesABaseThatIsNotHTTPS) {
  // Three ways to fail: plain http, https with no host, and another scheme.
  for (const char* base : {"http://example.test/velmora", "https://", "ftp://x"}) {
    target.base = base;
    lib::Error e = On(true);
    EXPECT_EQ(Code(e), "KQ-TELEMETRY-003") << base;
    EXPECT_EQ(e.As<cli::CLIError>()->Title, std::string("The Velmora address is not https: ") + base);
  }
  // Checked after the loop, so it covers all three addresses: the base is judged before anything
  // is minted.
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(settings));
}

TEST_F(Telemetry, OnLeavesConflictingSettingsAlone) {
  // An exporter address that belongs to someone else. Turning telemetry on must not overwrite it.
  const std::string text = R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://other/"}})";
  Put(settings, text);
  lib::Error e = On();
  ASSERT_EQ(Code(e), "KQ-TELEMETRY-004");
  EXPECT_THAT(e.As<cli::CLIError>()->Detail,
              HasSubstr(R"(env.OTEL_EXPORTER_OTLP_ENDPOINT is "https://other/" (exports to another collector). Nothing was changed.)"));
  // The file is compared byte for byte, and the two checks below show that the conflict is found
  // before the question and before a mint, so no credential is left over.
  EXPECT_EQ(Get(settings), text);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Telemetry, OnThenAgainChangesNothing) {
  // With an access token the full path runs: mint, access check, then the request for the arm, as
  // the call log below confirms.
  answer.AccessToken = "A1";
  answer.AccessExpiresAt = 2000000000;
  ASSERT_FALSE(On());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"mint https://v.example/velmora o1", "check A1",
                                             "GET https://v.example/velmora/v1/token-efficiency/me/arm"}));
  EXPECT_THAT(Out(), HasSubstr("Claude Code will send Velmora"));
  EXPECT_THAT(Out(), HasSubstr("Token telemetry is on"));
  EXPECT_THAT(Out(), Not(HasSubstr("Backed up")));
  // Both files were newly made here, so they are readable and writable by the owner alone.
  EXPECT_EQ(Mode(settings), 0600u);
  EXPECT_EQ(Mode(cred), 0600u);
  // There was no settings file beforehand, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(settings.string() + ".bak-velmora"));
  auto c = Cred();
  EXPECT_EQ(c["refresh_token"], "R1");
  EXPECT_EQ(c["credential_id"], "c1");
  EXPECT_EQ(c["api_base"], kBase);
  EXPECT_EQ(c["org_id"], "o1");
  EXPECT_EQ(c["access_token"], "A1");
  EXPECT_EQ(c["access_expires_at_epoch"], 2000000000);
  // These are the env keys and the helper. The link hook is not in the list; off removes it
  // without a record, which is why OffRecordedKeyLists counts 16.
  EXPECT_EQ(c["claude_settings_keys"].size(), 15u);
  EXPECT_FALSE(c.contains("agents"));
  std::string s = Get(settings);
  EXPECT_TRUE(telemetrysettings::Configured(s, kBase).on);
  EXPECT_TRUE(telemetrysettings::LinkHookConfigured(s));
  EXPECT_THAT(s, HasSubstr(R"("otelHeadersHelper": "/opt/t/tessarin velmora telemetry headers")"));

  // The second run starts with an empty log and output but the same files. It must find everything
  // in place, ask nothing, send nothing and leave the settings text identical.
  calls.clear();
  ui->out.clear();
  ASSERT_FALSE(On());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(calls.empty());
  EXPECT_THAT(Out(), HasSubstr("Token telemetry is already on"));
  EXPECT_THAT(Out(), Not(HasSubstr("Claude Code will send")));
  EXPECT_EQ(Get(settings), s);
}

TEST_F(Telemetry, OnWithoutAnAccessTokenSkipsTheCheckAndTheArm) {
  ASSERT_FALSE(On(true));
  EXPECT_EQ(asked, 0);
  // The access check and the arm request both need the access token, so the mint is the only call
  // and no arm file appears below.
  EXPECT_EQ(calls, std::vector<std::string>{"mint https://v.example/velmora o1"});
  auto c = Cred();
  EXPECT_FALSE(c.contains("access_token"));
  EXPECT_FALSE(c.contains("access_expires_at_epoch"));
  EXPECT_FALSE(fs::exists(home.path() / ".claude/velmora-arm.json"));
}

TEST_F(Telemetry, OnSaidNoWritesNothing) {
  consent = false;
  // Saying no is a normal outcome and not an error. The question comes before the mint, so
  // declining leaves nothing to revoke.
  ASSERT_FALSE(On());
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(Out(), HasSubstr("Nothing changed"));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(cred));
}

TEST_F(Telemetry, MintThatFailsIsWithdrawn) {
  // Each case gives one mint answer and the exact calls that must follow. Whatever is wrong with
  // the answer, a credential that has an id is revoked again; with no id at all, as in "no id",
  // the mint stands alone in the log. In the second case the id is a blank, so the jti "j1" is
  // used instead.
  struct Case {
    const char* name;
    std::vector<std::string> scopes;
    std::string refresh, id, jti, access;
    int check_status;  // 0: the access check passes
    const char* code;
    std::vector<std::string> calls;
  } cases[] = {
      {"no scope", {"mcp:read"}, "R", "c/1 x", "", "", 0, "KQ-TELEMETRY-005",
       {"mint https://v.example/velmora o1", "revoke https://v.example/velmora o1 c/1 x"}},
      {"no refresh token, id from jti", {"mcp:telemetry"}, "", " ", "j1", "", 0, "KQ-TELEMETRY-005",
       {"mint https://v.example/velmora o1", "revoke https://v.example/velmora o1 j1"}},
      {"no id", {}, "R", "", "", "", 0, "KQ-TELEMETRY-005", {"mint https://v.example/velmora o1"}},
      {"seat refused", {"mcp:telemetry"}, "R", "c2", "", "A", 403, "KQ-TELEMETRY-007",
       {"mint https://v.example/velmora o1", "check A", "revoke https://v.example/velmora o1 c2"}},
      // Never checked, never kept: a token with a line break would be a header of its own.
      {"a token with a line break", {"mcp:telemetry"}, "R", "c3", "", "A\r\nX-Evil: 1", 0, "KQ-TELEMETRY-002",
       {"mint https://v.example/velmora o1", "revoke https://v.example/velmora o1 c3"}},
      {"an id with an escape", {"mcp:telemetry"}, "R", "c4\x1b[2J", "", "A", 0, "KQ-TELEMETRY-002",
       {"mint https://v.example/velmora o1", "revoke https://v.example/velmora o1 c4\x1b[2J"}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the log is emptied and both the answer and the access error
    // are set anew; otherwise the 403 of "seat refused" would carry over into the next case.
    calls.clear();
    answer = mintResult{.RefreshToken = c.refresh, .CredentialID = c.id, .JTI = c.jti, .Scopes = c.scopes,
                        .AccessToken = c.access, .AccessExpiresAt = 0, .RefusedScopes = {}};
    access_error = c.check_status ? lib::Error(velmoratelemetry::HTTPError(c.check_status)) : lib::Error();
    EXPECT_EQ(Code(On(true)), c.code) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    // A failed setup must leave neither file, since a credential or settings alone would show up
    // as half set up.
    EXPECT_FALSE(fs::exists(cred)) << c.name;
    EXPECT_FALSE(fs::exists(settings)) << c.name;
  }
}

TEST_F(Telemetry, OnKeepsTheSettingsModeAndOneBackup) {
  // Both numbers would change if they went through a double: 1.50 would lose its zero, and the
  // 23-digit one its last digits. They must come back as written.
  const std::string before = R"({"n": 1.50, "big": 12345678901234567890123})";
  Put(settings, before);
  ::chmod(settings.c_str(), 0640);
  ASSERT_FALSE(On(true));
  std::string after = Get(settings);
  EXPECT_THAT(after, HasSubstr("\"n\": 1.50"));
  EXPECT_THAT(after, HasSubstr("\"big\": 12345678901234567890123"));
  // The existing mode is kept and not tightened to 0600, and the backup below gets the same mode
  // as the original.
  EXPECT_EQ(Mode(settings), 0640u);
  fs::path bak = settings.string() + ".bak-velmora";
  EXPECT_EQ(Get(bak), before);
  EXPECT_EQ(Mode(bak), 0640u);
  EXPECT_THAT(Out(), HasSubstr("Backed up ~/.claude/settings.json to ~/.claude/settings.json.bak-velmora"));

  // A later change (the person took the helper out) keeps the first backup.
  auto v = lib::json::Parse(after, {.keep_number_text = true});
  // Without the helper the settings are incomplete, so the next run has to write again. The backup
  // must still hold the text from before the first run, not this in-between state.
  v->erase("otelHeadersHelper");
  Put(settings, lib::json::Dump(*v));
  ASSERT_FALSE(On(true));
  EXPECT_EQ(Get(bak), before);
  EXPECT_TRUE(telemetrysettings::Configured(Get(settings), kBase).on);
}

TEST_F(Telemetry, OnAndOffWriteALinkedSettingsFileThroughItsLink) {
  // ~/.claude/settings.json kept in a dotfiles folder.
  const fs::path kept = home.path() / "dotfiles/claude.json";
  // The real file lives elsewhere and gets its own mode below, so the test can tell writing
  // through the link from replacing it.
  Put(kept, R"({"theme":"dark"})");
  ::chmod(kept.c_str(), 0644);
  fs::create_directories(settings.parent_path());
  fs::create_symlink(kept, settings);
  ASSERT_FALSE(On(true));
  // Renaming a new file over the path would have turned the link into a regular file and left the
  // dotfiles copy out of date.
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_TRUE(telemetrysettings::Configured(Get(kept), kBase).on);
  EXPECT_EQ(Mode(kept), 0644u);
  // The backup sits next to the link, under the name the person knows, and holds the text of the
  // linked file.
  EXPECT_EQ(Get(settings.string() + ".bak-velmora"), R"({"theme":"dark"})");

  // A link to a file that is gone: refused with the reason, nothing made at its end.
  fs::remove(kept);
  // The backup and the credential of the first half are cleared, so the refusal below is not
  // affected by what that run left behind.
  fs::remove(settings.string() + ".bak-velmora");
  fs::remove(cred);
  lib::Error refused = On(true);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.Message(), HasSubstr(settings.string() + " is a symbolic link to " + kept.string() +
                                           ", which does not exist"));
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(Telemetry, RecordedKeysAreKeptOnceAndOnlyAsText) {
  // Three oddities in one file: a trailing slash on the base, which must still match the target; a
  // number in the key list; and a member that telemetry does not know.
  Put(cred, std::string(R"({"refresh_token":"R0","api_base":")") + kBase +
                R"(/","claude_settings_keys":["env.OTEL_LOGS_EXPORTER",7],"x_other":true})");
  Put(settings, R"({"env":{"OTEL_LOGS_EXPORTER":"none"}})");
  ASSERT_FALSE(On(true));
  EXPECT_TRUE(calls.empty());  // the credential is reused: nothing minted
  auto c = Cred();
  EXPECT_EQ(c["refresh_token"], "R0");
  // Members the command does not know survive when the credential file is rewritten.
  EXPECT_EQ(c["x_other"], true);
  auto keys = c["claude_settings_keys"];
  EXPECT_EQ(keys[0], "env.OTEL_LOGS_EXPORTER");
  // The key already on record is not added a second time and the 7 is dropped, so the count is the
  // same as after a fresh setup.
  EXPECT_EQ(keys.size(), 15u);
  for (const auto& k : keys) EXPECT_TRUE(k.is_string());
}

TEST_F(Telemetry, OnForAnotherOrganizationIsRefused) {
  Put(cred, std::string(R"({"refresh_token":"R0","api_base":")") + kBase + R"(","org_id":"o2"})");
  lib::Error e = On(true);
  ASSERT_EQ(Code(e), "KQ-TELEMETRY-008");
  EXPECT_THAT(e.As<cli::CLIError>()->Detail, HasSubstr("organization o2, and you are signed in to o1"));
  EXPECT_FALSE(fs::exists(settings));
}

TEST_F(Telemetry, AMintForANewBaseWithdrawsTheOldCredential) {
  Put(cred, R"({"refresh_token":"R0","api_base":"https://old.example/velmora","credential_id":"old","org_id":"o1",)"
            R"("claude_settings_keys":["env.OTEL_METRICS_EXPORTER"]})");
  ASSERT_FALSE(On(true));
  // The new credential is minted before the old one is revoked, and the revocation goes to the old
  // address with the old id.
  EXPECT_EQ(calls, (std::vector<std::string>{"mint https://v.example/velmora o1",
                                             "revoke https://old.example/velmora o1 old"}));
  auto c = Cred();
  EXPECT_EQ(c["credential_id"], "c1");
  EXPECT_EQ(c["api_base"], kBase);
  // What telemetry recorded for the old one still counts, so off removes it later.
  EXPECT_EQ(c["claude_settings_keys"][0], "env.OTEL_METRICS_EXPORTER");
}

TEST_F(Telemetry, OffWithNothingSet) {
  // With nothing on disk, off succeeds with a single block and sends no request.
  auto b = runTelemetryOff({});
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->size(), 1u);
  EXPECT_THAT(Plain(*b), HasSubstr("Token telemetry was not on"));
  EXPECT_THAT(Plain(*b), HasSubstr("nothing to change"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(Telemetry, OffTakesBackWhatOnAdded) {
  // A real run of on comes first, so the credential carries the recorded keys that off goes by.
  ASSERT_FALSE(On(true));
  Put(cred.string() + ".status", R"({"at":1})");
  Put(cred.string() + ".links.d/1-1.json", "{}");
  Put(cred.string() + ".contributions.d/1-1.json", "{}");
  Put(home.path() / ".claude/velmora-arm.json", R"({"arm":"on"})");
  // The person changed one value since: it stays.
  auto v = lib::json::Parse(Get(settings));
  (*v)["env"]["OTEL_METRICS_EXPORTER"] = "prometheus";
  (*v)["mine"] = 1;
  // The edited file now holds one telemetry key with a value that on did not write and one key
  // that has nothing to do with telemetry. Both must survive.
  Put(settings, lib::json::Dump(*v));
  calls.clear();
  auto b = runTelemetryOff({});
  ASSERT_TRUE(b) << b.error().Message();
  std::string text = Plain(*b);
  EXPECT_THAT(text, HasSubstr("Token telemetry is off"));
  EXPECT_THAT(text, HasSubstr("15 keys removed"));  // 13 env keys, the helper and the hook
  EXPECT_THAT(text, HasSubstr("deleted"));
  EXPECT_THAT(text, HasSubstr("· revoked"));
  EXPECT_EQ(calls, std::vector<std::string>{"revoke https://v.example/velmora o1 c1"});
  // The exact text shows that env stays because it still has a member, and that the emptied hook
  // structure is gone altogether.
  EXPECT_EQ(Get(settings), "{\n  \"env\": {\n    \"OTEL_METRICS_EXPORTER\": \"prometheus\"\n  },\n  \"mine\": 1\n}\n");
  for (const char* gone : {"", ".status", ".lock", ".links.d"}) EXPECT_FALSE(fs::exists(cred.string() + gone)) << gone;
  EXPECT_FALSE(fs::exists(home.path() / ".claude/velmora-arm.json"));
  // Contributions are kept, although the folder sits beside the files that off deletes.
  EXPECT_TRUE(fs::exists(cred.string() + ".contributions.d/1-1.json"));
}

TEST_F(Telemetry, OffRevokeOutcomes) {
  // Four reasons why the credential may stay valid at Velmora. The last two share a message, but
  // only "refused" sends a request; the plain http address is turned down before anything goes
  // out.
  struct Case {
    const char* name;
    std::string credential;
    bool signed_in;
    bool refuse;
    const char* row;
    bool revoke_sent;
  } cases[] = {
      {"no id", R"({"refresh_token":"R","api_base":"https://v.example/velmora"})", true, false,
       "(no id on file): revoke it in Velmora settings, MCP tokens", false},
      {"not signed in", R"({"refresh_token":"R","api_base":"https://v.example/velmora","credential_id":"c"})", false,
       false, "(not signed in): it expires after 90 days unused, or revoke it in Velmora settings, MCP tokens", false},
      {"refused", R"({"refresh_token":"R","api_base":"https://v.example/velmora","credential_id":"c"})", true, true,
       "(Velmora did not accept the request): revoke it in Velmora settings, MCP tokens", true},
      {"plain http", R"({"refresh_token":"R","api_base":"http://v.example/velmora","credential_id":"c"})", true,
       false, "(Velmora did not accept the request): revoke it in Velmora settings, MCP tokens", false},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Off deletes the credential, so it is written again for each case.
    Put(cred, c.credential);
    signed_in = c.signed_in;
    revoke_error = c.refuse ? lib::Err("DELETE /v1/mcp-tokens/c: 500 x") : lib::Error();
    auto b = runTelemetryOff({});
    // A failed revocation does not fail the command. The local credential is deleted all the same,
    // and the row tells the person how to revoke it by hand.
    ASSERT_TRUE(b) << c.name;
    std::string text = Plain(*b);
    EXPECT_THAT(text, HasSubstr("· not revoked")) << c.name;
    EXPECT_THAT(text, HasSubstr(c.row)) << c.name;
    EXPECT_EQ(!calls.empty(), c.revoke_sent) << c.name;
    EXPECT_FALSE(fs::exists(cred)) << c.name;
  }
}

TEST_F(Telemetry, OffRecordedKeyLists) {
  // Builds complete settings without running on, so no key list is recorded and each half can
  // bring its own credential file.
  std::string on = telemetrysettings::MergeLinkHook(telemetrysettings::Merge("", kBase, "/t velmora telemetry headers")->text,
                                                    "/t velmora telemetry link")
                       ->text;
  // No list (an older tool): every key that holds our value; an empty list: only the hook.
  Put(settings, on);
  Put(cred, std::string(R"({"refresh_token":"R","credential_id":"c","api_base":")") + kBase + "\"}");
  auto all = runTelemetryOff({});
  ASSERT_TRUE(all);
  // All recorded kinds go: the env keys, the helper and the hook. Nothing else was in the file, so
  // an empty object remains.
  EXPECT_THAT(Plain(*all), HasSubstr("16 keys removed"));
  EXPECT_EQ(Get(settings), "{}\n");

  Put(settings, on);
  // An empty list is not the same as a missing one: it says that telemetry added no keys, so the
  // settings stay configured and only the hook is removed.
  Put(cred, std::string(R"({"refresh_token":"R","credential_id":"c","claude_settings_keys":[],"api_base":")") + kBase +
                "\"}");
  auto hook = runTelemetryOff({});
  ASSERT_TRUE(hook);
  EXPECT_THAT(Plain(*hook), HasSubstr("1 key removed"));
  EXPECT_TRUE(telemetrysettings::Configured(Get(settings), kBase).on);
  EXPECT_FALSE(telemetrysettings::LinkHookConfigured(Get(settings)));
}

TEST_F(Telemetry, OffStopsOnBrokenSettingsBeforeDeleting) {
  // An array parses as JSON but cannot hold settings, and is refused with the same message as
  // broken text.
  Put(settings, "[1]");
  Put(cred, R"({"refresh_token":"R","credential_id":"c"})");
  auto b = runTelemetryOff({});
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().Message(), HasSubstr("settings.json: settings are not valid JSON"));
  // Had the credential been deleted or revoked first, the settings would be left pointing at a
  // helper without one.
  EXPECT_TRUE(fs::exists(cred));
  EXPECT_TRUE(calls.empty());
}

TEST_F(Telemetry, StatusOfNothing) {
  telemetryStatusJSON s = telemetryStatus(home.str());
  s.Usage = usageOff();
  // Comparing the whole text fixes the member order and also shows which members are left out when
  // there is nothing to say, such as org_id, api_base and arm.
  EXPECT_EQ(lib::json::Dump(s.JSON()),
            R"({"session_facts_on":false,"on":false,"settings_configured":false,"logs_configured":false,)"
            R"("link_hook":false,"settings_path":")" + settings.string() + R"(","credential":false,"credential_path":")" +
                cred.string() + R"(","usage":{"days":7,"available":false,"unavailable_reason":"telemetry is off"}})");
  std::string text = Plain(s.blocks());
  EXPECT_THAT(text, HasSubstr("Token telemetry off"));
  EXPECT_THAT(text, HasSubstr("YOUR NUMBERS · LAST 7 DAYS"));  // section titles show in capitals
  EXPECT_THAT(text, HasSubstr("telemetry is off"));
  EXPECT_THAT(text, HasSubstr("tessarin velmora telemetry on"));
  EXPECT_THAT(text, Not(HasSubstr("Setup")));
}

TEST_F(Telemetry, StatusHalfSetUpWithAFailedHelperAndANumericArm) {
  // Without a credential the settings are compared with the team's base.
  Put(home.path() / ".tessarin/guard/team.json", std::string(R"({"org":"o1","api":")") + kBase + "/\"}");
  // The settings name the base without a slash while the team file has one, so this also depends
  // on the trailing slash being ignored.
  Put(settings, telemetrysettings::Merge("", kBase, "/t velmora telemetry headers")->text);
  Put(cred.string() + ".status", R"({"at":1700000000.5,"ok":false,"error":"network error"})");
  Put(home.path() / ".claude/velmora-arm.json", R"({"arm":2.5,"fetched_at":1700000000})");
  telemetryStatusJSON s = telemetryStatus(home.str());
  EXPECT_TRUE(s.SettingsOn);
  // The settings are right, but without a credential the setup is incomplete, hence "half set up"
  // below.
  EXPECT_FALSE(s.On);
  // The half second in the status file is dropped.
  EXPECT_EQ(s.LastRun, "2023-11-14T22:13:20Z");
  ASSERT_TRUE(s.LastRunOK);
  EXPECT_FALSE(*s.LastRunOK);
  EXPECT_EQ(s.Arm, "2.5");
  EXPECT_EQ(s.ArmFetchedAt, "2023-11-14T22:13:20Z");
  auto j = s.JSON();
  EXPECT_EQ(j["last_headers_ok"], false);
  EXPECT_EQ(j["otel_headers_helper"], "/t velmora telemetry headers");
  std::string text = Plain(s.blocks());
  EXPECT_THAT(text, HasSubstr("Token telemetry half set up"));
  EXPECT_THAT(text, HasSubstr("missing"));
  EXPECT_THAT(text, HasSubstr("failed"));
  EXPECT_THAT(text, HasSubstr("network error"));
  EXPECT_THAT(text, HasSubstr("finish setting it up"));
  EXPECT_THAT(text, HasSubstr("· fetched "));

  // An arm whose fetch time is unknown shows without one.
  for (const char* arm : {R"({"arm":"on"})", R"({"arm":"on","fetched_at":"soon"})", R"({"arm":"on","fetched_at":0})"}) {
    // The three files have no fetch time, a text in its place, and zero. None may produce a date,
    // and zero in particular must not show as 1970.
    Put(home.path() / ".claude/velmora-arm.json", arm);
    auto unknown = telemetryStatus(home.str());
    EXPECT_EQ(unknown.Arm, "on") << arm;
    std::string shown = Plain(unknown.blocks());
    EXPECT_THAT(shown, Not(HasSubstr("fetched"))) << arm << "\n" << shown;
  }

  // "ok" is true here, but a time of 0 means no run, so the result is ignored.
  Put(cred.string() + ".status", R"({"at":0,"ok":true})");
  auto never = telemetryStatus(home.str());
  EXPECT_FALSE(never.LastRunOK);
  EXPECT_FALSE(never.JSON().contains("last_headers_run"));
  EXPECT_THAT(Plain(never.blocks()), HasSubstr("has not run yet"));
}

TEST_F(Telemetry, StatusOrganizationOfTheTeam) {
  // The credential belongs to o1 and the team file says o2; both are known, so the mismatch is
  // reported.
  Put(cred, R"({"refresh_token":"R","org_id":"o1","api_base":"https://v.example/velmora"})");
  Put(home.path() / ".tessarin/guard/team.json", R"({"org":"o2","api":"https://v.example/velmora"})");
  auto s = telemetryStatus(home.str());
  EXPECT_EQ(s.OrgMismatch, "o2");
  EXPECT_EQ(s.JSON()["signed_in_org_id"], "o2");
  EXPECT_THAT(Plain(s.blocks()), HasSubstr("you are signed in to o2"));
}

TEST_F(Telemetry, OverridesOfManagedAndProjectSettings) {
  fs::path project = home.path() / "work/repo";
  // Makes repo the project root. The lookup below starts two levels deeper and has to climb up to
  // it.
  fs::create_directories(project / ".git");
  fs::create_directories(project / "sub/deeper");
  Put(project / ".claude/settings.local.json", R"({"env":{"OTEL_LOG_USER_PROMPTS":"1"}})");
  Put(home.path() / "managed.json", R"({"env":{"OTEL_LOGS_EXPORTER":"none"}})");
  // The managed file comes first in the result although it was written last. The project has no
  // settings.json, which is passed over silently.
  auto o = telemetryOverrides(settings.string(), (project / "sub/deeper").string(), (home.path() / "managed.json").string());
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].Path, (home.path() / "managed.json").string());
  EXPECT_EQ(o[0].Set, std::vector<std::string>{R"(OTEL_LOGS_EXPORTER is "none")"});
  EXPECT_EQ(o[1].Path, (project / ".claude/settings.local.json").string());
  EXPECT_EQ(o[1].Set, std::vector<std::string>{R"(OTEL_LOG_USER_PROMPTS is "1")"});

  // From the home directory the project files are the user's own settings.
  Put(settings, R"({"env":{"OTEL_LOG_USER_PROMPTS":"1"}})");
  // Home holds .claude, so it is its own project root, and its settings.json is the user file that
  // is left out. The empty managed path is skipped too.
  EXPECT_TRUE(telemetryOverrides(settings.string(), home.str(), "").empty());
  EXPECT_EQ(projectRoot("/"), "/");
}

TEST_F(Telemetry, OfflineTargetIsTheTeamsBaseElseTheDefault) {
  // No team file exists yet, so the built-in address is used. The cases below show that a team
  // address loses all its trailing slashes and that an empty one counts as none.
  EXPECT_EQ(*telemetryTargetOffline(), "https://api.tessarin.dev/velmora");
  Put(home.path() / ".tessarin/guard/team.json", R"({"org":"o1","api":"https://t.example/velmora//"})");
  EXPECT_EQ(*telemetryTargetOffline(), "https://t.example/velmora");
  Put(home.path() / ".tessarin/guard/team.json", R"({"org":"o1","api":""})");
  EXPECT_EQ(*telemetryTargetOffline(), "https://api.tessarin.dev/velmora");
}

TEST_F(Telemetry, AlwaysShownDocumentsShowWhenQuiet) {
  // The first UI is destroyed before the quiet one is made, so the two do not exist at the same
  // time.
  ui.reset();
  ui = std::make_unique<ui::testing::MemoryUI>(/*quiet=*/true);
  renderDocAlways({ui::Status{ui::Level::None, "Token telemetry off", ""}});
  EXPECT_THAT(Out(), HasSubstr("Token telemetry off"));
}

TEST(TelemetryText, ThousandsAndReasons) {
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(-1000), "-1,000");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(0), "0");
  // The one value whose negation does not fit in int64_t.
  EXPECT_EQ(thousands(INT64_MIN), "-9,223,372,036,854,775,808");
  // The same 401 gives two texts: with getting_token the credential itself is dead, without it the
  // access token merely needs renewing.
  EXPECT_EQ(usageReason(velmoratelemetry::HTTPError(401), true, false),
            "Velmora refused the telemetry credential (HTTP 401): the credential no longer works; run tessarin "
            "velmora telemetry off, then on");
  EXPECT_EQ(usageReason(velmoratelemetry::HTTPError(401), false, false),
            "Velmora refused the access token (HTTP 401); the next helper run gets a new one");
  EXPECT_EQ(usageReason(velmoratelemetry::HTTPError(404), false, false),
            "this Velmora does not report them yet (HTTP 404)");
  EXPECT_EQ(usageReason(velmoratelemetry::HTTPError(502), false, false),
            "Velmora could not report them right now (HTTP 502)");
  // An error without an HTTP status: the time limit takes precedence over the error's own message,
  // which shows when the limit was not hit.
  EXPECT_EQ(usageReason(lib::Err("network error"), false, true), "Velmora did not answer in time");
  EXPECT_EQ(usageReason(lib::Err("network error"), false, false), "network error");
  EXPECT_EQ(localTime("not a time"), "not a time");
}

TEST(TelemetryText, UsageSection) {
  telemetryUsageJSON u;
  u.Available = true;
  u.Sessions = 3;
  // The four counts are input, output, cache read and cache creation; the last is shown as "cache
  // write".
  u.Tokens = telemetryUsageJSON::tokens{1234567, 2, 3, 4};
  std::string text = Plain({*usageBlock(u)});
  EXPECT_THAT(text, HasSubstr("1,234,567 input · 2 output · 3 cache read · 4 cache write"));
  EXPECT_THAT(text, Not(HasSubstr("API-equivalent")));
  u.APIEquivalentUSD = 12.345;
  // Rounded to cents on screen, while the JSON below keeps 12.345.
  EXPECT_THAT(Plain({*usageBlock(u)}), HasSubstr("$12.35 API-equivalent"));
  EXPECT_EQ(lib::json::Dump(u.JSON()),
            R"({"days":7,"available":true,"completed_sessions":3,"tokens":{"input":1234567,"output":2,"cache_read":3,)"
            R"("cache_creation":4},"api_equivalent_value_usd":12.345})");
  // Tokens and value are still set, yet a count of 0 alone selects the "none completed" row.
  u.Sessions = 0;
  EXPECT_THAT(Plain({*usageBlock(u)}), HasSubstr("none completed yet"));
  EXPECT_FALSE(usageBlock(std::nullopt));
}

// The question reads one line of standard input.
TEST(TelemetryConsent, Answers) {
  // Blanks around the answer and its case do not matter, and text after the first line is ignored.
  // The answer must be exactly y or yes, so "ye" and "yes please" mean no, as does an empty line
  // or no input at all.
  struct Case {
    const char* typed;
    bool yes;
  } cases[] = {{"y\n", true},   {" Y \n", true}, {"yes\nmore", true}, {"YES\n", true}, {"y", true},
               {"ye\n", false}, {"yes please\n", false}, {"\n", false}, {"", false}};
  // A copy of the real standard input, put back after the loop.
  int saved = ::dup(STDIN_FILENO);
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The answer is small enough for the pipe to hold, so writing before anyone reads does not
    // block. The write end is then closed, which lets "y" without a newline and the empty input
    // reach end of file instead of waiting.
    ASSERT_EQ(::write(p[1], c.typed, std::strlen(c.typed)), static_cast<ssize_t>(std::strlen(c.typed)));
    ::close(p[1]);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
    EXPECT_EQ(confirmTelemetry(), c.yes) << c.typed;
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

// The minted tokens go into headers and the id into an address and the file: an answer
// with a control character in any of them is no credential to keep.
TEST(MintResult, ATokenOrIdWithAControlCharacterIsUnsendable) {
  // Sets all four checked members to ordinary values, including the characters - _ = and the dots
  // of a token, which must not be rejected.
  const std::string good = R"("refresh_token":"YWJj-_==","credential_id":"c-1","jti":"j-1","scopes":["mcp:telemetry"],)"
                           R"("access_token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1In0.c2ln","access_expires_at":1)";
  auto ok = decodeMintResult(lib::json::Parse("{" + good + "}").value());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(ok->Unsendable());
  // One member at a time is spoiled while the others stay good, so the message has to name the
  // right one.
  for (const char* key : {"refresh_token", "access_token", "credential_id", "jti"}) {
    // The raw strings hand JSON escapes to the parser, which turns them into real characters: a
    // line break, a NUL, an escape, and U+0085, a control character outside ASCII.
    for (const char* bad : {R"(v\r\nX-Evil: 1)", R"(v\u0000)", R"(v\u001b[0m)", R"(v\u0085)"}) {
      // The later member wins in the map the answer is read into.
      auto got = decodeMintResult(lib::json::Parse("{" + good + ",\"" + key + "\":\"" + bad + "\"}").value());
      // Decoding accepts such an answer; Unsendable is the step that turns it down, so callers
      // must ask it before using the values.
      ASSERT_TRUE(got) << key << " " << bad;
      EXPECT_EQ(got->Unsendable().Message(), std::string("the answer's ") + key + " holds a control character");
    }
  }
}

}  // namespace
}  // namespace velmoracmd
