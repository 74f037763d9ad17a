// tessarin velmora telemetry headers and link through the program, against a fake
// Velmora over HTTPS and real git checkouts.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "harness.h"
#include "velmora_host.h"

namespace fs = std::filesystem;

namespace {

// Runs the built program as a child process in a temporary home and judges it by exit code,
// output, the files it leaves and the requests a fake server recorded. The tests of the headers
// command write a credential file, script the server's answers, run once, then read the status
// file. The tests of the link hook feed it a tool event on stdin and compare what it spools with a
// real git repository. Both halves meet at the credential path: status, link, session and
// contribution files are named by adding a suffix to it. Answers have to be scripted before the
// run that uses them.
constexpr const char* kWarning =
    "tessarin: Velmora telemetry has no usable token, so exports will be rejected until it recovers; run `tessarin "
    "velmora telemetry status`\n";

// Makes missing parent directories first, since the homes start without them. The stream is a
// temporary that closes at the end of the statement, so the text is on disk before the program
// starts.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Whole seconds since the epoch, the unit of access_expires_at_epoch in the credential file.
long long Now() { return static_cast<long long>(std::time(nullptr)); }

// Fixture for the headers command. A test sets up the credential and the scripted answers, calls
// Headers() once, and only then reads Status() or the recorded requests.
class VelmoraTelemetry : public e2e::ProgramTest {
 protected:
  fs::path ca = home.path() / "ca.pem";
  // Has to stay declared after ca, because members are initialised in declaration order and this
  // one is built from that path.
  e2e::FakeVelmora velmora{ca};
  fs::path cred = home.path() / ".config/velmora/telemetry.json";

  // SSL_CERT_FILE is OpenSSL's variable for the trusted CA file; it points the child at ca so that
  // the fake's HTTPS certificate can be verified.
  std::map<std::string, std::string> Env() const { return {{"SSL_CERT_FILE", ca.string()}}; }
  e2e::Result Headers() { return Run({"velmora", "telemetry", "headers", "x"}, Env()); }
  // An empty base means the fake's own HTTPS address with a trailing slash. x_extra stands for a
  // key the program does not know, so the rotation test can check that saving keeps it.
  void Credential(long long expires, const std::string& base = "") {
    Write(cred, fmt::format(R"({{"access_token":"A1","access_expires_at_epoch":{},"api_base":"{}","refresh_token":"R1","x_extra":1}})",
                            expires, base.empty() ? velmora.URL() + "/" : base));
  }
  // Reads the status left by the latest run, so call it after Headers().
  lib::json::Value Status() { return JSON(e2e::Read(cred.string() + ".status")); }
  void ServeArm() { velmora.Script("GET /v1/token-efficiency/me/arm", 200, R"({"arm":"on"})"); }
};

// A missing credential is no failure to the caller: exit code 0 and an empty JSON object on
// stdout, the warning on stderr, and the precise reason only in the status file.
TEST_F(VelmoraTelemetry, NoCredentialPrintsAnEmptyObjectAndTheWarning) {
  auto r = Headers();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}");
  EXPECT_EQ(r.err, kWarning);
  auto s = Status();
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(s["error"], "no credential (run tessarin velmora telemetry on)");
  EXPECT_TRUE(velmora.Requests().empty());
}

// A credential file whose token holds a line break was not written by the program: the
// helper names it, sends nothing (no rotation with its refresh token, no arm fetch with
// its access token) and leaves it as it was for telemetry on to replace.
TEST_F(VelmoraTelemetry, ACredentialWithALineBreakInItsTokenIsNamedAndNothingIsSent) {
  // In the raw string \r\n stays as JSON escapes, so the line break appears only once the token is
  // parsed. The expiry is an hour ahead, which rules out age as the cause of the refusal.
  const std::string text = fmt::format(
      R"({{"access_token":"A1\r\nX-Evil: 1","access_expires_at_epoch":{},"api_base":"{}/","refresh_token":"R1"}})",
      Now() + 3600, velmora.URL());
  Write(cred, text);
  // Both endpoints are given good answers, so a helper that did send something would get a token
  // and print it instead of the empty object.
  ServeArm();
  velmora.Script("POST /v1/mcp-tokens/token", 200, R"({"access_token":"A2","refresh_token":"R2"})");
  auto r = Headers();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}");
  EXPECT_EQ(r.err, kWarning);
  EXPECT_EQ(Status()["error"], "credential file unreadable: " + cred.string() + ": access_token holds a control character");
  EXPECT_TRUE(velmora.Requests().empty());
  EXPECT_EQ(e2e::Read(cred), text);
}

TEST_F(VelmoraTelemetry, CachedTokenIsHandedOutAndTheArmRefreshed) {
  // With 3600 seconds left the token is used as it is; the rotation tests use 600, so the limit
  // lies between the two.
  Credential(Now() + 3600);
  ServeArm();
  auto r = Headers();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"({"Authorization":"Bearer A1"})");
  EXPECT_EQ(r.err, "");
  auto all = velmora.Requests();
  // One request in total also proves that no refresh was posted. The assert stops the test before
  // all[0] is read from an empty list.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method + " " + all[0].path, "GET /v1/token-efficiency/me/arm");
  EXPECT_EQ(all[0].Header("authorization"), "Bearer A1");
  auto arm = JSON(e2e::Read(home.path() / ".claude/velmora-arm.json"));
  EXPECT_EQ(arm["arm"], "on");
  EXPECT_TRUE(arm["fetched_at"].is_number());
  EXPECT_EQ(Status()["ok"], true);
}

TEST_F(VelmoraTelemetry, TokenCloseToExpiryIsRotatedAndSaved) {
  // The token is still valid for ten minutes, yet that is close enough to expiry to be replaced
  // before it is handed out.
  Credential(Now() + 600);
  velmora.Script("POST /v1/mcp-tokens/token", 200, R"({"access_token":"A2","refresh_token":"R2","expires_in":7200})");
  ServeArm();
  auto r = Headers();
  EXPECT_EQ(r.out, R"({"Authorization":"Bearer A2"})");
  auto posts = velmora.Requests("POST /v1/mcp-tokens/token");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"grant_type":"refresh_token","refresh_token":"R1"})");
  // The refresh token in the body is the only credential sent; the old access token does not go
  // along as a bearer header.
  EXPECT_EQ(posts[0].Header("authorization"), "");
  std::string text = e2e::Read(cred);
  // The saved file is compact JSON, without a space or a line break.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto c = JSON(text);
  EXPECT_EQ(c["access_token"], "A2");
  EXPECT_EQ(c["refresh_token"], "R2");
  EXPECT_EQ(c["x_extra"], 1);
  // The new expiry is the time of the run plus expires_in, 7200 seconds; the 30 second tolerance
  // covers the time between that run and this check.
  EXPECT_NEAR(c["access_expires_at_epoch"].get<double>(), static_cast<double>(Now() + 7200), 30);
  std::vector<std::string> keys;
  // The parsed value keeps the order of the text, so sorted keys here mean that the file itself
  // was written sorted.
  for (auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  struct stat st{};
  ASSERT_EQ(::stat(cred.c_str(), &st), 0);
  // The file holds both tokens, so only its owner may read or write it. The mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The arm fetch already carries A2, which shows that rotation comes before it.
  EXPECT_EQ(velmora.Requests("GET /v1/token-efficiency/me/arm")[0].Header("authorization"), "Bearer A2");
}

TEST_F(VelmoraTelemetry, RefusedRotationLeavesNoToken) {
  // A1 has ten minutes left, but once the refresh is refused with a 401 it is not handed out
  // either.
  Credential(Now() + 600);
  velmora.Script("POST /v1/mcp-tokens/token", 401, "{}");
  auto r = Headers();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}");
  EXPECT_EQ(r.err, kWarning);
  EXPECT_EQ(Status()["error"],
            "token refresh failed: HTTP 401: the credential no longer works; run tessarin velmora telemetry off, then on");
  // A refused rotation leaves the stored refresh token in place.
  EXPECT_EQ(JSON(e2e::Read(cred))["refresh_token"], "R1");
}

// The parameter is the HTTP status the fake gives to the posted batch of links.
class VelmoraLinkDrain : public VelmoraTelemetry, public ::testing::WithParamInterface<int> {};

TEST_P(VelmoraLinkDrain, SendsTheFiftyLowestNames) {
  const int answer = GetParam();
  Credential(Now() + 3600);
  ServeArm();
  velmora.Script("POST /v1/telemetry/links", answer, "{}");
  fs::path dir = cred.string() + ".links.d";
  for (int i = 0; i < 120; ++i) {
    // Zero padding makes name order equal number order: i = 7 gives 0007-1.json with session s7.
    // Entry i of the sent batch must therefore be session s followed by i, whatever order the
    // directory lists its files in.
    Write(dir / fmt::format("{:04}-1.json", i), fmt::format(R"({{"session_id":"s{}","provider":"github","repo":"o/n"}})", i));
  }
  auto r = Headers();
  // The token is printed whichever status the links get, so a failed drain does not cost the
  // caller its header.
  EXPECT_EQ(r.out, R"({"Authorization":"Bearer A1"})");
  auto posts = velmora.Requests("POST /v1/telemetry/links");
  ASSERT_EQ(posts.size(), 1u);
  auto body = JSON(posts[0].body);
  ASSERT_EQ(body["links"].size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(body["links"][i]["session_id"], fmt::format("s{}", i));
  EXPECT_EQ(posts[0].Header("authorization"), "Bearer A1");
  std::size_t left = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  auto s = Status();
  if (answer == 200) {
    // On success the sent files are deleted: 120 - 50 = 70 stay, and the border runs between 0049
    // and 0050.
    EXPECT_EQ(s["links_sent"], 50);
    EXPECT_EQ(left, 70u);
    EXPECT_FALSE(fs::exists(dir / "0049-1.json"));
    EXPECT_TRUE(fs::exists(dir / "0050-1.json"));
  } else if (answer == 500) {
    // A server error keeps the whole spool of 120, so the same links can be sent by a later run.
    EXPECT_EQ(s["links_error"], "HTTP 500");
    EXPECT_EQ(left, 120u);
  } else {
    // A 400 drops the batch although it was not accepted, again leaving 70, so links the server
    // refuses do not hold up those behind them.
    EXPECT_EQ(s["links_error"], "HTTP 400");
    EXPECT_EQ(left, 70u);
  }
}

// The last branch of the test takes whatever is neither 200 nor 500 and expects the text HTTP 400,
// so a new value here needs a branch of its own.
INSTANTIATE_TEST_SUITE_P(Answers, VelmoraLinkDrain, ::testing::Values(200, 500, 400));

TEST_F(VelmoraTelemetry, PlainHTTPBaseMakesNoRequest) {
  Credential(Now() + 3600, fmt::format("http://127.0.0.1:{}/", velmora.Port()));
  // A waiting link gives the run something to send; with a plain HTTP base it stays in the spool
  // and the reason goes to links_error, while the cached token is still printed.
  Write(cred.string() + ".links.d/1-1.json", R"({"session_id":"s","provider":"github","repo":"o/n"})");
  auto r = Headers();
  EXPECT_EQ(r.out, R"({"Authorization":"Bearer A1"})");
  EXPECT_TRUE(velmora.Requests().empty());
  EXPECT_EQ(Status()["links_error"], "api_base must be https");
  EXPECT_TRUE(fs::exists(cred.string() + ".links.d/1-1.json"));
}

TEST_F(VelmoraTelemetry, SessionFactsAreShapedToThePolicy) {
  Credential(Now() + 3600);
  ServeArm();
  // This consent record is what lets facts leave the machine; FactsStayWithoutConsent is the same
  // setup without it.
  Write(home.path() / ".tessarin/guard/consent.json", R"({"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"})" "\n");
  velmora.Script("GET /v1/telemetry/session-facts/policy", 200,
                 R"({"session_facts_supported":true,"session_facts_schemas":["v1","v2"],"session_facts_features":[]})");
  velmora.Script("POST /v1/telemetry/session-facts", 200, "{}");
  fs::path record = home.path() / ".tessarin/guard/outbox/0123456789abcdef0123456789abcdef.json";
  Write(record, R"({"schema":"velmora.session-facts/v2","tasks":[{"ctx_start_bucket":3,"n":1}],"totals":{"t":2},"quality":{"q":1}})" "\n");
  auto r = Headers();
  EXPECT_EQ(r.out, R"({"Authorization":"Bearer A1"})");
  auto posts = velmora.Requests("POST /v1/telemetry/session-facts");
  ASSERT_EQ(posts.size(), 1u);
  // The policy accepts schema v2 but lists no features. The record goes out without
  // ctx_start_bucket and quality, while n and totals remain.
  EXPECT_EQ(posts[0].body, R"({"facts":[{"schema":"velmora.session-facts/v2","tasks":[{"n":1}],"totals":{"t":2}}]})");
  // The record leaves the outbox once the server has answered 200.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Status()["facts_sent"], 1);
}

TEST_F(VelmoraTelemetry, FactsStayWithoutConsent) {
  Credential(Now() + 3600);
  ServeArm();
  fs::path record = home.path() / ".tessarin/guard/outbox/a.json";
  Write(record, R"({"schema":"velmora.session-facts/v2"})");
  Headers();
  // Without consent not even the policy is asked for, and the record waits in the outbox.
  EXPECT_TRUE(velmora.Requests("GET /v1/telemetry/session-facts/policy").empty());
  EXPECT_TRUE(fs::exists(record));
}

// ---- the link hook ----

std::string Sh(const std::string& cmd) {
  // Returns what the command printed, without trailing newlines and spaces, so that a commit id
  // can be compared directly. The exit status is not passed on: a command that prints nothing
  // gives an empty string.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The first 8 of the 32 SHA-256 bytes as 16 lowercase hex digits, the form in which a session id
// names its ledger file.
std::string Hex16(const std::string& s) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Fixture for the link hook: telemetry counts as on because the credential file exists, and the
// repository has a GitHub origin and one commit of three lines on main.
class VelmoraLinkHook : public e2e::ProgramTest {
 protected:
  fs::path cred = home.path() / ".config/velmora/telemetry.json";
  fs::path repo = home.path() / "work/app";

  void SetUp() override {
    Write(cred, R"({"api_base":"https://127.0.0.1:1","refresh_token":"R1"})");
    fs::create_directories(repo);
    Git("init -q -b main");
    Git("remote add origin https://github.com/owner/name.git");
    Commit("a.txt", "1\n2\n3\n");
  }
  // Identity and signing are set on the command line, so the result does not hang on the git
  // configuration of the machine. An empty dir means repo.
  std::string Git(const std::string& args, const fs::path& dir = {}) {
    return Sh(fmt::format("git -C '{}' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false {} 2>/dev/null",
                          (dir.empty() ? repo : dir).string(), args));
  }
  void Commit(const std::string& file, const std::string& text, const fs::path& dir = {}) {
    Write((dir.empty() ? repo : dir) / file, text);
    Git("add " + file, dir);
    Git("commit -q -m " + file, dir);
  }
  // Sends the event for a tool call without running the command itself; the hook sees the
  // repository as the test left it. The response is JSON text, and the default is an empty string
  // value.
  e2e::Result Hook(const std::string& tool, const std::string& command, const std::string& response = "\"\"",
                   std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    o.env = std::move(env);
    lib::json::Value in = {{"session_id", "s1"}, {"cwd", repo.string()}, {"tool_name", tool},
                           {"tool_input", {{"command", command}}}};
    in["tool_response"] = JSON(response);
    o.stdin_text = lib::json::Dump(in);
    return e2e::Run(home.path(), {"velmora", "telemetry", "link"}, o);
  }
  std::vector<lib::json::Value> Spooled(const char* suffix) {
    std::vector<lib::json::Value> out;
    fs::path dir = cred.string() + suffix;
    // A missing directory counts as nothing spooled. The listing has no fixed order, so callers
    // count entries or check them all alike.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(JSON(e2e::Read(e.path())));
    return out;
  }
};

TEST_F(VelmoraLinkHook, CommitAndPushSpoolALinkAndTheLedger) {
  auto r = Hook("Bash", "git commit -m x && git push");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string head = Git("rev-parse HEAD");
  fs::path dir = cred.string() + ".links.d";
  ASSERT_TRUE(fs::exists(dir));
  auto it = fs::directory_iterator(dir);
  ASSERT_NE(it, fs::directory_iterator());
  EXPECT_EQ(e2e::Read(it->path()),
            fmt::format(R"({{"session_id":"s1","provider":"github","repo":"owner/name","branch":"main","commit_sha":"{}"}})", head));
  EXPECT_EQ(Spooled(".links.d").size(), 1u);
  // The ledger of session s1 maps the commit to its added lines, 3 for the text "1\n2\n3\n".
  // Commit and push in one command still gave a single link.
  EXPECT_EQ(e2e::Read(cred.string() + ".sessions.d/" + Hex16("s1") + ".json"), fmt::format(R"({{"{}":3}})", head));
}

TEST_F(VelmoraLinkHook, NoTriggerRunsNoGitAndAPushNeedsNone) {
  // A git on PATH that leaves a mark shows whether the hook ran git at all.
  fs::path bin = home.path() / "bin";
  fs::path mark = home.path() / "git-ran";
  Write(bin / "git", fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nexec /usr/bin/env -u PATH git \"$@\"\n", mark.string()));
  fs::permissions(bin / "git", fs::perms::owner_all);
  std::map<std::string, std::string> env = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
  Hook("Edit", "git commit -m x", "\"\"", env);
  Hook("Bash", "git status", "\"\"", env);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(cred.string() + ".links.d"));
  // A push in a plain checkout is read from the repository's files alone.
  Hook("Bash", "git push", "\"\"", env);
  EXPECT_TRUE(fs::exists(cred.string() + ".links.d"));
  EXPECT_FALSE(fs::exists(mark));
  // A commit's added lines take one git, run hardened.
  Hook("Bash", "git commit -m x", "\"\"", env);
  ASSERT_TRUE(fs::exists(mark));
  std::string ran = e2e::Read(mark);
  EXPECT_NE(ran.find("--no-pager -c core.fsmonitor=false -C"), std::string::npos) << ran;
  // The script writes one line per call, so one newline means that git was started once.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << ran;
}

TEST_F(VelmoraLinkHook, DashCDirectoryAndScpOrigin) {
  fs::path other = home.path() / "work/other";
  fs::create_directories(other);
  Git("init -q -b trunk", other);
  Git("remote add origin git@gitlab.example.com:group/sub/name.git", other);
  Commit("b.txt", "x\n", other);
  // The hook reads the directory after -C bare, in single quotes and in double quotes, and
  // resolves ../other against the event's cwd, work/app.
  for (const char* cmd : {"git -C ../other commit -m y", "git -C '../other' push", "git -C \"../other\" push"}) {
    Hook("Bash", cmd);
  }
  auto links = Spooled(".links.d");
  ASSERT_EQ(links.size(), 3u);
  for (auto& l : links) {
    EXPECT_EQ(l["provider"], "gitlab");
    // The path after the colon keeps its nested groups and loses .git; the provider comes from a
    // host that is not gitlab.com itself.
    EXPECT_EQ(l["repo"], "group/sub/name");
    EXPECT_EQ(l["branch"], "trunk");
  }
}

TEST_F(VelmoraLinkHook, PullRequestCreditsTheSessionsCommits) {
  std::string base = Git("rev-parse HEAD");
  // Nothing is fetched from a remote here, so the remote branch is set by hand at the first commit
  // to mark where the feature branch starts.
  Git("update-ref refs/remotes/origin/main " + base);
  Git("checkout -q -b feature");
  Commit("b.txt", "1\n2\n");
  Hook("Bash", "git commit -m b");  // the session's commit: 2 lines
  Commit("c.txt", "1\n2\n3\n4\n");  // someone else's: 4 lines
  const std::string pr = R"({"stdout":"https://github.com/owner/name/pull/42\n"})";
  // origin's default branch unknown: the link, no contribution.
  Hook("Bash", "gh pr create --fill", pr);
  EXPECT_TRUE(Spooled(".contributions.d").empty());
  Git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
  Hook("Bash", "gh pr create --fill", pr);
  auto links = Spooled(".links.d");
  EXPECT_EQ(links.size(), 3u);
  // Three links: one from the commit and one from each pull request event. Only the latter two
  // carry pr_number; the default 0 covers the first.
  EXPECT_EQ(std::count_if(links.begin(), links.end(), [](auto& l) { return l.value("pr_number", 0) == 42; }), 2);
  auto k = Spooled(".contributions.d");
  ASSERT_EQ(k.size(), 1u);
  // The session's commit added 2 lines and the other one 4, hence 2 of 6. The three lines of the
  // first commit are already on main and do not count.
  EXPECT_EQ(lib::json::Dump(k[0]),
            R"({"provider":"github","repo":"owner/name","pr_number":42,"session_id":"s1","kind":"ai_added_lines","numerator":2,"denominator":6,"attribution_confidence":0.7,"evidence_ref":"git:numstat","methodology_version":"session-commits-v1"})");
}

// The names of the objects the program itself mapped, from the loader's LD_DEBUG=files
// listing of each process (git, run by the hook, maps what it maps).
std::set<std::string> LinkHookMapped(const fs::path& logs) {
  const std::string ours = "needed by " + e2e::Binary() + " ";
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    std::set<std::string> names;
    bool program = false;
    for (std::string line; std::getline(in, line);) {
      // Once a line says the program needs an object, the whole log belongs to the program. Logs
      // without such a line, such as git's, are left out at the end.
      program = program || line.find(ours) != std::string::npos;
      auto at = line.find("\tfile=");
      if (at == std::string::npos) continue;
      // Skips the tab and "file=", six characters; the name then runs to the next space.
      at += 6;
      names.insert(fs::path(line.substr(at, line.find(' ', at) - at)).filename().string());
    }
    if (program) out.insert(names.begin(), names.end());
  }
  return out;
}

TEST_F(VelmoraLinkHook, MapsNoHTTPLibrary) {
  for (const char* command : {"git status", "git commit -m x"}) {
    // The fifth character, s or c, gives each command its own log directory, so the two listings
    // do not mix.
    fs::path logs = home.path() / fmt::format("ld-{}", command[4]);
    fs::create_directories(logs);
    auto r = Hook("Bash", command, "\"\"", {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (logs / "ld").string()}});
    EXPECT_EQ(r.exit_code, 0);
    auto libs = LinkHookMapped(logs);
    // Proves that the listing was read at all; the loop below would also pass on an empty set.
    EXPECT_TRUE(libs.contains("libc.so.6")) << command;
    for (const auto& l : libs) EXPECT_FALSE(l.starts_with("libcurl")) << command;
  }
  EXPECT_EQ(Spooled(".links.d").size(), 1u);
}

TEST_F(VelmoraLinkHook, NothingWithoutTelemetryOn) {
  // The credential file is the switch: without it a commit leaves neither a link nor a ledger.
  fs::remove(cred);
  Hook("Bash", "git commit -m x");
  EXPECT_FALSE(fs::exists(cred.string() + ".links.d"));
  EXPECT_FALSE(fs::exists(cred.string() + ".sessions.d"));
}

}  // namespace
