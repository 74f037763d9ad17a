/*
 * Checks the origin and host rules with tables of accepted and refused header values. The tests
 * that call OriginAllowed first fix the allow-all variable through a guard object, because the
 * code under test reads it from the process environment on every call. Near misses, such as a
 * local name used as part of a longer one, make up much of the refused rows. A failing row prints
 * its input, so it can be found in the table.
 */
#include "transport/origin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace transport {
namespace {

// Sets (or unsets) the allow-all variable for one test and restores it afterwards.
class AllowAllVariable {
 public:
  // The old value is copied into a string before the environment changes, since the pointer from
  // getenv may not survive setenv. A null value means unset.
  explicit AllowAllVariable(const char* value) {
    if (const char* old = std::getenv("TESSARIN_ALLOW_ALL_ORIGINS")) old_ = old;
    if (value) {
      setenv("TESSARIN_ALLOW_ALL_ORIGINS", value, 1);
    } else {
      unsetenv("TESSARIN_ALLOW_ALL_ORIGINS");
    }
  }
  ~AllowAllVariable() {
    // An empty optional means the variable was not set before; it is then removed again rather
    // than left as an empty string.
    if (old_) {
      setenv("TESSARIN_ALLOW_ALL_ORIGINS", old_->c_str(), 1);
    } else {
      unsetenv("TESSARIN_ALLOW_ALL_ORIGINS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// No origin adds no header at all, while "" adds an empty one, so the two cases can be tested
// apart.
Request WithOrigin(std::optional<std::string> origin, std::string host = "127.0.0.1:8787") {
  Request r;
  r.host = std::move(host);
  if (origin) r.headers.Add("Origin", *origin);
  return r;
}

struct OriginCase {
  std::optional<std::string> origin;
  bool allowed;
};

TEST(OriginAllowed, Table) {
  AllowAllVariable unset(nullptr);
  const OriginCase cases[] = {
      {std::nullopt, true},
      {"", true},
      {"null", true},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://localhost:8443/app", true},
      {"chrome-extension://localhost", true},
      {"http://127.0.0.1:5173", true},
      {"http://127.8.9.10", true},
      {"http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://user@localhost:1", true},
      {"http://example.com", false},
      {"http://192.168.1.10:8787", false},
      {"http://[::2]", false},
      {"http://localhost.example.com", false},
      {"http://mylocalhost", false},
      {"http://localhost-foo:80", false},
      {"http://LOCALHOST", false},
      {"http://Localhost:3000", false},
      {"http://127.0.0.1.example.com", false},
      {"http://0177.0.0.1", false},  // not dotted decimal
      {"localhost", false},          // not a URL with a host
      {"http://", false},
      {"http://[::1", false},
      {"http://localhost:port", false},
      {"://localhost", false},
      {"NULL", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(WithOrigin(c.origin)), c.allowed) << (c.origin ? *c.origin : "<no Origin>");
  }
}

TEST(OriginAllowed, OnlyTheFirstOriginHeaderCounts) {
  AllowAllVariable unset(nullptr);
  Request r;
  // The refused origin comes first, so a lookup that took the last header or tried each one would
  // let the request through and fail the test.
  r.headers.Add("Origin", "http://evil.example");
  r.headers.Add("Origin", "http://localhost");
  EXPECT_FALSE(OriginAllowed(r));
}

TEST(OriginAllowed, AllowAllVariableMustBeExactlyOne) {
  {
    AllowAllVariable on("1");
    EXPECT_TRUE(OriginAllowed(WithOrigin("http://evil.example")));
    // Even text that does not parse passes, because the variable is checked before the origin is
    // looked at.
    EXPECT_TRUE(OriginAllowed(WithOrigin("not a url")));
  }
  // The comparison is exact: " 1" with its leading space does not count. Each guard restores the
  // variable before the next value is set.
  for (const char* v : {"true", "yes", "0", " 1", ""}) {
    AllowAllVariable other(v);
    EXPECT_FALSE(OriginAllowed(WithOrigin("http://evil.example"))) << "value " << v;
  }
  // Read on every call, not once.
  AllowAllVariable off(nullptr);
  EXPECT_FALSE(OriginAllowed(WithOrigin("http://evil.example")));
}

TEST(HostAllowed, LoopbackNamesAndAddressLiteralsOnly) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:8787", true},
      {"LocalHost:8787", true},
      {"127.0.0.1:8787", true},
      {"192.168.1.5:8790", true},
      {"[::1]:8787", true},
      {"[fe80::1]", true},
      {"evil.example:8787", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:8787", false},
      {"localhost:x", false},
      {"[::1", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.host = c.host;
    EXPECT_EQ(HostAllowed(r), c.allowed) << c.host;
  }
}

TEST(SameOriginAsHost, OriginMustNameTheHostAndPortOfTheRequest) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool same;
  };
  // Letter case is ignored, so "Dash.Example" matches "dash.example", but a missing or different
  // port does not match. "null" has no "://" and never parses, and an empty Host matches nothing.
  const Case cases[] = {
      {"http://192.168.1.5:8790", "192.168.1.5:8790", true},
      {"http://Dash.Example:8790", "dash.example:8790", true},
      {"http://192.168.1.5:8790", "192.168.1.5:8791", false},
      {"http://192.168.1.5", "192.168.1.5:8790", false},
      {"http://evil.example:8790", "192.168.1.5:8790", false},
      {std::nullopt, "192.168.1.5:8790", false},
      {"null", "192.168.1.5:8790", false},
      {"http://192.168.1.5:8790", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOriginAsHost(WithOrigin(c.origin, c.host)), c.same) << (c.origin ? *c.origin : "-") << " vs " << c.host;
  }
}

TEST(IPLiterals, LoopbackRanges) {
  EXPECT_TRUE(IsLoopbackIP("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackIP("127.255.255.254"));
  EXPECT_TRUE(IsLoopbackIP("::1"));
  // The long form gives the same sixteen bytes as "::1", and bytes are what is compared.
  EXPECT_TRUE(IsLoopbackIP("0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(IsLoopbackIP("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackIP("::"));
  // The zone is refused for its '%', although the address before it is loopback.
  EXPECT_FALSE(IsLoopbackIP("::1%lo"));
  // Both texts begin with 127, but one has a part above 255 and the next has only three parts, so
  // neither is an address.
  EXPECT_FALSE(IsLoopbackIP("127.0.0.256"));
  EXPECT_FALSE(IsLoopbackIP("127.0.0"));
  EXPECT_TRUE(IsIPLiteral("10.0.0.1"));
  EXPECT_FALSE(IsIPLiteral("localhost"));
}

}  // namespace
}  // namespace transport
