// The test's record: fetched from the app, read from and written as JSON, and its zone.
#include "vaela/trial.h"

#include "lib/text.h"

namespace vaela {

namespace {

constexpr std::size_t kTrialBodyLimit = 256 * 1024;
// FetchTrial cuts the body to this size before trimming it, so leading blanks use up part of the
// 1,024 bytes, and a body that opens with 1,024 blanks counts as empty.
constexpr std::size_t kErrorBodyLimit = 1024;

using lib::json::Value;

// An optional integer member: absent and null stay empty.
lib::Error ReadOpt(const Value& o, std::string_view key, std::optional<std::int64_t>& out) {
  // The plain Read accepts a missing member (an empty object decodes without error), so without
  // this check an absent key would come out as 0 instead of empty.
  const Value* m = lib::json::FindCI(o, key);
  if (!m || m->is_null()) return {};
  std::int64_t v = 0;
  if (lib::Error e = lib::json::Read(o, key, v)) return e;
  // Set only after a good read: on an error the caller's optional stays as it was.
  out = v;
  return {};
}

lib::Error ReadOpt(const Value& o, std::string_view key, std::optional<bool>& out) {
  const Value* m = lib::json::FindCI(o, key);
  if (!m || m->is_null()) return {};
  bool v = false;
  if (lib::Error e = lib::json::Read(o, key, v)) return e;
  out = v;
  return {};
}

lib::Error ReadOpt(const Value& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Value* m = lib::json::FindCI(o, key);
  if (!m || m->is_null()) return {};
  std::vector<std::string> v;
  if (lib::Error e = lib::json::Read(o, key, v)) return e;
  out = std::move(v);
  return {};
}

Value OptJSON(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
Value OptJSON(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }
// An empty list is a value, not an absence: it is written as [], and only an unset optional
// becomes null.
Value OptJSON(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Value();
  Value a = Value::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

lib::Result<TrialDay> DecodeDay(const Value& v) {
  TrialDay d;
  // A null element of "results" is taken as a day with default values, not as an error.
  if (v.is_null()) return d;
  if (!v.is_object()) return lib::Fail(lib::json::TypeError("results", lib::json::KindOf(v), "TrialDay"));
  // The braces run every read, in member order, before the loop looks at the first result. The
  // first error in that order is returned and the partly filled day is dropped.
  for (lib::Error e : {lib::json::Read(v, "date", d.date), lib::json::Read(v, "arm", d.arm), ReadOpt(v, "rating", d.rating),
                       lib::json::Read(v, "responses", d.responses), lib::json::Read(v, "adapting", d.adapting),
                       lib::json::Read(v, "void", d.is_void), lib::json::Read(v, "added", d.added)}) {
    if (e) return lib::Fail(e);
  }
  return d;
}

}  // namespace

lib::Result<lib::Zone> Trial::Location() const {
  if (time_zone.empty()) return lib::Zone();
  return lib::LoadZone(time_zone);
}

lib::json::Value TrialJSON(const Trial& t, bool with_results) {
  // The members are dumped in the order in which they are assigned here, so moving a line changes
  // the output.
  Value o = Value::object();
  o["phase"] = t.phase;
  o["starts_on"] = t.starts_on;
  o["ends_on"] = t.ends_on;
  o["total"] = t.total;
  o["day"] = OptJSON(t.day);
  o["rated_days"] = t.rated_days;
  o["time_zone"] = t.time_zone;
  o["axes"] = OptJSON(t.axes);
  o["dates"] = OptJSON(t.dates);
  o["void_dates"] = OptJSON(t.void_dates);
  o["state_today"] = OptJSON(t.state_today);
  o["awaiting_guess"] = t.awaiting_guess;
  o["guess_correct"] = OptJSON(t.guess_correct);
  // The key is still written when the results are held back, so a reader finds the same set of
  // keys either way.
  if (!with_results || !t.results) {
    o["results"] = Value();
  } else {
    Value days = Value::array();
    for (const TrialDay& d : *t.results) {
      Value j = Value::object();
      j["date"] = d.date;
      j["arm"] = d.arm;
      j["rating"] = OptJSON(d.rating);
      j["responses"] = d.responses;
      j["adapting"] = d.adapting;
      j["void"] = d.is_void;
      j["added"] = d.added;
      days.push_back(std::move(j));
    }
    o["results"] = std::move(days);
  }
  return o;
}

lib::Result<Trial> DecodeTrial(const lib::json::Value& v) {
  Trial t;
  // Null decodes to a default Trial; a caller to whom null means "no test" has to check for it
  // first, as FetchTrial does.
  if (v.is_null()) return t;
  if (!v.is_object()) return lib::Fail(lib::json::TypeError("", lib::json::KindOf(v), "Trial"));
  for (lib::Error e :
       {lib::json::Read(v, "phase", t.phase), lib::json::Read(v, "starts_on", t.starts_on),
        lib::json::Read(v, "ends_on", t.ends_on), lib::json::Read(v, "total", t.total), ReadOpt(v, "day", t.day),
        lib::json::Read(v, "rated_days", t.rated_days), lib::json::Read(v, "time_zone", t.time_zone),
        ReadOpt(v, "axes", t.axes), ReadOpt(v, "dates", t.dates), ReadOpt(v, "void_dates", t.void_dates),
        ReadOpt(v, "state_today", t.state_today), lib::json::Read(v, "awaiting_guess", t.awaiting_guess),
        ReadOpt(v, "guess_correct", t.guess_correct)}) {
    if (e) return lib::Fail(e);
  }
  // An absent or null list leaves results unset, while [] sets it to an empty vector; TrialJSON
  // keeps the two apart.
  if (const Value* r = lib::json::FindCI(v, "results"); r && !r->is_null()) {
    if (!r->is_array()) return lib::Fail(lib::json::TypeError("results", lib::json::KindOf(*r), "[]TrialDay"));
    std::vector<TrialDay> days;
    for (const Value& d : *r) {
      auto day = DecodeDay(d);
      // One bad day fails the whole record, so a list with days missing is never returned.
      if (!day) return lib::Fail(day.error());
      days.push_back(std::move(*day));
    }
    t.results = std::move(days);
  }
  return t;
}

lib::Result<Trial> FetchTrial(const Client& client, const Call& call) {
  auto resp = client.Do(call, "GET", "/v1/trial", {}, {}, kTrialBodyLimit);
  if (!resp) return lib::Fail(resp.error());
  // Tested ahead of the other statuses because the body of a 404 is ignored, whatever it says.
  if (resp->status == 404) return lib::Fail(lib::Err("this Tessarin Vaela has no test support yet; update it"));
  if (resp->status != 200) {
    std::string_view body = resp->body;
    body = lib::TrimSpace(body.substr(0, kErrorBodyLimit));
    if (body.empty()) return lib::Fail(ServerStatusError(*resp));
    return lib::Fail(lib::Err("Tessarin Vaela: " + std::string(body)));
  }
  // Only the first JSON value counts: {"phase":"running"} followed by other text still decodes.
  auto doc = lib::json::Parse(resp->body, {.first_value_only = true});
  if (!doc) return lib::Fail(doc.error());
  // Must come before DecodeTrial, which would turn null into an empty but successful Trial.
  if (doc->is_null()) return lib::Fail(lib::Err("no test: start one in Tessarin Vaela (Settings \u203a AI \u203a Connect with Vaela)"));
  return DecodeTrial(*doc);
}

}  // namespace vaela
