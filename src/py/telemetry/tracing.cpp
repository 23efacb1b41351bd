// wrap_with_tracing: a new CompletionModel whose calls run inside model-call spans.
#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "py/llm/completion_model.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"
#include "py/stub_meta.hpp"
#include "py/telemetry/args.hpp"
#include "telemetry/tracing.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

using namespace telemetry_args;

// Builds a second model around the one passed in and leaves the first as it was: calls made on the
// original object do not go through the tracing wrapper.
nb::object wrap_with_tracing(nb::handle model, nb::handle provider_name) {
  // Checked first, since the steps below take the shared model out of the object. None gets this
  // far too, because the binding accepts it, and is then turned down here with the TypeError text.
  if (!is_completion_model(model))
    type_error("model", "'" + type_name(model.ptr()) + "' object is not an instance of 'CompletionModel'");
  std::string label = str_arg(provider_name, "provider_name");
  // The local handle is fetched apart from inner and handed on unwrapped, so the new model carries
  // the same one as the old; only inner goes behind the tracing wrapper.
  llm::LocalModelHandle local = shared_local_model(model);
  auto inner = shared_model(model);
  // Nothing here looks for a model that is already traced: wrapping a result again nests one
  // TracingCompletionModel in another, each with its own label.
  return make_completion_model(std::make_shared<telemetry::TracingCompletionModel>(std::move(inner), std::move(label)),
                               std::move(local));
}

// Used by the stub only. The binding in add_wrap_with_tracing spells out the same text again, so
// an edit belongs in both places.
constexpr const char* kDoc =
    "Every complete() and stream() call of the returned model runs inside a span carrying the provider name, the "
    "model id, token usage, duration and finish reason.\n\n`provider_name` is a static label included in every "
    "emitted span and kept for the lifetime of the process, so use a small, stable set of labels. Returns a new "
    "CompletionModel that emits spans on every call.";

int add_wrap_with_tracing(PyObject* m, const char* name) {
  return llmtypes::add_module_function(m, name, &wrap_with_tracing, nb::arg("model").none(),
                                       nb::arg("provider_name").none(),
                                       DROVIK_DOC("wrap_with_tracing(model, provider_name)",
                                                  "Every complete() and stream() call of the returned model runs "
                                                  "inside a span carrying the provider name, the model id, token "
                                                  "usage, duration and finish reason.\n\n`provider_name` is a static "
                                                  "label included in every emitted span and kept for the lifetime of "
                                                  "the process, so use a small, stable set of labels. Returns a new "
                                                  "CompletionModel that emits spans on every call."));
}

// Shared by the parameter and the return type in the stub, so type checkers see a CompletionModel
// go in and a CompletionModel come out.
constexpr StubTypeFn kModelT = &stub_class_type<PyCompletionModel>;
constexpr ParameterStub kTracingParams[] = {{"model", ParamKind::PositionalOrKeyword, kModelT},
                                     {"provider_name", ParamKind::PositionalOrKeyword, stub_str}};
DROVIK_STUB_FUNCTION(.name = "wrap_with_tracing", .params = kTracingParams, .ret = kModelT, .doc = kDoc);

}  // namespace

DROVIK_MODULE_ITEM("wrap_with_tracing", add_wrap_with_tracing);

}  // namespace drovik::py
