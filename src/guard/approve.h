// Session approvals: an ask that the person let run is not asked again for the same
// action during the rest of the agent session (24 hours at most).
//
// The store, <home>/.tessarin/guard/seen/<session>.approvals.json, holds only keyed
// digests (HMAC-SHA256 with a random key kept in the same file), never the actions. The
// key sits beside the digests, so the file is tamper-evident against an agent, which
// the built-in rules keep out of that directory, not against the user's own processes.
// A store that does not parse, has a key of the wrong length or was changed by hand
// counts as none: the guard asks again and the next noted ask writes a fresh store.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "guard/guard.h"
#include "guard/rules.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace guard {

inline constexpr std::int64_t kApprovalTTLSeconds = 24 * 60 * 60;
inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kMaxApproved = 4096;

struct PendingKey {
  std::string rule;    // "k": the rule digest
  std::string action;  // "a": the action digest
};

struct PendingAsk {
  std::int64_t ts = 0;
  std::vector<PendingKey> keys;
};

struct ApprovalStore {
  std::string key_hex;
  std::array<unsigned char, 32> key{};
  std::map<std::string, PendingAsk> pending;
  std::map<std::string, std::int64_t> approved;

  // The action digest: kind, then "\0name=value" per field in ascending name order.
  std::string ActMac(const Action& a) const;
  // The rule digest: rule id, "\0", the action digest.
  std::string Mac(const Match& m) const;
  // Drops entries older than 24 hours, then the oldest beyond the caps.
  void Prune(const lib::Time& now);
  // The file's content: keys in the order above, entries in ascending key order.
  lib::json::Value ToJSON() const;
};

// "" when the session has no store (its id is not a safe file name).
std::string ApprovalPath(const std::string& home, const std::string& session);
std::optional<ApprovalStore> LoadApprovals(const std::string& path);
std::optional<ApprovalStore> NewApprovals();

// The action names exactly what it touches: a path (but for MCP calls), nothing
// unresolved, no "$", "`", "*" or "?" in any field.
bool Identifies(const Action& a);
// Not excepted, not yet remembered, an asking rule whose approval may be remembered.
bool Rememberable(const Match& m);

// The hosts and permission modes in which the host itself puts an ask to the person.
bool HostPrompts(const std::string& host, const std::string& mode);

// On an ask, marks the matches approved in this session within 24 hours as remembered
// and works the verdict out again over the rest.
Decision ApplyApprovals(const std::string& home, const std::string& session, const lib::Time& now, Decision d);
// Notes an asked call under its id, for the host's post-call report to approve.
void NotePending(const std::string& home, const std::string& session, const std::string& call_id,
                 const std::string& host, const std::string& mode, const Decision& d, const lib::Time& now);
// The call noted under call_id ran: its keys whose action the call, turned into
// actions again, still yields become approvals.
void ApprovePending(const std::string& home, const std::string& session, const std::string& call_id,
                    const std::function<std::vector<Action>()>& actions, const lib::Time& now);

// The random source of store keys and ids; tests make it fail.
using RandomFunc = std::function<bool(unsigned char* out, std::size_t n)>;
RandomFunc& RandomBytes();

}  // namespace guard
