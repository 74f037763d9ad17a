// Helpers for the tests of this package: free stream ports, a recording reporter and
// a small scenario registry. Not part of the program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "transport/testing/clients.h"
#include "generator/generator.h"
#include "mockstream/mockstream.h"
#include "scenario/scenario.h"

namespace mockstream::testing {

using transport::testing::FreeStreamPorts;
using transport::testing::PortFree;

// Keeps what a run reports, for the test to look at from its own thread.
class RecordingReporter final : public Reporter {
 public:
  void Started(const StartedEvent& e) override {
    std::lock_guard lock(mu_);
    started.push_back(e);
    order.push_back("started");
    cv_.notify_all();
  }
  void Warning(const std::string& text) override {
    std::lock_guard lock(mu_);
    warnings.push_back(text);
    order.push_back("warning");
  }
  void Ready(const ReadyEvent& e) override {
    std::lock_guard lock(mu_);
    ready.push_back(e);
    order.push_back("ready");
    cv_.notify_all();
  }
  void Streaming(std::stop_token, std::function<std::int64_t()>) override {
    std::lock_guard lock(mu_);
    order.push_back("streaming");
  }
  void Done(const DoneEvent& e) override {
    std::lock_guard lock(mu_);
    done.push_back(e);
    order.push_back("done");
    cv_.notify_all();
  }

  // Waits until Ready was reported (true) or the run reported its end (false).
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !ready.empty() || !done.empty(); });
    return !ready.empty();
  }
  ReadyEvent FirstReady() {
    std::lock_guard lock(mu_);
    return ready.empty() ? ReadyEvent{} : ready.front();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StartedEvent> started;
  std::vector<std::string> warnings;
  std::vector<ReadyEvent> ready;
  std::vector<DoneEvent> done;
  std::vector<std::string> order;
};

// A scenario with the given signals block, decoded from YAML.
inline scenario::Scenario Decode(const std::string& yaml) {
  auto s = scenario::DecodeScenario(yaml);
  if (!s) throw std::runtime_error(s.error().Message());
  return *s;
}

// The built-in scenarios plus "short" (ends after 300 ms) and "phased" (four phases,
// two of them named alike).
inline std::shared_ptr<scenario::Registry> TestRegistry() {
  auto reg = scenario::NewRegistry();
  if (lib::Error err = reg->LoadFromEmbedded(scenario::BuiltinFiles(), ".")) throw std::runtime_error(err.Message());
  reg->Add(Decode(R"(name: short
description: "ends quickly"
duration: "300ms"
signals:
  ppg.hr_bpm:
    baseline: 80
    noise: 1
    rate: "50hz"
)"));
  reg->Add(Decode(R"(name: phased
duration: "unlimited"
signals:
  ppg.hr_bpm:
    baseline: 65
    rate: "1hz"
  eda.us:
    baseline: "high"
phases:
  - name: warmup
    duration: "10s"
  - name: main
    duration: "20s"
  - name: warmup
    duration: "5s"
  - name: cool
    duration: "unlimited"
)"));
  return reg;
}

inline generator::GeneratorConfig GeneratorConfigFor(std::string vendor) {
  return {.seed = 1,
          .tick_period = std::chrono::milliseconds(20),
          .source_type = "wearable",
          .source_id = "test-watch",
          .source_side = std::nullopt,
          .vendor = std::move(vendor)};
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mockstream::testing
