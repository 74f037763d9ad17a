/*
 * Drives the token manager against a scripted HTTP platform and a real credentials file. A test
 * stores a session, queues answers, calls the manager, then compares the returned token or error
 * with the requests recorded and with what is left on disk. Answers queued for one path are handed
 * out in order, so the request count shows whether a call went to the server or was met from the
 * store or a cache. A CI key in the environment and the drained state belong to the whole process,
 * so the tests that set them undo them at their end.
 */
#include "auth/manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "auth/org_display.h"
#include "auth/testenv_test.h"
#include "httpc/testing/fake_platform.h"

namespace auth {
namespace {

using httpc::testing::Answer;
using httpc::testing::Reply;
using httpc::testing::FakePlatform;
using httpc::testing::MakeJWT;
using testenv::HomeTest;

// A negative count gives a time in the past: In(-10) expired ten seconds ago, while In(20) still
// lies ahead but inside the 30 s margin that IsExpired adds.
lib::Time In(int seconds) {
  return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))
      .Add(std::chrono::seconds(seconds));
}

// Fixture with its own fake platform, so scripts and recorded requests start anew with each test.
// With the keyring disabled the credentials file is the one place a session can be, so what
// Stored() reads back is what was written there and not a copy from the desktop's keyring.
class ManagerTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // Must be set before a test builds a store or manager: the TokenStore constructor decides
    // about the keyring.
    setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  }
  // Returned as a prvalue, which C++17 builds in place; the manager holds a mutex and could not be
  // moved out of here. Each call gives a separate manager with its own mutex, so two of them meet
  // through the file on disk and the refresh lock, not through mu_.
  TokenManager Manager() {
    return TokenManager(Config{fake.URL() + "/auth/v1", "tessarin-cli", std::chrono::seconds(5), std::chrono::seconds(300)},
                        std::chrono::seconds(5));
  }
  // Saves a record with exactly the expiry given, without the 30 s that NewStoredTokens takes off.
  // StoredAt stays unset, so an access token without an "iat" has no known issue time; the
  // issue-time test relies on that.
  void Store(const std::string& access, const std::string& refresh, int expires_in) {
    StoredTokens t;
    t.AccessToken = access;
    t.RefreshToken = refresh;
    t.TokenType = "Bearer";
    t.ExpiresAt = In(expires_in);
    ASSERT_FALSE(TokenStore().Save(t));
  }
  // Goes through a new TokenStore, so the answer comes from disk and not from a manager's state.
  lib::Result<StoredTokens> Stored() { return TokenStore().Load(); }

  FakePlatform fake;
};

// One manager serves both halves: with 3600 s left the token is returned without a request, with
// 20 s left one refresh is sent. The manager notices the second Store() without being rebuilt, so
// it has to read the store again on the later call.
TEST_F(ManagerTest, FreshTokenIsUsedAsItIsAndAnAgedOneIsRefreshed) {
  Store("fresh", "r1", 3600);
  auto m = Manager();
  EXPECT_EQ(*m.GetValidAccessToken({}), "fresh");
  EXPECT_TRUE(fake.Requests().empty());

  Store("old", "r1", 20);  // within 30 s of expiry counts as expired
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"access_token":"new","expires_in":3600})"));
  auto token = m.GetValidAccessToken({});
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "new");
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].body, R"({"refresh_token":"r1"})");
  auto saved = Stored();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, "new");
  EXPECT_EQ(saved->RefreshToken, "r1");  // the answer carried none: the sent one is kept
  // The lock file stays behind after the refresh; that it exists does not mean the lock is held.
  EXPECT_TRUE(std::filesystem::exists(Path("refresh.lock")));
}

// The error code in the answer decides, not the HTTP status: 400 with invalid_grant ends the
// session, 400 with access_denied keeps it, and so does a 500 whose body has no code. Ending it on
// a passing failure would force a needless new sign-in.
TEST_F(ManagerTest, RefusedRefreshEndsTheSessionOnlyWhenPermanent) {
  struct Case {
    const char* name;
    Answer answer;
    bool ended;
  };
  const Case cases[] = {
      {"invalid_grant", Reply(400, R"({"error":"invalid_grant"})"), true},
      {"token_revoked", Reply(401, R"({"error":"token_revoked","error_description":"gone"})"), true},
      {"access_denied is not permanent", Reply(400, R"({"error":"access_denied"})"), false},
      {"a server failure without a code", Reply(500, "oops"), false},
  };
  for (const Case& c : cases) {
    // Stored anew in each round, because a permanent refusal has deleted the record of the round
    // before. At -10 s the access token has expired, so a refresh has to be tried.
    Store("old", "r1", -10);
    fake.Script("POST", "/auth/v1/refresh", c.answer);
    auto m = Manager();
    auto token = m.GetValidAccessToken({});
    ASSERT_FALSE(token) << c.name;
    EXPECT_TRUE(token.error().Message().starts_with("failed to refresh token: ")) << token.error().Message();
    // These two checks belong together: the error reports the session as over exactly when the
    // record has gone from disk.
    EXPECT_EQ(SessionEnded(token.error()), c.ended) << c.name;
    EXPECT_EQ(Stored().has_value(), !c.ended) << c.name;
  }
}

TEST_F(ManagerTest, UnreachableServiceKeepsTheStore) {
  Store("old", "r1", -10);
  // Nothing is expected to listen on loopback port 1, so the connection fails without an HTTP
  // answer. That says nothing about the refresh token, which must stay stored for a later try.
  TokenManager m(Config{"http://127.0.0.1:1/auth/v1", "c", {}, {}}, std::chrono::seconds(2));
  auto token = m.GetValidAccessToken({});
  ASSERT_FALSE(token);
  EXPECT_FALSE(SessionEnded(token.error()));
  EXPECT_TRUE(token.error().Message().starts_with("failed to refresh token: failed to refresh token: "))
      << token.error().Message();
  EXPECT_TRUE(Stored().has_value());
}

TEST_F(ManagerTest, NothingStoredIsNotLoggedIn) {
  auto m = Manager();
  auto token = m.GetValidAccessToken({});
  ASSERT_FALSE(token);
  EXPECT_TRUE(SessionEnded(token.error()));
  // Matches is used rather than comparing texts, because the store wraps ErrNotLoggedIn in a
  // message that also names the cause.
  EXPECT_TRUE(m.RefreshIfNeeded({}).Matches(ErrNotLoggedIn()));
  EXPECT_TRUE(m.ForceRefresh({}).Matches(ErrNotLoggedIn()));
  EXPECT_FALSE(m.HasValidOrRefreshableSession());
  // Signing out with nothing stored succeeds. Revocation is asked for, but there is no token to
  // revoke, so the request list checked next stays empty.
  EXPECT_FALSE(m.Logout({}, true));
  EXPECT_TRUE(fake.Requests().empty());
  // A server answer that merely carries the code does not end the session.
  EXPECT_FALSE(SessionEnded(AuthError("not_logged_in", "")));
}

TEST_F(ManagerTest, ConcurrentRefreshesOfOneSessionSendOneRequest) {
  Store("old", "r1", -10);
  Answer slow = Reply(200, R"({"access_token":"new","refresh_token":"r2","expires_in":3600})");
  // The 300 ms delay keeps the first refresh in flight long enough for the other thread to arrive.
  // With an instant answer the calls could run one after the other and show nothing about overlap.
  slow.delay = std::chrono::milliseconds(300);
  fake.Script("POST", "/auth/v1/refresh", slow);
  // Two managers, as two processes would have: the refresh lock orders them, and the
  // second one finds the rotated session when its turn comes.
  std::vector<std::string> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Each thread writes its own element of a vector whose size is already fixed, so no lock is
    // needed; the joins come before the results are read.
    threads.emplace_back([&, i] {
      auto m = Manager();
      auto t = m.GetValidAccessToken({});
      got[i] = t ? *t : t.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"new", "new"}));
  // A second request would send r1 after the server had rotated it. The manager that waits has to
  // read the store again once it holds the lock, and take "new" from there.
  EXPECT_EQ(fake.Requests("POST", "/auth/v1/refresh").size(), 1u);
  EXPECT_EQ(Stored()->RefreshToken, "r2");
}

// A CI token is stored as a session of scope "ci" that expires 50 years on, so it counts as valid
// and RefreshIfNeeded has nothing to do. ForceRefresh cannot renew it and ends in ErrTokenExpired
// without sending a request.
TEST_F(ManagerTest, CITokenSession) {
  auto m = Manager();
  EXPECT_EQ(m.LoginWithCIToken("   ").Message(), "ci token must not be empty");
  // Trimming has to come before the control-character check: the newline at the end would
  // otherwise get this token refused.
  ASSERT_FALSE(m.LoginWithCIToken("  tsci_abc \n"));
  auto t = Stored();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AccessToken, "tsci_abc");
  EXPECT_EQ(t->Scope, "ci");
  EXPECT_TRUE(t->StoredAt.IsZero());
  // Compares civil years alone: a sign-in in year Y must expire in year Y + 50, whatever the day
  // and hour.
  EXPECT_EQ(t->ExpiresAt.Civil().year - lib::LocalTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now())).Civil().year,
            50);
  EXPECT_TRUE(m.HasValidOrRefreshableSession());
  EXPECT_TRUE(m.HasValidTokens());
  EXPECT_FALSE(m.RefreshIfNeeded({}));
  EXPECT_TRUE(m.ForceRefresh({}).Matches(ErrTokenExpired()));
  EXPECT_TRUE(fake.Requests().empty());
}

// The stored token has an hour left and would do, yet the key in the environment wins. The key is
// trimmed, sent in a header with an empty body, and its token is kept for the next call.
TEST_F(ManagerTest, CIKeyIsExchangedOnceAndComesBeforeTheStore) {
  Store("stored", "r1", 3600);
  setenv("TESSARIN_CI_KEY", "  key-one  ", 1);
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access"})"));
  auto m = Manager();
  EXPECT_EQ(*m.GetValidAccessToken({}), "ci-access");
  // Met from the first exchange: the single request counted below covers both calls.
  EXPECT_EQ(*m.GetValidAccessToken({}), "ci-access");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-App-Key-Secret"), "key-one");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_TRUE(m.IsLoggedIn());
  auto id = m.LocalIdentity();
  EXPECT_TRUE(id.active);

  struct Case {
    Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {Reply(401, "{}"), "the TESSARIN_CI_KEY was not accepted"},
      {Reply(400, "{}"), "the TESSARIN_CI_KEY was not accepted"},
      {Reply(403, "{}"), "exchange TESSARIN_CI_KEY: HTTP 403"},
      {Reply(200, R"({"access_token":""})"), "exchange TESSARIN_CI_KEY: unexpected response"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A key not used before in this test, so the token cached for "key-one" cannot answer and the
    // scripted reply is really fetched.
    setenv("TESSARIN_CI_KEY", ("key-" + std::to_string(++n) + "-x").c_str(), 1);
    fake.Script("POST", "/auth/v1/token", c.answer);
    auto r = m.GetValidAccessToken({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    // The key must not leak into the error text. The search is case-sensitive, so the name
    // TESSARIN_CI_KEY in the message does not count as a hit, while a quoted "key-1-x" would.
    EXPECT_EQ(r.error().Message().find("key-"), std::string::npos);
    // The expected text doubles as the expected kind: the rejection message begins with "the ", so
    // 401 and 400 must match ErrCIKeyRejected, while 403 and an empty access token must not.
    EXPECT_EQ(r.error().Matches(ErrCIKeyRejected()), c.text.starts_with("the "));
  }
  // A key left in the environment would come before the stored session in whatever runs next in
  // this process.
  unsetenv("TESSARIN_CI_KEY");
}

// A lifetime of 60 s puts a1 in its last minute from the start, so the second call exchanges the
// key again. With 3600 s a2 is kept, and the third call brings no third request.
TEST_F(ManagerTest, CIKeyTokenIsExchangedAgainInItsLastMinute) {
  setenv("TESSARIN_CI_KEY", "short-lived-key", 1);
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"a1","expires_in":60})"));
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"a2","expires_in":3600})"));
  auto m = Manager();
  EXPECT_EQ(*m.GetValidAccessToken({}), "a1");
  EXPECT_EQ(*m.GetValidAccessToken({}), "a2");
  EXPECT_EQ(*m.GetValidAccessToken({}), "a2");
  EXPECT_EQ(fake.Requests().size(), 2u);
  unsetenv("TESSARIN_CI_KEY");
}

// The callback refuses whatever token it gets. The first refusal, invalid_token, brings one
// refresh and a second call with the new token; the second refusal is handed back as it is, which
// rules out an endless loop.
TEST_F(ManagerTest, AuthenticatedRequestRetriesOnceAfterARefusedToken) {
  Store("first", "r1", 3600);
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"access_token":"second","refresh_token":"r2","expires_in":3600})"));
  auto m = Manager();
  std::vector<std::string> seen;
  lib::Error e = m.AuthenticatedRequest({}, [&](const std::string& token) -> lib::Error {
    seen.push_back(token);
    // Wrapping the error checks that the refusal code is found below other errors, and that the
    // caller gets the wrapped text of the last attempt.
    return lib::WrapWith("call", AuthError(seen.size() == 1 ? "invalid_token" : "token_expired", ""));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(e.Message(), "call: token_expired");
  EXPECT_EQ(Stored()->RefreshToken, "r2");

  // token_revoked is a refusal that a refresh would not cure: the callback runs once, and the
  // request count stays at the one refresh from the first half.
  seen.clear();
  e = m.AuthenticatedRequest({}, [&](const std::string& token) -> lib::Error {
    seen.push_back(token);
    return AuthError("token_revoked", "");
  });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// The stored tokens all have an hour left, so expiry plays no part here; the issue time against
// the cutoff decides. The result is true when a refresh was made and false when the token was
// recent enough.
TEST_F(ManagerTest, RefreshIfIssuedBeforeLooksAtTheIssueTime) {
  auto now = std::chrono::system_clock::now();
  // An "iat" claim counts whole seconds since the epoch, so the fraction is cut off.
  auto secs = [](auto tp) { return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count(); };
  auto m = Manager();
  // Issued a minute ago, cutoff five minutes ago: fresh, nothing sent.
  Store(MakeJWT("{\"iat\":" + std::to_string(secs(now - std::chrono::minutes(1))) + "}"), "r1", 3600);
  auto fresh = m.RefreshIfIssuedBefore({}, now - std::chrono::minutes(5));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  EXPECT_TRUE(fake.Requests().empty());
  // Issued six minutes ago: refreshed.
  Store(MakeJWT("{\"iat\":" + std::to_string(secs(now - std::chrono::minutes(6))) + "}"), "r1", 3600);
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"access_token":"new","expires_in":3600})"));
  // Issued at now - 360 s against a cutoff of now - 300 s: 60 s too old, so one refresh is sent.
  auto stale = m.RefreshIfIssuedBefore({}, now - std::chrono::minutes(5));
  ASSERT_TRUE(stale) << stale.error().Message();
  EXPECT_TRUE(*stale);
  // No "iat" and no stored time: unknown, refreshed as well.
  Store("opaque", "r1", 3600);
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"access_token":"new2","expires_in":3600})"));
  EXPECT_TRUE(*m.RefreshIfIssuedBefore({}, now - std::chrono::minutes(5)));
  EXPECT_EQ(fake.Requests().size(), 2u);
  // Without a refresh token there is nothing to do.
  Store("opaque", "", 3600);
  // The cutoff is the present moment and the issue time is unknown, so a refresh is wanted; with
  // an empty refresh token that ends in an error instead of false.
  EXPECT_TRUE(m.RefreshIfIssuedBefore({}, now).error().Matches(ErrTokenExpired()));
}

// The opaque token has no issue time, so a refresh is due, but this call uses the lock that does
// not wait. It has to give up at once and send nothing, leaving the session to the holder.
TEST_F(ManagerTest, RefreshLockHeldElsewhereMakesTheTryBusy) {
  Store("opaque", "r1", 3600);
  FileLock held = LockRefresh(RefreshLockPath());
  auto m = Manager();
  auto r = m.RefreshIfIssuedBefore({}, std::chrono::system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Matches(ErrRefreshBusy()));
  EXPECT_TRUE(fake.Requests().empty());
  // Assigning an empty lock gives up the held one. The try that follows succeeds, and its own lock
  // ends with the statement.
  held = FileLock();
  EXPECT_TRUE(TryLockRefresh(RefreshLockPath()).has_value());
}

// The refresh token is revoked first, then the access token. The second revocation gets a 500 and
// Logout still reports success, since removing the local record is what the user asked for.
TEST_F(ManagerTest, LogoutRevokesRefreshThenAccessTokenAndDeletesEvenWhenRevocationFails) {
  Store("acc", "ref", 3600);
  fake.Script("POST", "/auth/v1/oauth/revoke", Reply(200, ""));
  fake.Script("POST", "/auth/v1/oauth/revoke", Reply(500, "down"));
  auto m = Manager();
  EXPECT_FALSE(m.Logout({}, true));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "client_id=tessarin-cli&token=ref&token_type_hint=refresh_token");
  EXPECT_EQ(reqs[1].body, "client_id=tessarin-cli&token=acc&token_type_hint=access_token");
  EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));

  Store("acc", "ref", 3600);
  // The same with a service that cannot be reached: neither revocation gets an answer, and the
  // file is deleted all the same.
  TokenManager gone(Config{"http://127.0.0.1:1/auth/v1", "c", {}, {}}, std::chrono::seconds(2));
  EXPECT_FALSE(gone.Logout({}, true));
  EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));
}

TEST_F(ManagerTest, LoginStoresTheTokensOfTheDeviceFlow) {
  fake.Script("POST", "/auth/v1/oauth/device/code",
              Reply(200, R"({"device_code":"dc","user_code":"UC","verification_url":"https://x","interval":1})"));
  fake.Script("POST", "/auth/v1/oauth/device/token", Reply(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"));
  auto m = Manager();
  // Replaces the wait between polls, so the test does not spend the interval of 1 s that the
  // device answer asks for.
  m.deviceFlow().sleep = [](std::chrono::nanoseconds, std::stop_token) { return true; };
  std::string shown;
  bool succeeded = false;
  // OnPoll is left unset, and a later test passes no callbacks at all, so Login has to check each
  // one before calling it.
  LoginCallbacks cb;
  cb.OnDeviceCode = [&](const DeviceCodeResponse& c) { shown = c.UserCode; };
  cb.OnSuccess = [&](const StoredTokens& t) { succeeded = t.AccessToken == "at"; };
  ASSERT_FALSE(m.Login({}, cb));
  EXPECT_EQ(shown, "UC");
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(Stored()->RefreshToken, "rt");

  // A failure at the first step, before any code could be shown to the user.
  fake.Script("POST", "/auth/v1/oauth/device/code", Reply(503, "down"));
  EXPECT_TRUE(m.Login({}, cb).Message().starts_with("failed to request device code: "));
}

// Tokens of the sign-in service's answers go into headers and the store: an answer with
// a control character in one is unreadable, nothing is stored, and the stored session
// stays as it was; a key or CI token with one is refused before it is sent or stored.
TEST_F(ManagerTest, TokensWithAControlCharacterAreRefusedWhereTheyAreRead) {
  // Raw strings, so the JSON text carries the escapes and the parser turns them into real control
  // characters. U+0085 lies beyond ASCII and takes two bytes in UTF-8, so a check for bytes below
  // 0x20 would let it through.
  const std::string bads[] = {R"(abc\r\nX-Evil: 1)", R"(abc\n)", R"(abc\u0000X-Evil)", R"(abc\u001b[31mX-Evil)",
                              R"(abc\u0085X-Evil)"};
  // Looks through the requests recorded so far for the marker, as a header name of its own or
  // inside a value. It captures by reference, so each later call also sees the newer requests.
  auto carried = [&] {
    for (const auto& r : fake.Requests()) {
      for (const auto& [k, v] : r.headers) {
        if (k == "X-Evil" || v.find("X-Evil") != std::string::npos) return true;
      }
    }
    return false;
  };
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    // A refresh answer: the session on disk is untouched and not ended.
    for (const std::string& answer : {R"({"access_token":")" + bad + R"(","refresh_token":"r2","expires_in":3600})",
                                      R"({"access_token":"new","refresh_token":")" + bad + R"(","expires_in":3600})"}) {
      // With 20 s left the token is due for refresh. The file's bytes are kept for comparison, so
      // even a rewrite with different content would show.
      Store("old", "r1", 20);
      const std::string before = Read(CredentialsPath());
      fake.Script("POST", "/auth/v1/refresh", Reply(200, answer));
      auto m = Manager();
      auto token = m.GetValidAccessToken({});
      ASSERT_FALSE(token);
      EXPECT_NE(token.error().Message().find("failed to parse token response: the sign-in answer's "),
                std::string::npos)
          << token.error().Message();
      EXPECT_NE(token.error().Message().find("holds a control character"), std::string::npos);
      // The message names the field but must not quote the value, which could otherwise bring its
      // control characters to the terminal or a log.
      EXPECT_EQ(token.error().Message().find("X-Evil"), std::string::npos);
      EXPECT_FALSE(SessionEnded(token.error()));
      EXPECT_EQ(Read(CredentialsPath()), before);
    }

    // A device sign-in's token answer: nothing is stored.
    ASSERT_FALSE(TokenStore().Delete());
    // The device code answer is in order, so the refusal can come from the token answer alone.
    fake.Script("POST", "/auth/v1/oauth/device/code",
                Reply(200, R"({"device_code":"dc","user_code":"UC","verification_url":"https://x","interval":1})"));
    fake.Script("POST", "/auth/v1/oauth/device/token",
                Reply(200, R"({"access_token":")" + bad + R"(","refresh_token":"rt","expires_in":3600})"));
    auto m = Manager();
    m.deviceFlow().sleep = [](std::chrono::nanoseconds, std::stop_token) { return true; };
    lib::Error login = m.Login({}, {});
    EXPECT_EQ(login.Message(),
              "authorization failed: failed to parse token response: the sign-in answer's access_token holds a "
              "control character");
    EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));

    // A CI key exchange's answer: refused as any unreadable answer, and not cached.
    setenv("TESSARIN_CI_KEY", ("key-for-" + std::to_string(std::hash<std::string>{}(bad))).c_str(), 1);
    // Two answers are queued for one key: the first is refused, and the next call must fetch the
    // second. Had the bad token been cached, "ci-ok" would not come back.
    fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":")" + bad + R"("})"));
    fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-ok"})"));
    auto ci = m.GetValidAccessToken({});
    ASSERT_FALSE(ci);
    EXPECT_EQ(ci.error().Message(), "exchange TESSARIN_CI_KEY: unexpected response");
    EXPECT_EQ(*m.GetValidAccessToken({}), "ci-ok");
    unsetenv("TESSARIN_CI_KEY");
    EXPECT_FALSE(carried());
  }

  // A key or a CI token given with a control character: nothing is sent or stored.
  const std::size_t sent = fake.Requests().size();
  // The control characters sit inside the key, where trimming does not reach them; a tab is
  // refused like the rest. A new manager is built for each call, and both ways of giving a key are
  // tried.
  for (const char* key : {"key\r\nX-Evil: 1", "key\tX-Evil", "key\x1b[2JX-Evil"}) {
    setenv("TESSARIN_CI_KEY", key, 1);
    auto r = Manager().GetValidAccessToken({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "exchange TESSARIN_CI_KEY: the key holds a control character");
    EXPECT_EQ(Manager().LoginWithCIToken(key).Message(), "ci token holds a control character");
  }
  unsetenv("TESSARIN_CI_KEY");
  // The count matches the one taken before the loop, so the refusals came before anything went
  // out.
  EXPECT_EQ(fake.Requests().size(), sent);
  EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));
}

// The rows cover each fallback. "org_" and "org__x" leave nothing between prefix and tail and so
// show the raw id; "ORG_Named" looks like an id, but "team_x" cannot be humanised, so the name is
// used after all.
TEST(OrgDisplay, NamesAndHumanisedIDs) {
  struct Case {
    const char* name;
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"", "org_acme_x1y2", "Acme"},
      {"", "org_acme_labs_x1", "Acme Labs"},
      {"", "org_acme", "Acme"},
      {"", "ORG_big-co_x1", "Big Co"},
      {"Acme Inc", "org_other_x", "Acme Inc"},
      {"org_acme_x1", "org_acme_x1", "Acme"},
      {"ORG_Named", "team_x", "ORG_Named"},
      {"", "org_", "org_"},
      {"", "org__x", "org__x"},
      {"  ", " plain ", "plain"},
      {"", "org_élan_x", "Élan"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayOrgName(c.name, c.id), c.want) << c.name << " / " << c.id;
  EXPECT_EQ(TitleizeSlug("hello-WORLD_again  x"), "Hello World Again X");
}

// An app id needs the "app:" prefix and something after it. A user's subject, a bare prefix and a
// text that is no JWT give an empty string rather than an error.
TEST(CIKey, AppFromTheTokensSubject) {
  EXPECT_EQ(AppFromCIToken(MakeJWT(R"({"sub":"app:app_123"})")), "app_123");
  EXPECT_EQ(AppFromCIToken(MakeJWT(R"({"sub":"app:"})")), "");
  EXPECT_EQ(AppFromCIToken(MakeJWT(R"({"sub":"user:1"})")), "");
  EXPECT_EQ(AppFromCIToken("not-a-jwt"), "");
}

// The server rotates the refresh token as it answers: a caller that stops waiting must
// not take the answer down with the process. The drain at exit waits for it and saves
// it; a refresh asked for after the drain began is not sent at all.
TEST_F(ManagerTest, DrainWaitsForARefreshInFlightAndStopsNewOnes) {
  Store("old", "r1", 20);
  Answer slow = Reply(200, R"({"access_token":"new","refresh_token":"r2","expires_in":3600})");
  slow.delay = std::chrono::milliseconds(1500);
  fake.Script("POST", "/auth/v1/refresh", slow);
  std::thread caller([this] {
    auto m = Manager();
    (void)m.RefreshIfNeeded({});
  });
  caller.detach();  // as the claims freshening leaves it after its own limit
  while (fake.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(DrainRefreshes());
  // The answer takes 1500 ms and the drain starts soon after the request is seen, so it must wait
  // for most of that time. The bound of 500 ms leaves room for a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  auto saved = Stored();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, "new");
  EXPECT_EQ(saved->RefreshToken, "r2");

  // Due for refresh again, now with the drain begun: the call must fail without a second request,
  // and the record must survive.
  Store("old", "r2", 20);
  auto after = Manager().GetValidAccessToken({});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Matches(ErrRefreshesDrained()));
  EXPECT_EQ(fake.Requests().size(), 1u);
  EXPECT_FALSE(Stored()->RefreshToken.empty()) << "a refusal of ours must not end the session";
  // The drained state is shared by the process; without this the next refresh would be turned
  // away.
  ResumeRefreshes();

  // A refresh that outlives the drain's limit is reported.
  Answer slower = Reply(200, R"({"access_token":"newer","expires_in":3600})");
  slower.delay = std::chrono::milliseconds(1500);
  fake.Script("POST", "/auth/v1/refresh", slower);
  std::thread([this] {
    auto m = Manager();
    (void)m.RefreshIfNeeded({});
  }).detach();
  while (fake.Requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A limit of 100 ms against an answer that takes 1500 ms: the drain gives up and returns false,
  // while the refresh goes on in its thread.
  EXPECT_FALSE(DrainRefreshes(std::chrono::milliseconds(100)));
  ResumeRefreshes();
  // Waits for the straggler left by the short drain, so it does not run on into the fixture's
  // teardown. The last resume lets later tests refresh.
  EXPECT_TRUE(DrainRefreshes());
  ResumeRefreshes();
}

}  // namespace
}  // namespace auth
