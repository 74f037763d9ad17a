/*
 * Checks the two payload encoders against literal JSON, whole texts first and then fragments for
 * single cases. Each test builds a batch with Sample and Batch, encodes it at a fixed time and
 * compares the text, so a renamed or reordered key in either shape breaks the byte tests. Garmin's
 * dates depend on the process's time zone, which WithTZ sets for the tests that compare a date.
 */
#include "generator/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace generator {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;

Event Sample(std::string name, models::SignalValue v) {
  Event e;
  e.signal.name = std::move(name);
  e.signal.value = std::move(v);
  return e;
}

// The elements of an initializer list are const, so each event is copied, in the order given;
// HeartFigures depends on that order.
Aggregator Batch(std::initializer_list<Event> events) {
  Aggregator a;
  for (const Event& e : events) a.Add(e);
  return a;
}

// Sets TZ for one test and puts the old value back.
class WithTZ {
 public:
  explicit WithTZ(const char* tz) {
    // The text behind getenv's pointer may change with the setenv below, so the old value is
    // copied first.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again. The setting holds for the whole process, so no other
    // thread may be using the environment meanwhile.
    tzset();
  }
  ~WithTZ() {
    // A TZ that was unset must be unset again, since an empty value means something else to the C
    // library.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The 987 milliseconds show what each shape does with part of a second: Whoop drops it
// (12:00:00Z), Garmin keeps it (1773446400987).
const auto kNoon = sys_days(std::chrono::year(2026) / 3 / 14) + hours(12) + std::chrono::milliseconds(987);

TEST(Payload, WhoopBytes) {
  // A resting rate of 72.9 gives an average of 82.9 (+10) and a maximum of 122.9 (+50); the touch
  // sample leaves no trace.
  Aggregator batch = Batch({Sample("ppg.hr_bpm", 72.9), Sample("ppg.hrv_rmssd_ms", 41.25), Sample("touch.tap", 1.0)});
  auto json = ToWhoopJSON(batch, kNoon);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(*json,
            "{\"sleep\":[{\"end\":\"2026-03-14T00:00:00Z\",\"id\":1,\"score\":{\"respiratory_rate\":14.5,"
            "\"sleep_performance_percentage\":85,\"stage_summary\":{\"disturbance_count\":3,"
            "\"total_awake_time_milli\":1800000,\"total_in_bed_time_milli\":28800000,"
            "\"total_light_sleep_time_milli\":12600000,\"total_rem_sleep_time_milli\":7200000,"
            "\"total_sleep_time_milli\":27000000,\"total_slow_wave_sleep_time_milli\":7200000}},"
            "\"start\":\"2026-03-13T16:00:00Z\"}],"
            "\"recovery\":[{\"created_at\":\"2026-03-14T12:00:00Z\",\"cycle_id\":1,\"score\":{"
            "\"hrv_rmssd_milli\":41.25,\"recovery_score\":75,\"resting_heart_rate\":72.9}}],"
            "\"cycle\":[{\"end\":\"2026-03-14T12:00:00Z\",\"id\":1,\"score\":{\"average_heart_rate\":82.9,"
            "\"kilojoule\":8000,\"max_heart_rate\":122.9,\"strain\":12.5},\"start\":\"2026-03-14T00:00:00Z\"}]}");
}

TEST(Payload, GarminBytes) {
  WithTZ utc("UTC0");
  // Garmin's heart rates are cut to whole numbers, not rounded: 72.9 gives 72, 82 and 122, while
  // the variability stays 41.25.
  Aggregator batch = Batch({Sample("ppg.hr_bpm", 72.9), Sample("ppg.hrv_rmssd_ms", 41.25)});
  auto json = ToGarminJSON(batch, kNoon);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(*json,
            "{\"dailies\":[{\"averageHeartRate\":82,\"bodyBatteryChargedValue\":72,\"calendarDate\":\"2026-03-14\","
            "\"maxHeartRate\":122,\"restingHeartRate\":72,\"restingHeartRateHrv\":41.25,\"totalKilocalories\":2200,"
            "\"totalSteps\":8500,\"trainingLoadBalance\":45.5}],"
            "\"sleep\":[{\"avgSleepRespiration\":13.5,\"awakeCount\":2,\"awakeSleepSeconds\":1800,"
            "\"calendarDate\":\"2026-03-14\",\"deepSleepSeconds\":6300,\"lightSleepSeconds\":10800,"
            "\"remSleepSeconds\":6300,\"sleepEndTimestampGmt\":1773446400987,\"sleepScores\":{\"overallScore\":78},"
            "\"sleepStartTimestampGmt\":1773417600987,\"sleepTimeSeconds\":25200}]}");
}

TEST(Payload, LocalDateAheadOfUTCJustAfterMidnightEastward) {
  // POSIX zone strings give the hours to add to reach UTC, so JST-9 is nine hours ahead of it.
  WithTZ tokyo("JST-9");
  const auto t = sys_days(std::chrono::year(2026) / 3 / 14) + hours(15) + minutes(30);  // 00:30 on the 15th in Tokyo
  Aggregator batch;
  auto garmin = ToGarminJSON(batch, t);
  ASSERT_TRUE(garmin.has_value());
  EXPECT_NE(garmin->find("\"calendarDate\":\"2026-03-15\""), std::string::npos) << *garmin;
  auto whoop = ToWhoopJSON(batch, t);
  EXPECT_NE(whoop->find("\"created_at\":\"2026-03-14T15:30:00Z\""), std::string::npos) << *whoop;
}

TEST(Payload, HeartFigures) {
  struct Case {
    const char* what;
    Aggregator batch;
    const char* whoop_score;
    const char* garmin_heart;
  };
  // A heart rate that is text is passed over, so the first case falls back to 60 and gives 70 and
  // 110. The second takes 80.5: 90.5 and 130.5 for Whoop, cut to 90 for Garmin. The fragments span
  // neighbouring keys, so key order counts too.
  const Case cases[] = {
      {"no heart samples", Batch({Sample("touch.tap", 1.0), Sample("ppg.hr_bpm", std::string("high"))}),
       "\"average_heart_rate\":70,\"kilojoule\":8000,\"max_heart_rate\":110",
       "\"averageHeartRate\":70,\"bodyBatteryChargedValue\":72,\"calendarDate\""},
      {"the later sample wins", Batch({Sample("ppg.hr_bpm", 90.0), Sample("ppg.hr_bpm", 80.5)}),
       "\"average_heart_rate\":90.5,\"kilojoule\":8000,\"max_heart_rate\":130.5",
       "\"averageHeartRate\":90,\"bodyBatteryChargedValue\":72,\"calendarDate\""},
  };
  for (const Case& c : cases) {
    auto whoop = ToWhoopJSON(c.batch, kNoon);
    ASSERT_TRUE(whoop.has_value());
    EXPECT_NE(whoop->find(c.whoop_score), std::string::npos) << c.what << ": " << *whoop;
    auto garmin = ToGarminJSON(c.batch, kNoon);
    ASSERT_TRUE(garmin.has_value());
    EXPECT_NE(garmin->find(c.garmin_heart), std::string::npos) << c.what << ": " << *garmin;
  }
  Physiology none = ExtractPhysiology(Aggregator{});
  EXPECT_EQ(none.heart_rate, 60);
  EXPECT_EQ(none.hrv, 50);
}

TEST(Payload, NonFiniteFiguresCannotBeWritten) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // One figure is bad per batch and the other keeps its default, so each failure comes from that
  // figure alone.
  for (double bad : {nan, inf, -inf}) {
    Aggregator bad_hrv = Batch({Sample("ppg.hrv_rmssd_ms", bad)});
    EXPECT_FALSE(ToWhoopJSON(bad_hrv, kNoon).has_value());
    EXPECT_FALSE(ToGarminJSON(bad_hrv, kNoon).has_value());
    // A heart rate without an integer form fails the Garmin shape too, rather than
    // writing a meaningless number.
    Aggregator bad_hr = Batch({Sample("ppg.hr_bpm", bad)});
    EXPECT_FALSE(ToWhoopJSON(bad_hr, kNoon).has_value());
    EXPECT_FALSE(ToGarminJSON(bad_hr, kNoon).has_value());
  }
}

TEST(Payload, VendorName) {
  Aggregator batch;
  EXPECT_TRUE(EncodePayload("garmin", batch, kNoon)->starts_with("{\"dailies\""));
  // The match is case-sensitive; the first key of the text tells the two shapes apart.
  for (const char* other : {"Garmin", "GARMIN", "whoop", "", "fitbit"}) {
    EXPECT_TRUE(EncodePayload(other, batch, kNoon)->starts_with("{\"sleep\"")) << other;
  }
}

TEST(Aggregator, CountAndClear) {
  Aggregator a;
  a.Add(Sample("x", 1.0));
  a.Add(Sample("y", 2.0));
  EXPECT_EQ(a.Count(), 2u);
  a.Clear();
  EXPECT_EQ(a.Count(), 0u);
}

}  // namespace
}  // namespace generator
