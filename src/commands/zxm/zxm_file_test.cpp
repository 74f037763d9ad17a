/*
 * Runs writeZXMFile on real files and checks the text and backup names of repeated writes, the
 * state left behind by failures, and the refusal of symlinks. The fixture makes a new directory
 * before each test and removes it afterwards, so a listing of that directory shows exactly what a
 * call left there. Errors are compared by their code, which tells a failed write from a refused
 * link or a refused backup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "commands/zxm/zxm.h"
#include "lib/files.h"
#include "lib/testutil.h"

namespace {

namespace fs = std::filesystem;

class ZXMFileTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/zxm-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
  // Sorted, because directory iteration has no fixed order; names in subdirectories are not
  // included.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Falls back to the message, so that a mismatch shows what the other error was.
  static std::string CodeOf(const lib::Error& e) {
    const auto* c = e.As<cli::CLIError>();
    return c ? c->Code : e.Message();
  }
};

const char* kZXMDoc = R"({"schema":"zxm-schema/1","mode":"A"})";

TEST_F(ZXMFileTest, WritesIntoNewDirectoriesWithBackupsInTurn) {
  std::string path = (dir / "a" / "b" / "zxm-schema.yaml").string();
  auto first = zxmcmd::writeZXMFile(path, kZXMDoc, zxmcmd::zxmHeader("", 0), true);
  ASSERT_TRUE(first) << first.error().Message();
  // Backup is on, but there was no file to copy yet.
  EXPECT_EQ(*first, "");
  EXPECT_EQ(lib::testing::ReadText(path),
            "# ZXM Schema: the inputs and outputs this app's Zentrix Model is built from.\n"
            "# Publish it with: tessarin zxm publish --app app_\u2026\n"
            "# Outputs and their availability: tessarin zxm catalog\n#\nschema: zxm-schema/1\nmode: A\n");
  auto second = zxmcmd::writeZXMFile(path, kZXMDoc, zxmcmd::zxmHeader("app_1", 4), true);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, path + ".bak");
  auto third = zxmcmd::writeZXMFile(path, kZXMDoc, {}, true);
  ASSERT_TRUE(third);
  // The second write took ".bak", so the third moves on to ".bak.1", which must hold the second
  // write's text with version 4.
  EXPECT_EQ(*third, path + ".bak.1");
  EXPECT_NE(lib::testing::ReadText(path + ".bak.1").find("# App app_1, version 4. Publish changes with: tessarin zxm publish"),
            std::string::npos);
}

TEST_F(ZXMFileTest, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  std::string path = Path("zxm-schema.yaml");
  std::ofstream(path) << "old\n";
  {
    // The disk fills up half way through the new file.
    int calls = 0;
    // The first call stores half and returns the short count, which makes the writer call again;
    // the second call then fails with ENOSPC.
    lib::ScopedFileWriteCall fail([&calls](int fd, const void* data, std::size_t size) -> ssize_t {
      if (++calls == 1) return ::write(fd, data, size / 2);
      errno = ENOSPC;
      return -1;
    });
    auto r = zxmcmd::writeZXMFile(path, kZXMDoc, {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "KQ-ZXM-009");
    EXPECT_NE(r.error().As<cli::CLIError>()->Detail.find("no space left on device"), std::string::npos);
  }
  EXPECT_EQ(lib::testing::ReadText(path), "old\n");
  // The half-written temporary file must be gone as well.
  EXPECT_EQ(Names(), (std::vector<std::string>{"zxm-schema.yaml"}));

  // A document that is no JSON object touches nothing.
  EXPECT_FALSE(zxmcmd::writeZXMFile(path, "[1]", {}, true));
  EXPECT_EQ(Names(), (std::vector<std::string>{"zxm-schema.yaml"}));

  // A directory in the file's place cannot be replaced by a rename.
  std::string taken = Path("taken");
  fs::create_directories(fs::path(taken) / "inner");
  // Backup is off here, so the call gets as far as the rename.
  auto r = zxmcmd::writeZXMFile(taken, kZXMDoc, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "KQ-ZXM-009");
  EXPECT_EQ(Names(), (std::vector<std::string>{"taken", "zxm-schema.yaml"}));
}

TEST_F(ZXMFileTest, NeverWritesThroughALink) {
  std::string target = Path("target");
  std::ofstream(target) << "keep\n";
  std::string path = Path("zxm-schema.yaml");
  fs::create_symlink(target, path);
  auto r = zxmcmd::writeZXMFile(path, kZXMDoc, {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "KQ-ZXM-008");
  EXPECT_EQ(r.error().As<cli::CLIError>()->Class, cli::ErrorClass::Usage);
  EXPECT_EQ(lib::testing::ReadText(target), "keep\n");

  // A link at the backup's name is refused too, and the file stays as it was.
  std::string real = Path("real.yaml");
  std::ofstream(real) << "mine\n";
  fs::create_symlink(target, real + ".bak");
  auto b = zxmcmd::writeZXMFile(real, kZXMDoc, {}, true);
  ASSERT_FALSE(b);
  // The code comes from the backup step and is passed on unchanged.
  EXPECT_EQ(CodeOf(b.error()), "KQ-CFG-007");
  EXPECT_EQ(lib::testing::ReadText(real), "mine\n");
  EXPECT_EQ(lib::testing::ReadText(target), "keep\n");
  EXPECT_TRUE(config::isSymlink(real + ".bak"));
  EXPECT_FALSE(config::isSymlink(real));
}

}  // namespace
