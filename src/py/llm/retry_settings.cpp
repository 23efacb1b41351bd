/*
 * Binds the retry and response-cache settings to Python and converts them to and from the engine
 * records. Constructors and setters check a Python value first and then store it in a Borrowed
 * record, which getters read under a short borrow. Other C++ code goes through the read_*
 * functions, which return copies, and the *_to_py functions, which build new objects or look up an
 * enum member. RetryStack keeps each scope as a shared constant record, so neither the objects
 * passed in nor those handed out stay linked to it. The stub tables at the end repeat the
 * signatures and must be kept in step with the bindings.
 */
#include "py/llm/retry_settings.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "py/llm/types/support.hpp"

namespace drovik::py {

namespace {

using llmtypes::arg_bool;
using llmtypes::arg_u32;
using llmtypes::arg_u64;
using llmtypes::throw_arg_mismatch;

// Lower-case words, used by the __repr__ of RetryStack, which therefore shows true and not
// Python's True.
std::string flag(bool b) { return b ? "true" : "false"; }

// Turns None into a null pointer, meaning the scope is not set. Otherwise the settings are copied
// into a new record, so later edits to the RetryConfig object do not reach the stack.
llm::SharedRetryConfig scope_arg(nb::handle v, const char* param) {
  auto c = read_retry_config(v, param);
  return c ? std::make_shared<const llm::RetryConfig>(*c) : nullptr;
}

// Builds a fresh RetryConfig on each read. Setting stack.step.max_retries = 5 thus changes a
// temporary object; to alter a scope, assign a whole RetryConfig to it.
nb::object scope_to_py(const llm::SharedRetryConfig& c) {
  if (!c) return nb::none();
  return retry_config_to_py(*c);
}

// The cast needs CacheStrategyEnum::members to be in the order of the values of
// llm::CacheStrategy: index 1, "ContentHash", becomes the strategy with value 1.
llm::CacheStrategy strategy_arg(nb::handle v, const char* param) {
  auto idx = enum_index<CacheStrategyEnum>(v);
  if (!idx) throw_arg_mismatch(param, v, "CacheStrategy");
  return static_cast<llm::CacheStrategy>(*idx);
}

// ---- RetryConfig ------------------------------------------------------------------------------------------

void define_retry_config(nb_class_t<PyRetryConfig>& cls) {
  // The none() marks let None through to the readers, which get the parameter's name for their
  // error, instead of nanobind refusing the call with a general message.
  cls.def(
      "__init__",
      [](PyRetryConfig* self, nb::handle max_retries, nb::handle initial_delay_ms, nb::handle max_delay_ms,
         nb::handle honor_retry_after, nb::handle jitter) {
        llm::RetryConfig c;
        c.max_retries = arg_u32(max_retries, "max_retries");
        c.initial_delay_ms = arg_u64(initial_delay_ms, "initial_delay_ms");
        c.max_delay_ms = arg_u64(max_delay_ms, "max_delay_ms");
        c.honor_retry_after = arg_bool(honor_retry_after, "honor_retry_after");
        c.jitter = arg_bool(jitter, "jitter");
        // Built in place as the last step, so an argument that is refused leaves no half-filled
        // object.
        new (self) PyRetryConfig(c);
      },
      nb::kw_only(), nb::arg("max_retries").none() = 3, nb::arg("initial_delay_ms").none() = 1000,
      nb::arg("max_delay_ms").none() = 30000, nb::arg("honor_retry_after").none() = true,
      nb::arg("jitter").none() = true);
// Defines one read-write property named after the record's field. READ runs before borrow_mut, so
// a refused value leaves the field as it was and no exclusive borrow is held during the
// conversion.
#define DROVIK_RETRY_FIELD(F, READ)                                                                    \
  cls.def_prop_rw(                                                                                          \
      #F, [](const PyRetryConfig& s) { return s.cfg.borrow()->F; },                                         \
      [](PyRetryConfig& s, nb::handle v) {                                                                  \
        auto value = READ(v, "v");                                                                           \
        s.cfg.borrow_mut()->F = value;                                                                      \
      },                                                                                                    \
      nb::arg("value").none())
  // Each field uses the same reader as in the constructor, so both ways of setting it accept the
  // same values.
  DROVIK_RETRY_FIELD(max_retries, arg_u32);
  DROVIK_RETRY_FIELD(initial_delay_ms, arg_u64);
  DROVIK_RETRY_FIELD(max_delay_ms, arg_u64);
  DROVIK_RETRY_FIELD(honor_retry_after, arg_bool);
  DROVIK_RETRY_FIELD(jitter, arg_bool);
#undef DROVIK_RETRY_FIELD
  // retry_config_repr leaves out honor_retry_after and jitter, so two configs that differ only in
  // those print the same.
  cls.def("__repr__", [](const PyRetryConfig& s) { return retry_config_repr(*s.cfg.borrow()); });
}

// The defaults in this text are typed by hand and also stand in define_retry_config and
// kRetryConfigParams; change all three together.
constexpr ClassDef<PyRetryConfig> kRetryConfigDef{
    .doc = DROVIK_DOC("RetryConfig(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, "
                      "honor_retry_after=True, jitter=True)",
                      "Retry policy of the retry wrappers: at most max_retries retries after the first attempt, "
                      "waiting initial_delay_ms doubled per attempt and capped at max_delay_ms (or the server's "
                      "retry-after when honoured), with up to 25 % random jitter."),
    .define = &define_retry_config,
};
DROVIK_PY_CLASS(PyRetryConfig, kRetryConfigDef);

// ---- CacheConfig ------------------------------------------------------------------------------------------

void define_cache_config(nb_class_t<PyCacheConfig>& cls) {
  cls.def(
      "__init__",
      [](PyCacheConfig* self, nb::handle strategy, nb::handle ttl_seconds, nb::handle max_entries) {
        llm::CacheConfig c;
        // None leaves the strategy that a new llm::CacheConfig starts with, so the default is set
        // in the engine record and not in this binding.
        if (!strategy.is_none()) c.strategy = strategy_arg(strategy, "strategy");
        c.ttl_seconds = arg_u64(ttl_seconds, "ttl_seconds");
        c.max_entries = arg_u64(max_entries, "max_entries");
        new (self) PyCacheConfig(c);
      },
      nb::kw_only(), nb::arg("strategy").none() = nb::none(), nb::arg("ttl_seconds").none() = 300,
      nb::arg("max_entries").none() = 1000);
  // Unlike the constructor, the setter has no special case for None and hands it to strategy_arg
  // like any other value.
  cls.def_prop_rw(
      "strategy", [](const PyCacheConfig& s) { return cache_strategy_to_py(s.cfg.borrow()->strategy); },
      [](PyCacheConfig& s, nb::handle v) {
        // Converted before the exclusive borrow starts, so a refused value changes nothing.
        auto value = strategy_arg(v, "v");
        s.cfg.borrow_mut()->strategy = value;
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "ttl_seconds", [](const PyCacheConfig& s) { return s.cfg.borrow()->ttl_seconds; },
      [](PyCacheConfig& s, nb::handle v) {
        auto value = arg_u64(v, "v");
        s.cfg.borrow_mut()->ttl_seconds = value;
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "max_entries", [](const PyCacheConfig& s) { return s.cfg.borrow()->max_entries; },
      [](PyCacheConfig& s, nb::handle v) {
        auto value = arg_u64(v, "v");
        s.cfg.borrow_mut()->max_entries = value;
      },
      nb::arg("value").none());
  cls.def("__repr__", [](const PyCacheConfig& s) {
    // One borrow covers all three reads, so the text describes a single state of the record.
    auto c = s.cfg.borrow();
    return "CacheConfig(strategy=" + std::string(llm::cache_strategy_name(c->strategy)) +
           ", ttl_seconds=" + std::to_string(c->ttl_seconds) + ", max_entries=" + std::to_string(c->max_entries) +
           ")";
  });
}

constexpr ClassDef<PyCacheConfig> kCacheConfigDef{
    .doc = DROVIK_DOC("CacheConfig(*, strategy=None, ttl_seconds=300, max_entries=1000)",
                      "Response-cache settings; a missing strategy means CacheStrategy.ContentHash."),
    .define = &define_cache_config,
};
DROVIK_PY_CLASS(PyCacheConfig, kCacheConfigDef);

// ---- RetryStack -------------------------------------------------------------------------------------------

constexpr const char* kProviderScopeDoc = "Provider-level default (lowest priority).";
// The scope texts serve both as property docstrings and as stub documentation in
// kRetryStackFields, which keeps the two the same.
constexpr const char* kPipelineScopeDoc = "Pipeline-level default.";
constexpr const char* kWorkflowScopeDoc = "Workflow-level override.";
constexpr const char* kStepScopeDoc = "Step-level override (highest priority before per-call).";

void define_retry_stack(nb_class_t<PyRetryStack>& cls) {
  cls.def(
      "__init__",
      [](PyRetryStack* self, nb::handle provider, nb::handle pipeline, nb::handle workflow, nb::handle step) {
        // The four scopes are independent and may each be missing. One RetryConfig passed for two
        // scopes gives two separate records.
        llm::RetryStack s;
        s.provider = scope_arg(provider, "provider");
        s.pipeline = scope_arg(pipeline, "pipeline");
        s.workflow = scope_arg(workflow, "workflow");
        s.step = scope_arg(step, "step");
        new (self) PyRetryStack(std::move(s));
      },
      nb::kw_only(), nb::arg("provider").none() = nb::none(), nb::arg("pipeline").none() = nb::none(),
      nb::arg("workflow").none() = nb::none(), nb::arg("step").none() = nb::none());
// Setting None clears the scope. A new value replaces the pointer and never edits the record
// behind it, which is constant, so anyone still sharing the old record keeps the old settings.
#define DROVIK_STACK_SCOPE(F, DOC)                                                                          \
  cls.def_prop_rw(                                                                                          \
      #F, [](const PyRetryStack& s) { return scope_to_py(s.stack.borrow()->F); },                           \
      [](PyRetryStack& s, nb::handle v) {                                                                   \
        auto value = scope_arg(v, "v");                                                                     \
        s.stack.borrow_mut()->F = std::move(value);                                                         \
      },                                                                                                    \
      nb::arg("value").none(), DOC)
  DROVIK_STACK_SCOPE(provider, kProviderScopeDoc);
  DROVIK_STACK_SCOPE(pipeline, kPipelineScopeDoc);
  DROVIK_STACK_SCOPE(workflow, kWorkflowScopeDoc);
  DROVIK_STACK_SCOPE(step, kStepScopeDoc);
#undef DROVIK_STACK_SCOPE
  cls.def(
      "resolve",
      [](const PyRetryStack& s, nb::handle call) {
        // The shared borrow lasts until the result is built, so the scopes cannot be replaced
        // while the resolver reads them.
        auto stack = s.stack.borrow();
        // A missing call argument becomes a null pointer, the same form as an unset scope. The
        // result is a new RetryConfig, so editing it alters no scope.
        return retry_config_to_py(stack->resolve(scope_arg(call, "call")));
      },
      nb::arg("call").none() = nb::none(),
      DROVIK_DOC("resolve($self, call=None)",
                 "The effective retry settings: `call` when given, else the nearest scope that is set (step, "
                 "workflow, pipeline, provider), else the defaults. Scopes are taken whole, never merged."));
  cls.def("__repr__", [](const PyRetryStack& s) {
    // Shows whether each scope is set, not its settings: with only pipeline given, the text is
    // RetryStack(provider=false, pipeline=true, workflow=false, step=false).
    auto st = s.stack.borrow();
    return "RetryStack(provider=" + flag(bool(st->provider)) + ", pipeline=" + flag(bool(st->pipeline)) +
           ", workflow=" + flag(bool(st->workflow)) + ", step=" + flag(bool(st->step)) + ")";
  });
}

constexpr ClassDef<PyRetryStack> kRetryStackDef{
    .doc = DROVIK_DOC("RetryStack(*, provider=None, pipeline=None, workflow=None, step=None)",
                      "Retry settings by scope, the nearest scope winning. Pipelines, workflows and steps build "
                      "the same per-scope chain through their own builders; this class exposes it so that custom "
                      "orchestrators can run the resolver themselves."),
    .define = &define_retry_stack,
};
DROVIK_PY_CLASS(PyRetryStack, kRetryStackDef);

}  // namespace

DROVIK_PY_ENUM(CacheStrategyEnum);

std::string retry_config_repr(const llm::RetryConfig& c) {
  return "RetryConfig(max_retries=" + std::to_string(c.max_retries) +
         ", initial_delay_ms=" + std::to_string(c.initial_delay_ms) +
         ", max_delay_ms=" + std::to_string(c.max_delay_ms) + ")";
}

// An empty result means None was passed, which callers can tell apart from a RetryConfig holding
// the default values.
std::optional<llm::RetryConfig> read_retry_config(nb::handle obj, const char* param) {
  if (obj.is_none()) return std::nullopt;
  if (!is_instance<PyRetryConfig>(obj)) throw_arg_mismatch(param, obj, "RetryConfig");
  // The temporary borrow lives until the copy is made and ends with the statement, so the caller
  // holds no borrow on the Python object.
  return *nb::inst_ptr<PyRetryConfig>(obj)->cfg.borrow();
}

// Follows read_retry_config step by step, with the same meaning of None and the same copy under a
// borrow.
std::optional<llm::CacheConfig> read_cache_config(nb::handle obj, const char* param) {
  if (obj.is_none()) return std::nullopt;
  if (!is_instance<PyCacheConfig>(obj)) throw_arg_mismatch(param, obj, "CacheConfig");
  return *nb::inst_ptr<PyCacheConfig>(obj)->cfg.borrow();
}

nb::object retry_config_to_py(const llm::RetryConfig& cfg) { return make_instance<PyRetryConfig>(cfg); }
nb::object cache_config_to_py(const llm::CacheConfig& cfg) { return make_instance<PyCacheConfig>(cfg); }
// Reverse of strategy_arg, resting on the same match between enum values and member positions.
nb::object cache_strategy_to_py(llm::CacheStrategy s) {
  return enum_member<CacheStrategyEnum>(static_cast<std::uint8_t>(s));
}

// ---- stub metadata ----------------------------------------------------------------------------------------

namespace {

constexpr StubTypeFn kRetryConfigStub = &stub_class_type<PyRetryConfig>;
constexpr StubTypeFn kStrategyStub = &stub_class_type<EnumObject<CacheStrategyEnum>>;

// Defaults here must equal those given to nb::arg in define_retry_config: 3, 1000, 30000, true and
// true.
constexpr ParameterStub kRetryConfigParams[] = {
    {"max_retries", ParamKind::KeywordOnly, stub_int, &stub_default_int<3>},
    {"initial_delay_ms", ParamKind::KeywordOnly, stub_int, &stub_default_int<1000>},
    {"max_delay_ms", ParamKind::KeywordOnly, stub_int, &stub_default_int<30000>},
    {"honor_retry_after", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<true>},
    {"jitter", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<true>}};
// One table serves as both getters and setters below, since each of these properties can be
// written.
constexpr MemberStub kRetryConfigFields[] = {
    {"max_retries", stub_int},
    {"initial_delay_ms", stub_int},
    {"max_delay_ms", stub_int},
    {"honor_retry_after", stub_bool},
    {"jitter", stub_bool}};
constexpr MethodStub kRetryConfigMethods[] = {{"__new__", kRetryConfigParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyRetryConfig, .getters = kRetryConfigFields, .setters = kRetryConfigFields,
                         .methods = kRetryConfigMethods);

constexpr ParameterStub kCacheConfigParams[] = {
    {"strategy", ParamKind::KeywordOnly, &stub_optional<kStrategyStub>, &stub_default_none},
    {"ttl_seconds", ParamKind::KeywordOnly, stub_int, &stub_default_int<300>},
    {"max_entries", ParamKind::KeywordOnly, stub_int, &stub_default_int<1000>}};
// strategy is not optional here, though it is in kCacheConfigParams: None is a choice for the
// constructor, while the property gives a CacheStrategy member.
constexpr MemberStub kCacheConfigFields[] = {
    {"strategy", kStrategyStub},
    {"ttl_seconds", stub_int},
    {"max_entries", stub_int}};
constexpr MethodStub kCacheConfigMethods[] = {{"__new__", kCacheConfigParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyCacheConfig, .getters = kCacheConfigFields, .setters = kCacheConfigFields,
                         .methods = kCacheConfigMethods);

constexpr ParameterStub kRetryStackParams[] = {
    {"provider", ParamKind::KeywordOnly, &stub_optional<kRetryConfigStub>, &stub_default_none},
    {"pipeline", ParamKind::KeywordOnly, &stub_optional<kRetryConfigStub>, &stub_default_none},
    {"workflow", ParamKind::KeywordOnly, &stub_optional<kRetryConfigStub>, &stub_default_none},
    {"step", ParamKind::KeywordOnly, &stub_optional<kRetryConfigStub>, &stub_default_none}};
// Positional or keyword, because the binding of resolve has no kw_only mark; the constructors take
// keywords only.
constexpr ParameterStub kRetrySettingsResolveParams[] = {
    {"call", ParamKind::PositionalOrKeyword, &stub_optional<kRetryConfigStub>, &stub_default_none}};
// Optional in both directions: reading an unset scope gives None, and assigning None clears it.
constexpr MemberStub kRetryStackFields[] = {
    {"provider", &stub_optional<kRetryConfigStub>, kProviderScopeDoc},
    {"pipeline", &stub_optional<kRetryConfigStub>, kPipelineScopeDoc},
    {"workflow", &stub_optional<kRetryConfigStub>, kWorkflowScopeDoc},
    {"step", &stub_optional<kRetryConfigStub>, kStepScopeDoc}};
// resolve is typed as a plain RetryConfig, since it returns an object even when no scope is set.
constexpr MethodStub kRetryStackMethods[] = {
    {"__new__", kRetryStackParams, nullptr, "", MethodKind::Constructor},
    {"resolve", kRetrySettingsResolveParams, kRetryConfigStub, "The effective retry settings."}};
DROVIK_STUB_METHOD_BLOCK(PyRetryStack, .getters = kRetryStackFields, .setters = kRetryStackFields,
                         .methods = kRetryStackMethods);

}  // namespace

}  // namespace drovik::py
