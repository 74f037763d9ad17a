// The seen store: which tokens come back without a finding, for how long, for which
// server and tool, and what happens to sessions and store files it cannot trust.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "guard/check_testutil.h"
#include "guard/data.h"
#include "guard/seen.h"
#include "lib/json.h"

namespace guard {
namespace {

namespace fs = std::filesystem;
using testing::At;

// High-entropy tokens of no vendor's shape.
const std::string kTokA = "Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0Lm";
const std::string kTokB = "Mk2Nj4Bh6Vg8Cf0Xd1Sz3AqPl7Ok5Ij9";

lib::json::Value J(const std::string& text) { return *lib::json::Parse(text); }

class SeenTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  lib::Time now = At(1'800'000'000);
  const std::string session = "s1";

  // What the guard would judge in a call of tool on server sending value as "id".
  std::vector<Action> Call(const std::string& server, const std::string& tool, const std::string& value,
                           const std::string& sess = "s1") {
    lib::json::Value args = lib::json::Value::object();
    args["id"] = value;
    std::vector<Action> actions = {Action{"mcp.call", {{"server", server}, {"tool", tool}}}};
    for (Action& a : MCPDataActions(args, {{"server", server}, {"tool", tool}})) actions.push_back(std::move(a));
    return DropSeen(home, sess, std::move(actions), now);
  }
  // Whether the call still carries a high_entropy finding.
  bool Reported(const std::string& server, const std::string& tool, const std::string& value,
                const std::string& sess = "s1") {
    for (const Action& a : Call(server, tool, value, sess)) {
      if (a.kind == "data.secret" && a.Get("kind") == "high_entropy") return true;
    }
    return false;
  }
  std::string StorePath() const { return SeenPath(home, session); }
};

TEST(SeenPathTest, OnlySafeSessionIdsGetAStore) {
  EXPECT_EQ(SeenPath("/h", "abc-DEF_09"), "/h/.tessarin/guard/seen/abc-DEF_09.json");
  EXPECT_EQ(SeenPath("/h", std::string(128, 'a')), "/h/.tessarin/guard/seen/" + std::string(128, 'a') + ".json");
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("../x"),
                                 std::string("a/b"), std::string("a b"), std::string("\xC3\xA9")}) {
    EXPECT_EQ(SeenPath("/h", bad), "") << bad;
  }
}

TEST(SplitMCPTest, CutsAtTheFirstDoubleUnderscore) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"mcp__notion__search", {"notion", "search"}},
      {"mcp__a__b__c", {"a", "b__c"}},
      {"mcp__solo", {"solo", ""}},
      {"Bash", {"", ""}},
      {"mcp_x__y", {"", ""}},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SplitMCP(name), want) << name;
}

// Hooks of one session run at once: each update is made under the session's lock, so
// none of them loses what another wrote.
TEST_F(SeenTest, ConcurrentUpdatesKeepEveryToken) {
  // Random-looking tokens: the alphabet rotated by a different step each.
  const std::string alphabet = "Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0LmMk2Nj4Bh6Vg8Cf0Xd1Sz3AqPl7Ok5Ij9";
  std::vector<std::string> tokens;
  for (int i = 0; i < 32; ++i) {
    std::string t;
    for (int k = 0; k < 32; ++k) t += alphabet[(static_cast<std::size_t>(k) * 7 + static_cast<std::size_t>(i) * 3) % alphabet.size()];
    tokens.push_back(t);
  }
  std::vector<std::thread> threads;
  for (const std::string& t : tokens) {
    threads.emplace_back([&, t] { RememberCall(home, session, "db", "list", J("{}"), R"([")" + t + R"("])", now); });
  }
  for (auto& th : threads) th.join();
  std::size_t reportable = 0;
  for (const std::string& t : tokens) {
    if (!Reported("db", "get", t, "another")) continue;  // not a token the finder reports
    ++reportable;
    EXPECT_FALSE(Reported("db", "get", t)) << t << " was lost";
  }
  EXPECT_GT(reportable, tokens.size() / 2);
}

TEST_F(SeenTest, ReturnedTokensComeBackOnlyToTheirServer) {
  EXPECT_TRUE(Reported("notion", "fetch", kTokA));
  RememberCall(home, session, "notion", "search", J(R"({"query":"plans"})"),
               R"({"results":[{"id":")" + kTokA + R"("}]})", now);
  auto store = SeenStore::Load(StorePath());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->key_hex.size(), 64u);
  ASSERT_EQ(store->seen.size(), 1u);
  EXPECT_EQ(store->seen.begin()->first.size(), 32u);
  EXPECT_EQ(store->seen.begin()->second, now.UnixSeconds());
  // The file holds digests only.
  EXPECT_EQ(lib::testing::ReadText(StorePath()).find(kTokA), std::string::npos);

  EXPECT_FALSE(Reported("notion", "fetch", kTokA));   // any tool of the same server
  EXPECT_TRUE(Reported("other", "fetch", kTokA));     // another server
  EXPECT_TRUE(Reported("notion", "fetch", kTokB));    // another token
  EXPECT_TRUE(Reported("notion", "fetch", kTokA, "s2"));  // another session
}

TEST_F(SeenTest, SentTokensComeBackOnlyToTheirTool) {
  RememberCall(home, session, "db", "put", J(R"({"key":")" + kTokA + R"("})"), "", now);
  EXPECT_FALSE(Reported("db", "put", kTokA));
  EXPECT_TRUE(Reported("db", "get", kTokA));
  // Unless the server also returned it.
  RememberCall(home, session, "db", "list", J("{}"), R"([")" + kTokA + R"("])", now);
  EXPECT_FALSE(Reported("db", "get", kTokA));
}

TEST_F(SeenTest, ResponseShapes) {
  // An answer serialised twice is searched inside; plain text contributes nothing.
  std::string twice = lib::json::Dump(lib::json::Value(R"({"id":")" + kTokA + R"("})"));
  RememberCall(home, session, "a", "t", J("{}"), twice, now);
  EXPECT_FALSE(Reported("a", "x", kTokA));
  RememberCall(home, session, "b", "t", J("{}"), "id: " + kTokB, now);
  EXPECT_TRUE(Reported("b", "x", kTokB));
  // An empty server name records nothing.
  RememberCall(home, session, "", "t", J("{}"), R"([")" + kTokB + R"("])", now);
  EXPECT_TRUE(Reported("", "x", kTokB));
}

TEST_F(SeenTest, NoTokenNoFile) {
  RememberCall(home, session, "a", "t", J(R"({"q":"short words"})"), R"({"ok":true,"n":3})", now);
  EXPECT_FALSE(fs::exists(SeenDir(home)));
}

TEST_F(SeenTest, UnsafeSessionsRememberAndDropNothing) {
  for (const std::string& bad : {std::string(129, 'a'), std::string("a.b"), std::string("x/y")}) {
    RememberCall(home, bad, "a", "t", J("{}"), R"([")" + kTokA + R"("])", now);
    EXPECT_TRUE(Reported("a", "t", kTokA, bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(SeenDir(home)));
}

TEST_F(SeenTest, EntriesLastTwentyFourHours) {
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + kTokA + R"("])", now);
  now = now.Add(std::chrono::seconds(kSeenTTLSeconds - 1));
  EXPECT_FALSE(Reported("a", "t", kTokA));
  now = now.Add(std::chrono::seconds(1));
  EXPECT_TRUE(Reported("a", "t", kTokA));
  // The next update deletes what expired and keeps what it records.
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + kTokB + R"("])", now.Add(std::chrono::seconds(1)));
  auto store = SeenStore::Load(StorePath());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->seen.size(), 1u);
}

TEST_F(SeenTest, PatternFindingsAreNeverDropped) {
  // A jwt is returned by the server and sent back: its pattern finding stays.
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0Lm";
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + jwt + R"("])", now);
  ASSERT_TRUE(SeenStore::Load(StorePath()));
  auto actions = Call("a", "t", jwt);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].Get("kind"), "jwt");
}

TEST_F(SeenTest, FilteringKeepsTheOtherFindingsOfAnAction) {
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + kTokA + R"("])", now);
  lib::json::Value args = J(R"({"x":")" + kTokA + R"(","y":")" + kTokB + R"("})");
  auto actions = DropSeen(home, session, MCPDataActions(args, {{"server", "a"}, {"tool", "t"}}), now);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].Get("count"), "1");
  ASSERT_EQ(actions[0].found.size(), 1u);
  EXPECT_EQ(actions[0].found[0].finding.text, kTokB);
}

TEST_F(SeenTest, AFullStoreLosesItsOldestEntry) {
  auto store = SeenStore::New();
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < kMaxSeenEntries; ++i) {
    store->seen[fmt::format("{:032x}", i)] = now.UnixSeconds() - 1000 + static_cast<std::int64_t>(i % 900);
  }
  store->seen[fmt::format("{:032x}", 7)] = now.UnixSeconds() - 5000;  // the oldest
  WriteStore(StorePath(), store->ToJSON());
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + kTokA + R"("])", now);
  auto after = SeenStore::Load(StorePath());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->seen.size(), kMaxSeenEntries);
  EXPECT_FALSE(after->seen.contains(fmt::format("{:032x}", 7)));
  EXPECT_TRUE(after->seen.contains(fmt::format("{:032x}", 8)));
  EXPECT_FALSE(Reported("a", "t", kTokA));
}

TEST_F(SeenTest, SearchStopsAfterTheBudget) {
  // Leaves are searched in key order and share 4 MiB: a token after it is not noted,
  // one inside it is.
  lib::json::Value answer = lib::json::Value::object();
  answer["a"] = std::string(kSeenSearchBudget - 40, ' ') + kTokA;
  answer["b"] = kTokB;
  RememberCall(home, session, "a", "t", J("{}"), lib::json::Dump(answer), now);
  EXPECT_FALSE(Reported("a", "t", kTokA));
  EXPECT_TRUE(Reported("a", "t", kTokB));
}

TEST_F(SeenTest, DamagedStoreIsReplacedWithAFreshKey) {
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + kTokA + R"("])", now);
  std::string old_key = SeenStore::Load(StorePath())->key_hex;
  const std::vector<std::string> damaged = {
      "not json", R"({"key":"abc","seen":{}})", R"({"key":")" + std::string(64, 'g') + R"(","seen":{}})",
      R"({"key":")" + old_key + R"("})", R"({"key":")" + old_key + R"(","seen":null})",
      R"({"key":")" + old_key + R"(","seen":{"x":"soon"}})"};
  for (const std::string& text : damaged) {
    testing::WriteFile(StorePath(), text);
    EXPECT_FALSE(SeenStore::Load(StorePath())) << text;
    EXPECT_TRUE(Reported("a", "t", kTokA)) << text;
  }
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + kTokB + R"("])", now);
  auto fresh = SeenStore::Load(StorePath());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->key_hex, old_key);
  EXPECT_EQ(fresh->seen.size(), 1u);
  EXPECT_TRUE(Reported("a", "t", kTokA));
  EXPECT_FALSE(Reported("a", "t", kTokB));
}

TEST_F(SeenTest, WriteStoreIsOwnerOnlyAndLeavesNothingBehind) {
  std::string path = StorePath();
  WriteStore(path, J(R"({"k":1})"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(SeenDir(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lib::testing::ReadText(path), R"({"k":1})");

  // A link at the path is replaced, never written through.
  std::string target = home + "/elsewhere";
  testing::WriteFile(target, "keep");
  fs::remove(path);
  fs::create_symlink(target, path);
  WriteStore(path, J(R"({"k":2})"));
  EXPECT_EQ(lib::testing::ReadText(target), "keep");
  EXPECT_FALSE(fs::is_symlink(path));

  // A failed rename (a directory in the way) removes the temporary file.
  std::string blocked = SeenDir(home) + "/blocked.json";
  fs::create_directories(blocked + "/inside");
  WriteStore(blocked, J(R"({"k":3})"));
  for (const auto& e : fs::directory_iterator(SeenDir(home))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".seen-")) << e.path();
  }
}

TEST_F(SeenTest, PruneDeletesOnlyStaleEntries) {
  std::string seen = SeenDir(home);
  fs::create_directories(seen);
  auto touch = [&](const std::string& name, std::int64_t age) {
    testing::WriteFile(seen + "/" + name, "{}");
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = now.UnixSeconds() - age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (seen + "/" + name).c_str(), times, 0), 0);
  };
  touch("old.json", kSeenTTLSeconds + 1);
  touch("old.approvals.json", kSeenTTLSeconds + 60);
  touch(".seen-abc123", 2 * kSeenTTLSeconds);
  touch("day.json", kSeenTTLSeconds);
  touch("new.json", 10);
  PruneSeenFiles(home, now);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(seen)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"day.json", "new.json"}));
}

TEST_F(SeenTest, ForgetSessionDeletesBothStores) {
  RememberCall(home, session, "a", "t", J("{}"), R"([")" + kTokA + R"("])", now);
  testing::WriteFile(SeenDir(home) + "/s1.approvals.json", "{}");
  testing::WriteFile(SeenDir(home) + "/s2.json", "{}");
  ForgetSession(home, session);
  EXPECT_FALSE(fs::exists(SeenDir(home) + "/s1.json"));
  EXPECT_FALSE(fs::exists(SeenDir(home) + "/s1.approvals.json"));
  EXPECT_TRUE(fs::exists(SeenDir(home) + "/s2.json"));
  ForgetSession(home, "../s2");  // no path is built from an unsafe id
  EXPECT_TRUE(fs::exists(SeenDir(home) + "/s2.json"));
}

}  // namespace
}  // namespace guard
