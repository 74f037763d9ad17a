/*
 * Asks the token-efficiency endpoint for one person's usage and turns the JSON answer into a
 * SelfUsage. FetchSelf checks the base, makes the call, has ReadSelfUsage type-check the members
 * into a local value, and then insists on a session count. The caller's object is cleared first
 * and filled last, so a failed call leaves zeroes in it.
 */
#include "velmoratelemetry/experiment.h"

#include <fmt/format.h>

#include "lib/json.h"

namespace velmoratelemetry {

namespace {

// Every member that is there must be of its kind: a count sent as text is an answer
// this program cannot read, not a zero.
lib::Error ReadSelfUsage(const lib::json::Value& v, SelfUsage& u) {
  const lib::json::Value* tokens = nullptr;
  // An absent or null "tokens" leaves the four counts at zero, while another kind, such as [1],
  // fails the whole answer.
  if (const lib::json::Value* t = lib::json::FindCI(v, "tokens"); t && !t->is_null()) {
    if (!t->is_object()) return lib::Err("invalid JSON response");
    tokens = t;
  }
  // Every read runs before the errors are looked at, so u can be partly filled on failure.
  lib::Error errs[] = {
      lib::json::Read(v, "from", u.from),
      lib::json::Read(v, "to", u.to),
      lib::json::Read(v, "completed_sessions", u.completed_sessions),
      lib::json::Read(v, "estimated_cost_micro_usd", u.estimated_cost_micro_usd),
      lib::json::Read(v, "cost_basis", u.cost_basis),
      tokens ? lib::json::Read(*tokens, "input", u.tokens.input) : lib::Error{},
      tokens ? lib::json::Read(*tokens, "output", u.tokens.output) : lib::Error{},
      tokens ? lib::json::Read(*tokens, "cache_read", u.tokens.cache_read) : lib::Error{},
      tokens ? lib::json::Read(*tokens, "cache_creation", u.tokens.cache_creation) : lib::Error{},
  };
  for (auto& e : errs)
    if (e) return lib::Err("invalid JSON response");
  return {};
}

}  // namespace

lib::Error FetchSelf(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                     int days, SelfUsage& usage) {
  usage = SelfUsage{};
  auto b = CheckBase(base);
  if (!b) return b.error();
  lib::json::Value answer;
  if (lib::Error e = DoWithin(stop, client, kCallLimit,
                              {.url = fmt::format("{}/v1/token-efficiency?scope=me&days={}", *b, days),
                               .bearer = token,
                               .result = &answer})) {
    return e;
  }
  SelfUsage got;
  if (lib::Error e = ReadSelfUsage(answer, got)) return e;
  // ReadSelfUsage lets a missing count pass as 0, so presence is looked up separately to tell it
  // from a real zero.
  const lib::json::Value* sessions = lib::json::FindCI(answer, "completed_sessions");
  if (sessions == nullptr || sessions->is_null()) return lib::Err("unexpected response");
  usage = std::move(got);
  return {};
}

}  // namespace velmoratelemetry
