// The object container of the engine's dynamic JSON value: the members of one object in one sorted vector.
//
// Keys are unique and kept in ascending byte order, the order and uniqueness std::map<std::string, ...> gives, so
// iteration, comparison and every text written from a value are those of nlohmann's default `json`. What differs
// is the cost: one allocation per object instead of one per member, appending a member whose key sorts after the
// last one is a plain push_back (the readers and the converters build objects that way), a lookup is a binary
// search, and iteration and destruction walk contiguous memory.
//
// The members lie in a JsonMemberList, a vector whose buffer comes from the value's allocator
// (runtime/json_alloc.hpp) and whose teardown can hand each member to the value's own (one pass over the members).
//
// It has the interface nlohmann::basic_json needs of its ObjectType plus the std::map members the engine uses.
// Unlike std::map, inserting or erasing a member invalidates references and iterators to the other members of the
// same object (members of nested objects stay where they are): do not hold a reference to a member across an
// insertion into the same object.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/json_alloc.hpp"

namespace drovik::rt {

// The members of one object: a vector with the interface of std::vector that the object, the readers and the
// converters use (pointers as iterators), its buffer from JsonAllocator.
template <class V>
class JsonMemberList {
 public:
  using value_type = V;
  using allocator_type = JsonAllocator<V>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = V&;
  using const_reference = const V&;
  using pointer = V*;
  using const_pointer = const V*;
  using iterator = V*;
  using const_iterator = const V*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  JsonMemberList() noexcept = default;
  JsonMemberList(const JsonMemberList& other) {
    reserve(other.size_);
    for (const V& m : other) emplace_back(m);
  }
  JsonMemberList(JsonMemberList&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)) {}
  JsonMemberList& operator=(const JsonMemberList& other) {
    if (this != &other) {
      JsonMemberList copy(other);
      swap(copy);
    }
    return *this;
  }
  JsonMemberList& operator=(JsonMemberList&& other) noexcept {
    if (this != &other) {
      JsonMemberList gone(std::move(*this));
      swap(other);
    }
    return *this;
  }
  ~JsonMemberList() {
    std::destroy(data_, data_ + size_);
    free_buffer();
  }

  iterator begin() noexcept { return data_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator cbegin() const noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  bool empty() const noexcept { return size_ == 0; }
  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return cap_; }
  size_type max_size() const noexcept { return std::numeric_limits<size_type>::max() / sizeof(V); }
  V* data() noexcept { return data_; }
  const V* data() const noexcept { return data_; }
  V& operator[](size_type i) noexcept { return data_[i]; }
  const V& operator[](size_type i) const noexcept { return data_[i]; }
  V& front() noexcept { return data_[0]; }
  const V& front() const noexcept { return data_[0]; }
  V& back() noexcept { return data_[size_ - 1]; }
  const V& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_type n) {
    if (n <= cap_) return;
    if (data_ == nullptr) {  // nothing to move: the common first reserve of a list being built
      data_ = allocator_type().allocate(n);
      cap_ = n;
      return;
    }
    reallocate(n);
  }
  void shrink_to_fit() {
    if (cap_ != size_) reallocate(size_);
  }
  void clear() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

  template <class... Args>
  V& emplace_back(Args&&... args) {
    if (size_ == cap_) return grow_and_emplace(std::forward<Args>(args)...);
    V* p = ::new (static_cast<void*>(data_ + size_)) V(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  void push_back(const V& member) { emplace_back(member); }
  void push_back(V&& member) { emplace_back(std::move(member)); }
  void pop_back() noexcept {
    --size_;
    std::destroy_at(data_ + size_);
  }

  // Appended, then rotated into place when `pos` is not the end.
  template <class InputIt>
  iterator insert(const_iterator pos, InputIt first, InputIt last) {
    const size_type at = static_cast<size_type>(pos - data_);
    const size_type before = size_;
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<InputIt>::iterator_category>) {
      reserve(size_ + static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
    if (at != before) std::rotate(data_ + at, data_ + before, data_ + size_);
    return data_ + at;
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    V* const from = data_ + (first - data_);
    V* const to = data_ + (last - data_);
    if (from != to) {
      V* const kept_end = std::move(to, data_ + size_, from);
      std::destroy(kept_end, data_ + size_);
      size_ = static_cast<size_type>(kept_end - data_);
    }
    return from;
  }

  void swap(JsonMemberList& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }
  friend void swap(JsonMemberList& a, JsonMemberList& b) noexcept { a.swap(b); }

  // Ends every member through `end_member(member)`, which must destroy it in the caller's own way, in one pass;
  // the list is then empty and keeps its buffer.
  template <class F>
  void end_each(F&& end_member) noexcept {
    for (V* p = data_, *e = data_ + size_; p != e; ++p) end_member(*p);
    size_ = 0;
  }

  friend bool operator==(const JsonMemberList& a, const JsonMemberList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const JsonMemberList& a, const JsonMemberList& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                  [](const V& x, const V& y) { return x <=> y; });
  }

 private:
  void free_buffer() noexcept {
    if (data_ != nullptr) allocator_type().deallocate(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
  }
  // Moves the members into a buffer of `n` (at least size_) members.
  void reallocate(size_type n) {
    static_assert(std::is_nothrow_move_constructible_v<V>, "members move when the buffer grows");
    V* fresh = n != 0 ? allocator_type().allocate(n) : nullptr;
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    free_buffer();
    data_ = fresh;
    cap_ = n;
  }
  // The new member is made in the new buffer before the old ones move, so that it may be made from one of them.
  template <class... Args>
  V& grow_and_emplace(Args&&... args) {
    if (size_ == max_size()) throw std::length_error("JsonMemberList");
    const size_type n = std::max<size_type>(size_ + 1, cap_ > max_size() / 2 ? max_size() : cap_ * 2);
    allocator_type alloc;
    V* fresh = alloc.allocate(n);
    V* p;
    try {
      p = ::new (static_cast<void*>(fresh + size_)) V(std::forward<Args>(args)...);
    } catch (...) {
      alloc.deallocate(fresh, n);
      throw;
    }
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    free_buffer();
    data_ = fresh;
    cap_ = n;
    ++size_;
    return *p;
  }

  V* data_ = nullptr;
  size_type size_ = 0;
  size_type cap_ = 0;
};

// Key and T as nlohmann passes them; the comparator and allocator it passes are those of a std::map and are not
// used (keys compare as bytes, members live in a JsonMemberList).
template <class Key, class T, class IgnoredLess = std::less<>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  // The key is not const (members move when others are inserted before them); callers must not change it.
  using value_type = std::pair<Key, T>;
  using Container = JsonMemberList<value_type>;
  using key_compare = std::less<>;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;

  // Whether an argument is a position (a hint or an erase position) rather than a key.
  template <class K>
  static constexpr bool is_position =
      std::is_convertible_v<K, const_iterator> || std::is_convertible_v<K, iterator>;

  JsonObjectMap() noexcept = default;
  JsonObjectMap(const JsonObjectMap&) = default;
  JsonObjectMap(JsonObjectMap&&) noexcept = default;
  JsonObjectMap& operator=(const JsonObjectMap&) = default;
  JsonObjectMap& operator=(JsonObjectMap&&) noexcept = default;
  explicit JsonObjectMap(const IgnoredAllocator&) noexcept {}

  // Of equal keys the first one stays, as std::map's range constructor keeps it.
  template <class InputIt>
  JsonObjectMap(InputIt first, InputIt last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<InputIt>::iterator_category>) {
      m_.reserve(static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) m_.emplace_back(*first);
    sort_unique();
  }
  JsonObjectMap(std::initializer_list<value_type> init) : JsonObjectMap(init.begin(), init.end()) {}

  // Appends a member whose key sorts after every key held (the caller puts them in order).
  template <class... Args>
  value_type& append_sorted(Args&&... args) {
    return m_.emplace_back(std::forward<Args>(args)...);
  }

  // Takes members whose keys are already unique and in ascending order (the caller sorted them).
  static JsonObjectMap from_sorted(Container&& members) {
    JsonObjectMap out;
    out.m_ = std::move(members);
    return out;
  }

  iterator begin() noexcept { return m_.begin(); }
  const_iterator begin() const noexcept { return m_.begin(); }
  const_iterator cbegin() const noexcept { return m_.cbegin(); }
  iterator end() noexcept { return m_.end(); }
  const_iterator end() const noexcept { return m_.end(); }
  const_iterator cend() const noexcept { return m_.cend(); }
  reverse_iterator rbegin() noexcept { return m_.rbegin(); }
  const_reverse_iterator rbegin() const noexcept { return m_.rbegin(); }
  reverse_iterator rend() noexcept { return m_.rend(); }
  const_reverse_iterator rend() const noexcept { return m_.rend(); }

  bool empty() const noexcept { return m_.empty(); }
  size_type size() const noexcept { return m_.size(); }
  size_type max_size() const noexcept { return m_.max_size(); }
  size_type capacity() const noexcept { return m_.capacity(); }
  void reserve(size_type n) { m_.reserve(n); }
  void clear() noexcept { m_.clear(); }
  void swap(JsonObjectMap& other) noexcept { m_.swap(other.m_); }
  friend void swap(JsonObjectMap& a, JsonObjectMap& b) noexcept { a.swap(b); }
  // See JsonMemberList::end_each (the value's teardown frees keys and values in one pass).
  template <class F>
  void end_each_member(F&& end_member) noexcept {
    m_.end_each(std::forward<F>(end_member));
  }

  // Lookup by any key that reads as a string_view (std::string, string_view, C strings).
  template <class K>
  iterator lower_bound(const K& key) {
    return m_.begin() + position(view(key));
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return m_.begin() + position(view(key));
  }
  template <class K>
  iterator upper_bound(const K& key) {
    auto it = lower_bound(key);
    return it != end() && std::string_view(it->first) == view(key) ? it + 1 : it;
  }
  template <class K>
  const_iterator upper_bound(const K& key) const {
    auto it = lower_bound(key);
    return it != end() && std::string_view(it->first) == view(key) ? it + 1 : it;
  }
  template <class K>
  std::pair<iterator, iterator> equal_range(const K& key) {
    auto it = find(key);
    return {it, it == end() ? it : it + 1};
  }
  template <class K>
  std::pair<const_iterator, const_iterator> equal_range(const K& key) const {
    auto it = find(key);
    return {it, it == end() ? it : it + 1};
  }
  template <class K>
  iterator find(const K& key) {
    const std::string_view k = view(key);
    auto it = m_.begin() + position(k);
    return it != m_.end() && std::string_view(it->first) == k ? it : m_.end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    const std::string_view k = view(key);
    auto it = m_.begin() + position(k);
    return it != m_.end() && std::string_view(it->first) == k ? it : m_.end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) != end() ? 1 : 0;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != end();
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

  T& operator[](const Key& key) { return try_emplace(key).first->second; }
  T& operator[](Key&& key) { return try_emplace(std::move(key)).first->second; }
  template <class K, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<K>, Key>, int> = 0>
  T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }

  // The member of `key`, made from `args` if there is none (the arguments are then left untouched).
  template <class K, class... Args, std::enable_if_t<!is_position<K>, int> = 0>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view k = view(key);
    if (m_.empty() || std::string_view(m_.back().first) < k) {  // the common case: appended in order
      m_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                      std::forward_as_tuple(std::forward<Args>(args)...));
      return {std::prev(m_.end()), true};
    }
    const size_type at = position(k);
    if (at < m_.size() && std::string_view(m_[at].first) == k) return {m_.begin() + at, false};
    // Appended, then rotated into place: a rotation swaps members (a swap of a value is two words), where an
    // insertion in the middle would move-assign each later member through the value's by-value assignment.
    m_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                    std::forward_as_tuple(std::forward<Args>(args)...));
    std::rotate(m_.begin() + static_cast<difference_type>(at), std::prev(m_.end()), m_.end());
    return {m_.begin() + static_cast<difference_type>(at), true};
  }
  // The hint is not needed: an append in order is found without one.
  template <class K, class... Args>
  iterator try_emplace(const_iterator, K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...).first;
  }

  template <class K, class V, std::enable_if_t<!is_position<K>, int> = 0>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, fresh] = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!fresh) it->second = std::forward<V>(value);
    return {it, fresh};
  }
  template <class K, class V>
  iterator insert_or_assign(const_iterator, K&& key, V&& value) {
    return insert_or_assign(std::forward<K>(key), std::forward<V>(value)).first;
  }

  // emplace(key, value...) as nlohmann calls it, emplace(pair) and emplace(piecewise_construct, ...).
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return insert(value_type(std::forward<K>(key)));
    } else if constexpr (std::is_same_v<std::remove_cvref_t<K>, std::piecewise_construct_t>) {
      return insert(value_type(std::piecewise_construct, std::forward<Args>(args)...));
    } else {
      return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
    }
  }
  template <class... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }

  std::pair<iterator, bool> insert(const value_type& member) { return try_emplace(member.first, member.second); }
  std::pair<iterator, bool> insert(value_type&& member) {
    return try_emplace(std::move(member.first), std::move(member.second));
  }
  template <class P, std::enable_if_t<std::is_constructible_v<value_type, P&&> &&
                                          !std::is_same_v<std::remove_cvref_t<P>, value_type>,
                                      int> = 0>
  std::pair<iterator, bool> insert(P&& member) {
    return insert(value_type(std::forward<P>(member)));
  }
  iterator insert(const_iterator, const value_type& member) { return insert(member).first; }
  iterator insert(const_iterator, value_type&& member) { return insert(std::move(member)).first; }
  // Members whose keys are already present are skipped, as std::map does.
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  iterator erase(const_iterator pos) { return m_.erase(pos); }
  iterator erase(iterator pos) { return m_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return m_.erase(first, last); }
  template <class K, std::enable_if_t<!is_position<K>, int> = 0>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    m_.erase(it);
    return 1;
  }

  // Member by member, key then value, as std::map compares (the library compares objects with == and <=>).
  friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) { return a.m_ == b.m_; }
  friend auto operator<=>(const JsonObjectMap& a, const JsonObjectMap& b) { return a.m_ <=> b.m_; }

 private:
  template <class K>
  static std::string_view view(const K& key) {
    return std::string_view(key);
  }
  static std::string_view view(char key) = delete;

  // The index of the first member whose key is not below `k`.
  size_type position(std::string_view k) const {
    size_type lo = 0, n = m_.size();
    while (n > 0) {
      const size_type half = n / 2;
      if (std::string_view(m_[lo + half].first) < k) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }

  // Stable sort by key, then the first of each run of equal keys stays.
  void sort_unique() {
    const auto not_below = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
    if (std::adjacent_find(m_.begin(), m_.end(), not_below) == m_.end()) return;  // strictly ascending already
    std::stable_sort(m_.begin(), m_.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
    m_.erase(std::unique(m_.begin(), m_.end(), [](const value_type& a, const value_type& b) { return a.first == b.first; }),
             m_.end());
  }

  Container m_;
};

}  // namespace drovik::rt
