#include "generator/payload.h"

#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "lib/json.h"
#include "lib/timefmt.h"

namespace generator {

namespace {

using lib::json::Value;
using std::chrono::hours;
using std::chrono::system_clock;

lib::SysNanos Nanos(system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

std::string UtcSeconds(system_clock::time_point t) {
  return lib::FormatRFC3339(lib::UtcTime(Nanos(t)), lib::TimeDigits::kSeconds);
}

std::int64_t UnixMillis(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Value Object() { return Value::object(); }

// A whole-number field cut toward zero. A value that is not finite (or too large
// for 64 bits) has no integer form, so the payload cannot be built.
lib::Result<std::int64_t> Truncate(double x, std::string_view field) {
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) {
    return lib::Fail(lib::json::EncodeError(fmt::format("json: unsupported value for {}: {}", field, x)));
  }
  return static_cast<std::int64_t>(x);
}

}  // namespace

Physiology ExtractPhysiology(const Aggregator& batch) {
  Physiology p;
  for (const Event& e : batch.Events()) {
    const double* v = std::get_if<double>(&e.signal.value);
    if (v == nullptr) continue;
    if (e.signal.name == "ppg.hr_bpm") p.heart_rate = *v;
    if (e.signal.name == "ppg.hrv_rmssd_ms") p.hrv = *v;
  }
  return p;
}

lib::Result<std::string> ToWhoopJSON(const Aggregator& batch, system_clock::time_point now) {
  const Physiology p = ExtractPhysiology(batch);
  const std::string at = UtcSeconds(now);
  const std::string half_day_ago = UtcSeconds(now - hours(12));

  Value stages = Object();
  stages["disturbance_count"] = 3;
  stages["total_awake_time_milli"] = 1800000;
  stages["total_in_bed_time_milli"] = 28800000;
  stages["total_light_sleep_time_milli"] = 12600000;
  stages["total_rem_sleep_time_milli"] = 7200000;
  stages["total_sleep_time_milli"] = 27000000;
  stages["total_slow_wave_sleep_time_milli"] = 7200000;

  Value sleep = Object();
  sleep["end"] = half_day_ago;
  sleep["id"] = 1;
  sleep["score"] = Object();
  sleep["score"]["respiratory_rate"] = 14.5;
  sleep["score"]["sleep_performance_percentage"] = 85.0;
  sleep["score"]["stage_summary"] = std::move(stages);
  sleep["start"] = UtcSeconds(now - hours(20));

  Value recovery = Object();
  recovery["created_at"] = at;
  recovery["cycle_id"] = 1;
  recovery["score"] = Object();
  recovery["score"]["hrv_rmssd_milli"] = p.hrv;
  recovery["score"]["recovery_score"] = 75.0;
  recovery["score"]["resting_heart_rate"] = p.heart_rate;

  Value cycle = Object();
  cycle["end"] = at;
  cycle["id"] = 1;
  cycle["score"] = Object();
  cycle["score"]["average_heart_rate"] = p.heart_rate + 10;
  cycle["score"]["kilojoule"] = 8000.0;
  cycle["score"]["max_heart_rate"] = p.heart_rate + 50;
  cycle["score"]["strain"] = 12.5;
  cycle["start"] = half_day_ago;

  Value payload = Object();
  payload["sleep"] = Value::array({std::move(sleep)});
  payload["recovery"] = Value::array({std::move(recovery)});
  payload["cycle"] = Value::array({std::move(cycle)});
  return lib::json::Write(payload, lib::json::kCompact);
}

lib::Result<std::string> ToGarminJSON(const Aggregator& batch, system_clock::time_point now) {
  const Physiology p = ExtractPhysiology(batch);
  auto average = Truncate(p.heart_rate + 10, "averageHeartRate");
  if (!average) return lib::Fail(average.error());
  auto max = Truncate(p.heart_rate + 50, "maxHeartRate");
  if (!max) return lib::Fail(max.error());
  auto resting = Truncate(p.heart_rate, "restingHeartRate");
  if (!resting) return lib::Fail(resting.error());

  const lib::CivilTime local = lib::LocalTime(Nanos(now)).Civil();
  const std::string date = fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);

  Value daily = Object();
  daily["averageHeartRate"] = *average;
  daily["bodyBatteryChargedValue"] = 72;
  daily["calendarDate"] = date;
  daily["maxHeartRate"] = *max;
  daily["restingHeartRate"] = *resting;
  daily["restingHeartRateHrv"] = p.hrv;
  daily["totalKilocalories"] = 2200;
  daily["totalSteps"] = 8500;
  daily["trainingLoadBalance"] = 45.5;

  Value sleep = Object();
  sleep["avgSleepRespiration"] = 13.5;
  sleep["awakeCount"] = 2;
  sleep["awakeSleepSeconds"] = 1800;
  sleep["calendarDate"] = date;
  sleep["deepSleepSeconds"] = 6300;
  sleep["lightSleepSeconds"] = 10800;
  sleep["remSleepSeconds"] = 6300;
  sleep["sleepEndTimestampGmt"] = UnixMillis(now - hours(12));
  sleep["sleepScores"] = Object();
  sleep["sleepScores"]["overallScore"] = 78.0;
  sleep["sleepStartTimestampGmt"] = UnixMillis(now - hours(20));
  sleep["sleepTimeSeconds"] = 25200;

  Value payload = Object();
  payload["dailies"] = Value::array({std::move(daily)});
  payload["sleep"] = Value::array({std::move(sleep)});
  return lib::json::Write(payload, lib::json::kCompact);
}

lib::Result<std::string> EncodePayload(std::string_view vendor, const Aggregator& batch,
                                       system_clock::time_point now) {
  if (vendor == "garmin") return ToGarminJSON(batch, now);
  return ToWhoopJSON(batch, now);
}

}  // namespace generator
