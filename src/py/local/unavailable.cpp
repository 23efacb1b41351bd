// The Python classes of the local engines that this build does not carry: the mistral chat engine, whisper.cpp,
// Piper and the diffusion engine. Their option classes hold and check settings, their providers are built from
// them, and every operation that needs the engine ends in the engine's fixed refusal.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>

#include "local/engine_values.hpp"
#include "local/unavailable/media_engines.hpp"
#include "local/unavailable/mistral_engine.hpp"
#include "py/enum.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/local/chat_provider.hpp"
#include "py/local/option_fields.hpp"
#include "py/run_usage.hpp"
#include "py/stub_meta.hpp"
#include "py/value_enums.hpp"

namespace drovik::py::local {

// Binds the mistral engine's options and chat provider to Python and builds the awaitables through
// which a local engine is loaded, queried, refused or asked for text. Arguments are read at the
// Python call; the engine's work then runs as a task, and a conversion step turns its result into
// a Python value or an exception of the class passed in. Options are checked, copied into the
// engine's struct and turned by validate_model_id into a provider, which the provider class or
// CompletionModel.mistral_engine wraps. The stub records at the end repeat the Python signatures
// and must change together with the bindings.
void raise_engine_error(ExcClass c, const std::string& text) { throw_py_err(area_error(c, text)); }

// An operation without a result resolves to `()`, not None. PyTuple_New gives a new reference,
// which steal() takes over without another increment; a null return means the error is pending and
// is fetched.
PyOutcome unit_outcome() {
  PyObject* t = PyTuple_New(0);
  if (!t) return unexpected(PyErrValue::fetch());
  return PyRef::steal(t);
}

// The awaitable of a LocalModel operation: load/unload resolve to an empty tuple, a failure raises `c` with the
// model-layer error's display text.
nb::object local_unit_call(std::shared_ptr<llm::LocalModel> engine, bool load, ExcClass c) {
  // This comes first so that a call for which no locals can be had throws at once, before any task
  // is built.
  SharedLocals locals = locals_or_throw();
  // The lambda captures nothing and takes the engine by value on purpose. Parameters are kept in
  // the coroutine frame until the task ends, while captures would live in the lambda object, which
  // is gone once this function has returned.
  auto body = [](std::shared_ptr<llm::LocalModel> e, bool ld) -> rt::Task<llm::LlmResult<void>> {
    // The task is named: GCC 12 destroys temporaries of a co_await expression twice.
    auto task = ld ? e->load() : e->unload();
    co_return co_await std::move(task);
  };
  return future_or_throw(future_into_py(locals, body(std::move(engine), load),
                                        [c](llm::LlmResult<void>&& r) -> PyOutcome {
                                          if (!r) return unexpected(area_error(c, r.error().to_string()));
                                          return unit_outcome();
                                        }));
}

// The awaitable of is_loaded, which resolves to a bool. It takes no exception class because the
// engine's is_loaded yields a plain bool and has no error result to convert.
nb::object local_is_loaded(std::shared_ptr<llm::LocalModel> engine) {
  SharedLocals locals = locals_or_throw();
  auto body = [](std::shared_ptr<llm::LocalModel> e) -> rt::Task<bool> {
    auto task = e->is_loaded();
    co_return co_await std::move(task);
  };
  return future_or_throw(future_into_py(locals, body(std::move(engine)), [](bool&& b) -> PyOutcome {
    // release() gives up the reference that the temporary bool object owned and steal() takes it
    // over, so the count stays balanced.
    return PyRef::steal(nb::bool_(b).release().ptr());
  }));
}

// An awaitable that ends in `c` with the given text. The task does no work and its false is
// ignored; the conversion step supplies the error, so the refusal comes out of the await like an
// engine's own failure and not out of the call.
nb::object local_refusal(ExcClass c, std::string text) {
  SharedLocals locals = locals_or_throw();
  auto body = []() -> rt::Task<bool> { co_return false; };
  return future_or_throw(future_into_py(locals, body(), [c, text = std::move(text)](bool&&) -> PyOutcome {
    return unexpected(area_error(c, text));
  }));
}

// The awaitable of complete: a CompletionResponse, or `c` with the model-layer display text.
nb::object local_chat_complete(std::shared_ptr<llm::CompletionModel> engine, nb::handle messages, nb::handle options,
                               ExcClass c) {
  // Messages and options are read here and not in the task, so a wrong argument raises from the
  // call itself and the engine is never reached.
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages);
  // `opts` is a plain pointer and is used only during this call, while the caller still holds
  // `options`. The task gets the finished request and never this pointer.
  const PyCompletionOptions* opts = read_completion_options(options);
  llm::CompletionRequest request = build_completion_request(std::move(msgs), opts);
  // Counted in the run of the step that makes the call, as a CompletionModel's calls are.
  engine = with_run_usage(std::move(engine));
  // The task is created in a statement of its own because the next line moves `engine` away.
  // Written as one call, the move could be evaluated before complete(), since C++ leaves the order
  // of arguments open. The engine is then handed over together with its task.
  auto op = engine->complete(std::move(request));
  return local_engine_call(std::move(engine), std::move(op), c,
                           [](llm::CompletionResponse&& v) { return completion_response_to_py(std::move(v)); });
}

// The awaitable of stream: the engine's stream is opened first, and its failure raises `c` before `on_chunk` is
// ever called; the chunks of an open stream go to the callback in order, the next one asked for only after the
// callback has returned.
nb::object local_chat_stream(std::shared_ptr<llm::CompletionModel> engine, nb::handle messages, nb::handle on_chunk,
                             nb::handle options, ExcClass c) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages);
  const PyCompletionOptions* opts = read_completion_options(options);
  llm::CompletionRequest request = build_completion_request(std::move(msgs), opts);
  SharedLocals locals = locals_or_throw();
  engine = with_run_usage(std::move(engine));
  // Everything the loop needs comes in as a by-value parameter and so lives in the coroutine
  // frame: the engine, the request, and an owned reference to the callback, which has to outlast
  // the Python call that passed it.
  auto body = [](std::shared_ptr<llm::CompletionModel> e, llm::CompletionRequest r, PyRef callback,
                 ExcClass c) -> rt::Task<Result<void, PyErrValue>> {
    auto open = e->stream(std::move(r));
    auto opened = co_await std::move(open);
    if (!opened) co_return unexpected(area_error(c, opened.error().to_string()));
    llm::ChunkStreamPtr stream = std::move(opened).value();
    while (true) {
      auto next = stream->next();
      auto item = co_await std::move(next);
      // `item` is an optional around a result. Empty means the stream has ended normally, a held
      // error ends it with `c`, and a held value is the next chunk.
      if (!item) co_return Result<void, PyErrValue>{};
      if (!*item) co_return unexpected(area_error(c, item->error().to_string()));
      const llm::StreamChunk& chunk = item->value();
      nlohmann::ordered_json d;
      // A missing value becomes JSON null and missing tool calls an empty array, so the callback
      // gets the same three keys with each chunk. A chunk with the text "Hi" and nothing else
      // gives {"delta": "Hi", "finish_reason": null, "tool_calls": []}.
      d["delta"] = chunk.delta ? nlohmann::ordered_json(*chunk.delta) : nlohmann::ordered_json();
      d["finish_reason"] = chunk.finish_reason ? nlohmann::ordered_json(*chunk.finish_reason) : nlohmann::ordered_json();
      nlohmann::ordered_json calls = nlohmann::ordered_json::array();
      for (const auto& tc : chunk.tool_calls) calls.push_back(tc.to_json());
      d["tool_calls"] = std::move(calls);
      // The interpreter lock is held for this block alone and not while the next chunk is awaited.
      // The lambda cannot end the coroutine itself, so a failure comes back as a PyErrValue and
      // the check after the block ends the stream.
      std::optional<PyErrValue> failed = with_gil_blocking([&]() -> std::optional<PyErrValue> {
        // Chunks that are there already are read without a suspension, where the caller's cancellation would
        // end the stream: once it cancelled, no further chunk goes to the callback.
        if (awaitable_cancelled()) return PyErrValue::lazy(PyExc_RuntimeError, "the stream's awaitable was cancelled");
        try {
          nb::object arg = llmtypes::ordered_json_of(d);
          // In the caller's context, as a cloud model's stream callback runs.
          nb::object res =
              nb::steal(call_in_caller_context([&] { return PyObject_CallOneArg(callback.get(), arg.ptr()); }));
          // A failed call leaves `res` invalid and the callback's exception pending. That
          // exception ends the stream and reaches the awaiting code as it is, not converted to
          // `c`. What the callback returns is ignored.
          if (!res.is_valid()) return PyErrValue::fetch();
        } catch (nb::python_error& err) {
          // restore() makes the caught exception the pending one again, which is where fetch()
          // reads it from.
          err.restore();
          return PyErrValue::fetch();
        }
        return std::nullopt;
      });
      if (failed) co_return unexpected(std::move(*failed));
    }
  };
  return future_or_throw(future_into_py_with_locals(locals, body(std::move(engine), std::move(request),
                                                                 PyRef::borrow(on_chunk.ptr()), c),
                                                    [](Result<void, PyErrValue>&& r) -> PyOutcome {
                                                      // The error is complete by now, built with `c` for
                                                      // an engine failure or taken from the callback, so
                                                      // it is passed on unchanged.
                                                      if (!r) return unexpected(std::move(r).error());
                                                      return unit_outcome();
                                                    }));
}

namespace {

namespace eng = drovik::local;
using llmtypes::debug_quoted;
using llmtypes::opt_number;
using llmtypes::opt_quoted;

// ---- MistralEngineOptions ---------------------------------------------------------------------------------------

struct PyMistralEngineOptions {
  // The settings are reached through borrow() for reading and borrow_mut() for writing, also by
  // the property functions below.
  Borrowed<eng::MistralEngineOptions> opts;
  explicit PyMistralEngineOptions(eng::MistralEngineOptions o) : opts(std::move(o)) {}
};

}  // namespace
}  // namespace drovik::py::local

namespace drovik::py {
// This specialization belongs in `drovik::py` and cannot be declared inside `local`, which is why
// the namespaces are closed and reopened around it. It has to come before the first use that needs
// the class's name.
template <>
struct ClassInfo<local::PyMistralEngineOptions> : ClassInfoDefaults {
  static constexpr const char* name = "MistralEngineOptions";
};
}  // namespace drovik::py

namespace drovik::py::local {
namespace {

using MO = eng::MistralEngineOptions;

// Binds the constructor, one property per setting, and the repr. The constructor takes bare
// handles so that it can check each argument itself and name the offending one in the error.
void define_mistral_options(nb_class_t<PyMistralEngineOptions>& cls) {
  cls.def(
      "__init__",
      [](PyMistralEngineOptions* self, nb::handle model_id, nb::handle quantization, nb::handle device,
         nb::handle context_length, nb::handle max_batch_size, nb::handle chat_template, nb::handle cache_dir) {
        MO o;
        // The argument is bound with `.none()`, so a None gets as far as arg_str and is judged
        // there like any other value of the wrong type.
        o.model_id = llmtypes::arg_str(model_id, "model_id");
        if (!quantization.is_none()) {
          // Only a Quantization member is accepted here, not its text. The index found is turned
          // into the engine's own string and that is what gets stored, so the property has type
          // str although the constructor takes an enum member.
          auto q = enum_index<QuantizationEnum>(quantization);
          if (!q) llmtypes::throw_arg_mismatch("quantization", quantization, "Quantization");
          o.quantization = std::string(eng::quantization_string(*q));
        }
        if (!device.is_none()) {
          auto d = enum_index<DeviceEnum>(device);
          if (!d) llmtypes::throw_arg_mismatch("device", device, "Device");
          o.device = eng::device_text(*d);
        }
        o.context_length = opt_u64(context_length, "context_length");
        o.max_batch_size = opt_u64(max_batch_size, "max_batch_size");
        o.chat_template = opt_text(chat_template, "chat_template");
        o.cache_dir = opt_fs_text(cache_dir, "cache_dir");
        // `self` is raw storage until this line. Building the object last means that an argument
        // that throws above leaves nothing half constructed.
        new (self) PyMistralEngineOptions(std::move(o));
      },
      nb::arg("model_id").none(), nb::kw_only(), nb::arg("quantization").none() = nb::none(),
      nb::arg("device").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("max_batch_size").none() = nb::none(), nb::arg("chat_template").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none(),
      DROVIK_DOC("__init__($self, /, model_id, *, quantization=None, device=None, context_length=None, "
                 "max_batch_size=None, chat_template=None, cache_dir=None)",
                 "Create engine options.\n\n"
                 "`quantization` is a Quantization member and `device` a Device member; `context_length`: Maximum "
                 "context length in tokens. `max_batch_size`: Maximum batch size for concurrent requests. "
                 "`chat_template`: a Jinja2 chat template that overrides the model's own. `cache_dir`: Path to "
                 "cache downloaded models."));
  cls.def_prop_rw(
      "model_id", [](const PyMistralEngineOptions& s) { return s.opts.borrow()->model_id; },
      [](PyMistralEngineOptions& s, nb::handle v) {
        // The new value is converted before borrow_mut() is called, so a rejected value leaves the
        // old model id in place and no borrow is open during the conversion.
        auto x = llmtypes::arg_str(v, "value");
        s.opts.borrow_mut()->model_id = std::move(x);
      },
      nb::arg("value").none());
  text_option<PyMistralEngineOptions, MO, &MO::quantization>(cls, "quantization");
  text_option<PyMistralEngineOptions, MO, &MO::device>(cls, "device");
  u64_option<PyMistralEngineOptions, MO, &MO::context_length>(cls, "context_length");
  u64_option<PyMistralEngineOptions, MO, &MO::max_batch_size>(cls, "max_batch_size");
  text_option<PyMistralEngineOptions, MO, &MO::chat_template>(cls, "chat_template");
  path_option<PyMistralEngineOptions, MO, &MO::cache_dir>(cls, "cache_dir");
  // Shows the model id, quantization and device only. A context length, batch size, chat template
  // or cache directory that has been set does not appear.
  cls.def("__repr__", [](const PyMistralEngineOptions& s) {
    auto o = s.opts.borrow();
    return "MistralEngineOptions(model_id=" + debug_quoted(o->model_id) + ", quantization=" +
           opt_quoted(o->quantization) + ", device=" + opt_quoted(o->device) + ")";
  });
}

constexpr ClassDef<PyMistralEngineOptions> kMistralOptionsDef{
    .doc = DROVIK_DOC("MistralEngineOptions(model_id, *, quantization=None, device=None, context_length=None, "
                      "max_batch_size=None, chat_template=None, cache_dir=None)",
                      "Options of the local mistral engine.\n\n"
                      "`model_id` (a model-hub model id or a local path to a GGUF file) is required; every other "
                      "argument is optional.\n\n"
                      "    opts = MistralEngineOptions(\"mistralai/Mistral-7B-Instruct-v0.3\")\n"
                      "    model = CompletionModel.mistral_engine(options=opts)"),
    .subclassable = true,
    .define = &define_mistral_options};
DROVIK_PY_CLASS(PyMistralEngineOptions, kMistralOptionsDef);

eng::MistralEngineOptions read_mistral_options(nb::handle options) {
  // An invalid handle, None and an object of another class all end in the same mismatch error
  // naming the expected class.
  if (!options.is_valid() || !is_instance<PyMistralEngineOptions>(options))
    llmtypes::throw_arg_mismatch("options", options, "MistralEngineOptions");
  // The result is returned by value, so the provider gets its own copy and later changes to the
  // Python options object do not reach it.
  return *nb::inst_ptr<PyMistralEngineOptions>(options)->opts.borrow();
}

// ---- MistralEngineProvider ---------------------------------------------------------------------------------------

struct PyMistralEngineProvider {
  // Ownership is shared so that an operation still running can hold the engine after the Python
  // provider has been collected.
  std::shared_ptr<eng::MistralEngineProvider> engine;
  explicit PyMistralEngineProvider(std::shared_ptr<eng::MistralEngineProvider> e) : engine(std::move(e)) {}
};

}  // namespace
}  // namespace drovik::py::local

namespace drovik::py {
template <>
struct ClassInfo<local::PyMistralEngineProvider> : ClassInfoDefaults {
  static constexpr const char* name = "MistralEngineProvider";
};
}  // namespace drovik::py

namespace drovik::py::local {
namespace {

void define_mistral_provider(nb_class_t<PyMistralEngineProvider>& cls) {
  cls.def(
      "__init__",
      [](PyMistralEngineProvider* self, nb::handle options) {
        // The same check as in mistral_engine_completion_model below, but a failure here raises
        // MistralEngineError and there RuntimeError. The provider is constructed in `self` only
        // after the check has passed.
        auto built = eng::MistralEngineProvider::validate_model_id(read_mistral_options(options));
        if (!built) raise_engine_error(ExcClass::MistralEngineError, built.error().display());
        new (self) PyMistralEngineProvider(std::move(built).value());
      },
      nb::kw_only(), nb::arg("options").none());
  // The error class is fixed here for the shared chat methods, so they fail with the same class as
  // the constructor's check.
  define_local_chat_methods<PyMistralEngineProvider>(cls, "MistralEngineProvider", ExcClass::MistralEngineError,
                            DROVIK_DOC("complete($self, messages, options=None)", "Perform a chat completion."));
}

constexpr ClassDef<PyMistralEngineProvider> kMistralProviderDef{
    .doc = DROVIK_DOC("MistralEngineProvider(*, options)",
                      "A chat provider that runs inference fully on the device with the mistral engine; no API key "
                      "is required.\n\n"
                      "    provider = MistralEngineProvider(options=MistralEngineOptions(\"model-id\"))\n"
                      "    response = await provider.complete([ChatMessage.user(\"Hello\")])"),
    .subclassable = true,
    .define = &define_mistral_provider};
DROVIK_PY_CLASS(PyMistralEngineProvider, kMistralProviderDef);

}  // namespace

// CompletionModel.mistral_engine: the provider over its model-layer adaptors; a failed check raises RuntimeError.
nb::object mistral_engine_completion_model(nb::handle options) {
  auto built = eng::MistralEngineProvider::validate_model_id(read_mistral_options(options));
  if (!built) {
    // The temporary string from display() lives until the end of this statement, and
    // PyErr_SetString has made its own Python string by then.
    PyErr_SetString(PyExc_RuntimeError, built.error().display().c_str());
    throw nb::python_error();
  }
  std::shared_ptr<eng::MistralEngineProvider> p = std::move(built).value();
  // One provider is passed for both arguments, so the completion side and the load side of the
  // model share the same engine state. It needs a name for that, as a moved value could be passed
  // only once.
  return make_completion_model(p, p);
}

}  // namespace drovik::py::local

// ---- stub records ------------------------------------------------------------------------------------------

namespace drovik::py::local {
namespace {

constexpr StubTypeFn kMistralOptionsStub = &stub_class_type<PyMistralEngineOptions>;
// Keyword-only and without a default, matching the constructor binding, where `options` follows
// nb::kw_only() and has no default.
constexpr ParameterStub kUnavailableProviderCtorParams[] = {{"options", ParamKind::KeywordOnly, kMistralOptionsStub}};
constexpr MethodStub kUnavailableProviderMethods[] = {{"__init__", kUnavailableProviderCtorParams, stub_none, ""},
                                           DROVIK_LOCAL_CHAT_METHOD_STUBS};
DROVIK_STUB_METHOD_BLOCK(PyMistralEngineProvider, .getters = kChatProviderGetters, .methods = kUnavailableProviderMethods);


// ---- stub metadata of the option classes and the providers' resolved settings ----------------------------

constexpr ParameterStub kMistralOptionsParams[] = {
    {"model_id", ParamKind::PositionalOrKeyword, stub_str},
    {"quantization", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<EnumObject<QuantizationEnum>>>, &stub_default_none},
    {"device", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<EnumObject<DeviceEnum>>>, &stub_default_none},
    {"context_length", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"max_batch_size", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"chat_template", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
// Used for the getters and the setters alike, since each of these properties can be assigned.
// Quantization and device are str here, whereas the constructor parameters above take enum
// members.
constexpr MemberStub kMistralOptionsFields[] = {
    {"model_id", stub_str},
    {"quantization", &stub_optional<stub_str>},
    {"device", &stub_optional<stub_str>},
    {"context_length", &stub_optional<stub_int>},
    {"max_batch_size", &stub_optional<stub_int>},
    {"chat_template", &stub_optional<stub_str>},
    {"cache_dir", &stub_optional<stub_str>}};
constexpr MethodStub kMistralOptionsMethods[] = {{"__new__", kMistralOptionsParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyMistralEngineOptions, .getters = kMistralOptionsFields, .setters = kMistralOptionsFields, .methods = kMistralOptionsMethods);

}  // namespace
}  // namespace drovik::py::local
