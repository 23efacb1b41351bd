// init_prometheus: the scrape endpoint of the process-wide metrics registry. It listens on the loopback
// interface unless the caller names another address.
#include <Python.h>

#include <nanobind/nanobind.h>

#include <string>

#include "py/errors.hpp"
#include "py/helper_module.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"
#include "py/stub_meta.hpp"
#include "py/telemetry/args.hpp"
#include "telemetry/prometheus.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

using namespace telemetry_args;

// Both arguments are converted before the shared runtime is used, so a bad port or host raises
// before anything starts to listen. Unlike init_langfuse and init_otlp, it does not ask whether it
// runs on a run-time thread, so a call from outside a run is not refused on that ground.
void init_prometheus(nb::handle port, nb::handle host) {
  const std::uint16_t p = u16_arg(port, "port");
  const std::string h = host.is_none() ? std::string("127.0.0.1") : str_arg(host, "host");
  // On success the result is dropped and Python gets None, with no handle to the listener; on
  // failure its error text becomes a RuntimeError.
  auto r = telemetry::start_prometheus(rt::Runtime::shared(), h, p);
  if (!r) throw_py_err(PyErrValue::lazy(PyExc_RuntimeError, "init_prometheus failed: " + r.error()));
}

int add_init_prometheus(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name, &init_prometheus, nb::arg("port").none(), nb::arg("host").none() = nb::none(),
      DROVIK_DOC("init_prometheus(port, host=None)",
                 "Serve the Prometheus text exposition at /metrics on `port` (loopback unless `host` is given).\n"
                 "A connection that sends no complete request within 5 s, or does not take the reply within\n"
                 "30 s, is closed; at most 64 are held at once, and more are closed as they are accepted."));
}

// Written by hand, apart from the nb::arg list in add_init_prometheus: names, order and the None
// default must be changed in both, or the stub describes another signature.
constexpr ParameterStub kPrometheusParams[] = {
    {"port", ParamKind::PositionalOrKeyword, stub_int},
    {"host", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none}};
DROVIK_STUB_FUNCTION(.name = "init_prometheus", .params = kPrometheusParams, .ret = stub_none,
                     .doc = "Serve the Prometheus text exposition at /metrics on `port` (loopback unless `host` is "
                            "given). A connection that sends no complete request within 5 s, or does not take the "
                            "reply within 30 s, is closed; at most 64 are held at once, and more are closed as they "
                            "are accepted.");

// ---- test helper: shorter connection limits for the listener ------------------------------------------------

void helper_prometheus_limits(std::uint32_t head_timeout_ms, std::uint32_t write_timeout_ms,
                              std::uint32_t max_connections) {
  // Filled by position, and the first two values have the same type: swapping them would still
  // compile, but exchange the two time limits. An argument of 200 means 200 ms.
  telemetry::set_prometheus_limits({std::chrono::milliseconds(head_timeout_ms),
                                    std::chrono::milliseconds(write_timeout_ms), max_connections});
}

int add_prometheus_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    // Borrowing takes a reference of its own and drops it when mod goes out of scope, so the
    // caller's hold on m is unchanged.
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("prometheus_limits", &helper_prometheus_limits, nb::arg("head_timeout_ms"), nb::arg("write_timeout_ms"),
            nb::arg("max_connections"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("prometheus_helpers", &add_prometheus_helpers);

}  // namespace

DROVIK_MODULE_ITEM("init_prometheus", add_init_prometheus);

}  // namespace drovik::py
