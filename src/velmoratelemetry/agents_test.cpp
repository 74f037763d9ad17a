/*
 * Runs the settings code against real files in a temporary home and compares exact bytes,
 * permission bits and links. The file tests mostly follow one path: write a person's file,
 * configure, look at the file and its backup, then unconfigure or restore. The functions return a
 * result whose value says whether the file was written, so a test can tell "nothing to do" (false)
 * from a failure (no value). The last tests replace the process-wide program lookup, so they do
 * not depend on which agents are installed, and put the old one back at their end.
 */
#include "velmoratelemetry/agents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/testutil.h"
#include "proc/proc.h"

namespace velmoratelemetry {
namespace {

namespace fs = std::filesystem;

// A loopback address with a port, so IsLoopbackEndpoint accepts it. Tests that move the endpoint
// use port 4319 instead.
constexpr const char* kEndpoint = "http://127.0.0.1:4318";

// Spelled out by hand and not built with CodexBlock, so that a change to a marker, a key or a line
// break fails here. Files already written depend on the markers.
const std::string kBlock =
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

// lstat gives the mode of the name itself, so a link is not followed. The -1 for a missing file
// cannot equal a real mode.
int AgentFileMode(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Replaces the whole file. The chmod afterwards sets the exact bits, which creation alone would
// not do because of the umask.
void WriteAgentFile(const fs::path& p, const std::string& text, int mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

// Each test gets its own temporary home, with no agent directories in it. The order of the members
// matters: home is built from dir, and the two paths from home.
class AgentFiles : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  std::string codex = home + "/.codex/config.toml";
  std::string gemini = home + "/.gemini/settings.json";
  std::string Read(const std::string& p) { return lib::testing::ReadText(p); }
  // symlink_status does not follow links, so a dangling link counts as existing.
  bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }
};

TEST_F(AgentFiles, CodexBlockInAFileOfItsOwn) {
  // The two trailing slashes must vanish, or the paths would read "4318///v1/logs".
  EXPECT_EQ(CodexBlock("http://127.0.0.1:4318//"), kBlock);
  auto r = ConfigureCodex(codex, kEndpoint);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(codex), kBlock);
  EXPECT_EQ(AgentFileMode(codex), 0600);
  EXPECT_EQ(AgentFileMode(home + "/.codex"), 0700);
  // There was no file before the change, so there is nothing to keep.
  EXPECT_FALSE(Exists(codex + ".bak-velmora"));
  // Again: nothing to do.
  EXPECT_FALSE(*ConfigureCodex(codex, kEndpoint));
  EXPECT_TRUE(*UnconfigureCodex(codex));
  // The block was all the file held. It is left empty and not deleted, and the next call finds no
  // marker and reports false.
  EXPECT_EQ(Read(codex), "");
  EXPECT_FALSE(*UnconfigureCodex(codex));
}

TEST_F(AgentFiles, CodexKeepsThePersonsTextAroundTheBlock) {
  // The missing final newline and the mode 0640 are both deliberate: the block must start on a
  // line of its own, and the file and its backup must both keep the mode.
  WriteAgentFile(codex, "model = \"o3\"", 0640);
  ASSERT_TRUE(*ConfigureCodex(codex, kEndpoint));
  EXPECT_EQ(Read(codex), "model = \"o3\"\n\n" + kBlock);
  EXPECT_EQ(AgentFileMode(codex), 0640);
  EXPECT_EQ(Read(codex + ".bak-velmora"), "model = \"o3\"");
  EXPECT_EQ(AgentFileMode(codex + ".bak-velmora"), 0640);
  // Another endpoint replaces the block where it stands; the backup stays the first one.
  std::string around = "model = \"o3\"\n\n" + kBlock + "[profiles.x]\nmodel = \"y\"\n";
  // Puts text after the block, as if the person had added a table later. Replacing must leave both
  // sides alone.
  WriteAgentFile(codex, around, 0640);
  ASSERT_TRUE(*ConfigureCodex(codex, "http://127.0.0.1:4319/"));
  EXPECT_EQ(Read(codex), "model = \"o3\"\n\n" + CodexBlock("http://127.0.0.1:4319") + "[profiles.x]\nmodel = \"y\"\n");
  EXPECT_EQ(Read(codex + ".bak-velmora"), "model = \"o3\"");
  ASSERT_TRUE(*UnconfigureCodex(codex));
  // Removal leaves one newline before the place where the block stood, so the blank line goes and
  // the later table follows directly.
  EXPECT_EQ(Read(codex), "model = \"o3\"\n[profiles.x]\nmodel = \"y\"\n");
}

TEST_F(AgentFiles, CodexOtelOfThePersonConflicts) {
  // One text for each form HasTOMLTable accepts: the plain header, an indented sub-table, a dotted
  // key, and the bare name followed by a space or by "=".
  for (const char* text : {"[otel]\n", "  [otel.exporter]\n", "otel.exporter = \"x\"\n", "otel = {}\n", "otel={}\n"}) {
    WriteAgentFile(codex, std::string("model = \"o3\"\n") + text);
    auto r = ConfigureCodex(codex, kEndpoint);
    ASSERT_FALSE(r.has_value()) << text;
    const auto* c = r.error().As<ConflictError>();
    ASSERT_NE(c, nullptr) << text;
    EXPECT_EQ(c->Conflicts(), std::vector<std::string>{"[otel] in " + codex + " already configures OpenTelemetry"});
    // A conflict is found before anything is written, so the file is unchanged.
    EXPECT_EQ(Read(codex), std::string("model = \"o3\"\n") + text);
  }
  // Near misses: a commented header and names that only begin with "otel". Writing the file anew
  // in each round also removes the block of the round before.
  for (const char* text : {"# [otel]\n", "otelx = 1\n", "[otelx]\n"}) {
    WriteAgentFile(codex, text);
    EXPECT_TRUE(ConfigureCodex(codex, kEndpoint).has_value()) << text;
  }
}

TEST_F(AgentFiles, CodexBeginMarkerWithoutEnd) {
  std::string broken = "# >>> tessarin velmora telemetry >>>\n[otel]\n";
  WriteAgentFile(codex, broken);
  EXPECT_FALSE(*ConfigureCodex(codex, kEndpoint));
  EXPECT_FALSE(Exists(codex + ".bak-velmora"));
  EXPECT_TRUE(*UnconfigureCodex(codex));
  EXPECT_EQ(Read(codex), broken);
  // The file holds our marker: it is no longer the person's own, so no backup of it.
  EXPECT_FALSE(Exists(codex + ".bak-velmora"));
}

TEST_F(AgentFiles, TheBackupIsThePersonsFileNeverOurs) {
  // Files we made: moving the endpoint and taking the settings out back nothing up.
  ASSERT_TRUE(*ConfigureCodex(codex, kEndpoint));
  // The begin marker is already in the file, so this counts as a change of our own settings and
  // makes no backup.
  ASSERT_TRUE(*ConfigureCodex(codex, "http://127.0.0.1:4319"));
  ASSERT_TRUE(*UnconfigureCodex(codex));
  EXPECT_FALSE(Exists(codex + ".bak-velmora"));
  ASSERT_TRUE(*ConfigureGeminiLike(gemini, kEndpoint));
  // The object holds all four keys with a loopback endpoint, so GeminiHoldsOurs recognises it
  // although the port differs.
  ASSERT_TRUE(*ConfigureGeminiLike(gemini, "http://127.0.0.1:4319"));
  ASSERT_TRUE(*UnconfigureGeminiLike(gemini));
  EXPECT_FALSE(Exists(gemini + ".bak-velmora"));

  // The person's own file is what the backup keeps, from before the first change.
  const std::string own = R"({"telemetry":{"otlpEndpoint":"http://localhost:9999","target":"local"},"theme":"dark"})";
  WriteAgentFile(gemini, own);
  ASSERT_TRUE(*ConfigureGeminiLike(gemini, kEndpoint));
  ASSERT_TRUE(*ConfigureGeminiLike(gemini, "http://127.0.0.1:4319"));
  EXPECT_EQ(Read(gemini + ".bak-velmora"), own);
}

TEST_F(AgentFiles, ARefusedChangeIsTakenBackExactly) {
  // No file and no folder before: none after.
  auto none = SnapshotAgentConfig(codex);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->existed);
  // Only .codex is missing, as the home itself exists, so the list has one entry.
  EXPECT_EQ(none->made_dirs, std::vector<std::string>{home + "/.codex"});
  ASSERT_TRUE(*ConfigureCodex(codex, kEndpoint));
  // An lib::Error is true when it holds a failure, so ASSERT_FALSE here means that the restore
  // succeeded.
  ASSERT_FALSE(RestoreAgentConfig(codex, *none));
  EXPECT_FALSE(Exists(codex));
  EXPECT_FALSE(Exists(home + "/.codex"));
  // A folder that holds something else stays.
  WriteAgentFile(home + "/.codex/auth.json", "{}");
  ASSERT_TRUE(*ConfigureCodex(codex, kEndpoint));
  // Uses the first snapshot again, which still lists .codex as made by us. rmdir fails because of
  // auth.json, and that is not reported as an error.
  ASSERT_FALSE(RestoreAgentConfig(codex, *none));
  EXPECT_FALSE(Exists(codex));
  EXPECT_TRUE(Exists(home + "/.codex/auth.json"));

  // A file: its very bytes and mode come back.
  WriteAgentFile(codex, "model = \"o3\"", 0640);
  auto was = SnapshotAgentConfig(codex);
  ASSERT_TRUE(was);
  EXPECT_TRUE(was->existed);
  ASSERT_TRUE(*ConfigureCodex(codex, kEndpoint));
  ASSERT_FALSE(RestoreAgentConfig(codex, *was));
  EXPECT_EQ(Read(codex), "model = \"o3\"");
  EXPECT_EQ(AgentFileMode(codex), 0640);
}

TEST_F(AgentFiles, ALinkedSettingsFileIsWrittenThroughAndStaysALink) {
  const fs::path dotfiles = dir.path() / "dotfiles/gemini.json";
  // The target has a mode other than the 0600 of new files, so the check further down shows that
  // it was kept.
  WriteAgentFile(dotfiles, R"({"theme":"dark"})", 0644);
  fs::create_directories(fs::path(gemini).parent_path());
  fs::create_symlink(dotfiles, gemini);
  ASSERT_TRUE(*ConfigureGeminiLike(gemini, kEndpoint));
  EXPECT_TRUE(fs::is_symlink(gemini));
  EXPECT_NE(Read(dotfiles).find("\"otlpEndpoint\": \"http://127.0.0.1:4318\""), std::string::npos) << Read(dotfiles);
  EXPECT_EQ(AgentFileMode(dotfiles), 0644);
  // The backup lies beside the link, under the link's name, and holds the bytes of the target.
  EXPECT_EQ(Read(gemini + ".bak-velmora"), R"({"theme":"dark"})");
  // Taken while our settings are in the file, so restoring after the removal must bring them back
  // through the link.
  auto before = SnapshotAgentConfig(gemini);
  ASSERT_TRUE(before);
  ASSERT_TRUE(*UnconfigureGeminiLike(gemini));
  EXPECT_TRUE(fs::is_symlink(gemini));
  ASSERT_FALSE(RestoreAgentConfig(gemini, *before));
  EXPECT_TRUE(fs::is_symlink(gemini));
  EXPECT_NE(Read(dotfiles).find("otlpEndpoint"), std::string::npos);

  // A link to a file that is gone is refused, and nothing appears at either end.
  fs::create_directories(fs::path(codex).parent_path());
  // The target is never created, so the link leads nowhere. The write has to fail without making
  // the target or replacing the link.
  fs::create_symlink(dir.path() / "dotfiles/codex.toml", codex);
  auto refused = ConfigureCodex(codex, kEndpoint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), codex + " is a symbolic link to " + (dir.path() / "dotfiles/codex.toml").string() +
                                           ", which does not exist");
  EXPECT_FALSE(fs::exists(dir.path() / "dotfiles/codex.toml"));
  EXPECT_TRUE(fs::is_symlink(codex));
}

TEST_F(AgentFiles, CodexEndpointIsATOMLString) {
  // The endpoint holds a quote, a backslash and a newline. It ends in the newline and not in a
  // slash, so nothing is trimmed and all three must show up escaped ahead of "/v1/logs".
  std::string block = CodexBlock("http://127.0.0.1:4318/\"x\\\n");
  EXPECT_NE(block.find("endpoint = \"http://127.0.0.1:4318/\\\"x\\\\\\n/v1/logs\"\n"), std::string::npos) << block;
}

TEST_F(AgentFiles, BackupIsMadeOnceAndNeverThroughALink) {
  WriteAgentFile(codex, "a = 1\n");
  fs::path target = dir.path() / "elsewhere";
  // The name of the backup is taken by a link to nothing. lstat sees the link itself, so
  // WriteAgentConfig takes the backup as present; stat would fail here and lead on to a write.
  fs::create_symlink(target, codex + ".bak-velmora");
  ASSERT_TRUE(*ConfigureCodex(codex, kEndpoint));
  EXPECT_FALSE(fs::exists(target));  // the dangling link was not followed
  EXPECT_TRUE(fs::is_symlink(codex + ".bak-velmora"));
}

TEST_F(AgentFiles, GeminiNewAndBlankFiles) {
  auto r = ConfigureGeminiLike(gemini, kEndpoint);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  // The exact layout of EncodeAgentSettings: sorted keys, two spaces of indent and a final
  // newline.
  const std::string want =
      "{\n  \"telemetry\": {\n    \"enabled\": true,\n    \"logPrompts\": false,\n"
      "    \"otlpEndpoint\": \"http://127.0.0.1:4318\",\n    \"otlpProtocol\": \"http\"\n  }\n}\n";
  EXPECT_EQ(Read(gemini), want);
  EXPECT_EQ(AgentFileMode(gemini), 0600);
  EXPECT_EQ(AgentFileMode(home + "/.gemini"), 0700);
  // The trailing slash is cut before the comparison, so this is the same endpoint and nothing is
  // written.
  EXPECT_FALSE(*ConfigureGeminiLike(gemini, kEndpoint + std::string("/")));

  std::string qwen = home + "/.qwen/settings.json";
  // Whitespace is read as an empty object, but the file does exist: its mode stays 0644 and its
  // three bytes go to the backup.
  WriteAgentFile(qwen, "  \n", 0644);
  ASSERT_TRUE(*ConfigureGeminiLike(qwen, kEndpoint));
  EXPECT_EQ(Read(qwen), want);
  EXPECT_EQ(AgentFileMode(qwen), 0644);
  EXPECT_EQ(Read(qwen + ".bak-velmora"), "  \n");
  // Only our keys: "telemetry" goes entirely.
  ASSERT_TRUE(*UnconfigureGeminiLike(qwen));
  EXPECT_EQ(Read(qwen), "{}\n");
  // The object without "telemetry" ends the call early, so "{}" is not written a second time.
  EXPECT_FALSE(*UnconfigureGeminiLike(qwen));
}

TEST_F(AgentFiles, GeminiKeepsOtherSettingsAndNumbers) {
  // The number 1.50 would come back as 1.5 if it went through a floating-point value. The
  // localhost endpoint may be replaced, while "target" is not one of our keys.
  WriteAgentFile(gemini, R"({"theme":"dark","n":1.50,"telemetry":{"target":"local","otlpEndpoint":"http://localhost:9999"}})");
  ASSERT_TRUE(*ConfigureGeminiLike(gemini, kEndpoint));
  std::string after = Read(gemini);
  EXPECT_NE(after.find("\"n\": 1.50"), std::string::npos) << after;
  EXPECT_NE(after.find("\"target\": \"local\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"otlpEndpoint\": \"http://127.0.0.1:4318\""), std::string::npos) << after;
  ASSERT_TRUE(*UnconfigureGeminiLike(gemini));
  // "telemetry" stays because "target" is still in it. The keys come out sorted, not in the order
  // in which the person wrote them.
  EXPECT_EQ(Read(gemini), "{\n  \"n\": 1.50,\n  \"telemetry\": {\n    \"target\": \"local\"\n  },\n  \"theme\": \"dark\"\n}\n");
}

TEST_F(AgentFiles, GeminiNeverOverwritesAnotherCollector) {
  std::string text = R"({"telemetry":{"otlpEndpoint":"https://collector.example:4318"}})";
  WriteAgentFile(gemini, text);
  auto r = ConfigureGeminiLike(gemini, kEndpoint);
  ASSERT_FALSE(r.has_value());
  const auto* c = r.error().As<ConflictError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Conflicts(),
            std::vector<std::string>{"telemetry.otlpEndpoint in " + gemini + " is \"https://collector.example:4318\""});
  EXPECT_EQ(Read(gemini), text);
  // Nor does taking ours out touch it.
  EXPECT_FALSE(*UnconfigureGeminiLike(gemini));
  EXPECT_EQ(Read(gemini), text);
  // The switches are ours to set whatever they held.
  WriteAgentFile(gemini, R"({"telemetry":{"enabled":false,"logPrompts":true,"otlpProtocol":"grpc"}})");
  EXPECT_TRUE(*ConfigureGeminiLike(gemini, kEndpoint));
}

TEST_F(AgentFiles, GeminiSettingsThatAreNotAnObject) {
  struct Case {
    const char* text;
    std::string error;
  };
  // A "telemetry" of null is present and must be refused, not treated as missing. The last entry
  // is only the start of a message, since the parser's own words follow, which is why the check
  // uses starts_with.
  for (const Case& c : std::vector<Case>{
           {R"({"telemetry":"on"})", "\"telemetry\" in " + gemini + " is not an object"},
           {R"({"telemetry":null})", "\"telemetry\" in " + gemini + " is not an object"},
           {"null", "settings must be a JSON object"},
           {"{", "settings are not valid JSON (fix or move the file first): "}}) {
    WriteAgentFile(gemini, c.text);
    auto r = ConfigureGeminiLike(gemini, kEndpoint);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    EXPECT_EQ(Read(gemini), c.text);
  }
}

TEST(AgentTexts, Helpers) {
  EXPECT_TRUE(IsLoopbackEndpoint(" http://localhost:1 "));
  EXPECT_TRUE(IsLoopbackEndpoint("http://[::1]:4318"));
  // The scheme is part of the accepted prefix, so https fails even for the loopback address.
  EXPECT_FALSE(IsLoopbackEndpoint("https://127.0.0.1:4318"));
  // The host only starts like the loopback address; the colon required after it tells them apart.
  EXPECT_FALSE(IsLoopbackEndpoint("http://127.0.0.1.example:80"));
  EXPECT_EQ(FirstLines("\n a\nb\nc\n", 2), "a; b");
  EXPECT_EQ(FirstLines("", 2), "");
  // The header is on the last line, without a newline after it, and must still be looked at.
  EXPECT_TRUE(HasTOMLTable("x=1\n[otel]", "otel"));
}

TEST(AgentTable, OrderPathsAndPresence) {
  lib::testing::TempDir dir;
  // A lookup that finds nothing leaves the directory in the home as the only sign of an installed
  // agent. The old lookup is kept and put back at the end.
  auto saved = std::exchange(proc::PathLookup(), [](std::string_view) { return std::optional<std::string>(); });
  const auto& a = Agents();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].id + "/" + a[0].name, "codex/Codex CLI");
  EXPECT_EQ(a[1].id + "/" + a[1].name, "gemini/Gemini CLI");
  EXPECT_EQ(a[2].id + "/" + a[2].name, "qwen/Qwen Code");
  EXPECT_EQ(a[0].config("/h"), "/h/.codex/config.toml");
  EXPECT_EQ(a[2].config("/h"), "/h/.qwen/settings.json");
  EXPECT_TRUE(a[0].verify && !a[1].verify && !a[2].verify);
  EXPECT_FALSE(a[1].installed(dir.str()));
  fs::create_directories(dir.path() / ".gemini");
  EXPECT_TRUE(a[1].installed(dir.str()));
  proc::PathLookup() = [](std::string_view name) {
    return name == "qwen" ? std::optional<std::string>("/usr/bin/qwen") : std::nullopt;
  };
  // There is no .qwen directory, so this result comes from the search path alone. The table built
  // above sees the new lookup because each call asks for it again.
  EXPECT_TRUE(a[2].installed(dir.str()));
  EXPECT_FALSE(a[0].installed(dir.str()));
  proc::PathLookup() = saved;
}

TEST(AgentCheck, RunsTheProgramWithItsHome) {
  lib::testing::TempDir dir;
  std::string script = dir.str() + "/codex";
  auto saved = std::exchange(proc::PathLookup(), [&](std::string_view name) {
    return name == "codex" ? std::optional<std::string>(script) : std::nullopt;
  });
  // Writes the script anew for each case, with mode 0700 so that it can be run, and passes the
  // default limit unless a case gives its own.
  auto check = [&](const std::string& body, std::chrono::milliseconds limit = kVerifyLimit) {
    WriteAgentFile(script, "#!/bin/sh\n" + body, 0700);
    return RunAgentCheck({}, dir.str() + "/conf", "codex", {"mcp", "list"}, limit);
  };
  // Shows in one run that CODEX_HOME and the arguments arrive, that standard error is part of the
  // output, and that the third line is cut: "home=..." and "second" are joined with "; ".
  EXPECT_EQ(check("echo \"home=$CODEX_HOME args=$*\"; echo second >&2; echo third; exit 3\n").Message(),
            "codex rejected the configuration: home=" + dir.str() + "/conf args=mcp list; second");
  EXPECT_FALSE(check("exit 0\n"));
  auto t0 = std::chrono::steady_clock::now();
  // The limit of 300 ms ends the run long before the exit with 1, so it counts as no error. The
  // elapsed time shows that the call did not wait for the 30 seconds of sleep.
  EXPECT_FALSE(check("sleep 30; exit 1\n", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  proc::PathLookup() = [](std::string_view) { return std::optional<std::string>(); };
  // The script is still on disk, but the lookup no longer finds the program, so the check is
  // skipped without an error.
  EXPECT_FALSE(RunAgentCheck({}, dir.str(), "codex", {"mcp", "list"}));
  proc::PathLookup() = saved;
}

}  // namespace
}  // namespace velmoratelemetry
