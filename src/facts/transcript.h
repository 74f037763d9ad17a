// Claude Code's transcript, read for the context-quality facts of a finished session and
// for the nudges: the assistant turns with their token usage, and how many tool results
// were large. Only counts, buckets and 64-bit path hashes leave this reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "facts/record.h"
#include "lib/timefmt.h"

namespace facts {

inline constexpr std::size_t kTranscriptFileLimit = 64u << 20;
inline constexpr std::size_t kTranscriptLineLimit = 8u << 20;
inline constexpr std::chrono::milliseconds kTranscriptDeadline{400};

// One assistant message with token usage.
struct Turn {
  lib::Time ts;
  std::int64_t ctx = 0;         // input + cache read + cache write tokens
  std::int64_t cache_read = 0;
  std::int64_t rewritten = 0;   // cache write tokens
  bool long_ttl = false;        // the write used the one-hour cache
  std::int64_t out = 0;
  bool frontier = false;
  std::vector<std::string> tools;
  std::vector<std::uint64_t> reads;  // FNV-1a of each Read's file_path
};

struct TranscriptRead {
  std::vector<Turn> turns;
  std::int64_t big_results = 0;
  bool ok = false;
};

using Deadline = std::chrono::steady_clock::time_point;

// The transcript file (at most 64 MiB), streamed.
TranscriptRead ReadTranscript(const std::string& path, Deadline deadline);
// The same over bytes already read (the nudges' tail of the file).
TranscriptRead ReadTranscriptText(std::string_view text, Deadline deadline);
// One line as a turn: its message id and the turn; false when it is none.
bool ParseTurn(std::string_view line, std::string& id, Turn& turn);

bool IsFrontier(std::string_view model);
std::uint64_t Fnv1a64(std::string_view s);
// 0 for x <= 0, else x / 50,000 rounded up, at most 21.
std::int64_t CtxBucket(std::int64_t tokens);
bool IsLightTool(std::string_view tool);

std::optional<Quality> BuildQuality(const std::vector<Turn>& turns, std::int64_t big_results);
std::int64_t CtxAt(const std::vector<Turn>& turns, const lib::Time& t);
void ApplyQuality(SessionFacts& f, const std::vector<Turn>& turns, std::int64_t big_results);
// The finish's quality step: nothing for an empty path or a transcript that cannot be
// read within its deadline.
void AddTranscriptQuality(SessionFacts& f, const std::string& transcript);

}  // namespace facts
