// The awaitable of an engine operation started from a Python method: the operation runs on the shared run time
// with the caller's loop and context recorded, keeps `owner` (the engine object it runs on) alive until it
// ends, and resolves to `to_py(value)` (None for a void result) or to the module exception of its error.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "llm/error.hpp"
#include "py/bridge.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm_error_map.hpp"

namespace drovik::py {

namespace detail {
template <class Owner, class R>
rt::Task<llm::LlmResult<R>> hold_owner(std::shared_ptr<Owner> owner, rt::Task<llm::LlmResult<R>> op) {
  auto r = co_await std::move(op);
  owner.reset();
  co_return r;
}
}  // namespace detail

template <class Owner, class R, class ToPy>
nb::object start_engine_call(SharedLocals locals, std::shared_ptr<Owner> owner, rt::Task<llm::LlmResult<R>> op,
                             ToPy to_py) {
  auto body = detail::hold_owner<Owner, R>(std::move(owner), std::move(op));
  return future_or_throw(
      future_into_py_with_locals(std::move(locals), std::move(body), [to_py](llm::LlmResult<R>&& r) -> PyOutcome {
        if (!r) return unexpected(llm_error_to_py(r.error()));
        try {
          nb::object o;
          if constexpr (std::is_void_v<R>) {
            o = nb::none();
          } else {
            o = to_py(std::move(r).value());
          }
          return PyRef::steal(o.release().ptr());
        } catch (nb::python_error& e) {
          e.restore();
          return unexpected(PyErrValue::fetch());
        }
      }));
}

}  // namespace drovik::py

// A Python method over the engine object that `PROVIDER(self)` gives: copies its one request argument (class
// PYREQ, named PARAM in errors), finds the caller's loop and starts METHOD with the copy.
#define DROVIK_ENGINE_REQUEST_OP(PROVIDER, METHOD, PYREQ, PARAM, TO_PY)                                 \
  [](nanobind::handle self, nanobind::handle arg) {                                                     \
    auto p = PROVIDER(self);                                                                            \
    auto req = ::drovik::py::extract_request_arg<PYREQ>(arg, PARAM);                                    \
    ::drovik::py::SharedLocals locals = ::drovik::py::locals_or_throw();                                \
    auto op = p->METHOD(std::move(req));                                                                \
    return ::drovik::py::start_engine_call(std::move(locals), std::move(p), std::move(op), TO_PY);      \
  }
