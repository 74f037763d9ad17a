/*
 * Runs sign-in failures, bare and wrapped, through mapAuthError and checks code and exit status,
 * and that another error keeps its text.
 */
#include "cli/auth_errors.h"

#include <gtest/gtest.h>

#include "auth/manager.h"
#include "cli/errors.h"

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
    lib::Error out = cli::mapAuthError(c.in);
    const auto* coded = out.As<cli::CLIError>();
    if (*c.code) {
      ASSERT_TRUE(coded) << c.in.Message();
      EXPECT_EQ(coded->Code, c.code);
      // The KQ-AUTH- prefix alone decides the 3, whichever failure it was.
      EXPECT_EQ(cli::ExitCodeFor(out), 3);
    } else {
      EXPECT_FALSE(coded);
      EXPECT_EQ(out.Message(), c.in.Message());
    }
  }
  // An empty error must stay empty, or success would turn into failure.
  EXPECT_FALSE(cli::mapAuthError({}));
}

}  // namespace
