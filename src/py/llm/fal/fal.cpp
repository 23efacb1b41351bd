// The fal.ai classes: FalOptions, FalProvider (raw jobs and the media operations), JobHandle, JobStatus,
// ComputeResult, and the Transcription front end.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "llm/fal/chat.hpp"
#include "llm/fal/embeddings.hpp"
#include "py/llm/embedding_model.hpp"
#include "py/llm/http.hpp"
#include "py/llm/retry_settings.hpp"
#include "llm/fal/provider.hpp"
#include "py/llm/completion_model.hpp"
#include "local/unavailable/media_engines.hpp"
#include "py/llm/fal/fal.hpp"
#include "py/local/factories.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/llm/stream.hpp"
#include "py/run_usage.hpp"
#include "py/convert.hpp"
#include "py/enum.hpp"
#include "py/helper_module.hpp"
#include "py/llm/custom/awaitable.hpp"
#include "py/llm/custom/compute_types.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/value_enums.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

// The Python objects here are thin holders around engine records or shared engine providers.
// Options are read into an llm::FalOptions, build_provider makes a provider from them or raises,
// and FalProvider, Compute and Transcription keep it by shared pointer. An awaitable job method
// reads its Python arguments, captures the caller's locals, creates the engine operation and gives
// these to start_engine_call with a converter for the result. Streaming instead runs a coroutine
// that takes the interpreter lock for each chunk to call back into Python. The stub tables in the
// last part repeat names, parameters and defaults by hand and must change together with the define
// functions.
struct PyFalOptions {
  llm::FalOptions opts;
};
template <>
struct ClassInfo<PyFalOptions> : ClassInfoDefaults {
  static constexpr const char* name = "FalOptions";
};
// Methods dereference `inner` without a null test, so an instance must not be created without a
// provider. Objects derived from this one may share the pointer and keep the engine provider alive
// after the Python object is gone.
struct PyFalProvider {
  std::shared_ptr<llm::FalProvider> inner;
};
template <>
struct ClassInfo<PyFalProvider> : ClassInfoDefaults {
  static constexpr const char* name = "FalProvider";
};
// A plain copy of the engine record with no link to the provider that issued it. The status,
// cancel and result calls therefore use the provider they are called on, not one remembered by the
// handle.
struct PyJobHandle {
  llm::JobHandle rec;
};
template <>
struct ClassInfo<PyJobHandle> : ClassInfoDefaults {
  static constexpr const char* name = "JobHandle";
};
// Wraps a state built from Python through the static builders. The status() methods do not return
// this class; they resolve to a string.
struct PyJobStatus {
  llm::JobStatus rec;
};
template <>
struct ClassInfo<PyJobStatus> : ClassInfoDefaults {
  static constexpr const char* name = "JobStatus";
};
// `rec.job` may be absent, so readers must test it before use, as the `job` getter does.
struct PyComputeResult {
  llm::ComputeResult rec;
};
template <>
struct ClassInfo<PyComputeResult> : ClassInfoDefaults {
  static constexpr const char* name = "ComputeResult";
};
// A type of its own, not a PyEmbeddingModel. Its embed method passes `inner` to embed_with_model,
// which takes the base pointer llm::EmbeddingModel.
struct PyFalEmbeddingModel {
  std::shared_ptr<llm::FalEmbeddingModel> inner;
};
template <>
struct ClassInfo<PyFalEmbeddingModel> : ClassInfoDefaults {
  static constexpr const char* name = "FalEmbeddingModel";
};
// Holds the same engine provider as the FalProvider it was built from, so a job submitted through
// one can be polled through the other.
struct PyCompute {
  std::shared_ptr<llm::FalProvider> inner;
};
template <>
struct ClassInfo<PyCompute> : ClassInfoDefaults {
  static constexpr const char* name = "Compute";
};
// A factory object holds one engine provider (fal.ai or whisper.cpp); a subclass object holds neither and a
// configuration instead.
struct PyTranscription {
  // Empty on factory objects. On objects made by Python construction it is engaged from __new__
  // on, first with a default configuration and then with the one read by __init__.
  std::optional<llm::ProviderConfig> config;
  std::shared_ptr<llm::FalProvider> inner;
  // At most one of `inner` and `whisper` is set by the code here. That is why transcribe() may
  // test `whisper` first while transcription_provider_id tests `inner` first.
  std::shared_ptr<drovik::local::WhisperCppBackend> whisper{};
};
template <>
struct ClassInfo<PyTranscription> : ClassInfoDefaults {
  static constexpr const char* name = "Transcription";
};

namespace {

// ---- FalOptions -----------------------------------------------------------------------------------------------

void define_fal_options(nb_class_t<PyFalOptions>& cls) {
  cls.def(
      "__init__",
      [](PyFalOptions* self, nb::handle api_key, nb::handle model, nb::handle base_url, nb::handle endpoint,
         nb::handle enterprise, nb::handle auto_route) {
        // The options are collected in a local record, so an argument error leaves `self`
        // unconstructed and there is nothing half-built to destroy.
        llm::FalOptions o;
        o.api_key = arg_opt_str(api_key, "api_key");
        o.model = arg_opt_str(model, "model");
        o.base_url = arg_opt_str(base_url, "base_url");
        // With None the endpoint chosen by the default-constructed llm::FalOptions stays in place.
        if (!endpoint.is_none()) {
          // An empty result means the object is no member of the Python enum. Otherwise the index
          // is cast directly, so the members of FalLlmEndpointKindEnum must keep the order and
          // numbering of llm::FalLlmEndpointKind: index 1 becomes the enumerator with value 1.
          auto idx = enum_index<FalLlmEndpointKindEnum>(endpoint);
          if (!idx) throw_arg_mismatch("endpoint", endpoint, "FalLlmEndpointKind");
          o.endpoint = static_cast<llm::FalLlmEndpointKind>(*idx);
        }
        o.enterprise = arg_bool(enterprise, "enterprise");
        o.auto_route_modality = arg_bool(auto_route, "auto_route_modality");
        // nanobind hands __init__ raw storage, so the object is made by placement new. Plain
        // assignment to `*self` would act on an object that does not exist yet.
        new (self) PyFalOptions{std::move(o)};
      },
      nb::kw_only(), nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("endpoint").none() = nb::none(),
      nb::arg("enterprise").none() = false, nb::arg("auto_route_modality").none() = true);
// F serves as the Python property name and as the member name, so the two must be the same word.
// The setter uses the constructor's reader, which keeps the accepted types alike, but labels the
// argument "value" instead of naming the field.
#define DROVIK_FAL_STR(F)                                                                                   \
  cls.def_prop_rw(                                                                                          \
      #F, [](const PyFalOptions& s) { return s.opts.F; },                                                   \
      [](PyFalOptions& s, nb::handle v) { s.opts.F = arg_opt_str(v, "value"); }, nb::arg("value").none())
// The flag counterpart of the macro above. None gets through the binding because of `.none()`,
// which leaves the decision about it to arg_bool.
#define DROVIK_FAL_BOOL(F)                                                                                  \
  cls.def_prop_rw(                                                                                          \
      #F, [](const PyFalOptions& s) { return s.opts.F; },                                                   \
      [](PyFalOptions& s, nb::handle v) { s.opts.F = arg_bool(v, "value"); }, nb::arg("value").none())
  // Five of the six constructor options become read-write properties. `endpoint` has none, so it
  // is fixed once the object is built; kFalOptionsFields lists the same five.
  DROVIK_FAL_STR(api_key);
  DROVIK_FAL_STR(model);
  DROVIK_FAL_STR(base_url);
  DROVIK_FAL_BOOL(enterprise);
  DROVIK_FAL_BOOL(auto_route_modality);
#undef DROVIK_FAL_STR
#undef DROVIK_FAL_BOOL
  // The API key is left out on purpose of the text's reach: a repr easily ends up in logs and
  // tracebacks, so a field added here must not carry a credential.
  cls.def("__repr__", [](const PyFalOptions& s) {
    return "FalOptions(model=" + opt_quoted(s.opts.model) + ", enterprise=" + bool_word(s.opts.enterprise) + ")";
  });
}
constexpr ClassDef<PyFalOptions> kFalOptionsDef{
    .doc = DROVIK_DOC("FalOptions(*, api_key=None, model=None, base_url=None, endpoint=None, enterprise=False, "
                      "auto_route_modality=True)",
                      "Options specific to the fal.ai provider."),
    .define = &define_fal_options};
DROVIK_PY_CLASS(PyFalOptions, kFalOptionsDef);

// ---- JobHandle, JobStatus, ComputeResult ----------------------------------------------------------------------

nb::object job_handle_to_py(llm::JobHandle h) { return make_instance<PyJobHandle>(PyJobHandle{std::move(h)}); }
// Used by the static builders of JobStatus. Engine status calls go through status_word_to_py
// instead and yield a string.
nb::object job_status_to_py(llm::JobStatus s) { return make_instance<PyJobStatus>(PyJobStatus{std::move(s)}); }
nb::object compute_result_to_py(llm::ComputeResult r) {
  return make_instance<PyComputeResult>(PyComputeResult{std::move(r)});
}

// Returns a copy of the record, which the job methods move into the engine operation. The Python
// handle stays intact and can be used again, for example for status() and then result().
llm::JobHandle job_arg(nb::handle obj) {
  if (!obj.is_valid() || !is_instance<PyJobHandle>(obj)) throw_arg_mismatch("job", obj, "JobHandle");
  return nb::inst_ptr<PyJobHandle>(obj)->rec;
}

void define_job_handle(nb_class_t<PyJobHandle>& cls) {
  cls.def_prop_ro("id", [](const PyJobHandle& s) { return s.rec.id; }, "The provider-assigned job identifier.");
  cls.def_prop_ro("provider", [](const PyJobHandle& s) { return s.rec.provider; },
                  "The provider name (e.g. \"fal\").");
  cls.def_prop_ro("model", [](const PyJobHandle& s) { return s.rec.model; }, "The model/endpoint that was invoked.");
  // Passes false where the `job` dict of ComputeResult passes true, so do not rely on the two
  // texts being equal for the same moment.
  cls.def_prop_ro("submitted_at", [](const PyJobHandle& s) { return llm::rfc3339_utc(s.rec.submitted_at, false); },
                  "When the job was submitted (ISO 8601 string).");
  // Gives dict-style access to the same four values as the properties. A new field needs an entry
  // here, a property and a stub entry.
  cls.def(
      "__getitem__",
      [](const PyJobHandle& s, nb::handle key) -> std::string {
        std::string k = arg_str(key, "key");
        if (k == "id") return s.rec.id;
        if (k == "provider") return s.rec.provider;
        if (k == "model") return s.rec.model;
        if (k == "submitted_at") return llm::rfc3339_utc(s.rec.submitted_at, false);
        // The original key object becomes the exception's argument, as with a Python dict. The
        // error must be set before nb::python_error is constructed, because that constructor takes
        // over the pending Python error.
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
      },
      nb::arg("key").none());
  cls.def("__repr__", [](const PyJobHandle& s) {
    return "JobHandle(id='" + s.rec.id + "', provider='" + s.rec.provider + "', model='" + s.rec.model + "')";
  });
}
constexpr ClassDef<PyJobHandle> kJobHandleDef{.doc = "A handle to a submitted compute job.",
                                              .define = &define_job_handle};
DROVIK_PY_CLASS(PyJobHandle, kJobHandleDef);

// The word is copied into a std::string first so that c_str() is certain to be null-terminated.
// The temporary lives until nb::str has made its own copy.
nb::object kind_word(llm::JobStatus::Kind k) { return nb::str(std::string(llm::job_status_word(k)).c_str()); }
// What the status calls hand Python: the state's kind word; a failed job's error text is dropped.
nb::object status_word_to_py(llm::JobStatus s) { return kind_word(s.kind); }

// The four plain states are built with an empty error text, and failed() is the builder that takes
// one. Equality compares the whole record through the engine type's own operator.
void define_job_status(nb_class_t<PyJobStatus>& cls) {
  using K = llm::JobStatus::Kind;
  cls.def_static("queued", [] { return job_status_to_py({K::Queued, {}}); }, "Build the queued state.");
  cls.def_static("running", [] { return job_status_to_py({K::Running, {}}); }, "Build the running state.");
  cls.def_static("completed", [] { return job_status_to_py({K::Completed, {}}); }, "Build the completed state.");
  cls.def_static("cancelled", [] { return job_status_to_py({K::Cancelled, {}}); }, "Build the cancelled state.");
  cls.def_static(
      "failed", [](nb::handle error) { return job_status_to_py(llm::JobStatus::failed(arg_str(error, "error"))); },
      nb::arg("error").none(), "Build the failed state with an error message.");
  cls.def_prop_ro("kind", [](const PyJobStatus& s) { return std::string(llm::job_status_word(s.rec.kind)); },
                  "The state: \"queued\", \"running\", \"completed\", \"failed\" or \"cancelled\".");
  // Gives None for a state other than Failed, so Python code can tell "no error" from a failure
  // whose message is empty.
  cls.def_prop_ro("error", [](const PyJobStatus& s) -> std::optional<std::string> {
    if (s.rec.kind == K::Failed) return s.rec.error;
    return std::nullopt;
  });
  cls.def(
      "__eq__",
      [](nb::handle a, nb::handle b) -> nb::object {
        // NotImplemented lets Python ask the other operand and then fall back to identity, so
        // JobStatus.queued() == "queued" is False and does not raise. To test what status()
        // resolves to, compare it with a string such as JobStatus.QUEUED, not with a built state.
        if (!is_instance<PyJobStatus>(a) || !is_instance<PyJobStatus>(b)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(nb::inst_ptr<PyJobStatus>(a)->rec == nb::inst_ptr<PyJobStatus>(b)->rec);
      },
      nb::arg("other").none());
  // Derived from the equality test, so the two cannot disagree. With an object of another class
  // the comparison falls back to identity and this gives True.
  cls.def(
      "__ne__",
      [](nb::handle a, nb::handle b) -> nb::object {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        // A negative value means the comparison raised. It must be tested before `r == 0`, or the
        // pending Python error would be lost behind an ordinary answer.
        if (r < 0) throw nb::python_error();
        return nb::bool_(r == 0);
      },
      nb::arg("other").none());
  // Quotes the error text of a failed state, giving the form JobStatus.failed(...). The other
  // states show their kind word, for example JobStatus.running.
  cls.def("__repr__", [](const PyJobStatus& s) -> std::string {
    if (s.rec.kind == K::Failed) return "JobStatus.failed(" + debug_quoted(s.rec.error) + ")";
    return "JobStatus." + std::string(llm::job_status_word(s.rec.kind));
  });
}
// The values are plain strings and not JobStatus objects: JobStatus.QUEUED is "queued" while
// JobStatus.queued() is a state. Each entry holds a function because a constexpr table cannot hold
// a Python object; the string is made when the function is called.
constexpr ClassAttr kJobStatusAttrs[] = {
    {"QUEUED", [] { return kind_word(llm::JobStatus::Kind::Queued); }},
    {"RUNNING", [] { return kind_word(llm::JobStatus::Kind::Running); }},
    {"COMPLETED", [] { return kind_word(llm::JobStatus::Kind::Completed); }},
    {"FAILED", [] { return kind_word(llm::JobStatus::Kind::Failed); }},
    {"CANCELLED", [] { return kind_word(llm::JobStatus::Kind::Cancelled); }},
};
constexpr ClassDef<PyJobStatus> kJobStatusDef{
    .doc = "The state of a compute job.\n\nBuild states with the factories queued(), running(), completed(), "
           "cancelled() and failed(error); QUEUED, RUNNING, COMPLETED, FAILED and CANCELLED are the legacy string "
           "constants of the kind words.",
    .define = &define_job_status,
    .attrs = kJobStatusAttrs};
DROVIK_PY_CLASS(PyJobStatus, kJobStatusDef);

void define_compute_result(nb_class_t<PyComputeResult>& cls) {
  cls.def_prop_ro(
      "job",
      [](const PyComputeResult& s) -> nb::object {
        // A result without a job record gives None, so callers must test for it before indexing.
        if (!s.rec.job) return nb::none();
        // A new dict is built on each read, so changing it does not touch the result. It is also
        // no JobHandle: job_arg refuses it, and it cannot be handed to status(), cancel() or
        // result().
        nb::dict d;
        d["id"] = s.rec.job->id;
        d["model"] = s.rec.job->model;
        d["provider"] = s.rec.job->provider;
        d["submitted_at"] = llm::rfc3339_utc(s.rec.job->submitted_at, true);
        return d;
      },
      "The job handle that produced this result, if available (as a dict).");
  // The conversion from JSON runs on each read. Code that uses the output repeatedly does better
  // to keep the returned object than to read the property again.
  cls.def_prop_ro("output", [](const PyComputeResult& s) { return json_of(s.rec.output); },
                  "Output data (model-specific JSON).");
  cls.def_prop_ro("timing", [](const PyComputeResult& s) { return request_timing_to_py(s.rec.timing); },
                  "Request timing breakdown.");
  cls.def_prop_ro("cost", [](const PyComputeResult& s) { return s.rec.cost; },
                  "Cost in USD, if reported by the provider.");
  cls.def_prop_ro("metadata", [](const PyComputeResult& s) { return json_of(s.rec.metadata); },
                  "Raw provider-specific metadata (as a dict).");
}
constexpr ClassDef<PyComputeResult> kComputeResultDef{
    .doc = "Result of a completed compute job (generic, untyped output).", .define = &define_compute_result};
DROVIK_PY_CLASS(PyComputeResult, kComputeResultDef);

// ---- FalProvider ----------------------------------------------------------------------------------------------

llm::FalOptions options_arg(nb::handle options) {
  // None stands for default options, which is what lets FalProvider() and Transcription.fal() be
  // called without arguments.
  if (options.is_none()) return {};
  if (!is_instance<PyFalOptions>(options)) throw_arg_mismatch("options", options, "FalOptions");
  // The options are copied, so changing the Python FalOptions afterwards has no effect on a
  // provider already built from it.
  return nb::inst_ptr<PyFalOptions>(options)->opts;
}

// The common way to a provider for FalProvider, Transcription.fal, CompletionModel.fal and the
// fal_at helper. A configuration the engine refuses is raised here, at construction, and not at
// the first request.
std::shared_ptr<llm::FalProvider> build_provider(nb::handle options) {
  auto p = llm::FalProvider::from_options(options_arg(options));
  if (!p) throw_llm_error(p.error());
  return std::move(p).value();
}

// The methods take `self` as an untyped handle, so the class has to be checked here before the
// unchecked inst_ptr cast. The reference points into the Python object and must not outlive it.
PyFalProvider& fal_of(nb::handle self) {
  if (!is_instance<PyFalProvider>(self)) throw_arg_mismatch("self", self, "FalProvider");
  return *nb::inst_ptr<PyFalProvider>(self);
}
// Returns a shared pointer by value, so an operation that keeps it does not depend on the Python
// FalProvider staying alive.
std::shared_ptr<llm::FalProvider> fal_inner(nb::handle self) { return fal_of(self).inner; }

// Shared by complete() and stream(), so both accept the same messages and options. Reading happens
// during the call, which means a bad message raises at once and not when the awaitable is awaited.
llm::CompletionRequest fal_chat_request(nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  // Points to the options of the Python caller, so it is used straight away in the next statement
  // and not stored.
  PyCompletionOptions* opts = read_completion_options(options, "options");
  return build_completion_request(std::move(msgs), opts);
}

// A chunk as FalProvider.stream hands it on: its text, its finish reason and its tool calls, nothing else.
drovik::Json fal_chunk_json(const llm::StreamChunk& c) {
  // Starts as an empty array, so Python sees `[]` and not None for a chunk without tool calls.
  drovik::Json calls = drovik::Json::array();
  for (const auto& t : c.tool_calls) calls.push_back({{"arguments", t.arguments}, {"id", t.id}, {"name", t.name}});
  // The three keys are always present. A missing delta becomes None, which keeps it distinct from
  // an empty text "", and a missing finish reason becomes None as well.
  return {{"delta", c.delta ? drovik::Json(*c.delta) : drovik::Json(nullptr)},
          {"finish_reason", c.finish_reason ? drovik::Json(*c.finish_reason) : drovik::Json(nullptr)},
          {"tool_calls", std::move(calls)}};
}

// Streams `request` and calls `on_chunk` with each chunk's dict, one at a time on the worker (inside its
// blocking section, with the interpreter lock taken per call). What the callback returns is dropped; an
// exception it raises ends the stream and is the outcome. A failed start or an error item is RuntimeError
// with the error's display text.
rt::Task<std::optional<PyErrValue>> fal_stream_body(SharedLocals locals, std::shared_ptr<llm::CompletionModel> model,
                                                    llm::CompletionRequest request, PyRef on_chunk) {
  // The lambda refers to `on_chunk` by reference. That holds because `on_chunk` is a parameter of
  // this coroutine and so lives in its frame until the stream has finished.
  auto run = deliver_stream_chunks(
      std::move(locals), std::move(model), std::move(request), [&on_chunk](const llm::StreamChunk& c) {
        // Built before the interpreter lock is taken, since it needs no Python object; this keeps
        // the time under the lock short.
        const drovik::Json dict = fal_chunk_json(c);
        return with_gil_blocking([&]() -> ChunkDelivery {
          // Cancellation is looked at before any Python object is made, so a cancelled run ends
          // without calling the callback for this chunk.
          if (auto cancelled = delivery_after_cancel()) return std::move(*cancelled);
          ChunkDelivery d;
          // json_to_py can fail and return null. The call is then skipped and `r` stays null,
          // which sends a failed conversion down the same error path as a raising callback.
          PyObject* arg = json_to_py(dict);
          PyObject* r =
              arg ? call_in_caller_context([&] { return PyObject_CallOneArg(on_chunk.get(), arg); }) : nullptr;
          // The X form accepts null, which occurs when the conversion failed.
          Py_XDECREF(arg);
          // A null result means a Python error is pending. It is taken out of the interpreter and
          // stored in the delivery, so it can travel through the engine code as a value.
          if (!r) d.error = PyErrValue::fetch();
          // The returned object is released unused. An `async def` callback would therefore yield
          // a coroutine that is dropped without running, so `on_chunk` has to be an ordinary
          // function.
          Py_XDECREF(r);
          return d;
        });
      });
  // The await must happen inside this function. Returning the inner task directly would end the
  // frame that owns `on_chunk` while the lambda still refers to it.
  co_return co_await std::move(run);
}

// Binds a request method of the engine provider: METHOD is its name, PYREQ the Python request
// class and TO_PY the converter of its result. The self check comes with fal_inner.
#define DROVIK_FAL_OP(METHOD, PYREQ, TO_PY) DROVIK_ENGINE_REQUEST_OP(fal_inner, METHOD, PYREQ, "request", TO_PY)
// A job method over the engine provider that `PROVIDER(self)` gives.
#define DROVIK_JOB_OP(PROVIDER, METHOD, TO_PY)                                                \
  [](nb::handle self, nb::handle job) {                                                       \
    auto p = PROVIDER(self);                                                                  \
    auto handle = job_arg(job);                                                               \
    SharedLocals locals = locals_or_throw();                                                  \
    auto op = p->METHOD(std::move(handle));                                                   \
    return start_engine_call(std::move(locals), std::move(p), std::move(op), TO_PY);          \
  }

// SUMMARY, ARGS and RESULT are joined with the surrounding text as adjacent literals, so they must
// be string literals and not variables.
#define DROVIK_MEDIA_DOC(NAME, SUMMARY, ARGS, RESULT)                                                   \
  DROVIK_DOC(NAME "($self, request)", SUMMARY "\n\nArgs:\n    request: " ARGS "\n\nReturns:\n    " RESULT)

void define_fal_provider(nb_class_t<PyFalProvider>& cls) {
  // If build_provider raises, no PyFalProvider is constructed, so Python never receives a provider
  // object without an engine behind it.
  cls.def(
      "__init__", [](PyFalProvider* self, nb::handle options) { new (self) PyFalProvider{build_provider(options)}; },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.def_prop_ro("model_id", [](nb::handle self) { return fal_of(self).inner->model(); }, "Get the model ID.");
  cls.def("__repr__", [](nb::handle self) { return "FalProvider(model_id='" + fal_of(self).inner->model() + "')"; });

  cls.def(
      "complete",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        // A chat model is made for each call over the shared provider and wrapped by
        // with_run_usage, as stream() does too.
        std::shared_ptr<llm::CompletionModel> model = with_run_usage(llm::fal_chat_model(fal_inner(self)));
        llm::CompletionRequest req = fal_chat_request(messages, options);
        // This can raise, so it runs before the engine operation is created; a failure then leaves
        // no operation behind.
        SharedLocals locals = locals_or_throw();
        auto op = model->complete(std::move(req));
        // The operation was made through `model` on the line above, so the model may be moved only
        // now. Handing it over together with the operation lets it live as long as the call needs
        // it.
        return start_engine_call(std::move(locals), std::move(model), std::move(op), &completion_response_to_py);
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("complete($self, messages, options=None)",
                 "Perform a chat completion; returns an awaitable resolving to a CompletionResponse."));
  cls.def(
      "stream",
      [](nb::handle self, nb::handle messages, nb::handle on_chunk, nb::handle options) {
        auto model = llm::fal_chat_model(fal_inner(self));
        llm::CompletionRequest req = fal_chat_request(messages, options);
        SharedLocals locals = locals_or_throw();
        // `locals` is passed twice, once for the future given to the caller and once for the body
        // that calls back into Python, so it is copied and not moved. PyRef::borrow takes a
        // reference of its own to the callback, which keeps it alive while the stream runs.
        return future_or_throw(future_into_py_with_locals(
            locals,
            fal_stream_body(locals, with_run_usage(std::move(model)), std::move(req), PyRef::borrow(on_chunk.ptr())),
            [](std::optional<PyErrValue>&& r) -> PyOutcome {
              if (r) return unexpected(std::move(*r));
              return PyRef::borrow(Py_None);
            }));
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("stream($self, messages, on_chunk, options=None)",
                 "Stream a chat completion, calling `on_chunk` with each chunk dict; resolves to None at the "
                 "end."));

  cls.def(
      "embedding_model",
      [](nb::handle self, nb::handle model, nb::handle dimensions) {
        // The embedding model receives the same shared provider, so it remains usable after the
        // Python FalProvider has been released.
        auto p = fal_inner(self);
        auto m = arg_opt_str(model, "model");
        auto d = arg_opt_u64(dimensions, "dimensions");
        // Absent dimensions are passed on as an empty optional. An explicit 0 is a present value
        // and reaches the engine as 0, not as "not given".
        auto e = std::make_shared<llm::FalEmbeddingModel>(
            p, std::move(m), d ? std::optional<std::size_t>(static_cast<std::size_t>(*d)) : std::nullopt);
        return make_instance<PyFalEmbeddingModel>(PyFalEmbeddingModel{std::move(e)});
      },
      nb::arg("model").none() = nb::none(), nb::arg("dimensions").none() = nb::none(),
      DROVIK_DOC("embedding_model($self, model=None, dimensions=None)",
                 "A FalEmbeddingModel over this provider's key, queue and HTTP client (model "
                 "\"openai/text-embedding-3-small\" and 1536 dimensions unless given)."));

  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        auto cfg = read_retry_config(config, "config");
        // An empty result is refused, so this method cannot be used to remove a retry
        // configuration.
        if (!cfg) throw_arg_mismatch("config", config, "RetryConfig");
        // The configuration is copied into a const object, so later changes to the Python
        // RetryConfig do not reach the new provider.
        auto copy = fal_inner(self)->with_retry_config(std::make_shared<const llm::RetryConfig>(*cfg));
        return make_instance<PyFalProvider>(PyFalProvider{std::move(copy)});
      },
      nb::arg("config").none(),
      DROVIK_DOC("with_retry_config($self, config)",
                 "Set the provider-level default retry config.\n\nReturns a new FalProvider with the given "
                 "retry config; this one is unchanged."));
  cls.def(
      "http_client", [](nb::handle self) { return make_http_client_handle(fal_inner(self)->client()); },
      DROVIK_DOC("http_client($self)", "Return an opaque handle to the underlying HTTP client."));

  // Makes a fresh annotation for each method. With `.none()` a None argument gets past the
  // binding, and the request reader decides about it.
  const auto req = [] { return nb::arg("request").none(); };
  // run() does in one call what submit() followed by result() does in two. The separate calls are
  // for callers that want to poll or cancel in between.
  cls.def("run", DROVIK_FAL_OP(run, PyComputeRequest, &compute_result_to_py), req(),
          DROVIK_DOC("run($self, request)",
                     "Submit a raw compute job and wait for its result.\n\nArgs:\n    request: A ComputeRequest.\n\n"
                     "Returns:\n    A ComputeResult with the job, output, timing and metadata."));
  cls.def("submit", DROVIK_FAL_OP(submit, PyComputeRequest, &job_handle_to_py), req(),
          DROVIK_DOC("submit($self, request)",
                     "Submit a raw compute job without waiting.\n\nReturns:\n    A JobHandle to poll or cancel."));
  // The converter keeps the kind word alone. Someone who needs to know why a job failed cannot
  // learn it from this value.
  cls.def("status", DROVIK_JOB_OP(fal_inner, status, &status_word_to_py), nb::arg("job").none(),
          DROVIK_DOC("status($self, job)",
                     "Poll the status of a submitted job.\n\nResolves to one of \"queued\", \"running\", "
                     "\"completed\", \"failed\" or \"cancelled\"; a failed job's error text is not kept."));
  // Passes 0 where the other job methods pass a converter, since there is no value to hand back.
  cls.def("cancel", DROVIK_JOB_OP(fal_inner, cancel, 0), nb::arg("job").none(),
          DROVIK_DOC("cancel($self, job)", "Ask fal.ai to cancel a submitted job; resolves to None."));
  cls.def("result", DROVIK_JOB_OP(fal_inner, result, &compute_result_to_py), nb::arg("job").none(),
          DROVIK_DOC("result($self, job)", "Wait for a submitted job and resolve to its ComputeResult."));

  cls.def("generate_image", DROVIK_FAL_OP(generate_image, PyImageRequest, &image_result_to_py), req(),
          DROVIK_MEDIA_DOC("generate_image", "Generate images from a text prompt.",
                           "An ImageRequest with prompt, dimensions, etc.",
                           "An ImageResult with images, timing, cost, and metadata."));
  // The four upscale methods take the same request class and give the same result class. They
  // differ in the engine method called, so the choice of upscaler is made by the method name.
  cls.def("upscale_image", DROVIK_FAL_OP(upscale_image, PyUpscaleRequest, &image_result_to_py), req(),
          DROVIK_MEDIA_DOC("upscale_image", "Upscale an image.", "An UpscaleRequest with image_url and scale factor.",
                           "An ImageResult with the upscaled image, timing, cost, and metadata."));
  cls.def("upscale_image_aura", DROVIK_FAL_OP(upscale_image_aura, PyUpscaleRequest, &image_result_to_py), req(),
          DROVIK_MEDIA_DOC("upscale_image_aura", "Upscale an image via the aura-sr model.",
                           "An UpscaleRequest with image_url and scale factor.",
                           "An ImageResult with the upscaled image, timing, cost, and metadata."));
  cls.def("upscale_image_clarity", DROVIK_FAL_OP(upscale_image_clarity, PyUpscaleRequest, &image_result_to_py),
          req(),
          DROVIK_MEDIA_DOC("upscale_image_clarity", "Upscale an image via the clarity-upscaler model.",
                           "An UpscaleRequest with image_url and scale factor.",
                           "An ImageResult with the upscaled image, timing, cost, and metadata."));
  cls.def("upscale_image_creative", DROVIK_FAL_OP(upscale_image_creative, PyUpscaleRequest, &image_result_to_py),
          req(),
          DROVIK_MEDIA_DOC("upscale_image_creative", "Upscale an image via the creative-upscaler model.",
                           "An UpscaleRequest with image_url and scale factor.",
                           "An ImageResult with the upscaled image, timing, cost, and metadata."));
  cls.def("remove_background",
          DROVIK_FAL_OP(remove_background, PyBackgroundRemovalRequest, &image_result_to_py), req(),
          DROVIK_MEDIA_DOC("remove_background", "Remove the background from an image.",
                           "A BackgroundRemovalRequest with image_url and optional model.",
                           "An ImageResult with the matted image, timing, cost, and metadata."));
  // text_to_video and image_to_video both take a VideoRequest. The method called selects the
  // operation, not the presence of an image_url in the request.
  cls.def("text_to_video", DROVIK_FAL_OP(text_to_video, PyVideoRequest, &video_result_to_py), req(),
          DROVIK_MEDIA_DOC("text_to_video", "Generate a video from a text prompt.",
                           "A VideoRequest with prompt and optional parameters.",
                           "A VideoResult with videos, timing, cost, and metadata."));
  cls.def("image_to_video", DROVIK_FAL_OP(image_to_video, PyVideoRequest, &video_result_to_py), req(),
          DROVIK_MEDIA_DOC("image_to_video", "Generate a video from a source image and prompt.",
                           "A VideoRequest with prompt and image_url.",
                           "A VideoResult with videos, timing, cost, and metadata."));
  cls.def("text_to_speech", DROVIK_FAL_OP(text_to_speech, PySpeechRequest, &audio_result_to_py), req(),
          DROVIK_MEDIA_DOC("text_to_speech", "Synthesize speech from text.",
                           "A SpeechRequest with text and optional voice/language.",
                           "An AudioResult with audio clips, timing, cost, and metadata."));
  // Music and sound effects share MusicRequest and the audio converter, so a new field on that
  // request concerns both methods.
  cls.def("generate_music", DROVIK_FAL_OP(generate_music, PyMusicRequest, &audio_result_to_py), req(),
          DROVIK_MEDIA_DOC("generate_music", "Generate music from a prompt.",
                           "A MusicRequest with prompt and optional duration.",
                           "An AudioResult with audio clips, timing, cost, and metadata."));
  cls.def("generate_sfx", DROVIK_FAL_OP(generate_sfx, PyMusicRequest, &audio_result_to_py), req(),
          DROVIK_MEDIA_DOC("generate_sfx", "Generate sound effects from a prompt.",
                           "A MusicRequest with prompt and optional duration.",
                           "An AudioResult with audio clips, timing, cost, and metadata."));
  // Transcription.fal objects reach this same engine operation through their own transcribe(), so
  // the two give results of the same class.
  cls.def("transcribe", DROVIK_FAL_OP(transcribe, PyTranscriptionRequest, &transcription_result_to_py), req(),
          DROVIK_MEDIA_DOC("transcribe", "Transcribe audio to text.",
                           "A TranscriptionRequest with an audio_url that fal.ai can fetch.",
                           "A TranscriptionResult with text, segments, language, timing, cost, and metadata."));
  cls.def("generate_3d", DROVIK_FAL_OP(generate_3d, PyThreeDRequest, &three_d_result_to_py), req(),
          DROVIK_MEDIA_DOC("generate_3d", "Generate a 3D model from a prompt or image.",
                           "A ThreeDRequest with prompt, optional image_url and format.",
                           "A ThreeDResult with the model, timing, cost, and metadata."));
}
constexpr ClassDef<PyFalProvider> kFalProviderDef{
    .doc = DROVIK_DOC("FalProvider(*, options=None)",
                      "The unified entry point for all fal.ai capabilities: chat completion and streaming over "
                      "fal.ai's language-model endpoints, text embeddings, raw compute jobs and the image, "
                      "video, audio, transcription and 3D operations, each a job on the fal.ai queue.\n\n"
                      "The API key comes from options.api_key or the FAL_KEY environment variable."),
    .define = &define_fal_provider};
DROVIK_PY_CLASS(PyFalProvider, kFalProviderDef);

// ---- FalEmbeddingModel ---------------------------------------------------------------------------------------

std::shared_ptr<llm::FalEmbeddingModel> embedding_of(nb::handle self) {
  // Checks the class before the unchecked cast, as fal_of does, but returns a shared pointer so
  // the caller holds the model independently of `self`.
  if (!is_instance<PyFalEmbeddingModel>(self)) throw_arg_mismatch("self", self, "FalEmbeddingModel");
  return nb::inst_ptr<PyFalEmbeddingModel>(self)->inner;
}

void define_fal_embedding_model(nb_class_t<PyFalEmbeddingModel>& cls) {
  cls.def_prop_ro("model_id", [](nb::handle self) { return embedding_of(self)->model_id(); },
                  "Get the underlying embedding model id.");
  cls.def_prop_ro("dimensions", [](nb::handle self) { return embedding_of(self)->dimensions(); },
                  "Get the dimensionality of the produced embedding vectors.");
  // Uses embed_with_model and not its variant for cloud provider classes, so failures appear as
  // the exceptions of the former, without the "LLM error: " wording.
  cls.def(
      "embed", [](nb::handle self, nb::handle texts) { return embed_with_model(embedding_of(self), texts); },
      nb::arg("texts").none(), DROVIK_DOC("embed($self, texts)", "Embed one or more texts."));
  // Hands back a new Python object built from the engine's copy, so callers must use the return
  // value. None or another empty configuration is refused as in FalProvider.
  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        auto cfg = read_retry_config(config, "config");
        if (!cfg) throw_arg_mismatch("config", config, "RetryConfig");
        auto copy = embedding_of(self)->with_retry_config(std::make_shared<const llm::RetryConfig>(*cfg));
        return make_instance<PyFalEmbeddingModel>(PyFalEmbeddingModel{std::move(copy)});
      },
      nb::arg("config").none(),
      DROVIK_DOC("with_retry_config($self, config)", "Set the provider-level default retry config."));
  cls.def(
      "http_client", [](nb::handle self) { return make_http_client_handle(embedding_of(self)->http_client()); },
      DROVIK_DOC("http_client($self)", "Return an opaque handle to the underlying HTTP client."));
  cls.def("__repr__", [](nb::handle self) {
    auto e = embedding_of(self);
    return "FalEmbeddingModel(model_id='" + e->model_id() + "', dimensions=" + std::to_string(e->dimensions()) + ")";
  });
}
constexpr ClassDef<PyFalEmbeddingModel> kFalEmbeddingModelDef{.doc = "A fal.ai embedding model.",
                                                              .define = &define_fal_embedding_model};
DROVIK_PY_CLASS(PyFalEmbeddingModel, kFalEmbeddingModelDef);

// ---- Compute --------------------------------------------------------------------------------------------------

std::shared_ptr<llm::FalProvider> compute_of(nb::handle self) {
  // The `self` check for Compute. The returned pointer is a copy, which the job macro moves into
  // the running call.
  if (!is_instance<PyCompute>(self)) throw_arg_mismatch("self", self, "Compute");
  return nb::inst_ptr<PyCompute>(self)->inner;
}

// Submit, status and cancel call the same engine methods as on FalProvider, through compute_of
// instead of fal_inner. A change to DROVIK_JOB_OP therefore affects both classes.
void define_compute(nb_class_t<PyCompute>& cls) {
  cls.def_static(
      "from_fal",
      [](nb::handle provider) {
        // `provider` is an untyped handle, so the class is checked before the cast. The engine
        // pointer is then copied, and a later provider.with_retry_config(...) makes another
        // provider and leaves this Compute as it was.
        if (!is_instance<PyFalProvider>(provider)) throw_arg_mismatch("provider", provider, "FalProvider");
        return make_instance<PyCompute>(PyCompute{nb::inst_ptr<PyFalProvider>(provider)->inner});
      },
      nb::arg("provider").none(), DROVIK_DOC("from_fal(provider)", "Build a Compute over a FalProvider."));
  cls.def(
      "submit", DROVIK_ENGINE_REQUEST_OP(compute_of, submit, PyComputeRequest, "request", &job_handle_to_py),
      nb::arg("request").none(),
      DROVIK_DOC("submit($self, request)", "Submit a compute job and return a JobHandle (awaitable)."));
  cls.def("status", DROVIK_JOB_OP(compute_of, status, &status_word_to_py), nb::arg("job").none(),
                     DROVIK_DOC("status($self, job)",
                                "Poll the current status of a submitted job.\n\nResolves to one of \"queued\", "
                                "\"running\", \"completed\", \"failed\" or \"cancelled\"."));
  cls.def("cancel", DROVIK_JOB_OP(compute_of, cancel, 0), nb::arg("job").none(), DROVIK_DOC("cancel($self, job)", "Cancel a running or queued job."));
  // The Python name differs from the engine name: this is the engine's `result`, the same
  // operation FalProvider offers as result().
  cls.def("await_completion", DROVIK_JOB_OP(compute_of, result, &compute_result_to_py), nb::arg("job").none(),
                     DROVIK_DOC("await_completion($self, job)",
                                "Wait for a job to complete and return its ComputeResult."));
}
constexpr ClassDef<PyCompute> kComputeDef{
    .doc = "Job-control front-end over any compute provider.\n\nThe lifecycle is submit, status, "
           "await_completion (or cancel).\n\nExample::\n\n    compute = Compute.from_fal(FalProvider())\n"
           "    job = await compute.submit(ComputeRequest(model=\"fal-ai/flux/dev\", input={\"prompt\": \"a cat\"}))\n"
           "    result = await compute.await_completion(job)",
    .define = &define_compute};
DROVIK_PY_CLASS(PyCompute, kComputeDef);

// ---- Transcription --------------------------------------------------------------------------------------------

PyTranscription& transcription_of(nb::handle self) {
  // Returns a reference into the Python object. Code that goes on working after the call returns
  // must copy the pointers it needs, as transcribe() does.
  if (!is_instance<PyTranscription>(self)) throw_arg_mismatch("self", self, "Transcription");
  return *nb::inst_ptr<PyTranscription>(self);
}

// Asks the engine provider first, then whisper.cpp, then the configuration given by a subclass. An
// object that has none of these ids yields the empty string and does not raise.
std::string transcription_provider_id(const PyTranscription& t) {
  if (t.inner) return std::string(t.inner->provider_id());
  if (t.whisper) return drovik::local::kWhisperLabel;
  if (t.config && t.config->provider_id) return *t.config->provider_id;
  return {};
}

void define_transcription(nb_class_t<PyTranscription>& cls) {
  cls.def_static(
      "fal",
      [](nb::handle options) {
        auto inner = build_provider(options);
        // The empty configuration together with a set `inner` marks a factory object, which
        // __init__ relies on to leave it alone.
        return make_instance<PyTranscription>(PyTranscription{std::nullopt, std::move(inner), nullptr});
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("fal(*, options=None)",
                 "Create a fal.ai transcription provider.\n\nRequires a fal.ai API key via ``options.api_key`` or "
                 "the ``FAL_KEY`` environment variable; supports remote audio URLs.\n\nArgs:\n    options: "
                 "optional typed FalOptions (endpoint, enterprise tier, modality auto-routing)."));
  cls.def_prop_ro("provider_id", [](nb::handle self) { return transcription_provider_id(transcription_of(self)); },
                  "Get the provider identifier (e.g. \"fal\", \"whispercpp\").");
  cls.def(
      "transcribe",
      [](nb::handle self, nb::handle request) {
        PyTranscription& t = transcription_of(self);
        // The request is read before the engine is chosen, so a wrong argument raises the same way
        // whichever kind of object this is, including a subclass that has not overridden the
        // method.
        auto req = extract_request_arg<PyTranscriptionRequest>(request, "request");
        if (t.whisper) return local::whisper_transcribe(t.whisper, std::move(req));
        // Neither engine is set, so this is a Python-built object whose class did not override
        // transcribe(). The error is raised by the call itself, not by awaiting its result.
        if (!t.inner) {
          PyErr_SetString(PyExc_NotImplementedError, "subclass must override transcribe()");
          throw nb::python_error();
        }
        // A copy is taken because the pointer is moved into the call below. Moving `t.inner`
        // itself would empty the object, and its next transcribe() would end in
        // NotImplementedError.
        auto p = t.inner;
        SharedLocals locals = locals_or_throw();
        auto op = p->transcribe(std::move(req));
        return start_engine_call(std::move(locals), std::move(p), std::move(op), &transcription_result_to_py);
      },
      nb::arg("request").none(),
      DROVIK_DOC("transcribe($self, request)",
                 "Transcribe an audio clip to text.\n\nArgs:\n    request: a TranscriptionRequest (use "
                 "``TranscriptionRequest.from_file`` for local backends like whisper.cpp).\n\nReturns:\n"
                 "    A TranscriptionResult with text, segments, language, timing, cost and metadata.\n\n"
                 "Example::\n\n    result = await t.transcribe(TranscriptionRequest.from_file(\"talk.wav\"))\n"
                 "    print(result.text)"));
  cls.def_static(
      "whispercpp",
      [](nb::handle options) {
        auto engine = local::whisper_backend(options);
        // Only the `whisper` member is filled, which sends transcribe() to the local path and
        // makes provider_id report the whisper.cpp label.
        return make_instance<PyTranscription>(PyTranscription{std::nullopt, nullptr, std::move(engine)});
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("whispercpp(*, options=None)",
                 "Create a local whisper.cpp transcription provider.\n\nTranscription runs entirely on-device. "
                 "The first call downloads the GGML model (tens to hundreds of MB depending on the chosen "
                 "variant) and caches it for later runs. No API key is required.\n\nwhisper.cpp currently "
                 "expects 16-bit PCM mono WAV at 16 kHz, and URL audio sources are not supported: use "
                 "``TranscriptionRequest.from_file`` with a local path.\n\nArgs:\n    options: optional typed "
                 "WhisperOptions (model size, device, language, cache directory).\n\nExample::\n\n"
                 "    t = Transcription.whispercpp(options=WhisperOptions(model=WhisperModel.Base))\n"
                 "    result = await t.transcribe(TranscriptionRequest.from_file(\"talk.wav\"))"));
  // Constructs the C++ part in __new__, so a subclass whose __init__ does not call
  // super().__init__() still has a valid object. Positional and keyword arguments are accepted and
  // ignored here; they are meant for __init__.
  cls.def_static(
      "__new__",
      [](nb::handle type, nb::args, nb::kwargs) {
        // Allocates for the class actually being created, which may be a subclass. The storage is
        // still raw at this point.
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        // The configuration is engaged but holds defaults, and both engine pointers are null.
        new (nb::inst_ptr<PyTranscription>(obj)) PyTranscription{llm::ProviderConfig{}, nullptr, nullptr};
        // Must follow the placement new: it tells nanobind that the object is constructed, so that
        // it can be used and later destroyed.
        nb::inst_mark_ready(obj);
        return obj;
      });  // no parameter names: a subclass's own keywords (also one called "cls") pass through to its __init__
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle provider_id, nb::handle base_url, nb::handle pricing, nb::handle vram) {
        // No placement new here, unlike the other classes' __init__: __new__ has already
        // constructed the object, and constructing it again would overwrite live members without
        // destroying them.
        PyTranscription& t = transcription_of(self);
        llm::ProviderConfig c = provider_config_from_init(provider_id, base_url, pricing, vram);
        // The arguments were read above in any case, so bad values raise even when they are not
        // stored. The test keeps a factory object without a configuration if __init__ is called on
        // it by hand.
        if (!t.inner && !t.whisper) t.config = std::move(c);
      },
      nb::kw_only(), nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
      DROVIK_DOC("__init__($self, /, *, provider_id=None, base_url=None, pricing=None, vram_estimate_bytes=None)",
                 "Create a custom transcription provider by subclassing.\n\nOverride transcribe() in a subclass."));
  cls.def("__repr__", [](nb::handle self) {
    return "Transcription(provider_id='" + transcription_provider_id(transcription_of(self)) + "')";
  });
}
// The one class of the file marked as subclassable and given an instance dict. Both belong
// together, since a subclass's __init__ usually stores attributes of its own.
constexpr ClassDef<PyTranscription> kTranscriptionDef{
    .doc = DROVIK_DOC("Transcription(*_args, **_kwargs)",
                      "An audio transcription provider.\n\nUse the static constructor methods to create a "
                      "transcriber for a specific\nprovider, then call :meth:`transcribe` to convert audio to text.\n\n"
                      "Example::\n\n    # Local, offline transcription\n"
                      "    opts = WhisperOptions(model=WhisperModel.Base)\n"
                      "    t = Transcription.whispercpp(options=opts)\n"
                      "    result = await t.transcribe(TranscriptionRequest.from_file(\"talk.wav\"))\n\n"
                      "    # Remote transcription through fal.ai (needs an API key)\n"
                      "    t = Transcription.fal()\n    result = await t.transcribe(\n"
                      "        TranscriptionRequest(audio_url=\"https://example.com/talk.mp3\"))"),
    .subclassable = true,
    .instance_dict = true,
    .define = &define_transcription};
DROVIK_PY_CLASS(PyTranscription, kTranscriptionDef);

#undef DROVIK_FAL_OP
#undef DROVIK_JOB_OP
#undef DROVIK_MEDIA_DOC

// ---- test helper: a provider that polls without the one-second pause -------------------------------------------

nb::object helper_fal_fast_polls(nb::handle provider, std::uint32_t interval_ms) {
  auto& p = fal_of(provider);
  // Milliseconds are applied as given, so interval_ms=5 asks for a 5 ms interval. The result is
  // wrapped as another FalProvider object, and tests must use that one.
  return make_instance<PyFalProvider>(PyFalProvider{p.inner->with_poll_interval(std::chrono::milliseconds(interval_ms))});
}

// fal_chat_at(options, run_base_url): CompletionModel.fal with the run endpoint replaced.
nb::object helper_fal_chat_at(nb::handle options, const std::string& run_base_url) {
  // The temporary provider lives to the end of this statement, long enough for the call on it.
  // What Python gets is a FalProvider, registered below under the name fal_at, on which chat is
  // reached through complete() or stream().
  auto p = build_provider(options)->with_run_base_url(run_base_url);
  return make_instance<PyFalProvider>(PyFalProvider{std::move(p)});
}

// Adds both helpers to the module passed in. The 0 returned from the inner function reports
// success to guarded_item_add.
int add_fal_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("fal_fast_polls", &helper_fal_fast_polls, nb::arg("provider"), nb::arg("interval_ms"));
    mod.def("fal_at", &helper_fal_chat_at, nb::arg("options").none(), nb::arg("run_base_url"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("fal_fast_poll_helpers", &add_fal_helpers);

}  // namespace

// ---- stub metadata ------------------------------------------------------------------------------------------

namespace {

// Written by hand with text, module and reference name, in contrast to the entries that derive
// these from a bound class through stub_class_type. A renamed WhisperOptions would have to be
// changed here in both strings.
StubTypeInfo stub_whisper_options() {
  StubTypeInfo t;
  t.text = "WhisperOptions";
  t.module = "drovik";
  t.refs.push_back("WhisperOptions");
  return t;
}

// A short name for the stub type of a bound class; kFalT<PyJobHandle> stands for JobHandle. It is
// constexpr so that it can itself be a template argument, as in
// stub_optional<kFalT<PyFalOptions>>.
template <class T>
constexpr StubTypeFn kFalT = &stub_class_type<T>;
// Wraps the class type as the result of a coroutine, for methods that must be awaited. A method
// returning its object directly, such as embedding_model, uses kFalT instead.
template <class T>
constexpr StubTypeFn kAwait = &stub_coroutine<&stub_class_type<T>>;
constexpr StubTypeFn kFalOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kFalOptInt = &stub_optional<stub_int>;
constexpr StubTypeFn kFalOptFloat = &stub_optional<stub_float>;
constexpr StubTypeFn kOptTiming = &stub_optional<&stub_class_type<PyRequestTiming>>;

// The defaults repeat those in define_fal_options: None for the first four, False for `enterprise`
// and True for `auto_route_modality`. The stub would mislead type checkers if one side changed
// alone.
constexpr ParameterStub kFalOptionsNew[] = {
    {"api_key", ParamKind::KeywordOnly, kFalOptStr, &stub_default_none},
    {"model", ParamKind::KeywordOnly, kFalOptStr, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, kFalOptStr, &stub_default_none},
    {"endpoint", ParamKind::KeywordOnly, &stub_optional<&stub_enum_type<FalLlmEndpointKindEnum>>, &stub_default_none},
    {"enterprise", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>},
    {"auto_route_modality", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<true>}};
// The same table serves as getters and as setters of FalOptions, so an entry here declares the
// field as writable. A read-only field would need a table of its own.
constexpr MemberStub kFalOptionsFields[] = {
    {"api_key", kFalOptStr, "The fal.ai API key; None or empty reads FAL_KEY."},
    {"model", kFalOptStr, "The default chat model."},
    {"base_url", kFalOptStr, "Replaces the fal.ai queue base URL."},
    {"enterprise", stub_bool, "Ask for the enterprise variant of the endpoint."},
    {"auto_route_modality", stub_bool, "Route conversations that carry media to the vision, audio or video variant."}};
constexpr MethodStub kFalOptionsMethods[] = {{"__new__", kFalOptionsNew, nullptr, "", MethodKind::Constructor}};

// Shared by the FalProvider constructor and Transcription.fal, which both take an optional
// keyword-only FalOptions.
constexpr ParameterStub kOptionsKw[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kFalT<PyFalOptions>>, &stub_default_none}};
constexpr ParameterStub kChatParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kFalT<PyChatMessage>>},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kFalT<PyCompletionOptions>>, &stub_default_none}};
// The callback's return type is Any because fal_stream_body drops whatever is returned. The helper
// puts that type between the two text pieces, giving typing.Callable[[dict[str, typing.Any]],
// typing.Any] in effect.
StubTypeInfo stub_chunk_callback() {
  return detail::stub_wrap("typing.Callable[[dict[str, typing.Any]], ", stub_any(), "]", "typing");
}
// `on_chunk` stands before `options`, as in the runtime signature. These parameters can be passed
// by position, so their order is part of the interface.
constexpr ParameterStub kFalStreamParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kFalT<PyChatMessage>>},
    {"on_chunk", ParamKind::PositionalOrKeyword, &stub_chunk_callback},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kFalT<PyCompletionOptions>>, &stub_default_none}};
constexpr ParameterStub kEmbeddingParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kFalOptStr, &stub_default_none},
    {"dimensions", ParamKind::PositionalOrKeyword, kFalOptInt, &stub_default_none}};
// Used by both with_retry_config methods. The type is a plain RetryConfig and not an optional one,
// in line with the runtime refusing an empty configuration.
constexpr ParameterStub kFalRetryParams[] = {{"config", ParamKind::PositionalOrKeyword, kFalT<PyRetryConfig>}};
// A table per request class, made on demand: kFalRequestParam<PyMusicRequest>, for instance,
// serves both generate_music and generate_sfx.
template <class Req>
constexpr ParameterStub kFalRequestParam[] = {{"request", ParamKind::PositionalOrKeyword, kFalT<Req>}};
// Used for the job methods of FalProvider and Compute. It names JobHandle, since job_arg accepts
// no id string or dict in its place.
constexpr ParameterStub kJobParam[] = {{"job", ParamKind::PositionalOrKeyword, kFalT<PyJobHandle>}};
constexpr std::string_view kRetryDoc = "Set the provider-level default retry config.";
constexpr std::string_view kHttpDoc = "Return an opaque handle to the underlying HTTP client.";

constexpr MemberStub kModelIdGetter[] = {{"model_id", stub_str, "Get the model ID."}};
// Mirrors define_fal_provider by name. An empty parameter list, as for http_client, means no
// arguments besides self, and status is typed as a coroutine of str because the runtime hands back
// the kind word.
constexpr MethodStub kFalProviderMethods[] = {
    {"__new__", kOptionsKw, nullptr, "", MethodKind::Constructor},
    {"complete", kChatParams, kAwait<PyCompletionResponse>, "Perform a chat completion."},
    {"stream", kFalStreamParams, &stub_coroutine<stub_none>,
     "Stream a chat completion, calling `on_chunk` with each chunk dict (delta, finish_reason, tool_calls)."},
    {"embedding_model", kEmbeddingParams, kFalT<PyFalEmbeddingModel>, "A FalEmbeddingModel over this provider."},
    {"with_retry_config", kFalRetryParams, kFalT<PyFalProvider>, kRetryDoc},
    {"http_client", {}, kFalT<PyHttpClientHandle>, kHttpDoc},
    {"run", kFalRequestParam<PyComputeRequest>, kAwait<PyComputeResult>, "Submit a raw compute job and wait for its result."},
    {"submit", kFalRequestParam<PyComputeRequest>, kAwait<PyJobHandle>, "Submit a raw compute job without waiting."},
    {"status", kJobParam, &stub_coroutine<stub_str>, "Poll the status of a submitted job."},
    {"cancel", kJobParam, &stub_coroutine<stub_none>, "Ask fal.ai to cancel a submitted job."},
    {"result", kJobParam, kAwait<PyComputeResult>, "Wait for a submitted job and resolve to its ComputeResult."},
    {"generate_image", kFalRequestParam<PyImageRequest>, kAwait<PyImageResult>, "Generate images from a text prompt."},
    {"upscale_image", kFalRequestParam<PyUpscaleRequest>, kAwait<PyImageResult>, "Upscale an image."},
    {"upscale_image_aura", kFalRequestParam<PyUpscaleRequest>, kAwait<PyImageResult>, "Upscale an image via aura-sr."},
    {"upscale_image_clarity", kFalRequestParam<PyUpscaleRequest>, kAwait<PyImageResult>,
     "Upscale an image via the clarity upscaler."},
    {"upscale_image_creative", kFalRequestParam<PyUpscaleRequest>, kAwait<PyImageResult>,
     "Upscale an image via the creative upscaler."},
    {"remove_background", kFalRequestParam<PyBackgroundRemovalRequest>, kAwait<PyImageResult>,
     "Remove the background from an image."},
    {"text_to_video", kFalRequestParam<PyVideoRequest>, kAwait<PyVideoResult>, "Generate a video from a text prompt."},
    {"image_to_video", kFalRequestParam<PyVideoRequest>, kAwait<PyVideoResult>,
     "Generate a video from a source image and prompt."},
    {"text_to_speech", kFalRequestParam<PySpeechRequest>, kAwait<PyAudioResult>, "Synthesize speech from text."},
    {"generate_music", kFalRequestParam<PyMusicRequest>, kAwait<PyAudioResult>, "Generate music from a prompt."},
    {"generate_sfx", kFalRequestParam<PyMusicRequest>, kAwait<PyAudioResult>, "Generate sound effects from a prompt."},
    {"transcribe", kFalRequestParam<PyTranscriptionRequest>, kAwait<PyTranscriptionResult>, "Transcribe audio to text."},
    {"generate_3d", kFalRequestParam<PyThreeDRequest>, kAwait<PyThreeDResult>, "Generate a 3D model from a prompt or image."},
};

// Listed as getters alone in the registration below, which makes both properties read-only in the
// stub as they are at runtime.
constexpr MemberStub kFalEmbeddingGetters[] = {
    {"model_id", stub_str, "Get the underlying embedding model id."},
    {"dimensions", stub_int, "Get the dimensionality of the produced embedding vectors."}};
constexpr ParameterStub kTextsParams[] = {{"texts", ParamKind::PositionalOrKeyword, &stub_sequence<stub_str>}};
constexpr MethodStub kFalEmbeddingMethods[] = {
    {"embed", kTextsParams, kAwait<PyEmbeddingResponse>, "Embed one or more texts."},
    {"with_retry_config", kFalRetryParams, kFalT<PyFalEmbeddingModel>, kRetryDoc},
    {"http_client", {}, kFalT<PyHttpClientHandle>, kHttpDoc}};

// `submitted_at` is typed as str: the getter formats the time and does not return a datetime.
constexpr MemberStub kJobHandleGetters[] = {
    {"id", stub_str, "The provider-assigned job identifier."},
    {"provider", stub_str, "The provider name (e.g. \"fal\")."},
    {"model", stub_str, "The model/endpoint that was invoked."},
    {"submitted_at", stub_str, "When the job was submitted (ISO 8601 string)."}};
constexpr ParameterStub kKeyParam[] = {{"key", ParamKind::PositionalOrKeyword, stub_str}};
constexpr MethodStub kJobHandleMethods[] = {{"__getitem__", kKeyParam, stub_str, "One of the four fields by name."}};

// The literals are written out here, while the runtime attributes take their text from
// llm::job_status_word. A changed word there needs the same change in this table.
constexpr MemberStub kJobStatusStubAttrs[] = {
    {"QUEUED", stub_str, "", &stub_default_str<"queued">},
    {"RUNNING", stub_str, "", &stub_default_str<"running">},
    {"COMPLETED", stub_str, "", &stub_default_str<"completed">},
    {"FAILED", stub_str, "", &stub_default_str<"failed">},
    {"CANCELLED", stub_str, "", &stub_default_str<"cancelled">}};
// `error` is optional because the getter returns None unless the state is a failed one.
constexpr MemberStub kJobStatusGetters[] = {
    {"kind", stub_str, "The state: \"queued\", \"running\", \"completed\", \"failed\" or \"cancelled\"."},
    {"error", kFalOptStr, "The error text of a failed job."}};
constexpr ParameterStub kErrorParam[] = {{"error", ParamKind::PositionalOrKeyword, stub_str}};
// Typed as object so that comparing with a value of any class passes a type checker, in keeping
// with the runtime, where such a comparison does not raise.
constexpr ParameterStub kOtherParam[] = {{"other", ParamKind::PositionalOrKeyword, &stub_text<"builtins.object", "builtins">}};
// The builders carry MethodKind::Static explicitly. The two comparison methods leave the kind out
// and so get the default of MethodStub.
constexpr MethodStub kJobStatusMethods[] = {
    {"queued", {}, kFalT<PyJobStatus>, "Build the queued state.", MethodKind::Static},
    {"running", {}, kFalT<PyJobStatus>, "Build the running state.", MethodKind::Static},
    {"completed", {}, kFalT<PyJobStatus>, "Build the completed state.", MethodKind::Static},
    {"cancelled", {}, kFalT<PyJobStatus>, "Build the cancelled state.", MethodKind::Static},
    {"failed", kErrorParam, kFalT<PyJobStatus>, "Build the failed state with an error message.", MethodKind::Static},
    {"__eq__", kOtherParam, stub_bool},
    {"__ne__", kOtherParam, stub_bool}};

// `job` is an optional dict here and not a JobHandle, which matches the dict built by the runtime
// getter.
constexpr MemberStub kComputeResultGetters[] = {
    {"job", &stub_optional<stub_dict_any>, "The job handle that produced this result, if available (as a dict)."},
    {"output", stub_any, "Output data (model-specific JSON)."},
    {"timing", kOptTiming, "Request timing breakdown."},
    {"cost", kFalOptFloat, "Cost in USD, if reported by the provider."},
    {"metadata", stub_any, "Raw provider-specific metadata (as a dict)."}};

constexpr ParameterStub kProviderParam[] = {{"provider", ParamKind::PositionalOrKeyword, kFalT<PyFalProvider>}};
// await_completion has the result type of FalProvider.result, since both call the same engine
// operation.
constexpr MethodStub kComputeMethods[] = {
    {"from_fal", kProviderParam, kFalT<PyCompute>, "Build a Compute over a FalProvider.", MethodKind::Static},
    {"submit", kFalRequestParam<PyComputeRequest>, kAwait<PyJobHandle>, "Submit a compute job."},
    {"status", kJobParam, &stub_coroutine<stub_str>, "Poll the current status word of a submitted job."},
    {"cancel", kJobParam, &stub_coroutine<stub_none>, "Cancel a running or queued job."},
    {"await_completion", kJobParam, kAwait<PyComputeResult>, "Wait for a job to complete."}};

// The variadic parameters match the runtime __new__, which takes any arguments. Naming parameters
// here would make a type checker reject subclasses with constructor arguments of their own.
constexpr ParameterStub kFalAnyArgs[] = {{"_args", ParamKind::VarPositional, stub_any},
                                      {"_kwargs", ParamKind::VarKeyword, stub_any}};
// These are the arguments that __init__ turns into the provider configuration. They are optional,
// so a subclass may call super().__init__() with none of them.
constexpr ParameterStub kTranscriptionInit[] = {
    {"provider_id", ParamKind::KeywordOnly, kFalOptStr, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, kFalOptStr, &stub_default_none},
    {"pricing", ParamKind::KeywordOnly, &stub_optional<kFalT<PyModelPricing>>, &stub_default_none},
    {"vram_estimate_bytes", ParamKind::KeywordOnly, kFalOptInt, &stub_default_none}};
constexpr ParameterStub kWhisperOptionsKw[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<&stub_whisper_options>, &stub_default_none}};
constexpr MemberStub kTranscriptionGetters[] = {
    {"provider_id", stub_str, "Get the provider identifier (e.g. \"fal\", \"whispercpp\")."}};
// Lists both __new__ and __init__, unlike the other classes here, because the runtime defines both
// with different signatures.
constexpr MethodStub kFalTranscriptionMethods[] = {
    {"__new__", kFalAnyArgs, nullptr, "", MethodKind::Constructor},
    {"__init__", kTranscriptionInit, stub_none,
     "Create a custom transcription provider by subclassing.\n\nOverride transcribe() in a subclass.\n\nArgs:\n"
     "    provider_id: a provider identifier.\n    base_url: the base URL for HTTP-based providers.\n"
     "    pricing: optional pricing information.\n    vram_estimate_bytes: the estimated VRAM footprint in bytes."},
    {"fal", kOptionsKw, kFalT<PyTranscription>, "Create a fal.ai transcription provider.", MethodKind::Static},
    {"transcribe", kFalRequestParam<PyTranscriptionRequest>, kAwait<PyTranscriptionResult>,
     "Transcribe an audio clip to text."},
    {"whispercpp", kWhisperOptionsKw, kFalT<PyTranscription>, "Create a local whisper.cpp transcription provider.",
     MethodKind::Static}};

}  // namespace

// The field table is passed for getters and setters alike; the other registrations below have no
// setters, so their properties stay read-only.
DROVIK_STUB_METHOD_BLOCK(PyFalOptions, .getters = kFalOptionsFields, .setters = kFalOptionsFields,
                         .methods = kFalOptionsMethods);
DROVIK_STUB_METHOD_BLOCK(PyFalProvider, .getters = kModelIdGetter, .methods = kFalProviderMethods);
DROVIK_STUB_METHOD_BLOCK(PyFalEmbeddingModel, .getters = kFalEmbeddingGetters, .methods = kFalEmbeddingMethods);
DROVIK_STUB_METHOD_BLOCK(PyJobHandle, .getters = kJobHandleGetters, .methods = kJobHandleMethods);
DROVIK_STUB_METHOD_BLOCK(PyJobStatus, .class_attrs = kJobStatusStubAttrs, .getters = kJobStatusGetters,
                         .methods = kJobStatusMethods);
DROVIK_STUB_METHOD_BLOCK(PyComputeResult, .getters = kComputeResultGetters);
DROVIK_STUB_METHOD_BLOCK(PyCompute, .methods = kComputeMethods);
DROVIK_STUB_METHOD_BLOCK(PyTranscription, .getters = kTranscriptionGetters, .methods = kFalTranscriptionMethods);


// Stands outside the unnamed namespace because the fal factory of CompletionModel in another
// source file calls it. Options of a wrong class or a configuration the engine refuses raise from
// build_provider before a model object is made.
nb::object fal_completion_model(nb::handle options) {
  return make_completion_model(llm::fal_chat_model(build_provider(options)));
}

}  // namespace drovik::py
