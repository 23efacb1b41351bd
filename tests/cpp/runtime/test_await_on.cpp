#include "runtime/await_on.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "rt_test_util.hpp"

namespace {

using drovik::rt::Runtime;
using drovik::rt::Task;
using drovik::rt::await_on;
using drovik::rt::testutil::Cancellable;
using drovik::rt::testutil::run;
using Strand = asio::strand<asio::any_io_executor>;

Strand fresh_strand() { return asio::make_strand(Runtime::shared().executor()); }

// Operations are built as named values first: a temporary inside a co_await expression is unsafe with GCC 12.

// Waits until cancelled and tells whether the cancellation arrived on `b`, where the waiting coroutine runs.
Task<bool> cancelled_on(Strand b) {
  auto start = [b](auto handler) {
    using Handler = decltype(handler);
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    asio::get_associated_cancellation_slot(**held).assign([held, b](asio::cancellation_type) {
      bool here = b.running_in_this_thread();
      asio::post(b, [held, here] {
        Handler h = std::move(**held);
        held->reset();
        std::move(h)(nullptr, here);
      });
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, bool)>(std::move(start),
                                                                                                  asio::use_awaitable);
  co_return co_await std::move(op);
}

// Awaits `inner(b)` on `b` from a strand of its own, cancelled at once, `rounds` times.
template <class T>
Task<T> awaits_on(Strand b, Task<T> (*inner)(Strand)) {
  auto op = await_on(b, inner(b));
  co_return co_await std::move(op);
}

template <class T>
void cancel_each_round(int rounds, Task<T> (*inner)(Strand), T expected) {
  for (int round = 0; round < rounds; ++round) {
    Strand b = fresh_strand();
    Cancellable<T> outer(awaits_on(b, inner));
    outer.cancel();
    ASSERT_EQ(outer.get(), expected) << "round " << round;
  }
}

TEST(AwaitOn, CancellationReachesTheTaskOnItsOwnStrand) { cancel_each_round(200, cancelled_on, true); }

Task<int> seven_on(Strand b) {
  EXPECT_TRUE(b.running_in_this_thread());
  co_await drovik::rt::yield_now();
  EXPECT_TRUE(b.running_in_this_thread());
  co_return 7;
}

Task<void> fails_on(Strand b) {
  EXPECT_TRUE(b.running_in_this_thread());
  throw std::runtime_error("task failed");
  co_return;
}

TEST(AwaitOn, RunsTheTaskOnTheTargetAndHandsBackItsOutcome) {
  Strand b = fresh_strand();
  EXPECT_EQ(run(await_on(b, seven_on(b))), 7);
  try {
    run(await_on(b, fails_on(b)));
    FAIL() << "the task's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}

// A cancellation that reaches the task's strand as the task ends, or after, is dropped there.
TEST(AwaitOn, CancellationRacingTheTasksEndIsHarmless) { cancel_each_round(500, seven_on, 7); }

// Whether the running coroutine's executor is a strand that runs in this thread now.
Task<bool> on_a_strand_here() {
  auto ex = co_await asio::this_coro::executor;
  auto* strand = ex.target<Strand>();
  co_return strand && strand->running_in_this_thread();
}

Task<bool> side_that_wins() {
  co_await drovik::rt::yield_now();
  co_return co_await on_a_strand_here();
}

Task<bool> side_that_is_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::operation_aborted);
  co_return co_await on_a_strand_here();
}

Task<bool> race_of_two() {
  using namespace asio::experimental::awaitable_operators;
  auto race = side_that_wins() || side_that_is_cancelled();
  auto r = co_await std::move(race);
  EXPECT_EQ(r.index(), 0u);
  co_return std::get<0>(r) && co_await on_a_strand_here();
}

// Started from the run time's plain executor (no strand), a race's sides still run on one strand.
TEST(AwaitOn, OwnStrandRunsARacesSidesOnOneStrand) {
  for (int round = 0; round < 50; ++round) ASSERT_TRUE(run(drovik::rt::on_own_strand(race_of_two()))) << round;
}

}  // namespace
