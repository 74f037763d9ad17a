/*
 * Tests the settings code from parsing text, through finding, loading and editing files, to
 * building service addresses. The parser tests work on strings alone. The file tests share a
 * fixture that places a home directory inside a temporary one and starts with an empty
 * environment, so the settings of whoever runs them play no part. Changes to the working
 * directory, home or environment are held by guards that undo them at the end of their scope. Most
 * checks are tables of cases, where the failure message names the input.
 */
#include "config/config.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace config {
namespace {

namespace fs = std::filesystem;

using lib::testing::TempDir;

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the caller goes on.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that cannot be opened reads as an empty string without failing the test.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// comparing with 0600 also rules out the special ones.
unsigned Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The working directory belongs to the whole process. A guard local to a test ends before the
// fixture does, so the process has left the temporary directory when the fixture's members go.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Names outside the map count as unset, so nothing of the real environment shows through; a name
// mapped to "" is set but empty. The transparent std::less<> lets find take a string_view without
// building a string.
EnvFunc EnvFrom(std::map<std::string, std::string, std::less<>> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// ---- Parsing -------------------------------------------------------------------------

TEST(ProjectWalk, TestsRunInAFolderOfTheirOwnOutsideAnyProject) {
  // What the tests read as "the working directory's project" must not depend on the
  // folder they were started from (tests/support/own_folder.cpp).
  const fs::path cwd = fs::current_path();
  EXPECT_NE(cwd.string().find("tessarin-cwd-"), std::string::npos) << cwd;
  // The walk goes up to the root, so this also fails when a parent of the folder holds a
  // `.tessarin` directory that is not the home directory's.
  EXPECT_EQ(FindProjectRoot(cwd.string()), std::nullopt) << cwd;
  EXPECT_TRUE(LoadProjectConfig().path.empty());
}

TEST(ParseProjectConfig, KeysPresentAbsentAndEmpty) {
  // Unknown names appear both inside a known section and as a section of their own, and neither
  // may be an error.
  auto c = ParseProjectConfig(R"(
mock:
  port: 9000
  host: ""
  extra: ignored
local:
  domain: dev.local
  hmac_secret: s3cret
receiver: ~
ui:
  theme: ember
platform:
  org: "  acme  "
unknown_section:
  anything: [1, 2]
)");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE(c->mock);
  EXPECT_EQ(c->mock->port, 9000);
  EXPECT_EQ(c->mock->host, std::string());  // written empty, not absent
  EXPECT_FALSE(c->mock->scenario);
  EXPECT_FALSE(c->mock->vendor);
  ASSERT_TRUE(c->local);
  // The section is there but this key is not, so presence has to be tracked for each key as well
  // as for the section.
  EXPECT_FALSE(c->local->port);
  EXPECT_EQ(c->local->domain, "dev.local");
  EXPECT_EQ(c->local->hmac_secret, "s3cret");
  EXPECT_FALSE(c->local->api_key);
  EXPECT_FALSE(c->receiver);  // a null section is no section
  EXPECT_FALSE(c->scenarios);
  ASSERT_TRUE(c->ui);
  EXPECT_EQ(c->ui->theme, "ember");
  EXPECT_FALSE(c->ui->mode);
  ASSERT_TRUE(c->platform);
  EXPECT_EQ(c->platform->org, "  acme  ");  // trimming is PlatformSetting's business
}

TEST(ParseProjectConfig, ValueForms) {
  // Ports may be written in hex or octal: 0x1f90 is 4096 + 3840 + 144 = 8080, and 0o17 is 8 + 7 =
  // 15. A nullopt in a case means that the key must come out absent, so a stray value fails the
  // comparison too.
  struct Case {
    const char* text;
    std::optional<int> port;
    std::optional<std::string> host;
  } cases[] = {
      {"mock: {port: 0x1f90}", 8080, std::nullopt},
      {"mock: {port: 0o17}", 15, std::nullopt},
      {"mock: {port: +8080, host: 8080}", 8080, "8080"},  // a number where text belongs is text
      {"mock: {port: !!int '8080'}", 8080, std::nullopt},
      {"mock: {port: null, host: 'null'}", std::nullopt, "null"},
      {"base: &b {port: 7000}\nmock: *b", 7000, std::nullopt},
      {"mock: {host: true}", std::nullopt, "true"},
  };
  for (const auto& c : cases) {
    auto r = ParseProjectConfig(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    ASSERT_TRUE(r->mock) << c.text;
    EXPECT_EQ(r->mock->port, c.port) << c.text;
    EXPECT_EQ(r->mock->host, c.host) << c.text;
  }
}

TEST(ParseProjectConfig, EmptyDocumentsGiveEmptySettings) {
  // Empty text, a lone comment, a null and a bare document marker all count as a file that sets
  // nothing.
  for (const char* text : {"", "# only a comment\n", "~\n", "---\n"}) {
    auto r = ParseProjectConfig(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Message();
    EXPECT_FALSE(r->mock || r->local || r->receiver || r->scenarios || r->ui || r->platform) << text;
  }
}

TEST(ParseProjectConfig, WrongTypesAreErrorsNamingTheKey) {
  // The expected column counts from 1: in "  port: abc" two spaces and "port: " fill eight
  // columns, so the value starts at column 9. Quoted "8080" is refused as text, although
  // ValueForms accepts the same quoted digits under an !!int tag. 99999999999 is a number but does
  // not fit an int, whose 32-bit maximum is 2147483647.
  struct Case {
    const char* text;
    const char* want;  // the start of the message
  } cases[] = {
      {"mock:\n  port: abc\n", "mock.port: expected an integer, found \"abc\" (line 2, column 9)"},
      {"mock:\n  port: \"8080\"\n", "mock.port: expected an integer, found \"8080\""},
      {"local: {port: 80.5}", "local.port: expected an integer, found \"80.5\""},
      {"receiver: {port: [1]}", "receiver.port: expected an integer, found a sequence"},
      {"mock: {port: 99999999999}", "mock.port: 99999999999 is out of range"},
      {"mock: {host: {a: 1}}", "mock.host: expected a string, found a mapping"},
      {"scenarios: {dir: [a, b]}", "scenarios.dir: expected a string, found a sequence"},
      {"mock: 5", "mock: expected a mapping, found \"5\""},
      {"ui: [dark]", "ui: expected a mapping, found a sequence"},
      {"- a\n- b\n", "expected a mapping at the top level, found a sequence"},
      {"just text", "expected a mapping at the top level"},
      {"mock: [1\nlocal: 2", "line "},
      {"mock: {port: 1}\nmock: {port: 2}\n", "line 2, column 1: duplicate key"},
  };
  for (const auto& c : cases) {
    auto r = ParseProjectConfig(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only the start is compared, which lets a case leave out the position or the parser's own
    // wording.
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.text << "\n got: " << r.error().Message();
  }
}

TEST(ParseUserConfig, UpdateAutoAndTypes) {
  // The words off and yes count as booleans, but "true" in quotes is a string and 1 is a number,
  // so both are refused.
  struct Case {
    const char* text;
    std::optional<bool> want;
    const char* error;  // empty when the text parses
  } cases[] = {
      {"update: {auto: true}", true, ""},
      {"update: {auto: False}", false, ""},
      {"update: {auto: off}", false, ""},
      {"update: {auto: yes}", true, ""},
      {"update: {auto: ~}", std::nullopt, ""},
      {"update: {auto: \"true\"}", std::nullopt, "update.auto: expected true or false, found \"true\""},
      {"update: {auto: 1}", std::nullopt, "update.auto: expected true or false, found \"1\""},
      {"update: {auto: maybe}", std::nullopt, "update.auto: expected true or false"},
  };
  for (const auto& c : cases) {
    auto r = ParseUserConfig(c.text);
    if (*c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.text << "\n got: " << r.error().Message();
      // A case that must fail has no parsed value for the checks below.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    // The section must be present even for "auto: ~", where only the key inside it is absent.
    ASSERT_TRUE(r->update) << c.text;
    EXPECT_EQ(r->update->auto_, c.want) << c.text;
  }
}

TEST(ParseUserConfig, ProjectOnlySectionsAreIgnored) {
  // The bad port would be an error in project settings; here the user record has no mock section,
  // so its content is not checked.
  auto r = ParseUserConfig("mock: {port: not-a-number}\nui: {mode: light}\nplatform: {tenant: t1, app: a1}\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->ui);
  EXPECT_EQ(r->ui->mode, "light");
  ASSERT_TRUE(r->platform);
  EXPECT_EQ(r->platform->tenant, "t1");
  EXPECT_EQ(r->platform->app, "a1");
  EXPECT_FALSE(r->update);
}

// ---- Finding and loading -------------------------------------------------------------

class SettingsFiles : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp_ exists by the time home() is called here. They
  // go in reverse, which puts both lookups back before tmp_ is destroyed. The home directory is
  // only named, not created, so a test that needs it has to make it.
  SettingsFiles() : home_scope_(home().string()), env_scope_(EnvFrom({})) {}

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path root() const { return tmp_.path(); }

  TempDir tmp_;
  ScopedHome home_scope_;
  ScopedEnv env_scope_;
};

TEST_F(SettingsFiles, FindProjectRoot) {
  // Two nested projects, "a" and "a/b/c", show that the nearest one wins; "f/g" has a plain file
  // in the marker's place.
  fs::create_directories(root() / "a" / "b" / "c" / ".tessarin");
  fs::create_directories(root() / "a" / ".tessarin");
  fs::create_directories(root() / "f" / "g");
  WriteText(root() / "f" / "g" / ".tessarin", "a plain file\n");
  fs::create_directories(home() / ".tessarin");
  fs::create_directories(home() / "work" / "sub");
  fs::create_directories(home() / "proj" / ".tessarin");
  fs::create_directories(home() / "proj" / "src");

  // The last case starts in a directory that does not exist: the walk works on text and still goes
  // from "a/b/missing" past "a/b" to "a". For "work/sub" it passes over the home directory and
  // goes on to the root without a match.
  struct Case {
    fs::path dir;
    std::optional<fs::path> want;
  } cases[] = {
      {root() / "a" / "b" / "c", root() / "a" / "b" / "c"},  // the directory itself counts first
      {root() / "a" / "b", root() / "a"},
      {root() / "a" / "b" / "c" / ".tessarin", root() / "a" / "b" / "c"},
      {root() / "f" / "g", std::nullopt},  // a plain file named .tessarin is passed over
      {home(), std::nullopt},              // ~/.tessarin holds user settings, not a project
      {home() / "work" / "sub", std::nullopt},
      {home() / "proj" / "src", home() / "proj"},
      {root() / "a" / "b" / "missing", root() / "a"},
  };
  for (const auto& c : cases) {
    auto got = FindProjectRoot(c.dir.string());
    if (c.want) {
      EXPECT_EQ(got, c.want->string()) << c.dir;
    } else {
      EXPECT_FALSE(got) << c.dir << " gave " << got.value_or("");
    }
  }
}

TEST_F(SettingsFiles, FindProjectRootRelativeAndThroughSymlinkedHome) {
  fs::create_directories(home() / ".tessarin");
  fs::create_symlink(home(), root() / "home-link");
  {
    // The home is now known by the link's path while the walk starts from the real one. The texts
    // differ, so the match has to come from comparing the directories themselves.
    ScopedHome linked((root() / "home-link").string());
    EXPECT_FALSE(FindProjectRoot(home().string()));  // the same directory under another name
  }
  fs::create_directories(root() / "p" / ".tessarin");
  fs::create_directories(root() / "p" / "q");
  ScopedCwd cwd(root() / "p" / "q");
  // "." is first made absolute from the working directory "p/q", and one step up finds "p".
  EXPECT_EQ(FindProjectRoot("."), (root() / "p").string());
}

// Takes one path through four states in turn: missing, valid, wrongly typed and unreadable.
TEST_F(SettingsFiles, LoadProjectConfigOutcomes) {
  fs::path proj = root() / "proj";
  fs::create_directories(proj / ".tessarin");
  fs::path file = proj / ".tessarin" / "config.yaml";

  // .tessarin without config.yaml: nothing, no error, empty path.
  auto none = LoadProjectConfigFrom(proj.string());
  EXPECT_FALSE(none.config);
  EXPECT_EQ(none.path, "");
  EXPECT_TRUE(none.error.ok());

  WriteText(file, "mock:\n  port: 9100\n");
  // Starting inside `.tessarin` finds no further `.tessarin` there, so the walk goes up one level
  // to the project.
  auto ok = LoadProjectConfigFrom((proj / ".tessarin").string());
  ASSERT_TRUE(ok.error.ok()) << ok.error.Message();
  ASSERT_TRUE(ok.config && ok.config->mock);
  EXPECT_EQ(ok.config->mock->port, 9100);
  EXPECT_EQ(ok.path, file.string());

  WriteText(file, "mock:\n  port: nine\n");
  auto bad = LoadProjectConfigFrom(proj.string());
  EXPECT_FALSE(bad.config);
  EXPECT_EQ(bad.path, file.string());
  // The "parse" prefix and the file's path come from LoadFile; the rest is the parser's own
  // message.
  EXPECT_EQ(bad.error.Message(), "parse " + file.string() +
                                     ": mock.port: expected an integer, found \"nine\" (line 2, column 9)");

  // The regular file has to go first, as a directory cannot be created over it.
  fs::remove(file);
  fs::create_directories(file);  // a directory where the file belongs cannot be read
  auto unreadable = LoadProjectConfigFrom(proj.string());
  EXPECT_FALSE(unreadable.config);
  // The prefix is "read" here, which sets a file that could not be read apart from one with bad
  // content.
  EXPECT_EQ(unreadable.error.Message(), "read " + file.string() + ": is a directory");
}

TEST_F(SettingsFiles, LoadProjectConfigUsesWorkingDirectory) {
  fs::create_directories(root() / "w" / "deep");
  WriteText(root() / "w" / ".tessarin" / "config.yaml", "scenarios: {dir: ./sc}\n");
  // One level below the project, so the load has to walk up to find it.
  ScopedCwd cwd(root() / "w" / "deep");
  auto got = LoadProjectConfig();
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  ASSERT_TRUE(got.config && got.config->scenarios);
  // The value comes back as written, not resolved against the project directory.
  EXPECT_EQ(got.config->scenarios->dir, "./sc");
}

TEST_F(SettingsFiles, LoadUserConfigOutcomes) {
  fs::path file = home() / ".tessarin" / "config.yaml";
  EXPECT_EQ(UserConfigPath(), file.string());

  auto missing = LoadUserConfig();
  EXPECT_FALSE(missing.config);
  EXPECT_EQ(missing.path, file.string());  // the path is known even without the file
  EXPECT_TRUE(missing.error.ok());

  WriteText(file, "ui:\n  theme: mono\n");
  auto ok = LoadUserConfig();
  ASSERT_TRUE(ok.config && ok.config->ui);
  EXPECT_EQ(ok.config->ui->theme, "mono");

  WriteText(file, "ui: [\n");
  auto bad = LoadUserConfig();
  EXPECT_FALSE(bad.config);
  EXPECT_EQ(bad.path, file.string());
  // The check stops before the line number, so it does not depend on where the parser notices the
  // unclosed bracket.
  EXPECT_TRUE(bad.error.Message().starts_with("parse " + file.string() + ": line ")) << bad.error.Message();

  // Lies over the fixture's home until the test ends. Without a home there is no path to report,
  // unlike the missing file above, whose path is given.
  ScopedHome nohome(std::nullopt);
  EXPECT_EQ(UserConfigPath(), "");
  auto none = LoadUserConfig();
  EXPECT_FALSE(none.config);
  EXPECT_EQ(none.path, "");
  EXPECT_TRUE(none.error.ok());
}

TEST_F(SettingsFiles, PlatformSettingPrecedence) {
  fs::path proj = root() / "proj";
  fs::path pfile = proj / ".tessarin" / "config.yaml";
  fs::path ufile = home() / ".tessarin" / "config.yaml";
  // The org is only blanks and the tenant is padded, so one file tests both skipping a blank value
  // and trimming a real one.
  WriteText(pfile, "platform:\n  org: '   '\n  tenant: ' t-proj '\n");
  WriteText(ufile, "platform:\n  org: acme\n  tenant: t-user\n  project: p-user\n");
  ScopedCwd cwd(proj);

  // An empty value goes with an empty path: a path is given only with a value that came from that
  // file.
  struct Case {
    const char* key;
    std::string value;
    std::string path;
  } cases[] = {
      {"org", "acme", ufile.string()},          // blank in the project falls through
      {"tenant", "t-proj", pfile.string()},     // the project wins, trimmed
      {"project", "p-user", ufile.string()},
      {"app", "", ""},
      {"region", "", ""},                        // not a platform key
  };
  for (const auto& c : cases) {
    Setting s = PlatformSetting(c.key);
    EXPECT_EQ(s.value, c.value) << c.key;
    EXPECT_EQ(s.path, c.path) << c.key;
  }

  // A project file that does not parse counts as not setting anything.
  WriteText(pfile, "platform: [broken\n");
  // The same key gave "t-proj" a moment ago, so this also shows that the project file is read
  // again on each call.
  EXPECT_EQ(PlatformSetting("tenant").value, "t-user");
}

// ---- Editing the user file -----------------------------------------------------------

TEST_F(SettingsFiles, SaveUserUIRewritesSortedWithoutComments) {
  fs::path file = home() / ".tessarin" / "config.yaml";
  // The keys are out of order, comments sit in several places, and zeta is a key that the settings
  // records do not know.
  WriteText(file, R"(# my settings
update:
  auto: false   # keep me off
platform:
  tenant: t1
  org: acme
ui:
  mode: dark
  theme: ember   # old
  motion: reduced
zeta: [1, 2]
)");
  // An absent argument removes its key, so mode and motion must disappear while theme changes.
  Saved s = SaveUserUI("tide", std::nullopt, std::nullopt);
  ASSERT_TRUE(s.error.ok()) << s.error.Message();
  EXPECT_EQ(s.path, file.string());
  // Compared as a whole: sections and keys come out sorted, comments are gone, and the unknown
  // zeta list is kept.
  EXPECT_EQ(ReadText(file), R"(platform:
    org: acme
    tenant: t1
ui:
    theme: tide
update:
    auto: false
zeta:
- 1
- 2
)");
  // The test's own write gave the file default permissions; the edit must leave it readable by its
  // owner only.
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(SettingsFiles, EditsOnMissingFileCreateOwnerOnlyFiles) {
  fs::path file = home() / ".tessarin" / "config.yaml";
  Saved s = SaveUserUI("ember", "light", "reduced");
  ASSERT_TRUE(s.error.ok()) << s.error.Message();
  // The keys follow sorted order, not the order of the arguments.
  EXPECT_EQ(ReadText(file), "ui:\n    mode: light\n    motion: reduced\n    theme: ember\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(home() / ".tessarin"), 0700u);
  EXPECT_EQ(Mode(home()), 0700u);  // created as a parent

  // Nothing but the file itself is left in the directory.
  int entries = 0;
  // Counting the entries would reveal a temporary file left behind by the edit.
  for (const auto& e : fs::directory_iterator(home() / ".tessarin")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "config.yaml");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFiles, EmptySectionsAreRemoved) {
  fs::path file = home() / ".tessarin" / "config.yaml";
  // Each case first overwrites the file, so the cases do not build on each other, and edit is
  // stored as a function so that it runs only after that. Clearing the last key of the last
  // section leaves an empty mapping, "{}". The unknown key channel survives a change to its
  // neighbour.
  struct Case {
    const char* name;
    std::string before;
    std::function<Saved()> edit;
    std::string after;
  } cases[] = {
      {"update.auto cleared", "update:\n  auto: false\nui: {theme: tide}\n",
       [] { return SaveUserUpdateAuto(std::nullopt); }, "ui:\n    theme: tide\n"},
      {"update.auto set false", "", [] { return SaveUserUpdateAuto(false); }, "update:\n    auto: false\n"},
      {"update.auto set true keeps others", "update: {auto: false, channel: beta}\n",
       [] { return SaveUserUpdateAuto(true); }, "update:\n    auto: true\n    channel: beta\n"},
      {"all ui keys cleared", "ui:\n  theme: tide\n  mode: dark\nplatform: {org: o}\n",
       [] { return SaveUserUI(std::nullopt, std::nullopt, std::nullopt); }, "platform:\n    org: o\n"},
      {"ui that is not a mapping is replaced", "ui: plain\n",
       [] { return SaveUserUI(std::nullopt, "dark", std::nullopt); }, "ui:\n    mode: dark\n"},
      {"everything cleared", "update: {auto: true}\n", [] { return SaveUserUpdateAuto(std::nullopt); },
       "{}\n"},
  };
  for (const auto& c : cases) {
    WriteText(file, c.before);
    Saved s = c.edit();
    ASSERT_TRUE(s.error.ok()) << c.name << ": " << s.error.Message();
    EXPECT_EQ(ReadText(file), c.after) << c.name;
  }
}

TEST_F(SettingsFiles, SavedStringsReadBackAsStrings) {
  // Values that YAML would otherwise take for bools, nulls, numbers or structure.
  for (const char* v : {"true", "no", "null", "~", "8080", "1.5", "", " lead", "a: b", "x #y", "- z",
                        "quote\"back\\slash", "line\nbreak", "ümlaut", "[x]", "@at", "*star"}) {
    // Each round overwrites the theme left by the one before, so a failure points at a single
    // value.
    Saved s = SaveUserUI(v, std::nullopt, std::nullopt);
    ASSERT_TRUE(s.error.ok()) << v << ": " << s.error.Message();
    auto back = LoadUserConfig();
    ASSERT_TRUE(back.error.ok()) << v << ": " << back.error.Message() << "\n"
                                 << ReadText(home() / ".tessarin" / "config.yaml");
    ASSERT_TRUE(back.config && back.config->ui) << v;
    // The comparison is with a set string, so "" has to come back as empty text and not as an
    // absent key, and "null" as a word and not as a null.
    EXPECT_EQ(back.config->ui->theme, std::string(v)) << ReadText(home() / ".tessarin" / "config.yaml");
  }
}

TEST_F(SettingsFiles, FailedEditsLeaveTheFileAlone) {
  fs::path file = home() / ".tessarin" / "config.yaml";
  // The comment is part of the check: a rewrite would drop it, so equal text shows that the file
  // was not written again.
  const std::string broken = "ui: {theme: [\n# a note\n";
  WriteText(file, broken);
  Saved s = SaveUserUI("tide", std::nullopt, std::nullopt);
  EXPECT_EQ(s.path, file.string());
  EXPECT_TRUE(s.error.Message().starts_with("parse " + file.string() + ": ")) << s.error.Message();
  EXPECT_EQ(ReadText(file), broken);

  // Valid YAML this time, but a list, which has no keys to edit. The edit must refuse it and not
  // replace it with a mapping.
  WriteText(file, "- a list\n");
  s = SaveUserUpdateAuto(false);
  EXPECT_EQ(s.error.Message(), "parse " + file.string() + ": expected a mapping at the top level");
  EXPECT_EQ(ReadText(file), "- a list\n");

  // Stays in force to the end of the test, so the checks that need the file come before it.
  ScopedHome nohome(std::nullopt);
  s = SaveUserUI("tide", std::nullopt, std::nullopt);
  EXPECT_EQ(s.error.Message(), "no home directory");
  EXPECT_EQ(s.path, "");
}

TEST_F(SettingsFiles, WriteFailureKeepsOldFile) {
  fs::path dir = home() / ".tessarin";
  fs::path file = dir / "config.yaml";
  WriteText(file, "ui: {theme: ember}\n");
  // A file-size limit makes writing the temporary file fail, whoever runs the test.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write returns an error and the code under test can handle it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Only the soft limit is lowered. The hard limit stays, so a process without privileges can
  // raise the soft one again afterwards.
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // No check stands between setting the limit and restoring it: a fatal one would return early and
  // leave eight bytes as the limit for every later test in the process.
  Saved s = SaveUserUI("a-theme-name-longer-than-the-limit", std::nullopt, std::nullopt);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  // The outer part names the settings file and the inner "write" the step that failed.
  EXPECT_TRUE(s.error.Message().starts_with("write " + file.string() + ": write ")) << s.error.Message();
  // The old text survives because the failure hit the temporary file, before any rename.
  EXPECT_EQ(ReadText(file), "ui: {theme: ember}\n");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "config.yaml");  // the temporary file is gone
  }
  EXPECT_EQ(entries, 1);
}

// ---- Service addresses ---------------------------------------------------------------

TEST(ServiceURLs, Table) {
  const std::string api(kDefaultAPIURL), dist(kDefaultDistURL);
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {{}, APIURL, api},
      {{}, APIURLOverride, ""},
      {{{"TESSARIN_API_URL", ""}}, APIURL, api},
      {{{"TESSARIN_API_URL", "http://127.0.0.1:9/"}}, AuthURL, "http://127.0.0.1:9//auth/v1"},
      {{{"TESSARIN_API_URL", " http://x "}}, APIURLOverride, " http://x "},
      {{}, BillingURL, api + "/billing/v1"},
      {{}, RegistryURL, api + "/registry/v1"},
      {{}, OrviURL, api + "/orvi/v1"},
      {{}, DistURL, dist},
      {{}, [] { return UpdateManifestURL("beta"); }, dist + "/tessarin-cli/beta/manifest.json"},
      {{}, [] { return UpdateManifestURL(""); }, dist + "/tessarin-cli/stable/manifest.json"},
      {{{"TESSARIN_DIST_URL", "https://mirror/"}}, [] { return UpdateManifestURL("latest"); },
       "https://mirror//tessarin-cli/latest/manifest.json"},
      {{{"TESSARIN_DIST_URL", "https://mirror"}, {"TESSARIN_UPDATE_MANIFEST_URL", "file:///m.json"}},
       [] { return UpdateManifestURL("beta"); }, "file:///m.json"},
  };
  for (const auto& c : cases) {
    // Created anew in each round, so no variable of one case reaches the next.
    ScopedEnv env(EnvFrom(c.env));
    EXPECT_EQ(c.call(), c.want);
  }
}

}  // namespace
}  // namespace config
