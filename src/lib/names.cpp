/*
 * Suggests names close to a mistyped word, ranked by an edit distance counted in decoded
 * characters rather than bytes. Both ClosestNames overloads go through one template, which
 * normalizes the word, filters the candidates by Levenshtein distance or prefix, then sorts and
 * cuts the list. Levenshtein keeps two rows of its table at a time, in buffers that use the heap
 * only for long texts.
 */
#include "lib/text.h"

#include <algorithm>
#include <array>
#include <memory>

namespace lib {

namespace {

// Scratch space that stays on the stack for the usual short names.
template <class T, std::size_t N>
class SmallBuffer {
 public:
  explicit SmallBuffer(std::size_t n) {
    if (n > N) {
      heap_ = std::make_unique<T[]>(n);
      data_ = heap_.get();
    }
  }
  // data_ may point into this object's own inline_, so a memberwise copy would point into the
  // source.
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;
  T& operator[](std::size_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  std::array<T, N> inline_{};
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_.data();
};

template <class Name>
std::vector<std::string> Closest(std::string_view word, std::span<const Name> candidates) {
  const std::string typed = ToLower(TrimSpace(word));
  if (typed.empty()) return {};

  struct Match {
    // Views the caller's candidate, not the reused lowered buffer, so the result keeps the
    // original spelling.
    std::string_view name;
    std::size_t distance;
  };
  std::vector<Match> kept;
  std::string lowered;
  for (const Name& candidate : candidates) {
    const std::string_view name(candidate);
    lowered = ToLower(name);
    if (lowered == typed) continue;
    const std::size_t d = Levenshtein(typed, lowered);
    if (d <= 2 || lowered.starts_with(typed)) kept.push_back({name, d});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Match& a, const Match& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.name < b.name;
  });
  std::vector<std::string> out;
  const std::size_t n = std::min<std::size_t>(kept.size(), 3);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(kept[i].name);
  return out;
}

}  // namespace

std::size_t Levenshtein(std::string_view a, std::string_view b) {
  // The second text's characters, read once; the first is walked as it is decoded.
  const std::size_t n = RuneCount(b);
  SmallBuffer<char32_t, 64> second(n);
  for (std::size_t i = 0, k = 0; i < b.size(); ++k) {
    const DecodedRune d = DecodeRune(b.substr(i));
    second[k] = d.rune;
    i += d.width;
  }

  // A row also has a column for the empty prefix, so 64 characters need 65 entries to stay inline.
  SmallBuffer<std::size_t, 65> prevBuf(n + 1), currBuf(n + 1);
  std::size_t* prev = prevBuf.data();
  std::size_t* curr = currBuf.data();
  for (std::size_t j = 0; j <= n; ++j) prev[j] = j;

  std::size_t row = 0;
  for (std::size_t i = 0; i < a.size();) {
    const DecodedRune d = DecodeRune(a.substr(i));
    i += d.width;
    ++row;
    curr[0] = row;
    for (std::size_t j = 1; j <= n; ++j) {
      // For "moc" against "mock", the three matches cost 0 and the final insertion 1.
      const std::size_t substitute = prev[j - 1] + (d.rune == second[j - 1] ? 0 : 1);
      curr[j] = std::min({substitute, curr[j - 1] + 1, prev[j] + 1});
    }
    // The finished row becomes prev, so the result is read there; with an empty a, prev[n] is
    // still n.
    std::swap(prev, curr);
  }
  return prev[n];
}

std::vector<std::string> ClosestNames(std::string_view word, std::span<const std::string> candidates) {
  return Closest(word, candidates);
}

std::vector<std::string> ClosestNames(std::string_view word, std::span<const std::string_view> candidates) {
  return Closest(word, candidates);
}

}  // namespace lib
