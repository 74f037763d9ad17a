// The facts state that the short hook processes share on disk, and the time budgets
// that keep every derivation from holding the agent up.
//
// Under ~/.tessarin/guard: facts.salt (64 hex digits, the HMAC key), facts/<session>.jsonl
// (one micro-fact a line, at most 2 MiB), facts/<session>.retry (a finish that has to be
// tried again), facts/<session>.nudge, and outbox/<32 hex>.json (one finished session).
// Every derivation runs on a worker thread raced against a timer: 50 ms per event, 500
// ms for a session's finish, measured from the worker's start. A worker that loses is
// abandoned (its result dropped, the process exits without it) and the loss is logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facts/derive.h"
#include "facts/record.h"
#include "lib/error.h"
#include "lib/timefmt.h"

namespace facts {

inline constexpr std::size_t kSessionFileLimit = 2u << 20;
inline constexpr std::chrono::hours kStateMaxAge{14 * 24};
inline constexpr std::size_t kOutboxMaxFiles = 200;

std::string FactsSaltPath(const std::string& home);
std::string FactsDir(const std::string& home);
std::string OutboxDir(const std::string& home);
// The session's .jsonl path, or nullopt when the id may not name a file (1 to 128 ASCII
// letters, digits, "_" and "-").
std::optional<std::string> SessionFactsPath(const std::string& home, const std::string& session);

// Creates the salt from 32 random bytes unless a file of that name exists.
lib::Error EnsureFactsSalt(const std::string& home);
// Tier 2 and the salt as stored; nullopt when the salt is missing, unreadable or empty.
std::optional<Config> LoadFactsConfig(const std::string& home);

// The budgets; tests shorten them, or slow the finish down to lose its race.
struct Budgets {
  std::chrono::milliseconds event{50};
  std::chrono::milliseconds finish{500};
  std::function<void(const std::string& path)> finish_delay;  // runs in the finish's worker when set
};
Budgets& CurrentBudgets();

// What a budgeted derivation gave: value and ok are the derivation's own; fault is set
// when it lost its race or failed unexpectedly (both logged).
template <typename T>
struct Budgeted {
  std::optional<T> value;
  bool ok = false;
  bool fault = false;
};

// The type-erased race behind UnderBudgetFor.
struct RaceOutcome {
  std::shared_ptr<void> value;
  bool ok = false;
  bool fault = false;
};
RaceOutcome RunUnderBudget(const std::string& home, std::chrono::milliseconds budget,
                           std::function<std::pair<std::shared_ptr<void>, bool>(const Config&)> derive);

// Runs derive on the loaded Config under the consent gate (facts on and a salt; nothing
// runs otherwise) and the budget.
template <typename T>
Budgeted<T> UnderBudgetFor(const std::string& home, std::chrono::milliseconds budget,
                           std::function<std::pair<T, bool>(const Config&)> derive) {
  RaceOutcome r = RunUnderBudget(home, budget, [derive = std::move(derive)](const Config& cfg) {
    auto [v, ok] = derive(cfg);
    return std::pair<std::shared_ptr<void>, bool>(std::make_shared<T>(std::move(v)), ok);
  });
  Budgeted<T> out;
  out.ok = r.ok;
  out.fault = r.fault;
  if (r.value) out.value = std::move(*std::static_pointer_cast<T>(r.value));
  return out;
}

using MicroDerivation = std::function<std::vector<Micro>(const Config&)>;
// Derives under the event budget and appends what it gives to the session's file;
// nothing for an id that names no file.
void DeriveAfterReply(const std::string& home, const std::string& session, MicroDerivation derive);

// Appends the micro-facts in one write; drops them silently when the file would pass
// kSessionFileLimit. Never follows a symbolic link.
lib::Error AppendMicros(const std::string& path, const std::vector<Micro>& micros);
// The file's micro-facts in time order (equal times keep their order); unreadable lines
// are skipped, a missing file is empty.
std::vector<Micro> LoadMicros(const std::string& path);

// path relative to root with "/" separators when it lies inside root, else unchanged.
std::string RelFile(const std::string& root, const std::string& path);

// The repository name of a finishing session, asked only when it has micro-facts.
using RepoFunc = std::function<std::string()>;

// Finishes the session once its end event came; on success also sweeps other sessions.
void FinishSession(const std::string& home, const std::string& session, const std::string& host,
                   const std::string& repo, const RepoFunc& repo_fn, const std::string& transcript);
// Folds the session file at path into the outbox. True when the session is done
// (written, empty, or given up after three attempts), false when a retry marker stays.
bool FinishFile(const std::string& home, const std::string& path, const Meta& meta, const RepoFunc& repo_fn,
                int attempt, const std::string& transcript);
// Removes session, marker and nudge files untouched for 14 days, then retries at most
// one other session's failed finish.
void SweepRetries(const std::string& home, const std::string& current);

lib::Error WriteOutbox(const std::string& home, const lib::Time& now, const SessionFacts& f);
// Deletes outbox files older than 14 days, then the oldest until fewer than 200 remain.
void PruneOutbox(const std::string& dir, const lib::Time& now);

// The output of a Claude Code tool response as the rules read it.
std::string ResponseText(std::string_view raw);

// Appends "facts: <reason>" as an error line to the guard's event log.
void LogFactsError(const std::string& home, const std::string& reason);

// Adds the context-quality facts from the transcript at a finish (current consent only):
// AddTranscriptQuality unless a test puts in another.
using QualityStep = std::function<void(SessionFacts& f, const std::string& transcript)>;
QualityStep& AddQuality();

}  // namespace facts
