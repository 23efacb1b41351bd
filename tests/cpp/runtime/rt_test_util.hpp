// Helpers for the run-time tests: run a task to completion from the test
// thread, and start a task that the test can cancel.
#pragma once

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace drovik::rt::testutil {

template <class T>
T run(Task<T> t) {
  return Runtime::shared().block_on(std::move(t));
}

// Polls `cond` until it holds (or about 10 s pass). Only lets things settle:
// a test asserts the condition afterwards, it never measures time.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

template <class T>
Task<void> into_promise(Task<T> t, std::shared_ptr<std::promise<T>> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p->set_value();
    } else {
      p->set_value(co_await std::move(t));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

// A task on its own strand of the shared run time with a cancellation signal
// that is emitted on that strand.
template <class T>
class Cancellable {
 public:
  explicit Cancellable(Task<T> t)
      : strand_(asio::make_strand(Runtime::shared().executor())),
        sig_(std::make_shared<asio::cancellation_signal>()),
        promise_(std::make_shared<std::promise<T>>()),
        fut_(promise_->get_future()) {
    asio::co_spawn(strand_, into_promise(std::move(t), promise_),
                   asio::bind_cancellation_slot(sig_->slot(), [sig = sig_](std::exception_ptr) {}));
  }
  void cancel() {
    asio::post(strand_, [sig = sig_] { sig->emit(asio::cancellation_type::all); });
  }
  std::future<T>& future() { return fut_; }
  bool ready() { return fut_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  T get() { return fut_.get(); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> sig_;
  std::shared_ptr<std::promise<T>> promise_;
  std::future<T> fut_;
};

// True when `f` throws asio::system_error with operation_aborted.
template <class F>
bool throws_aborted(F&& f) {
  try {
    f();
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

}  // namespace drovik::rt::testutil
