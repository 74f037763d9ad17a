/*
 * Runs the ZXM, init and refresh cards with nobody signed in and checks the title, code and text
 * each card carries. The ZXM test also reads the flags of the fixture's command tree afterwards,
 * because the cards share that tree and must leave it as they found it. Tests that need a project
 * move the process into the fixture's work folder, and the teardown moves it back.
 */
#include "commands/ui/ui_sections_testutil.h"

#include <unistd.h>

namespace uicmd::sectiontest {
namespace {

class CloudGlue : public SectionGlue {
 protected:
  std::filesystem::path savedCwd = std::filesystem::current_path();
  void TearDown() override {
    // The working folder belongs to the whole process, so leaving it changed would carry over into
    // later tests.
    std::filesystem::current_path(savedCwd);
    SectionGlue::TearDown();
  }
  std::string flagValue(std::initializer_list<const char*> path, const char* name) {
    lib::cmd::Command* c = root.get();
    for (const char* w : path) c = c->FindChild(w);
    lib::cmd::Flag* f = c->Flags().Lookup(name);
    return f ? f->value() : "<none>";
  }
};

TEST_F(CloudGlue, AnUnknownSchemaWordRunsNothing) {
  tui::ZXMOpts o;
  o.Command = "push";
  tui::ActionResult r = tuiZXM({}, o);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Title, "ZXM");
  EXPECT_EQ(r.ErrText, "Unknown ZXM command push");
}

TEST_F(CloudGlue, SchemaCommandsSignedOutCarryTheSignInCodeAndPutTheirOptionsBack) {
  std::filesystem::current_path(work.path());
  writeFile(work.str() + "/schema.yaml", "outputs: []\n");
  struct Case {
    const char* word;
    const char* file;
    const char* title;
    const char* code;
  } cases[] = {
      {"validate", "schema.yaml", "ZXM validate", "KQ-AUTH-001"},
      {"init", "schema.yaml", "ZXM init", "KQ-AUTH-001"},
      {"pull", "schema.yaml", "ZXM pull", "KQ-AUTH-001"},
      // The file option reaches the command: a file that is not there stops it first.
      {"validate", "missing.yaml", "ZXM validate", "KQ-ZXM-001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.file);
    tui::ZXMOpts o;
    o.Command = c.word;
    o.App = "app_1";
    o.File = c.file;
    o.Force = o.TakeOver = true;
    o.FromVersion = 3;
    o.Version = 2;
    tui::ActionResult r = tuiZXM({}, o);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Title, c.title);
    EXPECT_EQ(r.Code, c.code) << r.ErrText << r.Log;
  }
  // The cases passed force as true and version as 2, so false and 0 here show that the values were
  // put back after the runs.
  EXPECT_EQ(flagValue({"zxm", "init"}, "force"), "false");
  EXPECT_EQ(flagValue({"zxm", "publish"}, "take-over"), "false");
  EXPECT_EQ(flagValue({"zxm", "publish"}, "from-version"), "0");
  EXPECT_EQ(flagValue({"zxm", "pull"}, "version"), "0");
  EXPECT_EQ(flagValue({"zxm", "validate"}, "app"), "");
  EXPECT_EQ(flagValue({"zxm", "validate"}, "file"), "");
  // Even with force set, a signed-out run must leave the schema file as it was.
  EXPECT_EQ(readFile(work.str() + "/schema.yaml"), "outputs: []\n");
}

TEST_F(CloudGlue, InitSetsUpTheFolderAndShowsTheResult) {
  std::filesystem::current_path(work.path());
  tui::ActionResult r = tuiInit({}, "", false);
  ASSERT_TRUE(r.OK) << r.ErrText;
  EXPECT_EQ(r.Title, "Init");
  EXPECT_TRUE(std::filesystem::exists(work.path() / ".tessarin/config.yaml"));
  EXPECT_NE(docText(r).find("Created"), std::string::npos) << docText(r);
  auto data = lib::json::Parse(r.Data);
  ASSERT_TRUE(data) << r.Data;
  EXPECT_EQ((*data)["created"], true);

  // The first call's empty folder meant the current one, so this addresses the same place. A
  // repeat without force still succeeds and only the wording changes.
  tui::ActionResult again = tuiInit({}, work.str(), false);
  ASSERT_TRUE(again.OK);
  EXPECT_NE(docText(again).find("Already set up"), std::string::npos) << docText(again);

  // The user's own settings are not a project's.
  tui::ActionResult home_dir = tuiInit({}, home.str(), false);
  EXPECT_FALSE(home_dir.OK);
  EXPECT_EQ(home_dir.Title, "Init");
}

TEST_F(CloudGlue, RefreshSignedOutNamesTheSignIn) {
  tui::ActionResult r = tuiAuthRefresh({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Title, "Refresh sign-in");
  EXPECT_EQ(r.Code, "KQ-AUTH-001");
}

}  // namespace
}  // namespace uicmd::sectiontest
