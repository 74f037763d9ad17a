/*
 * Tests the decisions behind the account commands: which failures need a new sign-in, how a
 * missing session is diagnosed, how expiry, identity and status are worded, and when token claims
 * are refreshed. The document tests render to plain text and look for fragments, so they check
 * wording and not the whole layout. The refresh tests run the real logic against a fake session
 * with a chosen issue time, answer and delay. The organisation name tests write to disk, so their
 * fixture points HOME at a temporary directory and resets the remembered names before and after
 * each test.
 */
#include "commands/auth/auth_cmd.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpc/httpc.h"
#include "platform/platform_orgnames.h"
#include "ui/doc_testutil.h"
#include "ui/painter.h"

namespace authcmd {
using namespace cli;
namespace {

using ui::testing::Plain;

using ::testing::HasSubstr;
using ::testing::Not;

// The decision goes by the error's type and code, not its text. A wrapped invalid_grant still
// counts, while a plain error whose message happens to be invalid_grant does not.
TEST(ReLoginRequired, PermanentCodesOnly) {
  EXPECT_TRUE(auth::authErrorIsReLoginRequired(lib::WrapWith("x", auth::AuthError("invalid_grant", ""))));
  EXPECT_TRUE(auth::authErrorIsReLoginRequired(auth::ErrTokenExpired()));
  EXPECT_TRUE(auth::authErrorIsReLoginRequired(auth::AuthError("invalid_refresh_token", "")));
  EXPECT_FALSE(auth::authErrorIsReLoginRequired(auth::AuthError("token_revoked", "")));
  EXPECT_FALSE(auth::authErrorIsReLoginRequired(lib::Err("invalid_grant")));
}

// A decryption failure gives KQ-AUTH-003. The locked keyring gives KQ-AUTH-004 when there is no
// credentials file, but the same keyring error with the file present gives the general
// KQ-AUTH-001.
TEST(DiagnoseNotLoggedIn, FirstMatchWins) {
  struct Case {
    bool file_exists;
    std::string file_error, keyring_error, code;
  };
  const Case cases[] = {
      {true, "failed to decrypt credentials: x", "", "KQ-AUTH-003"},
      {true, "", "keyring: locked", "KQ-AUTH-001"},
      {false, "not_logged_in: not signed in", "", "KQ-AUTH-001"},
      {false, "not_logged_in: not signed in", "keyring: locked", "KQ-AUTH-004"},
  };
  for (const Case& c : cases) {
    auth::LoadStatus st;
    st.FileExists = c.file_exists;
    st.FileError = c.file_error;
    st.KeyringError = c.keyring_error;
    CLIError e = auth::diagnoseNotLoggedIn(st, lib::Err("load"));
    EXPECT_EQ(e.Code, c.code) << c.file_error << "/" << c.keyring_error;
    if (c.code == "KQ-AUTH-003") {
      EXPECT_THAT(e.Detail, HasSubstr(c.file_error));
    }
    if (c.code == "KQ-AUTH-004") {
      EXPECT_EQ(e.Detail, "Keyring error: keyring: locked");
    }
  }
}

TEST(ExpiresDescription, Buckets) {
  // The expected dates name a zone, so TZ is pinned first; tzset makes the C library take up the
  // change.
  setenv("TZ", "UTC", 1);
  tzset();
  // This is 2027-01-15 08:00 UTC, so 47 hours later is 2027-01-17 07:00.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto at = [&](std::chrono::seconds d, std::chrono::seconds offset = std::chrono::seconds(0)) {
    return lib::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now + d), offset);
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Zero time left already counts as expired. Above that the largest whole unit is kept and the
  // rest is cut off, not rounded: 59 minutes 59 seconds gives 59m, 90 minutes gives 1h and 47
  // hours gives 1d.
  EXPECT_EQ(account::expiresDescription(at(seconds(-1)), now), "expired");
  EXPECT_EQ(account::expiresDescription(at(seconds(0)), now), "expired");
  EXPECT_EQ(account::expiresDescription(at(minutes(59) + seconds(59)), now), "in 59m");
  EXPECT_EQ(account::expiresDescription(at(minutes(90)), now), "in 1h");
  EXPECT_EQ(account::expiresDescription(at(hours(24)), now), "in 1d (2027-01-16 08:00 UTC)");
  EXPECT_EQ(account::expiresDescription(at(hours(47)), now), "in 1d (2027-01-17 07:00 UTC)");
  // The date follows the offset stored in the timestamp, not the process's zone: 07:00 UTC becomes
  // 09:00 +0200.
  EXPECT_EQ(account::expiresDescription(at(hours(47), hours(2)), now), "in 1d (2027-01-17 09:00 +0200)");
}

TEST(WhoamiDoc, RowsFollowWhatIsKnown) {
  auth::UserInfo bare;
  bare.ID = "u1";
  std::string text = Plain(account::whoamiDoc(bare, false));
  EXPECT_THAT(text, HasSubstr("Signed in"));
  EXPECT_THAT(text, HasSubstr("User ID"));
  EXPECT_THAT(text, Not(HasSubstr("Name")));
  EXPECT_THAT(text, Not(HasSubstr("RUNTIME")));

  auth::UserInfo full;
  full.ID = "u1";
  full.Email = "dev@example.com";
  // The display name is worked out from the id: the org prefix and the last part go, and the words
  // between are capitalised, which leaves Acme Labs.
  full.OrgID = "org_acme_labs_x9";
  full.OrgTier = "pro";
  // The upper-case LAB is listed as given and still brings up the "lab enabled" note.
  full.RuntimeVariants = {"std", "LAB"};
  text = Plain(account::whoamiDoc(full, true));
  EXPECT_THAT(text, HasSubstr("dev@example.com"));
  EXPECT_THAT(text, HasSubstr("Acme Labs · pro"));
  EXPECT_THAT(text, HasSubstr("· refreshed just now"));
  EXPECT_THAT(text, HasSubstr("std, LAB"));
  EXPECT_THAT(text, HasSubstr("· lab enabled"));
}

// The token ran out an hour ago and there is no refresh token, yet the heading must stay "Signed
// in"; the expiry is reported in the rows below it.
TEST(AuthStatusDoc, ExpiredTokenWithoutRefreshStillCountsAsSignedIn) {
  auth::StoredTokens t;
  t.AccessToken = "a";
  t.ExpiresAt = lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))
                    .Add(-std::chrono::hours(1));
  auth::LoadStatus st;
  st.FileExists = true;
  st.Source = "file";
  st.KeyScheme = "seed";
  std::string text = Plain(account::authStatusDoc(t, st));
  EXPECT_THAT(text, HasSubstr("Signed in"));
  EXPECT_THAT(text, HasSubstr("access token expired"));
  EXPECT_THAT(text, HasSubstr("sign in again when it expires"));
  EXPECT_THAT(text, HasSubstr("keyring not tried"));

  // A file that cannot be decrypted yields no tokens to pass in. The document then says signed
  // out, still shows that the file is present and why it failed, and drops the TOKENS section.
  auth::LoadStatus broken;
  broken.FileExists = true;
  broken.FileError = "failed to decrypt credentials: bad";
  text = Plain(account::authStatusDoc(std::nullopt, broken));
  EXPECT_THAT(text, HasSubstr("Signed out"));
  EXPECT_THAT(text, HasSubstr("present"));
  EXPECT_THAT(text, HasSubstr("failed to decrypt credentials: bad"));
  EXPECT_THAT(text, HasSubstr("(none)"));
  EXPECT_THAT(text, Not(HasSubstr("TOKENS")));
}

// The two token sets differ only in scope. With scope "ci" and no expiry the session is not
// active, even though a refresh token is stored, and the report returns an error beside a usable
// record. Clearing the scope makes the same tokens count as signed in.
TEST(AuthStatusReport, JSONCountsOnlyAnActiveSession) {
  auth::StoredTokens expired;
  expired.AccessToken = "a";
  expired.Scope = "ci";
  expired.RefreshToken = "r";
  auth::LoadStatus st;
  st.FileExists = true;
  auto [record, err] = auth::authStatusReport(expired, st);
  EXPECT_EQ(record["logged_in"], false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<CLIError>()->Code, "KQ-AUTH-001");

  auth::StoredTokens live = expired;
  live.Scope = "";
  auto [ok_record, ok_err] = auth::authStatusReport(live, st);
  EXPECT_FALSE(ok_err);
  EXPECT_EQ(ok_record["logged_in"], true);
  EXPECT_EQ(ok_record["has_refresh_token"], true);
  EXPECT_FALSE(ok_record.contains("expires_at"));  // an unset expiry is left out

  // The expiry is written in its own offset and without the fraction: 07:06:40.25 UTC comes out as
  // 02:06:40-05:00.
  live.ExpiresAt = lib::Time::FromUnix(4'000'000'000, 250'000'000, std::chrono::hours(-5));
  auto [dated, dated_err] = auth::authStatusReport(live, st);
  EXPECT_FALSE(dated_err);
  EXPECT_EQ(dated["expires_at"], "2096-10-02T02:06:40-05:00");
}

// A refresher whose answers the test chooses.
struct FakeRefresher {
  bool session = true;
  // Empty means the issue time is unknown, which must lead to a refresh just as old claims do.
  std::optional<std::chrono::system_clock::time_point> issued;
  lib::Result<bool> answer = true;
  std::chrono::milliseconds delay{0};
  int calls = 0;
  // The callbacks capture this object by pointer, so it must outlive the returned view and any
  // refresh still running through it.
  auth::claimsRefresher View() {
    auth::claimsRefresher r;
    r.has_session = [this] { return session; };
    r.issued_at = [this] { return issued; };
    // The stop token is ignored, so a stop request cannot shorten the delay.
    r.refresh_if_issued_before = [this](std::stop_token, std::chrono::system_clock::time_point) {
      ++calls;
      std::this_thread::sleep_for(delay);
      return answer;
    };
    return r;
  }
};

// Claims may be five minutes old: those issued 4 minutes ago cause no call, those issued 6 minutes
// ago cause one. Without a session nothing is called, however old the claims. A busy or failed
// refresh is tried once and reported as false, not as an error.
TEST(EnsureFreshClaims, RefreshesOnlyStaleClaimsWithinTheLimit) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto clock = [now] { return now; };
  using std::chrono::minutes;
  struct Case {
    const char* name;
    bool session;
    std::optional<std::chrono::system_clock::time_point> issued;
    lib::Result<bool> answer;
    bool want;
    int calls;
  };
  const Case cases[] = {
      {"no session", false, now - minutes(10), true, false, 0},
      {"issued 4 minutes ago", true, now - minutes(4), true, false, 0},
      {"issued 6 minutes ago", true, now - minutes(6), true, true, 1},
      {"issue time unknown", true, std::nullopt, true, true, 1},
      {"another process refreshes", true, now - minutes(6), lib::Fail(auth::ErrRefreshBusy()), false, 1},
      {"refresh failed", true, now - minutes(6), lib::Fail(lib::Err("boom")), false, 1},
  };
  for (const Case& c : cases) {
    FakeRefresher f;
    f.session = c.session;
    f.issued = c.issued;
    f.answer = c.answer;
    EXPECT_EQ(auth::ensureFreshClaimsWith({}, f.View(), clock, minutes(5), std::chrono::seconds(2)), c.want) << c.name;
    EXPECT_EQ(f.calls, c.calls) << c.name;
  }
}

// With no issue time set, a refresh starts at once and needs 1500 ms against a limit of 200 ms.
// The 1000 ms bound leaves room for a slow machine but is still shorter than the refresh, so
// waiting for it to end would fail the test.
TEST(EnsureFreshClaims, SlowRefreshIsAbandonedAtTheLimit) {
  auto f = std::make_shared<FakeRefresher>();
  f->delay = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  bool refreshed = auth::ensureFreshClaimsWith({}, f->View(), [] { return std::chrono::system_clock::now(); },
                                         std::chrono::minutes(5), std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(refreshed);
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // Let the abandoned refresh finish before its refresher goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
}

class OrgNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/orgnames-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    saved_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    // Runs after HOME has changed, so that the next lookup reads from the temporary home.
    platform::resetOrgNamesForTest();
  }
  void TearDown() override {
    setenv("HOME", saved_.c_str(), 1);
    platform::resetOrgNamesForTest();
    std::filesystem::remove_all(home_);
  }
  std::string home_, saved_;
};

TEST_F(OrgNames, RememberedNamesWinAndAreWrittenOnlyWhenNew) {
  // Nothing is remembered yet, so the name is derived from the id.
  EXPECT_EQ(platform::displayOrgName("", "org_acme_x1"), "Acme");
  platform::rememberOrgName("org_acme_x1", "Acme Corporation\n");
  // The trailing newline of the stored name is gone, and spaces around the id do not matter.
  EXPECT_EQ(platform::displayOrgName("", " org_acme_x1 "), "Acme Corporation");
  std::string path = platform::orgNamesPath();
  ASSERT_TRUE(std::filesystem::exists(path));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"org_acme_x1":"Acme Corporation"})");
  auto stamp = std::filesystem::last_write_time(path);
  // Setting the time back an hour makes any rewrite visible. Neither a name already stored nor one
  // made only of white space may touch the file.
  std::filesystem::last_write_time(path, stamp - std::chrono::hours(1));
  platform::rememberOrgName("org_acme_x1", "Acme Corporation");
  platform::rememberOrgName("org_other", "\n\t ");
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp - std::chrono::hours(1));

  // A new process sees the file.
  platform::resetOrgNamesForTest();
  // A remembered name wins even over a name the caller passes in.
  EXPECT_EQ(platform::displayOrgName("ignored", "org_acme_x1"), "Acme Corporation");
}

}  // namespace
}  // namespace authcmd
