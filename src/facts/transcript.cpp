// The transcript reader and the context-quality facts.
#include "facts/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "lib/json.h"
#include "lib/text.h"

namespace facts {

namespace {

// Bytes asked of each read() call. It does not bound a line, since ReadTranscript carries an
// unfinished line over to the next chunk.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kBigResult = 10000;
constexpr std::size_t kDeadlineEvery = 256;
constexpr std::int64_t kBucketTokens = 50000;

// Turns in order of first appearance; a later line of the same message replaces the
// data at the earlier place.
class TurnSink {
 public:
  explicit TurnSink(Deadline deadline) : deadline_(deadline) {}

  // False once the deadline has passed.
  bool Line(std::string_view line, std::size_t length_with_newline) {
    // The count starts at zero, so the clock is read on the first line and then on every 256th. A
    // deadline that is already past fails before anything is parsed.
    if (lines_++ % kDeadlineEvery == 0 && std::chrono::steady_clock::now() > deadline_) return false;
    // True here only means "go on": a skipped line is no failure and leaves no turn.
    if (length_with_newline > kTranscriptLineLimit) return true;
    // Plain text searches spare most lines the JSON parse. This one matches only the compact
    // spelling, and comes before the tool-result test so that side chains add nothing to big_.
    if (line.find("\"isSidechain\":true") != std::string_view::npos) return true;
    if (line.find("\"tool_result\"") != std::string_view::npos) {
      // The newline counts: a line of 10001 bytes with it is large, one of 10000 is not.
      if (length_with_newline > kBigResult) ++big_;
      return true;
    }
    if (line.find("\"usage\"") == std::string_view::npos) return true;
    std::string id;
    Turn t;
    if (!ParseTurn(line, id, t)) return true;
    // index_ maps a message id to its place in turns_. The size taken here is the place the push
    // below fills, so for m1, m2, m1 the last line overwrites place 0.
    auto [it, fresh] = index_.try_emplace(id, turns_.size());
    if (fresh) {
      turns_.push_back(std::move(t));
    } else {
      turns_[it->second] = std::move(t);
    }
    return true;
  }

  // Moves the turns out while index_ keeps their old places, so call it once, after the last Line.
  TranscriptRead Done() {
    TranscriptRead r;
    r.turns = std::move(turns_);
    // BuildQuality compares neighbours and CtxAt stops at the first later turn, so both need time
    // order. Turns with equal times keep their order of first appearance.
    std::stable_sort(r.turns.begin(), r.turns.end(), [](const Turn& a, const Turn& b) { return a.ts < b.ts; });
    r.big_results = big_;
    r.ok = true;
    return r;
  }

 private:
  Deadline deadline_;
  std::size_t lines_ = 0;
  std::int64_t big_ = 0;
  std::vector<Turn> turns_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct Usage {
  std::int64_t input = 0, cache_read = 0, cache_write = 0, output = 0, one_hour = 0;
};

// lib::json::Read returns true on an error, hence the inverted tests. A missing counter is no
// error and leaves its field alone, so pass in a fresh Usage.
bool ReadUsage(const lib::json::Value& u, Usage& out) {
  if (!u.is_object()) return false;
  if (lib::json::Read(u, "input_tokens", out.input) || lib::json::Read(u, "cache_read_input_tokens", out.cache_read) ||
      lib::json::Read(u, "cache_creation_input_tokens", out.cache_write) ||
      lib::json::Read(u, "output_tokens", out.output))
    return false;
  if (const lib::json::Value* cc = lib::json::FindCI(u, "cache_creation"); cc && cc->is_object()) {
    if (lib::json::Read(*cc, "ephemeral_1h_input_tokens", out.one_hour)) return false;
  }
  return true;
}

}  // namespace

std::uint64_t Fnv1a64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned type matters: a negative char would be sign-extended and flip the upper bits of
  // h. The multiplication wraps modulo 2^64, as the hash requires.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool IsFrontier(std::string_view model) { return lib::AsciiLower(model).find("opus") != std::string::npos; }

std::int64_t CtxBucket(std::int64_t tokens) {
  if (tokens <= 0) return 0;
  // Adding one less than the bucket size rounds up: 50000 gives 1 and 50001 gives 2. Everything
  // above 1,000,000 tokens shares bucket 21.
  return std::min<std::int64_t>((tokens + kBucketTokens - 1) / kBucketTokens, 21);
}

bool IsLightTool(std::string_view t) { return t == "Read" || t == "Grep" || t == "Glob" || t == "LS"; }

// The caller's turn is touched only after the last check that can return false. id is filled
// earlier, so it may hold a value even on failure.
bool ParseTurn(std::string_view line, std::string& id, Turn& turn) {
  auto v = lib::json::Parse(line);
  if (!v || !v->is_object()) return false;
  const lib::json::Value* msg = lib::json::FindCI(*v, "message");
  if (!msg || !msg->is_object()) return false;
  const lib::json::Value* usage = lib::json::FindCI(*msg, "usage");
  if (!usage || usage->is_null()) return false;
  std::string ts, model;
  // TurnSink merges lines by id, so an empty one is refused; otherwise unrelated messages would
  // replace each other.
  if (lib::json::Read(*msg, "id", id) || id.empty() || lib::json::Read(*v, "timestamp", ts) ||
      lib::json::Read(*msg, "model", model))
    return false;
  auto t = lib::ParseRFC3339(ts);
  if (!t || t->IsZero()) return false;
  Usage u;
  if (!ReadUsage(*usage, u)) return false;
  std::int64_t output = u.output;
  // When the three input counters sum to zero, the first iteration supplies them: 10 + 20 + 30
  // gives a ctx of 60. The output becomes the larger of the two figures, so 3 and 9 give 9.
  if (const lib::json::Value* it = lib::json::FindCI(*usage, "iterations");
      it && it->is_array() && !it->empty() && u.input + u.cache_read + u.cache_write == 0) {
    Usage first;
    if (!ReadUsage((*it)[0], first)) return false;
    u.input = first.input;
    u.cache_read = first.cache_read;
    u.cache_write = first.cache_write;
    u.one_hour = first.one_hour;
    output = std::max(output, first.output);
  }
  // Clears the tools and reads a reused Turn may still hold, as the loop below only appends.
  turn = Turn{};
  turn.ts = *t;
  turn.ctx = u.input + u.cache_read + u.cache_write;
  turn.cache_read = u.cache_read;
  turn.rewritten = u.cache_write;
  turn.long_ttl = u.one_hour > 0;
  turn.out = output;
  turn.frontier = IsFrontier(model);
  if (const lib::json::Value* content = lib::json::FindCI(*msg, "content"); content && content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object() || part.value("type", "") != "tool_use") continue;
      std::string name = part.value("name", "");
      if (name == "Read") {
        // A Read without a usable path still counts as a tool below; it just adds no hash.
        auto in = part.find("input");
        if (in != part.end() && in->is_object()) {
          std::string path = in->value("file_path", "");
          if (!path.empty()) turn.reads.push_back(Fnv1a64(path));
        }
      }
      turn.tools.push_back(std::move(name));
    }
  }
  return true;
}

// A last line without a newline is still passed on, with its bare length. On a missed deadline the
// turns gathered so far are dropped and ok stays false.
TranscriptRead ReadTranscriptText(std::string_view text, Deadline deadline) {
  TurnSink sink(deadline);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t with_nl = end - start + (nl == std::string_view::npos ? 0 : 1);
    if (!sink.Line(text.substr(start, end - start), with_nl)) return {};
    start = end + 1;
  }
  return sink.Done();
}

TranscriptRead ReadTranscript(const std::string& path, Deadline deadline) {
  // O_NONBLOCK keeps open() from waiting on a FIFO that has no writer; the check on the open
  // descriptor then turns such a file away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kTranscriptFileLimit) {
    ::close(fd);
    return {};
  }
  TurnSink sink(deadline);
  std::string buf(kReadBuffer, '\0');
  std::string line;        // the current line's bytes so far
  std::size_t length = 0;  // its whole length, also past what is kept
  bool over = false;       // longer than the line limit: its bytes are no longer kept
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kTranscriptFileLimit) {  // it grew while being read
      ::close(fd);
      return {};
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl);
      length += piece.size();
      // The 1 stands for the newline still to come. From here on the bytes are dropped and only
      // length grows, so an overlong line costs no more memory.
      if (!over && length + 1 > kTranscriptLineLimit) {
        over = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!over) line.append(piece);
      // The line goes on in the next chunk, so line, length and over must keep their values.
      if (nl == std::string_view::npos) break;
      if (!sink.Line(line, length + 1)) {
        ::close(fd);
        return {};
      }
      line.clear();
      length = 0;
      over = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // A last line of exactly the limit has over set, though its length is not above the limit.
  // Passing the limit plus one makes the sink skip it rather than search an empty line.
  if (length > 0 && !sink.Line(line, over ? kTranscriptLineLimit + 1 : length)) return {};
  return sink.Done();
}

// Expects turns sorted by time, as TurnSink::Done leaves them.
std::optional<Quality> BuildQuality(const std::vector<Turn>& turns, std::int64_t big_results) {
  if (turns.empty()) return std::nullopt;
  Quality q;
  q.calls = static_cast<std::int64_t>(turns.size());
  q.big_results = big_results;
  std::chrono::nanoseconds ttl = std::chrono::minutes(5);
  std::int64_t rewritten_sum = 0, peak = 0;
  std::map<std::uint64_t, int> reads;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    if (i > 0) {
      const Turn& prev = turns[i - 1];
      // A drop of more than 40 percent from above 50000 tokens: 120000 then 60000 counts, as 72000
      // > 60000, but 120000 then 80000 does not.
      if (prev.ctx > 50000 && 0.6 * static_cast<double>(prev.ctx) > static_cast<double>(t.ctx)) ++q.compactions;
      // The pause outlasted the cache lifetime, less than half the context came from the cache,
      // and the turn wrote to it again.
      if (t.ts.Sub(prev.ts) > ttl && t.ctx > 0 && 2 * t.cache_read < t.ctx && t.rewritten > 0) {
        ++q.idle_rewrites;
        rewritten_sum += t.rewritten;
      }
    }
    // Set after the test above, so a pause is judged by the lifetime of earlier writes, not by
    // this turn's own. A turn without writes leaves it unchanged.
    if (t.rewritten > 0) ttl = t.long_ttl ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::minutes(5);
    for (std::uint64_t h : t.reads) {
      // The third read of a path is the first to count, so five reads give 3.
      if (++reads[h] >= 3) ++q.rereads;
    }
    // all_of is true for an empty list, so turns without tools must be ruled out first.
    if (!t.tools.empty() && t.out < 400 && std::all_of(t.tools.begin(), t.tools.end(), IsLightTool)) {
      ++q.light_calls_total;
      if (t.frontier) ++q.light_calls_frontier;
    }
    peak = std::max(peak, t.ctx);
  }
  q.peak_ctx_bucket = CtxBucket(peak);
  q.base_ctx_bucket = std::min(CtxBucket(turns.front().ctx), q.peak_ctx_bucket);
  q.rewritten_bucket = CtxBucket(rewritten_sum);
  return q;
}

// Takes the last turn at or before t; with none that early the result is bucket 0.
std::int64_t CtxAt(const std::vector<Turn>& turns, const lib::Time& t) {
  std::int64_t ctx = 0;
  for (const Turn& turn : turns) {
    if (turn.ts > t) break;
    ctx = turn.ctx;
  }
  return CtxBucket(ctx);
}

void ApplyQuality(SessionFacts& f, const std::vector<Turn>& turns, std::int64_t big_results) {
  f.quality = BuildQuality(turns, big_results);
  if (!f.quality) return;
  // Starts at 1: the first task's bucket is left as it was.
  for (std::size_t i = 1; i < f.tasks.size(); ++i) f.tasks[i].ctx_start_bucket = CtxAt(turns, f.tasks[i].started_at);
}

void AddTranscriptQuality(SessionFacts& f, const std::string& transcript) {
  if (transcript.empty()) return;
  // The time allowed starts running here. If the read fails, f keeps whatever quality it had.
  TranscriptRead r = ReadTranscript(transcript, std::chrono::steady_clock::now() + kTranscriptDeadline);
  if (r.ok) ApplyQuality(f, r.turns, r.big_results);
}

}  // namespace facts
