// tessarin velmora telemetry on --agents and off through the program: Codex, Gemini CLI
// and Qwen Code settings in a temporary home, pointed at the loopback proxy, with a fake
// `codex` on the search path for Codex's own check, a CI-token sign-in and a fake
// Velmora over HTTPS.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "velmora_host.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Named, not anonymous: the e2e files are compiled in batches.
namespace telemetry_agents {

// The mode is set after the text is written, and it replaces whatever mode an existing file had.
// The default is 0600; a script needs owner_all to be runnable.
void WriteText(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// Terminal output as one line of words, without its colours: blocks wrap at the
// terminal's width.
std::string OneLine(const std::string& painted) {
  std::string s;
  for (std::size_t i = 0; i < painted.size(); ++i) {
    // A colour sequence runs from ESC and "[" to the next "m", and i is left on that "m" for the
    // loop to step over: "\x1b[1mOK\x1b[0m" gives "OK". If no "m" follows, the rest of the text is
    // dropped.
    if (painted[i] == '\x1b' && i + 1 < painted.size() && painted[i + 1] == '[') {
      std::size_t m = painted.find('m', i);
      if (m == std::string::npos) break;
      i = m;
      continue;
    }
    s += painted[i];
  }
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // Blanks are collapsed after the colours are gone, so spaces on both sides of a colour
      // change still become one.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

long long Seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compared byte for byte with the written file, so markers, comments, blank lines and the last
// line break all count.
const std::string kCodexBlock =
    "# >>> tessarin velmora telemetry >>>\n"
    "# Added by `tessarin velmora telemetry on`. Remove with `off`.\n"
    "# The endpoint is this machine's Velmora proxy: it holds no token.\n"
    "[otel]\n"
    "log_user_prompt = false\n"
    "log_agent_responses = false\n"
    "\n"
    "[otel.exporter.otlp-http]\n"
    "endpoint = \"http://127.0.0.1:4318/v1/logs\"\n"
    "protocol = \"binary\"\n"
    "\n"
    "[otel.metrics_exporter.otlp-http]\n"
    "endpoint = \"http://127.0.0.1:4318/v1/metrics\"\n"
    "protocol = \"binary\"\n"
    "# <<< tessarin velmora telemetry <<<\n";

// The declaration order matters: velmora is built from ca, and api asks velmora for its URL. SetUp
// signs in and scripts the replies, so each test starts as a signed-in member of org o1.
class TelemetryAgents : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path ca = home / "ca.pem";
  e2e::FakeVelmora velmora{ca};
  fs::path cred = home / ".config/velmora/telemetry.json";
  fs::path codex = home / ".codex/config.toml";
  fs::path gemini = home / ".gemini/settings.json";
  fs::path bin = home / "bin";
  std::string api = velmora.URL() + "/velmora";

  void SetUp() override {
    // Codex's check runs this instead of any codex on the machine; it records its home.
    FakeCodex("echo \"$CODEX_HOME\" > \"" + (home / "codex-home").string() + "\"; exit 0");
    // The token's issue time is the current time, so it is fresh whenever the test runs.
    std::string jwt = httpc::testing::MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"o1","iat":)" +
                                              std::to_string(Seconds()) + "}");
    auto r = Run({"login", "--ci-token", jwt});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The team's api value leads the program to the fake server; without it the scripted replies
    // below would not be reached.
    WriteText(home / ".tessarin/guard/team.json", R"({"org":"o1","api":")" + api + R"("})");
    // The mint succeeds with an access token that lasts another hour, the arm lookup allows
    // telemetry, and the delete lets "off" revoke c1.
    velmora.Script("POST /velmora/v1/mcp-tokens", 200,
                   R"({"refresh_token":"R1","credential_id":"c1","scopes":["mcp:telemetry"],"access_token":"A1",)"
                   R"("access_expires_at":)" + std::to_string(Seconds() + 3600) + "}");
    velmora.Script("GET /velmora/v1/token-efficiency/me/arm", 200, R"({"arm":"on"})");
    velmora.Script("DELETE /velmora/v1/mcp-tokens/c1", 204, "");
  }
  // Calling this again replaces the script, so a test can change how codex behaves between two
  // runs.
  void FakeCodex(const std::string& body) {
    WriteText(bin / "codex", "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  }
  std::map<std::string, std::string> Env() const {
    // getenv returns null when PATH is unset, and adding a null pointer to a string is undefined,
    // so a fixed path stands in. The fake directory goes first to hide a real codex.
    const char* path = std::getenv("PATH");
    return {{"SSL_CERT_FILE", ca.string()},
            {"TESSARIN_DISABLE_KEYRING", "1"},
            {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  e2e::Result Run(const std::vector<std::string>& args) {
    e2e::Options o;
    o.env = Env();
    return e2e::Run(home, args, o);
  }
  e2e::Result AtTerminal(const std::vector<std::string>& args) { return e2e::RunAtTerminal(home, home, args, Env()); }
};

TEST_F(TelemetryAgents, OnSetsUpTheChosenAgentsAndOffTakesThemOut) {
  auto r = AtTerminal({"velmora", "telemetry", "on", "--yes", "--agents", "codex,gemini"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string w = OneLine(r.out);
  EXPECT_THAT(w, HasSubstr("Codex CLI set up ~/.codex/config.toml"));
  EXPECT_THAT(w, HasSubstr("Gemini CLI set up ~/.gemini/settings.json"));
  EXPECT_THAT(w, HasSubstr("tessarin velmora telemetry proxy"));
  EXPECT_EQ(e2e::Read(codex), kCodexBlock);
  // The fake wrote down the CODEX_HOME it was given, which proves that the check ran against the
  // configuration in this home. echo adds the line break.
  EXPECT_EQ(e2e::Read(home / "codex-home"), (home / ".codex").string() + "\n");
  std::string settings = e2e::Read(gemini);
  // Compared as parsed values, so key order and spacing are free here; the next check still wants
  // a final line break.
  EXPECT_EQ(e2e::ParseJSON(settings), e2e::ParseJSON(R"({"telemetry":{"enabled":true,"logPrompts":false,)"
                                                     R"("otlpEndpoint":"http://127.0.0.1:4318","otlpProtocol":"http"}})"));
  EXPECT_TRUE(settings.ends_with("}\n"));
  EXPECT_FALSE(fs::exists(home / ".qwen"));
  auto c = e2e::ParseJSON(e2e::Read(cred));
  EXPECT_EQ(c["agents"], e2e::ParseJSON(R"(["codex","gemini"])"));

  auto off = Run({"velmora", "telemetry", "off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_THAT(off.out, HasSubstr("Codex CLI settings removed"));
  EXPECT_THAT(off.out, HasSubstr("Gemini CLI settings removed"));
  // Both files were created by "on", yet "off" leaves them in place: the TOML file empty, the JSON
  // file as an empty object.
  EXPECT_EQ(e2e::Read(codex), "");
  EXPECT_EQ(e2e::Read(gemini), "{}\n");
}

TEST_F(TelemetryAgents, APersonsOwnOtelTableAndAFailedCheckLeaveFilesAlone) {
  // TOML does not allow the same table twice, so a second [otel] cannot simply be appended to this
  // file.
  const std::string own = "model = \"o3\"\n[otel]\nexporter = \"none\"\n";
  WriteText(codex, own);
  auto r = AtTerminal({"velmora", "telemetry", "on", "--yes", "--agents", "codex,gemini"});
  // One agent that can't be set up does not fail the command: gemini is still configured, and it
  // alone is recorded in the credential file.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string w = OneLine(r.out);
  EXPECT_THAT(w, HasSubstr("Codex CLI was not set up [otel] in " + codex.string() +
                           " already configures OpenTelemetry. Nothing was changed."));
  EXPECT_EQ(e2e::Read(codex), own);
  EXPECT_EQ(e2e::ParseJSON(e2e::Read(cred))["agents"], e2e::ParseJSON(R"(["gemini"])"));

  // Codex rejects its configuration: the block is taken out again.
  fs::remove(codex);
  // Three lines are printed, but the message quotes the first two, joined by "; ", so "third" must
  // not appear.
  FakeCodex("echo 'error: invalid [otel] table'; echo 'see --help'; echo third; exit 2");
  r = AtTerminal({"velmora", "telemetry", "on", "--yes", "--agents", "codex"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  w = OneLine(r.out);
  EXPECT_THAT(w, HasSubstr("Codex CLI was not set up codex rejected the configuration: error: invalid [otel] table; "
                           "see --help. Its configuration was put back as it was."));
  EXPECT_THAT(w, Not(HasSubstr("third")));
  EXPECT_EQ(e2e::Read(codex), "");
  // This run named codex alone and codex failed; gemini stays recorded from the first run.
  EXPECT_EQ(e2e::ParseJSON(e2e::Read(cred))["agents"], e2e::ParseJSON(R"(["gemini"])"));
}

TEST_F(TelemetryAgents, UnknownAgentsAreRefusedBeforeAnythingChanges) {
  // "all" can't be combined with an id, and "claude" is not among the known ids. In the first
  // value the word refused is "all", not "codex".
  for (const char* value : {"all,codex", "claude"}) {
    auto r = AtTerminal({"velmora", "telemetry", "on", "--yes", "--agents", value});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    std::string w = OneLine(r.out);
    EXPECT_THAT(w, HasSubstr("KQ-TELEMETRY-009"));
    // The error's title, shown without its final stop.
    EXPECT_THAT(w, HasSubstr(std::string("No agent called ") + (value[0] == 'a' ? "all" : "claude")));
    EXPECT_THAT(w, HasSubstr("Known agents: codex, gemini, qwen."));
  }
  // Checked after both rounds: the refusal comes before a credential is saved or a Codex file is
  // written.
  EXPECT_FALSE(fs::exists(cred));
  EXPECT_FALSE(fs::exists(codex));
  auto help = Run({"velmora", "telemetry", "on", "--help"});
  EXPECT_THAT(OneLine(help.out),
              HasSubstr("Other agents to set up: all, none, or ids separated by commas (codex, gemini, qwen)"));
}

}  // namespace telemetry_agents
