// The guard team sync: fetch and install the organisation's policy, learn the GitHub
// owners in scope for the intent context and the organisation's minimum releases, and
// upload day totals (and, when shared, decision records) of what the guard did. Every
// call carries the sign-in token, so the team's API base must be https (plain http only
// to a loopback host), and every answer is read under a size cap.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "guard/counts.h"
#include "guard/team.h"
#include "lib/error.h"
#include "lib/json.h"

namespace guard {

inline constexpr std::size_t kTeamAnswerLimit = 1u << 20;
inline constexpr std::size_t kPolicyAnswerLimit = 4u << 20;
inline constexpr const char* kNotInTeam = "not in a team (tessarin guard team join)";

// A Velmora answer with a status other than 2xx and 401.
class VelmoraStatusError final : public lib::ErrorImpl {
 public:
  VelmoraStatusError(std::string method, std::string path, int status, std::string msg)
      : Method(std::move(method)), Path(std::move(path)), Status(status), Msg(std::move(msg)) {}
  std::string Message() const override;
  std::string Method, Path;
  int Status;
  std::string Msg;  // at most 300 bytes of the body, trimmed, control characters blanked
};

// No error when the base may carry the sign-in token: https, or http to a loopback host.
lib::Error CheckAPIBase(const std::string& base);

// Limits of one call: the caller's stop and an overall deadline.
struct CallLimits {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// One JSON call to the team's Velmora API (target's "api" and "org"). body null: no body
// and no Content-Type. result null: a 2xx body is not read. A 401 is "401 unauthorized";
// another non-2xx status a VelmoraStatusError.
lib::Error VelmoraCall(const CallLimits& limits, const std::string& method, const std::string& token,
                       const std::string& path, const TeamConfig& target, const std::string* body,
                       lib::json::Value* result, std::size_t max_body = kTeamAnswerLimit);

// The error reports a lapsed sign-in (an auth error of the listed codes in the chain, or
// its text says so).
bool IsSyncAuthError(const lib::Error& err);

// Midnight UTC at the start of t's UTC day.
lib::Time UTCDayStart(const lib::Time& t);
// The later of "joined_at" and midnight UTC 33 days before today.
lib::Time UploadSince(const lib::Time& now, const TeamConfig& t);

// The capability switches of a policy answer.
struct CountsCaps {
  bool host = false, actions = false, remembered = false;
  std::string Text() const;  // "har", "h--", "---"
};
// The JSON bodies for POST /v1/guard/counts, in order (none when there are no rows).
std::vector<std::string> CountsBodies(const std::vector<CountEvent>& events, const CountsCaps& caps);
// Splits rows into chunks of at most limit, keeping runs of one key together unless a
// run is longer than the limit. Rows are sorted by key (stable) first.
template <class Row>
std::vector<std::vector<Row>> ChunkRows(std::vector<Row> rows, std::size_t limit,
                                        const std::function<std::string(const Row&)>& key);

// The outside effects of a sync; tests replace them.
struct SyncSeams {
  std::function<lib::Time()> now;
  // Obtains a sign-in token and runs fn with it (one retry after a refused token).
  std::function<lib::Error(std::stop_token, const std::function<lib::Error(const std::string&)>&)> authenticated;
  std::chrono::milliseconds limit{20'000};
};
SyncSeams& SyncEffects();

// One team sync. Success: "team policy v%d in force; counts shared".
lib::Result<std::string> TeamSync(std::stop_token stop, const std::string& home);

// First code point upper-cased.
std::string UpperFirst(std::string_view s);

// ---- template definition -----------------------------------------------------------

template <class Row>
std::vector<std::vector<Row>> ChunkRows(std::vector<Row> rows, std::size_t limit,
                                        const std::function<std::string(const Row&)>& key) {
  std::vector<std::pair<std::string, Row>> keyed;
  keyed.reserve(rows.size());
  for (Row& r : rows) keyed.emplace_back(key(r), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<Row>> chunks;
  std::vector<Row> current;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i;
    while (j < keyed.size() && keyed[j].first == keyed[i].first && j - i < limit) ++j;
    if (!current.empty() && current.size() + (j - i) > limit) {
      chunks.push_back(std::move(current));
      current.clear();
    }
    for (std::size_t k = i; k < j; ++k) current.push_back(std::move(keyed[k].second));
    i = j;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace guard
