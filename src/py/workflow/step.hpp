// Python workflow steps: the `step` decorator, the `_StepWrapper` it returns, and the engine registration that
// runs a wrapped function as a step of one run.
//
// A coroutine function is awaited on the event loop of the code that started the run (in that code's copy of
// the context variables); a plain function runs on the run time's blocking pool and takes the interpreter lock
// for the call, so a step that blocks never starves the async workers.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/workflow.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

// How many plain steps run at once, over every run of the process: a positive integer given in `setting` (the
// text of DROVIK_PLAIN_STEP_THREADS), else min(32, processors + 4).
std::size_t plain_step_threads_for(const char* setting, unsigned processors);
// The bound in effect, fixed when first asked (the first plain step).
std::size_t plain_step_threads();

struct PyStepWrapper {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  PyRef func;
  std::size_t max_concurrency = 0;
  bool is_async = false;
};

template <>
struct ClassInfo<PyStepWrapper> : ClassInfoDefaults {
  static constexpr const char* name = "_StepWrapper";
};

// The accepted event types derived from the annotation of the function's `ev` (or `event`) parameter; the start
// event when there is no usable annotation. Never fails.
std::vector<std::string> infer_step_accepts(nanobind::handle func);

// The engine registration of one wrapper for a run whose coroutine steps are scheduled with `locals`
// (interpreter lock held). Throws nb::python_error (ValueError for a concurrency limit the engine cannot hold).
// With null `locals` the registration may serve several runs: each run then carries its locals as its context's
// run data (core::RunInputs::run_data, a TaskLocals).
core::StepRegistration python_step_registration(const PyStepWrapper& wrapper, SharedLocals locals);

// How many times the settings of any step wrapper have been changed (interpreter lock held): registrations made
// from wrappers describe them still while this count stays the same.
std::uint64_t step_wrapper_changes() noexcept;

// The wrappers of a `steps` argument: a sequence (not a str) of _StepWrapper objects. TypeError otherwise.
std::vector<nanobind::object> extract_step_wrappers(nanobind::handle obj);

}  // namespace drovik::py
