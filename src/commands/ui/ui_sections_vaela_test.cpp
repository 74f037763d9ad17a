/*
 * Checks the Vaela cards through the shared section fixture, whose human flag, temporary home and
 * service slots each test adjusts before calling the glue. Some tests run the services the fixture
 * provides, and one swaps in a fake to control the step levels. Refusals and previews are also
 * checked on disk, by looking for agent configuration files under the home.
 */
#include "commands/ui/ui_sections_testutil.h"

namespace uicmd::sectiontest {
namespace {

using VaelaGlue = SectionGlue;

// Every file an agent connection could touch under the temporary home.
std::vector<std::string> agentFiles(const std::string& home) {
  // Returns the relative paths that exist, so an empty result means none of the listed files was
  // created.
  std::vector<std::string> found;
  for (const char* rel : {".claude.json", ".claude/settings.json", ".cursor/mcp.json", ".cursor/hooks.json",
                          ".codex/config.toml", ".codex/hooks.json"}) {
    if (std::filesystem::exists(home + "/" + rel)) found.push_back(rel);
  }
  return found;
}

// Both directions are tried with write on, since disconnecting changes agent files too. The title
// is expected even on refusal, because the glue sets it before the gate, and the empty document
// shows that no service output reached the card.
TEST_F(VaelaGlue, WritingFromAnAgentsShellIsRefusedBeforeAnything) {
  human = false;
  for (bool connect : {true, false}) {
    SCOPED_TRACE(connect);
    tui::ActionResult r = tuiVaelaConnect({}, "claude-code", connect, true);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Title, connect ? "Connect Claude Code" : "Disconnect Claude Code");
    EXPECT_EQ(r.ErrText, "Only you can change what runs in your agents.");
    EXPECT_TRUE(r.Code.empty());
    EXPECT_TRUE(r.Doc.blocks.empty());
  }
  EXPECT_TRUE(agentFiles(home.str()).empty());
}

// With write off the human gate does not apply, so the preview must work with human false. The
// text has to point at the screen's Write switch and must not mention the command line's --write
// flag.
TEST_F(VaelaGlue, APreviewRunsAnywhereAndNamesTheWriteSwitch) {
  human = false;
  tui::ActionResult r = tuiVaelaConnect({}, "claude-code", true, false);
  EXPECT_EQ(r.Title, "Connect Claude Code");
  std::string text = docText(r);
  EXPECT_NE(text.find(" · turn Write on to apply it"), std::string::npos) << text;
  EXPECT_EQ(text.find("--write"), std::string::npos) << text;
  EXPECT_TRUE(agentFiles(home.str()).empty());
}

// The last case pins the fallback for a host without a display name: the title keeps its trailing
// space.
TEST_F(VaelaGlue, TitlesNameTheHost) {
  struct Case {
    const char* host;
    bool connect;
    const char* title;
  } cases[] = {{"cursor", true, "Connect Cursor"},
               {"codex", false, "Disconnect Codex"},
               {"emacs", true, "Connect "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tuiVaelaConnect({}, c.host, c.connect, false).Title, c.title);
  }
}

// OK with Info passes, a single Warn or Err fails, and no levels at all passes. The paragraph must
// survive in each case, so a failed card still shows what was done.
TEST_F(VaelaGlue, AStepThatDidNotFullyWorkFailsTheCardButKeepsEveryStep) {
  struct Case {
    std::vector<ui::Level> levels;
    bool ok;
  } cases[] = {{{ui::Level::OK, ui::Level::Info}, true},
               {{ui::Level::OK, ui::Level::Warn}, false},
               {{ui::Level::Err}, false},
               {{}, true}};
  for (const Case& c : cases) {
    sectionServices().vaelaConnect = [&](std::stop_token, const std::string&, bool,
                                         bool) -> lib::Result<vaelaConnectView> {
      vaelaConnectView v;
      v.doc.push_back(ui::Para{.text = "step one"});
      v.levels = c.levels;
      return v;
    };
    tui::ActionResult r = tuiVaelaConnect({}, "cursor", true, true);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_NE(docText(r).find("step one"), std::string::npos);
  }
}

TEST_F(VaelaGlue, StatusWithoutTheAppListsTheAgents) {
  tui::ActionResult r = tuiVaelaStatus({});
  EXPECT_EQ(r.Title, "Connect with Vaela");
  std::string text = docText(r);
  for (const char* agent : {"Claude Code", "Cursor", "Codex"}) EXPECT_NE(text.find(agent), std::string::npos) << agent;
  auto data = lib::json::Parse(r.Data);
  ASSERT_TRUE(data) << r.Data;
  ASSERT_TRUE(data->contains("connect_with_vaela"));
  // Ties the card's OK flag to the state in its own JSON, so the test holds whichever state the
  // service reports.
  EXPECT_EQ(r.OK, (*data)["connect_with_vaela"] != "unknown");
}

// The report has no partial form here: its error becomes the card, carrying the service's code
// under the usual title.
TEST_F(VaelaGlue, TheTestReportNeedsTheApp) {
  tui::ActionResult r = tuiVaelaReport({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Title, "Test report");
  EXPECT_EQ(r.Code, "KQ-VAELA-TRIAL");
}

}  // namespace
}  // namespace uicmd::sectiontest
