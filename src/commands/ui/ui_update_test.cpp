/*
 * Runs the update glue against fake services, with a real cache file in a temporary folder. The
 * fixture's members steer the fakes and record what they were given, so a test sets a few values,
 * calls an action and then reads both the card and the records. Tests are written as sequences:
 * settings and the cache carry over from one step to the next unless they are reset. That makes
 * the order of steps within a test part of what it checks.
 */
#include "commands/ui/ui_update.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "config/config.h"
#include "update/state.h"

namespace uicmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kURL = "https://dl.test/tessarin-cli/latest/manifest.json";

// Builds a manifest complete enough to install: a non-blank address and a checksum of 64
// characters. Tests then spoil single fields.
update::Manifest release(const std::string& version) {
  update::Manifest m;
  m.Version = version;
  m.URL = "https://dl.test/tessarin-cli/v" + version + "/tessarin.tar.gz";
  m.SHA256 = std::string(64, 'a');
  m.ReleaseNotesURL = "https://dl.test/notes/" + version;
  return m;
}

// The glue over fake services: a release host that answers with `published` (or fails
// with `host_error`), an executable at a fixed path, and a cache file in a temporary
// folder. Every outside call is counted.
class UpdateGlue : public ::testing::Test {
 protected:
  // Saves the shared functions before replacing them, because they outlive the fixture and would
  // otherwise leak into other tests.
  void SetUp() override {
    saved_ = UpdateSeams();
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tessarin-ui-update-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cache_ = dir_ + "/update-check.json";
    UpdateGlueSeams& s = UpdateSeams();
    s.version = [] { return std::string("0.45.1"); };
    s.manifest_url = [] { return kURL; };
    // Counts and records before it decides to fail, so unsuccessful fetches show up in the counter
    // too. The lambda reads the members at call time, which lets a test change the answer between
    // calls.
    s.fetch = [this](std::stop_token, const std::string& url) -> lib::Result<update::Manifest> {
      ++fetches;
      fetched_url = url;
      if (!host_error.empty()) return lib::Fail(lib::Err(host_error));
      return published;
    };
    s.cache_path = [this] { return cache_; };
    s.exec_path = [] { return lib::Result<std::string>("/opt/bin/tessarin"); };
    s.install_method = [this](const std::string&) { return method; };
    s.apply = [this](std::stop_token, const update::Manifest& m,
                     const std::string& exe) -> lib::Result<update::ApplyResult> {
      applied_exe = exe;
      if (!apply_error.empty()) return lib::Fail(lib::Err(apply_error));
      return update::ApplyResult{m.Version, archived};
    };
    s.rollback = [this](const std::string& exe, const std::string& current) -> lib::Result<update::RollbackResult> {
      // Joins both arguments into one string, so a single comparison checks the path and the
      // version.
      rolled = exe + " from " + current;
      if (rollback_error) return lib::Fail(rollback_error);
      return update::RollbackResult{"/home/u/.tessarin/bin/tessarin.prev"};
    };
    // Moves the glue's clock ahead instead of ageing the file: a cache written a moment ago looks
    // 24 hours old when clock_ahead is 24h.
    s.now = [this] { return lib::UtcTime(std::chrono::system_clock::now() + clock_ahead); };
    // Runs the task at once on the same thread, so its fetch and cache write are finished when the
    // notice returns and can be checked without waiting.
    s.detach = [this](std::function<void()> task) {
      ++detached;
      task();
    };
  }
  void TearDown() override {
    // The saved functions go back first, which also drops the lambdas that hold a pointer to this
    // fixture before it is destroyed.
    UpdateSeams() = saved_;
    fs::remove_all(dir_);
  }

  bool cached() const { return fs::exists(cache_); }
  void seedCache(const std::string& version, const std::string& url = kURL) {
    // WriteCache returns an error value that is false on success, hence the negative assertion.
    ASSERT_FALSE(update::WriteCache(cache_, url, release(version)));
  }

  update::Manifest published = release("0.46.0");
  // An empty string means success in both fakes; any text becomes the message of the error they
  // return.
  std::string host_error, apply_error;
  lib::Error rollback_error;
  update::InstallMethod method;
  std::string archived = "/home/u/.tessarin/bin/tessarin.prev";
  std::chrono::hours clock_ahead{0};
  int fetches = 0, detached = 0;
  std::string fetched_url, applied_exe, rolled;

 private:
  UpdateGlueSeams saved_;
  std::string dir_, cache_;
};

// The map is copied into the lookup, so it does not depend on the caller's variable. Names that
// are not in the map read as unset, which keeps the machine's own CI setting out of the results.
config::ScopedEnv envOf(std::map<std::string, std::string> vars) {
  return config::ScopedEnv([vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST_F(UpdateGlue, CheckAnswersAndKeepsTheCacheInStep) {
  // The version carries a terminal sequence that clears the screen, and the notes address one that
  // writes to the clipboard. Both must be gone from the card, while the comparison must still find
  // 0.46.0 newer than 0.45.1.
  published.Version = "0.46.0\x1b[2J";
  published.ReleaseNotesURL = "https://dl.test/n\x1b]52;c;aGk=\a";
  tui::UpdateInfo newer = tuiUpdateCheck({});
  EXPECT_EQ(fetched_url, kURL);
  EXPECT_TRUE(newer.Available);
  EXPECT_EQ(newer.Current, "0.45.1");
  EXPECT_EQ(newer.Latest, "0.46.0") << "the host's texts lose their control characters";
  EXPECT_EQ(newer.NotesURL.find_first_of("\x1b\a"), std::string::npos) << newer.NotesURL;
  EXPECT_EQ(newer.Body, "A newer version is available: 0.45.1 → 0.46.0");
  EXPECT_EQ(newer.ErrText, "");
  EXPECT_TRUE(cached());

  // An equal version is not an update: Available turns false and the wording changes.
  published = release("0.45.1");
  tui::UpdateInfo same = tuiUpdateCheck({});
  EXPECT_FALSE(same.Available);
  EXPECT_EQ(same.Body, "tessarin 0.45.1 is up to date.");

  // The two earlier checks left a cache file behind, so its absence at the end shows that this
  // failure removed it.
  host_error = "request: connection refused";
  tui::UpdateInfo failed = tuiUpdateCheck({});
  EXPECT_EQ(failed.ErrText, "Couldn't reach the release manifest: request: connection refused");
  EXPECT_EQ(failed.Body, "Manifest: " + kURL);
  EXPECT_EQ(failed.Current, "0.45.1");
  EXPECT_FALSE(cached()) << "a failed check clears the cache, so the next notice asks afresh";
}

// Each row sets the environment, the cache and its age, and whether the host answers, then states
// the expected fetch and detach counts. The pair of counts tells the paths apart: 1 and 0 is a
// fetch the caller waits for, 1 and 1 a background refresh, and 0 and 0 an answer from the cache
// or none at all.
TEST_F(UpdateGlue, NoticeFromTheCacheOrTheHost) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string cache;  // the cached version ("" none); "other" a cache for another address
    std::chrono::hours age;
    bool host_up;
    int want_fetches, want_detached;
    std::string want_latest;
    bool want_available;
  } cases[] = {
      {"checks off", {{"TESSARIN_NO_UPDATE_CHECK", "1"}}, "0.46.0", 0h, true, 0, 0, "", false},
      {"in CI", {{"CI", "true"}}, "", 0h, true, 0, 0, "", false},
      {"no cache", {}, "", 0h, true, 1, 0, "0.46.0", true},
      {"no cache, host down", {}, "", 0h, false, 1, 0, "", false},
      {"fresh cache", {}, "0.47.0", 23h, true, 0, 0, "0.47.0", true},
      {"day-old cache", {}, "0.47.0", 24h, true, 1, 1, "0.47.0", true},
      {"day-old cache, host down", {}, "0.47.0", 30h, false, 1, 1, "0.47.0", true},
      {"cache of another address", {}, "other", 0h, true, 1, 0, "0.46.0", true},
      {"cache of this build", {}, "0.45.1", 1h, true, 0, 0, "0.45.1", false},
  };
  for (const auto& c : cases) {
    // The fixture lives through the whole loop, so counters, error and cache file are reset for
    // each row; otherwise one row's cache would answer the next.
    fetches = detached = 0;
    host_error.clear();
    fs::remove(UpdateSeams().cache_path());
    // Held in a named variable so that the replaced environment lasts until the end of this
    // iteration.
    auto env = envOf(c.env);
    if (c.cache == "other") {
      // The higher version 0.50.0 would show up in the notice if a cache stored for a different
      // address were accepted; the row expects 0.46.0 from the host instead.
      seedCache("0.50.0", "https://elsewhere.test/manifest.json");
    } else if (!c.cache.empty()) {
      seedCache(c.cache);
    }
    // Set after seeding, so the cache is written first and then seen from a later time. The rows
    // at 23h and 24h sit on either side of the refresh limit.
    clock_ahead = c.age;
    if (!c.host_up) host_error = "request: timeout";
    tui::UpdateNotice n = tuiCheckUpdateNotice();
    EXPECT_EQ(n.Current, "0.45.1") << c.name;
    EXPECT_EQ(n.Latest, c.want_latest) << c.name;
    EXPECT_EQ(n.Available, c.want_available) << c.name;
    // Only a manifest read makes "nothing newer" an answer that may clear a notice.
    EXPECT_EQ(n.Known, !c.want_latest.empty()) << c.name;
    EXPECT_EQ(fetches, c.want_fetches) << c.name;
    EXPECT_EQ(detached, c.want_detached) << c.name;
    // In the day-old row the notice says 0.47.0 but the file must now hold 0.46.0, which proves
    // that the refresh wrote the cache without changing the answer already given.
    if (c.want_fetches > 0 && c.host_up) {
      auto read = update::ReadCache(UpdateSeams().cache_path(), kURL);
      ASSERT_TRUE(read && read->manifest) << c.name;
      EXPECT_EQ(read->manifest->Version, "0.46.0") << c.name << ": a fetch writes the cache";
    }
  }
}

// Walks the install through its outcomes in the order the code tests them for the first few steps,
// then through its failures. The counters and the cache build up along the way, so inserting a
// step can affect the later expectations.
TEST_F(UpdateGlue, ApplyRefusesChecksAndInstalls) {
  std::vector<std::string> lines;
  auto collect = [&lines](const std::string& l) { lines.push_back(l); };

  method = update::InstallMethod{"apt", true, "sudo apt upgrade tessarin"};
  tui::ActionResult managed = tuiUpdateApply({}, tui::UpdateOpts{false}, collect);
  EXPECT_EQ(managed.Title, "Update");
  EXPECT_EQ(managed.ErrText, "Installed via apt — use that package manager to update.");
  EXPECT_EQ(managed.Body, "sudo apt upgrade tessarin");
  EXPECT_EQ(fetches, 0) << "a managed binary is refused before anything is fetched";
  EXPECT_TRUE(lines.empty());

  // The method is still the managed one from above, so success here shows that Force alone lifts
  // the refusal.
  tui::ActionResult forced = tuiUpdateApply({}, tui::UpdateOpts{true}, collect);
  EXPECT_TRUE(forced.OK) << forced.ErrText;
  EXPECT_EQ(forced.Title, "Updated");
  EXPECT_EQ(applied_exe, "/opt/bin/tessarin");
  EXPECT_EQ(forced.Body,
            "Installed tessarin 0.46.0\n"
            "Previous binary archived at /home/u/.tessarin/bin/tessarin.prev\n"
            "(tessarin update --rollback to revert)\n"
            "\n"
            "Quit the TUI and reopen tessarin to use the new version.");
  EXPECT_EQ(lines, (std::vector<std::string>{"Fetching release manifest…", "Downloading tessarin 0.46.0…",
                                             "Install complete."}));
  EXPECT_TRUE(cached());

  // An empty method is not managed, so the remaining calls pass without Force. With the archive
  // path cleared, the two lines about the previous binary must disappear and one blank line
  // remain. The null line function also checks that progress is optional.
  method = {};
  archived.clear();
  tui::ActionResult unarchived = tuiUpdateApply({}, {}, nullptr);
  EXPECT_EQ(unarchived.Body, "Installed tessarin 0.46.0\n\nQuit the TUI and reopen tessarin to use the new version.");

  published = release("0.45.1");
  tui::ActionResult current = tuiUpdateApply({}, {}, nullptr);
  EXPECT_TRUE(current.OK);
  EXPECT_EQ(current.Body, "tessarin 0.45.1 is already up to date.");

  published = release("0.46.0");
  // Two spaces stand for a blank checksum. The version has to be newer again, because an equal one
  // would return the up-to-date card before this check.
  published.SHA256 = "  ";
  tui::ActionResult nobinary = tuiUpdateApply({}, {}, nullptr);
  EXPECT_EQ(nobinary.ErrText, "No linux/amd64 binary in the latest manifest.");

  published = release("0.46.0");
  // The install error must reach the card as it is, without a prefix or a success title.
  apply_error = "download: sha256 mismatch";
  tui::ActionResult bad = tuiUpdateApply({}, {}, nullptr);
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.ErrText, "download: sha256 mismatch");

  // The cache file from the earlier installs is still there, so its absence afterwards shows that
  // the failed fetch cleared it. This failure also comes before the apply error set above, which
  // therefore never appears.
  host_error = "request: connection refused";
  tui::ActionResult unreachable = tuiUpdateApply({}, {}, nullptr);
  EXPECT_EQ(unreachable.ErrText, "request: connection refused");
  EXPECT_FALSE(cached()) << "a failed fetch clears the cache";
}

// Covers success, the two kinds of service error and a missing executable path.
TEST_F(UpdateGlue, RollbackCards) {
  tui::ActionResult ok = tuiUpdateRollback({});
  EXPECT_EQ(rolled, "/opt/bin/tessarin from 0.45.1");
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.Title, "Rolled back");
  EXPECT_EQ(ok.Body,
            "Rolled back tessarin at /opt/bin/tessarin\n"
            "The previous-version slot now holds the binary you rolled away from "
            "(/home/u/.tessarin/bin/tessarin.prev).\n"
            "\n"
            "Quit the TUI and reopen tessarin to use it.");

  // This error kind gets an explanation of when a rollback is possible, while the one after it
  // falls back to the general sentence; the service's message is shown in both.
  rollback_error = update::ErrNoPrevBinary();
  tui::ActionResult none = tuiUpdateRollback({});
  EXPECT_EQ(none.Title, "Rollback");
  EXPECT_EQ(none.ErrText, update::ErrNoPrevBinary().Message());
  EXPECT_EQ(none.Body, "A rollback is only available after a successful self-update.");

  rollback_error = update::ErrUpdateRunning();
  tui::ActionResult busy = tuiUpdateRollback({});
  EXPECT_EQ(busy.ErrText, "another update is running");
  EXPECT_EQ(busy.Body, "Rollback failed.");

  // Replaces the path lookup after the other cases, since it fails before the rollback service is
  // reached. The fixture puts the real functions back at the end.
  UpdateSeams().exec_path = [] { return lib::Result<std::string>(lib::Fail(lib::Err("no /proc"))); };
  tui::ActionResult noexe = tuiUpdateRollback({});
  EXPECT_EQ(noexe.Title, "Rollback");
  EXPECT_EQ(noexe.ErrText, "no /proc");
}

}  // namespace
}  // namespace uicmd
