// The fake Vaela app of this package's tests: a loopback server with scripted answers,
// announced by a discovery file in a temporary home.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "httpc/testing/fake_platform.h"
#include "lib/testutil.h"
#include "vaela/client.h"

namespace vaela::testing {

inline void WriteDiscovery(const std::filesystem::path& home, const std::string& json, mode_t mode = 0600) {
  std::filesystem::create_directories(home / ".tessarin");
  auto path = home / ".tessarin" / "vaela-agent.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << json;
  ::chmod(path.c_str(), mode);
}

struct FakeApp {
  lib::testing::TempDir home;
  httpc::testing::FakePlatform app;

  explicit FakeApp(const std::string& token = "tok-1") { Announce(token); }
  void Announce(const std::string& token) {
    WriteDiscovery(home.path(), R"({"url":")" + app.URL() + R"(/","token":")" + token + R"(","port":)" +
                                    std::to_string(app.Port()) + R"(,"pid":42})");
  }
  Client MakeClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) const {
    Client c;
    c.timeout = timeout;
    c.home = home.str();
    return c;
  }
};

}  // namespace vaela::testing
