// Runs an engine task to completion on a private io_context on the calling thread (tests of the
// context, the session-reference registry and snapshot capture need no shared run time).
#pragma once

#include <asio.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace drovik::core::testing {

template <class T>
rt::Task<void> store_into(rt::Task<T> t, std::optional<T>* out) {
  out->emplace(co_await std::move(t));
}
template <class T>
T run_local(rt::Task<T> t) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(ioc, store_into(std::move(t), &out), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}
inline void run_local(rt::Task<void> t) {
  asio::io_context ioc;
  std::exception_ptr err;
  asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace drovik::core::testing
