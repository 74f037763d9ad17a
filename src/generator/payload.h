// Wearable-vendor payloads: every ten samples become one summary in the JSON shape
// of Whoop or of Garmin. Only the latest heart rate and heart-rate variability of the
// batch reach the payload; every other figure is fixed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "generator/event.h"
#include "lib/error.h"

namespace generator {

class Aggregator {
 public:
  void Add(Event e) { events_.push_back(std::move(e)); }
  std::size_t Count() const { return events_.size(); }
  // Empties the batch, keeping its room.
  void Clear() { events_.clear(); }
  const std::vector<Event>& Events() const { return events_; }

 private:
  std::vector<Event> events_;
};

struct Physiology {
  double heart_rate = 60;
  double hrv = 50;
};
// The last heart rate and variability of the batch whose values are numbers; 60 and
// 50 when there is none.
Physiology ExtractPhysiology(const Aggregator& batch);

// Compact JSON text; fails when the heart figures cannot be written (not finite).
// Times are UTC, RFC 3339 to the second.
lib::Result<std::string> ToWhoopJSON(const Aggregator& batch, std::chrono::system_clock::time_point now);
// Dates are the local calendar date of `now` (TZ), timestamps milliseconds since the
// Unix epoch.
lib::Result<std::string> ToGarminJSON(const Aggregator& batch, std::chrono::system_clock::time_point now);

// Exactly "garmin" gives the Garmin shape, any other name the Whoop shape.
lib::Result<std::string> EncodePayload(std::string_view vendor, const Aggregator& batch,
                                       std::chrono::system_clock::time_point now);
// The same from a batch's physiology alone, which is all of it a payload carries.
lib::Result<std::string> EncodePayload(std::string_view vendor, const Physiology& p,
                                       std::chrono::system_clock::time_point now);

}  // namespace generator
