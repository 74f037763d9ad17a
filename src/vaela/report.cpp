// One tester's report: the test's days with their counts, each arm's totals, how often
// the real instruction adapted, the drop in friction, and the verdict in words.
#include "vaela/report.h"

namespace vaela {

namespace {

using lib::json::Value;

Value Num(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

// DecodeArm reads these same keys, so a renamed one must change in both.
Value ArmJSON(const ArmTotals& a) {
  Value o = Value::object();
  o["days"] = a.days;
  o["prompts"] = a.prompts;
  o["friction"] = a.friction;
  o["friction_per_100_prompts"] = Num(a.friction_per_100_prompts);
  o["mean_rating"] = Num(a.mean_rating);
  o["responses"] = a.responses;
  o["adapting"] = a.adapting;
  return o;
}

// A missing or null member is no error and leaves out untouched; a value of the wrong kind is an
// error, and out is set only after a good read.
lib::Error ReadOptNum(const Value& o, std::string_view key, std::optional<double>& out) {
  const Value* m = lib::json::FindCI(o, key);
  if (!m || m->is_null()) return {};
  double v = 0;
  if (lib::Error e = lib::json::Read(o, key, v)) return e;
  out = v;
  return {};
}

lib::Error ReadOptInt(const Value& o, std::string_view key, std::optional<std::int64_t>& out) {
  const Value* m = lib::json::FindCI(o, key);
  if (!m || m->is_null()) return {};
  std::int64_t v = 0;
  if (lib::Error e = lib::json::Read(o, key, v)) return e;
  out = v;
  return {};
}

// A missing or null arm decodes as default totals; anything else that is not an object fails.
lib::Result<ArmTotals> DecodeArm(const Value& o, std::string_view key) {
  ArmTotals a;
  const Value* m = lib::json::FindCI(o, key);
  if (!m || m->is_null()) return a;
  if (!m->is_object()) return lib::Fail(lib::json::TypeError(std::string(key), lib::json::KindOf(*m), "ArmTotals"));
  // The braced list runs all the reads before the loop looks at the first result. The earliest
  // error in list order is returned, and the partly filled totals are dropped.
  for (lib::Error e : {lib::json::Read(*m, "days", a.days), lib::json::Read(*m, "prompts", a.prompts),
                       lib::json::Read(*m, "friction", a.friction),
                       ReadOptNum(*m, "friction_per_100_prompts", a.friction_per_100_prompts),
                       ReadOptNum(*m, "mean_rating", a.mean_rating), lib::json::Read(*m, "responses", a.responses),
                       lib::json::Read(*m, "adapting", a.adapting)}) {
    if (e) return lib::Fail(e);
  }
  return a;
}

// A null entry becomes a default day, so the list keeps its length. Errors are handled as in
// DecodeArm: all members are read, then the first failure is returned.
lib::Result<ReportDay> DecodeReportDay(const Value& v) {
  ReportDay d;
  if (v.is_null()) return d;
  if (!v.is_object()) return lib::Fail(lib::json::TypeError("days", lib::json::KindOf(v), "ReportDay"));
  for (lib::Error e :
       {lib::json::Read(v, "date", d.day.date), lib::json::Read(v, "arm", d.day.arm), ReadOptInt(v, "rating", d.day.rating),
        lib::json::Read(v, "responses", d.day.responses), lib::json::Read(v, "adapting", d.day.adapting),
        lib::json::Read(v, "void", d.day.is_void), lib::json::Read(v, "added", d.day.added),
        lib::json::Read(v, "prompts", d.counts.prompts), lib::json::Read(v, "corrective", d.counts.corrective),
        lib::json::Read(v, "interrupts", d.counts.interrupts),
        lib::json::Read(v, "rejected_tools", d.counts.rejected_tools)}) {
    if (e) return lib::Fail(e);
  }
  return d;
}

}  // namespace

// Joins the trial's days with the transcript counts by date, sums them per arm, and then derives
// rates, exposure, reduction and verdict in that order, as each needs the ones before.
Report Summarize(const Counts& counts, const Trial& trial) {
  Report r;
  r.axes = trial.axes;
  r.guess_correct = trial.guess_correct;
  // Index 0 is the "on" arm and 1 the sham arm, here and in the loop over arms below.
  std::int64_t rating_sum[2] = {0, 0}, rated[2] = {0, 0};
  if (trial.results) {
    for (const TrialDay& d : *trial.results) {
      ReportDay rd{d, {}};
      // A date without counts keeps the default ones, so the day is still listed.
      if (auto it = counts.find(d.date); it != counts.end()) rd.counts = it->second;
      // The list is created with its first day: a trial with no results, or with an empty list,
      // leaves r.days unset.
      if (!r.days) r.days.emplace();
      r.days->push_back(rd);
      // Void days are listed in the report but add nothing to the totals, the ratings or guess_of.
      if (d.is_void) continue;
      ++r.guess_of;
      const int arm = d.arm == "on" ? 0 : 1;
      ArmTotals& t = arm == 0 ? r.on : r.sham;
      ++t.days;
      t.prompts += rd.counts.prompts;
      t.friction += rd.counts.Friction();
      t.responses += d.responses;
      t.adapting += d.adapting;
      // An unrated day is left out of both sum and divisor, so it does not pull the mean down.
      if (d.rating) {
        rating_sum[arm] += *d.rating;
        ++rated[arm];
      }
    }
  }
  for (int arm = 0; arm < 2; ++arm) {
    ArmTotals& t = arm == 0 ? r.on : r.sham;
    // For example 6 friction in 80 prompts gives 600 / 80 = 7.5; an arm without prompts has no
    // rate.
    if (t.prompts > 0) t.friction_per_100_prompts = static_cast<double>(t.friction * 100) / static_cast<double>(t.prompts);
    if (rated[arm] > 0) t.mean_rating = static_cast<double>(rating_sum[arm]) / static_cast<double>(rated[arm]);
  }
  // Taken from the "on" arm alone: 30 adapting of 120 responses gives 0.25.
  if (r.on.responses > 0) r.exposure = static_cast<double>(r.on.adapting) / static_cast<double>(r.on.responses);
  // Rates of 6 on and 8 sham give 0.25; 10 on and 8 sham give -0.25, so more friction shows as a
  // negative reduction. A sham rate of 0 leaves no value.
  if (r.on.friction_per_100_prompts && r.sham.friction_per_100_prompts && *r.sham.friction_per_100_prompts > 0) {
    r.reduction = 1 - *r.on.friction_per_100_prompts / *r.sham.friction_per_100_prompts;
  }
  Verdict v = ReportVerdict(r);
  r.verdict = v.verdict;
  r.reason = v.reason;
  return r;
}

// The order of the checks matters: in a report from Summarize, once exposure and prompts on both
// arms are settled, a missing reduction can only mean a sham rate of 0, which is what its reason
// says.
Verdict ReportVerdict(const Report& r) {
  if (!r.exposure || *r.exposure < 0.1) {
    return {"untested", "the real instruction almost never adapted on its days, so no effect was possible"};
  }
  if (r.on.prompts == 0 || r.sham.prompts == 0) {
    return {"not enough data", "no Claude Code prompts on the days of one arm"};
  }
  if (!r.reduction) {
    return {"not enough data", "no friction at all on the always-Normal days, so there was nothing to reduce"};
  }
  // Ratings count against the result only when both arms have a mean; a missing one passes.
  const bool rated_not_lower =
      !r.on.mean_rating || !r.sham.mean_rating || *r.on.mean_rating >= *r.sham.mean_rating;
  if (*r.reduction >= 0.15) {
    if (rated_not_lower) {
      return {"helped", "friction was at least 15% lower on real-instruction days and your rating was not lower"};
    }
    return {"unclear", "friction was lower on real-instruction days, but you rated those days lower"};
  }
  // Negative reductions land here as well; from 0.05 up to 0.15, such as 0.10, the answer is
  // "unclear".
  if (*r.reduction < 0.05) return {"no clear effect", "friction was not at least 5% lower on real-instruction days"};
  return {"unclear", "somewhere between: a longer test would be needed to tell"};
}

// Writes the members DecodeReport reads back. Absent axes and days are written as a default Value,
// not as an empty list, so the difference survives.
lib::json::Value ReportJSON(const Report& r) {
  Value o = Value::object();
  if (r.axes) {
    Value a = Value::array();
    for (const auto& s : *r.axes) a.push_back(s);
    o["axes"] = std::move(a);
  } else {
    o["axes"] = Value();
  }
  if (r.days) {
    Value days = Value::array();
    for (const ReportDay& d : *r.days) {
      Value j = Value::object();
      j["date"] = d.day.date;
      j["arm"] = d.day.arm;
      j["rating"] = d.day.rating ? Value(*d.day.rating) : Value();
      j["responses"] = d.day.responses;
      j["adapting"] = d.day.adapting;
      j["void"] = d.day.is_void;
      j["added"] = d.day.added;
      j["prompts"] = d.counts.prompts;
      j["corrective"] = d.counts.corrective;
      j["interrupts"] = d.counts.interrupts;
      j["rejected_tools"] = d.counts.rejected_tools;
      days.push_back(std::move(j));
    }
    o["days"] = std::move(days);
  } else {
    o["days"] = Value();
  }
  o["on"] = ArmJSON(r.on);
  o["sham"] = ArmJSON(r.sham);
  o["exposure"] = Num(r.exposure);
  o["reduction"] = Num(r.reduction);
  o["verdict"] = r.verdict;
  o["reason"] = r.reason;
  o["guess_correct"] = r.guess_correct ? Value(*r.guess_correct) : Value();
  o["guess_of"] = r.guess_of;
  // The key is left out when there is nothing to say.
  if (!r.transcripts_from.empty()) o["transcripts_from"] = r.transcripts_from;
  return o;
}

// Figures and verdict are taken as stored, not worked out again from the days. A null document
// gives a default report, and the first error ends the decoding with no partial report.
lib::Result<Report> DecodeReport(const lib::json::Value& v) {
  Report r;
  if (v.is_null()) return r;
  if (!v.is_object()) return lib::Fail(lib::json::TypeError("", lib::json::KindOf(v), "Report"));
  if (const Value* a = lib::json::FindCI(v, "axes"); a && !a->is_null()) {
    std::vector<std::string> axes;
    if (lib::Error e = lib::json::Read(v, "axes", axes)) return lib::Fail(e);
    r.axes = std::move(axes);
  }
  // Missing or null leaves r.days unset, while an empty array gives a list that is present but
  // empty.
  if (const Value* d = lib::json::FindCI(v, "days"); d && !d->is_null()) {
    if (!d->is_array()) return lib::Fail(lib::json::TypeError("days", lib::json::KindOf(*d), "[]ReportDay"));
    std::vector<ReportDay> days;
    for (const Value& e : *d) {
      auto day = DecodeReportDay(e);
      if (!day) return lib::Fail(day.error());
      days.push_back(std::move(*day));
    }
    r.days = std::move(days);
  }
  // Neither arm is required: a missing one comes back as default totals, not as an error.
  auto on = DecodeArm(v, "on");
  if (!on) return lib::Fail(on.error());
  auto sham = DecodeArm(v, "sham");
  if (!sham) return lib::Fail(sham.error());
  r.on = *on;
  r.sham = *sham;
  for (lib::Error e : {ReadOptNum(v, "exposure", r.exposure), ReadOptNum(v, "reduction", r.reduction),
                       lib::json::Read(v, "verdict", r.verdict), lib::json::Read(v, "reason", r.reason),
                       ReadOptInt(v, "guess_correct", r.guess_correct), lib::json::Read(v, "guess_of", r.guess_of),
                       lib::json::Read(v, "transcripts_from", r.transcripts_from)}) {
    if (e) return lib::Fail(e);
  }
  return r;
}

}  // namespace vaela
