#include "account/device_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/deviceflow.h"
#include "cli/errors.h"
#include "httpc/httpc.h"
#include "lib/coded.h"

namespace account {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PlainVerificationURL, DropsTheCodeParameters) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://x.test/activate?user_code=ABCD-EFGH&device_code=dc&lang=en", "https://x.test/activate?lang=en"},
      {"https://x.test/activate?user_code=A&device_code=d", "https://x.test/activate"},
      {"https://x.test/a?z=1&user_code=A&b=two+words&a=%2F", "https://x.test/a?a=%2F&b=two+words&z=1"},
      {"https://x.test/a?user_code=A&user_code=B&k=v#top", "https://x.test/a?k=v#top"},
      {"https://x.test/a", "https://x.test/a"},
      {"https://x.test/a?bad=%zz&user_code=A", "https://x.test/a?bad=%zz&user_code=A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plainVerificationURL(c.in), c.want) << c.in;
}

TEST(MapLoginError, CodesByCauseThenByText) {
  struct Case {
    lib::Error err;
    std::string code;
    int exit;
  };
  const Case cases[] = {
      {lib::WrapWith("authorization failed", auth::ErrAccessDenied()), "KQ-AUTH-005", 3},
      {lib::WrapWith("authorization failed", auth::ErrExpiredToken()), "KQ-AUTH-006", 3},
      {lib::WrapWith("failed to request device code", lib::Err("connection refused")), "KQ-NET-001", 5},
      {lib::WrapWith("authorization failed", lib::Err("context canceled")), "KQ-AUTH-008", 3},
      {lib::WrapWith("failed to save tokens", lib::Err("disk full")), "KQ-AUTH-007", 3},
      {lib::Err("something else"), "KQ-AUTH-099", 3},
      {lib::WrapWith("failed to request device code", httpc::InsecureURLError("http://a.example")), "KQ-CFG-HTTPS", 1},
  };
  for (const Case& c : cases) {
    lib::Error mapped = mapLoginError(c.err);
    const lib::CLIError* ce = mapped.As<lib::CLIError>();
    ASSERT_NE(ce, nullptr) << c.err.Message();
    EXPECT_EQ(ce->Code, c.code) << c.err.Message();
    EXPECT_EQ(cli::ExitCodeFor(mapped), c.exit) << c.code;
  }
  lib::Error already = lib::NewUserError("KQ-X", "x");
  EXPECT_EQ(mapLoginError(already).get(), already.get());
}

TEST(MapLoginError, DetailsNeverShowTokens) {
  lib::Error leaky = lib::Err("server said: Authorization: Bearer eyJhbGciOi.secret.part refresh_token=rt-secret");
  for (lib::Error e : {leaky, lib::WrapWith("authorization failed", leaky), lib::WrapWith("failed to save tokens", leaky)}) {
    lib::Error mapped = mapLoginError(e);
    const lib::CLIError* ce = mapped.As<lib::CLIError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_THAT(ce->Detail, Not(HasSubstr("eyJhbGciOi"))) << ce->Code;
    EXPECT_THAT(ce->Detail, Not(HasSubstr("rt-secret"))) << ce->Code;
  }
}

}  // namespace
}  // namespace account
