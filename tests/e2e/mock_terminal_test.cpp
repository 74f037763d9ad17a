// The mock commands at a colour terminal: their reports are painted (the status line,
// the section title, the hint).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "lib/text.h"
#include "transport/testing/clients.h"

namespace {

namespace fs = std::filesystem;

// The line of out that holds text, or "" when none does.
std::string LineWith(const std::string& out, const std::string& text) {
  std::size_t at = out.find(text);
  if (at == std::string::npos) return {};
  std::size_t start = out.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t end = out.find('\n', at);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class MockTerminal : public e2e::ProgramTest {};

TEST_F(MockTerminal, ReportsArePaintedOnAColourTerminal) {
  const int port = transport::testing::FreeStreamPorts();
  ASSERT_NE(port, 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> painted;  // texts whose lines carry a style
  };
  const std::vector<Case> cases = {
      {{"mock", "record", "--duration", "1s", "--out", "rec.ndjson"},
       {"Recording baseline", "Replay it later"}},
      {{"mock", "start", "--duration", "1s", "--port", std::to_string(port)},
       {"Streaming baseline", "ENDPOINTS", "Connect your app", "Stopped after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    e2e::Options o;
    o.stdout_tty = o.stderr_tty = true;
    o.env["TERM"] = "xterm-256color";
    auto r = e2e::Run(home.path(), c.args, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const std::string& text : c.painted) {
      std::string line = LineWith(r.out, text);
      ASSERT_FALSE(line.empty()) << text << " in " << lib::Quote(r.out);
      EXPECT_NE(line.find("\x1b["), std::string::npos) << text << ": " << lib::Quote(line);
    }
    // Piped, the same report holds no style at all.
    o.stdout_tty = o.stderr_tty = false;
    auto piped = e2e::Run(home.path(), c.args, o);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << lib::Quote(piped.out);
  }
}

}  // namespace
