// tessarin velmora telemetry facts hook through the program: the three agents' payloads
// under a temporary home, in a real git checkout whose origin names the repository.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

// A named namespace: the end-to-end files are compiled in batches, and the others have
// helpers of the same names.
namespace facts_hook_e2e {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Computed here with OpenSSL's HMAC, not by the program.
std::string Mac32(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::vector<lib::json::Value> Lines(const fs::path& p) {
  std::vector<lib::json::Value> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(e2e::ParseJSON(line));
  return out;
}

class FactsHook : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(repo);
    git({"init", "-q"});
    git({"remote", "add", "origin", "https://github.com/acme/app.git"});
  }
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-C", repo.string()};
    a.insert(a.end(), args.begin(), args.end());
    ASSERT_EQ(e2e::RunProgram("git", home.path(), a).exit_code, 0);
  }
  void Consent() {
    Write(guard / "consent.json", R"({"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"})");
    Write(guard / "facts.salt", std::string(64, 'a'));
  }
  // Runs the hook with the payload. An event whose derivation missed its budget is
  // dropped by design and logged as a timeout; on a loaded machine (the sanitizer build
  // beside other tests) that can happen to any event, so such an event is sent again.
  e2e::Result Hook(const std::string& payload, const std::vector<std::string>& flags = {}) {
    e2e::Options o;
    o.stdin_text = payload;
    o.cwd = repo;
    std::vector<std::string> args = {"velmora", "telemetry", "facts", "hook"};
    args.insert(args.end(), flags.begin(), flags.end());
    e2e::Result r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::size_t before = Timeouts();
      r = e2e::Run(home.path(), args, o);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "");
      if (Timeouts() == before) break;
    }
    return r;
  }
  std::size_t Timeouts() {
    std::size_t n = 0;
    for (const auto& e : e2e::GuardEvents(home.path())) n += e.value("err", "") == "facts: timeout";
    return n;
  }
  std::string Claude(const std::string& session, const std::string& members) {
    return R"({"session_id":")" + session + R"(","cwd":")" + repo.string() + R"(",)" + members + "}";
  }
  std::vector<fs::path> Outbox() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(guard / "outbox", ec)) out.push_back(e.path());
    return out;
  }

  fs::path repo = home.path() / "R";
  fs::path guard = home.path() / ".tessarin/guard";
};

TEST_F(FactsHook, WithoutConsentNothingIsWritten) {
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"})"));
  EXPECT_FALSE(fs::exists(guard / "facts"));
}

TEST_F(FactsHook, APreToolUseIsOneSaltedLine) {
  Consent();
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"})"));
  auto lines = Lines(guard / "facts/s1.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 3u);
  EXPECT_EQ(lines[0]["k"], "pre");
  EXPECT_TRUE(lines[0]["ts"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(lines[0]["h"], Mac32(std::string(64, 'a'), std::string("call\0Bash\0", 10) + R"({"command":"ls"})"));
  EXPECT_EQ(ModeOf(guard / "facts/s1.jsonl"), 0600u);
  EXPECT_EQ(ModeOf(guard / "facts"), 0700u);
}

TEST_F(FactsHook, EditsReadsAndSessionIDs) {
  Consent();
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":")" +
                        (repo / "src/__tests__/a.js").string() + R"("})"));
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"src/a.go"})"));
  auto lines = Lines(guard / "facts/s1.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["e"], true);
  EXPECT_EQ(lines[0]["x"], "test");
  EXPECT_EQ(lines[1].count("e") + lines[1].count("x"), 0u);
  for (const std::string& id : {std::string("a.b"), std::string(129, 'x'), std::string(128, 'y')}) {
    Hook(Claude(id, R"("tool_name":"Bash","tool_input":{"command":"ls"})"));
  }
  EXPECT_FALSE(fs::exists(guard / "facts/a.b.jsonl"));
  EXPECT_FALSE(fs::exists(guard / "facts" / (std::string(129, 'x') + ".jsonl")));
  EXPECT_TRUE(fs::exists(guard / "facts" / (std::string(128, 'y') + ".jsonl")));
}

TEST_F(FactsHook, BadInputIsOneErrorLine) {
  Hook("not json");
  auto ev = e2e::GuardEvents(home.path());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["ev"], "error");
  EXPECT_EQ(ev[0]["err"], "facts: bad hook input");
  // Over 8 MiB is bad input too, and the hook still succeeds quietly.
  Hook(std::string(9u << 20, ' '));
  EXPECT_EQ(e2e::GuardEvents(home.path()).size(), 2u);
}

TEST_F(FactsHook, ASessionEndsInOneOutboxRecord) {
  Consent();
  const std::string edit = R"("tool_name":"Edit","tool_use_id":"t1","tool_input":{"file_path":"src/auth.go","old_string":"a","new_string":"b"})";
  const std::string bash = R"("tool_name":"Bash","tool_use_id":"t2","tool_input":{"command":"go test ./..."})";
  Hook(Claude("s1", R"("hook_event_name":"UserPromptSubmit","prompt":"Fix the login bug in auth.go")"));
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse",)" + edit));
  Hook(Claude("s1", R"("hook_event_name":"PostToolUse",)" + edit + R"(,"tool_response":{"filePath":"src/auth.go"})"));
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse",)" + bash));
  Hook(Claude("s1", R"("hook_event_name":"PostToolUse",)" + bash +
                        R"(,"tool_response":{"stdout":"ok  \tpkg/a\t0.1s\nok  \tpkg/b\t0.2s\n","stderr":""})"));
  Hook(Claude("s1", R"("hook_event_name":"SessionEnd","reason":"exit")"));
  auto out = Outbox();
  ASSERT_EQ(out.size(), 1u);
  const std::string name = out[0].filename().string();
  EXPECT_EQ(name.size(), 37u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_TRUE(name.ends_with(".json"));
  const std::string text = e2e::Read(out[0]);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto f = e2e::ParseJSON(text);
  EXPECT_EQ(f["schema"], "velmora.session-facts/v2");
  EXPECT_EQ(f["session"], "s1");
  EXPECT_EQ(f["host"], "claude-code");
  EXPECT_EQ(f["repo"], "acme/app");
  EXPECT_EQ(f["task_type"], "bug_fix");
  EXPECT_EQ(f["prompt"]["has_goal"], true);
  EXPECT_EQ(f["prompt"]["file_refs"], 1);
  EXPECT_EQ(f["tools"], e2e::ParseJSON(R"({"calls":2,"edits":1,"failed":0,"retries_after_error":0})"));
  EXPECT_EQ(f["tests"]["outcome"], "pass");
  EXPECT_EQ(f["tests"]["passed"], 2);
  EXPECT_EQ(f["outcome"], "verified_pass");
  EXPECT_EQ(f["tasks"].size(), 1u);
  EXPECT_EQ(f.count("quality"), 0u);
  EXPECT_FALSE(fs::exists(guard / "facts/s1.jsonl"));
}

TEST_F(FactsHook, ACommitIsAGitEventOfItsTask) {
  Consent();
  for (const std::string& cmd : {std::string("git commit -m x"), std::string("git commit --dry-run -m x")}) {
    const std::string s = cmd.find("dry") == std::string::npos ? "s1" : "s2";
    Hook(Claude(s, R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":")" + cmd +
                       R"("},"tool_response":{"stdout":"[main 1a2b3c4] x\n 1 file changed\n","stderr":""})"));
    Hook(Claude(s, R"("hook_event_name":"SessionEnd")"));
    auto out = Outbox();
    ASSERT_EQ(out.size(), 1u) << cmd;
    auto f = e2e::ParseJSON(e2e::Read(out[0]));
    if (s == "s1") {
      EXPECT_EQ(f["tasks"][0]["git"][0]["kind"], "commit");
      EXPECT_EQ(f["tasks"][0]["git"][0]["sha"], "1a2b3c4");
      EXPECT_EQ(f["totals"]["commits"], 1);
    } else {
      EXPECT_EQ(f["tasks"][0].count("git"), 0u);
      EXPECT_EQ(f["totals"]["commits"], 0);
    }
    fs::remove(out[0]);
  }
}

TEST_F(FactsHook, CursorAndDroidEvents) {
  Consent();
  Hook(R"({"hook_event_name":"afterShellExecution","conversation_id":"c1","generation_id":"g1","command":"ls","cwd":")" +
           repo.string() + R"("})",
       {"--host", "cursor"});
  auto cursor = Lines(guard / "facts/c1.jsonl");
  ASSERT_EQ(cursor.size(), 2u);
  EXPECT_EQ(cursor[0]["k"], "pre");
  EXPECT_EQ(cursor[1]["k"], "post");

  const std::string droid = R"({"session_id":"d1","cwd":")" + repo.string() + R"(","hook_event_name":"PreToolUse",)";
  Hook(droid + R"("tool_name":"ApplyPatch","tool_input":{"patch":"*** Begin Patch\n*** Update File: src/x.go\n@@\n-a\n+b\n*** End Patch\n"}})",
       {"--host", "droid"});
  Hook(droid + R"("tool_name":"Search","tool_input":{"pattern":"x"}})", {"--host", "droid"});
  auto d = Lines(guard / "facts/d1.jsonl");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["k"], "pre");
  EXPECT_EQ(d[0]["e"], true);
  EXPECT_EQ(d[0]["x"], "code");
}

TEST_F(FactsHook, AGuardAskBecomesAnAskFact) {
  Consent();
  Write(guard / "rules.yaml", "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n");
  e2e::Options o;
  o.cwd = repo;
  o.stdin_text = Claude("s1", R"("hook_event_name":"PreToolUse","tool_use_id":"toolu_7","tool_name":"Write",)"
                              R"("permission_mode":"default","tool_input":{"file_path":"a.txt","content":"x"})");
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::size_t before = Timeouts();
    auto r = e2e::Run(home.path(), {"guard", "hook"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\"ask\""), std::string::npos) << r.out;
    if (Timeouts() == before) break;
  }
  Hook(Claude("s1", R"("hook_event_name":"PostToolUse","tool_use_id":"toolu_7","tool_name":"Write","tool_input":{"file_path":"a.txt","content":"x"})"));
  auto lines = Lines(guard / "facts/s1.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["k"], "ask");
  EXPECT_EQ(lines[0]["r"], Mac32(std::string(64, 'a'), std::string("use\0", 4) + "toolu_7"));
  EXPECT_EQ(lines[1]["r"], lines[0]["r"]);
}

}  // namespace facts_hook_e2e
