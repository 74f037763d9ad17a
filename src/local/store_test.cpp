/*
 * Runs the payload store in a fresh directory under /tmp with the clock frozen at one millisecond,
 * then reads back its files, their modes and its counts. As the time never moves, payloads of one
 * kind in a test compete for the same file name, which exercises the numbered suffixes. Two tests
 * make the directory creation or the file write fail and check that the failed payload is neither
 * counted nor left behind in part.
 */
#include "local/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/files.h"
#include "local/http.h"
#include "lib/testutil.h"

namespace fs = std::filesystem;

namespace {

using lib::testing::ReadText;

using Clock = std::chrono::system_clock;

// Drops the file type and keeps the permission, setuid, setgid and sticky bits, so the result
// compares directly with 0600 or 0700.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // None of these three levels exists yet, so the store must create the whole chain itself.
    dir_ = root_ + "/.tessarin/local/ingested";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    // The store creates dir_ only with the first payload, and iterating over a missing directory
    // would throw. The names are sorted because directory order is unspecified.
    if (!fs::exists(dir_)) return names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string dir_;
  // 2024-04-05T19:21:18.901Z
  local::ScopedClock clock_{[] { return Clock::time_point(std::chrono::milliseconds(1712344878901)); }};
};

TEST_F(StoreTest, PayloadFileIsSortedIndentedAndPrivate) {
  local::Store store(dir_);
  // n is above the signed 64-bit maximum, 9223372036854775807, and would lose digits as a double;
  // the file must show it unchanged.
  auto payload = lib::json::Parse(R"({"z":1,"a":{"y":[1,{"c":"<&>","b":true}]},"n":12345678901234567890})");
  ASSERT_TRUE(payload);
  // With a umask of 0 the modes checked below come from the store alone, not from the environment.
  mode_t old = ::umask(0);
  // A lib::Error is true when it holds a failure, so ASSERT_FALSE expects success.
  ASSERT_FALSE(store.StoreZXI(*payload));
  ::umask(old);
  ASSERT_EQ(Files(), std::vector<std::string>{"zxi_1712344878901.json"});
  const std::string file = dir_ + "/zxi_1712344878901.json";
  EXPECT_EQ(ReadText(file),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": [\n"
            "      1,\n"
            "      {\n"
            "        \"b\": true,\n"
            "        \"c\": \"\\u003c\\u0026\\u003e\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"n\": 12345678901234567890,\n"
            "  \"z\": 1\n"
            "}");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(root_ + "/.tessarin"), 0700u);
  EXPECT_EQ(store.GetStats(), (local::Stats{1, 0, 0, 0}));
}

TEST_F(StoreTest, KindsCountSeparately) {
  local::Store store(dir_);
  lib::json::Value obj = lib::json::Value::object();
  ASSERT_FALSE(store.StoreSession(obj));
  ASSERT_FALSE(store.StoreMetadata(obj));
  ASSERT_FALSE(store.StoreMetadata(lib::json::Value()));
  store.LogConsent(lib::json::Value{{"action", "token_issued"}});
  EXPECT_EQ(store.GetStats(), (local::Stats{0, 1, 2, 1}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"metadata_1712344878901.json", "metadata_1712344878901_1.json",
                                               "session_1712344878901.json"}));
  EXPECT_EQ(ReadText(dir_ + "/metadata_1712344878901_1.json"), "null");
  EXPECT_EQ(lib::json::Dump(store.GetStats().ToJSON()),
            R"({"zxi_snapshots":0,"session_payloads":1,"metadata_payloads":2,"consent_events":1})");
}

TEST_F(StoreTest, PayloadsOfOneMillisecondNeverOverwriteEachOther) {
  local::Store store(dir_);
  // These 40 payloads share one name stem: one gets the plain name, the others the suffixes _1 to
  // _39.
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(store.StoreZXI(lib::json::Value{{"thread", t}, {"i", i}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.GetStats().ZXISnapshots, kThreads * kEach);
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), static_cast<size_t>(kThreads * kEach));
  // Each payload has its own pair of thread and i, so 40 different texts show that no file holds a
  // copy of another's payload.
  std::set<std::string> contents;
  for (const auto& f : files) contents.insert(ReadText(dir_ + "/" + f));
  EXPECT_EQ(contents.size(), files.size()) << "every payload kept its own file";
}

TEST_F(StoreTest, FailedWriteIsNotCounted) {
  // A plain file in the path makes directory creation fail even for root, whom missing permissions
  // would not stop.
  std::ofstream(root_ + "/blocker") << "x";
  local::Store store(root_ + "/blocker/ingested");
  lib::Error e = store.StoreZXI(lib::json::Value::object());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "create dir: mkdir " + root_ + "/blocker: not a directory");
  EXPECT_EQ(store.GetStats(), (local::Stats{}));
}

// A payload whose write fails part way (a full disk) leaves no file, not a cut one.
TEST_F(StoreTest, WriteFailingMidFileLeavesNoPartialPayload) {
  local::Store store(dir_);
  ASSERT_FALSE(store.StoreSession(lib::json::Value{{"id", "kept"}}));
  std::vector<std::string> before = Files();
  ASSERT_EQ(before.size(), 1u);
  {
    bool wrote_some = false;
    // The first call writes at most 4 bytes and reports that short count; the call for the rest
    // then fails with ENOSPC, so part of the payload is already on disk when the error arrives.
    lib::ScopedFileWriteCall failing([&wrote_some](int fd, const void* data, std::size_t size) -> ssize_t {
      if (wrote_some) {
        errno = ENOSPC;
        return -1;
      }
      wrote_some = true;
      return ::write(fd, data, std::min<std::size_t>(size, 4));
    });
    lib::Error e = store.StoreZXI(lib::json::Value{{"snapshots", lib::json::Value::array()}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "write " + dir_ + "/zxi_1712344878901.json: no space left on device");
  }
  // Comparing the whole listing also catches a temporary file left behind.
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(ReadText(dir_ + "/" + before[0]), "{\n  \"id\": \"kept\"\n}");
  EXPECT_EQ(store.GetStats().ZXISnapshots, 0);
}

TEST_F(StoreTest, ConsentEventsGetAUTCTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied now, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  local::Store store(dir_);
  store.LogConsent(lib::json::Value{{"action", "consent_revoked"}, {"app_id", "a"}});
  // An absent TZ is removed again rather than set to empty, since the two can select different
  // zones.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  std::vector<lib::json::Value> events = store.ConsentEvents();
  ASSERT_EQ(events.size(), 1u);
  // Local time in Tokyo would read 04:21:18 on the next day. The 901 ms are dropped, not rounded
  // up to 19 s.
  EXPECT_EQ(lib::json::Dump(events[0]),
            R"({"action":"consent_revoked","app_id":"a","logged_at":"2024-04-05T19:21:18Z"})");
  EXPECT_TRUE(Files().empty()) << "consent events stay in memory";
}

}  // namespace
