// init_prometheus: the scrape endpoint of the process-wide metrics registry. It listens on the loopback
// interface unless the caller names another address.
#include <Python.h>

#include <nanobind/nanobind.h>

#include <string>

#include "py/errors.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"
#include "py/stub_meta.hpp"
#include "py/telemetry/args.hpp"
#include "telemetry/prometheus.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

using namespace telemetry_args;

void init_prometheus(nb::handle port, nb::handle host) {
  const std::uint16_t p = u16_arg(port, "port");
  const std::string h = host.is_none() ? std::string("127.0.0.1") : str_arg(host, "host");
  auto r = telemetry::start_prometheus(rt::Runtime::shared(), h, p);
  if (!r) throw_py_err(PyErrValue::lazy(PyExc_RuntimeError, "init_prometheus failed: " + r.error()));
}

int add_init_prometheus(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name, &init_prometheus, nb::arg("port").none(), nb::arg("host").none() = nb::none(),
      DROVIK_DOC("init_prometheus(port, host=None)",
                 "Serve the Prometheus text exposition at /metrics on `port` (loopback unless `host` is given)."));
}

constexpr ParameterStub kPrometheusParams[] = {
    {"port", ParamKind::PositionalOrKeyword, stub_int},
    {"host", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none}};
DROVIK_STUB_FUNCTION(.name = "init_prometheus", .params = kPrometheusParams, .ret = stub_none,
                     .doc = "Serve the Prometheus text exposition at /metrics on `port` (loopback unless `host` is "
                            "given).");

}  // namespace

DROVIK_MODULE_ITEM("init_prometheus", add_init_prometheus);

}  // namespace drovik::py
