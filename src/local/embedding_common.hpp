// What the embedding engines share: running a blocking computation on the run time's blocking pool (a job that
// ends abnormally, by an exception or its cancellation, is reported as the engine's own error value), one at a time
// when the engine computes one call at a time, the L2
// normalisation of a vector and the model layer's answer over the vectors.
#pragma once

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <vector>

#include "llm/model.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::local {

// `job()` gives a Result<T, E>; `failed(text)` makes the E of a job that ended abnormally.
template <class Job, class Failed>
auto run_on_blocking_pool(Job job, Failed failed) -> rt::Task<std::invoke_result_t<Job>> {
  using R = std::invoke_result_t<Job>;
  // The task is named: GCC 12 destroys temporaries of a co_await expression twice.
  auto task = rt::Runtime::shared().spawn_blocking(std::move(job));
  std::optional<R> result;
  std::string failure;
  try {
    result.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) co_return unexpected(failed(std::move(failure)));
  co_return std::move(*result);
}

// run_on_blocking_pool for an engine that computes one call at a time: the job is handed to the pool once `gate`
// is free and holds it until the job has ended (also when its caller stopped waiting meanwhile). Calls that queue
// wait here, not on threads of the pool, and one cancelled while it waits never starts its job.
template <class Job, class Failed>
auto run_gated_on_blocking_pool(rt::RwLock& gate, Job job, Failed failed) -> rt::Task<std::invoke_result_t<Job>> {
  auto taking = gate.write();
  rt::WriteGuard held = co_await std::move(taking);
  auto gated = [job = std::move(job), held = std::move(held)]() mutable {
    auto r = job();
    held.unlock();
    return r;
  };
  auto task = run_on_blocking_pool(std::move(gated), std::move(failed));
  co_return co_await std::move(task);
}

// run_on_blocking_pool for a job that runs under a write lock its caller holds (the load that fills an engine
// slot): the lock goes to the job with its outcome and comes back beside that outcome. When the caller stops
// waiting meanwhile (a cancelled await), the lock is let go only once the job has ended and its outcome, which
// nobody took, is gone: the lock's next holder never builds a second engine beside one still being built.
template <class Job, class Failed>
auto run_holding_on_blocking_pool(rt::WriteGuard guard, Job job, Failed failed)
    -> rt::Task<std::pair<rt::WriteGuard, std::invoke_result_t<Job>>> {
  using R = std::invoke_result_t<Job>;
  struct Hand {
    rt::WriteGuard guard;
    std::optional<R> out;  // destroyed before the guard
  };
  auto hand = std::make_shared<Hand>();
  hand->guard = std::move(guard);
  auto run = [hand, job = std::move(job)]() mutable { hand->out.emplace(job()); };
  // The task is named: GCC 12 destroys temporaries of a co_await expression twice.
  auto task = rt::Runtime::shared().spawn_blocking(std::move(run));
  std::string failure;
  bool ended = false;
  try {
    co_await std::move(task);
    ended = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The job may still run (or its outcome still lie in `hand`) when the await ended abnormally: the guard then
  // stays with it.
  if (!ended || !hand->out)
    co_return std::pair<rt::WriteGuard, R>(rt::WriteGuard{}, unexpected(failed(std::move(failure))));
  R r = std::move(*hand->out);
  hand->out.reset();
  co_return std::pair<rt::WriteGuard, R>(std::move(hand->guard), std::move(r));
}

// Divides `v` by its Euclidean norm, bounded below by 1e-12 (a zero vector stays zero).
inline void l2_normalize(std::vector<float>& v) {
  float sq = 0.0F;
  for (float x : v) sq += x * x;
  float n = std::max(std::sqrt(sq), 1e-12F);
  for (float& x : v) x /= n;
}

// The model layer's answer over an engine's vectors: an EmbeddingResponse naming `model`, or DrovikError::Provider
// of `provider` with the engine error's display text.
template <class E>
rt::Task<llm::LlmResult<llm::EmbeddingResponse>> embedding_response(
    std::string model, std::string provider, rt::Task<Result<std::vector<std::vector<float>>, E>> vectors) {
  auto r = co_await std::move(vectors);
  if (!r) co_return unexpected(llm::DrovikError::provider(std::move(provider), r.error().display()));
  llm::EmbeddingResponse resp;
  resp.model = std::move(model);
  resp.embeddings = std::move(r).value();
  co_return resp;
}

}  // namespace drovik::local
