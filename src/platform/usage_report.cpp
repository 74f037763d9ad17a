/*
 * Fetches an organisation's usage from the billing API and builds two results in one pass: a JSON
 * record for output and the usageJSON that the usage document is made from. fetchUsageReport signs
 * in, settles which org to ask for, then makes three calls for the overview, entitlements and Orvi
 * usage. The overview is required, while the other two may be missing without failing the report,
 * unless a period was requested for Orvi. The helpers read typed members, write them to the JSON
 * and copy the part the document needs. Billing errors pass through mapBillingErr to become
 * messages with a code and a hint.
 */
#include "platform/usage_report.h"

#include <fmt/format.h>

#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "billing/client.h"
#include "lib/coded.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "ui/redact.h"

namespace platform {

// Its own name: a unity neighbour brings the scenario value into this namespace.
using usageRaw = lib::json::Value;

// The order of the tests matters: no error, then a refusal before sending, then an HTTP answer by
// status, and last the errors that carry no status, which become transient.
lib::Error mapBillingErr(const lib::Error& err) {
  if (!err) return {};
  // Refused before sending: not a network failure, and retrying does not help.
  if (lib::Error e = auth::insecureAPIError(err)) return e;
  // An APIError means that the server answered, so the status chooses the message. The response
  // body is reduced to a detail text first.
  if (const auto* a = err.As<billing::APIError>()) {
    std::string detail = ui::APIDetail(a->Status, a->Body);
    if (a->Status == 401) return lib::NewUserError("KQ-AUTH-001", "Not signed in, or the session expired.").WithHint("tessarin login");
    if (a->Status == 403) {
      return lib::NewUserError("KQ-USAGE-403", "Not allowed to read usage for this org.")
          .WithDetail(detail)
          .WithHint("Confirm you're a member of the org, then retry.");
    }
    if (a->Status == 404) {
      return lib::NewUserError("KQ-USAGE-404", "Usage endpoint not found.")
          .WithDetail(detail)
          .WithHint("Check TESSARIN_API_URL and that billing is routed at /billing/v1");
    }
    // Statuses without a message of their own show the number, for example "(HTTP 500)".
    return lib::NewUserError("KQ-USAGE-002", fmt::format("Billing API request failed (HTTP {}).", a->Status)).WithDetail(detail);
  }
  // The original error stays attached as the cause, while the visible detail goes through SafeErr.
  return lib::NewTransientError("KQ-NET-001", "Couldn't reach the billing service.")
      .WithDetail(ui::SafeErr(err))
      .WithHint("check your network, then run tessarin usage again")
      .WithCause(err);
}

namespace {

// The member as the type the report holds, or the failure to read it.
template <class T>
lib::Result<T> usageGet(const usageRaw& obj, std::string_view key) {
  // Value-initialised, so a member that Read leaves untouched without an error comes back as "", 0
  // or false.
  T out{};
  if (lib::Error e = lib::json::Read(obj, key, out)) return lib::Fail(lib::WrapWith("decode billing response", e));
  return out;
}

// Declares var in the surrounding scope, or returns the failure from the enclosing function, which
// must therefore return a lib::Result. It expands to several statements, so it needs a braced
// body, and a name can be used once per scope; loops get a fresh scope on each pass.
#define USAGE_TRY_GET(var, T, obj, key) \
  auto var##_r = usageGet<T>(obj, key);  \
  if (!var##_r) return lib::Fail(var##_r.error()); \
  T var = *var##_r

// Treats a non-object, a missing member and an explicit null alike, as nullptr. The pointer leads
// into obj, which must outlive it.
const usageRaw* usageMember(const usageRaw& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const usageRaw* v = lib::json::FindCI(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// Gives an empty string for a time that was not sent, so that callers have one thing to test. Text
// that is present but malformed is a failure.
lib::Result<std::string> usageTime(const usageRaw& obj, std::string_view key) {
  USAGE_TRY_GET(s, std::string, obj, key);
  if (s.empty()) return std::string();
  auto t = lib::ParseRFC3339(s);
  if (!t) return lib::Fail(lib::WrapWith("decode billing response", t.error()));
  // A zero time stands for "not set" and is treated like an empty one.
  if (t->IsZero()) return std::string();
  // Times are normalised to UTC, so the document shows UTC dates: 2026-06-01T01:00:00+02:00 is
  // 23:00 on May 31.
  return lib::FormatRFC3339(t->UTC(), lib::TimeDigits::kNanos);
}

// A report record of the overview: the fields in their order, empty ones left out where
// the record says so.
lib::Result<usageRaw> usagePlan(const usageRaw& o) {
  usageRaw p = usageRaw::object();
  // All three go into the JSON; the document later takes the tier and name.
  for (const char* k : {"id", "tier", "name"}) {
    USAGE_TRY_GET(v, std::string, o, k);
    p[k] = v;
  }
  return p;
}

// Returns the JSON and fills doc along the way. A failure can leave doc half filled, so the caller
// must discard it, as fetchUsageReport does by returning the error.
lib::Result<usageRaw> usageCost(const usageRaw& o, usageJSON::CostInfo& doc) {
  usageRaw c = usageRaw::object();
  for (const char* k : {"base_price_cents", "period_overage_cents", "period_total_cents", "credits_applied_cents",
                        "amount_due_cents"}) {
    USAGE_TRY_GET(v, std::int64_t, o, k);
    c[k] = v;
  }
  // The loop above has stored all five keys or returned, so reading them back here finds an
  // integer under each name.
  doc.AmountDueCents = c["amount_due_cents"].get<std::int64_t>();
  doc.PeriodOverageCents = c["period_overage_cents"].get<std::int64_t>();
  doc.CreditsAppliedCents = c["credits_applied_cents"].get<std::int64_t>();
  const usageRaw* lines = usageMember(o, "lines");
  if (!lines) {
    // Missing lines are written as null, which stays distinct from an empty list sent by the
    // server.
    c["lines"] = nullptr;
    return c;
  }
  if (!lines->is_array()) return lib::Fail(lib::Err("decode billing response: lines is not a list"));
  usageRaw out = usageRaw::array();
  for (const usageRaw& l : *lines) {
    usageRaw r = usageRaw::object();
    USAGE_TRY_GET(metric, std::string, l, "metric_name");
    USAGE_TRY_GET(display, std::string, l, "display_name");
    USAGE_TRY_GET(unit, std::string, l, "unit");
    r["metric_name"] = metric;
    // An empty display name or unit is left out of the JSON, while the document's copy keeps the
    // empty string and picks its own fallback.
    if (!display.empty()) r["display_name"] = display;
    if (!unit.empty()) r["unit"] = unit;
    // Filled by position: metric, display name, unit. The two amounts follow once the loop below
    // has read them.
    usageJSON::CostLine dl{metric, display, unit};
    for (const char* k : {"used_units", "included_units", "overage_units"}) {
      USAGE_TRY_GET(v, double, l, k);
      r[k] = v;
    }
    dl.UsedUnits = r["used_units"].get<double>();
    dl.IncludedUnits = r["included_units"].get<double>();
    // The overage units and cents stay in the JSON; the document's line has no field for them.
    USAGE_TRY_GET(cents, std::int64_t, l, "overage_cents");
    r["overage_cents"] = cents;
    doc.Lines.push_back(dl);
    out.push_back(std::move(r));
  }
  c["lines"] = std::move(out);
  return c;
}

// Works like usageCost, with one JSON record and one document line per entry. A value that is not
// a list is a failure rather than an empty result.
lib::Result<usageRaw> usageStructure(const usageRaw& arr, std::vector<usageJSON::LimitLine>& doc) {
  usageRaw out = usageRaw::array();
  if (!arr.is_array()) return lib::Fail(lib::Err("decode billing response: structure is not a list"));
  for (const usageRaw& l : arr) {
    usageRaw r = usageRaw::object();
    USAGE_TRY_GET(resource, std::string, l, "resource");
    USAGE_TRY_GET(display, std::string, l, "display_name");
    USAGE_TRY_GET(used, std::int64_t, l, "used");
    USAGE_TRY_GET(limit, int, l, "limit");
    USAGE_TRY_GET(unlimited, bool, l, "unlimited");
    r["resource"] = resource;
    r["display_name"] = display;
    r["used"] = used;
    r["limit"] = limit;
    r["unlimited"] = unlimited;
    // The percentage is written only if the server sent one, so a reader of the JSON can tell a
    // missing value from 0. The pointer answers whether it exists; the typed read gives the value.
    if (const usageRaw* pct = usageMember(l, "percentage")) {
      USAGE_TRY_GET(p, double, l, "percentage");
      (void)pct;
      r["percentage"] = p;
    }
    USAGE_TRY_GET(at_limit, bool, l, "at_limit");
    USAGE_TRY_GET(status, std::string, l, "status");
    r["at_limit"] = at_limit;
    r["status"] = status;
    // By position: resource, display name, used, limit, unlimited. The percentage and status
    // members are for the JSON alone.
    doc.push_back({resource, display, used, limit, unlimited});
    out.push_back(std::move(r));
  }
  return out;
}

// Fills doc as it goes, like usageCost, so doc is to be used only when the result is a success.
lib::Result<usageRaw> usageOrvi(const usageRaw& o, usageJSON::OrviUsage& doc) {
  usageRaw r = usageRaw::object();
  for (const char* k : {"event_type", "org_id", "period", "plan_tier"}) {
    USAGE_TRY_GET(v, std::string, o, k);
    r[k] = v;
  }
  doc.Period = r["period"].get<std::string>();
  usageRaw summary = usageRaw::object();
  const usageRaw* s = usageMember(o, "summary");
  usageRaw empty = usageRaw::object();
  // A missing summary is read from an empty object, so the record gets a summary in both cases.
  // The empty object is a named local because sv refers to it through all the reads below.
  const usageRaw& sv = s ? *s : empty;
  USAGE_TRY_GET(et, std::string, sv, "event_type");
  USAGE_TRY_GET(qty, std::int64_t, sv, "quantity");
  USAGE_TRY_GET(inc, std::int64_t, sv, "included_qty");
  USAGE_TRY_GET(pct, double, sv, "percentage");
  summary["event_type"] = et;
  summary["quantity"] = qty;
  summary["included_qty"] = inc;
  summary["percentage"] = pct;
  r["summary"] = std::move(summary);
  // As with the cost lines, a missing list becomes null and an empty one stays an empty list.
  usageRaw metrics = usageRaw::array();
  if (const usageRaw* m = usageMember(o, "metrics")) {
    if (!m->is_array()) return lib::Fail(lib::Err("decode billing response: metrics is not a list"));
    for (const usageRaw& l : *m) {
      usageRaw x = usageRaw::object();
      USAGE_TRY_GET(name, std::string, l, "metric_name");
      USAGE_TRY_GET(q, double, l, "quantity");
      USAGE_TRY_GET(iq, double, l, "included_qty");
      USAGE_TRY_GET(unit, std::string, l, "unit");
      USAGE_TRY_GET(p, double, l, "percentage");
      x["metric_name"] = name;
      x["quantity"] = q;
      x["included_qty"] = iq;
      if (!unit.empty()) x["unit"] = unit;
      x["percentage"] = p;
      // By position: name, unit, quantity, included quantity, which is not the order in which the
      // JSON lists them.
      doc.Metrics.push_back({name, unit, q, iq});
      metrics.push_back(std::move(x));
    }
    r["metrics"] = std::move(metrics);
  } else {
    r["metrics"] = nullptr;
  }
  return r;
}

#undef USAGE_TRY_GET

}  // namespace

// Needs a valid token and a resolved identity before any billing call. The stop token is passed to
// each request. An empty period means the caller did not ask for a particular one, which decides
// how Orvi failures are treated at the end.
lib::Result<UsageReport> fetchUsageReport(std::stop_token stop, const std::string& requested, const std::string& period) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auto token = m.GetValidAccessToken(stop);
  if (!token) {
    return lib::Fail(lib::NewUserError("KQ-AUTH-001", "Not signed in.")
                         .WithDetail("Usage requires Tessarin credentials.")
                         .WithHint("tessarin login"));
  }
  auto info = m.GetUserInfo(stop);
  if (!info) return lib::Fail(lib::WrapWith("resolve identity", info.error()));
  // The requested org wins over the one on the session. Both are trimmed, so an argument of blanks
  // counts as not given.
  std::string org(lib::TrimSpace(requested));
  if (org.empty()) org = std::string(lib::TrimSpace(info->OrgID));
  if (org.empty()) {
    return lib::Fail(lib::NewUserError("KQ-USAGE-001", "No organization on this session.")
                         .WithDetail("JWT has no org_id and --org was not set.")
                         .WithHint("tessarin login   # re-auth with an org\ntessarin usage --org org_\u2026"));
  }
  billing::Client client = billing::NewClient(*token, org);
  auto ov = client.GetUsageOverview(stop);
  if (!ov) return lib::Fail(mapBillingErr(ov.error()));
  const usageRaw empty = usageRaw::object();
  // A null answer is read as an empty object; the next line rejects other kinds. Both possible
  // targets of o are locals that live until the function returns.
  const usageRaw& o = ov->is_object() ? *ov : empty;
  if (!ov->is_object() && !ov->is_null()) return lib::Fail(mapBillingErr(lib::Err("decode billing response: not an object")));

  UsageReport rep;
  // j refers to the record inside rep, so the writes below go straight into the value that is
  // returned.
  usageRaw& j = rep.json = usageRaw::object();
  auto fail = [](const lib::Error& e) { return lib::Fail(mapBillingErr(e)); };
  auto org_id = usageGet<std::string>(o, "org_id");
  if (!org_id) return fail(org_id.error());
  j["org_id"] = *org_id;
  rep.doc.OrgID = *org_id;
  auto start = usageTime(o, "period_start");
  if (!start) return fail(start.error());
  auto end = usageTime(o, "period_end");
  if (!end) return fail(end.error());
  // Empty times are left out of the JSON, while the document gets the empty strings and omits the
  // dates itself.
  if (!start->empty()) j["period_start"] = *start;
  if (!end->empty()) j["period_end"] = *end;
  rep.doc.PeriodStart = *start;
  rep.doc.PeriodEnd = *end;
  auto currency = usageGet<std::string>(o, "currency");
  if (!currency) return fail(currency.error());
  if (!currency->empty()) j["currency"] = *currency;
  rep.doc.Currency = *currency;
  const usageRaw* plan_v = usageMember(o, "plan");
  // A missing plan is read from the empty object, so the JSON still gets a plan member; the cost
  // below is handled the same way.
  auto plan = usagePlan(plan_v ? *plan_v : empty);
  if (!plan) return fail(plan.error());
  // Must stay before the move on the next line, which gives the plan's contents away.
  rep.doc.Plan = {(*plan)["tier"].get<std::string>(), (*plan)["name"].get<std::string>()};
  j["plan"] = std::move(*plan);
  const usageRaw* cost_v = usageMember(o, "cost");
  auto cost = usageCost(cost_v ? *cost_v : empty, rep.doc.Cost);
  if (!cost) return fail(cost.error());
  j["cost"] = std::move(*cost);
  // Limits are optional: a missing, null or empty list leaves no member in the JSON.
  if (const usageRaw* s = usageMember(o, "structure")) {
    auto st = usageStructure(*s, rep.doc.Structure);
    if (!st) return fail(st.error());
    if (!st->empty()) j["structure"] = std::move(*st);
  }

  // Entitlements are extra information, so a failed call or an answer that is not a list just
  // leaves them out of the report.
  if (auto ents = client.ListOrgEntitlements(stop, ""); ents && ents->is_array()) {
    usageRaw all = usageRaw::array(), orvi = usageRaw::array();
    for (const usageRaw& e : *ents) {
      std::string key;
      // An entry whose key can't be read is skipped, and the rest are kept.
      if (lib::json::Read(e, "key", key)) continue;
      all.push_back(key);
      rep.doc.Entitlements.push_back(key);
      // Orvi keys are added to this second list as well as to the full one. Taking the first five
      // characters also works on shorter keys, which then don't match.
      if (key.substr(0, 5) == "ORVI_") orvi.push_back(key);
    }
    if (!all.empty()) j["entitlements"] = std::move(all);
    if (!orvi.empty()) j["orvi_entitlements"] = std::move(orvi);
  }

  auto ou = client.GetOrviUsage(stop, period);
  if (ou && ou->is_object()) {
    // Filled apart from the report and moved in on success, so a half-read Orvi answer does not
    // reach the document, which then falls back to the cost lines.
    usageJSON::OrviUsage d;
    auto orvi = usageOrvi(*ou, d);
    if (orvi) {
      j["orvi"] = std::move(*orvi);
      rep.doc.Orvi = std::move(d);
    } else if (!period.empty()) {
      return fail(orvi.error());
    }
  } else if (!ou && !period.empty()) {
    return fail(ou.error());
  }
  return rep;
}

}  // namespace platform
