// The object type of the program's JSON values: members in insertion order, as
// nlohmann's ordered_map keeps them, with a hash index beside the order so that finding
// or inserting a key takes constant time instead of a walk over every member. A
// document from outside with a few hundred thousand keys then parses in linear time
// rather than in the square of its key count.
//
// Small objects (most of them) are searched by a walk and carry no index; the index is
// built once an object grows past kLinearMembers and kept up to date by every change.
// Keys are hashed with a key chosen at random per process, so a sender cannot prepare
// keys that all land in one slot.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lib::json {

namespace detail {

// SipHash-1-3 of the bytes under the process's random key.
std::uint64_t HashKey(std::string_view key) noexcept;

}  // namespace detail

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
  using Container = std::vector<std::pair<const Key, T>, Allocator>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using allocator_type = Allocator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = typename Container::pointer;
  using const_pointer = typename Container::const_pointer;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  // Transparent: keys are found by anything that compares with a string.
  using key_compare = std::equal_to<>;

  // Objects up to this size are searched by a walk over their members.
  static constexpr size_type kLinearMembers = 8;

  IndexedMap() noexcept(noexcept(Allocator())) = default;
  explicit IndexedMap(const Allocator& alloc) noexcept : items_(alloc) {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(init.begin(), init.end());
  }
  IndexedMap(const IndexedMap&) = default;
  IndexedMap(IndexedMap&&) noexcept = default;
  IndexedMap& operator=(const IndexedMap& other) {
    if (this != &other) {
      // Members hold a const key: the vector cannot assign them one by one.
      items_.clear();
      items_.reserve(other.items_.size());
      for (const auto& m : other.items_) items_.emplace_back(m.first, m.second);
      slots_ = other.slots_;
    }
    return *this;
  }
  IndexedMap& operator=(IndexedMap&& other) noexcept {
    items_.swap(other.items_);
    slots_.swap(other.slots_);
    other.clear();
    return *this;
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }

  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  size_type max_size() const noexcept {
    return items_.max_size() < kMaxMembers ? items_.max_size() : kMaxMembers;
  }
  void reserve(size_type n) { items_.reserve(n); }
  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }

  template <class K>
  iterator find(const K& key) {
    const size_type i = IndexOf(View(key));
    return i == kNoMember ? items_.end() : items_.begin() + static_cast<difference_type>(i);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type i = IndexOf(View(key));
    return i == kNoMember ? items_.end() : items_.begin() + static_cast<difference_type>(i);
  }
  template <class K>
  size_type count(const K& key) const {
    return IndexOf(View(key)) == kNoMember ? 0 : 1;
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  // Adds the member unless the key is present; the existing member is left alone.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const size_type i = IndexOf(View(key));
    if (i != kNoMember) return {items_.begin() + static_cast<difference_type>(i), false};
    items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    Indexed(items_.size() - 1);
    return {std::prev(items_.end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  template <class K>
    requires(!std::is_convertible_v<K, const_iterator>)
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const difference_type offset = first - items_.begin();
    const difference_type gone = last - first;
    // Const keys cannot be assigned: each later member is rebuilt in place, as
    // nlohmann's ordered_map does.
    for (auto it = first; it + gone != items_.end(); ++it) {
      it->~value_type();
      new (&*it) value_type(std::move(*(it + gone)));
    }
    items_.resize(items_.size() - static_cast<size_type>(gone));
    Reindex();
    return items_.begin() + offset;
  }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) { return a.items_ <=> b.items_; }
  friend bool operator<(const IndexedMap& a, const IndexedMap& b) { return a.items_ < b.items_; }

 private:
  static constexpr size_type kNoMember = static_cast<size_type>(-1);
  using Slot = std::uint32_t;  // the member's position plus one; 0 is an empty slot
  static constexpr size_type kMaxMembers = static_cast<size_type>(UINT32_MAX) - 1;

  static std::string_view View(std::string_view key) { return key; }

  size_type IndexOf(std::string_view key) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < items_.size(); ++i) {
        if (std::string_view(items_[i].first) == key) return i;
      }
      return kNoMember;
    }
    const size_type mask = slots_.size() - 1;
    for (size_type s = detail::HashKey(key) & mask;; s = (s + 1) & mask) {
      const Slot slot = slots_[s];
      if (slot == 0) return kNoMember;
      if (std::string_view(items_[slot - 1].first) == key) return slot - 1;
    }
  }

  // Records the member at position i (just appended) in the index, building or growing
  // the index when needed.
  void Indexed(size_type i) {
    if (items_.size() <= kLinearMembers) return;
    if (slots_.empty() || items_.size() * 2 > slots_.size()) {
      Reindex();
      return;
    }
    Place(i);
  }

  void Place(size_type i) {
    const size_type mask = slots_.size() - 1;
    size_type s = detail::HashKey(items_[i].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<Slot>(i + 1);
  }

  void Reindex() {
    slots_.clear();
    if (items_.size() <= kLinearMembers) return;
    size_type n = 16;
    while (n < items_.size() * 4) n *= 2;  // at most half full after doubling
    slots_.assign(n, 0);
    for (size_type i = 0; i < items_.size(); ++i) Place(i);
  }

  Container items_;
  std::vector<Slot> slots_;
};

}  // namespace lib::json
