// The `mock` command group: the scenario list and describe views, and the text
// documents the streaming mock commands print (the scenario-name errors are the
// frame's, cli/mock_frame.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/writer.h"
#include "mockstream/mock_frame.h"
#include "scenario/scenario.h"
#include "scenario/scenario_doc.h"
#include "ui/blocks.h"

namespace mockcmd {

// `mock start`, built in mock_start.cpp; null while it does not exist yet (the group
// then leaves it out).
std::unique_ptr<lib::cmd::Command> newMockStartCmd();
std::unique_ptr<lib::cmd::Command> newMockRecordCmd();
std::unique_ptr<lib::cmd::Command> newMockReplayCmd();
std::unique_ptr<lib::cmd::Command> newMockListScenariosCmd();
std::unique_ptr<lib::cmd::Command> newMockDescribeCmd();

// ---- Scenarios ------------------------------------------------------------------

// The scenario names with their descriptions ("name\tdescription"), in name order, for
// completing a flag that names a scenario; none when the scenarios do not load.
std::vector<std::string> scenarioCompletions();
// The payload shapes that --vendor takes.
std::vector<std::string> vendorCompletions();
// ---- Describe views -------------------------------------------------------------

// The scenario document and its texts live in the frame, which the interface's
// scenario card shares.
using scenario::formatShortest;
using scenario::humanRate;
using scenario::overrideText;
using scenario::scenarioDoc;
using scenario::valueText;

// ---- Stream documents -----------------------------------------------------------

// Prints a document on `w` unless it is null or the UI is quiet: painted at the
// UI's width when `w` is the UI's own output, plain at no width otherwise.
void mockRender(lib::Writer* w, const ui::Doc& doc);
// An empty line (ending a rewritten progress line), then the block.
void mockFinish(lib::Writer* w, const ui::Block& block);

struct MockStartInfo {
  std::string scenario;
  std::string vendor;
  std::string rate;
  std::string duration;
  int port = 0;
  std::string host;
  std::string ws_url;
  std::string sse_url;
  std::string udp_addr;
  std::string dashboard_url;  // empty: no dashboard
  std::string recording;      // empty: not recording
};
ui::Doc mockStartDoc(const MockStartInfo& in);
ui::Doc recordDoc(const std::string& scenario, const std::string& vendor, const std::string& rate,
                  const std::string& duration, const std::string& out);
ui::Doc replayDoc(const std::string& path, std::int64_t lines, bool loop, const std::string& host, int port,
                  const std::string& ws_url, double speed);
ui::Outcome mockOutcome(const std::string& lead, std::chrono::nanoseconds elapsed, std::int64_t events,
                        std::int64_t peak_clients);
// "5m0s", "45s", "1h30m", "120ms", "0s".
std::string shortDuration(std::chrono::nanoseconds d);
// "1 event", "1,234 events".
std::string eventCount(std::int64_t n);

// The highest client count seen: read at once and then every 200 ms on a task of its
// own until `stop` fires or the counter is destroyed.
class PeakClients {
 public:
  PeakClients(std::stop_token stop, std::function<std::int64_t()> count);
  ~PeakClients();
  PeakClients(const PeakClients&) = delete;
  PeakClients& operator=(const PeakClients&) = delete;
  std::int64_t Peak() const { return peak_.load(); }

 private:
  std::atomic<std::int64_t> peak_{0};
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::jthread thread_;
};

// ---- Marks read by the full-screen interface ------------------------------------

// Whether the last `mock record` run was given --seed on the command line.
bool mockRecordSeedGiven();

}  // namespace mockcmd
