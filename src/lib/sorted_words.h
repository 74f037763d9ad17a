// Constant sets of words kept as sorted arrays: nothing is built at start-up or on first
// use, and a lookup is a binary search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace lib {

// Sorted with each word once, as InSorted needs: for a static_assert beside the table.
template <std::size_t N>
constexpr bool SortedUnique(const std::string_view (&words)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(words[i - 1] < words[i])) return false;
  return true;
}

template <std::size_t N>
bool InSorted(const std::string_view (&words)[N], std::string_view w) {
  return std::binary_search(words, words + N, w);
}

}  // namespace lib
