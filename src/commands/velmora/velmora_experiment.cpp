/*
 * Reads and changes an organization's token experiment over HTTP and builds the commands that do
 * so. Run functions send requests through the table from experimentEffects; its default request
 * finds the sign-in and target, sets a deadline and hands over to experimentHTTP. Answers are
 * decoded into records, then printed as terminal blocks or JSON, while failed requests become
 * coded messages in experimentErr. Commands that change something first require a person at a
 * terminal. A schedule must pass through sealSchedule between decoding and printing. Flag values
 * and the request table live in process-wide statics.
 */
#include "commands/velmora/velmora_experiment.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "account/velmora_target.h"
#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "guard/human.h"
#include "guard/sync.h"
#include "guard/team.h"
#include "lib/deadline.h"
#include "lib/signals.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "lib/zone.h"
#include "platform/platform_api.h"
#include "ui/docs_util.h"
#include "ui/global.h"

namespace velmoracmd {
using namespace cli;

namespace {

namespace json = lib::json;

lib::Error DecodeFailure(std::string_view what) { return lib::Err(fmt::format("unexpected answer: {}", what)); }

// A missing or null key is a success that leaves out as it was, so the caller's default stands. A
// value that is not a string, or a string that is not an RFC 3339 time, is an error.
lib::Error ReadTime(const json::Value& obj, std::string_view key, lib::Time& out) {
  const json::Value* v = json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return DecodeFailure(fmt::format("\"{}\" is not a time", key));
  auto t = lib::ParseRFC3339(v->get<std::string>());
  if (!t) return t.error();
  out = *t;
  return {};
}

lib::Error ReadOptionalTime(const json::Value& obj, std::string_view key, std::optional<lib::Time>& out) {
  const json::Value* v = json::FindCI(obj, key);
  // ReadTime reports success for a missing key too, so absence has to be settled here. Without
  // this check an absent activated_at would be stored as a default time and look like a real one.
  if (v == nullptr || v->is_null()) return {};
  lib::Time t;
  if (lib::Error e = ReadTime(obj, key, t)) return e;
  out = t;
  return {};
}

// The braced list is evaluated in full, left to right, before this function runs. So each read in
// the list takes place even when an earlier one failed, and the error reported is that of the
// first failing field in list order. A decoder that gets an error back must drop its partly filled
// record.
lib::Error FirstError(std::initializer_list<lib::Error> errs) {
  for (const lib::Error& e : errs)
    if (e) return e;
  return {};
}

// An object member that is an object, or null when absent; anything else is an error.
lib::Result<const json::Value*> Member(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return lib::Fail(DecodeFailure(fmt::format("\"{}\" is not an object", key)));
  return v;
}

json::Value TimeJSON(const lib::Time& t) { return lib::FormatRFC3339(t, lib::TimeDigits::kNanos); }

// The calendar day is read in UTC, with no shift to the experiment's zone, because a schedule day
// is a date written as a time. Midnight UTC on 2026-11-03 gives "2026-11-03"; shifted to a zone
// west of UTC it would become the 2nd. The zero padding also matters, since sealSchedule compares
// these strings.
std::string UTCDay(const lib::Time& t) {
  lib::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through whole and
// the locale plays no part.
std::string Upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// What a status from the service says, cleaned before it reaches a terminal.
std::string Shown(std::string_view s) { return platformText(std::string(s)); }

}  // namespace

// ---------------------------------------------------------------------------------
// Records

lib::Result<tokenExperiment> decodeExperiment(const json::Value& v) {
  tokenExperiment e;
  if (!v.is_object()) return lib::Fail(DecodeFailure("the experiment is not an object"));
  // The result has three outcomes: an error when "spec" is present but not an object, a null
  // pointer when it is absent, or the object itself. An absent spec is accepted and leaves the
  // spec fields at their defaults.
  auto spec = Member(v, "spec");
  if (!spec) return lib::Fail(spec.error());
  lib::Error err = FirstError({
      json::Read(v, "id", e.id),
      json::Read(v, "status", e.status),
      json::Read(v, "spec_hash", e.spec_hash),
      ReadTime(v, "created_at", e.created_at),
      ReadOptionalTime(v, "activated_at", e.activated_at),
      ReadOptionalTime(v, "ended_at", e.ended_at),
  });
  // The spec is read only after the outer fields succeeded, so an outer error is never overwritten
  // by the second assignment to err.
  if (!err && *spec) {
    const json::Value& s = **spec;
    err = FirstError({
        json::Read(s, "hypothesis", e.spec.hypothesis),
        json::Read(s, "primary_metric", e.spec.primary_metric),
        ReadTime(s, "start_day", e.spec.start_day),
        json::Read(s, "time_zone", e.spec.time_zone),
        json::Read(s, "working_days", e.spec.working_days),
        json::Read(s, "min_sessions_per_arm", e.spec.min_sessions_per_arm),
        json::Read(s, "min_days_per_arm", e.spec.min_days_per_arm),
        json::Read(s, "wall_time_margin_ratio", e.spec.wall_time_margin_ratio),
    });
  }
  if (err) return lib::Fail(err);
  return e;
}

namespace {

// An absent or null experiment is a valid answer meaning there is none, and leaves out empty. The
// printing code tests that optional to choose its "no experiment" form.
lib::Error ReadExperiment(const json::Value& v, std::optional<tokenExperiment>& out) {
  auto m = Member(v, "experiment");
  if (!m) return m.error();
  if (!*m) return {};
  auto e = decodeExperiment(**m);
  if (!e) return e.error();
  out = std::move(*e);
  return {};
}

}  // namespace

lib::Result<experimentStatusJSON> decodeStatus(const json::Value& v) {
  if (!v.is_object()) return lib::Fail(DecodeFailure("not an object"));
  experimentStatusJSON s;
  if (lib::Error e = FirstError({ReadExperiment(v, s.experiment), json::Read(v, "enrolled", s.enrolled)})) {
    return lib::Fail(e);
  }
  return s;
}

// The service's "remaining_days" goes into sealed, which is a starting count and not the final
// one: sealSchedule adds the days it hides itself.
lib::Result<experimentScheduleJSON> decodeSchedule(const json::Value& v) {
  if (!v.is_object()) return lib::Fail(DecodeFailure("not an object"));
  experimentScheduleJSON s;
  lib::Error err = FirstError({ReadExperiment(v, s.experiment), json::Read(v, "enrolled", s.enrolled),
                               json::Read(v, "today_arm", s.today_arm),
                               json::Read(v, "remaining_days", s.sealed)});
  if (err) return lib::Fail(err);
  // A missing or null list means no days. Once the list exists, one bad entry fails the whole
  // decode, so a caller does not get a schedule with silent gaps.
  if (const json::Value* days = json::FindCI(v, "days"); days && !days->is_null()) {
    if (!days->is_array()) return lib::Fail(DecodeFailure("\"days\" is not a list"));
    for (const json::Value& d : *days) {
      if (!d.is_object()) return lib::Fail(DecodeFailure("a day is not an object"));
      experimentDay day;
      if (lib::Error e = FirstError({ReadTime(d, "day", day.day), json::Read(d, "arm", day.arm)})) return lib::Fail(e);
      s.days.push_back(std::move(day));
    }
  }
  return s;
}

// Writes the same keys that decodeExperiment reads. An empty spec_hash and unset activated_at or
// ended_at are left out; the other keys are written even when the answer lacked them, with the
// record's default value.
json::Value experimentJSON(const tokenExperiment& e) {
  json::Value spec = json::Value::object();
  spec["hypothesis"] = e.spec.hypothesis;
  spec["primary_metric"] = e.spec.primary_metric;
  spec["start_day"] = TimeJSON(e.spec.start_day);
  spec["time_zone"] = e.spec.time_zone;
  spec["working_days"] = e.spec.working_days;
  spec["min_sessions_per_arm"] = e.spec.min_sessions_per_arm;
  spec["min_days_per_arm"] = e.spec.min_days_per_arm;
  spec["wall_time_margin_ratio"] = e.spec.wall_time_margin_ratio;
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["status"] = e.status;
  v["spec"] = std::move(spec);
  if (!e.spec_hash.empty()) v["spec_hash"] = e.spec_hash;
  v["created_at"] = TimeJSON(e.created_at);
  if (e.activated_at) v["activated_at"] = TimeJSON(*e.activated_at);
  if (e.ended_at) v["ended_at"] = TimeJSON(*e.ended_at);
  return v;
}

json::Value statusJSON(const experimentStatusJSON& s) {
  json::Value v = json::Value::object();
  // With no experiment the key stays in the output and holds null, so a script can test one key
  // instead of checking whether it exists.
  v["experiment"] = s.experiment ? experimentJSON(*s.experiment) : json::Value();
  v["enrolled"] = s.enrolled;
  return v;
}

// Prints whatever days the record holds, without a date check of its own. Pass it a schedule that
// has been through sealSchedule; otherwise later arms appear in the output and remaining_days
// leaves them out of its count.
json::Value scheduleJSON(const experimentScheduleJSON& s) {
  json::Value v = json::Value::object();
  v["experiment"] = s.experiment ? experimentJSON(*s.experiment) : json::Value();
  v["enrolled"] = s.enrolled;
  v["today_arm"] = s.today_arm;
  json::Value days = json::Value::array();
  for (const auto& d : s.days) {
    json::Value day = json::Value::object();
    day["day"] = TimeJSON(d.day);
    day["arm"] = d.arm;
    days.push_back(std::move(day));
  }
  v["days"] = std::move(days);
  v["remaining_days"] = s.sealed;
  return v;
}

// ---------------------------------------------------------------------------------
// Requests

std::string experimentHTTPError::Message() const { return fmt::format("{} {}", Status, Msg); }

// The table is built on first use and is not deleted, so it stays usable until the process ends.
// It is returned by mutable reference, which lets a caller swap the terminal check, the request
// function or the clock; code in these commands should reach those three through here and not call
// the defaults directly.
experimentSeams& experimentEffects() {
  static experimentSeams* s = new experimentSeams{
      guard::HumanAtTerminal,
      defaultExperimentDo,
      [] { return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())); },
  };
  return *s;
}

// Sends one request and reports a status outside 200 to 299 as an experimentHTTPError, which
// experimentErr later maps by number. A null body sends neither content nor a Content-Type; a null
// dest means the answer is not decoded. On failure, and on a 204, dest keeps its earlier value. An
// empty client selects httpc::Do.
lib::Error experimentHTTP(std::stop_token stop, const httpc::DoFunc& client, const std::string& token,
                          const std::string& method, const std::string& path, const guard::TeamConfig& target,
                          const std::string* body, json::Value* dest) {
  std::string base = target.API;
  // Paths begin with a slash, so one trailing slash is dropped from the base: "/api/" with "/v1/x"
  // gives "/api/v1/x" and not a double slash.
  if (!base.empty() && base.back() == '/') base.pop_back();
  // The sign-in token goes only where it may: https, or plain http to loopback.
  if (lib::Error e = auth::requireSecureBase(base, "run tessarin guard team join again with an https:// API base")) return e;
  // The organization id becomes a header value, so it is checked before the request is built. Both
  // this check and the one on the base must stay ahead of the send, which carries the bearer
  // token.
  if (lib::Error e = platform::checkHeaderValue(target.Org, "the organization id")) return e;
  httpc::Request req;
  req.method = method;
  req.url = base + path;
  req.headers = {{"Authorization", "Bearer " + token}, {"X-Org-ID", target.Org}, {"Accept", "application/json"}};
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // No limit of its own: the caller's deadline ends the call.
  req.timeout = std::chrono::milliseconds(0);
  req.stop = stop;
  // One byte past the limit tells a cut answer from a whole one.
  req.max_body = kExperimentAnswerLimit + 1;
  // A long body is cut instead of failing the call, so the status can still be examined. For a
  // successful answer the size test further down then decides: exactly kExperimentAnswerLimit
  // bytes pass, one more is refused.
  req.truncate_body = true;
  auto r = client ? client(req) : httpc::Do(req);
  if (!r) return r.error();
  if (r->status < 200 || r->status > 299) {
    std::string_view text = r->body;
    // The error text is shortened first, then trimmed and cleaned, so a large error page cannot
    // flood the terminal. An empty body simply gives an empty message.
    text = text.substr(0, kExperimentErrorBody);
    return experimentHTTPError(r->status, Shown(lib::TrimSpace(text)));
  }
  // No content: done, whatever the caller wanted decoded.
  if (dest == nullptr || r->status == 204) return {};
  // This has to come before parsing: a cut body would otherwise be reported as broken JSON, which
  // hides the real cause. It follows the early return above, so size does not matter when nothing
  // is decoded.
  if (r->body.size() > kExperimentAnswerLimit) return lib::Err("Velmora's answer is larger than 1 MiB");
  auto v = json::Parse(r->body, {.first_value_only = true});
  if (!v) return lib::WrapWith("Velmora's answer is not JSON", v.error());
  *dest = std::move(*v);
  return {};
}

// The default request function of experimentEffects. It resolves the organization's target first,
// then lets the token manager supply the token for experimentHTTP.
lib::Error defaultExperimentDo(std::stop_token stop, const std::string& method, const std::string& path,
                               const std::string* body, json::Value* dest) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  // Uses the same error type and status a refusing service would produce, so experimentErr gives
  // the one "Not signed in" message for both and no network call is made.
  if (!m.IsLoggedIn()) return experimentHTTPError(401, "not signed in");
  // One deadline covers the target lookup and the request together, so a slow lookup leaves less
  // time for the call. It is also tied to the caller's stop token. The request itself has no
  // timeout, so its limit comes from passing on limit.Token(), not the original stop.
  lib::Deadline limit(stop, kExperimentCallLimit);
  auto target = account::velmoraTarget(limit.Token(), m);
  if (!target) return target.error();
  return m.AuthenticatedRequest(limit.Token(), [&](const std::string& token) {
    return experimentHTTP(limit.Token(), httpc::DoFunc(), token, method, path, *target, body, dest);
  });
}

// Turns a failure into the error a user sees. The action must be a phrase that reads well after
// "could not" and "refused to", such as "read the experiment". The admin flag only adds a hint to
// a 403; it grants and checks nothing. The tests run from specific to general, and the last return
// takes whatever is left.
lib::Error experimentErr(const std::string& action, const lib::Error& err, bool admin) {
  if (!err) return {};
  // Any status the service answered with is settled inside this block, because the default case
  // returns too. The code below therefore sees only failures without an HTTP status from
  // experimentHTTP.
  if (const auto* h = err.As<experimentHTTPError>()) {
    const std::string& msg = h->Msg;
    switch (h->Status) {
      case 400:
        return NewUserError("KQ-EXP-006", "Velmora rejected the request: " + msg);
      case 401:
        return NewUserError("KQ-AUTH-001", "Not signed in.").WithHint("run tessarin login, then retry");
      case 403: {
        CLIError e = NewUserError("KQ-EXP-003", "Velmora refused to " + action + ".").WithDetail(msg);
        if (admin) e = e.WithHint("registering, activating and cancelling need an admin who manages integrations");
        return e;
      }
      case 404:
        return NewUserError("KQ-EXP-004", "No such experiment in your organization.")
            .WithDetail(msg)
            .WithHint("see the current one with tessarin velmora experiment status");
      case 409:
        return NewUserError("KQ-EXP-005", "Velmora could not " + action + ": " + msg);
      case 503:
        return NewServerError("KQ-EXP-007", "Token efficiency is not available on this Velmora.").WithDetail(msg);
      default:
        return NewServerError("KQ-EXP-001", fmt::format("Velmora could not {} ({}).", action, h->Status)).WithDetail(msg);
    }
  }
  if (guard::IsSyncAuthError(err)) {
    return NewUserError("KQ-AUTH-001", "Not signed in.").WithHint("run tessarin login, then retry").WithCause(err);
  }
  // An error that already carries a code and wording for the user is passed on as it is. Without
  // this line it would be wrapped in the general KQ-EXP-001 message at the end.
  if (IsCLIError(err)) return err;
  // A refresh refused for plain http: nothing was sent.
  if (lib::Error e = auth::insecureAPIError(err)) return e;
  return NewServerError("KQ-EXP-001", "Couldn't reach Velmora to " + action + ".").WithCause(err);
}

namespace {

// Errors leave here already worded by experimentErr, so callers return them unchanged and do not
// wrap them a second time.
lib::Result<experimentStatusJSON> FetchStatus(std::stop_token stop) {
  json::Value answer;
  if (lib::Error e = experimentEffects().request(stop, "GET", "/v1/token-efficiency/experiment", nullptr, &answer)) {
    return lib::Fail(experimentErr("read the experiment", e, false));
  }
  auto s = decodeStatus(answer);
  if (!s) return lib::Fail(experimentErr("read the experiment", s.error(), false));
  return s;
}

}  // namespace

// A given flag is used as it stands, with no request and no check that the experiment exists; the
// service judges it in the call that follows. Without a flag this costs one extra request.
lib::Result<std::string> experimentID(std::stop_token stop, const std::string& flag) {
  if (!flag.empty()) return flag;
  auto s = FetchStatus(stop);
  if (!s) return lib::Fail(s.error());
  // The status answer can also hold an experiment that has ended, so having one is not enough.
  // Only "draft" and "active" count as open; any other status gives the same error as no
  // experiment.
  if (s->experiment && (s->experiment->status == "draft" || s->experiment->status == "active")) {
    return s->experiment->id;
  }
  return lib::Fail(NewUserError("KQ-EXP-004", "Your organization has no open token experiment.")
                       .WithHint("an admin registers one with tessarin velmora experiment register"));
}

// ---------------------------------------------------------------------------------
// Schedule and documents

experimentScheduleJSON sealSchedule(experimentScheduleJSON s, const lib::Time& now) {
  lib::Zone zone;
  if (s.experiment) {
    std::string_view name = lib::TrimSpace(s.experiment->spec.time_zone);
    if (!name.empty()) {
      // A zone that cannot be loaded (or a name that is not one) leaves UTC.
      if (auto z = lib::LoadZone(name)) zone = std::move(*z);
    }
  }
  // The offset is looked up for this very instant, so daylight saving time is respected. At 23:30
  // UTC on 2 November 2026, Berlin is one hour ahead and already at 00:30 on the 3rd, so the day
  // dated 2026-11-03 is shown; with UTC it would still be sealed.
  lib::CivilTime local = now.In(std::chrono::seconds(zone.OffsetAt(now.UnixSeconds()))).Civil();
  std::string today = fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
  std::vector<experimentDay> shown;
  for (auto& d : s.days) {
    // Both sides are zero-padded year-month-day strings, so comparing text gives date order.
    // Changing either format alone would break the split.
    if (UTCDay(d.day) <= today) {
      shown.push_back(std::move(d));
    } else {
      ++s.sealed;
    }
  }
  s.days = std::move(shown);
  return s;
}

std::string experimentPeriod(const tokenExperiment& e) {
  std::string tz(lib::TrimSpace(e.spec.time_zone));
  // Names UTC for a blank zone, which matches the fallback in sealSchedule, so the printed zone is
  // the one the days are counted in.
  if (tz.empty()) tz = "UTC";
  return fmt::format("from {} ({}), {} working days", UTCDay(e.spec.start_day), Shown(tz), e.spec.working_days);
}

std::vector<ui::Block> statusDoc(const experimentStatusJSON& s) {
  if (!s.experiment) {
    return {ui::Status{ui::Level::None, "No token experiment", "in your organization"},
            ui::Hint{"An admin registers one with tessarin velmora experiment register."}};
  }
  const tokenExperiment& e = *s.experiment;
  // A draft is informational, an active experiment is OK, and any other status, including one this
  // code does not know, gets no level.
  ui::Level level = e.status == "draft" ? ui::Level::Info : e.status == "active" ? ui::Level::OK : ui::Level::None;
  ui::Section sec;
  sec.rows.push_back({.label = "ID", .value = Shown(e.id)});
  sec.rows.push_back({.label = "Period", .value = experimentPeriod(e)});
  if (!e.spec.hypothesis.empty()) sec.rows.push_back({.label = "Hypothesis", .value = Shown(e.spec.hypothesis)});
  sec.rows.push_back({.label = "Minimums",
                      .value = fmt::format("{} sessions and {} days per arm, wall-time margin {:.2f}",
                                           e.spec.min_sessions_per_arm, e.spec.min_days_per_arm,
                                           e.spec.wall_time_margin_ratio)});
  ui::Row you{.label = "You"};
  // Enrolment is tested before status, so an enrolled member sees the schedule and withdraw advice
  // in a draft as well. The advice to enrol appears only for a draft, since enrolment is offered
  // before the start.
  if (s.enrolled) {
    you.value =
        "enrolled: tessarin velmora experiment schedule shows your days; leave any time with tessarin velmora "
        "experiment withdraw";
    you.mark = ui::Level::OK;
    you.has_mark = true;
  } else if (e.status == "draft") {
    you.value = "not enrolled: take part with tessarin velmora experiment enroll";
  } else {
    you.value = "not enrolled";
  }
  sec.rows.push_back(std::move(you));
  return {ui::Status{level, "Token experiment " + Shown(e.status), ""}, std::move(sec)};
}

std::vector<ui::Block> scheduleDoc(const experimentScheduleJSON& s) {
  if (!s.experiment) return {ui::Status{ui::Level::None, "No token experiment", "in your organization"}};
  ui::Status head{ui::Level::Info, "Token experiment " + Shown(s.experiment->status), ""};
  // Both conditions are needed: if the answer still lists days for someone who is not enrolled,
  // those days are shown instead of this message.
  if (!s.enrolled && s.days.empty()) {
    return {head, ui::Para{.text = "You are not enrolled, so you have no schedule.", .muted = true}};
  }
  ui::Section sec;
  if (!s.today_arm.empty()) {
    sec.rows.push_back({.label = "Today", .value = "Velmora " + Upper(Shown(s.today_arm)), .strong = true});
  }
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (const auto& d : s.days) {
    // Rounding down to whole days works in UTC, like UTCDay in the same row, so weekday and date
    // agree. The weekday encoding counts from Sunday as 0, which fixes the order of kWeekdays: 2
    // November 2026 encodes as 1 and prints "Mon".
    auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{d.day.UnixSeconds()}});
    unsigned wd = std::chrono::weekday{days}.c_encoding();
    sec.rows.push_back({.label = fmt::format("{} {}", kWeekdays[wd], UTCDay(d.day)), .value = Upper(Shown(d.arm))});
  }
  sec.rows.push_back(
      {.label = "Sealed",
       .value = fmt::format("{} later day(s), each shown on the day so nobody can plan work around an arm", s.sealed)});
  return {head, std::move(sec)};
}

std::vector<ui::Block> enrollDoc(const json::Value&) {
  return {ui::Outcome{ui::Level::OK, "You are enrolled", ""},
          ui::Para{.text = "Your schedule is drawn when the experiment starts. Check it with tessarin velmora experiment "
                           "schedule; leave with tessarin velmora experiment withdraw.",
                   .muted = true}};
}

std::vector<ui::Block> withdrawDoc(const json::Value&) {
  return {ui::Outcome{ui::Level::OK, "You have withdrawn", "Velmora is back to normal for you now"}};
}

std::vector<ui::Block> activateDoc(const json::Value& answer) {
  long long n = 0;
  // A missing or non-numeric count is reported as 0 instead of failing, because the activation has
  // already succeeded by then. The value is read as a double and must be finite and below 9e18 in
  // size before the cast, since converting a double outside the range of long long is undefined.
  // So 12.9 becomes 12 and 1e300 becomes 0.
  if (const json::Value* p = json::FindCI(answer, "participants"); p && p->is_number()) {
    double d = p->get<double>();
    // A fraction is cut off; what no count can be stays 0.
    if (std::isfinite(d) && std::fabs(d) < 9e18) n = static_cast<long long>(std::trunc(d));
  }
  return {ui::Outcome{ui::Level::OK, "The experiment is active", lib::plural(n, "participant", "participants")},
          ui::Para{.text = "Each participant sees only past days and today.", .muted = true}};
}

std::vector<ui::Block> cancelDoc(const json::Value&) {
  return {ui::Outcome{ui::Level::OK, "The experiment is cancelled", "Velmora is back to normal for everyone"}};
}

// Percent-encodes each byte outside the unreserved URL characters, so a slash or question mark in
// an ID cannot start a new segment or a query. For example "a/b 1" becomes "a%2Fb%201". It works
// byte by byte, so "é" in UTF-8 becomes "%C3%A9".
std::string escapePathSegment(std::string_view s) {
  std::string out;
  // The unsigned type is needed for bytes above 127: as a signed char they would be negative and
  // would not format as two hex digits.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool validDay(std::string_view s) {
  // The length is tested first, which keeps the fixed indexes in range. An empty string fails
  // here, so a blank start day is refused as well.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Each remaining position must be a digit, so the std::stoi calls below cannot throw or accept a
  // sign or space.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (s[i] < '0' || s[i] > '9') return false;
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  // The calendar check catches well-formed text that is no date: 2026-02-29 fails because 2026 is
  // not a leap year, while 2028-02-29 passes. Whether the day lies in the future is not tested
  // here.
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

// ---------------------------------------------------------------------------------
// Commands

namespace {

// The zeros are only placeholders for flags that were not given. RunRegister decides by whether a
// flag was set, not by its value, so they are not sent as defaults.
struct RegisterFlags {
  std::string hypothesis, start_day, time_zone;
  std::int64_t working_days = 0, min_sessions = 0, min_days = 0;
  double ratio = 0;
};
RegisterFlags& RegisterOpts() {
  static RegisterFlags* f = new RegisterFlags();
  return *f;
}
// The --id flags of the enroll, withdraw, activate and cancel commands are all bound to this one
// string, which is why it needs a lifetime longer than any of them.
std::string& ExperimentIDFlag() {
  static std::string* s = new std::string();
  return *s;
}

// Takes both forms of one result and prints just one. In JSON mode the current UI prints the value
// if there is one; otherwise indented text and a newline go to the command's output.
lib::Error PrintResult(lib::cmd::Command& c, const json::Value& v, const std::vector<ui::Block>& doc) {
  if (Opts().format == "json") {
    if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    return c.OutOrStdout().Write(json::Dump(v, json::kIndented) + "\n");
  }
  return ui::emit(c.OutOrStdout(), doc);
}

lib::Error RunStatus(lib::cmd::Command& c, const lib::cmd::Args&) {
  // The watcher must live as long as the request, since its token is what lets an interrupt stop
  // the call.
  lib::InterruptWatcher interrupt;
  auto s = FetchStatus(interrupt.Token());
  if (!s) return s.error();
  return PrintResult(c, statusJSON(*s), statusDoc(*s));
}

lib::Error RunSchedule(lib::cmd::Command& c, const lib::cmd::Args&) {
  lib::InterruptWatcher interrupt;
  json::Value answer;
  const std::string action = "read your schedule";
  if (lib::Error e =
          experimentEffects().request(interrupt.Token(), "GET", "/v1/token-efficiency/me/schedule", nullptr, &answer)) {
    return experimentErr(action, e, false);
  }
  auto s = decodeSchedule(answer);
  if (!s) return experimentErr(action, s.error(), false);
  // Sealing happens once, before either form is built, so --json hides later arms just as the
  // terminal view does. Building JSON from the decoded record instead would expose any later days
  // the answer contained.
  experimentScheduleJSON sealed = sealSchedule(std::move(*s), experimentEffects().clock());
  return PrintResult(c, scheduleJSON(sealed), scheduleDoc(sealed));
}

lib::Error RunRegister(lib::cmd::Command& c, const lib::cmd::Args&) {
  if (lib::Error e = rejectJSON(c)) return e;
  // The terminal check comes before the flags are examined and before anything is sent.
  if (!experimentEffects().human_at_terminal()) {
    return NewUserError("KQ-EXP-008", "Only you can register an experiment, at an interactive terminal.")
        .WithHint("run it yourself in a terminal outside the agent");
  }
  const RegisterFlags& f = RegisterOpts();
  if (!validDay(f.start_day)) {
    UsageError u("--start-day must be a date like 2026-11-02");
    u.usageOf = &c;
    return u;
  }
  lib::cmd::FlagSet& fs = c.LocalFlagsOwn();
  json::Map body{{"start_day", f.start_day}};
  // Only flags the user typed go into the body, so the service can apply its own defaults to the
  // rest. An explicit --working-days 0 is sent as 0 and left to the service to judge, while
  // leaving the flag out sends no key.
  if (fs.Changed("hypothesis")) body["hypothesis"] = f.hypothesis;
  if (fs.Changed("time-zone")) body["time_zone"] = f.time_zone;
  if (fs.Changed("working-days")) body["working_days"] = f.working_days;
  if (fs.Changed("min-sessions-per-arm")) body["min_sessions_per_arm"] = f.min_sessions;
  if (fs.Changed("min-days-per-arm")) body["min_days_per_arm"] = f.min_days;
  if (fs.Changed("wall-time-margin-ratio")) body["wall_time_margin_ratio"] = f.ratio;
  // NaN and infinity have no JSON form, so a ratio of that kind ends here as a usage error before
  // any request is made.
  auto text = json::Write(json::FromMap(std::move(body)), json::kCompact);
  if (!text) return UsageError("--wall-time-margin-ratio must be a number");
  lib::InterruptWatcher interrupt;
  json::Value answer;
  const std::string action = "register the experiment";
  if (lib::Error e =
          experimentEffects().request(interrupt.Token(), "POST", "/v1/token-efficiency/experiment", &*text, &answer)) {
    return experimentErr(action, e, true);
  }
  // A 204 leaves the answer null. It is decoded as an empty object, so a registration the service
  // accepted without content is not reported as a failure.
  auto e = decodeExperiment(answer.is_null() ? json::Value::object() : answer);
  if (!e) return experimentErr(action, e.error(), true);
  ui::Section sec;
  sec.rows.push_back({.label = "ID", .value = Shown(e->id)});
  sec.rows.push_back({.label = "Period", .value = experimentPeriod(*e)});
  sec.rows.push_back({.label = "Members", .value = "enrol with tessarin velmora experiment enroll"});
  sec.rows.push_back({.label = "You",
                      .value = "start it with tessarin velmora experiment activate before " + UTCDay(e->spec.start_day)});
  return ui::emit(c.OutOrStdout(), {ui::Outcome{ui::Level::OK, "Registered a draft experiment", ""}, std::move(sec)});
}

using ResultDoc = std::vector<ui::Block> (*)(const json::Value&);

// Builds the run function shared by the four action commands. The action string does three jobs:
// it is the subcommand name, the last segment of the request path, and the verb in the messages.
// Renaming a subcommand therefore also changes the address it posts to. The arguments are captured
// by value because the returned function outlives this call.
lib::cmd::Command::RunFn experimentActionCmd(std::string action, bool admin, ResultDoc doc) {
  return [action, admin, doc](lib::cmd::Command& c, const lib::cmd::Args&) -> lib::Error {
    if (lib::Error e = rejectJSON(c)) return e;
    if (!experimentEffects().human_at_terminal()) {
      return NewUserError("KQ-EXP-008", "Only you can " + action + ", at an interactive terminal.")
          .WithDetail("It changes who the experiment runs on, so an agent's shell cannot do it, even with "
                      "TESSARIN_AGENT=0.")
          .WithHint("run it yourself in a terminal outside the agent");
    }
    lib::InterruptWatcher interrupt;
    // This may make a status request of its own, so it runs after the terminal check, and one
    // interrupt token covers both calls. Its error is already worded for the user and is returned
    // as it is.
    auto id = experimentID(interrupt.Token(), ExperimentIDFlag());
    if (!id) return id.error();
    const std::string body = "{}";
    json::Value answer;
    // The ID can come straight from the flag, so it is escaped. An ID of "exp 1" with enroll gives
    // a path ending in "/experiment/exp%201/enroll".
    std::string path = "/v1/token-efficiency/experiment/" + escapePathSegment(*id) + "/" + action;
    if (lib::Error e = experimentEffects().request(interrupt.Token(), "POST", path, &body, &answer)) {
      return experimentErr(action, e, admin);
    }
    // Null is allowed because an answer without content is a success. Any other non-object is
    // refused before doc sees it.
    if (!answer.is_null() && !answer.is_object()) {
      return experimentErr(action, lib::Err("unexpected answer: not an object"), admin);
    }
    return ui::emit(c.OutOrStdout(), doc(answer));
  };
}

// Gives each subcommand the same shape, including the rule that it takes no positional arguments:
// an ID is passed with --id, not as a bare word.
std::unique_ptr<lib::cmd::Command> Leaf(const char* name, const char* short_help, std::string long_help,
                                        std::string example, lib::cmd::Command::RunFn run) {
  auto c = std::make_unique<lib::cmd::Command>(name, short_help);
  c->long_help = std::move(long_help);
  c->example = std::move(example);
  c->args = lib::cmd::NoArgs();
  c->run = std::move(run);
  return c;
}

}  // namespace

// Assembles the group and returns ownership of it; each subcommand is moved into the group at the
// end, so its pointer must not be used after that. Flags are bound to the statics above, which the
// run functions read later.
std::unique_ptr<lib::cmd::Command> newExperimentCmd() {
  auto g = std::make_unique<lib::cmd::Command>("experiment", "Take part in the token-efficiency experiment");
  g->long_help =
      "Your organization can run a pre-registered ON/OFF experiment that tests whether Claude Code sessions use\n"
      "fewer tokens on days Velmora is available. Each enrolled member gets a sealed random schedule of working\n"
      "days, half ON and half OFF; on OFF days Velmora lists no tools to your agents and the intent check adds\n"
      "nothing.\n\n"
      "Members check the experiment, see their own past days, and enrol or withdraw; an admin registers,\n"
      "activates and cancels it. Token counts come from tessarin velmora telemetry on. Every subcommand uses\n"
      "your sign-in (tessarin login).";
  g->example =
      "  # Is there an experiment, and am I in it?\n  tessarin velmora experiment status\n"
      "  # Take part\n  tessarin velmora experiment enroll\n"
      "  # My days so far\n  tessarin velmora experiment schedule";

  auto status = Leaf("status", "Show your organization's token experiment",
                     "Shows your organization's open (or latest ended) token experiment: its status, period,\n"
                     "hypothesis and minimums, and whether you are enrolled. It never shows who else is.\n"
                     "With --json it prints the answer as an object.",
                     "  tessarin velmora experiment status\n  tessarin velmora experiment status --json", RunStatus);
  // Only status and schedule carry this annotation, because they print through PrintResult. The
  // other subcommands call rejectJSON, so a command that gains JSON output needs both places
  // changed.
  status->annotations["supports_json"] = "true";
  auto schedule = Leaf("schedule", "Show your experiment days so far",
                       "Shows your own arm (ON or OFF) for each past day and today. Later days stay sealed:\n"
                       "Velmora does not send them, only their number is shown, so nobody can move hard work\n"
                       "onto a chosen arm. With --json the same as an object, where remaining_days is the\n"
                       "sealed count.",
                       "  tessarin velmora experiment schedule\n  tessarin velmora experiment schedule --json",
                       RunSchedule);
  schedule->annotations["supports_json"] = "true";

  auto action = [](const char* name, const char* short_help, const char* long_help, const char* example, bool admin,
                   ResultDoc doc) {
    // The name is passed twice, once for the command line and once as the action in the request
    // path, which keeps the two equal. The admin flag here only affects the hint after a refusal;
    // the service decides who may act.
    auto c = Leaf(name, short_help, long_help, example, experimentActionCmd(name, admin, doc));
    c->LocalFlagsOwn().String(&ExperimentIDFlag(), "id", "", "",
                              "Experiment ID (default: your organization's open experiment)");
    return c;
  };
  auto enroll = action(
      "enroll", "Take part in the token experiment",
      "Enrols you in your organization's draft token experiment. When an admin\n"
      "activates it, Velmora draws your sealed random schedule: half your working days\n"
      "ON, half OFF. On OFF days Velmora lists no tools to your agents and the intent\n"
      "check adds nothing. You see each day's arm only on the day. Withdraw any time.\n"
      "Only you can enrol, at a terminal, before the experiment starts.",
      "  # Enrol in the open experiment\n  tessarin velmora experiment enroll", false, enrollDoc);
  auto withdraw = action("withdraw", "Leave the token experiment",
                         "Withdraws you from your organization's token experiment, at any time. Your\n"
                         "schedule is deleted, Velmora is back to normal for you at once, and your\n"
                         "sessions stop counting toward the comparison. Only you can withdraw, at a\n"
                         "terminal.",
                         "  # Leave the experiment\n  tessarin velmora experiment withdraw", false, withdrawDoc);

  auto reg = Leaf("register", "Register a draft token experiment (admin)",
                  "Registers a draft token experiment for your organization (POST /v1/token-efficiency/experiment).\n"
                  "Members can enrol until it is activated. Unset fields take the registered defaults: 10 working\n"
                  "days, 5 sessions and 3 days per arm, wall-time margin 1.10, time zone UTC. The primary measure\n"
                  "is fixed. start_day must be after today in the time zone. Needs an admin who manages\n"
                  "integrations, at a terminal.",
                  "  # Ten working days from 2 November, Berlin time\n"
                  "  tessarin velmora experiment register --start-day 2026-11-02 --time-zone Europe/Berlin\n"
                  "  # Twenty days, with the hypothesis on record\n"
                  "  tessarin velmora experiment register --start-day 2026-11-02 --working-days 20 --hypothesis \"up "
                  "to 15% fewer tokens\"",
                  RunRegister);
  RegisterFlags& rf = RegisterOpts();
  lib::cmd::FlagSet& fs = reg->LocalFlagsOwn();
  fs.String(&rf.hypothesis, "hypothesis", "", "", "What you expect, in words (recorded with the registration)");
  // The annotation marks the flag as required for the command library. RunRegister still validates
  // the value, because a flag can be given and be blank or malformed.
  fs.String(&rf.start_day, "start-day", "", "", "First day, YYYY-MM-DD, after today in the time zone (required)")
      .annotations["cobra_annotation_bash_completion_one_required_flag"] = {"true"};
  fs.String(&rf.time_zone, "time-zone", "", "", "IANA time zone where days begin, such as Europe/Berlin (default UTC)");
  // The registered default is 0 while the help text names 10, the value the service fills in when
  // the key is missing. The same holds for the numeric flags below, so a changed service default
  // means changing these texts and the long help, not the zeros.
  fs.Int64(&rf.working_days, "working-days", "", 0, "Working days, even, 10 to 60 (default 10)");
  fs.Int64(&rf.min_sessions, "min-sessions-per-arm", "", 0, "Sessions a participant needs per arm to count (default 5)");
  fs.Int64(&rf.min_days, "min-days-per-arm", "", 0, "Days a participant needs per arm to count (default 3)");
  fs.Float64(&rf.ratio, "wall-time-margin-ratio", "", 0,
             "Largest ON/OFF session wall-time ratio that is not slower, above 1 and at most 1.5 (default 1.10)");

  auto activate = action("activate", "Start the token experiment (admin)",
                         "Locks the draft experiment's registration and draws each enrolled member's\n"
                         "sealed random schedule. Velmora refuses when fewer members than the cohort\n"
                         "floor are enrolled, when start_day has passed, or when an enrolled member is in\n"
                         "the Gate 3 directive trial during the period. Needs an admin who manages\n"
                         "integrations, at a terminal.",
                         "  # Start the open draft\n  tessarin velmora experiment activate", true, activateDoc);
  auto cancel = action("cancel", "Cancel the token experiment (admin)",
                       "Cancels the draft or active experiment. Gating stops at once for everyone\n"
                       "and the comparison is not reported. Changing the registration means\n"
                       "cancelling and registering a new one. Needs an admin who manages integrations,\n"
                       "at a terminal.",
                       "  # Cancel the open experiment\n  tessarin velmora experiment cancel", true, cancelDoc);

  g->Add(std::move(status));
  g->Add(std::move(schedule));
  g->Add(std::move(enroll));
  g->Add(std::move(withdraw));
  g->Add(std::move(reg));
  g->Add(std::move(activate));
  g->Add(std::move(cancel));
  return g;
}

}  // namespace velmoracmd
