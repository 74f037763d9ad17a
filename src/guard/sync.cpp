/*
 * Runs one team sync: TeamSync loads the saved team state, fetches the policy, installs its rules,
 * refreshes the GitHub owners, uploads day totals and then decision records, and saves the state
 * once at the end. The steps update one TeamConfig copy as they succeed, so a later failure keeps
 * earlier progress. Requests pass through the token wrapper from SyncEffects into VelmoraCall, and
 * one SyncDeadline bounds them together. Order matters: the policy answer says which uploads are
 * supported, so without it nothing else is tried, and decisions wait until the counts are through.
 */
#include "guard/sync.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/manager.h"
#include "httpc/httpc.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "re2/re2.h"

namespace guard {

namespace {

// Stops when the caller stops or the limit is over, whichever comes first.
class SyncDeadline {
 public:
  // relay_ passes the caller's stop on to source_, timer_ does the same at the deadline, and
  // requests watch only source_'s token. A parent that is already stopped fires relay_ inside this
  // constructor, which works because source_ is declared, and so built, before it.
  SyncDeadline(std::stop_token parent, std::chrono::milliseconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit),
        relay_(parent, [this] { source_.request_stop(); }),
        timer_([this](std::stop_token own) {
          std::unique_lock lock(mu_);
          // The predicate stays false, so the wait returns false both at the deadline and on the
          // timer's own stop. The second test tells them apart: a stop from the destructor must
          // not look like an expired limit.
          if (!cv_.wait_until(lock, own, deadline_, [] { return false; }) && !own.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  ~SyncDeadline() {
    // Without this request the join would sit out the rest of the limit after a sync that finished
    // quickly.
    timer_.request_stop();
    timer_.join();
  }
  CallLimits Limits() const { return {source_.get_token(), deadline_}; }
  // The context's error once it is done, else none.
  lib::Error Done() {
    // Tested first because the timer also stops source_: an expired limit should read as a
    // deadline error, not as a cancellation.
    if (std::chrono::steady_clock::now() >= deadline_) return lib::Err("context deadline exceeded");
    if (source_.stop_requested()) return lib::Cancelled();
    return {};
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::stop_source source_;
  std::stop_callback<std::function<void()>> relay_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread timer_;
};

struct PolicyAnswer {
  std::string rules_yaml;
  std::int64_t version = 0;
  bool counts_host_supported = false, decisions_supported = false, counts_actions_supported = false,
       counts_remembered_supported = false, min_versions_known = false;
  std::string min_cli_version, min_plugin_version;
};

lib::Result<PolicyAnswer> DecodePolicy(const lib::json::Value& v) {
  if (!v.is_object()) return lib::Fail(lib::Err("decode policy: json: cannot unmarshal " + lib::json::KindOf(v) + " into an object"));
  PolicyAnswer p;
  using lib::json::Read;
  // The list is built in full before the loop starts, so the first failure in this order is the
  // one reported. One wrong type fails the whole answer.
  for (lib::Error e : {Read(v, "rules_yaml", p.rules_yaml), Read(v, "version", p.version),
                       Read(v, "counts_host_supported", p.counts_host_supported),
                       Read(v, "decisions_supported", p.decisions_supported),
                       Read(v, "counts_actions_supported", p.counts_actions_supported),
                       Read(v, "counts_remembered_supported", p.counts_remembered_supported),
                       Read(v, "min_cli_version", p.min_cli_version),
                       Read(v, "min_plugin_version", p.min_plugin_version),
                       Read(v, "min_versions_known", p.min_versions_known)}) {
    if (e) return lib::Fail(lib::WrapWith("decode policy", e));
  }
  return p;
}

// Keeps first-seen order and compares after trimming and lower-casing: " Acme ", "beta", "acme",
// "" becomes "acme", "beta".
std::vector<std::string> NormalizeOwners(const std::vector<std::string>& owners) {
  std::vector<std::string> out;
  for (const std::string& o : owners) {
    std::string name = lib::ToLower(lib::TrimSpace(o));
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string ReleaseOrEmpty(const std::string& v) {
  static const RE2* re = new RE2(R"(^v?\d+\.\d+\.\d+$)");
  return RE2::FullMatch(v, *re) ? v : std::string();
}

lib::Time Later(const lib::Time& a, const lib::Time& b) { return a < b ? b : a; }
lib::Time Earlier(const lib::Time& a, const lib::Time& b) { return a < b ? a : b; }

using Authed = std::function<lib::Error(const std::function<lib::Error(const std::string&)>&)>;

// Changes t only after a complete, readable answer, from the owners endpoint or, when that one is
// a 404, from the connections list. Other outcomes leave the stored owners untouched and report
// nothing, so this step cannot fail the sync.
void RefreshIntentOrgs(TeamConfig& t, const Authed& authed, const CallLimits& limits) {
  lib::json::Value answer;
  lib::Error err = authed([&](const std::string& token) {
    return VelmoraCall(limits, "GET", token, "/v1/connectors/github/owners", t, nullptr, &answer);
  });
  if (!err) {
    std::vector<std::string> owners;
    if (lib::json::Read(answer, "owners", owners)) return;
    t.IntentOrgs = NormalizeOwners(owners);
    t.IntentOrgsKnown = true;
    return;
  }
  if (err.Message().find(": 404") == std::string::npos) return;
  lib::json::Value conns;
  if (authed([&](const std::string& token) {
        return VelmoraCall(limits, "GET", token, "/v1/connections", t, nullptr, &conns);
      })) {
    return;
  }
  const lib::json::Value* list = lib::json::FindCI(conns, "connectors");
  // A missing or null list counts as no connections and clears the owners below; any other
  // non-array leaves them as they were.
  if (list && !list->is_null() && !list->is_array()) return;
  std::vector<std::string> accounts;
  if (list) {
    for (const lib::json::Value& c : *list) {
      std::string provider, account;
      bool connected = false;
      // One unreadable entry gives up the whole refresh, since a partial list would replace the
      // stored owners and drop some.
      if (lib::json::Read(c, "provider", provider) || lib::json::Read(c, "connected", connected) ||
          lib::json::Read(c, "account", account)) {
        return;
      }
      if (provider == "github" && connected) accounts.push_back(account);
    }
  }
  t.IntentOrgs = NormalizeOwners(accounts);
  t.IntentOrgsKnown = true;
}

// Moves DecisionsSentThrough as batches complete. On an error t keeps the mark of the last
// completed batch, which TeamSync still saves, so the next sync resumes there.
lib::Error UploadDecisions(TeamConfig& t, const std::vector<CountEvent>& events, bool with_remembered,
                           const Authed& authed, SyncDeadline& limit) {
  auto [records, high] = DecisionUploads(events, t.DecisionsSentThrough, with_remembered);
  constexpr std::size_t kBatch = 500;
  for (std::size_t start = 0; start < records.size(); start += kBatch) {
    if (lib::Error e = limit.Done()) return e;
    std::size_t end = std::min(records.size(), start + kBatch);
    lib::json::Value list = lib::json::Value::array();
    for (std::size_t i = start; i < end; ++i) list.push_back(ToJSON(records[i]));
    lib::json::Value body = lib::json::Value::object();
    body["decisions"] = std::move(list);
    std::string text = lib::json::Dump(body);
    lib::Error err = authed([&](const std::string& token) {
      return VelmoraCall(limit.Limits(), "POST", token, "/v1/guard/decisions", t, &text, nullptr);
    });
    if (err) return lib::Wrap("upload decisions: " + err.Message(), err);
    // Only for batches with more to follow; after the last one the mark becomes high. With one
    // record per second from 08:00:00, two full batches end at 08:16:39 and leave the mark at
    // 08:16:38.
    if (end < records.size()) {
      // Records of this second may be sent again by the next sync; their ids are stable.
      if (auto at = lib::ParseRFC3339(records[end - 1].at)) t.DecisionsSentThrough = at->Add(-std::chrono::seconds(1));
    }
  }
  t.DecisionsSentThrough = high;
  return {};
}

}  // namespace

// RefreshIntentOrgs searches this text for ": 404", so the colon and the status must stay
// together.
std::string VelmoraStatusError::Message() const { return fmt::format("{} {}: {} {}", Method, Path, Status, Msg); }

lib::Error CheckAPIBase(const std::string& base) {
  if (httpc::CheckURL(base)) {
    return lib::Err(fmt::format(
        "refusing to send your sign-in to the team API base {:?}: it must use https (plain http only to a loopback "
        "address)",
        base));
  }
  return {};
}

lib::Error VelmoraCall(const CallLimits& limits, const std::string& method, const std::string& token,
                       const std::string& path, const TeamConfig& target, const std::string* body,
                       lib::json::Value* result, std::size_t max_body) {
  // Both checks come before the request is built, so a refused base or organization id means the
  // token is not sent.
  if (lib::Error e = CheckAPIBase(target.API)) return e;
  if (!httpc::HeaderSafe(target.Org)) return lib::Err("the team's organization id holds a control character");
  std::string base = target.API;
  if (!base.empty() && base.back() == '/') base.pop_back();
  httpc::Request req;
  req.method = method;
  req.url = base + path;
  req.headers = {{"Authorization", "Bearer " + token}, {"X-Org-ID", target.Org}};
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - std::chrono::steady_clock::now());
  // A call without a deadline passes zero as its timeout, so a real deadline must not: less than
  // one millisecond left truncates to zero and is reported as expired.
  if (limits.deadline == std::chrono::steady_clock::time_point::max()) {
    req.timeout = std::chrono::milliseconds(0);
  } else {
    if (left <= std::chrono::milliseconds(0)) return lib::Err("context deadline exceeded");
    req.timeout = left;
  }
  req.max_body = max_body;
  req.stop = limits.stop;
  auto r = httpc::Do(req);
  if (!r) return r.error();
  // A plain error rather than a VelmoraStatusError; IsSyncAuthError recognises it by its text.
  if (r->status == 401) return lib::Err("401 unauthorized");
  if (r->status >= 200 && r->status < 300) {
    if (!result) return {};
    auto v = lib::json::Parse(r->body);
    if (!v) return lib::WrapWith("decode " + path, v.error());
    *result = std::move(*v);
    return {};
  }
  // The cut comes before the trim, so two leading spaces and a long run of x leave 298 bytes, not
  // 300.
  std::string msg(lib::TrimSpace(std::string_view(r->body).substr(0, 300)));
  // The text ends up in team.json and on the person's terminal.
  for (char& c : msg) {
    // Without the cast, bytes of 0x80 and up are negative where char is signed, and UTF-8 text
    // would be blanked too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return VelmoraStatusError(method, path, r->status, msg);
}

// Searches the whole cause chain, because callers wrap errors with context, and compares codes
// exactly. If no code matches, the text of the outermost error decides.
bool IsSyncAuthError(const lib::Error& err) {
  if (!err) return false;
  for (lib::Error e = err; e; e = e.Cause()) {
    if (const auto* a = dynamic_cast<const auth::AuthError*>(e.get())) {
      for (std::string_view c : {"not_logged_in", "token_expired", "token_revoked", "invalid_grant", "invalid_token",
                                 "session_expired", "session_revoked", "invalid_refresh_token"}) {
        if (a->Code == c) return true;
      }
    }
  }
  return IsAuthErrorText(err.Message());
}

lib::Time UTCDayStart(const lib::Time& t) {
  std::int64_t s = t.UTC().UnixSeconds();
  // Integer division rounds toward zero, so times before 1970 need one day less unless they fall
  // on midnight: -1 second gives 0 - 1 = day -1, while -86400 is day -1 without correction.
  std::int64_t day = s / 86400 - (s % 86400 < 0 ? 1 : 0);
  return lib::Time::FromUnix(day * 86400, 0);
}

lib::Time UploadSince(const lib::Time& now, const TeamConfig& t) {
  lib::Time floor = UTCDayStart(now).Add(-std::chrono::hours(24 * 33));
  return Later(t.JoinedAt, floor);
}

std::string CountsCaps::Text() const {
  return std::string(host ? "h" : "-") + (actions ? "a" : "-") + (remembered ? "r" : "-");
}

// Cuts count rows and action rows into chunks separately and pairs the chunks by position, so a
// body may hold both kinds or only one with the other array empty.
std::vector<std::string> CountsBodies(const std::vector<CountEvent>& events, const CountsCaps& caps) {
  std::vector<DayCount> rows = DayTotals(events, caps.host);
  if (!caps.remembered) std::erase_if(rows, [](const DayCount& r) { return r.outcome == "remembered"; });
  // Without count rows nothing is sent, and action rows are not even computed.
  if (rows.empty()) return {};
  // The key leaves out the host, so rows that differ only in host form one run for ChunkRows. The
  // zero byte keeps "ab" + "c" apart from "a" + "bc".
  auto count_chunks = ChunkRows<DayCount>(std::move(rows), 2000, [](const DayCount& r) {
    return r.day + std::string(1, '\0') + r.rule + std::string(1, '\0') + r.outcome;
  });
  std::vector<std::vector<ActionCount>> action_chunks;
  if (caps.actions) {
    std::vector<ActionCount> actions = DayActions(events, caps.host);
    if (!caps.remembered) std::erase_if(actions, [](const ActionCount& r) { return r.outcome == "remembered"; });
    action_chunks = ChunkRows<ActionCount>(std::move(actions), 1000, [](const ActionCount& r) {
      return r.day + std::string(1, '\0') + r.outcome;
    });
  }
  std::size_t n = std::max(count_chunks.size(), action_chunks.size());
  std::vector<std::string> bodies;
  for (std::size_t j = 0; j < n; ++j) {
    lib::json::Value body = lib::json::Value::object();
    if (caps.actions) {
      lib::json::Value a = lib::json::Value::array();
      if (j < action_chunks.size()) {
        for (const ActionCount& r : action_chunks[j]) a.push_back(ToJSON(r));
      }
      body["actions"] = std::move(a);
    }
    lib::json::Value c = lib::json::Value::array();
    if (j < count_chunks.size()) {
      for (const DayCount& r : count_chunks[j]) c.push_back(ToJSON(r));
    }
    body["counts"] = std::move(c);
    bodies.push_back(lib::json::Dump(body));
  }
  return bodies;
}

// One mutable instance for the whole process. The initializer leaves limit out, so it keeps its
// default of 20 seconds.
SyncSeams& SyncEffects() {
  static SyncSeams s{
      .now = NowUTC,
      .authenticated =
          [](std::stop_token stop, const std::function<lib::Error(const std::string&)>& fn) {
            auth::TokenManager m = auth::NewTokenManagerWithDefaults();
            return m.AuthenticatedRequest(stop, fn);
          },
  };
  return s;
}

std::string UpperFirst(std::string_view s) {
  if (s.empty()) return {};
  lib::DecodedRune first = lib::DecodeRune(s);
  std::string out;
  lib::AppendRune(out, lib::ToUpperRune(first.rune));
  out += s.substr(first.width);
  return out;
}

lib::Result<std::string> TeamSync(std::stop_token stop, const std::string& home) {
  auto loaded = LoadTeam(home);
  if (!loaded) return lib::Fail(lib::Err(kNotInTeam));
  TeamConfig t = *loaded;
  const SyncSeams& seams = SyncEffects();
  SyncDeadline limit(stop, seams.limit);
  Authed authed = [&](const std::function<lib::Error(const std::string&)>& fn) {
    return seams.authenticated(limit.Limits().stop, fn);
  };

  // Set before the first request, so a failed or timed-out sync is recorded as an attempt too.
  t.LastSync = seams.now().UTC();
  std::vector<lib::Error> errs;

  lib::json::Value answer;
  lib::Error fetch = authed([&](const std::string& token) {
    return VelmoraCall(limit.Limits(), "GET", token, "/v1/guard/policy", t, nullptr, &answer, kPolicyAnswerLimit);
  });
  std::optional<PolicyAnswer> policy;
  if (!fetch) {
    auto decoded = DecodePolicy(answer);
    if (decoded) policy = std::move(*decoded);
    else fetch = decoded.error();
  }
  // Without a policy answer the capabilities are unknown, so owners and uploads are skipped as
  // well.
  if (fetch) {
    errs.push_back(lib::Wrap("fetch policy: " + fetch.Message(), fetch));
  } else {
    // 5. The policy.
    lib::Error installed = InstallOrgRules(home, policy->rules_yaml);
    if (!installed) {
      t.PolicyVersion = policy->version;
      t.RejectedPolicyVersion = 0;
    } else if (installed.Holds<PolicyLoadError>()) {
      // PolicyVersion keeps the installed version and the refused one is noted beside it; the sync
      // carries on to the uploads.
      t.RejectedPolicyVersion = policy->version;
      std::string still = t.PolicyVersion > 0 ? fmt::format("still enforcing v{}", t.PolicyVersion)
                                              : std::string("no team policy is enforced yet");
      errs.push_back(lib::Wrap(
          fmt::format("team policy v{} does not load: {}; {}", policy->version, installed.Message(), still), installed));
    } else {
      errs.push_back(lib::Wrap(fmt::format("could not save team policy v{}: {}", policy->version, installed.Message()),
                               installed));
    }

    // 6-7. Intent owners and minimum releases.
    RefreshIntentOrgs(t, authed, limit.Limits());
    if (policy->min_versions_known) {
      t.MinCLIVersion = ReleaseOrEmpty(policy->min_cli_version);
      t.MinPluginVersion = ReleaseOrEmpty(policy->min_plugin_version);
    }

    // 8-10. The windows.
    lib::Time now = seams.now().UTC();
    lib::Time since = UploadSince(now, t);
    CountsCaps caps{policy->counts_host_supported, policy->counts_actions_supported,
                    policy->counts_remembered_supported};
    std::string caps_text = caps.Text();
    // A full window is due when counts were never sent, when the mark lies in the future, when the
    // capabilities changed, or 24 hours after the last full upload.
    bool full = t.CountsSentThrough.IsZero() || t.CountsSentThrough > now || t.CountsCaps != caps_text ||
                now.Sub(t.CountsFullAt) >= std::chrono::hours(24);
    // Totals are per day, so the incremental window begins at midnight one day before the mark's
    // day: sent through 2026-03-10T11:00Z starts at 2026-03-09T00:00Z, but no earlier than since.
    lib::Time counts_start =
        full ? since : Later(since, UTCDayStart(t.CountsSentThrough).Add(-std::chrono::hours(24)));
    bool decisions = t.ShareDecisions && policy->decisions_supported;
    lib::Time read_from = counts_start;
    if (decisions) {
      read_from = Earlier(counts_start, Later(since, t.DecisionsSentThrough.Add(-std::chrono::seconds(1))));
    }

    // 11. The uploads.
    lib::Error upload;
    auto events = ReadCountEvents(home, read_from);
    if (!events) {
      upload = events.error();
    } else {
      std::vector<CountEvent> window;
      for (const CountEvent& e : *events) {
        // Events read only for the decisions must stay out: they could cover part of an older day
        // and give a total that is too small.
        if (!(e.ts < counts_start)) window.push_back(e);
      }
      for (const std::string& body : CountsBodies(window, caps)) {
        if ((upload = limit.Done())) break;
        upload = authed([&](const std::string& token) {
          return VelmoraCall(limit.Limits(), "POST", token, "/v1/guard/counts", t, &body, nullptr);
        });
        if (upload) break;
      }
      // The marks move only after every body went through, or when there was none to send. A
      // failure halfway makes the next sync repeat the window.
      if (!upload) {
        t.CountsSentThrough = now;
        t.CountsCaps = caps_text;
        if (full) t.CountsFullAt = now;
        if (decisions) upload = UploadDecisions(t, *events, caps.remembered, authed, limit);
      }
    }
    if (upload) errs.push_back(upload);
  }

  // 12-14. The outcome, saved whatever happened.
  t.LastError.clear();
  t.AuthFailed = false;
  std::string joined;
  for (const lib::Error& e : errs) joined += (joined.empty() ? "" : "\n") + e.Message();
  if (!errs.empty()) {
    t.LastError = joined;
    t.AuthFailed = std::any_of(errs.begin(), errs.end(), [](const lib::Error& e) { return IsSyncAuthError(e); });
    for (const lib::Error& e : errs) {
      // The status error sits below the "fetch policy" wrapper, so the causes are searched. Path
      // is the one handed to VelmoraCall, without the base's prefix.
      for (lib::Error c = e; c; c = c.Cause()) {
        const auto* s = dynamic_cast<const VelmoraStatusError*>(c.get());
        if (s && s->Status == 403 && s->Path == "/v1/guard/policy") {
          t.MinCLIVersion.clear();
          t.MinPluginVersion.clear();
        }
      }
    }
  } else {
    t.LastSuccess = t.LastSync;
  }
  (void)SaveTeam(home, t);
  if (!errs.empty()) {
    if (errs.size() == 1) return lib::Fail(errs[0]);
    return lib::Fail(lib::Wrap(joined, errs[0]));
  }
  return fmt::format("team policy v{} in force; counts shared", t.PolicyVersion);
}

}  // namespace guard
