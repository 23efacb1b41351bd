// An executor that runs every stretch of work it is given inside a wrapper of the caller's: `around(f)` runs `f`
// (and may set up, around the call, what that stretch of work is to see on whichever thread runs it). A coroutine
// spawned on it keeps the wrapper for all its stretches, whichever worker resumes them.
//
// `Around` is a copyable function object; two executors are equal when their inner executors and wrappers are.
#pragma once

#include <asio.hpp>

#include <type_traits>
#include <utility>

namespace drovik::rt {

template <class Inner, class Around>
class AroundExecutor {
 public:
  AroundExecutor(Inner inner, Around around) : inner_(std::move(inner)), around_(std::move(around)) {}

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> AroundExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>, Around> {
    return {asio::require(inner_, p), around_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> AroundExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>, Around> {
    return {asio::prefer(inner_, p), around_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([around = around_, f = std::forward<F>(f)]() mutable { around(std::move(f)); });
  }

  friend bool operator==(const AroundExecutor& a, const AroundExecutor& b) noexcept {
    return a.around_ == b.around_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const AroundExecutor& a, const AroundExecutor& b) noexcept { return !(a == b); }

 private:
  template <class, class>
  friend class AroundExecutor;
  Inner inner_;
  Around around_;
};

}  // namespace drovik::rt
