// OtlpConfig and init_otlp: span export over OTLP/gRPC as Python sets it up. The bridge layer is attached
// once to the process-wide subscriber (the one the module installs at import), so spans really reach the
// collector; a later set-up replaces the exporter behind it. What is still queued is sent when the
// interpreter exits (exit_flush.hpp).
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/redact.hpp"
#include "otlp/exporter.hpp"
#include "otlp/layer.hpp"
#include "otlp/processor.hpp"
#include "otlp/settings.hpp"
#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"
#include "py/stub_meta.hpp"
#include "py/telemetry/args.hpp"
#include "py/telemetry/exit_flush.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct OtlpConfigFields {
  std::string endpoint;
  std::string service_name;
};

struct PyOtlpConfig {
  Borrowed<OtlpConfigFields> f;
  explicit PyOtlpConfig(OtlpConfigFields v) : f(std::move(v)) {}
};

template <>
struct ClassInfo<PyOtlpConfig> : ClassInfoDefaults {
  static constexpr const char* name = "OtlpConfig";
};

namespace {

using namespace telemetry_args;

void otlp_config_init(PyOtlpConfig* self, nb::handle endpoint, nb::handle service_name) {
  std::string e = str_arg(endpoint, "endpoint");
  std::string s = str_arg(service_name, "service_name");
  new (self) PyOtlpConfig(OtlpConfigFields{std::move(e), std::move(s)});
}

void define_config(nb_class_t<PyOtlpConfig>& cls) {
  cls.def("__init__", &otlp_config_init, nb::kw_only(), nb::arg("endpoint").none(), nb::arg("service_name").none());
  config_attr<PyOtlpConfig, &PyOtlpConfig::f, &OtlpConfigFields::endpoint, &llmtypes::arg_str>(cls, "endpoint");
  config_attr<PyOtlpConfig, &PyOtlpConfig::f, &OtlpConfigFields::service_name, &llmtypes::arg_str>(cls,
                                                                                                  "service_name");
  // The endpoint without user info or key-bearing query values.
  cls.def("__repr__", [](const PyOtlpConfig& c) {
    auto f = c.f.borrow();
    return "OtlpConfig(endpoint=" + llm::redact_url(f->endpoint) + ", service_name=" + f->service_name + ")";
  });
}

constexpr ClassDef<PyOtlpConfig> kOtlpConfigDef{
    .doc = DROVIK_DOC("OtlpConfig(*, endpoint, service_name)", "Where spans are exported over OTLP/gRPC."),
    .define = &define_config};

[[noreturn]] void otlp_init_failed(const std::string& text) {
  throw_py_err(PyErrValue::lazy(PyExc_RuntimeError, "init_otlp failed: " + text));
}

// The layer attached to the process-wide subscriber; it lives for the process.
std::mutex g_mu;
std::shared_ptr<otlp::OtlpLayer> g_layer;
// Processors that a later set-up replaced, sending what they still hold on their own threads. Never destroyed:
// destroying one waits for its thread, which the process's exit must not do for a collector that does not answer.
auto* const g_retired = new std::vector<std::shared_ptr<otlp::BatchSpanProcessor>>();

// At the interpreter's exit the current exporter sends what is queued, and the replaced ones finish what they hold.
telemetry_exit::Waiter otlp_exit_begin() {
  std::shared_ptr<otlp::BatchSpanProcessor> p;
  std::vector<std::shared_ptr<otlp::BatchSpanProcessor>> retired;
  {
    std::lock_guard lk(g_mu);
    if (g_layer) p = g_layer->processor();
    retired = *g_retired;
  }
  const std::uint64_t mark = p ? p->start_flush() : 0;
  return [p = std::move(p), retired = std::move(retired), mark](telemetry_exit::Clock::time_point deadline) {
    // A collector that takes the connection and never answers holds the export up to its own time limit, past
    // what the exit waits for: what is still unsent then is given up, and said so, as a refused export is.
    std::uint64_t given_up = 0;
    if (p && !p->wait_flushed(mark, telemetry_exit::left(deadline))) given_up += p->unsent();
    for (const auto& r : retired)
      if (!r->wait_stopped(telemetry_exit::left(deadline))) given_up += r->unsent();
    if (p) p->tell_overflow();
    for (const auto& r : retired) r->tell_overflow();
    if (given_up > 0) {
      DROVIK_WARN("drovik_otlp::export", "OTLP export did not finish before the process exited; spans given up",
                  {"spans", given_up}, {"waited_ms", static_cast<std::uint64_t>(telemetry_exit::kExitFlush.count())});
    }
  };
}

// DROVIK_LOG decides what the layer sees; absent or unusable, it sees "info".
log::Filter layer_filter() {
  if (const char* v = std::getenv(log::kFilterEnvVar))
    if (auto f = log::Filter::parse(v)) return std::move(*f);
  return log::Filter::parse("info").value();
}

void init_otlp(nb::handle config) {
  if (!is_instance<PyOtlpConfig>(config))
    type_error("config", "'" + type_name(config.ptr()) + "' object is not an instance of 'OtlpConfig'");
  const OtlpConfigFields c = *nb::cast<const PyOtlpConfig&>(config).f.borrow();
  auto env = otlp::process_env();
  auto settings = otlp::exporter_settings(env);
  if (!settings) otlp_init_failed(settings.error());
  if (auto target = otlp::parse_endpoint(c.endpoint); !target) otlp_init_failed(target.error());
  // Like init_langfuse, a set-up call that belongs inside a run (a step or a tool).
  if (!rt::on_runtime_thread()) otlp_init_failed(no_runtime_text());
  auto exporter = otlp::GrpcSpanExporter::create(c.endpoint, std::move(*settings),
                                                 otlp::resource_attributes(env, c.service_name));
  if (!exporter) otlp_init_failed(exporter.error());
  auto processor = std::make_shared<otlp::BatchSpanProcessor>(std::move(*exporter), otlp::batch_settings(env));

  std::shared_ptr<otlp::BatchSpanProcessor> previous;
  {
    std::lock_guard lk(g_mu);
    if (!g_layer) {
      auto layer = std::make_shared<otlp::OtlpLayer>();
      auto filter = layer_filter();
      auto global = log::global_subscriber();
      if (!global || !global->add_layer(layer, filter)) otlp_init_failed("failed to set global default subscriber");
      g_layer = layer;
    }
    previous = g_layer->processor();
    g_layer->set_processor(processor);
  }
  if (previous) {
    // The earlier exporter sends what it still holds on its own thread, which then ends: the set-up waits for no
    // collector. Those that have ended are let go of.
    previous->stop_async();
    std::lock_guard lk(g_mu);
    std::erase_if(*g_retired, [](const auto& r) { return r->wait_stopped(std::chrono::milliseconds(0)); });
    g_retired->push_back(std::move(previous));
  }
  telemetry_exit::add(&otlp_exit_begin);
}

int add_init_otlp(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name, &init_otlp, nb::arg("config").none(),
      DROVIK_DOC("init_otlp(config)", "Export every span over OTLP/gRPC to the collector named in `config`."
                 "\n\nCall it on a run-time thread, that is inside a plain `def` step (an `async def` step runs on "
                 "the loop's thread and is refused, as is code outside a run). DROVIK_LOG decides which spans are "
                 "exported (info when unset): with DROVIK_LOG=warn none is."));
}

constexpr ParameterStub kOtlpConfigParams[] = {{"endpoint", ParamKind::KeywordOnly, stub_str},
                                           {"service_name", ParamKind::KeywordOnly, stub_str}};
constexpr MethodStub kOtlpConfigMethods[] = {{"__new__", kOtlpConfigParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kOtlpConfigFields[] = {{"endpoint", stub_str}, {"service_name", stub_str}};
DROVIK_STUB_METHOD_BLOCK(PyOtlpConfig, .getters = kOtlpConfigFields, .setters = kOtlpConfigFields,
                         .methods = kOtlpConfigMethods);

constexpr ParameterStub kOtlpInitParams[] = {{"config", ParamKind::PositionalOrKeyword, &stub_class_type<PyOtlpConfig>}};
DROVIK_STUB_FUNCTION(.name = "init_otlp", .params = kOtlpInitParams, .ret = stub_none,
                     .doc = "Export every span over OTLP/gRPC to the collector named in `config`.");

}  // namespace

DROVIK_PY_CLASS(PyOtlpConfig, kOtlpConfigDef);
DROVIK_MODULE_ITEM("init_otlp", add_init_otlp);

}  // namespace drovik::py
