/*
 * Runs vaelaConnect against a temporary home and a scripted `claude`, then checks the steps, the
 * files left behind, the calls made and the rendered text. The fixture swaps the program path, the
 * home directory and the program runner before a test and puts back the outside effects and HOME
 * after it. A test scripts the answers it needs, and a call without one fails, so by default the
 * MCP server counts as absent. Separate tests without the fixture cover the diff order, the host
 * names and the comparison of program paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/vaela/vaela.h"
#include "config/paths.h"
#include "guard/install.h"
#include "lib/testutil.h"
#include "proc/external.h"
#include <cstdlib>

namespace vaelacmd {
namespace {

namespace fs = std::filesystem;

// A temporary home, this program's path fixed, and a scripted `claude`.
class Connect : public ::testing::Test {
 protected:
  lib::testing::TempDir home;
  std::string exe = "/opt/t/tessarin";
  std::vector<std::vector<std::string>> calls;
  // For {"mcp", "get", "tessarin-vaela"} the key is "get". The answer stays the same however often
  // the call is made within a test.
  std::map<std::string, proc::ProgramRun> answers;  // by the second argument: get, add, remove
  bool claude_on_path = true;
  // Copied while the fixture is constructed, which is before SetUp replaces the functions, so it
  // holds the real ones.
  VaelaOps saved = Ops();
  // Declared after calls, answers and claude_on_path, which its functions use through this, so it
  // is destroyed before them.
  proc::ScopedPrograms programs{
      [this](std::string_view name) -> std::optional<std::string> {
        // No other program name is found, so a test cannot start something that happens to be
        // installed on the machine.
        if (name != "claude" || !claude_on_path) return std::nullopt;
        return std::string("/fake/claude");
      },
      [this](std::stop_token, const std::string& program, const std::vector<std::string>& args) {
        EXPECT_EQ(program, "/fake/claude");
        calls.push_back(args);
        auto it = answers.find(args.size() > 1 ? args[1] : "");
        // A call with no scripted answer ends like a program that failed with no output. For "get"
        // that means the server is not installed yet.
        return it == answers.end() ? proc::ProgramRun{"", lib::Err("exit status 1")} : it->second;
      }};

  void SetUp() override {
    // The human check is left as it is, because vaelaConnect never calls it; that question belongs
    // to the command.
    Ops().executable = [this]() -> lib::Result<std::string> { return exe; };
    Ops().home = [this]() -> lib::Result<std::string> { return home.str(); };
    // The texts show paths under the home directory as "~".
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.str().c_str(), 1);
  }
  // The replaced functions hold a pointer to this fixture object, so leaving them in Ops() would
  // let a later test call into an object that is gone.
  void TearDown() override {
    Ops() = saved;
    ::setenv("HOME", saved_home.c_str(), 1);
  }
  std::string saved_home;

  // Goes through the real vaelaConnectDoc, so the tests check the words a person reads and not
  // just the fields of the steps.
  std::string Doc(const vaelaResult& r) {
    ui::Doc d;
    for (auto& b : vaelaConnectDoc(r)) d.Add(b);
    return d.Render(ui::Painter(), 0);
  }
  // Creates the parent directories first, since the temporary home starts out empty, and writes in
  // binary so the bytes on disk are those of the test.
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories((home.path() / rel).parent_path());
    std::ofstream(home.path() / rel, std::ios::binary) << text;
  }
  std::string Get(const std::string& rel) { return lib::testing::ReadText(home.str() + "/" + rel); }
};

TEST_F(Connect, ClaudePreviewChangesNothing) {
  auto r = vaelaConnect({}, "claude-code", true, false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->steps.size(), 2u);
  EXPECT_EQ(r->steps[0].Text, "Would add tessarin-vaela for all your projects");
  EXPECT_EQ(r->steps[1].Text, "Would add it to ~/.claude/settings.json");
  // Not even the directory may appear. A preview that prepared the path for a later write would
  // fail here.
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
  // One call is expected because the preview has to look up the present state; the lookup itself
  // changes nothing, and no add or remove may follow it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"mcp", "get", "tessarin-vaela"}));
  std::string doc = Doc(*r);
  EXPECT_NE(doc.find("Preview"), std::string::npos);
  EXPECT_NE(doc.find("Connect Claude Code \u00b7 nothing has changed yet"), std::string::npos);
  // The settings file does not exist, so the diff starts from empty text and the new content shows
  // up as added lines.
  EXPECT_NE(doc.find("+ "), std::string::npos);
  EXPECT_NE(doc.find("tessarin vaela connect --write"), std::string::npos);
}

TEST_F(Connect, ClaudeWriteAddsServerAndHook) {
  // Only add is scripted. The lookup before it fails, which sends the run straight to the add
  // without a removal, hence two calls.
  answers["add"] = {"Added stdio MCP server", {}};
  auto r = vaelaConnect({}, "claude-code", true, true);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"mcp", "add", "--scope", "user", "tessarin-vaela", "--", exe, "vaela",
                                                "mcp"}));
  EXPECT_EQ(r->steps[0].Text, "Added tessarin-vaela for all your projects");
  EXPECT_TRUE(guard::SameJSON(Get(".claude/settings.json"),
                              R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"/opt/t/tessarin vaela hook",)"
                              R"("timeout":3,"type":"command"}]}]}})"));
  // The temporary home holds no trace of a running app, so Discover finds nothing after the write.
  EXPECT_TRUE(r->appNotSharing);
  std::string doc = Doc(*r);
  EXPECT_NE(doc.find("Connected Claude Code"), std::string::npos);
  EXPECT_NE(doc.find("Tessarin Vaela isn't sharing yet"), std::string::npos);
}

TEST_F(Connect, ClaudeRepointAndFailures) {
  // The stored command differs from exe, so connect should neither add a second entry nor report
  // that it is already there, but offer to repoint it.
  answers["get"] = {"tessarin-vaela:\n  Command: /old/tessarin\n", {}};
  auto preview = vaelaConnect({}, "claude-code", true, false);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->steps[0].Text, "Would point it at this tessarin (it runs /old/tessarin)");

  answers["remove"] = {"removed", {}};
  // The output starts with an empty line and spaces on purpose: the step has to show "boom: no
  // network", the first line with text in it, trimmed.
  answers["add"] = {"\n  boom: no network\n", lib::Err("exit status 1")};
  // Drops the preview's lookup, so the three calls counted below are get, remove and add of the
  // write run.
  calls.clear();
  auto r = vaelaConnect({}, "claude-code", true, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1][1], "remove");
  EXPECT_EQ(r->steps[0].Level, ui::Level::Err);
  EXPECT_EQ(r->steps[0].Text, "claude mcp failed: boom: no network");
  EXPECT_EQ(r->steps[0].Run,
            "claude mcp remove --scope user tessarin-vaela && claude mcp add --scope user tessarin-vaela -- "
            "/opt/t/tessarin vaela mcp");
  // The failed server step does not stop the hook from being written, so the heading has to say
  // that the connection is partial.
  EXPECT_NE(Doc(*r).find("Connected Claude Code in part"), std::string::npos);

  // Without claude on the PATH even a disconnect preview cannot look the entry up, so the step
  // warns and gives the removal command to run by hand.
  claude_on_path = false;
  auto missing = vaelaConnect({}, "claude-code", false, false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->steps[0].Level, ui::Level::Warn);
  EXPECT_EQ(missing->steps[0].Run, "claude mcp remove --scope user tessarin-vaela");
}

TEST_F(Connect, CursorTwiceAndDisconnect) {
  // Starts with a server of the user's own, which has to survive both connecting and
  // disconnecting.
  Put(".cursor/mcp.json", R"({"mcpServers":{"other":{"command":"x"}}})");
  auto first = vaelaConnect({}, "cursor", true, true);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->steps[0].Backup.empty());  // the file existed
  EXPECT_TRUE(first->steps[1].Backup.empty());   // a new file
  EXPECT_NE(Doc(*first).find("Connected Cursor"), std::string::npos);
  const std::string hooks = Get(".cursor/hooks.json");
  // The second run must find nothing to do: the heading changes to "already connected", and the
  // hooks file keeps exactly the bytes saved above.
  auto second = vaelaConnect({}, "cursor", true, true);
  ASSERT_TRUE(second);
  EXPECT_NE(Doc(*second).find("Cursor is already connected"), std::string::npos);
  EXPECT_EQ(Get(".cursor/hooks.json"), hooks);

  auto preview = vaelaConnect({}, "cursor", false, false);
  ASSERT_TRUE(preview);
  // Cursor is not the default host, so the suggested command has to name it, or the person would
  // disconnect Claude Code instead.
  EXPECT_NE(Doc(*preview).find("tessarin vaela disconnect --host cursor --write"), std::string::npos);
  auto off = vaelaConnect({}, "cursor", false, true);
  ASSERT_TRUE(off);
  EXPECT_TRUE(guard::SameJSON(Get(".cursor/mcp.json"), R"({"mcpServers":{"other":{"command":"x"}}})"));
}

TEST_F(Connect, CodexNothingToRemoveAndBadFiles) {
  // Neither Codex file exists, so both steps end at the missing-file case and the document takes
  // its last heading.
  auto r = vaelaConnect({}, "codex", false, false);
  ASSERT_TRUE(r);
  EXPECT_NE(Doc(*r).find("Codex has nothing to remove"), std::string::npos);

  // The lookup and the add both fail here as well, for lack of scripted answers, but those
  // failures stay inside a step. The error returned comes from the settings file that cannot be
  // parsed.
  Put(".claude/settings.json", "{oops");
  auto bad = vaelaConnect({}, "claude-code", true, true);
  ASSERT_FALSE(bad);
  // Just the start of the message is compared, so the parser's own words after the colon may
  // change.
  EXPECT_TRUE(bad.error().Message().starts_with(
      home.str() + "/.claude/settings.json: settings is not valid JSON (fix or move the file first): "))
      << bad.error().Message();
}

TEST(VaelaPreviewDiff, RemovedLinesComeFirstInEachChange) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a\n+ b\n- c\n  d\n", "  a\n- c\n+ b\n  d\n"},
      // Two changes apart keep their own places; each side keeps its order.
      {"+ 1\n+ 2\n- x\n- y\n  k\n  \u2026 5 unchanged lines\n+ 3\n- z\n", "- x\n- y\n+ 1\n+ 2\n  k\n  \u2026 5 unchanged lines\n- z\n+ 3\n"},
      {"+ only\n", "+ only\n"},
      {"- gone\n+ new", "- gone\n+ new"},
  };
  // The input is printed on failure, because the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(removedFirst(c.in), c.want) << c.in;
}

TEST_F(Connect, APreviewOfAChangedLineShowsTheOldOneFirst) {
  // A hook left by another copy of the program is pointed at this one.
  Put(".claude/settings.json",
      "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"command\": \"/old/tessarin vaela hook\",\n            \"timeout\": 3,\n"
      "            \"type\": \"command\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  auto r = vaelaConnect({}, "claude-code", true, false);
  ASSERT_TRUE(r) << r.error().Message();
  std::string diff;
  // The server step has no diff, so the joined text is that of the settings file alone.
  for (const vaelaStep& s : r->steps) diff += s.Diff;
  const std::size_t old_line = diff.find("- ");
  const std::size_t new_line = diff.find("+ ");
  ASSERT_NE(old_line, std::string::npos) << diff;
  ASSERT_NE(new_line, std::string::npos) << diff;
  EXPECT_LT(old_line, new_line) << diff;
  EXPECT_NE(diff.find("/old/tessarin"), std::string::npos) << diff;
}

TEST(VaelaHostNames, Normalised) {
  // Covers upper case, the short name, surrounding spaces and the empty value, which stands for
  // the default host.
  for (auto [in, out] : {std::pair{"CLAUDE", "claude-code"}, {" Cursor ", "cursor"}, {"codex", "codex"}, {"", "claude-code"}}) {
    EXPECT_EQ(*normalizeVaelaHost(in), out);
  }
  EXPECT_EQ(normalizeVaelaHost("gemini").error().Message(), "unknown --host \"gemini\" (use claude-code, cursor or codex)");
}

TEST(VaelaSameExecutable, ThroughLinks) {
  lib::testing::TempDir d;
  std::ofstream(d.path() / "real") << "x";
  fs::create_symlink(d.path() / "real", d.path() / "link");
  EXPECT_TRUE(sameExecutable("", "/x"));
  EXPECT_TRUE(sameExecutable((d.path() / "link").string(), (d.path() / "real").string()));
  // The first path does not exist and cannot be resolved, so the two count as different programs
  // even though the second one is real.
  EXPECT_FALSE(sameExecutable("/nope/a", (d.path() / "real").string()));
}

}  // namespace
}  // namespace vaelacmd
