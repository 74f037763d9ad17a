/*
 * Turns the heart rate and its variability from a batch of samples into one of two fixed JSON
 * documents; the other health figures in them are constants. A batch is first reduced to a
 * Physiology, then the vendor text picks the writer, and callers that already hold a Physiology
 * can skip the first step. Nothing is kept between calls, and the times are derived from the `now`
 * passed in. A figure that cannot be written makes the call return an error, never a half-built
 * text.
 */
#include "generator/payload.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <variant>

#include "lib/json.h"
#include "lib/timefmt.h"

namespace generator {

namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// The system clock's tick differs between platforms, so the cast to nanoseconds is explicit.
lib::SysNanos Nanos(system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

std::string UtcSeconds(system_clock::time_point t) {
  return lib::FormatRFC3339(lib::UtcTime(Nanos(t)), lib::TimeDigits::kSeconds);
}

std::int64_t UnixMillis(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A whole-number field cut toward zero. A value that is not finite (or too large
// for 64 bits) has no integer form, so the payload cannot be built.
lib::Result<std::int64_t> Truncate(double x, std::string_view field) {
  // Casting a double outside the 64-bit range is undefined behaviour; 9.2e18 lies just below 2^63.
  // NaN needs the isfinite test, since it compares false with any limit.
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) {
    return lib::Fail(lib::json::EncodeError(fmt::format("json: unsupported value for {}: {}", field, x)));
  }
  return static_cast<std::int64_t>(x);
}

}  // namespace

// Later samples overwrite earlier ones: heart rates 70 then 72 in one batch give 72. A figure with
// no sample in the batch keeps the initial value of Physiology, not that of the previous batch.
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

// Both shapes are fixed, with a handful of figures and timestamps in them, so they are
// written straight into the text rather than built as a document first: the bytes are
// the same as the general writer's (numbers through its number form; timestamps and
// dates need no escaping), at a fraction of the cost, since a payload is encoded for
// every ten samples.
namespace {

// With `now` at 09:00 UTC the sleep runs from 13:00 to 21:00 the day before, which matches the
// constant 28800000 ms in bed; the cycle starts where the sleep ends. Changing one of these
// offsets means changing the constants too.
lib::Result<std::string> WhoopJSON(const Physiology& p, system_clock::time_point now) {
  const std::string at = UtcSeconds(now);
  const std::string half_day_ago = UtcSeconds(now - hours(12));

  std::string out;
  out.reserve(900);
  out += R"({"sleep":[{"end":")";
  out += half_day_ago;
  out += R"(","id":1,"score":{"respiratory_rate":14.5,"sleep_performance_percentage":85,"stage_summary":{)"
         R"("disturbance_count":3,"total_awake_time_milli":1800000,"total_in_bed_time_milli":28800000,)"
         R"("total_light_sleep_time_milli":12600000,"total_rem_sleep_time_milli":7200000,)"
         R"("total_sleep_time_milli":27000000,"total_slow_wave_sleep_time_milli":7200000}},"start":")";
  out += UtcSeconds(now - hours(20));
  out += R"("}],"recovery":[{"created_at":")";
  out += at;
  out += R"(","cycle_id":1,"score":{"hrv_rmssd_milli":)";
  if (lib::Error e = lib::json::AppendNumber(out, p.hrv)) return lib::Fail(e);
  out += R"(,"recovery_score":75,"resting_heart_rate":)";
  if (lib::Error e = lib::json::AppendNumber(out, p.heart_rate)) return lib::Fail(e);
  out += R"(}}],"cycle":[{"end":")";
  out += at;
  out += R"(","id":1,"score":{"average_heart_rate":)";
  // Fractions are kept here, unlike in the Garmin shape: a rate of 69.5 gives 79.5 and, below,
  // 119.5.
  if (lib::Error e = lib::json::AppendNumber(out, p.heart_rate + 10)) return lib::Fail(e);
  out += R"(,"kilojoule":8000,"max_heart_rate":)";
  if (lib::Error e = lib::json::AppendNumber(out, p.heart_rate + 50)) return lib::Fail(e);
  out += R"(,"strain":12.5},"start":")";
  out += half_day_ago;
  out += R"("}]})";
  return out;
}

lib::Result<std::string> GarminJSON(const Physiology& p, system_clock::time_point now) {
  // The offset is added before the cut, so 69.8 gives 79, 119 and 69. All three are checked before
  // any text is written.
  auto average = Truncate(p.heart_rate + 10, "averageHeartRate");
  if (!average) return lib::Fail(average.error());
  auto max = Truncate(p.heart_rate + 50, "maxHeartRate");
  if (!max) return lib::Fail(max.error());
  auto resting = Truncate(p.heart_rate, "restingHeartRate");
  if (!resting) return lib::Fail(resting.error());

  // The calendar date is the local one, so around midnight it can differ from the UTC date; the
  // sleep's start and end are epoch milliseconds and carry no zone.
  const lib::CivilTime local = lib::LocalTime(Nanos(now)).Civil();
  const std::string date = fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);

  std::string out;
  out.reserve(600);
  // In a fmt format string literal braces are doubled and a bare pair is a placeholder. The
  // variability is left to AppendNumber, because fmt would print a NaN as text instead of failing.
  fmt::format_to(std::back_inserter(out),
                 R"({{"dailies":[{{"averageHeartRate":{},"bodyBatteryChargedValue":72,"calendarDate":"{}",)"
                 R"("maxHeartRate":{},"restingHeartRate":{},"restingHeartRateHrv":)",
                 *average, date, *max, *resting);
  if (lib::Error e = lib::json::AppendNumber(out, p.hrv)) return lib::Fail(e);
  // The arguments follow the text's order, the sleep's end (12 hours ago) before its start (20
  // hours ago).
  fmt::format_to(std::back_inserter(out),
                 R"(,"totalKilocalories":2200,"totalSteps":8500,"trainingLoadBalance":45.5}}],)"
                 R"("sleep":[{{"avgSleepRespiration":13.5,"awakeCount":2,"awakeSleepSeconds":1800,)"
                 R"("calendarDate":"{}","deepSleepSeconds":6300,"lightSleepSeconds":10800,)"
                 R"("remSleepSeconds":6300,"sleepEndTimestampGmt":{},"sleepScores":{{"overallScore":78}},)"
                 R"("sleepStartTimestampGmt":{},"sleepTimeSeconds":25200}}]}})",
                 date, UnixMillis(now - hours(12)), UnixMillis(now - hours(20)));
  return out;
}

}  // namespace

lib::Result<std::string> ToWhoopJSON(const Aggregator& batch, system_clock::time_point now) {
  return WhoopJSON(ExtractPhysiology(batch), now);
}

lib::Result<std::string> ToGarminJSON(const Aggregator& batch, system_clock::time_point now) {
  return GarminJSON(ExtractPhysiology(batch), now);
}

lib::Result<std::string> EncodePayload(std::string_view vendor, const Aggregator& batch,
                                       system_clock::time_point now) {
  return EncodePayload(vendor, ExtractPhysiology(batch), now);
}

// The match is exact and case-sensitive: "Garmin" or an empty vendor gets the Whoop shape, not an
// error.
lib::Result<std::string> EncodePayload(std::string_view vendor, const Physiology& p, system_clock::time_point now) {
  if (vendor == "garmin") return GarminJSON(p, now);
  return WhoopJSON(p, now);
}

}  // namespace generator
