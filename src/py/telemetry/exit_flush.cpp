#include "py/telemetry/exit_flush.hpp"

#include <Python.h>

#include <nanobind/nanobind.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "py/gil.hpp"
#include "runtime/runtime.hpp"

namespace drovik::py::telemetry_exit {

namespace nb = nanobind;

namespace {

std::mutex g_mu;
auto* const g_begins = new std::vector<Begin>();
bool g_hook = false;

PyObject* exit_flush(PyObject*, PyObject*) {
  // A process forked from this one inherits the hook but not the exporting threads: what its copy of the queues
  // holds is the parent's to send, and nothing here could send it (or release a lock such a thread held).
  if (rt::forked_after_start()) Py_RETURN_NONE;
  std::vector<Begin> begins;
  {
    std::lock_guard lk(g_mu);
    begins = *g_begins;
  }
  {
    GilRelease released;  // taken back before None is returned
    const auto deadline = Clock::now() + kExitFlush;
    // Every exporter is sending before any is waited for: each has the whole limit for its service.
    std::vector<Waiter> waiters;
    waiters.reserve(begins.size());
    for (Begin b : begins) waiters.push_back(b());
    for (auto& w : waiters)
      if (w) w(deadline);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_flush_def = {"_telemetry_exit_flush", &exit_flush, METH_NOARGS, nullptr};

}  // namespace

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

void add(Begin begin) {
  {
    std::lock_guard lk(g_mu);
    if (std::find(g_begins->begin(), g_begins->end(), begin) == g_begins->end()) g_begins->push_back(begin);
    if (g_hook) return;
    g_hook = true;  // the registration below may let another thread in
  }
  try {
    nb::object atexit = nb::module_::import_("atexit");
    nb::object hook = nb::steal(PyCFunction_New(&g_exit_flush_def, nullptr));
    if (!hook.is_valid()) throw nb::python_error();
    atexit.attr("register")(hook);
  } catch (...) {
    std::lock_guard lk(g_mu);
    g_hook = false;
    throw;
  }
}

}  // namespace drovik::py::telemetry_exit
