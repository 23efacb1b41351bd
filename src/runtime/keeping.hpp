// An operation that carries a share of the object it belongs to.
#pragma once

#include <memory>
#include <utility>

#include "runtime/runtime.hpp"

namespace drovik::rt {

// `task` with a share of `owner` held until it completes. A member coroutine keeps only `this`: an operation
// that may outlive every other reference to its object (a Python wrapper collected while its call is awaited)
// carries its owner this way.
template <class Owner, class T>
Task<T> keeping(std::shared_ptr<Owner> owner, Task<T> task) {
  co_return co_await std::move(task);
}

}  // namespace drovik::rt
