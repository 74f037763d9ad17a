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

// The same for a table of rows sorted by one string member (&Row::name).
template <class Row, std::size_t N>
constexpr bool SortedUniqueBy(const Row (&rows)[N], std::string_view Row::*key) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(rows[i - 1].*key < rows[i].*key)) return false;
  return true;
}

// The row whose key is k, or null.
template <class Row, std::size_t N>
const Row* FindSortedBy(const Row (&rows)[N], std::string_view k, std::string_view Row::*key) {
  const Row* it = std::lower_bound(rows, rows + N, k, [key](const Row& r, std::string_view v) { return r.*key < v; });
  return it != rows + N && it->*key == k ? it : nullptr;
}

}  // namespace lib
