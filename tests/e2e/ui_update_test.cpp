// The interface's update and explain screens in a tmux pane. The update runs replace a
// copy of the program in the pane's own home, against a release host on 127.0.0.1
// (HTTPS with a throwaway certificate), never the build itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tui_pane.h"
#include "update/archive_testutil.h"
#include "update_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uie2e::Lines;
using uie2e::Pane;

// The next release as a stand-in script: the interface never starts it.
const std::string kUiNextRelease = "#!/bin/sh\necho 'tessarin 9.9.9'\n";

// Drives the terminal interface with key presses and reads the screen back, to test updating,
// rolling back and reading topics. The update tests first copy the program into the pane's home
// and then open the pane on that copy, so an install may overwrite it and the bytes on disk can be
// compared with those saved before. Where a release is needed, a ReleaseHost inside the test
// process serves the manifest and archive, and its request count shows whether the program has
// asked. Steps build on each other: a key acts on the screen the step before it waited for.
class UIUpdate : public uie2e::UI {
 protected:
  // A copy of the program in the pane's home, which the pane then runs.
  fs::path CopyInto(Pane& p) {
    // Canonical because the roll-back message is later matched against this exact path; a home
    // reached through a symlink could otherwise be printed under another name.
    fs::path bin = fs::canonical(p.Home()) / "bin";
    fs::create_directories(bin);
    fs::path exe = bin / "tessarin";
    fs::copy_file(e2e::Binary(), exe);
    // Has to happen before Open starts the program, or the pane would run the build instead of
    // this copy.
    p.UseBinary(exe.string());
    return exe;
  }
  void PublishTo(e2e::ReleaseHost& host, const std::string& version) {
    std::string archive = update::testing::TarGz({{"tessarin", kUiNextRelease}});
    // The leading slash is part of the name, so it serves both as the end of the URL and as the
    // manifest's path. For 9.9.9 the archive is at
    // /tessarin-cli/v9.9.9/tessarin_9.9.9_linux_amd64.tar.gz. The digest below is taken from the
    // same bytes that are served, so the download matches it.
    std::string file = fmt::format("/tessarin_{}_linux_amd64.tar.gz", version);
    host.Serve("/tessarin-cli/v" + version + file, archive);
    host.Serve("/tessarin-cli/latest/manifest.json",
               fmt::format(R"({{"schema":"tessarin.dist.manifest.v1","package":{{"name":"tessarin-cli","version":"{}"}},)"
                           R"("artifacts":[{{"platform":"linux","arch":"x86_64","path":"{}","sha256":"{}"}}]}})",
                           version, file, e2e::UpdSha256(archive)));
  }
  // Its presence tells the tests whether a check was remembered: absent after an unreachable
  // manifest, present after a successful start-up check.
  static fs::path UiCacheFile(const Pane& p) { return p.Home() / ".cache/tessarin/update-check.json"; }
};

TEST_F(UIUpdate, UnreachableManifestOffersRollBackWithNothingArchived) {
  Pane p;
  CopyInto(p);
  // Nothing is expected to listen on port 1 of the loopback address, so the fetch fails without
  // leaving the machine.
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1 TESSARIN_UPDATE_MANIFEST_URL=https://127.0.0.1:1/m.json");
  p.AcceptClipboard();
  p.Keys("u");
  ASSERT_TRUE(p.WaitText("Couldn't check for updates")) << p.Dump();
  for (const char* want : {"Tools › Update", "Keep the tessarin CLI current", "Couldn't reach the release manifest",
                           "Action    Keep this version  ·  Roll back", "Nothing to install. Enter returns home.",
                           "⏎  Done", "esc  Back", "recheck"}) {
    EXPECT_GE(Pane::Row(p.Last(), want), 0) << want << p.Dump();
  }
  // Row is negative when no line holds the text. With "Keep this version" selected there is no
  // equivalent command to show; it appears once "Roll back" is selected.
  EXPECT_LT(Pane::Row(p.Last(), "same as"), 0) << p.Dump();
  EXPECT_FALSE(fs::exists(UiCacheFile(p)));

  ASSERT_TRUE(p.Press("l", "Restore the previously installed binary.")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "same as  tessarin update --rollback"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "copy command"), 0) << p.Dump();
  p.Keys("y");
  // Polls the buffer, since the copy reaches it some time after the key press.
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return p.Buffer() == "tessarin update --rollback"; }, 5s)) << p.Buffer();

  // Enter opens a question and changes nothing yet; the y that follows is the consent. The same
  // key copied the command a moment ago, so the question must be on screen first.
  ASSERT_TRUE(p.Press("Enter", "Roll back to the last version?")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Keep this version"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("y", "A rollback is only available after a successful self-update.")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "no previous binary archived; nothing to roll back to"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "q  quit")) << p.Dump();
  QuitsCleanly(p, "q");
}

TEST_F(UIUpdate, InstallsTheNewerReleaseAndRollsBack) {
  Pane p;
  fs::path exe = CopyInto(p);
  // Saved before anything is installed, as the reference for both the archived copy and the
  // rolled-back program.
  const std::string original = e2e::UpdReadAll(exe);
  fs::path cert = fs::canonical(p.Home()) / "ca.pem";
  e2e::ReleaseHost host(cert);
  PublishTo(host, "9.9.9");
  const std::string reach = "SSL_CERT_FILE=" + cert.string() + " TESSARIN_DIST_URL=" + host.URL();

  // With checks off nothing is asked until the screen opens.
  {
    // A second pane with its own home and copy, so its check leaves no cache for p. The host is
    // shared, which is why this block runs before p opens: a request from p would break the zero
    // count.
    Pane quiet;
    CopyInto(quiet);
    Open(quiet, "--no-color ui", "TESSARIN_REDUCED_MOTION=1 " + reach);
    // Silence can't be waited for, so the test gives a start-up check three seconds in which it
    // would have shown up.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(host.Hits(), 0);
    EXPECT_LT(Pane::Row(quiet.Last(), "available"), 0) << quiet.Dump();
    ASSERT_TRUE(quiet.Press("u", "Update available")) << quiet.Dump();
    EXPECT_GT(host.Hits(), 0);
    ASSERT_TRUE(quiet.Press("Escape", "q  quit")) << quiet.Dump();
    QuitsCleanly(quiet, "q");
  }

  // The empty TESSARIN_NO_UPDATE_CHECK turns the start-up check on; the quiet pane, opened without
  // it, sent no request.
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1 TESSARIN_NO_UPDATE_CHECK= " + reach);
  ASSERT_TRUE(p.WaitText("↑ 9.9.9 available (u)")) << p.Dump();
  EXPECT_TRUE(fs::exists(UiCacheFile(p)));

  ASSERT_TRUE(p.Press("u", "Update available  " + version_ + " → 9.9.9")) << p.Dump();
  for (const char* want : {"Current  ", "Latest    9.9.9", "Action    Update  ·  Force  ·  Roll back", "esc  Not now",
                           "same as  tessarin update   y"}) {
    EXPECT_GE(Pane::Row(p.Last(), want), 0) << want << p.Dump();
  }
  // l moves right from Update to Force, and h moves back, so the Enter below runs the plain update
  // and not the forced one.
  ASSERT_TRUE(p.Press("l", "Install even if a package manager seems to manage this binary.")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "⏎  Force update"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("h", "Download and install the new release.")) << p.Dump();

  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Quit the TUI and reopen tessarin to use the new version.", 60s)) << p.Dump();
  for (const char* want : {"Updated", "Installed tessarin 9.9.9", "(tessarin update --rollback to revert)"}) {
    EXPECT_GE(Pane::Row(p.Last(), want), 0) << want << p.Dump();
  }
  // The installed file must be the archive's script byte for byte, and the replaced program must
  // be kept as tessarin.prev for a later roll-back.
  EXPECT_EQ(e2e::UpdReadAll(exe), kUiNextRelease);
  fs::path prev = p.Home() / ".tessarin/bin/tessarin.prev";
  EXPECT_EQ(e2e::UpdReadAll(prev), original);
  // No temporary or staged file may stay beside the program after the install.
  for (const auto& e : fs::directory_iterator(exe.parent_path())) EXPECT_EQ(e.path().filename(), "tessarin");

  // The running program is still the old one: it finds the release newer again and
  // rolls the copy back.
  ASSERT_TRUE(p.Press("Enter", "q  quit")) << p.Dump();
  ASSERT_TRUE(p.Press("u", "Update available")) << p.Dump();
  // Two steps to the right: Update to Force, then Force to Roll back. Just the second is waited
  // for, as its description proves both keys arrived.
  p.Keys("l");
  ASSERT_TRUE(p.Press("l", "Restore the previously installed binary.")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "Roll back to the last version?")) << p.Dump();
  p.Keys("y");
  ASSERT_TRUE(p.WaitText("Rolled back tessarin at " + exe.string(), 60s)) << p.Dump();
  EXPECT_EQ(e2e::UpdReadAll(exe), original);
  // A roll-back swaps the two files: the release that was installed becomes the archived one.
  EXPECT_EQ(e2e::UpdReadAll(prev), kUiNextRelease);
  ASSERT_TRUE(p.Press("Enter", "q  quit")) << p.Dump();
  QuitsCleanly(p, "q");
}

// With update checks off, a newer release found on the screen stays announced at home:
// neither the start-up retry nor the re-fetch after a failed install forgets it.
TEST_F(UIUpdate, AReleaseFoundOnTheScreenStaysKnownAtHome) {
  Pane p;
  fs::path exe = CopyInto(p);
  const std::string original = e2e::UpdReadAll(exe);
  fs::path cert = fs::canonical(p.Home()) / "ca.pem";
  e2e::ReleaseHost host(cert);
  // An archive whose digest is not the one the manifest names: the install fails.
  const std::string file = "/tessarin_9.9.9_linux_amd64.tar.gz";
  host.Serve("/tessarin-cli/v9.9.9" + file, update::testing::TarGz({{"tessarin", kUiNextRelease}}));
  host.Serve("/tessarin-cli/latest/manifest.json",
             fmt::format(R"({{"schema":"tessarin.dist.manifest.v1","package":{{"name":"tessarin-cli","version":"9.9.9"}},)"
                         R"("artifacts":[{{"platform":"linux","arch":"x86_64","path":"{}","sha256":"{}"}}]}})",
                         file, std::string(64, '0')));
  Open(p, "--no-color ui",
       "TESSARIN_REDUCED_MOTION=1 SSL_CERT_FILE=" + cert.string() + " TESSARIN_DIST_URL=" + host.URL());
  // Taken once the pane is open, so that the wait below runs from start-up and not from the end of
  // the key presses. The time spent on the screen counts towards the four seconds.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Press("u", "Update available")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "↑ 9.9.9 available (u)")) << p.Dump();
  // Past the start-up retry of the notice.
  std::this_thread::sleep_until(started + 4s);
  EXPECT_TRUE(p.WaitText("↑ 9.9.9 available (u)", 2s)) << "the retry kept the notice" << p.Dump();

  ASSERT_TRUE(p.Press("u", "Update available")) << p.Dump();
  p.Keys("Enter");
  // Both marks must be in the same frame. The wording of the failure is left open here, and the
  // unchanged program is checked next.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) { return Pane::Row(s, "Update") >= 0 && Pane::Row(s, "✗") >= 0; }, 60s))
      << p.Dump();
  EXPECT_EQ(e2e::UpdReadAll(exe), original) << "the failed install changed nothing";
  ASSERT_TRUE(p.Press("Enter", "q  quit")) << p.Dump();
  // Gives the re-fetch time to finish; without the pause the notice drawn before it could satisfy
  // the check.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(p.WaitText("↑ 9.9.9 available (u)", 2s)) << "the re-fetch after the failure kept the notice" << p.Dump();
  QuitsCleanly(p, "q");
}

// Walks through the topic list, the reader, copying, paging and examples. It installs nothing, so
// it needs neither a copy of the program nor a host.
TEST_F(UIUpdate, ExplainReadsCopiesPagesAndRunsExamples) {
  Pane p;
  Open(p);
  p.AcceptClipboard();
  ASSERT_TRUE(p.Press("x", "TOPICS")) << p.Dump();
  for (const char* want : {"Tools › Explain", "› consent", "│", "run example"}) {
    EXPECT_GE(Pane::Row(p.Last(), want), 0) << want << p.Dump();
  }
  ASSERT_TRUE(p.Press("j", "› hrv")) << p.Dump();
  ASSERT_TRUE(p.Press("y", "Copied this topic")) << p.Dump();
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return p.Buffer().find("hrv") != std::string::npos; }, 5s)) << p.Buffer();
  // The copied topic must be plain text, without the escape sequences that style it on screen.
  EXPECT_EQ(p.Buffer().find('\x1b'), std::string::npos);

  // Twenty rows: the reader ends in the paging cue, and PgDn reads on.
  p.Resize(120, 20);
  ASSERT_TRUE(p.WaitText("↓ PgDn")) << p.Dump();
  int cue = Pane::Row(p.Last(), "more lines");
  ASSERT_GE(cue, 0) << p.Dump();
  // Kept to compare with later frames. The comparison starts at the arrow, so text to its left on
  // the same row, such as the topic list, can't count as paging.
  const std::string cue_before = p.Last()[static_cast<std::size_t>(cue)];
  p.Keys("NPage");
  // The reader moves on (its cue counts fewer lines, or is gone); the list stays put.
  EXPECT_TRUE(p.WaitFor(
      [&](const Lines& s) {
        int at = Pane::Row(s, "more lines");
        return at < 0 || s[static_cast<std::size_t>(at)].substr(s[static_cast<std::size_t>(at)].find("↓")) !=
                              cue_before.substr(cue_before.find("↓"));
      },
      5s))
      << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "› hrv"), 0) << p.Dump();
  p.Resize(120, 40);

  ASSERT_TRUE(p.Press("k", "› consent")) << p.Dump();
  // The digit picks an example by its number. This one keeps running until stopped, so the test
  // waits for the notice and leaves with Escape.
  ASSERT_TRUE(p.Press("1", "$ tessarin local")) << p.Dump();
  EXPECT_TRUE(p.WaitText("Runs until you stop it")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "TOPICS")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "› consent"), 0) << p.Dump();
  // Unlike the first example this one prints an explanation, so its output is awaited too, with a
  // longer limit.
  p.Keys("3");
  ASSERT_TRUE(p.WaitText("$ tessarin explain zxi", 30s)) << p.Dump();
  EXPECT_TRUE(p.WaitText("Zentrix", 30s)) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "TOPICS")) << p.Dump();

  // In the narrower pane the hints change: Enter opens the selected topic and b returns to the
  // list.
  p.Resize(79, 40);
  ASSERT_TRUE(p.WaitText("enter  read")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Why every Tessarin action checks consent first."), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "esc  topics")) << p.Dump();
  ASSERT_TRUE(p.Press("b", "enter  read")) << p.Dump();
  QuitsCleanly(p, "q");
}

}  // namespace
