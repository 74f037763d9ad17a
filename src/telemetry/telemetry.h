// Statistics that the long-running local services keep about themselves, and the live
// handles through which the full-screen interface and the MCP tools read them: the
// mock stream's MockControl, the local platform's LocalWatch and the receiver's
// ReceiverWatch. Every statistics type locks internally; every snapshot is a fresh
// copy that the reader may keep.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "telemetry/ring.h"
#include "transport/http.h"

namespace telemetry {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using Clock = std::function<Time()>;

// The system clock.
Time Now();

// Events counted in a sliding time window.
class Meter {
 public:
  explicit Meter(Duration window, Clock clock = Now);
  void Add(std::int64_t n);
  std::int64_t Total() const;
  // Events in the window divided by the window in seconds (the whole window, also while
  // the meter is younger than it).
  double PerSecond() const;

 private:
  void TrimLocked(Time t) const;

  mutable std::mutex mu_;
  std::int64_t total_ = 0;
  Duration window_;
  mutable std::deque<Time> stamps_;
  Clock now_;
};

// The 95th percentile: the element at ceil(0.95 n) - 1 of the sorted values; 0 for none.
Duration P95(std::vector<Duration> values);

// Requests per second over the last 40 seconds, oldest first, the last bucket being the
// current second.
class PerSecond {
 public:
  static constexpr std::size_t kBuckets = 40;
  // Moves the buckets on to the second of t; a time at or before the current second
  // changes nothing.
  void Advance(Time t);
  void AddToNewest(double n) { counts_.back() += n; }
  std::vector<double> Counts() const { return {counts_.begin(), counts_.end()}; }

 private:
  std::array<double, kBuckets> counts_{};
  std::int64_t last_ = 0;
};

struct Clients {
  int WS = 0;
  int SSE = 0;
  int UDP = 0;
  int Total() const { return WS + SSE + UDP; }
};

// One observed request of the local platform.
struct Request {
  Time At{};
  std::string Method;
  std::string Path;
  int Status = 0;
  Duration Took{0};
  std::string Note;  // the error reason of a status of 400 or more
};

// One observed import of the receiver.
struct Export {
  Time At{};
  std::string ID;
  std::int64_t Bytes = 0;
  std::string Path;  // where accepted exports go; empty for a rejected one
  int Status = 0;
  std::string Note;
};

// What ObserveHTTP reports for each request.
struct Served {
  Time At{};
  int Status = 200;
  Duration Took{0};
  std::string Error;  // empty below status 400
};

struct LocalSnapshot {
  Time Started{};
  std::int64_t Requests = 0;
  std::int64_t Errors = 0;
  Duration P95{0};
  std::vector<double> PerInterval;  // 40 entries
  std::vector<Request> Recent;      // oldest first, at most 50
  bool EverConnected = false;
};

struct ReceiverSnapshot {
  Time Started{};
  std::int64_t Received = 0;
  std::int64_t Rejected = 0;
  std::int64_t Bytes = 0;
  std::vector<Export> Recent;  // oldest first, at most 50
};

// The read side of the local platform's request traffic.
class LocalWatch {
 public:
  virtual ~LocalWatch() = default;
  virtual LocalSnapshot Snapshot() = 0;
};

// The read side of the receiver's imports.
class ReceiverWatch {
 public:
  virtual ~ReceiverWatch() = default;
  virtual ReceiverSnapshot Snapshot() = 0;
};

class LocalTraffic final : public LocalWatch {
 public:
  explicit LocalTraffic(Clock clock = Now);
  void Record(const Request& r);
  LocalSnapshot Snapshot() override;

 private:
  mutable std::mutex mu_;
  Clock now_;
  Time started_;
  std::int64_t requests_ = 0;
  std::int64_t errors_ = 0;
  Ring<Duration> durs_{200};
  Ring<Request> recent_{50};
  PerSecond rate_;
  bool ever_ = false;
};

class ReceiverTraffic final : public ReceiverWatch {
 public:
  explicit ReceiverTraffic(Clock clock = Now);
  void Record(const Export& e);
  ReceiverSnapshot Snapshot() override;

 private:
  mutable std::mutex mu_;
  Time started_;
  std::int64_t received_ = 0;
  std::int64_t rejected_ = 0;
  std::int64_t bytes_ = 0;
  Ring<Export> recent_{50};
};

// Recording into absent statistics does nothing, so a server without telemetry can
// record unconditionally.
void Record(LocalTraffic* traffic, const Request& r);
void Record(ReceiverTraffic* traffic, const Export& e);

// The short reason of an error answer: the first non-empty string among the members
// "error", "message" and "detail" of a JSON object body; empty otherwise.
std::string ErrorReason(std::string_view body);

using ObserveCallback = std::function<void(const transport::Request& r, const Served& served)>;
// A handler that times each request of `next`, keeps the first 512 bytes of an error
// answer's body, and reports each request to the callback once the handler returned.
transport::Handler ObserveHTTP(transport::Handler next, ObserveCallback callback);

// ---------------------------------------------------------------------------------
// The mock stream's live handle

// One charted signal of the mock stream.
struct Series {
  std::string Key;
  std::string Label;
  std::string Unit;
  double Value = 0;
  std::string Text;  // motion only: the latest activity label, "still" when none
  double Min = 0;
  double Max = 0;
  double Baseline = 0;
  bool HasBaseline = false;
  std::vector<double> Points;  // oldest first, at most 60
};

struct MockSnapshot {
  std::string Scenario;
  std::string Vendor;
  std::string Rate;
  bool Paused = false;
  Time Started{};
  std::int64_t Events = 0;
  double EventsPerSec = 0;
  telemetry::Clients Clients;
  bool EverConnected = false;
  std::string Phase;
  Duration PhaseElapsed{0};
  Duration PhaseTotal{0};
  int Phases = 0;
  int PhaseIndex = 0;
  std::vector<Series> Signals;
  std::vector<std::string> Scenarios;
  std::string Recording;
};

// The chart keys of the mock stream's signals, in chart order.
struct ChartSignal {
  std::string_view key;
  std::string_view signal;
  std::string_view label;
  std::string_view unit;
};
inline constexpr std::array<ChartSignal, 5> kChartSignals{{
    {"hr", "ppg.hr_bpm", "Heart rate", "bpm"},
    {"hrv", "ppg.hrv_rmssd_ms", "HRV · RMSSD", "ms"},
    {"eda", "eda.us", "EDA", "µS"},
    {"temp", "temp.skin_c", "Skin temp", "°C"},
    {"motion", "accel.xyz_mps2", "Motion", ""},
}};

// The handle of a running mock stream; every operation may be called from any thread
// while the stream runs.
class MockControl {
 public:
  virtual ~MockControl() = default;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual lib::Error SetRate(std::string_view rate) = 0;
  virtual lib::Error SetScenario(std::string_view name) = 0;
  virtual MockSnapshot Snapshot() = 0;
  struct Recording {
    std::string path;
    bool on = false;
  };
  // Starts or stops a recording of the stream's payloads.
  virtual lib::Result<Recording> ToggleRecord() = 0;
};

// What a started mock stream reports to whoever started it.
struct MockInfo {
  std::string Scenario;
  std::string Vendor;
  std::string Duration;
  std::string WebSocketURL;
  std::string SSEURL;
  std::string UDPURL;
  std::string DashboardURL;
  std::shared_ptr<MockControl> Live;
};

}  // namespace telemetry
