// Test helpers of the MCP tools (test code only): calling a tool as the server does, a
// tool error's envelope, and a stand-in for a running mock stream.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "commands/mcp/mcp_tools.h"
#include "lib/json.h"

namespace mcpcmd::testing {

// The tool of that name among the fifteen, called with the raw arguments through its
// checks, as the server calls it.
inline lib::Result<std::string> Call(const std::shared_ptr<mcpSession>& session, const std::string& name,
                                     std::string_view raw = "") {
  for (const mcpToolSpec& spec : mcpToolSpecs(session)) {
    if (spec.Name == name) return spec.tool().handler({}, raw);
  }
  ADD_FAILURE() << "no tool " << name;
  return lib::Fail(lib::Err("no tool"));
}

// A result's JSON; a failed call's envelope.
inline lib::json::Value Answer(const lib::Result<std::string>& r) {
  auto v = lib::json::Parse(r ? *r : r.error().Message());
  EXPECT_TRUE(v) << (r ? *r : r.error().Message());
  return v ? *v : lib::json::Value();
}

// The live handle of a stream, with a snapshot the test sets.
class FakeLive final : public telemetry::MockControl {
 public:
  telemetry::MockSnapshot snapshot;
  void Pause() override {}
  void Resume() override {}
  lib::Error SetRate(std::string_view) override { return {}; }
  lib::Error SetScenario(std::string_view) override { return {}; }
  telemetry::MockSnapshot Snapshot() override { return snapshot; }
  lib::Result<Recording> ToggleRecord() override { return Recording{}; }
};

// A stand-in for the stream's run: reports ready with a FakeLive (whose snapshot names
// the run's scenario and rate unless the test set them) unless told not to,
// then waits for its stop (or, when told to ignore it, for Release), and ends with the
// error it was given. The options of every run are kept.
class FakeRun {
 public:
  bool ready = true;
  bool ignore_stop = false;
  bool end_after_ready = false;  // the scenario's own duration runs out at once
  lib::Error error;              // what the run returns
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();

  mcpMockRun Fn() {
    return [this](std::stop_token stop, const mockstream::Options& o, const mockstream::ReadyCallback& cb) {
      {
        std::lock_guard l(mu_);
        runs_.push_back(o);
      }
      if (ready) {
        {
          std::lock_guard l(mu_);
          if (live->snapshot.Scenario.empty()) live->snapshot.Scenario = o.scenario;
          if (live->snapshot.Rate.empty()) live->snapshot.Rate = o.rate;
        }
        telemetry::MockInfo info;
        info.Scenario = o.scenario;
        info.Vendor = o.vendor;
        info.Live = live;
        cb(info);
      }
      if (end_after_ready) return error;
      std::stop_callback wake(stop, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return released_ || (!ignore_stop && stop.stop_requested()); });
      return error;
    };
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<mockstream::Options> Runs() {
    std::lock_guard l(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<mockstream::Options> runs_;
};

}  // namespace mcpcmd::testing
