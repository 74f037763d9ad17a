// One tester's result of a finished test, and the pooled analysis of several testers'
// results. The report's JSON is a file format: `vaela trial report --json` writes it
// and `vaela trial pool` reads it back, so its keys and their order are fixed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "vaela/trial.h"

namespace vaela {

struct ReportDay {
  TrialDay day;
  DayCounts counts;
};

struct ArmTotals {
  std::int64_t days = 0;
  std::int64_t prompts = 0;
  std::int64_t friction = 0;
  std::optional<double> friction_per_100_prompts;
  std::optional<double> mean_rating;
  std::int64_t responses = 0;
  std::int64_t adapting = 0;
};

struct Report {
  std::optional<std::vector<std::string>> axes;
  std::optional<std::vector<ReportDay>> days;
  ArmTotals on, sham;
  std::optional<double> exposure;
  std::optional<double> reduction;
  std::string verdict;
  std::string reason;
  std::optional<std::int64_t> guess_correct;
  std::int64_t guess_of = 0;
  std::string transcripts_from;  // left out of the JSON when empty
};

// The report of a trial from the merged day counts; transcripts_from stays empty.
Report Summarize(const Counts& counts, const Trial& trial);

struct Verdict {
  std::string verdict, reason;
};
// "helped", "no clear effect", "unclear", "not enough data" or "untested", with why.
Verdict ReportVerdict(const Report& r);

lib::json::Value ReportJSON(const Report& r);
// A JSON value as a Report: every known key of the right type (missing ones empty).
lib::Result<Report> DecodeReport(const lib::json::Value& v);

// --- The pool ---

struct PoolDay {
  bool on = false;
  std::int64_t prompts = 0;
  std::int64_t friction = 0;
};

struct PoolTester {
  std::string id;
  std::optional<std::vector<std::string>> axes;
  std::int64_t prompts_on = 0, prompts_sham = 0;
  std::optional<double> friction_per_100_on, friction_per_100_sham;
  std::optional<double> friction_reduction;
  std::int64_t rated_on = 0, rated_sham = 0;
  std::optional<double> rating_diff;
  std::optional<double> exposure;
  std::optional<double> guess_of_10;
  std::string own_verdict;
  bool included = false;
  std::string excluded_because;
  std::vector<PoolDay> days;  // counted days in order (not written)
};

struct PoolResult {
  std::vector<PoolTester> testers;
  std::int64_t included = 0;
  std::optional<std::vector<std::string>> axes;
  std::optional<double> friction_per_100_on, friction_per_100_sham, friction_reduction;
  std::int64_t fewer_friction = 0;
  std::optional<double> rating_diff;
  std::int64_t rated = 0, guessed = 0;
  std::optional<double> mean_guess_of_10;
  std::int64_t guessed_8_or_more = 0;
  std::optional<double> randomization_p;
  std::string verdict;
  std::vector<std::string> reasons;
};

// The reports by tester name (the map keeps them in ascending byte order of names).
PoolResult Pool(const std::map<std::string, Report>& reports);

lib::json::Value PoolJSON(const PoolResult& r);

// The randomisation test: each tester's arm labels re-drawn 20,000 times within their
// counted days, p = (shuffles at least as far apart as observed + 1) / 20,001. The
// shuffles come from a fixed generator and seed, so the same testers give the same p
// on every run and every build.
double RandomizationP(const std::vector<PoolTester>& testers, double observed, int passes = 20'000);
// The mean over testers of Normal minus real-instruction friction per 100 prompts under
// the given labels (one per counted day of each tester, in order).
double FrictionDiff(const std::vector<PoolTester>& testers, const std::vector<std::vector<char>>& on);

}  // namespace vaela
