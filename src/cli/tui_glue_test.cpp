#include "cli/tui_glue.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(TUIMockEndpoints, TheThreeURLsOfAnAddress) {
  struct Case {
    const char* address;
    const char* ws;
    const char* sse;
    const char* udp;
  };
  // The unreadable rows fail at different checks: no colon, a port that is not a number or is
  // empty, a port out of range, an IPv6 host without brackets, and a bracket not followed by a
  // colon.
  const Case cases[] = {
      {"127.0.0.1:8787", "ws://127.0.0.1:8787/zxi", "http://127.0.0.1:8788/zxi/sse", "udp://127.0.0.1:8789"},
      {"0.0.0.0:9000", "ws://127.0.0.1:9000/zxi", "http://127.0.0.1:9001/zxi/sse", "udp://127.0.0.1:9002"},
      {":9000", "ws://127.0.0.1:9000/zxi", "http://127.0.0.1:9001/zxi/sse", "udp://127.0.0.1:9002"},
      {"lab.local:1", "ws://lab.local:1/zxi", "http://lab.local:2/zxi/sse", "udp://lab.local:3"},
      {"[::1]:5000", "ws://[::1]:5000/zxi", "http://[::1]:5001/zxi/sse", "udp://[::1]:5002"},
      // Addresses that do not read give nothing.
      {"localhost", "", "", ""},
      {"localhost:http", "", "", ""},
      {"localhost:", "", "", ""},
      {"h:70000", "", "", ""},
      {"::1:5000", "", "", ""},
      {"[::1]5000", "", "", ""},
  };
  for (const Case& c : cases) {
    // Names the address in a failure, since the same three checks serve all rows.
    SCOPED_TRACE(c.address);
    mockStreamURLs got = tuiMockEndpoints(c.address);
    EXPECT_EQ(got.ws, c.ws);
    EXPECT_EQ(got.sse, c.sse);
    EXPECT_EQ(got.udp, c.udp);
  }
}

}  // namespace
}  // namespace cli
