// A first-in, first-out queue that allocates nothing until its first push.
//
// Runs keep several queues that mostly stay empty (their control commands, their errors, the loop's buffer of
// events put back by a snapshot): a standard deque allocates its map and a first block as soon as it exists,
// about 600 bytes each. Items live in one vector; taking the front only moves a start index, and the vector is
// cleared once it empties or compacted once the taken part is half of it, so each item is moved at most once
// more on average.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace drovik::rt {

template <class T>
class Fifo {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }

  void push_back(T v) { items_.push_back(std::move(v)); }
  // Puts an item back before the front: into the slot the last pop_front left, when there is one.
  void push_front(T v) {
    if (head_ > 0) {
      items_[--head_] = std::move(v);
    } else {
      items_.insert(items_.begin(), std::move(v));
    }
  }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }

  // The taken item is destroyed at once; the vector is emptied or compacted as described above.
  void pop_front() {
    { [[maybe_unused]] T taken(std::move(items_[head_])); }  // what the slot still holds goes now; a moved-from value stays
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }
  void swap(Fifo& o) noexcept {
    items_.swap(o.items_);
    std::swap(head_, o.head_);
  }

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace drovik::rt
