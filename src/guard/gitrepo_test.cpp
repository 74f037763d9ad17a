/*
 * Checks ownerName on plain strings and the file reader on small hand-written checkouts in a
 * temporary directory. The fixture writes just the files the reader looks at, so no real
 * repository is needed, and the cases call readGitRepo directly so that the git fallback cannot
 * hide a wrong answer.
 */
#include "guard/gitrepo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(OwnerName, RemoteForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"git@host:acme/app.git", "acme/app"},       {"https://host/acme/app.git", "acme/app"},
      {"https://host:8443/acme/app", "acme/app"},  {"ssh://host/acme/app", "acme/app"},
      {"/srv/repos/app", "repos/app"},             {"app", "app"},
      {"host:2222/srv/git/acme/app.git", "acme/app"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(guard::ownerName(in), want) << in;
}

class Checkout : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, hence the writable array. Each test gets a new fixture
  // object and so its own directory.
  fs::path root = [] {
    char t[] = "/tmp/gitrepo-XXXXXX";
    return fs::path(::mkdtemp(t));
  }();
  void TearDown() override { fs::remove_all(root); }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Opening truncates, so a second Write to the same path replaces the file.
    std::ofstream(p) << text;
  }
};

TEST_F(Checkout, ReadsBranchAndOriginFromTheFiles) {
  Write(root / ".git/HEAD", "ref: refs/heads/feat/9\n");
  // No loose ref file exists, so the branch can be found only through packed-refs.
  Write(root / ".git/packed-refs", "abc refs/heads/feat/9\n");
  Write(root / ".git/config", "[core]\n\tbare = false\n[Remote   \"origin\"]\n\turl = \"git@github.com:Own/Name.git\"\n");
  fs::create_directories(root / "sub");
  auto r = guard::readGitRepo((root / "sub").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->repo, "Own/Name");
  EXPECT_EQ(r->branch, "feat/9");

  // A branch without commits is no branch; a detached HEAD is "HEAD".
  Write(root / ".git/HEAD", "ref: refs/heads/new\n");
  EXPECT_EQ(guard::readGitRepo(root.string())->branch, "");
  Write(root / ".git/HEAD", "0123456789abcdef\n");
  EXPECT_EQ(guard::readGitRepo(root.string())->branch, "HEAD");
}

TEST_F(Checkout, LeavesWhatItDoesNotUnderstandToGit) {
  Write(root / ".git/HEAD", "ref: refs/heads/main\n");
  Write(root / ".git/config", "[url \"x\"]\n\tinsteadOf = y\n");
  EXPECT_FALSE(guard::readGitRepo(root.string()));
  Write(root / ".git/config", "[include]\n\tpath = other\n");
  EXPECT_FALSE(guard::readGitRepo(root.string()));
  // The directory has to go first, because the next case needs ".git" to be a regular file.
  fs::remove_all(root / ".git");
  Write(root / ".git", "not a pointer\n");
  EXPECT_FALSE(guard::readGitRepo(root.string()));
  EXPECT_EQ(guard::GitRepo("").repo, "");
}

}  // namespace
