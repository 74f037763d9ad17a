/*
 * Gathers request and export traffic into totals, recent history and rates, and hands them out as
 * snapshots. Each traffic object records and takes snapshots under its own mutex, so the figures
 * in one snapshot belong together. The percentile and the per-second buckets take no lock
 * themselves and work under their owner's. ObserveHTTP stands apart: it measures a handler and
 * gives the result to a callback, which decides what to do with it.
 */
#include "telemetry/telemetry.h"

#include <algorithm>

#include "lib/json.h"
#include "lib/text.h"

namespace telemetry {

Time Now() { return std::chrono::system_clock::now(); }

// ---------------------------------------------------------------------------------
// Meter

Meter::Meter(Duration window, Clock clock) : window_(window), now_(std::move(clock)) {}

// The caller must hold mu_. Stamps are appended in clock order, so trimming can stop at the first
// one that is still inside the window.
void Meter::TrimLocked(Time t) const {
  // A stamp exactly one window old stays.
  while (!stamps_.empty() && t - stamps_.front() > window_) stamps_.pop_front();
}

void Meter::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  Time t = now_();
  total_ += n;
  // One stamp per unit, so Add(3) weighs three times as much as Add(1) in PerSecond; zero adds
  // none.
  for (std::int64_t i = 0; i < n; ++i) stamps_.push_back(t);
  TrimLocked(t);
}

std::int64_t Meter::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

double Meter::PerSecond() const {
  std::lock_guard lock(mu_);
  TrimLocked(now_());
  double seconds = std::chrono::duration<double>(window_).count();
  // Guards the division against a zero or negative window.
  if (seconds <= 0) return 0;
  return static_cast<double>(stamps_.size()) / seconds;
}

// ---------------------------------------------------------------------------------
// Percentile and buckets

Duration P95(std::vector<Duration> values) {
  if (values.empty()) return Duration{0};
  // At most 200 values: insertion sort is plenty.
  for (std::size_t i = 1; i < values.size(); ++i) {
    Duration v = values[i];
    std::size_t j = i;
    while (j > 0 && values[j - 1] > v) {
      values[j] = values[j - 1];
      --j;
    }
    values[j] = v;
  }
  std::int64_t n = static_cast<std::int64_t>(values.size());
  // Nearest rank, rounded up and made zero-based: 20 values give 1999 / 100 - 1 = 18, the 19th
  // smallest, and a single value gives index 0.
  std::int64_t idx = std::max<std::int64_t>(0, (95 * n + 99) / 100 - 1);
  return values[static_cast<std::size_t>(idx)];
}

void PerSecond::Advance(Time t) {
  std::int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Zero means no time has been seen yet, so the first call only sets the starting second.
  if (last_ == 0) {
    last_ = s;
    return;
  }
  std::int64_t shift = s - last_;
  // A time in the same or an earlier second moves nothing, so a late event is counted in the
  // newest bucket.
  if (shift <= 0) return;
  if (shift >= static_cast<std::int64_t>(kBuckets)) {
    counts_.fill(0);
  } else {
    auto k = static_cast<std::size_t>(shift);
    // The newest second is at the end: a shift of 2 drops the two oldest counts and clears the
    // last two buckets.
    std::move(counts_.begin() + static_cast<std::ptrdiff_t>(k), counts_.end(), counts_.begin());
    std::fill(counts_.end() - static_cast<std::ptrdiff_t>(k), counts_.end(), 0.0);
  }
  last_ = s;
}

// ---------------------------------------------------------------------------------
// Local platform and receiver

LocalTraffic::LocalTraffic(Clock clock) : now_(std::move(clock)), started_(now_()) {}

void LocalTraffic::Record(const Request& r) {
  std::lock_guard lock(mu_);
  ++requests_;
  if (r.Status >= 400) ++errors_;
  ever_ = true;
  durs_.Push(r.Took);
  recent_.Push(r);
  // The buckets must move to the request's second before it is counted, or it would land in an
  // older one.
  rate_.Advance(r.At);
  rate_.AddToNewest(1);
}

LocalSnapshot LocalTraffic::Snapshot() {
  std::lock_guard lock(mu_);
  LocalSnapshot s;
  s.Started = started_;
  s.Requests = requests_;
  s.Errors = errors_;
  s.P95 = P95(durs_.Values());
  // Moves the buckets up to now, so that seconds without requests show as zeros even when nothing
  // was recorded since.
  rate_.Advance(now_());
  s.PerInterval = rate_.Counts();
  s.Recent = recent_.Values();
  s.EverConnected = ever_;
  return s;
}

ReceiverTraffic::ReceiverTraffic(Clock clock) : started_(clock()) {}

void ReceiverTraffic::Record(const Export& e) {
  std::lock_guard lock(mu_);
  // Bytes of rejected exports are not added to the total.
  if (e.Status < 400) {
    ++received_;
    bytes_ += e.Bytes;
  } else {
    ++rejected_;
  }
  recent_.Push(e);
}

ReceiverSnapshot ReceiverTraffic::Snapshot() {
  std::lock_guard lock(mu_);
  ReceiverSnapshot s;
  s.Started = started_;
  s.Received = received_;
  s.Rejected = rejected_;
  s.Bytes = bytes_;
  s.Recent = recent_.Values();
  return s;
}

void Record(LocalTraffic* traffic, const Request& r) {
  // A null traffic pointer turns recording off.
  if (traffic) traffic->Record(r);
}

void Record(ReceiverTraffic* traffic, const Export& e) {
  if (traffic) traffic->Record(e);
}

// ---------------------------------------------------------------------------------
// Observation

std::string ErrorReason(std::string_view body) {
  auto doc = lib::json::Parse(lib::TrimSpace(body));
  if (!doc || !doc->is_object()) return {};
  // The first key holding a non-empty string wins; an "error" that is an object or "" falls
  // through to "message".
  for (const char* key : {"error", "message", "detail"}) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      if (!s.empty()) return s;
    }
  }
  return {};
}

namespace {

// Passes everything on to the real writer, noting the status and the start of an
// error answer's body.
class ObservedWriter final : public transport::ResponseWriter {
 public:
  static constexpr std::size_t kKeep = 512;
  explicit ObservedWriter(transport::ResponseWriter& inner) : inner_(inner) {}

  transport::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status is noted, though every call is still passed on.
    if (!wrote_header_) {
      status_ = status;
      wrote_header_ = true;
    }
    inner_.WriteHeader(status);
  }
  lib::Error Write(std::string_view bytes) override {
    // Writing a body without a header settles the status at 200, so a later WriteHeader cannot
    // change what is reported.
    wrote_header_ = true;
    // Keeps at most kKeep bytes: with 500 held, a write of 100 adds 12. The full bytes still go to
    // the real writer.
    if (status_ >= 400 && body_.size() < kKeep) body_.append(bytes.substr(0, kKeep - body_.size()));
    return inner_.Write(bytes);
  }
  bool Flush() override { return inner_.Flush(); }
  bool UpgradeWebSocket(std::shared_ptr<const transport::WebSocketRoute> route) override {
    return inner_.UpgradeWebSocket(std::move(route));
  }
  bool StartStream(std::shared_ptr<const transport::StreamRoute> route) override {
    return inner_.StartStream(std::move(route));
  }
  int Status() const override { return inner_.Status(); }

  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  transport::ResponseWriter& inner_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

}  // namespace

transport::Handler ObserveHTTP(transport::Handler next, ObserveCallback callback) {
  return [next = std::move(next), callback = std::move(callback)](transport::ResponseWriter& w,
                                                                   const transport::Request& r) {
    Time at = Now();
    auto began = std::chrono::steady_clock::now();
    // Lives on this stack frame, so the handler must not keep the writer after it returns.
    ObservedWriter ow(w);
    next(ow, r);
    Served served;
    served.At = at;
    served.Status = ow.status();
    // The steady clock measures the duration, as the wall clock used for At may be adjusted
    // meanwhile.
    served.Took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
    if (served.Status >= 400) served.Error = ErrorReason(ow.body());
    if (callback) callback(r, served);
  };
}

}  // namespace telemetry
