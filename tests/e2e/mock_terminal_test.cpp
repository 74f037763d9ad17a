// The mock commands at a colour terminal: their reports are painted (the status line,
// the section title, the hint), and outside text in their tables stays on its row.
#include <filesystem>
#include <fstream>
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

// A carriage return in a scenario's description or a signal's unit is a blank in both
// commands: never a new line, never two words joined.
TEST_F(MockTerminal, ACarriageReturnInATableCellIsABlank) {
  fs::path dir = home.path() / "proj";
  fs::create_directories(dir / ".tessarin");
  std::ofstream(dir / ".tessarin/config.yaml") << "mock:\n  port: 8787\n";
  fs::create_directories(dir / "scenarios");
  std::ofstream(dir / "scenarios/a.yaml") << "name: baseline\n"
                                             "description: \"Calm\\rday\"\n"
                                             "duration: 1m\n"
                                             "signals:\n"
                                             "  heart_rate:\n"
                                             "    rate: 1hz\n"
                                             "    baseline: 60\n"
                                             "    unit: \"b\\rpm\"\n";
  for (bool tty : {true, false}) {
    e2e::Options o;
    o.cwd = dir;
    o.stdout_tty = o.stderr_tty = tty;
    auto list = e2e::Run(home.path(), {"mock", "list-scenarios"}, o);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    std::string line = LineWith(list.out, "Calm");
    EXPECT_NE(line.find("baseline"), std::string::npos) << lib::Quote(list.out);
    EXPECT_NE(line.find("Calm day"), std::string::npos) << lib::Quote(list.out);
    auto describe = e2e::Run(home.path(), {"mock", "describe", "baseline"}, o);
    EXPECT_EQ(describe.exit_code, 0) << describe.err;
    EXPECT_NE(describe.out.find("Calm day"), std::string::npos) << lib::Quote(describe.out);
    EXPECT_NE(LineWith(describe.out, "heart_rate").find("b pm"), std::string::npos) << lib::Quote(describe.out);
  }
}

}  // namespace
