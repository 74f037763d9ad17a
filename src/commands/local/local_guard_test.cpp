/*
 * Runs the guard through a table of cases with its surroundings replaced: the lookup of
 * TESSARIN_AGENT and the platform that supplies the hosts path. Each case checks whether the guard
 * refuses and also how often the need was asked, which shows how far the guard got before it
 * returned.
 */
#include "commands/local/local_guard.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "local/hosts/hosts.h"

namespace fs = std::filesystem;

namespace {

TEST(AgentElevationGuard, RefusesOnlyAnAgentThatWouldHaveToAsk) {
  char tmpl[] = "/tmp/guard-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string writable = dir + "/hosts";
  std::ofstream(writable) << "127.0.0.1 localhost\n";
  // A file in a directory that does not exist cannot be opened for writing, even by root.
  const std::string unwritable = dir + "/missing/hosts";
  std::string path;
  // The path is captured by reference, so one platform serves the whole table: a case only has to
  // assign path before it calls the guard.
  hosts::ScopedPlatform platform(hosts::Platform{
      .hosts_path = [&path] { return path; },
      .flush_dns = [] {},
      .is_mount_point = [](const std::string&) { return false; },
  });

  struct Case {
    const char* name;
    const char* agent;  // TESSARIN_AGENT
    bool needs;
    bool writable;
    bool refused;
    int asked;  // how often the need was asked
  };
  // The first row has a need and an unwritable file, yet expects no question, because the agent
  // check comes first. The last row has the same setup except for the agent value, and is refused.
  const std::vector<Case> cases = {
      {"not an agent", "0", true, false, false, 0},
      {"nothing to do", "1", false, false, false, 1},
      {"can write", "1", true, true, false, 1},
      {"agent must stop", "1", true, false, true, 1},
  };
  for (const Case& c : cases) {
    std::string agent = c.agent;
    agentenv::ScopedLookup env([agent](std::string_view name) -> std::optional<std::string> {
      if (name == "TESSARIN_AGENT") return agent;
      return std::nullopt;
    });
    path = c.writable ? writable : unwritable;
    int asked = 0;
    lib::Error e = localcmd::agentElevationGuard(
        "local --https", [&] { ++asked; return c.needs; }, "tessarin local --https");
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    // Only a refusal carries a CLIError to inspect, so the other rows end here.
    if (!c.refused) continue;
    const auto* ce = e.As<cli::CLIError>();
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->Code, "KQ-AGENT-001");
    EXPECT_EQ(ce->Title, "local --https needs root privileges, and agent mode never prompts.");
    EXPECT_EQ(ce->Hint, "run sudo tessarin local --https");
    EXPECT_EQ(cli::ExitCodeFor(e), 1);
  }
  fs::remove_all(dir);
}

}  // namespace
