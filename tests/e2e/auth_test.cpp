// Sign-in and the account commands through the program, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using httpc::testing::Answer;
using httpc::testing::FakePlatform;
using httpc::testing::MakeJWT;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the status and body are set, so the other fields of the Answer keep their defaults. A test
// that needs a late reply sets delay on the result before scripting it.
Answer Reply(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Whole seconds since the epoch, the unit a JWT uses for its iat claim, so a token's age can be
// set by plain subtraction: Now() - 360 was issued six minutes ago.
long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The payload is put together as text and nothing is escaped, so an email with a quote or a
// backslash would break the JSON. The organisation name is the same string as its id, while
// several tests expect "Acme" on screen: the program has to make a readable name out of
// org_acme_x1.
std::string Token(long long issued_at, const std::string& email = "dev@example.com") {
  return MakeJWT(R"({"sub":"u1","email":")" + email + R"(","org_id":"org_acme_x1","org_name":"org_acme_x1","org_tier":"pro","iat":)" +
                 std::to_string(issued_at) + "}");
}

// A session bus that takes connections and never answers: a keyring call through it
// hangs until the caller gives up.
class SilentBus {
 public:
  // The socket is bound and listening before the thread starts and before the constructor returns,
  // so a program started afterwards can connect at once.
  explicit SilentBus(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array and snprintf cuts what doesn't fit, so the path has to be
    // short for the bound socket and Address() to agree.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Accepted connections are kept open and never read from. Closing one would give the client an
    // end of file, which it could report at once instead of waiting.
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        conns_.push_back(c);
      }
    });
  }
  // The flag is set first, then the shutdown wakes the thread out of its blocking accept4. Closing
  // the descriptor alone is not a dependable way to wake it on Linux, and the join would then
  // hang.
  ~SilentBus() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join has to come before the loop: the thread appends to conns_ without a lock, so the
    // list may be read only once the thread has ended.
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  // The D-Bus form of a Unix socket address, such as unix:path=/tmp/x/bus. The path goes in
  // unescaped, so it should hold only characters that the format allows as they are.
  std::string Address() const { return "unix:path=" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Filled by the accept thread and read by the destructor after the join, which is why it needs
  // no mutex.
  std::vector<int> conns_;
  std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so no test sees another's home directory or
// scripted answers. Within one test, successive runs are separate processes that share state only
// through the files under home and through the fake platform.
class Auth : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Symbolic links are resolved because tests compare the paths the program prints with Creds()
  // character by character. tmp must stay declared above this member, since members are
  // initialised in declaration order.
  fs::path home = fs::canonical(tmp.path());
  FakePlatform fake;

  // Runs the program against the fake platform with the keyring turned off. Entries in env are
  // applied last and replace a default of the same name, which is how tests redirect the API
  // address or turn the keyring back on.
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    for (auto& [k, v] : env) o.env[k] = v;
    return e2e::Run(home, args, o);
  }
  static lib::json::Value JSON(const std::string& text) { return e2e::ParseJSON(text); }
  static unsigned Mode(const fs::path& p) {
    // Zeroed because the result of stat is not checked: a missing path then reads as mode 0 and
    // fails a comparison with 0600 or 0700.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file's
    // 0100600 becomes 0600.
    return st.st_mode & 07777;
  }
  fs::path Creds() const { return home / ".tessarin/credentials.enc"; }

  // A device-flow sign-in whose token was issued `age` seconds ago.
  void SignIn(long long age, bool with_refresh = true) {
    fake.Script("POST", "/auth/v1/oauth/device/code",
                Reply(200, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_url":"https://x.test/a","interval":1})"));
    // The lifetime stays at 3600 seconds whatever the age, so SignIn(6 * 60) stores a token with
    // old claims that has not expired.
    fake.Script("POST", "/auth/v1/oauth/device/token",
                Reply(200, R"({"access_token":")" + Token(Now() - age) + R"(",)" +
                               (with_refresh ? R"("refresh_token":"rt-1",)" : "") + R"("expires_in":3600})"));
    // Agent mode refuses the device flow, so it is switched off explicitly for this run.
    auto r = Run({"login", "--no-browser"}, {{"TESSARIN_AGENT", "0"}});
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, and
    // its later checks may then fail as a consequence.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

TEST_F(Auth, CITokenSignInStoresASealedOwnerOnlyFileAndSendsNothing) {
  auto r = Run({"login", "--json"}, {{"TESSARIN_CI_TOKEN", "tsci_secret_value"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as exact text, so the key order, the two-space indent and the final newline are all
  // part of what is being held fixed.
  EXPECT_EQ(r.out, "{\n  \"logged_in\": true,\n  \"method\": \"ci_token\",\n  \"storage\": \"file\",\n"
                   "  \"credentials_path\": \"" + Creds().string() + "\"\n}\n");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(Mode(home / ".tessarin"), 0700u);
  EXPECT_EQ(Mode(Creds()), 0600u);
  std::ifstream in(Creds(), std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), {});
  // Looks at the raw bytes on disk: the token must not be readable anywhere in the file.
  EXPECT_THAT(sealed, Not(HasSubstr("tsci_secret_value")));

  // A new process without the CI variable, so being logged in here proves that the session was
  // read back from the file.
  auto st = Run({"auth", "status", "--json"});
  ASSERT_EQ(st.exit_code, 0) << st.out << st.err;
  auto v = JSON(st.out);
  EXPECT_EQ(v["file_exists"], true);
  EXPECT_EQ(v["loaded_from"], "file");
  EXPECT_EQ(v["key_scheme"], "seed");
  EXPECT_EQ(v["logged_in"], true);
  EXPECT_EQ(v["keyring_tried"], false);
  // A CI sign-in has no refresh token, and the record leaves the key out instead of giving it as
  // false.
  EXPECT_FALSE(v.contains("has_refresh_token"));
  EXPECT_THAT(st.out + st.err, Not(HasSubstr("tsci_secret_value")));
}

TEST_F(Auth, CITokenSourcesAndTheEmptyToken) {
  // A CI token skips the agent-mode refusal (and agent mode answers in JSON); the
  // group's login is the same command as the top-level one.
  auto agent = Run({"auth", "login", "--ci-token", "  tsci_flag  "}, {{"CLAUDECODE", "1"}});
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  EXPECT_EQ(JSON(agent.out)["method"], "ci_token");
  // In text the outcome is written even in quiet mode.
  auto r = Run({"login", "--quiet"}, {{"TESSARIN_CI_TOKEN", "tsci_env"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Signed in with a CI token"));
  // The text output shortens the home directory to ~, while the JSON record gives the full path.
  EXPECT_THAT(r.out, HasSubstr("Encrypted File (~/.tessarin/credentials.enc)"));
  // A variable of blanks takes the CI path and fails there.
  auto blank = Run({"login"}, {{"TESSARIN_CI_TOKEN", "   "}});
  EXPECT_EQ(blank.exit_code, 3);
  EXPECT_THAT(blank.err, HasSubstr("KQ-AUTH-011"));
  EXPECT_THAT(blank.err, HasSubstr("tsci_..."));
}

TEST_F(Auth, AgentModeRefusesTheDeviceFlowBeforeAnyRequest) {
  auto r = Run({"login"}, {{"TESSARIN_AGENT", "1"}});
  // The refusal exits with 1, unlike the sign-in and credential failures in these tests, which
  // exit with 3.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("KQ-AGENT-001"));
  EXPECT_THAT(r.out + r.err, HasSubstr("Login needs you to approve it in a browser, and agent mode never prompts."));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Auth, DeviceFlowSignIn) {
  // The fields arrive inside a success/data envelope here, while SignIn sends them at the top
  // level. Between them the tests hold the program to accepting both shapes.
  fake.Script("POST", "/auth/v1/oauth/device/code",
              Reply(200, R"({"success":true,"data":{"device_code":"dc","user_code":"ABCD-EFGH",
                  "verification_url":"https://x.test/activate?user_code=ABCD-EFGH&device_code=dc&lang=en","interval":1}})"));
  // Answers to the same route are served in the order they were scripted: the first poll is told
  // to wait and the second gets the token, hence the two polls counted below. The interval of 1
  // keeps the wait short.
  fake.Script("POST", "/auth/v1/oauth/device/token", Reply(400, R"({"error":"authorization_pending"})"));
  fake.Script("POST", "/auth/v1/oauth/device/token",
              Reply(200, R"({"access_token":")" + Token(Now()) + R"(","refresh_token":"rt","expires_in":3600})"));
  auto r = Run({"login", "--no-browser", "--json"}, {{"TESSARIN_AGENT", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ABCD-EFGH"));
  // Both codes are taken out of the address before it is shown, and the unrelated lang parameter
  // has to survive.
  EXPECT_THAT(r.out, HasSubstr("https://x.test/activate?lang=en"));
  EXPECT_THAT(r.out, Not(HasSubstr("device_code=")));
  EXPECT_THAT(r.out, HasSubstr("Waiting for authorization..."));
  EXPECT_THAT(r.out, Not(HasSubstr("Opening your browser")));
  EXPECT_THAT(r.out, HasSubstr("Signed in"));
  EXPECT_THAT(r.out, HasSubstr("dev@example.com · Acme"));
  auto polls = fake.Requests("POST", "/auth/v1/oauth/device/token");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].body,
            R"({"client_id":"tessarin-cli","device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

TEST_F(Auth, DeviceFlowFailuresAreCoded) {
  fake.Script("POST", "/auth/v1/oauth/device/code", Reply(200, R"({"device_code":"dc","user_code":"U","interval":1})"));
  // Unlike authorization_pending, this error ends the polling at once.
  fake.Script("POST", "/auth/v1/oauth/device/token", Reply(400, R"({"error":"access_denied","error_description":"no"})"));
  auto denied = Run({"login", "--no-browser"}, {{"TESSARIN_AGENT", "0"}});
  EXPECT_EQ(denied.exit_code, 3);
  EXPECT_THAT(denied.err, HasSubstr("KQ-AUTH-005"));

  int port;
  {
    // Borrows a port that was just in use: the inner scope destroys the platform, so a connection
    // to that port is refused and no fixed port number is needed.
    FakePlatform gone;
    port = gone.Port();
  }
  auto unreachable = Run({"login", "--no-browser", "--json"},
                         {{"TESSARIN_AGENT", "0"}, {"TESSARIN_API_URL", "http://127.0.0.1:" + std::to_string(port)}});
  // An unreachable service exits with 5, so a script can tell it from a denied sign-in, which
  // exits with 3.
  EXPECT_EQ(unreachable.exit_code, 5);
  auto v = JSON(unreachable.out);
  EXPECT_EQ(v["error_code"], "KQ-NET-001");
  EXPECT_EQ(v["message"], "Couldn't reach the auth service.");
}

TEST_F(Auth, PlainHttpToAnotherHostIsRefusedBeforeSending) {
  auto r = Run({"login", "--no-browser", "--json"},
               {{"TESSARIN_AGENT", "0"}, {"TESSARIN_API_URL", "http://platform.example.invalid"}});
  EXPECT_NE(r.exit_code, 0);
  auto v = JSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-CFG-HTTPS");
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("must use https"));
}

TEST_F(Auth, StatusWithNothingStoredFailsWithTheRecord) {
  auto r = Run({"auth", "status", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  // The full record still goes to standard output although the command fails, so a caller can
  // parse it whatever the exit code.
  auto v = JSON(r.out);
  EXPECT_EQ(v["logged_in"], false);
  EXPECT_EQ(v["file_exists"], false);
  EXPECT_EQ(v["error_code"], "KQ-AUTH-001");
  EXPECT_EQ(v["credentials_path"], Creds().string());

  auto text = Run({"auth", "status"});
  EXPECT_EQ(text.exit_code, 3);
  // In text mode the state goes to standard output and the coded error to standard error.
  EXPECT_THAT(text.out, HasSubstr("Signed out"));
  EXPECT_THAT(text.err, HasSubstr("KQ-AUTH-001"));
}

TEST_F(Auth, WithoutASessionBusTheStoreIsFileOnly) {
  // The keyring is not turned off here; there is simply no bus to reach it.
  std::map<std::string, std::string> env = {{"TESSARIN_DISABLE_KEYRING", ""}};
  auto none = Run({"auth", "status", "--json"}, env);
  EXPECT_EQ(none.exit_code, 3);
  auto v = JSON(none.out);
  EXPECT_EQ(v["error_code"], "KQ-AUTH-001");
  EXPECT_EQ(v["keyring_tried"], false);
  env["TESSARIN_CI_TOKEN"] = "tsci_x";
  auto login = Run({"login", "--json"}, env);
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(JSON(login.out)["storage"], "file");
}

TEST_F(Auth, StatusOfACorruptFileIsKQAuth003) {
  fs::create_directories(home / ".tessarin");
  std::ofstream(Creds()) << "not sealed and not json";
  auto r = Run({"auth", "status", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  auto v = JSON(r.out);
  // A file that is there but unreadable has its own code, so it isn't mistaken for being signed
  // out, which is KQ-AUTH-001.
  EXPECT_EQ(v["error_code"], "KQ-AUTH-003");
  EXPECT_EQ(v["file_exists"], true);
  EXPECT_THAT(v["file_error"].get<std::string>(), HasSubstr("failed to decrypt credentials"));
}

// A stored token with a line break would become a header of its own choosing: the store
// refuses it as it reads it, naming the file, the command sends nothing, and the file is
// left for the person to replace.
TEST_F(Auth, AStoredTokenWithALineBreakIsRefusedAsItIsReadAndNothingIsSent) {
  fs::create_directories(home / ".tessarin");
  lib::json::Value record = lib::json::Value::object();
  record["access_token"] = Token(Now()) + "\r\nX-Evil: 1";
  record["refresh_token"] = "rt-1";
  record["token_type"] = "Bearer";
  // Far in the future, so that expiry cannot be the reason the record is turned down.
  record["expires_at"] = "2099-01-01T00:00:00Z";
  record["stored_at"] = "2026-01-01T00:00:00Z";
  const std::string text = lib::json::Dump(record);
  // Written as plain JSON, not sealed: the store gets as far as checking the token, so the refusal
  // asserted below comes from its content and not from decryption.
  std::ofstream(Creds(), std::ios::binary) << text;
  ::chmod(Creds().c_str(), 0600);
  const std::string refused = "failed to parse stored tokens: " + Creds().string() +
                              ": the access token holds a control character";

  auto list = Run({"org", "list", "--json"});
  EXPECT_NE(list.exit_code, 0);
  EXPECT_THAT(JSON(list.out)["message"].get<std::string>(), HasSubstr(refused));
  auto status = Run({"auth", "status", "--json"});
  EXPECT_EQ(status.exit_code, 3);
  auto v = JSON(status.out);
  EXPECT_EQ(v["error_code"], "KQ-AUTH-003");
  EXPECT_EQ(v["file_error"], refused);
  EXPECT_EQ(v["logged_in"], false);
  // whoami and auth refresh name the refusal too, not an absence of credentials.
  for (std::vector<std::string> args : {std::vector<std::string>{"whoami", "--json"}, {"auth", "refresh", "--json"}}) {
    auto who = Run(args);
    EXPECT_EQ(who.exit_code, 3) << args[0];
    auto w = JSON(who.out);
    EXPECT_EQ(w["error_code"], "KQ-AUTH-003") << who.out;
    EXPECT_THAT(w.dump(), HasSubstr(refused));
    EXPECT_THAT(who.out + who.err, Not(HasSubstr("No Tessarin credentials found")));
    EXPECT_THAT(who.out + who.err, Not(HasSubstr("X-Evil")));
  }
  EXPECT_THAT(list.out + list.err + status.out + status.err, Not(HasSubstr("X-Evil")));
  EXPECT_TRUE(fake.Requests().empty());
  std::ifstream in(Creds(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text) << "not sealed anew, not removed";
}

// A FIFO in place of the credentials file or the key seed is a file that cannot be
// read: the commands answer at once instead of waiting for a writer.
TEST_F(Auth, FIFOsInPlaceOfTheStoreFailAtOnceWithACode) {
  fs::create_directories(home / ".tessarin");
  ASSERT_EQ(::mkfifo(Creds().c_str(), 0600), 0);
  auto status = Run({"auth", "status", "--json"});
  EXPECT_EQ(status.exit_code, 3) << status.err;
  auto v = JSON(status.out);
  EXPECT_EQ(v["error_code"], "KQ-AUTH-003");
  EXPECT_THAT(v["file_error"].get<std::string>(), HasSubstr("not a regular file"));
  auto whoami = Run({"whoami"});
  EXPECT_EQ(whoami.exit_code, 3) << whoami.err;

  // The seed: sign-in replaces a seed it cannot read instead of hanging on it.
  fs::remove(Creds());
  ASSERT_EQ(::mkfifo((home / ".tessarin/.keyseed").c_str(), 0600), 0);
  auto login = Run({"login", "--ci-token", "tsk_ci_1"});
  EXPECT_EQ(login.exit_code, 0) << login.err;
  EXPECT_TRUE(fs::is_regular_file(home / ".tessarin/.keyseed"));
  // Status has to open the new credentials file, so this also shows that the replacement seed
  // works for reading as well as for sealing.
  EXPECT_EQ(Run({"auth", "status"}).exit_code, 0);
}

TEST_F(Auth, WhoamiRefreshesClaimsOlderThanFiveMinutesOnly) {
  // 360 seconds is past the five-minute limit of 300, while the token itself is good for an hour.
  // The refresh asserted below is therefore caused by the age of the claims alone.
  SignIn(6 * 60);
  fake.Script("POST", "/auth/v1/refresh",
              Reply(200, R"({"access_token":")" + Token(Now(), "new@example.com") + R"(","expires_in":3600})"));
  auto r = Run({"whoami", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["claims_refreshed"], true);
  EXPECT_EQ(v["email"], "new@example.com");
  EXPECT_EQ(v["org_tier"], "pro");
  auto refreshes = fake.Requests("POST", "/auth/v1/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"rt-1"})");

  // The token is fresh now: nothing more is sent.
  size_t before = fake.Requests().size();
  auto again = Run({"whoami", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(JSON(again.out)["claims_refreshed"], false);
  EXPECT_EQ(fake.Requests().size(), before);

  auto text = Run({"whoami"});
  EXPECT_THAT(text.out, HasSubstr("new@example.com"));
  EXPECT_THAT(text.out, HasSubstr("Acme"));
}

TEST_F(Auth, WhoamiWithASlowRefreshKeepsTheCachedIdentityAndSavesTheRotatedToken) {
  // whoami stops waiting for the claim refresh after 2 s and shows the stored identity,
  // but the server has already rotated the refresh token: the process must save the
  // answer before it ends, or the next run sends the old token, which is refused.
  SignIn(6 * 60);
  Answer slow = Reply(200, R"({"access_token":")" + Token(Now(), "new@example.com") +
                               R"(","refresh_token":"rt-2","expires_in":3600})");
  // Twice the 2 s that whoami waits, so the answer is sure to come too late for the output of this
  // run.
  slow.delay = std::chrono::milliseconds(4000);
  fake.Script("POST", "/auth/v1/refresh", slow);
  // A trap for a second refresh: if the rotated token had been lost, the next run would ask again
  // and get this refusal.
  fake.Script("POST", "/auth/v1/refresh", Reply(400, R"({"error":"invalid_grant"})"));
  auto r = Run({"whoami", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["claims_refreshed"], false);
  EXPECT_EQ(v["email"], "dev@example.com");

  // Even if the first run returned right after its 2 s wait, 3 s more makes about 5 s, past the
  // answer due at 4 s.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto again = Run({"whoami", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(JSON(again.out)["email"], "new@example.com") << "the refreshed token was stored";
  auto status = Run({"auth", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_EQ(JSON(status.out)["logged_in"], true);
  auto refreshes = fake.Requests("POST", "/auth/v1/refresh");
  ASSERT_EQ(refreshes.size(), 1u) << "the fresh token needed no second refresh";
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"rt-1"})");
}

TEST_F(Auth, WhoamiAndRefreshWithoutSession) {
  auto who = Run({"whoami", "--json"});
  EXPECT_EQ(who.exit_code, 3);
  auto v = JSON(who.out);
  EXPECT_EQ(v["logged_in"], false);
  EXPECT_EQ(v["error_code"], "KQ-AUTH-001");
  auto refresh = Run({"auth", "refresh", "--json"});
  EXPECT_EQ(refresh.exit_code, 3);
  auto rv = JSON(refresh.out);
  EXPECT_EQ(rv["refreshed"], false);
  EXPECT_EQ(rv["error_code"], "KQ-AUTH-001");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Auth, RefreshRefusedOrUnreachable) {
  SignIn(0);
  fake.Script("POST", "/auth/v1/refresh", Reply(400, R"({"error":"invalid_grant"})"));
  auto refused = Run({"auth", "refresh", "--json"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(JSON(refused.out)["error_code"], "KQ-AUTH-009");

  // Signs in again so that the next refresh doesn't depend on what the refused one left in the
  // store.
  SignIn(0);
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"access_token":")" + Token(Now()) + R"(","expires_in":3600})"));
  auto ok = Run({"auth", "refresh", "--json"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\n  \"refreshed\": true,\n  \"org_id\": \"org_acme_x1\",\n  \"org_tier\": \"pro\"\n}\n");
  // Nothing is expected to listen on port 1, so the connection fails. The override affects this
  // run only, and the stored session is still found.
  auto text = Run({"auth", "refresh"}, {{"TESSARIN_API_URL", "http://127.0.0.1:1"}});
  // A refresh that can't reach the service exits with 3 and its own KQ-AUTH code, not with the 5
  // that an unreachable login gives.
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_THAT(text.err, HasSubstr("KQ-AUTH-010"));
}

TEST_F(Auth, LogoutWithRevokeSendsTwoFormPostsAndRemovesTheFiles) {
  SignIn(0);
  // One answer for each post: the refresh token is revoked first, then the access token.
  fake.Script("POST", "/auth/v1/oauth/revoke", Reply(200, ""));
  fake.Script("POST", "/auth/v1/oauth/revoke", Reply(200, ""));
  auto r = Run({"logout", "--revoke", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"logged_in\": false,\n  \"logged_out\": true,\n  \"was_logged_in\": true,\n"
                   "  \"revoke_requested\": true\n}\n");
  auto revokes = fake.Requests("POST", "/auth/v1/oauth/revoke");
  ASSERT_EQ(revokes.size(), 2u);
  EXPECT_EQ(revokes[0].body, "client_id=tessarin-cli&token=rt-1&token_type_hint=refresh_token");
  EXPECT_THAT(revokes[1].body, HasSubstr("token_type_hint=access_token"));
  EXPECT_FALSE(fs::exists(Creds()));

  size_t before = fake.Requests().size();
  // Logging out twice is not an error. With no session there is nothing to revoke, so
  // revoke_requested is false despite the flag, and no request goes out.
  auto none = Run({"logout", "--revoke", "--json"});
  ASSERT_EQ(none.exit_code, 0);
  EXPECT_EQ(JSON(none.out)["revoke_requested"], false);
  EXPECT_EQ(JSON(none.out)["was_logged_in"], false);
  EXPECT_EQ(fake.Requests().size(), before);
}

TEST_F(Auth, KeyringThatNeverAnswersCostsAtMostItsTimeLimit) {
  // Local to the test, so the bus is shut down before the fixture removes the directory that holds
  // its socket.
  SilentBus bus((home / "bus").string());
  std::map<std::string, std::string> env = {{"TESSARIN_DISABLE_KEYRING", "0"},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                                            {"TESSARIN_CI_TOKEN", "tsci_hang"}};
  auto start = std::chrono::steady_clock::now();
  auto r = Run({"login", "--json"}, env);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(JSON(r.out)["storage"], "file");  // the keyring gave up, the sealed file holds the session
  // The lower bound proves that the keyring really was tried and waited for. Without it, a run
  // that skipped the bus would pass too. The upper bound shows that the wait ends.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  // In a sanitizer build, a fault while the hanging call is abandoned would be reported on
  // standard error, even though the exit code is 0.
  EXPECT_THAT(r.err, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(r.err, Not(HasSubstr("runtime error")));
  // The file answers first: the keyring is not asked.
  start = std::chrono::steady_clock::now();
  auto st = Run({"auth", "status", "--json"}, env);
  // Below the 2900 ms that a hanging keyring call costs at the least, so a run this quick can't
  // have waited for the bus.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_EQ(st.exit_code, 0) << st.err;
  EXPECT_EQ(JSON(st.out)["keyring_tried"], false);
}

TEST_F(Auth, CITokenSignInTextHasNoEscapeCodeWithoutColour) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool tty;
  };
  // Each case has a single reason for plain output: the flag, the variable, or the pipe. The first
  // two run at a capable terminal, and the pipe has to win even when COLORTERM promises full
  // colour.
  const Case cases[] = {
      {"--no-color at a terminal", {"login", "--ci-token", "tsci_a", "--no-color"}, {{"TERM", "xterm-256color"}}, true},
      {"NO_COLOR at a terminal", {"login", "--ci-token", "tsci_b"}, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, true},
      {"a pipe", {"login", "--ci-token", "tsci_c"}, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, false},
  };
  for (const Case& c : cases) {
    // Run() has no way to ask for a terminal, so the options are built here with the same
    // defaults.
    e2e::Options o;
    o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.stdout_tty = c.tty;
    auto r = e2e::Run(home, c.args, o);
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("Signed in with a CI token")) << c.name;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.name << ": " << r.out;
  }
}

TEST_F(Auth, ClaimsShownInTextCarryNoControlCharacters) {
  // Claims that would clear the screen and set the clipboard when printed as they are.
  const std::string token = MakeJWT(
      R"({"sub":"u\u001b1","email":"dev\u001b[2J@example.com","name":"N\u001b]52;c;aGk=\u0007","org_id":"org_x\u001b[5m",)"
      R"("org_name":"Acme\u009b2J","org_tier":"pro\u001b[8m","runtime_variants":["lab\u0007"],"iat":)" +
      std::to_string(Now()) + "}");
  // The crafted JWT is passed as a CI token, which puts its claims in the store without any
  // scripted sign-in.
  ASSERT_EQ(Run({"login", "--ci-token", token}).exit_code, 0);
  auto clean = [](const std::string& out) { return out.find_first_of("\x1b\x07") == std::string::npos; };
  for (std::vector<std::string> args : {std::vector<std::string>{"whoami"}, {"env"}}) {
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("dev@example.com")) << args[0];
    EXPECT_TRUE(clean(r.out)) << args[0] << ": " << r.out;
    // U+009B is the bytes C2 9B in UTF-8. It is searched for as a pair because 9B alone can be
    // part of an ordinary character.
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << args[0];
  }
  auto json = Run({"whoami", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(JSON(json.out)["email"], "dev\x1b[2J@example.com") << "JSON keeps the claim";

  // auth refresh prints the new token's organisation and plan.
  SignIn(0);
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"access_token":")" + token + R"(","expires_in":3600})"));
  auto refreshed = Run({"auth", "refresh"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
  // The claim is pro followed by ESC [8m, so the line break straight after pro shows that nothing
  // of the sequence is left.
  EXPECT_THAT(refreshed.out, HasSubstr("Plan: pro\n"));
  EXPECT_TRUE(clean(refreshed.out)) << refreshed.out;
}

TEST_F(Auth, EnvReportsTheAccount) {
  SignIn(0);
  auto r = Run({"env", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  // Stops here if the section is missing, so the nested lookups below run only on a record that
  // has it.
  ASSERT_TRUE(v.contains("auth")) << r.out;
  EXPECT_EQ(v["auth"]["logged_in"], true);
  EXPECT_EQ(v["auth"]["email"], "dev@example.com");
}

}  // namespace
