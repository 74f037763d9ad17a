// The pooled analysis: which testers count, their pooled rates, ratings and guesses,
// the organiser's rule, and the randomisation p-value reported beside it.
#include <algorithm>
#include <random>

#include "vaela/report.h"

namespace vaela {

namespace {

using lib::json::Value;

// The seed of the randomisation test: fixed, so that a set of reports always gives
// the same p.
constexpr std::uint64_t kPoolSeed = 20261024;

// Friction per 100 prompts: 3 in 40 gives 300 / 40 = 7.5. Without prompts there is no value, which
// keeps "no data" apart from a rate of 0.
std::optional<double> Rate(std::int64_t friction, std::int64_t prompts) {
  if (prompts <= 0) return std::nullopt;
  return static_cast<double>(friction * 100) / static_cast<double>(prompts);
}

std::optional<double> Mean(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// Sorting makes the order of the list irrelevant: {b, a} and {a, b} both give "a,b". A missing
// list and an empty one both give "". Pool splits the key at its commas again, so an axis name
// must not hold one.
std::string AxesKey(const std::optional<std::vector<std::string>>& axes) {
  if (!axes) return "";
  std::vector<std::string> sorted = *axes;
  std::sort(sorted.begin(), sorted.end());
  std::string key;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) key += ',';
    key += sorted[i];
  }
  return key;
}

// The prompts, rates and ratings are summed afresh from the days, not taken from the report's arm
// totals; exposure, reduction and verdict are copied as the report states them.
PoolTester ReadTester(const std::string& name, const Report& r) {
  PoolTester t;
  t.id = name;
  t.axes = r.axes;
  t.exposure = r.exposure;
  t.friction_reduction = r.reduction;
  t.own_verdict = r.verdict;
  std::int64_t friction_on = 0, friction_sham = 0;
  std::vector<double> ratings_on, ratings_sham;
  if (r.days) {
    for (const ReportDay& d : *r.days) {
      // A void day does not enter t.days either, so the randomisation test never shuffles it.
      if (d.day.is_void) continue;
      // An arm other than "on" counts as sham, as it does in Summarize.
      const bool on = d.day.arm == "on";
      t.days.push_back({on, d.counts.prompts, d.counts.Friction()});
      (on ? t.prompts_on : t.prompts_sham) += d.counts.prompts;
      (on ? friction_on : friction_sham) += d.counts.Friction();
      if (d.day.rating) (on ? ratings_on : ratings_sham).push_back(static_cast<double>(*d.day.rating));
    }
  }
  t.friction_per_100_on = Rate(friction_on, t.prompts_on);
  t.friction_per_100_sham = Rate(friction_sham, t.prompts_sham);
  t.rated_on = static_cast<std::int64_t>(ratings_on.size());
  t.rated_sham = static_cast<std::int64_t>(ratings_sham.size());
  // With fewer than three ratings on either side the difference stays unset. Past this check both
  // means exist, so they are dereferenced directly. Above 0 means the "on" days were rated higher.
  if (t.rated_on >= 3 && t.rated_sham >= 3) t.rating_diff = *Mean(ratings_on) - *Mean(ratings_sham);
  // Scaled to ten guesses so that tests of different length compare: 9 right of 12 gives 90 / 12 =
  // 7.5.
  if (r.guess_correct && r.guess_of > 0) {
    t.guess_of_10 = static_cast<double>(*r.guess_correct * 10) / static_cast<double>(r.guess_of);
  }
  return t;
}

// The axes key that most testers share. Testers without counted days have no vote, since Include
// turns them away whatever the key.
std::string CommonAxes(const std::vector<PoolTester>& testers) {
  std::map<std::string, int> count;
  for (const PoolTester& t : testers) {
    if (!t.days.empty()) ++count[AxesKey(t.axes)];
  }
  std::string best;
  int best_n = 0;
  for (const auto& [key, n] : count) {  // ascending keys: a tie keeps the smaller
    if (n > best_n) {
      best = key;
      best_n = n;
    }
  }
  return best;
}

// The first condition that fits gives the reason, so a tester with several shortcomings shows one.
// The floor of 20 prompts also guarantees that both friction rates hold a value, which Pool relies
// on.
void Include(PoolTester& t, const std::string& common) {
  if (t.days.empty()) {
    t.excluded_because = "the report has no counted days (the test was not finished)";
  } else if (AxesKey(t.axes) != common) {
    t.excluded_because = "tested other signals than the other testers";
  } else if (!t.exposure || *t.exposure < 0.1) {
    t.excluded_because = "the real instruction almost never adapted, so the days did not differ";
  } else if (t.prompts_on < 20 || t.prompts_sham < 20) {
    t.excluded_because = "fewer than 20 Claude Code prompts on one kind of day";
  } else {
    t.included = true;
  }
}

// A uniform draw from 0..n-1 (n > 0) by rejection, the same on every library: the
// draws below 2^64 mod n are thrown away, so every remainder is equally likely.
std::uint64_t Below(std::mt19937_64& g, std::uint64_t n) {
  // In unsigned arithmetic 0 - n is 2^64 - n, whose remainder by n equals 2^64 mod n. For n = 10
  // that is 6: draws 0 to 5 are dropped and the count of those left is a multiple of 10.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const std::uint64_t r = g();
    if (r >= threshold) return r % n;
  }
}

// Reads the pooled figures, so they must be filled in first. Below 10 testers that is the sole
// reason given; otherwise every failed part adds its own.
void ApplyRule(PoolResult& r) {
  if (r.included < 10) {
    r.verdict = "not enough testers";
    r.reasons = {"fewer than 10 testers finished with enough Claude Code prompts on both kinds of day"};
    return;
  }
  std::vector<std::string> why;
  // The bound sits just under 0.15 so that rounding cannot fail a drop of exactly 15%; the rating
  // and guess bounds below leave the same kind of margin.
  if (!r.friction_reduction) {
    why.push_back("there was no friction on Normal days, so nothing to reduce");
  } else if (*r.friction_reduction < 0.149999999) {
    why.push_back("friction is not at least 15% lower on real-instruction days");
  }
  // Two-thirds compared in whole numbers: of 10 testers, 6 fail (18 < 20) and 7 pass (21).
  if (r.fewer_friction * 3 < r.included * 2) {
    why.push_back("fewer than two-thirds of testers had less friction on real-instruction days");
  }
  // A missing rating difference fails the rule here, whereas ReportVerdict lets missing ratings
  // pass.
  if (!r.rating_diff) {
    why.push_back("too few rated days to check that real-instruction days were not rated lower");
  } else if (*r.rating_diff < -0.000000001) {
    why.push_back("real-instruction days were rated lower on average");
  }
  if (!r.mean_guess_of_10) {
    why.push_back("nobody guessed, so the test cannot be shown to have stayed blind");
  } else if (*r.mean_guess_of_10 > 7.000000001) {
    why.push_back("guesses average above 7 of 10, so testers could tell the days apart");
  }
  if (why.empty()) {
    r.verdict = "helps";
    r.reasons = {"all four parts of the rule hold"};
  } else {
    r.verdict = "not shown yet";
    r.reasons = std::move(why);
  }
}

// An absent number becomes a default Value, so a reader can tell it from a measured 0.
Value PoolNum(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

Value PoolStrings(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Value();
  Value a = Value::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

}  // namespace

// The mean over testers of sham rate minus "on" rate, above 0 when "on" days had less friction: 10
// per 100 against 6 gives 4. on[i][j] labels day j of tester i, so both must have the same shape.
// A tester whose labels leave one side without prompts adds 0 but still counts in the divisor.
double FrictionDiff(const std::vector<PoolTester>& testers, const std::vector<std::vector<char>>& on) {
  if (testers.empty()) return 0;
  double total = 0;
  for (std::size_t i = 0; i < testers.size(); ++i) {
    std::int64_t p_on = 0, f_on = 0, p_sham = 0, f_sham = 0;
    const auto& days = testers[i].days;
    const auto& labels = on[i];
    for (std::size_t j = 0; j < days.size(); ++j) {
      if (labels[j]) {
        p_on += days[j].prompts;
        f_on += days[j].friction;
      } else {
        p_sham += days[j].prompts;
        f_sham += days[j].friction;
      }
    }
    if (p_on > 0 && p_sham > 0) {
      total += static_cast<double>(f_sham * 100) / static_cast<double>(p_sham) -
               static_cast<double>(f_on * 100) / static_cast<double>(p_on);
    }
  }
  return total / static_cast<double>(testers.size());
}

// A one-sided permutation test: the share of random relabellings whose difference is at least the
// observed one. The draws follow the order of testers and days, so the same input order is needed
// for the same p.
double RandomizationP(const std::vector<PoolTester>& testers, double observed, int passes) {
  std::mt19937_64 gen(kPoolSeed);
  std::vector<std::vector<char>> labels;
  labels.reserve(testers.size());
  for (const PoolTester& t : testers) {
    std::vector<char> l;
    l.reserve(t.days.size());
    for (const PoolDay& d : t.days) l.push_back(d.on ? 1 : 0);
    labels.push_back(std::move(l));
  }
  std::int64_t count = 0;
  for (int pass = 0; pass < passes; ++pass) {
    // Labels are shuffled within one tester, so each keeps their own number of "on" days. Starting
    // from the previous pass's order does no harm, as a full shuffle is uniform from any order.
    for (auto& l : labels) {
      // Fisher-Yates written out, because the standard does not fix how std::shuffle uses its
      // generator and p could differ between libraries.
      for (std::size_t i = l.size(); i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(Below(gen, i));
        std::swap(l[i - 1], l[j]);
      }
    }
    // The small margin lets a relabelling that equals the observed value count despite rounding.
    if (FrictionDiff(testers, labels) >= observed - 0.000000001) ++count;
  }
  // The real assignment counts as one more relabelling, so p is never 0: 24 hits in 999 passes
  // give 25 / 1000 = 0.025.
  return static_cast<double>(count + 1) / static_cast<double>(passes + 1);
}

// Reads all testers first, because the common axes must be known before Include can judge any of
// them. The map yields names in ascending order, which keeps p repeatable.
PoolResult Pool(const std::map<std::string, Report>& reports) {
  PoolResult r;
  for (const auto& [name, report] : reports) r.testers.push_back(ReadTester(name, report));
  const std::string common = CommonAxes(r.testers);
  // Splits the key back into names: "a,b" gives "a", then "b" from position 2. With an empty key
  // r.axes stays unset.
  if (!common.empty()) {
    std::vector<std::string> axes;
    std::size_t at = 0;
    for (;;) {
      auto comma = common.find(',', at);
      axes.push_back(common.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    r.axes = std::move(axes);
  }
  std::vector<double> on_rates, sham_rates, diffs, guesses;
  std::vector<PoolTester> counted;
  for (PoolTester& t : r.testers) {
    // Include marks the entry in r.testers itself, so those left out stay in the result with their
    // reason.
    Include(t, common);
    if (!t.included) continue;
    on_rates.push_back(*t.friction_per_100_on);
    sham_rates.push_back(*t.friction_per_100_sham);
    if (*t.friction_per_100_on < *t.friction_per_100_sham) ++r.fewer_friction;
    if (t.rating_diff) diffs.push_back(*t.rating_diff);
    if (t.guess_of_10) {
      ++r.guessed;
      guesses.push_back(*t.guess_of_10);
      if (*t.guess_of_10 >= 8) ++r.guessed_8_or_more;
    }
    counted.push_back(t);
  }
  r.included = static_cast<std::int64_t>(counted.size());
  r.friction_per_100_on = Mean(on_rates);
  r.friction_per_100_sham = Mean(sham_rates);
  // Built from the mean rates, so each tester weighs the same however many prompts they sent: 6
  // against 8 gives 1 - 6 / 8 = 0.25. A sham mean of 0 leaves it unset, as it cannot be a divisor.
  if (r.friction_per_100_on && r.friction_per_100_sham && *r.friction_per_100_sham > 0) {
    r.friction_reduction = 1 - *r.friction_per_100_on / *r.friction_per_100_sham;
  }
  r.rating_diff = Mean(diffs);
  r.rated = static_cast<std::int64_t>(diffs.size());
  r.mean_guess_of_10 = Mean(guesses);
  if (!counted.empty()) {
    // The observed difference comes from the same function and testers as the shuffled ones, so
    // the two are comparable.
    std::vector<std::vector<char>> real;
    for (const PoolTester& t : counted) {
      std::vector<char> l;
      for (const PoolDay& d : t.days) l.push_back(d.on ? 1 : 0);
      real.push_back(std::move(l));
    }
    r.randomization_p = RandomizationP(counted, FrictionDiff(counted, real));
  }
  ApplyRule(r);
  return r;
}

// Lists excluded testers too; the key excluded_because appears only where there is a reason.
lib::json::Value PoolJSON(const PoolResult& r) {
  Value o = Value::object();
  Value testers = Value::array();
  for (const PoolTester& t : r.testers) {
    Value j = Value::object();
    j["id"] = t.id;
    j["axes"] = PoolStrings(t.axes);
    j["prompts_on"] = t.prompts_on;
    j["prompts_sham"] = t.prompts_sham;
    j["friction_per_100_on"] = PoolNum(t.friction_per_100_on);
    j["friction_per_100_sham"] = PoolNum(t.friction_per_100_sham);
    j["friction_reduction"] = PoolNum(t.friction_reduction);
    j["rated_on"] = t.rated_on;
    j["rated_sham"] = t.rated_sham;
    j["rating_diff"] = PoolNum(t.rating_diff);
    j["exposure"] = PoolNum(t.exposure);
    j["guess_of_10"] = PoolNum(t.guess_of_10);
    j["own_verdict"] = t.own_verdict;
    j["included"] = t.included;
    if (!t.excluded_because.empty()) j["excluded_because"] = t.excluded_because;
    testers.push_back(std::move(j));
  }
  o["testers"] = std::move(testers);
  o["included"] = r.included;
  o["axes"] = PoolStrings(r.axes);
  o["friction_per_100_on"] = PoolNum(r.friction_per_100_on);
  o["friction_per_100_sham"] = PoolNum(r.friction_per_100_sham);
  o["friction_reduction"] = PoolNum(r.friction_reduction);
  o["fewer_friction"] = r.fewer_friction;
  o["rating_diff"] = PoolNum(r.rating_diff);
  o["rated"] = r.rated;
  o["guessed"] = r.guessed;
  o["mean_guess_of_10"] = PoolNum(r.mean_guess_of_10);
  o["guessed_8_or_more"] = r.guessed_8_or_more;
  o["randomization_p"] = PoolNum(r.randomization_p);
  o["verdict"] = r.verdict;
  Value reasons = Value::array();
  for (const auto& s : r.reasons) reasons.push_back(s);
  o["reasons"] = std::move(reasons);
  return o;
}

}  // namespace vaela
