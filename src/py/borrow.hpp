// Borrow flags for the state of binding objects.
//
// A binding object wraps the part of its state that methods read or change in a `Borrowed<T>`. A method takes
// a shared borrow (`borrow()`) to read it or an exclusive borrow (`borrow_mut()`) to change it, and keeps the
// guard for as long as it uses the state, including while it waits with the interpreter lock released or calls
// back into Python. A second call that arrives meanwhile (from another thread, or re-entering from the
// callback) and asks for a conflicting borrow fails at once with `RuntimeError`:
//   - "Already borrowed": an exclusive borrow was asked while any borrow (shared or exclusive) is held;
//   - "Already mutably borrowed": a shared borrow was asked while an exclusive borrow is held.
// Nothing ever waits for a borrow, so a conflict can never deadlock.
//
//   struct PyWorkflow { Borrowed<State> state; };
//   cls.def("name", [](PyWorkflow& self) { return self.state.borrow()->name; });
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace drovik::py {

// Raised as RuntimeError by nanobind (it derives from std::runtime_error).
class BorrowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The flag alone: 0 = free, n > 0 = n shared borrows, -1 = one exclusive borrow.
class BorrowFlag {
 public:
  constexpr BorrowFlag() = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  // Throws BorrowError("Already mutably borrowed") when an exclusive borrow is held.
  void acquire_shared() {
    std::int32_t cur = state_.load(std::memory_order_relaxed);
    do {
      if (cur < 0) throw BorrowError("Already mutably borrowed");
    } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  // Throws BorrowError("Already borrowed") when any borrow is held.
  void acquire_exclusive() {
    std::int32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
      throw BorrowError("Already borrowed");
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

  bool is_free() const noexcept { return state_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<std::int32_t> state_{0};
};

template <class T>
class Borrowed {
 public:
  template <class... Args>
    requires std::is_constructible_v<T, Args&&...>
  explicit Borrowed(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  class Ref {
   public:
    explicit Ref(const Borrowed& b) : b_(&b) { b_->flag_.acquire_shared(); }
    Ref(Ref&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
      if (b_) b_->flag_.release_shared();
    }
    const T& operator*() const noexcept { return b_->value_; }
    const T* operator->() const noexcept { return &b_->value_; }

   private:
    const Borrowed* b_;
  };

  class Mut {
   public:
    explicit Mut(Borrowed& b) : b_(&b) { b_->flag_.acquire_exclusive(); }
    Mut(Mut&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Mut(const Mut&) = delete;
    Mut& operator=(const Mut&) = delete;
    Mut& operator=(Mut&&) = delete;
    ~Mut() {
      if (b_) b_->flag_.release_exclusive();
    }
    T& operator*() const noexcept { return b_->value_; }
    T* operator->() const noexcept { return &b_->value_; }

   private:
    Borrowed* b_;
  };

  Ref borrow() const { return Ref(*this); }
  Mut borrow_mut() { return Mut(*this); }

  // Access without a borrow, for code that owns the object alone (construction, destruction).
  T& unchecked() noexcept { return value_; }
  const T& unchecked() const noexcept { return value_; }

 private:
  T value_;
  mutable BorrowFlag flag_;
};

}  // namespace drovik::py
