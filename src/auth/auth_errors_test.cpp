/*
 * Pins which failures get which code, exit code, hint and cause. Tables of cases run through
 * mapAuthError, requireSecureBase and httpsRefusalOf, with bare and wrapped errors, so a change to
 * the order of checks or to the search through the chain shows up here.
 */
#include "auth/auth_errors.h"

#include <gtest/gtest.h>

#include "auth/manager.h"
#include "cli/errors.h"
#include "httpc/httpc.h"
#include "lib/coded.h"

namespace auth {
namespace {

TEST(MapAuthError, SignInFailuresGetTheirCodes) {
  struct Case {
    lib::Error in;
    const char* code;  // empty: returned unchanged
  };
  const Case cases[] = {
      {auth::ErrCIKeyRejected(), "KQ-AUTH-013"},
      {lib::WrapWith("exchange", auth::ErrCIKeyRejected()), "KQ-AUTH-013"},
      {auth::ErrNotLoggedIn(), "KQ-AUTH-001"},
      {auth::ErrTokenExpired(), "KQ-AUTH-009"},
      {lib::WrapWith("failed to refresh token", auth::AuthError("invalid_grant", "gone")), "KQ-AUTH-009"},
      {lib::Err("disk full"), ""},
  };
  for (const Case& c : cases) {
    lib::Error out = mapAuthError(c.in);
    const auto* coded = out.As<lib::CLIError>();
    // ASSERT_TRUE stops the test before coded is dereferenced; the empty code marks the case that
    // must come back uncoded with its message intact.
    if (*c.code) {
      ASSERT_TRUE(coded) << c.in.Message();
      EXPECT_EQ(coded->Code, c.code);
      // These errors and the https refusal are all built with NewUserError, yet these exit with 3
      // and that one with 1, so the exit code does not follow from the class alone.
      EXPECT_EQ(cli::ExitCodeFor(out), 3);
    } else {
      EXPECT_FALSE(coded);
      EXPECT_EQ(out.Message(), c.in.Message());
    }
  }
  EXPECT_FALSE(mapAuthError({}));
}

// The pointer leads into the error's own Code, so it is good only while e lives. An uncoded error
// gives an empty string, which EXPECT_STREQ can compare and print.
const char* CodeOf(const lib::Error& e) {
  const auto* c = e.As<lib::CLIError>();
  return c ? c->Code.c_str() : "";
}

TEST(MapAuthError, ARefusedRefreshShowsNoSecretAndPlainHttpIsTheOneRefusal) {
  // The part after the first colon has the shape that ErrorAnswer builds when the service sent no
  // usable code: what failed, the status and the whole body.
  lib::Error refused = lib::Err(
      R"(failed to refresh token: refresh token failed with status 500: {"refresh_token":"rt-secret"} Bearer at-secret)");
  lib::Error out = mapAuthError(refused);
  EXPECT_EQ(out.Message().find("secret"), std::string::npos) << out.Message();
  // Compares pointers, so the scrubbed error must wrap the very object that was passed in, not a
  // new error with similar text.
  EXPECT_EQ(out.Cause().get(), refused.get()) << "the chain stays underneath";

  lib::Error insecure = mapAuthError(lib::WrapWith("exchange TESSARIN_CI_KEY", httpc::InsecureURLError("http://a.example")));
  EXPECT_STREQ(CodeOf(insecure), "KQ-CFG-HTTPS");
  EXPECT_EQ(cli::ExitCodeFor(insecure), 1);
}

TEST(RequireSecureBase, OnlyHttpsOrLoopback) {
  struct Case {
    const char* base;
    bool refused;
  };
  // The scheme alone does not settle it: https without a host is refused, and so is a host without
  // a scheme. Upper-case HTTP counts as plain http.
  const Case cases[] = {
      {"https://api.example.com", false}, {"http://127.0.0.1:8080", false}, {"http://localhost", false},
      {"http://[::1]:9", false},          {"http://api.example.com", true}, {"HTTP://api.example.com/x", true},
      {"ftp://api.example.com", true},    {"api.example.com", true},        {"https://", true},
  };
  for (const Case& c : cases) {
    lib::Error e = requireSecureBase(c.base);
    if (!c.refused) {
      EXPECT_FALSE(e) << c.base;
      continue;
    }
    const auto* coded = e.As<lib::CLIError>();
    ASSERT_TRUE(coded) << c.base;
    EXPECT_EQ(coded->Code, "KQ-CFG-HTTPS");
    EXPECT_EQ(coded->Title, "The API base must use https.");
    EXPECT_EQ(coded->Class, lib::ErrorClass::User);
    EXPECT_EQ(cli::ExitCodeFor(e), 1) << c.base;
  }
  EXPECT_EQ(requireSecureBase("http://team.example", "join again").As<lib::CLIError>()->Hint, "join again");
}

TEST(HttpsRefusalOf, NetworkAndUncodedFailuresOfARefusedAddress) {
  // Wrapped once, so each mapped case also proves that the refusal is found below the top of the
  // chain.
  lib::Error refusal = lib::WrapWith("registry request failed", httpc::InsecureURLError("http://r.example"));
  struct Case {
    const char* name;
    lib::Error in;
    bool mapped;
  };
  const Case cases[] = {
      {"uncoded", refusal, true},
      {"network error", lib::NewTransientError("KQ-NET-003", "Couldn't reach the artifact registry.").WithCause(refusal), true},
      {"another coded error", lib::NewUserError("KQ-AUTH-001", "Not signed in.").WithCause(refusal), false},
      {"already the refusal", requireSecureBase("http://r.example"), false},
      {"a network error of another cause", lib::NewTransientError("KQ-NET-003", "x").WithCause(lib::Err("timeout")), false},
      {"no error", lib::Error(), false},
  };
  for (const Case& c : cases) {
    lib::Error out = httpsRefusalOf(c.in);
    EXPECT_EQ(static_cast<bool>(out), c.mapped) << c.name;
    if (c.mapped) {
      EXPECT_STREQ(CodeOf(out), "KQ-CFG-HTTPS") << c.name;
    }
  }
}

}  // namespace

}  // namespace auth
