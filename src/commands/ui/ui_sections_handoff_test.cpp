/*
 * Checks both ends of the handoff: the environment and file that tuiHandoffCommand prepares, and
 * the results tuiHandoffOutcome builds from the file's content. No process is started; the tests
 * play the child by setting the variable in their own environment and calling the
 * cli::recordHandoff functions, or by writing the file themselves. The fixture points TMPDIR at a
 * directory of its own, so files that were not removed can be counted there.
 */
#include "commands/ui/ui_sections_testutil.h"

#include <unistd.h>

#include "cli/errors.h"
#include "cli/tui_glue.h"
#include "platform/platform_override.h"

namespace uicmd::sectiontest {
namespace {

// A child environment naming path, as tuiHandoffCommand leaves it.
tui::PreparedChild childFor(const std::vector<std::string>& paths) {
  // Paths {a, b} give two handoff entries with b last; an empty list leaves only PATH, which is
  // the case of a child that names no file.
  tui::PreparedChild c;
  c.argv = {"tessarin"};
  c.env = std::vector<std::string>{"PATH=/usr/bin"};
  for (const auto& p : paths) c.env->push_back("TESSARIN_HANDOFF_ERROR=" + p);
  return c;
}

class Handoff : public SectionGlue {
 protected:
  lib::testing::TempDir tmp{"tessarin-handoff-tmp"};
  std::optional<std::string> savedTmp;
  void SetUp() override {
    SectionGlue::SetUp();
    // temp_directory_path looks at TMPDIR, so the outcome files land in tmp. savedTmp stays empty
    // if the variable was unset, which lets TearDown unset it again rather than set it to an empty
    // value.
    if (const char* t = std::getenv("TMPDIR")) savedTmp = t;
    setenv("TMPDIR", tmp.str().c_str(), 1);
  }
  void TearDown() override {
    if (savedTmp) {
      setenv("TMPDIR", savedTmp->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    unsetenv("TESSARIN_HANDOFF_ERROR");
    SectionGlue::TearDown();
  }
  // What the child writes, with the variable set as the child sees it.
  void asChild(const tui::PreparedChild& child, const std::function<void()>& write) {
    // Takes the path from the last entry, so it works only for a child whose environment ends with
    // the handoff variable, as tuiHandoffCommand leaves it.
    std::string path = child.env->back().substr(std::string("TESSARIN_HANDOFF_ERROR=").size());
    setenv("TESSARIN_HANDOFF_ERROR", path.c_str(), 1);
    write();
    unsetenv("TESSARIN_HANDOFF_ERROR");
  }
  // Counts by the name prefix that makeOutcomeFile uses, so a changed prefix there would make this
  // return 0 whatever is left behind.
  std::size_t leftovers() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("tessarin-handoff-")) ++n;
    }
    return n;
  }
};

TEST_F(Handoff, TheOutcomeFileIsPrivateAndNamedLast) {
  auto child = tuiHandoffCommand({"velmora", "telemetry", "on"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->env);
  const std::string& last = child->env->back();
  ASSERT_TRUE(last.starts_with("TESSARIN_HANDOFF_ERROR=" + tmp.str() + "/tessarin-handoff-")) << last;
  EXPECT_TRUE(last.ends_with(".json"));
  struct stat st{};
  // 23 is the length of "TESSARIN_HANDOFF_ERROR=" with its equals sign; the rest of the entry is
  // the path.
  ASSERT_EQ(::stat(last.substr(23).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // The untouched file stands for a child that recorded nothing: there is no result, yet the file
  // is removed.
  EXPECT_TRUE(tuiHandoffOutcome(*child) == std::nullopt);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Handoff, TheChildCarriesTheSwitchedOrganisationAndNoExtraSecret) {
  // The tenant variable is set first so that its absence from the child shows a removal. Both it
  // and the switch are undone before the first assertion, because a failing ASSERT returns at once
  // and would leave them to later tests.
  setenv("TESSARIN_TENANT_ID", "ten_env", 1);
  platform::SwitchPlatformOrg("org_switched");
  auto child = tuiHandoffCommand({"velmora", "setup"});
  platform::ClearPlatformOrgSwitch();
  unsetenv("TESSARIN_TENANT_ID");
  ASSERT_TRUE(child && child->env);
  auto has = [&](const std::string& prefix) {
    return std::any_of(child->env->begin(), child->env->end(),
                       [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_TRUE(has("TESSARIN_ORG_ID=org_switched"));
  EXPECT_FALSE(has("TESSARIN_TENANT_ID="));
  // Only the outcome entry is added to what this process has.
  std::size_t own = 0;
  // Counted after the tenant variable is gone. The two extra entries allowed are the outcome entry
  // and TESSARIN_ORG_ID, which is new to the child if this process does not have it.
  for (char** e = environ; *e != nullptr; ++e) ++own;
  EXPECT_LE(child->env->size(), own + 2);
  (void)tuiHandoffOutcome(*child);
}

TEST_F(Handoff, ACodedFailureComesBackWithItsJumpFromTheFix) {
  auto child = tuiHandoffCommand({"velmora", "telemetry", "on"});
  ASSERT_TRUE(child);
  asChild(*child, [] {
    // The detail ends in an escape sequence that Body must come back without. No hint is set here,
    // so the jump to "login" has to come from the fix "tessarin login".
    cli::CLIError e = cli::NewUserError("KQ-AUTH-001", "Not signed in.")
                          .WithDetail("Turning telemetry on needs your sign-in.\x1b[2J")
                          .WithFix("tessarin login");
    cli::recordHandoffError(e);
  });
  auto out = tuiHandoffOutcome(*child);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->OK);
  EXPECT_EQ(out->Code, "KQ-AUTH-001");
  EXPECT_EQ(out->ErrText, "Not signed in.");
  EXPECT_EQ(out->Body, "Turning telemetry on needs your sign-in.");
  EXPECT_EQ(out->Goto, "login");
  EXPECT_FALSE(out->Hint.empty());
  EXPECT_TRUE(out->Title.empty());
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Handoff, ANoteComesBackAsAnOKBody) {
  auto child = tuiHandoffCommand({"velmora", "telemetry", "on"});
  ASSERT_TRUE(child);
  asChild(*child, [] { cli::recordHandoffNote("You said no, so nothing changed."); });
  auto out = tuiHandoffOutcome(*child);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->OK);
  EXPECT_EQ(out->Body, "You said no, so nothing changed.");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Handoff, UnreadableOutcomesAreNoneAndRemovedAllTheSame) {
  // The cases stop at different points: the empty text before parsing, the first and last in the
  // parser, the others at an empty note. The last is 11 bytes over the limit, so the read cuts off
  // its closing quote and brace.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "not json at all"},
      {"empty", ""},
      {"no known key", "{\"class\":\"user\"}"},
      {"empty message and note", "{\"message\":\"\",\"note\":\"\"}"},
      {"wrong types", "{\"message\":7,\"note\":[1]}"},
      {"past the size limit", "{\"note\":\"" + std::string(kHandoffOutcomeLimit, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.str() + "/tessarin-handoff-case.json";
    writeFile(path, c.text);
    EXPECT_TRUE(tuiHandoffOutcome(childFor({path})) == std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // With no handoff entry, or with no environment set at all, there is no path and the function
  // returns before it touches the disk.
  EXPECT_TRUE(tuiHandoffOutcome(childFor({})) == std::nullopt);
  tui::PreparedChild inherited;
  EXPECT_TRUE(tuiHandoffOutcome(inherited) == std::nullopt);
}

TEST_F(Handoff, TheLastEntryIsRead) {
  std::string first = tmp.str() + "/tessarin-handoff-a.json", second = tmp.str() + "/tessarin-handoff-b.json";
  writeFile(first, "{\"note\":\"first\"}");
  writeFile(second, "{\"note\":\"second\"}");
  // Both entries match the variable, and the loop in tuiHandoffOutcome lets the later one replace
  // the earlier, so first is neither read nor removed.
  auto out = tuiHandoffOutcome(childFor({first, second}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Body, "second");
  EXPECT_TRUE(std::filesystem::exists(first)) << "only the named file is the child's";
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(Handoff, NeitherSideFollowsALink) {
  std::string target = tmp.str() + "/victim.json";
  writeFile(target, "{\"note\":\"planted\"}");
  std::string link = tmp.str() + "/tessarin-handoff-link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // The child leaves the link's target alone.
  setenv("TESSARIN_HANDOFF_ERROR", link.c_str(), 1);
  cli::recordHandoffNote("overwritten?");
  unsetenv("TESSARIN_HANDOFF_ERROR");
  EXPECT_EQ(readFile(target), "{\"note\":\"planted\"}");

  // The parent reads nothing through it, removes the link, keeps the target.
  EXPECT_TRUE(tuiHandoffOutcome(childFor({link})) == std::nullopt);
  // unlink acts on the link itself, which is why the link goes while its target stays.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(target));

  // A file of this user that is not a regular file is left alone too.
  std::string fifo = tmp.str() + "/tessarin-handoff-fifo.json";
  // Nothing holds the other end of this FIFO, so a blocking open on either side would hang the
  // test; getting past both calls is part of what is checked.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv("TESSARIN_HANDOFF_ERROR", fifo.c_str(), 1);
  cli::recordHandoffNote("into a pipe?");
  unsetenv("TESSARIN_HANDOFF_ERROR");
  EXPECT_TRUE(tuiHandoffOutcome(childFor({fifo})) == std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(fifo));
}

}  // namespace
}  // namespace uicmd::sectiontest
