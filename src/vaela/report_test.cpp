/*
 * Checks the arithmetic, verdicts and file format of one tester's report, then the pooling of many
 * such reports. TwoArms builds a small trial with its day counts and sends it through Summarize,
 * while Tester fills a Report by hand so that the pool tests can set the numbers of each day
 * directly. Many expected verdicts sit just on either side of a limit, and reason texts and JSON
 * are compared word for word, so changing a limit, a message or a key makes a test here fail.
 */
#include "vaela/report.h"

#include <gtest/gtest.h>

namespace vaela {
namespace {

TrialDay Day(std::string date, std::string arm, std::optional<std::int64_t> rating = std::nullopt,
             std::int64_t responses = 10, std::int64_t adapting = 5, bool is_void = false) {
  return TrialDay{std::move(date), std::move(arm), rating, responses, adapting, is_void, false};
}

// Real-instruction days with 200 prompts and friction 16, always-Normal days with 180
// prompts and friction 18, ratings as given.
Trial TwoArms(std::optional<std::int64_t> on_rating, std::optional<std::int64_t> sham_rating, Counts& counts) {
  Trial t;
  t.axes = std::vector<std::string>{"stress"};
  t.results = std::vector<TrialDay>{Day("d1", "on", on_rating), Day("d2", "sham", sham_rating),
                                    Day("d3", "on", on_rating, 0, 0, true)};
  // The last three numbers of a day add up to its friction: 10 + 4 + 2 = 16 on d1 and 9 + 9 + 0 =
  // 18 on d2. The void d3 has 50 prompts and 50 friction, so the totals would visibly move if it
  // were counted.
  counts = {{"d1", {200, 10, 4, 2}}, {"d2", {180, 9, 9, 0}}, {"d3", {50, 50, 0, 0}}};
  return t;
}

TEST(VaelaSummary, TotalsRatesAndVerdict) {
  Counts counts;
  // TwoArms fills counts while the arguments are evaluated. Summarize takes the map by reference,
  // so it sees the filled days whichever argument comes first; a by-value parameter could receive
  // the empty map.
  Report r = Summarize(counts, TwoArms(5, 4, counts));
  ASSERT_TRUE(r.days);
  EXPECT_EQ(r.days->size(), 3u) << "the void day is listed";
  EXPECT_EQ(r.guess_of, 2);
  EXPECT_EQ(r.on.days, 1);
  EXPECT_EQ(r.on.prompts, 200) << "the void day adds nothing";
  EXPECT_EQ(r.on.friction, 16);
  EXPECT_DOUBLE_EQ(*r.on.friction_per_100_prompts, 8.0);
  EXPECT_DOUBLE_EQ(*r.sham.friction_per_100_prompts, 10.0);
  // 5 adapting of 10 responses on d1; the void d3 has no responses to add.
  EXPECT_DOUBLE_EQ(*r.exposure, 0.5);
  // Friction falls from 10 to 8 per 100 prompts, so the reduction is (10 - 8) / 10 = 0.2, above
  // the 0.15 that "helped" needs.
  EXPECT_NEAR(*r.reduction, 0.2, 1e-12);
  EXPECT_EQ(r.verdict, "helped");

  // Same friction as before with the ratings swapped: a lower mean rating on real-instruction days
  // turns "helped" into "unclear".
  Report lower = Summarize(counts, TwoArms(4, 5, counts));
  EXPECT_EQ(lower.verdict, "unclear");
  EXPECT_EQ(lower.reason, "friction was lower on real-instruction days, but you rated those days lower");

  Report one_side = Summarize(counts, TwoArms(std::nullopt, 2, counts));
  EXPECT_FALSE(one_side.on.mean_rating);
  EXPECT_DOUBLE_EQ(*one_side.sham.mean_rating, 2.0);
  EXPECT_EQ(one_side.verdict, "helped") << "a rating on one side only cannot be lower";

  // With neither exposure nor prompts the verdict is "untested", not "not enough data", so the
  // exposure check has to come first. The full dump pins the key order, the nulls for unset
  // values, and the absence of transcripts_from when it is empty.
  Report empty = Summarize({}, Trial{});
  EXPECT_FALSE(empty.days);
  EXPECT_FALSE(empty.exposure);
  EXPECT_EQ(empty.verdict, "untested");
  EXPECT_EQ(lib::json::Dump(ReportJSON(empty)),
            R"({"axes":null,"days":null,"on":{"days":0,"prompts":0,"friction":0,"friction_per_100_prompts":null,)"
            R"("mean_rating":null,"responses":0,"adapting":0},"sham":{"days":0,"prompts":0,"friction":0,)"
            R"("friction_per_100_prompts":null,"mean_rating":null,"responses":0,"adapting":0},"exposure":null,)"
            R"("reduction":null,"verdict":"untested","reason":"the real instruction almost never adapted on its days, )"
            R"(so no effect was possible","guess_correct":null,"guess_of":0})");
}

// The limits are inclusive: exposure 0.1 passes on to the prompt check, reduction 0.15 is already
// "helped" and 0.05 already "unclear". An unset exposure counts as too low, and a negative
// reduction (more friction on real-instruction days) falls under "no clear effect".
TEST(VaelaSummary, VerdictThresholds) {
  struct Case {
    std::optional<double> exposure, reduction;
    std::int64_t on_prompts, sham_prompts;
    std::string want;
  } cases[] = {
      {0.09, 0.5, 100, 100, "untested"},
      {std::nullopt, 0.5, 100, 100, "untested"},
      {0.1, 0.5, 0, 100, "not enough data"},
      {0.5, std::nullopt, 100, 100, "not enough data"},
      {0.5, 0.15, 100, 100, "helped"},
      {0.5, 0.1499, 100, 100, "unclear"},
      {0.5, 0.05, 100, 100, "unclear"},
      {0.5, 0.0499, 100, 100, "no clear effect"},
      {0.5, -0.3, 100, 100, "no clear effect"},
  };
  for (const auto& c : cases) {
    Report r;
    r.exposure = c.exposure;
    r.reduction = c.reduction;
    r.on.prompts = c.on_prompts;
    r.sham.prompts = c.sham_prompts;
    EXPECT_EQ(ReportVerdict(r).verdict, c.want) << c.exposure.value_or(-1) << " " << c.reduction.value_or(-1);
  }
  // Both arms have prompts but the reduction is unset, as happens when the always-Normal rate is
  // zero and cannot be divided by.
  Report nothing_to_reduce;
  nothing_to_reduce.exposure = 0.5;
  nothing_to_reduce.on.prompts = nothing_to_reduce.sham.prompts = 10;
  EXPECT_EQ(ReportVerdict(nothing_to_reduce).reason,
            "no friction at all on the always-Normal days, so there was nothing to reduce");
}

TEST(VaelaReport, JSONRoundTripsAndReadsProgressJSON) {
  Counts counts;
  Report r = Summarize(counts, TwoArms(5, 4, counts));
  // Summarize leaves these two unset; filling them makes the round trip cover a known guess and
  // the optional last key.
  r.guess_correct = 1;
  r.transcripts_from = "2026-01-11";
  const lib::json::Value v = ReportJSON(r);
  auto back = DecodeReport(v);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(lib::json::Dump(ReportJSON(*back)), lib::json::Dump(v));

  // The JSON of a trial still running must decode too, with days left unset; Pool then leaves such
  // a tester out instead of the read failing.
  Trial running;
  running.phase = "running";
  running.day = 3;
  running.axes = std::vector<std::string>{"stress"};
  auto progress = DecodeReport(TrialJSON(running, false));
  ASSERT_TRUE(progress) << progress.error().Message();
  EXPECT_FALSE(progress->days);

  // Each text is valid JSON, so the refusal comes from DecodeReport: a wrong type for a list, a
  // fraction where a whole number belongs, and a top-level value that is no object.
  for (const char* bad : {R"({"days":{}})", R"({"days":[{"prompts":1.5}]})", R"({"on":3})", R"({"exposure":"x"})", "7"}) {
    auto b = lib::json::Parse(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(DecodeReport(*b)) << bad;
  }
}

// A tester whose report has `days` counted days alternating real and Normal, with the
// given prompts and friction per day of each kind.
Report Tester(std::int64_t on_prompts, std::int64_t on_friction, std::int64_t sham_prompts, std::int64_t sham_friction,
              int rated = 5, std::optional<std::int64_t> guess = 5, std::vector<std::string> axes = {"hrv", "stress"},
              double exposure = 0.6, int days = 10) {
  Report r;
  r.axes = axes;
  r.exposure = exposure;
  r.verdict = "helped";
  r.guess_correct = guess;
  r.guess_of = days;
  r.days.emplace();
  for (int i = 0; i < days; ++i) {
    const bool on = i % 2 == 0;
    ReportDay d;
    d.day.arm = on ? "on" : "sham";
    // i / 2 numbers the days within their own kind, so rated is the count of rated days per kind:
    // with 2, days 0 to 3 are rated, two real and two Normal.
    if (i / 2 < rated) d.day.rating = 4;
    d.counts.prompts = on ? on_prompts : sham_prompts;
    d.counts.corrective = on ? on_friction : sham_friction;
    r.days->push_back(d);
  }
  return r;
}

// The leading zero keeps the map's byte order equal to the number order: "t02" sorts before "t10",
// while "t2" would not.
std::string Name(int i) { return "t" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

TEST(VaelaPool, WhoCounts) {
  std::map<std::string, Report> reports;
  reports["a"] = Tester(10, 1, 10, 2);
  reports["b"] = Tester(10, 1, 10, 2, 5, 5, {"stress", "hrv"});
  reports["c"] = Tester(10, 1, 10, 2, 5, 5, {"hrv", "stress"});
  reports["d"] = Tester(10, 1, 10, 2, 5, 5, {"stress"});
  reports["e"] = Tester(10, 1, 10, 2, 5, 5, {"stress"});
  reports["f"] = Tester(10, 1, 10, 2, 5, 5, {"hrv", "stress"}, 0.05);
  // Five Normal days of 4 prompts make exactly 20. The last of the ten days has an odd index, so
  // it is a Normal one, and cutting it to 3 drops the tester just below the minimum.
  reports["g"] = Tester(10, 1, 4, 2);
  reports["g"].days->back().counts.prompts = 3;  // 19 Normal prompts in all
  reports["h"] = Report{};
  PoolResult r = Pool(reports);
  ASSERT_EQ(r.testers.size(), 8u);
  std::map<std::string, std::string> why;
  for (const auto& t : r.testers) why[t.id] = t.included ? "yes" : t.excluded_because;
  EXPECT_EQ(why["a"], "yes");
  EXPECT_EQ(why["b"], "yes") << "the order within axes does not matter";
  EXPECT_EQ(why["d"], "tested other signals than the other testers");
  EXPECT_EQ(why["f"], "the real instruction almost never adapted, so the days did not differ");
  EXPECT_EQ(why["g"], "fewer than 20 Claude Code prompts on one kind of day");
  EXPECT_EQ(why["h"], "the report has no counted days (the test was not finished)");
  ASSERT_TRUE(r.axes);
  EXPECT_EQ(*r.axes, (std::vector<std::string>{"hrv", "stress"}));
  // Only a, b and c remain: f and g share their signals but fail on exposure and prompts.
  EXPECT_EQ(r.included, 3);
  EXPECT_EQ(r.verdict, "not enough testers");

  // Two testers for each set of signals. "x" wins although its testers come later by name, so the
  // choice does not depend on who is met first.
  std::map<std::string, Report> tie;
  tie["p"] = Tester(10, 1, 10, 2, 5, 5, {"y"});
  tie["q"] = Tester(10, 1, 10, 2, 5, 5, {"y"});
  tie["r"] = Tester(10, 1, 10, 2, 5, 5, {"x"});
  tie["s"] = Tester(10, 1, 10, 2, 5, 5, {"x"});
  EXPECT_EQ(*Pool(tie).axes, std::vector<std::string>{"x"}) << "a tie goes to the smaller key";
}

TEST(VaelaPool, TheRule) {
  // The first "fewer" testers have 1 friction against 2 per 10 prompts, a reduction of 0.5; the
  // others have 2 on both kinds of day and so show no difference.
  auto group = [](int n, int fewer, int rated, std::optional<std::int64_t> guess) {
    std::map<std::string, Report> reports;
    for (int i = 0; i < n; ++i) {
      reports[Name(i)] = i < fewer ? Tester(10, 1, 10, 2, rated, guess) : Tester(10, 2, 10, 2, rated, guess);
    }
    return Pool(reports);
  };
  PoolResult nine = group(9, 9, 5, 5);
  EXPECT_EQ(nine.verdict, "not enough testers");

  // 7 of 10 is above two-thirds and 6 of 10 below. For seven only the absence of this one reason
  // is checked, since other reasons may still apply.
  PoolResult seven = group(10, 7, 5, 5);
  EXPECT_EQ(seven.fewer_friction, 7);
  for (const auto& reason : seven.reasons) {
    EXPECT_NE(reason, "fewer than two-thirds of testers had less friction on real-instruction days");
  }
  PoolResult six = group(10, 6, 5, 5);
  EXPECT_EQ(six.verdict, "not shown yet");
  EXPECT_EQ(six.reasons.back(), "fewer than two-thirds of testers had less friction on real-instruction days");

  PoolResult all = group(10, 10, 5, 7);
  EXPECT_EQ(all.verdict, "helps") << (all.reasons.empty() ? "" : all.reasons[0]);
  EXPECT_DOUBLE_EQ(*all.mean_guess_of_10, 7.0) << "exactly 7 passes";
  EXPECT_DOUBLE_EQ(*all.friction_reduction, 0.5);
  EXPECT_EQ(all.rated, 10);

  // The exact list also shows that the friction checks raise no reason here; only the ratings and
  // guesses are lacking.
  PoolResult unrated = group(10, 10, 2, std::nullopt);
  EXPECT_FALSE(unrated.testers[0].rating_diff) << "2 rated days of a kind are too few";
  EXPECT_EQ(unrated.rated, 0);
  EXPECT_EQ(unrated.reasons,
            (std::vector<std::string>{"too few rated days to check that real-instruction days were not rated lower",
                                      "nobody guessed, so the test cannot be shown to have stayed blind"}));

  PoolResult guessed = group(10, 10, 5, 8);
  EXPECT_EQ(guessed.guessed_8_or_more, 10);
  EXPECT_EQ(guessed.reasons, std::vector<std::string>{"guesses average above 7 of 10, so testers could tell the days apart"});
}

TEST(VaelaPool, RandomizationIsDeterministicAndBounded) {
  std::map<std::string, Report> reports;
  for (int i = 0; i < 12; ++i) reports[Name(i)] = Tester(20 + i, i % 3, 25, 3 + i % 2);
  PoolResult a = Pool(reports);
  PoolResult b = Pool(reports);
  ASSERT_TRUE(a.randomization_p);
  EXPECT_EQ(*a.randomization_p, *b.randomization_p);
  EXPECT_GE(*a.randomization_p, 1.0 / 20001);
  EXPECT_LE(*a.randomization_p, 1.0);

  std::vector<PoolTester> testers(1);
  testers[0].days = {{true, 10, 0}, {false, 10, 5}};
  // Normal friction is 5 of 10, or 50 per 100 prompts, and real-instruction friction is 0. The
  // opposite labels would give -50.
  EXPECT_DOUBLE_EQ(FrictionDiff(testers, {{1, 0}}), 50.0);
  EXPECT_DOUBLE_EQ(RandomizationP(testers, 1000.0), 1.0 / 20001) << "no shuffle reaches the observed difference";
  // The comparison keeps the sign: all 20,000 shuffles lie above -1000, giving 20,001 / 20,001.
  // Comparing absolute values would give the smallest p instead.
  EXPECT_DOUBLE_EQ(RandomizationP(testers, -1000.0), 1.0) << "every shuffle does";
  // Two days, one of each kind: a uniform shuffle keeps the real labels half the time.
  const double p = RandomizationP(testers, 50.0);
  // Ties count as reaching the observed 50, so the half that keeps the labels counts. Over 20,000
  // passes the standard error is about 0.0035, well inside the tolerance, and the fixed seed makes
  // the result repeat.
  EXPECT_NEAR(p, 0.5, 0.02);

  EXPECT_FALSE(Pool({}).randomization_p);
}

}  // namespace
}  // namespace vaela
