/*
 * Tests how agents are chosen, set up and set back, using a temporary home directory. The fixture
 * swaps three process-wide values, the program lookup, the terminal check and the --agents value,
 * and restores them afterwards, so tests do not affect one another. The configuration tests put a
 * small shell script in place of codex; its exit status decides whether the written settings are
 * accepted, which drives both the success path and the undo path.
 */
#include "commands/velmora/telemetry_agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "lib/testutil.h"
#include "proc/proc.h"
#include "ui/doc_testutil.h"

namespace velmoracmd {
namespace {

namespace fs = std::filesystem;

// The machine's own agents stay out of it: nothing is on the search path unless a test
// puts it there, and standard input is a terminal only when a test says so.
class AgentsChoice : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  // Initialised from dir, so it must stay declared after it: members are set up in the order of
  // their declaration.
  std::string home = dir.str();
  ui::testing::MemoryUI ui;
  // std::exchange installs the replacement and hands back the old value in one step, which the
  // destructor later puts back.
  proc::LookPathFunc saved_path = std::exchange(proc::PathLookup(), [](std::string_view) { return std::optional<std::string>(); });
  std::function<bool()> saved_tty = std::exchange(stdinIsTerminal(), [] { return false; });
  std::string saved_flag = std::exchange(agentsFlag(), "");

  ~AgentsChoice() override {
    proc::PathLookup() = saved_path;
    stdinIsTerminal() = saved_tty;
    agentsFlag() = saved_flag;
  }
  // Escape sequences are removed because they could split the phrases the tests search for.
  std::string Out() { return lib::testing::WithoutEscapes(ui.out.str()); }
};

TEST_F(AgentsChoice, TheFlag) {
  struct Case {
    const char* flag;
    std::vector<std::string> ids;
  };
  // The cases cover a keyword in mixed case, spaces around a value, a blank item that is skipped,
  // and a repeated id that is kept twice.
  for (const Case& c : std::vector<Case>{{"All", {"codex", "gemini", "qwen"}},
                                         {"  none ", {}},
                                         {"codex, GEMINI", {"codex", "gemini"}},
                                         {"codex,,qwen", {"codex", "qwen"}},
                                         {"codex,codex", {"codex", "codex"}}}) {
    agentsFlag() = c.flag;
    auto got = chooseAgents(home, false, false);
    ASSERT_TRUE(got.has_value()) << c.flag;
    EXPECT_EQ(*got, c.ids) << c.flag;
  }
  for (const char* bad : {"all,codex", "claude"}) {
    agentsFlag() = bad;
    // Both human and yes are true, and the call still fails, because the flag is examined before
    // either of them. "all,codex" is refused at its first item, since "all" is a keyword only when
    // it stands alone.
    auto got = chooseAgents(home, true, true);
    ASSERT_FALSE(got.has_value());
    const auto* e = got.error().As<cli::CLIError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "KQ-TELEMETRY-009");
    EXPECT_EQ(e->Title, std::string("No agent called ") + (bad[0] == 'a' ? "all" : "claude") + ".");
    EXPECT_EQ(e->Detail, "Known agents: codex, gemini, qwen.");
  }
  EXPECT_EQ(agentsFlagHelp(), "Other agents to set up: all, none, or ids separated by commas (codex, gemini, qwen)");
}

TEST_F(AgentsChoice, NobodyToAsk) {
  // Nothing is installed yet, so there is no agent to name and the call stays silent.
  EXPECT_EQ(*chooseAgents(home, true, true), std::vector<std::string>{});
  EXPECT_EQ(Out(), "");
  // The folder alone makes an agent count as installed; the lookup still finds no program.
  fs::create_directories(dir.path() / ".codex");
  fs::create_directories(dir.path() / ".qwen");
  // yes is true but nobody can be asked, so the two agents are named in a message and not
  // selected.
  EXPECT_EQ(*chooseAgents(home, false, true), std::vector<std::string>{});
  EXPECT_NE(Out().find("Other agents found, but there is no terminal to ask in"), std::string::npos) << Out();
  EXPECT_NE(Out().find("set them up with --agents codex,qwen"), std::string::npos) << Out();
  // At a terminal, --yes takes what is installed without asking.
  stdinIsTerminal() = [] { return true; };
  EXPECT_EQ(*chooseAgents(home, true, true), (std::vector<std::string>{"codex", "qwen"}));
}

// Standard input replaced by a pipe holding the answer (closed after it).
std::vector<std::string> Typed(const std::string& answer, const std::vector<agentChoice>& choices) {
  // p[0] is the end to read from and p[1] the end to write to. The answer is written before
  // anything reads it, so it must fit into the pipe's buffer.
  int p[2];
  if (::pipe(p) != 0) return {"pipe failed"};
  (void)::write(p[1], answer.data(), answer.size());
  ::close(p[1]);
  // Keeps the real standard input so that it can be put back afterwards. The write end is already
  // closed by now; left open, an answer without a line feed would make the prompt wait for ever.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(p[0], STDIN_FILENO);
  ::close(p[0]);
  auto got = typedAgentPrompt(choices);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return got;
}

TEST_F(AgentsChoice, TypedAnswers) {
  std::vector<agentChoice> choices = {
      {"codex", "Codex CLI", "detected", true}, {"gemini", "Gemini CLI", "", false}, {"qwen", "Qwen Code", "", false}};
  struct Case {
    const char* answer;
    std::vector<std::string> ids;
  };
  // "\n" takes the pre-selected codex, whereas an empty answer is end of input and chooses
  // nothing. "gemini" has no line feed and is still read as a full answer.
  for (const Case& c : std::vector<Case>{{"\n", {"codex"}},
                                         {"Y\n", {"codex", "gemini", "qwen"}},
                                         {" no \n", {}},
                                         {"qwen, foo\n", {"qwen"}},
                                         {"", {}},
                                         {"gemini", {"gemini"}}}) {
    EXPECT_EQ(Typed(c.answer, choices), c.ids) << c.answer;
  }
  // The output of the six prompts has piled up here, so a match shows that at least one of them
  // printed the text.
  std::string shown = Out();
  EXPECT_NE(shown.find("Which coding agents should send usage to Velmora?"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\u00b7 codex"), std::string::npos) << shown;
  EXPECT_NE(shown.find("detected"), std::string::npos) << shown;
}

std::string BlocksText(const std::vector<ui::Block>& blocks) {
  ui::Doc d;
  for (const auto& b : blocks) d.Add(b);
  return ui::testing::Plain(d);
}

TEST_F(AgentsChoice, ConfigureReportsEachAgent) {
  std::string script = home + "/codex";
  proc::PathLookup() = [&](std::string_view name) {
    return name == "codex" ? std::optional<std::string>(script) : std::nullopt;
  };
  // Creates missing parent folders and makes the file executable, which the script needs in order
  // to run as codex.
  auto write = [](const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0700);
  };
  write(script, "#!/bin/sh\nexit 0\n");
  // An endpoint that is already set to something else is a conflict, so Gemini must be refused and
  // its file left alone.
  write(home + "/.gemini/settings.json", R"({"telemetry":{"otlpEndpoint":"https://collector.example"}})");
  // The first codex is set up and the second finds its settings in place, so both appear in ids.
  // Gemini gets a warning block, and "nobody" matches no agent and leaves no trace.
  auto r = configureAgents(home, {"codex", "gemini", "codex", "nobody"});
  EXPECT_EQ(r.ids, (std::vector<std::string>{"codex", "codex"}));
  std::string text = BlocksText(r.blocks);
  EXPECT_NE(text.find("Codex CLI set up"), std::string::npos) << text;
  EXPECT_NE(text.find("Gemini CLI was not set up"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(telemetry.otlpEndpoint in )" + home + R"(/.gemini/settings.json is "https://collector.example". Nothing was changed.)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Codex CLI was already set up"), std::string::npos) << text;

  // Gemini was never set up, so there is nothing to remove and codex is the only id returned.
  EXPECT_EQ(unconfigureAgents(home, {"codex", "gemini", "nobody"}), std::vector<std::string>{"codex"});
  // A check that fails puts the file back.
  write(script, "#!/bin/sh\necho 'bad otel'\nexit 1\n");
  // The settings were removed just before, so this run changes the file again. Without a change
  // the failing script would not be called at all.
  r = configureAgents(home, {"codex"});
  EXPECT_TRUE(r.ids.empty());
  text = BlocksText(r.blocks);
  EXPECT_NE(text.find("codex rejected the configuration: bad otel. Its configuration was put back as it was."),
            std::string::npos)
      << text;
  EXPECT_EQ(lib::testing::ReadText(home + "/.codex/config.toml"), "");
  EXPECT_EQ(agentName("qwen"), "Qwen Code");
}

TEST_F(AgentsChoice, ARefusedCodexConfigurationLeavesWhatWasThere) {
  std::string script = dir.str() + "/bin/codex";
  proc::PathLookup() = [&](std::string_view name) {
    return name == "codex" ? std::optional<std::string>(script) : std::nullopt;
  };
  fs::create_directories(fs::path(script).parent_path());
  // Replaces the script under the same path, so the lookup above stays valid. The temporary stream
  // closes at the end of its statement, which puts the whole text on disk before the script is
  // run.
  auto program = [&](const std::string& body) {
    std::ofstream(script) << "#!/bin/sh\n" << body;
    ::chmod(script.c_str(), 0700);
  };
  const std::string config = home + "/.codex/config.toml";

  // Nothing there before: nothing there after, not even an empty file or its folder.
  program("echo 'bad otel'\nexit 1\n");
  auto r = configureAgents(home, {"codex"});
  EXPECT_TRUE(r.ids.empty());
  EXPECT_NE(BlocksText(r.blocks).find("Its configuration was put back as it was."), std::string::npos);
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(home + "/.codex"));

  // The person's file comes back byte for byte.
  fs::create_directories(home + "/.codex");
  // The text has no final line feed, so an undo that added one would be noticed.
  std::ofstream(config) << "model = \"o3\"";
  r = configureAgents(home, {"codex"});
  EXPECT_TRUE(r.ids.empty());
  EXPECT_EQ(lib::testing::ReadText(config), "model = \"o3\"");
  // With the file gone, the next snapshot records that it did not exist, which the advice checked
  // below depends on.
  fs::remove(config);
  fs::remove(config + ".bak-velmora");

  // When the undo itself fails, the way out named is the true one: the file was new.
  // (The check leaves a folder where the file was, which no unlink takes away.)
  program("rm \"$CODEX_HOME/config.toml\"\nmkdir -p \"$CODEX_HOME/config.toml/x\"\necho 'bad otel'\nexit 1\n");
  r = configureAgents(home, {"codex"});
  std::string text = BlocksText(r.blocks);
  // Both the check and the undo failed, so the title must warn that the agent may not start
  // instead of saying it was not set up.
  EXPECT_NE(text.find("Codex CLI may not start"), std::string::npos) << text;
  EXPECT_NE(text.find("(it did not exist before)"), std::string::npos) << text;
  // There was no earlier file to restore, so the advice must not point to a backup.
  EXPECT_EQ(text.find(".bak-velmora"), std::string::npos) << text;
  EXPECT_EQ(agentName("other"), "other");
}

}  // namespace
}  // namespace velmoracmd
