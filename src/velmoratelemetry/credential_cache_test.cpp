// The proxy's credential cache: read once while the file stays as it was, read again at
// once whatever way the file changed.
#include "velmoratelemetry/credential_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/testutil.h"

namespace velmoratelemetry {
namespace {

namespace fs = std::filesystem;

class CredentialCacheTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string path = dir.str() + "/telemetry.json";

  static std::string Text(const std::string& token, const std::string& base = "https://velmora.test/") {
    return fmt::format(R"({{"access_token":"{}","api_base":"{}","refresh_token":"R1"}})", token, base);
  }
  void WriteInPlace(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  static std::string Token(CredentialCache& c) {
    auto e = c.Load();
    if (!e) return "error: " + e.error().Message();
    return (*e)->credential.Members().at("access_token").get<std::string>();
  }
};

// Each change is made to a file that the cache holds; with no racy window, only the
// change itself can make the cache read again.
TEST_F(CredentialCacheTest, EveryKindOfChangeIsSeenAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string want;  // the token, or the start of "error: ..."
    // Whether the next call reads again: a failed read is not kept, nor one whose file
    // changed while it was read.
    bool read_again = false;
  };
  const std::string other = dir.str() + "/other.json";
  std::vector<Case> cases = {
      {"rewritten in place, longer", [&] { WriteInPlace(path, Text("LONGER")); }, "LONGER"},
      {"replaced by a rename, same length",
       [&] {
         WriteInPlace(other, Text("RENAME"));
         fs::rename(other, path);
       },
       "RENAME"},
      {"opened to others (read again, and made owner-only)", [&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); },
       "RENAME", true},
      {"removed", [&] { fs::remove(path); }, "error: no such file or directory", true},
      {"written again", [&] { WriteInPlace(path, Text("AGAIN")); }, "AGAIN"},
      {"replaced by a link to a good credential",
       [&] {
         WriteInPlace(other, Text("LINKED"));
         fs::remove(path);
         fs::create_symlink(other, path);
       },
       "error: too many levels of symbolic links", true},
      {"damaged",
       [&] {
         fs::remove(path);
         WriteInPlace(path, "{not json");
       },
       "error: " + path + " is not valid JSON", true},
  };
  WriteInPlace(path, Text("FIRST"));
  CredentialCache cache(path, std::chrono::nanoseconds(0));
  ASSERT_EQ(Token(cache), "FIRST");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Token(cache), "FIRST");
  EXPECT_EQ(cache.Reads(), 1) << "an unchanged file is read once";
  for (const Case& c : cases) {
    const int before = cache.Reads();
    c.change();
    const std::string got = Token(cache);
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    EXPECT_EQ(cache.Reads(), before + 1) << c.what;
    EXPECT_EQ(Token(cache), got) << c.what;
    EXPECT_EQ(cache.Reads(), before + (c.read_again ? 2 : 1)) << c.what;
  }
}

// Within the racy window a rewrite in place may keep the file's size and times, so a
// file changed just now is read on every call, and such a rewrite is seen.
TEST_F(CredentialCacheTest, AFileChangedJustNowIsReadEveryTime) {
  WriteInPlace(path, Text("AAAA"));
  CredentialCache cache(path);
  EXPECT_EQ(Token(cache), "AAAA");
  WriteInPlace(path, Text("BBBB"));
  EXPECT_EQ(Token(cache), "BBBB");
  EXPECT_EQ(Token(cache), "BBBB");
  EXPECT_EQ(cache.Reads(), 3);
}

TEST_F(CredentialCacheTest, TheBaseIsCheckedOncePerRead) {
  CredentialCache cache(path, std::chrono::nanoseconds(0));
  WriteInPlace(path, Text("T", "https://velmora.test/base/"));
  auto good = cache.Load();
  ASSERT_TRUE(good) << good.error().Message();
  ASSERT_TRUE((*good)->base) << (*good)->base.error().Message();
  EXPECT_EQ(*(*good)->base, "https://velmora.test/base");
  WriteInPlace(path, Text("T", "http://velmora.test"));
  auto plain = cache.Load();
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE((*plain)->base);
}

}  // namespace
}  // namespace velmoratelemetry
