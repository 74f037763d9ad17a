/*
 * Runs the device-flow sign-in end to end against a scripted HTTP fake and checks what reaches the
 * screen, the browser, the request log and the token store. Each test queues the fake's replies,
 * calls `loginWith`, then compares a `Seen` record filled by the callbacks and the opener.
 * `lib::Error` is true on failure, so `ASSERT_FALSE` around a call means that it succeeded.
 * `loginWith` joins its browser thread before it returns, which is why results can be checked
 * right after the call.
 */
#include "commands/ui/ui_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "auth/manager.h"
#include "cli/errors.h"
#include "config/config.h"
#include "httpc/testing/fake_platform.h"
#include "lib/testutil.h"

namespace uicmd {
namespace {

using httpc::testing::FakePlatform;
using httpc::testing::Reply;

// The `iat` claim is taken from the system clock at the time of the call, so the token reads as
// just issued whenever the tests run.
std::string FreshToken() {
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return httpc::testing::MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"org_acme_x1","iat":)" +
                                 std::to_string(now) + "}");
}

// A clean home, no keyring, the sign-in service faked through TESSARIN_API_URL.
class LoginGlue : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the scoped home and environment go first, then the
  // fake, and the directory last, so the overrides never outlive what they point to.
  lib::testing::TempDir home;
  FakePlatform fake;
  // Optional because the values need the fake's URL and the directory's path; `SetUp` fills them
  // in.
  std::optional<config::ScopedEnv> env;
  std::optional<config::ScopedHome> scopedHome;
  void SetUp() override {
    env.emplace(lib::testing::Env(
        {{"HOME", home.str()}, {"TESSARIN_DISABLE_KEYRING", "1"}, {"TESSARIN_API_URL", fake.URL()}}));
    scopedHome.emplace(home.str());
  }
  void DeviceCode(int interval = 1) {
    fake.Script("POST", "/auth/v1/oauth/device/code",
                Reply(200, R"({"device_code":"dc","user_code":"AB\u001bCD-EFGH","verification_url":)"
                           R"("https://x.test/activate?user_code=ABCD-EFGH&device_code=dc&lang=en","interval":)" +
                               std::to_string(interval) + "}"));
  }
  static bool SignedIn() { return auth::NewTokenManagerWithDefaults().HasValidOrRefreshableSession(); }

  // What the callbacks and the browser saw.
  struct Seen {
    // Guards the two vectors: `opened` is written from the browser thread, while the callbacks
    // write the rest.
    std::mutex mu;
    std::vector<std::string> shown, opened;
    int polls = 0, successes = 0;
  };
  // The callbacks keep a reference to `s`, so it has to outlive the sign-in they are passed to.
  tui::LoginCallbacks Callbacks(Seen& s) {
    tui::LoginCallbacks cb;
    cb.OnDeviceCode = [&s](const std::string& url, const std::string& code) {
      std::lock_guard l(s.mu);
      s.shown = {url, code};
    };
    cb.OnPoll = [&s] { ++s.polls; };
    cb.OnSuccess = [&s] { ++s.successes; };
    return cb;
  }
  static BrowserOpener Opener(Seen& s) {
    // The stop token is ignored on purpose: the sign-in may end before this thread runs, and the
    // address must still be recorded for the comparison.
    return [&s](const std::string& url, std::stop_token) {
      std::lock_guard l(s.mu);
      s.opened.push_back(url);
    };
  }
};

TEST_F(LoginGlue, SignsInShowingThePlainPageAndOpensTheBrowserOnlyWhenAsked) {
  for (bool no_browser : {true, false}) {
    SCOPED_TRACE(no_browser ? "no browser" : "browser");
    // Drops the tokens stored by the previous round; with them still there, `SignedIn()` would
    // hold in the second round whatever its sign-in did.
    ASSERT_FALSE(auth::NewTokenManagerWithDefaults().Logout({}, false));
    DeviceCode();
    // The replies are used in order: the first poll is told to wait and the second gets the
    // tokens, hence the two polls expected below.
    fake.Script("POST", "/auth/v1/oauth/device/token", Reply(400, R"({"error":"authorization_pending"})"));
    fake.Script("POST", "/auth/v1/oauth/device/token",
                Reply(200, R"({"access_token":")" + FreshToken() + R"(","refresh_token":"rt","expires_in":3600})"));
    Seen s;
    tui::LoginOpts o;
    o.NoBrowser = no_browser;
    ASSERT_FALSE(loginWith({}, o, Callbacks(s), Opener(s)));
    // The page without its code parameters, the code without its escape byte.
    EXPECT_EQ(s.shown, (std::vector<std::string>{"https://x.test/activate?lang=en", "ABCD-EFGH"}));
    EXPECT_EQ(s.opened, no_browser ? std::vector<std::string>{}
                                   : std::vector<std::string>{"https://x.test/activate?lang=en"});
    EXPECT_EQ(s.polls, 2);
    EXPECT_EQ(s.successes, 1);
    EXPECT_TRUE(SignedIn());
  }
  auto codes = fake.Requests("POST", "/auth/v1/oauth/device/code");
  // One request per round; the loop ran twice.
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].body, R"({"client_id":"tessarin-cli"})");
}

TEST_F(LoginGlue, TheFormsAddressAndClientWinOverTheDefaults) {
  tui::LoginOpts o;
  EXPECT_EQ(loginConfig(o).BaseURL, fake.URL() + "/auth/v1");
  EXPECT_EQ(loginConfig(o).ClientID, "tessarin-cli");
  EXPECT_EQ(loginConfig(o).PollInterval, std::chrono::seconds(5));
  EXPECT_EQ(loginConfig(o).Timeout, std::chrono::seconds(300));
  // The form's address replaces the whole base, `/auth/v1` included, so the requests below go to
  // `/other/oauth/device/...`.
  o.AuthURL = "  " + fake.URL() + "/other  ";
  o.ClientID = " my-client ";
  EXPECT_EQ(loginConfig(o).BaseURL, fake.URL() + "/other");
  EXPECT_EQ(loginConfig(o).ClientID, "my-client");

  fake.Script("POST", "/other/oauth/device/code", Reply(200, R"({"device_code":"dc","user_code":"U","interval":1})"));
  fake.Script("POST", "/other/oauth/device/token", Reply(400, R"({"error":"expired_token"})"));
  Seen s;
  lib::Error err = loginWith({}, o, Callbacks(s), Opener(s));
  // `As` gives null for an error that carries no code, so this also proves that the failure was
  // mapped.
  const cli::CLIError* ce = err.As<cli::CLIError>();
  ASSERT_NE(ce, nullptr) << err.Message();
  EXPECT_EQ(ce->Code, "KQ-AUTH-006");
  auto codes = fake.Requests("POST", "/other/oauth/device/code");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].body, R"({"client_id":"my-client"})");
}

TEST_F(LoginGlue, ARefusalIsCodedAndStoresNothing) {
  DeviceCode();
  fake.Script("POST", "/auth/v1/oauth/device/token", Reply(400, R"({"error":"access_denied","error_description":"no"})"));
  Seen s;
  tui::LoginOpts o;
  o.NoBrowser = true;
  lib::Error err = loginWith({}, o, Callbacks(s), Opener(s));
  const cli::CLIError* ce = err.As<cli::CLIError>();
  ASSERT_NE(ce, nullptr) << err.Message();
  EXPECT_EQ(ce->Code, "KQ-AUTH-005");
  EXPECT_EQ(s.successes, 0);
  EXPECT_FALSE(SignedIn());
}

TEST_F(LoginGlue, StoppingTheContextEndsThePollAndTheBrowserWait) {
  DeviceCode(60);  // a poll a minute: only the stop can end this sign-in soon
  // Declared before the threads that use them, so these flags are still alive when `stopper` is
  // joined at the end of the test.
  std::stop_source stop;
  std::atomic<bool> shown{false};
  std::atomic<bool> opened{false};
  tui::LoginCallbacks cb;
  cb.OnDeviceCode = [&](const std::string&, const std::string&) { shown = true; };
  // An opener that waits for its stop token as the real one waits its half second.
  BrowserOpener open = [&](const std::string&, std::stop_token st) {
    // Waits at most 500 × 10 ms = 5 s. That is longer than the 4 s limit checked below, so a
    // browser thread joined without a stop request would fail the test.
    for (int i = 0; i < 500 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!st.stop_requested()) opened = true;
  };
  std::jthread stopper([&] {
    while (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  lib::Error err = loginWith(stop.get_token(), tui::LoginOpts{}, cb, open);
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the poll ends with the context";
  EXPECT_FALSE(opened) << "the browser is not opened for a sign-in that was stopped";
  // The wait comes before the first poll, so a stop within the first 60 s leaves the token
  // endpoint untouched.
  EXPECT_TRUE(fake.Requests("POST", "/auth/v1/oauth/device/token").empty());
  EXPECT_FALSE(SignedIn());
}

}  // namespace
}  // namespace uicmd
