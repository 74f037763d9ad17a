/*
 * Checks the texts, classes and causes of the coded errors without opening a port: the bind
 * failures are made by hand. The stream's start failure gets the closest look, since it is the one
 * that chooses between a coded and a plain error.
 */
#include "mockstream/errors.h"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transport/listener.h"

namespace mockstream {
namespace {

// Each case must give the same code and class, while the ports in the title, detail and hint
// follow from the case.
TEST(BindErrorTest, AddressInUseBecomesTheCodedError) {
  struct Case {
    std::string name;
    lib::Error err;
    int port;
    int hint_port;
  };
  // Carries EADDRINUSE one level below the outer message, the way a server's start failure wraps
  // the socket's. The "text only" case has no errno and other capitals, so there the wording alone
  // must be recognised.
  const lib::Error by_errno = lib::Wrap(
      "WS: WebSocket server failed to listen on 127.0.0.1:8787: listen tcp 127.0.0.1:8787: bind: address already in use",
      transport::NetError("listen tcp 127.0.0.1:8787: bind: address already in use", EADDRINUSE));
  // The last two cases sit on either side of the limit for the suggested port: 65523 + 10 is still
  // 65533, and one port more no longer fits.
  const std::vector<Case> cases = {
      {"errno", by_errno, 8787, 8797},
      {"text only", lib::Err("UDP: failed to listen: listen udp 127.0.0.1:8789: Address Already In Use"), 8787, 8797},
      {"highest port with room", by_errno, 65523, 65533},
      {"no room above", by_errno, 65524, 18787},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error got = BindError(c.port, c.err);
    const CodedError* coded = got.As<CodedError>();
    ASSERT_NE(coded, nullptr) << got.Message();
    EXPECT_EQ(coded->code, "KQ-MOCK-004");
    EXPECT_EQ(coded->cls, CodedError::Class::kTransient);
    EXPECT_EQ(coded->title, fmt::format("Can't start the mock stream: port {}, {} or {} is already in use.", c.port,
                                        c.port + 1, c.port + 2));
    EXPECT_EQ(coded->detail, fmt::format("The mock serves WebSocket on {}, SSE on {} and UDP on {}; {}.", c.port,
                                         c.port + 1, c.port + 2, c.err.Message()));
    EXPECT_EQ(coded->hint, fmt::format("tessarin mock start --port {}\n(or stop whatever holds the port, such as "
                                       "another tessarin mock start)",
                                       c.hint_port));
    // Compares pointers, so an equal copy of the error would not pass.
    EXPECT_TRUE(got.Cause().get() == c.err.get()) << "the failure travels as the cause";
  }
}

// The original message follows the prefix in full, and no code is attached, since trying another
// port would not help against a denied permission.
TEST(BindErrorTest, OtherFailuresAreWrappedPlainly) {
  lib::Error cause = lib::Err("SSE: SSE server failed to listen on 127.0.0.1:1: permission denied");
  lib::Error got = BindError(8787, cause);
  EXPECT_EQ(got.As<CodedError>(), nullptr);
  EXPECT_EQ(got.Message(), "mock stream failed to start: SSE: SSE server failed to listen on 127.0.0.1:1: permission denied");
}

// The input is 436 characters long, so a detail under 400 shows that it was shortened, and the
// token's value must be gone from what is left.
TEST(BindErrorTest, DetailIsScrubbedAndCut) {
  std::string long_text = "address already in use token=abc123 " + std::string(400, 'x');
  lib::Error err = BindError(8787, lib::Err(long_text));
  const CodedError* coded = err.As<CodedError>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->detail.find("abc123"), std::string::npos);
  EXPECT_LT(coded->detail.size(), 400u);
}

// Message() joins code and title only, so the hint is compared separately.
TEST(CodedErrorTest, TextsOfTheOtherCases) {
  struct Case {
    lib::Error err;
    std::string text;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {ScenarioNotFound("nope"), "KQ-MOCK-NOTFOUND: There is no scenario called \"nope\".",
       "tessarin mock list-scenarios"},
      {ScenarioNotFound(""), "KQ-MOCK-NOTFOUND: There is no scenario called \"\".", "tessarin mock list-scenarios"},
      {NotARate("100ms", lib::Err("x")), "KQ-MOCK-003: \"100ms\" is not a rate.",
       "Give the rate as a number followed by hz, such as 10hz or 50hz."},
      {DashboardPortInUse(8790, lib::Err("bind: address already in use")),
       "KQ-MOCK-004: Can't start the web dashboard: port 8790 is already in use.",
       "Leave out --web-port and the mock picks a free port, or pass one that is free."},
      {NoFreeDashboardPort(lib::Err("bind: address already in use")),
       "KQ-MOCK-004: Can't start the web dashboard: no free port near 8790.", "Pass a free port with --web-port."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
    ASSERT_NE(c.err.As<CodedError>(), nullptr);
    EXPECT_EQ(c.err.As<CodedError>()->hint, c.hint);
  }
  lib::Error dash = DashboardPortInUse(8790, lib::Err("bind: address already in use"));
  EXPECT_EQ(dash.As<CodedError>()->detail,
            "bind: address already in use\nAnother dashboard (tessarin local --web, or another mock) may be holding it.");
  // An empty cause is accepted, and the class stays at its default because a mistyped rate is the
  // user's to correct.
  lib::Error rate = NotARate("x", {});
  EXPECT_EQ(rate.As<CodedError>()->cls, CodedError::Class::kUser);
}

}  // namespace
}  // namespace mockstream
