// LangfuseConfig and init_langfuse: the Langfuse exporter as Python sets it up. The span layer is attached
// to the process-wide subscriber (the one the module installs at import), so the exporter really receives
// the spans; only the first successful set-up in a process attaches one.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/types/support.hpp"
#include "py/stub_meta.hpp"
#include "py/registration.hpp"
#include "py/telemetry/args.hpp"
#include "py/telemetry/exit_flush.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/langfuse.hpp"
#include "telemetry/langfuse_layer.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace tl = drovik::telemetry;

struct PyLangfuseConfig {
  Borrowed<tl::LangfuseSettings> s;
  explicit PyLangfuseConfig(tl::LangfuseSettings v) : s(std::move(v)) {}
};

template <>
struct ClassInfo<PyLangfuseConfig> : ClassInfoDefaults {
  static constexpr const char* name = "LangfuseConfig";
};

namespace {

using namespace telemetry_args;

void config_init(PyLangfuseConfig* self, nb::handle public_key, nb::handle secret_key, nb::handle host,
                 nb::handle batch_size, nb::handle flush_interval_ms) {
  tl::LangfuseSettings s;
  s.public_key = str_arg(public_key, "public_key");
  s.secret_key = str_arg(secret_key, "secret_key");
  if (!host.is_none()) s.host = str_arg(host, "host");
  if (batch_size.is_valid() && !batch_size.is_none()) s.batch_size = u64_arg(batch_size, "batch_size");
  if (flush_interval_ms.is_valid() && !flush_interval_ms.is_none())
    s.flush_interval_ms = u64_arg(flush_interval_ms, "flush_interval_ms");
  new (self) PyLangfuseConfig(std::move(s));
}

void define_config(nb_class_t<PyLangfuseConfig>& cls) {
  cls.def("__init__", &config_init, nb::arg("public_key").none(), nb::arg("secret_key").none(),
          nb::arg("host").none() = nb::none(), nb::arg("batch_size").none() = 100,
          nb::arg("flush_interval_ms").none() = 5000);
  using S = tl::LangfuseSettings;
  constexpr auto B = &PyLangfuseConfig::s;
  config_attr<PyLangfuseConfig, B, &S::public_key, &llmtypes::arg_str>(cls, "public_key");
  config_attr<PyLangfuseConfig, B, &S::secret_key, &llmtypes::arg_str>(cls, "secret_key");
  config_attr<PyLangfuseConfig, B, &S::host, &llmtypes::arg_opt_str>(cls, "host");
  config_attr<PyLangfuseConfig, B, &S::batch_size, &llmtypes::arg_u64>(cls, "batch_size");
  config_attr<PyLangfuseConfig, B, &S::flush_interval_ms, &llmtypes::arg_u64>(cls, "flush_interval_ms");
  cls.def("__repr__", [](const PyLangfuseConfig& c) { return c.s.borrow()->debug(); });
}

constexpr ClassDef<PyLangfuseConfig> kConfigDef{
    .doc = DROVIK_DOC("LangfuseConfig(public_key, secret_key, host=None, batch_size=100, flush_interval_ms=5000)",
                      "Settings of the Langfuse exporter."),
    .define = &define_config};

[[noreturn]] void init_failed(const std::string& text) {
  throw_py_err(PyErrValue::lazy(PyExc_RuntimeError, "init_langfuse failed: " + text));
}

std::mutex g_attach_mu;
std::shared_ptr<tl::LangfuseExporter> g_exporter;  // the attached exporter; lives for the process

// At the interpreter's exit the exporter sends what it still holds, within the time that the exit gives every
// exporter: a short script's spans would otherwise never leave the process (the timed flush comes every
// flush_interval_ms). What has not gone by then is given up, and said so.
telemetry_exit::Waiter langfuse_exit_begin() {
  std::shared_ptr<tl::LangfuseExporter> ex;
  {
    std::lock_guard lk(g_attach_mu);
    ex = g_exporter;
  }
  if (!ex) return {};
  ex->close();
  return [ex = std::move(ex)](telemetry_exit::Clock::time_point deadline) {
    if (ex->wait_closed_for(telemetry_exit::left(deadline))) return;
    log::event(tl::kLangfuseTarget, log::Level::Warn,
               "langfuse: export did not finish before the process exited; events given up",
               {{"events", ex->unsent()},
                {"waited_ms", static_cast<std::uint64_t>(telemetry_exit::kExitFlush.count())}});
  };
}

void init_langfuse(nb::handle config) {
  if (!is_instance<PyLangfuseConfig>(config))
    type_error("config", "'" + type_name(config.ptr()) + "' object is not an instance of 'LangfuseConfig'");
  tl::LangfuseSettings s = *nb::cast<const PyLangfuseConfig&>(config).s.borrow();
  // Like the rest of the engine's set-up calls, this belongs inside a run (a step or a tool); the dispatcher
  // then runs on the shared run time.
  if (!rt::on_runtime_thread())
    init_failed(no_runtime_text());
  rt::Runtime* runtime = &rt::Runtime::shared();
  std::unique_lock lk(g_attach_mu);
  if (g_exporter) return;  // a second set-up attaches nothing
  auto ex = tl::LangfuseExporter::start(*runtime, std::move(s));
  if (!ex) init_failed("failed to build HTTP client: " + ex.error().to_string());
  std::weak_ptr<tl::LangfuseExporter> weak = *ex;
  auto layer = std::make_shared<tl::LangfuseLayer>([weak](drovik::Json event) {
    if (auto e = weak.lock()) e->enqueue(std::move(event));
  });
  // Every span, whatever the log filter: the layer has no level filter of its own.
  auto every = log::Filter::parse("trace").value();
  auto sub = log::Subscriber::create(every);
  sub->add_layer(layer);
  bool attached = log::install_global_subscriber(sub);
  if (!attached) {
    auto global = log::global_subscriber();
    attached = global && global->add_layer(layer, every);
  }
  if (!attached) {
    (*ex)->close();
    return;
  }
  g_exporter = *ex;
  lk.unlock();
  telemetry_exit::add(&langfuse_exit_begin);
}

int add_init_langfuse(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name, &init_langfuse, nb::arg("config").none(),
      DROVIK_DOC("init_langfuse(config)", "Export run, step and model-call spans to Langfuse."
                 "\n\nCall it on a run-time thread, that is inside a plain `def` step (an `async def` step runs on "
                 "the loop's thread and is refused, as is code outside a run)."));
}

constexpr ParameterStub kLangfuseConfigParams[] = {
    {"public_key", ParamKind::PositionalOrKeyword, stub_str},
    {"secret_key", ParamKind::PositionalOrKeyword, stub_str},
    {"host", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none},
    {"batch_size", ParamKind::PositionalOrKeyword, stub_int, &stub_default_int<100>},
    {"flush_interval_ms", ParamKind::PositionalOrKeyword, stub_int, &stub_default_int<5000>}};
constexpr MethodStub kLangfuseConfigMethods[] = {{"__new__", kLangfuseConfigParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kConfigFields[] = {{"public_key", stub_str},
                                        {"secret_key", stub_str},
                                        {"host", &stub_optional<stub_str>},
                                        {"batch_size", stub_int},
                                        {"flush_interval_ms", stub_int}};
DROVIK_STUB_METHOD_BLOCK(PyLangfuseConfig, .getters = kConfigFields, .setters = kConfigFields,
                         .methods = kLangfuseConfigMethods);

constexpr ParameterStub kLangfuseInitParams[] = {
    {"config", ParamKind::PositionalOrKeyword, &stub_class_type<PyLangfuseConfig>}};
DROVIK_STUB_FUNCTION(.name = "init_langfuse", .params = kLangfuseInitParams, .ret = stub_none,
                     .doc = "Export run, step and model-call spans to Langfuse.");

}  // namespace

DROVIK_PY_CLASS(PyLangfuseConfig, kConfigDef);
DROVIK_MODULE_ITEM("init_langfuse", add_init_langfuse);

}  // namespace drovik::py
