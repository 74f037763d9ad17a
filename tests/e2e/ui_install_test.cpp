// The install hub in a real terminal against the fake registry: the hub without a lock
// file, the six-target picker, an install through the in-process runner with its
// download panel and lock summary, a refused target, and a local runtime build.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "registry/testing/fake_registry.h"
#include "tui_pane.h"

namespace {

namespace fs = std::filesystem;
using registry::testing::DownloadStep;
using registry::testing::FakeArtifact;
using registry::testing::FakeManifest;
using registry::testing::FakeRegistry;
using uie2e::Lines;
using uie2e::Pane;
using uie2e::Quoted;
using namespace std::chrono_literals;

// The parent folders are made first because ofstream does not create them. Binary mode keeps the
// bytes as given, which matters when they are hashed, and the temporary stream closes at the end
// of the statement, so the file is complete on return.
void hubWrite(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class UIInstall : public uie2e::UI {
 protected:
  e2e::TempDir dirs;
  // Members are initialised in declaration order, so dirs must stay above project and keys.
  // canonical needs an existing path, so it is applied to the temporary folder and "app", not made
  // until SetUp, is added afterwards.
  fs::path project = fs::canonical(dirs.path()) / "app";
  FakeRegistry fake;
  std::string keys = (fs::canonical(dirs.path()) / "keys.json").string();

  // A skip in the base SetUp returns only from that function, so it is checked here before
  // anything else is prepared.
  void SetUp() override {
    uie2e::UI::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(project);
    fake.WriteKeysFile(keys);
  }

  // The interface opened in the project folder, signed in by CI key against the fake.
  void OpenInProject(Pane& p) {
    // The project path is quoted for the inner shell, then the whole script again for the outer
    // one. The command that follows becomes $0 with its arguments in $@, and exec puts it in the
    // shell's place, now running in the project folder.
    std::string env = "TESSARIN_REDUCED_MOTION=1 TESSARIN_API_URL=" + fake.URL() +
                      " TESSARIN_CI_KEY=ci-test-key TESSARIN_DISABLE_KEYRING=1 TESSARIN_REGISTRY_PINNED_KEYS_FILE=" +
                      keys + " sh -c " + Quoted("cd " + Quoted(project.string()) + " && exec \"$0\" \"$@\"");
    Open(p, "--no-color ui", env);
  }

  // The core runtime in one release: a library whose download waits a moment, so the
  // panel shows, and a header for every platform.
  void PublishCore() {
    // The names given here are the ids the manifest's artifacts use below, which ties each
    // artifact to its content.
    fake.AddFile("lib", std::string(300000, 'L'));
    fake.AddFile("header", "#pragma once\n");
    fake.ScriptDownload("lib", DownloadStep{.delay = 1500ms});
    FakeManifest m;
    m.name = "tessarin-core-runtime";
    m.version = "1.4.0";
    m.artifacts.push_back(FakeArtifact{.id = "lib", .platform = "android", .path = "jniLibs/arm64-v8a/libcore.so"});
    // An empty platform means the file suits every platform. The summary lists it as "common",
    // next to "android" for the library.
    m.artifacts.push_back(FakeArtifact{.id = "header", .platform = "", .path = "include/core.h"});
    // The fake matches path and query together, so this answers only a request for the latest
    // channel of this package. A request for a pinned version needs its own script.
    fake.ScriptManifest("/registry/v1/releases/latest?channel=latest&package=tessarin-core-runtime", 200,
                        fake.PlainReply(fake.Complete(m)));
  }
};

TEST_F(UIInstall, HubWithoutALockFileAndThePicker) {
  Pane p;
  OpenInProject(p);
  ASSERT_TRUE(p.Press("i", "Build › Install")) << p.Dump();
  ASSERT_TRUE(p.WaitText("○ nothing installed in this app project yet")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Add packages"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Install a local build"), 0) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "Reinstall from lockfile"), 0) << p.Dump();
  // The lock file's verbs are not there, nor their keys.
  p.Keys("s u c");
  // Nothing should happen, so there is no text to wait for. The pause gives a wrongly opened form
  // time to appear before the check for "Project dir", a label of the sync form.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.WaitText("Build › Install")) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "Project dir"), 0) << p.Dump();

  ASSERT_TRUE(p.Press("a", "Choose what to pull, then set channel, version and platform")) << p.Dump();
  // The row number is kept because the description must stand on the same line as the selected
  // entry, not just somewhere on screen.
  const int first = Pane::Row(p.Last(), "› 1 All runtimes");
  ASSERT_GE(first, 0) << p.Dump();
  EXPECT_NE(p.Last()[static_cast<std::size_t>(first)].find("Every entitled runtime (core + orvi)"), std::string::npos)
      << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "6 Interaction runtime"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "enter  options    1-6  pick    esc  back"), 0) << p.Dump();
  // One past the last target: the key must be ignored and the picker stay open.
  p.Keys("7");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.WaitText("6 Interaction runtime")) << p.Dump();
  ASSERT_TRUE(p.Press("b", "› Add packages")) << p.Dump();
  ASSERT_TRUE(p.Press("a", "1 All runtimes")) << p.Dump();
  ASSERT_TRUE(p.Press("4", "What to install: orvi runtime")) << p.Dump();
  // Going back from the options leaves the cursor on the target that was picked, not on the first
  // row.
  ASSERT_TRUE(p.Press("Escape", "› 4 Orvi runtime")) << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UIInstall, InstallsThroughTheRunnerAndSumsUpTheLock) {
  PublishCore();
  Pane p;
  OpenInProject(p);
  ASSERT_TRUE(p.Press("i", "Build › Install")) << p.Dump();
  ASSERT_TRUE(p.Press("a", "2 Core runtime")) << p.Dump();
  ASSERT_TRUE(p.Press("2", "What to install: runtime core")) << p.Dump();
  // Enter on the channel row submits the form.
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Install · runtime core")) << p.Dump();
  // Only the library's 1.5 second delay keeps this panel up long enough to be seen. Without it the
  // install could finish between two looks at the screen.
  ASSERT_TRUE(p.WaitText("of 2 files")) << "the download panel shows while the library waits" << p.Dump();
  ASSERT_TRUE(p.WaitText("Installed 1 package", 30s)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "2 files"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "KB · 2 files"), 0) << "the vendor folder's size" << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "PACKAGES"), 0) << p.Dump();
  const int row = Pane::Row(p.Last(), "tessarin-core-runtime");
  ASSERT_GE(row, 0) << p.Dump();
  // The library accounts for "android" and the header for "common", which makes the two files of
  // one package.
  EXPECT_NE(p.Last()[static_cast<std::size_t>(row)].find("v1.4.0   android, common · 2 files"), std::string::npos) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Lockfile"), 0) << p.Dump();
  EXPECT_TRUE(fs::exists(project / "tessarin.lock"));
  // The vendored path is the artifact's own path placed under tessarin/vendor/runtime.
  EXPECT_TRUE(fs::exists(project / "tessarin/vendor/runtime/include/core.h"));
  // The action returns to the hub, which now reads the lock file the install wrote.
  ASSERT_TRUE(p.Press("Escape", "● 1 package installed  tessarin.lock")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "core-runtime   ✓ v1.4.0"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Reinstall from lockfile"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "What's pinned"), 0) << p.Dump();

  // A vendored file deleted comes back with a sync of what the lock pins.
  FakeManifest m;
  // A sync asks for the exact version in the lock file, here 1.4.0, and not for the latest
  // channel, so the same release is scripted again under its versioned address. The artifacts must
  // be those that were installed.
  m.name = "tessarin-core-runtime";
  m.version = "1.4.0";
  m.artifacts.push_back(FakeArtifact{.id = "lib", .platform = "android", .path = "jniLibs/arm64-v8a/libcore.so"});
  m.artifacts.push_back(FakeArtifact{.id = "header", .platform = "", .path = "include/core.h"});
  fake.ScriptManifest("/registry/v1/releases/1.4.0/manifest?package=tessarin-core-runtime", 200,
                      fake.PlainReply(fake.Complete(m)));
  // Removed after the install and before the sync, so its return at the end can only be the sync's
  // work.
  fs::remove(project / "tessarin/vendor/runtime/include/core.h");
  // The hub's own "s" opens the sync form.
  ASSERT_TRUE(p.Press("s", "Project dir")) << p.Dump();
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Synced 1 package", 30s)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Lockfile"), 0) << p.Dump();
  EXPECT_TRUE(fs::exists(project / "tessarin/vendor/runtime/include/core.h"));
  // A sync's card leads home, wherever its form was opened.
  ASSERT_TRUE(p.Press("Escape", "q  quit")) << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UIInstall, ARefusedTargetEndsOnItsErrorCard) {
  // The Orvi target covers both packages. Both are refused, which leaves nothing to install and
  // leads to the KQ-INST-EMPTY card rather than a partial summary.
  for (const char* pkg : {"orvi-runtime", "orvi-spec"})
    fake.ScriptManifest(std::string("/registry/v1/releases/latest?channel=latest&package=") + pkg, 404,
                        R"({"code":"NOT_FOUND","message":"no such package"})");
  Pane p;
  OpenInProject(p);
  ASSERT_TRUE(p.Press("i", "Build › Install")) << p.Dump();
  ASSERT_TRUE(p.Press("a", "3 Orvi")) << p.Dump();
  ASSERT_TRUE(p.Press("3", "What to install: orvi")) << p.Dump();
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("r  retry", 30s)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Install · orvi"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "KQ-INST-EMPTY"), 0) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "PACKAGES"), 0) << "no summary on a failure" << p.Dump();
  // A failed install must not leave a lock file, or the hub would take the project for an
  // installed one.
  EXPECT_FALSE(fs::exists(project / "tessarin.lock"));
  QuitsCleanly(p, "C-c");
}

TEST_F(UIInstall, LocalBuildIsVendored) {
  // The build folder lies beside the project, not in it, so the copy found under vendor at the end
  // cannot be the source file.
  const fs::path build = fs::canonical(dirs.path()) / "build";
  hubWrite(build / "libtessarin_core.so", "ELF-ish");
  // One line in the sha256sum layout: the digest, two spaces, the file name. The digest is taken
  // from the same text written to the library above, so the two literals must change together.
  hubWrite(build / "SHA256SUMS", registry::testing::Sha256Hex("ELF-ish") + "  libtessarin_core.so\n");
  Pane p;
  OpenInProject(p);
  ASSERT_TRUE(p.Press("i", "Build › Install")) << p.Dump();
  ASSERT_TRUE(p.Press("l", "Artifacts dir")) << p.Dump();
  // With -l tmux sends the text as plain characters and does not look for key names in it.
  p.Keys("-l " + Quoted(build.string()));
  p.Keys("Enter");
  // The count is of the files the sums list names, so the list itself is not included.
  ASSERT_TRUE(p.WaitText("1 file(s) match SHA256SUMS", 30s)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Runtime install"), 0) << p.Dump();
  EXPECT_TRUE(fs::exists(project / "tessarin/vendor/runtime/libtessarin_core.so"));
  ASSERT_TRUE(p.Press("Escape", "› Install a local build")) << "runtime actions come back to the hub" << p.Dump();
  QuitsCleanly(p, "C-c");
}

}  // namespace
