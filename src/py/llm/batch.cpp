// The Python face of batch completion: complete_batch, BatchConfig and BatchResult.
#include <nanobind/stl/string.h>

#include <utility>

#include "llm/batch.hpp"
#include "py/bridge.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/run_usage.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py {

// Holds the bound on requests in flight as a Python object. py_complete_batch copies the number
// out of it when a batch starts, so the object can be reused for other batches.
struct PyBatchConfig {
  llm::BatchConfig cfg;
};
template <>
struct ClassInfo<PyBatchConfig> : ClassInfoDefaults {
  static constexpr const char* name = "BatchConfig";
};
// Owns the finished batch. Its outcomes are the single source for the responses, the errors, the
// length and the counts that Python sees.
struct PyBatchResult {
  llm::BatchResult res;
};
template <>
struct ClassInfo<PyBatchResult> : ClassInfoDefaults {
  static constexpr const char* name = "BatchResult";
};

using namespace llmtypes;

namespace {

// Shared by the BatchConfig constructor and complete_batch, so both accept the same values and
// name the same parameter in their errors.
std::size_t concurrency_arg(nb::handle v) { return static_cast<std::size_t>(arg_u64(v, "concurrency")); }

// Lets arg_sequence pass each element unchecked; chat_messages_from_py then does the checking of
// every conversation.
bool accepts_any(nb::handle) { return true; }

// Takes everything by value, since it goes on running after py_complete_batch has returned. The
// whole batch is wrapped in the caller's locals and the probe, so both apply to each request in
// it.
rt::Task<llm::BatchResult> batch_body(SharedLocals locals, CancelProbePtr probe,
                                      std::shared_ptr<llm::CompletionModel> model,
                                      std::vector<llm::CompletionRequest> requests, llm::BatchConfig cfg) {
  auto run = llm::complete_batch(std::move(model), std::move(requests), cfg);
  auto scoped = with_task_locals(std::move(locals), std::move(run), std::move(probe));
  co_return co_await std::move(scoped);
}

// There is no error branch, unlike in an agent run: a failed request is an outcome inside the
// BatchResult, so awaiting a batch with failures still gives a result.
PyOutcome batch_outcome(llm::BatchResult&& r) { return instance_outcome(PyBatchResult{std::move(r)}); }

// Converts all arguments first and starts the batch last, so a malformed message in the last
// conversation raises before any request has been sent.
nb::object py_complete_batch(nb::handle model, nb::handle requests, nb::handle config, nb::handle concurrency,
                             nb::handle options) {
  if (!is_completion_model(model)) throw_arg_mismatch("model", model, "CompletionModel");
  std::vector<std::vector<llm::ChatMessage>> conversations;
  for (const nb::object& conv : arg_sequence(requests, "requests", "Sequence", &accepts_any))
    conversations.push_back(chat_messages_from_py(conv, "requests"));
  // Stays null when no config is given, which is what later decides between the two sources of the
  // bound. The pointer refers into the Python object and is used only during this call.
  const PyBatchConfig* cfg = nullptr;
  if (!config.is_none()) {
    if (!is_instance<PyBatchConfig>(config)) throw_arg_mismatch("config", config, "BatchConfig");
    cfg = nb::inst_ptr<PyBatchConfig>(config);
  }
  // Read even when a config is given, so a bad `concurrency` is refused in either case.
  const std::size_t bound = concurrency_arg(concurrency);
  // Read once; the same options apply to every request of the batch.
  PyCompletionOptions* opts = read_completion_options(options, "options");
  std::vector<llm::CompletionRequest> reqs;
  reqs.reserve(conversations.size());
  // Keeps the order of the input, on which the pairing of requests and result slots rests. The
  // messages are moved out, so `conversations` must not be used after the loop.
  for (auto& msgs : conversations) reqs.push_back(build_completion_request(std::move(msgs), opts));
  // A config wins over the `concurrency` argument. With a config of 4 and concurrency=8 the bound
  // is 4; with a config of 0 there is no limit despite the 8; without a config it is 8.
  llm::BatchConfig effective{cfg ? cfg->cfg.concurrency : bound};
  SharedLocals locals = locals_or_throw();
  // A Python model's complete() calls start one after another where nothing suspends between them (see
  // CancelProbe): after a cancel, no further one starts.
  auto probe = std::make_shared<CancelProbe>();
  nb::object fut = future_or_throw(future_into_py(
      locals, batch_body(locals, probe, with_run_usage(shared_model(model)), std::move(reqs), effective),
      &batch_outcome));
  // Possible only now, as the future did not exist when the probe was passed to the coroutine.
  probe->watch(fut.ptr());
  return fut;
}

// The constructor reads its argument before building the object in the raw storage from nanobind,
// so a bad value leaves nothing half built. No setter is defined, so the bound is fixed
// afterwards.
void define_batch_config(nb_class_t<PyBatchConfig>& cls) {
  cls.def(
      "__init__",
      [](PyBatchConfig* self, nb::handle concurrency) { new (self) PyBatchConfig{{concurrency_arg(concurrency)}}; },
      nb::kw_only(), nb::arg("concurrency").none() = 0);
  // Relies on a default-made llm::BatchConfig meaning no limit, whereas the constructor passes its
  // 0 explicitly. A different default in that struct would change this method only.
  cls.def_static(
      "unlimited", []() { return make_instance<PyBatchConfig>(PyBatchConfig{}); },
      DROVIK_DOC("unlimited()", "A config without a bound on the requests in flight."));
  cls.def_prop_ro("concurrency", [](const PyBatchConfig& s) { return s.cfg.concurrency; },
                  "Most requests in flight at once; 0 means no limit.");
  cls.def("__repr__", [](const PyBatchConfig& s) {
    return "BatchConfig(concurrency=" + std::to_string(s.cfg.concurrency) + ")";
  });
}

constexpr ClassDef<PyBatchConfig> kBatchConfigDef{
    .doc = DROVIK_DOC("BatchConfig(*, concurrency=0)", "The settings of a batch of completions."),
    .define = &define_batch_config,
};
DROVIK_PY_CLASS(PyBatchConfig, kBatchConfigDef);

// `responses` and `errors` run in parallel: at each index exactly one of them is not None. If the
// second of three requests fails, they are [r0, None, r2] and [None, text, None]. Both lists are
// built anew on each read.
void define_batch_result(nb_class_t<PyBatchResult>& cls) {
  cls.def_prop_ro(
      "responses",
      [](const PyBatchResult& s) {
        nb::list out;
        for (const auto& o : s.res.outcomes) out.append(o ? completion_response_to_py(*o) : nb::none());
        return out;
      },
      "One entry per request: its CompletionResponse, or None when it failed.");
  cls.def_prop_ro(
      "errors",
      [](const PyBatchResult& s) {
        nb::list out;
        for (const auto& o : s.res.outcomes) out.append(o ? nb::none() : str_of(o.error().to_string()));
        return out;
      },
      "One entry per request: None for a success, the error's text for a failure.");
  cls.def_prop_ro(
      "total_usage",
      [](const PyBatchResult& s) -> nb::object {
        // Tests for presence, so usage that was reported with zero tokens is still returned and
        // not turned into None.
        return s.res.total_usage ? token_usage_to_py(*s.res.total_usage) : nb::none();
      },
      "The summed usage of the successes; None when none reported usage.");
  cls.def_prop_ro(
      "total_cost",
      [](const PyBatchResult& s) -> nb::object {
        return s.res.total_cost ? nb::object(nb::float_(*s.res.total_cost)) : nb::none();
      },
      "The summed cost of the successes; None when none reported a cost.");
  cls.def_prop_ro("success_count", [](const PyBatchResult& s) { return s.res.success_count(); },
                  "The number of requests that succeeded.");
  cls.def_prop_ro("failure_count", [](const PyBatchResult& s) { return s.res.failure_count(); },
                  "The number of requests that failed.");
  // Counts failures too. Since Python uses the length as truth value, a result is false only for
  // an empty batch, not for one in which every request failed.
  cls.def("__len__", [](const PyBatchResult& s) { return s.res.outcomes.size(); });
  // For three requests with one failure the text starts with BatchResult(total=3, succeeded=2,
  // failed=1.
  cls.def("__repr__", [](const PyBatchResult& s) {
    return "BatchResult(total=" + std::to_string(s.res.outcomes.size()) +
           ", succeeded=" + std::to_string(s.res.success_count()) +
           ", failed=" + std::to_string(s.res.failure_count()) + ", cost=" + opt_float(s.res.total_cost) + ")";
  });
}

constexpr ClassDef<PyBatchResult> kBatchResultDef{
    .doc = "The outcomes of a batch of completions, in input order.",
    .define = &define_batch_result,
};
DROVIK_PY_CLASS(PyBatchResult, kBatchResultDef);

int add_complete_batch(PyObject* m, const char* name) {
  // The nb::arg entries follow the parameter order of py_complete_batch; all of these are handles,
  // so the compiler would not notice a swap.
  return add_module_function(
      m, name, &py_complete_batch, nb::arg("model").none(), nb::arg("requests").none(), nb::kw_only(),
      nb::arg("config").none() = nb::none(), nb::arg("concurrency").none() = 0, nb::arg("options").none() = nb::none(),
      DROVIK_DOC("complete_batch(model, requests, *, config=None, concurrency=0, options=None)",
                 "Complete every conversation of `requests` with `model`, at most `concurrency` at once; awaitable "
                 "BatchResult. A failed request is recorded in its slot, never raised."));
}
DROVIK_MODULE_ITEM("complete_batch", add_complete_batch);

// ---- stubs ------------------------------------------------------------------------------------------------------

constexpr StubTypeFn kBatchConfigStub = &stub_class_type<PyBatchConfig>;
// Constants and not plain expressions, because they are used as template arguments in the tables
// below.
constexpr StubTypeFn kBatchResultStub = &stub_class_type<PyBatchResult>;
constexpr StubTypeFn kBatchResponseStub = &stub_class_type<PyCompletionResponse>;
constexpr StubTypeFn kBatchMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kBatchModelStub = &stub_class_type<PyCompletionModel>;
constexpr StubTypeFn kBatchOptionsStub = &stub_class_type<PyCompletionOptions>;
constexpr StubTypeFn kUsageStub = &stub_class_type<PyTokenUsage>;

// The default of 0 also stands in the constructor binding and in the class's signature text; the
// three have to agree.
constexpr ParameterStub kBatchConfigParams[] = {
    {"concurrency", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>}};
constexpr MethodStub kBatchConfigMethods[] = {
    {"__new__", kBatchConfigParams, nullptr, "", MethodKind::Constructor},
    {"unlimited", {}, kBatchConfigStub, "A config without a bound on the requests in flight.", MethodKind::Static}};
constexpr MemberStub kBatchConfigGetters[] = {{"concurrency", stub_int}};
DROVIK_STUB_METHOD_BLOCK(PyBatchConfig, .getters = kBatchConfigGetters, .methods = kBatchConfigMethods);

// The list entries are optional because each slot holds None in one of the two lists; total_usage
// and total_cost are optional as a whole.
constexpr MemberStub kBatchResultGetters[] = {{"responses", &stub_list<&stub_optional<kBatchResponseStub>>},
                                              {"errors", &stub_list<&stub_optional<stub_str>>},
                                              {"total_usage", &stub_optional<kUsageStub>},
                                              {"total_cost", &stub_optional<stub_float>},
                                              {"success_count", stub_int},
                                              {"failure_count", stub_int}};
constexpr MethodStub kBatchResultMethods[] = {{"__len__", {}, stub_int, ""}};
DROVIK_STUB_METHOD_BLOCK(PyBatchResult, .getters = kBatchResultGetters, .methods = kBatchResultMethods);

// `requests` is a sequence of conversations, each itself a sequence of messages, so a single
// conversation has to be wrapped in a list. Names and defaults mirror add_complete_batch.
constexpr ParameterStub kCompleteBatchParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kBatchModelStub},
    {"requests", ParamKind::PositionalOrKeyword, &stub_sequence<&stub_sequence<kBatchMessageStub>>},
    {"config", ParamKind::KeywordOnly, &stub_optional<kBatchConfigStub>, &stub_default_none},
    {"concurrency", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"options", ParamKind::KeywordOnly, &stub_optional<kBatchOptionsStub>, &stub_default_none}};
DROVIK_STUB_FUNCTION(.name = "complete_batch", .params = kCompleteBatchParams,
                     .ret = &stub_coroutine<kBatchResultStub>,
                     .doc = "Complete every conversation with the model, at most `concurrency` at once.");

}  // namespace

}  // namespace drovik::py
