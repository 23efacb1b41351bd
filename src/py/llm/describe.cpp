// Provider and model description classes: ModelCapabilities, ProviderCapabilities, ModelInfo, ProviderConfig,
// the abstract bases ProviderInfo and ModelRegistry, and register_from_model_info.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

// Has no C++ state. The class exists to be subclassed in Python, and its own methods do nothing
// but raise.
struct PyProviderInfo {};
template <>
struct ClassInfo<PyProviderInfo> : ClassInfoDefaults {
  // The specialization has to be declared before anything instantiates ClassInfo<PyProviderInfo>,
  // which is why it stands ahead of the binding code and the stub tables.
  static constexpr const char* name = "ProviderInfo";
};
// Stateless for the same reason as PyProviderInfo: what a registry knows lives in the Python
// subclass.
struct PyModelRegistry {};
template <>
struct ClassInfo<PyModelRegistry> : ClassInfoDefaults {
  static constexpr const char* name = "ModelRegistry";
};

namespace {

// Shared body of the abstract methods. [[noreturn]] lets the lambdas that call it declare an
// nb::object result without a return statement.
[[noreturn]] void not_implemented(const char* text) {
  // The Python error has to be set before the throw, because nb::python_error picks up the error
  // that is pending when it is constructed.
  PyErr_SetString(PyExc_NotImplementedError, text);
  throw nb::python_error();
}

// ---- ModelCapabilities -------------------------------------------------------------------------------------------

struct ModelFlag {
  // Used as the Python property name, as the key looked up by capabilities_from_dict and as the
  // argument name handed to arg_bool, so a rename here reaches all three.
  const char* name;
  // Pointer to a bool member, which lets one loop read or write any flag: for the first entry,
  // c.*field is c.chat.
  bool llm::ModelCapabilities::*field;
};
// The order is part of the contract. The ModelCapabilities constructor matches entry i with its
// argument i, so entry 2 and the third nb::arg must both be tool_use. Swapping two entries here
// alone would still compile, but a keyword would then set the other flag. A new flag also needs a
// lambda parameter, an nb::arg, a higher loop bound, the signature text and both stub tables.
constexpr ModelFlag kModelFlags[] = {
    {"chat", &llm::ModelCapabilities::chat},
    {"streaming", &llm::ModelCapabilities::streaming},
    {"tool_use", &llm::ModelCapabilities::tool_use},
    {"structured_output", &llm::ModelCapabilities::structured_output},
    {"vision", &llm::ModelCapabilities::vision},
    {"image_generation", &llm::ModelCapabilities::image_generation},
    {"embeddings", &llm::ModelCapabilities::embeddings},
    {"video_generation", &llm::ModelCapabilities::video_generation},
    {"text_to_speech", &llm::ModelCapabilities::text_to_speech},
    {"speech_to_text", &llm::ModelCapabilities::speech_to_text},
    {"audio_generation", &llm::ModelCapabilities::audio_generation},
    {"three_d_generation", &llm::ModelCapabilities::three_d_generation},
};

struct ProviderFlag {
  const char* name;
  bool llm::ProviderCapabilities::*field;
};
// Drives only the read-only properties. The ProviderCapabilities constructor assigns its fields by
// name, so the order here does not affect which argument sets which flag, but a new flag has to be
// added in both places.
constexpr ProviderFlag kProviderFlags[] = {
    {"streaming", &llm::ProviderCapabilities::streaming},
    {"tool_calling", &llm::ProviderCapabilities::tool_calling},
    {"structured_output", &llm::ProviderCapabilities::structured_output},
    {"vision", &llm::ProviderCapabilities::vision},
    {"model_listing", &llm::ProviderCapabilities::model_listing},
    {"embeddings", &llm::ProviderCapabilities::embeddings},
};

// Shows four of the twelve flags. Two objects that differ only in, say, embeddings therefore print
// the same text, so the repr is no basis for comparing them.
std::string model_caps_repr(const llm::ModelCapabilities& c) {
  return "ModelCapabilities(chat=" + bool_word(c.chat) + ", streaming=" + bool_word(c.streaming) +
         ", tool_use=" + bool_word(c.tool_use) + ", vision=" + bool_word(c.vision) + ")";
}

void define_model_capabilities(nb_class_t<PyModelCapabilities>& cls) {
  // The arguments are taken as raw handles and marked .none(), so even None gets past nanobind's
  // own matching and reaches arg_bool, which is given the argument's name for its error message.
  cls.def(
      "__init__",
      [](PyModelCapabilities* self, nb::handle a0, nb::handle a1, nb::handle a2, nb::handle a3, nb::handle a4,
         nb::handle a5, nb::handle a6, nb::handle a7, nb::handle a8, nb::handle a9, nb::handle a10,
         nb::handle a11) {
        // Gathers the arguments into an array so they can be walked in step with kModelFlags; the
        // position is the only link between the two.
        const nb::handle args[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
        llm::ModelCapabilities c;
        // The bound 12 must equal the length of both args and kModelFlags. A larger value would
        // read past the arrays, and a smaller one would leave the last flags at their defaults
        // whatever the caller passed.
        for (std::size_t i = 0; i < 12; ++i) c.*kModelFlags[i].field = arg_bool(args[i], kModelFlags[i].name);
        // nanobind hands __init__ raw storage, so the object is built in place. This comes last:
        // if a conversion throws, no half-filled object has been constructed.
        new (self) PyModelCapabilities{c};
      },
      nb::kw_only(), nb::arg("chat").none() = false, nb::arg("streaming").none() = false,
      nb::arg("tool_use").none() = false, nb::arg("structured_output").none() = false,
      nb::arg("vision").none() = false, nb::arg("image_generation").none() = false,
      nb::arg("embeddings").none() = false, nb::arg("video_generation").none() = false,
      nb::arg("text_to_speech").none() = false, nb::arg("speech_to_text").none() = false,
      nb::arg("audio_generation").none() = false, nb::arg("three_d_generation").none() = false);
  // Defines one read-only property for each table entry, so a flag added to kModelFlags becomes an
  // attribute without further code here.
  for (const ModelFlag& f : kModelFlags) {
    // The member pointer is copied into a local and captured by value, so each getter keeps its
    // own and does not depend on the loop variable.
    auto field = f.field;
    cls.def_prop_ro(f.name, [field](const PyModelCapabilities& c) { return c.caps.*field; });
  }
  cls.def("__repr__", [](const PyModelCapabilities& c) { return model_caps_repr(c.caps); });
}

// The signature in the doc text is a plain string. It has to be kept in step by hand with the
// nb::arg list in define_model_capabilities and with kModelCapsParams.
constexpr ClassDef<PyModelCapabilities> kModelCapabilitiesDef{
    .doc = DROVIK_DOC("ModelCapabilities(*, chat=False, streaming=False, tool_use=False, structured_output=False, "
                      "vision=False, image_generation=False, embeddings=False, video_generation=False, "
                      "text_to_speech=False, speech_to_text=False, audio_generation=False, "
                      "three_d_generation=False)",
                      "What a single model can do."),
    .define = &define_model_capabilities,
};
DROVIK_PY_CLASS(PyModelCapabilities, kModelCapabilitiesDef);

// Describes a keyword-only bool that defaults to False, the same default the nb::arg lists use.
// Both capability classes share it, so it is undefined only after the second table.
#define DROVIK_FALSE_KW(N) {N, ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>}
constexpr ParameterStub kModelCapsParams[] = {
    DROVIK_FALSE_KW("chat"),           DROVIK_FALSE_KW("streaming"),        DROVIK_FALSE_KW("tool_use"),
    DROVIK_FALSE_KW("structured_output"), DROVIK_FALSE_KW("vision"),       DROVIK_FALSE_KW("image_generation"),
    DROVIK_FALSE_KW("embeddings"),     DROVIK_FALSE_KW("video_generation"), DROVIK_FALSE_KW("text_to_speech"),
    DROVIK_FALSE_KW("speech_to_text"), DROVIK_FALSE_KW("audio_generation"), DROVIK_FALSE_KW("three_d_generation"),
};
constexpr ParameterStub kProviderCapsParams[] = {
    DROVIK_FALSE_KW("streaming"), DROVIK_FALSE_KW("tool_calling"),  DROVIK_FALSE_KW("structured_output"),
    DROVIK_FALSE_KW("vision"),    DROVIK_FALSE_KW("model_listing"), DROVIK_FALSE_KW("embeddings"),
};
#undef DROVIK_FALSE_KW
// The stub calls the constructor __new__, although define_model_capabilities binds __init__.
// Callers see the same keyword arguments either way.
constexpr MethodStub kModelCapsMethods[] = {{"__new__", kModelCapsParams, nullptr, "", MethodKind::Constructor}};
// Written out rather than derived from kModelFlags, so a flag added there gets a property at run
// time but stays out of the stubs until it is listed here too.
constexpr MemberStub kModelCapsGetters[] = {
    {"chat", stub_bool},           {"streaming", stub_bool},        {"tool_use", stub_bool},
    {"structured_output", stub_bool}, {"vision", stub_bool},        {"image_generation", stub_bool},
    {"embeddings", stub_bool},     {"video_generation", stub_bool}, {"text_to_speech", stub_bool},
    {"speech_to_text", stub_bool}, {"audio_generation", stub_bool}, {"three_d_generation", stub_bool},
};
DROVIK_STUB_METHOD_BLOCK(PyModelCapabilities, .getters = kModelCapsGetters, .methods = kModelCapsMethods);

// ---- ProviderCapabilities ----------------------------------------------------------------------------------------

void define_provider_capabilities(nb_class_t<PyProviderCapabilities>& cls) {
  // Unlike the ModelCapabilities constructor, this one names its six parameters. The lambda's
  // parameters still have to follow the order of the nb::arg list, since nanobind pairs them by
  // position.
  cls.def(
      "__init__",
      [](PyProviderCapabilities* self, nb::handle streaming, nb::handle tool_calling, nb::handle structured_output,
         nb::handle vision, nb::handle model_listing, nb::handle embeddings) {
        llm::ProviderCapabilities c;
        c.streaming = arg_bool(streaming, "streaming");
        c.tool_calling = arg_bool(tool_calling, "tool_calling");
        c.structured_output = arg_bool(structured_output, "structured_output");
        c.vision = arg_bool(vision, "vision");
        c.model_listing = arg_bool(model_listing, "model_listing");
        c.embeddings = arg_bool(embeddings, "embeddings");
        new (self) PyProviderCapabilities{c};
      },
      nb::kw_only(), nb::arg("streaming").none() = false, nb::arg("tool_calling").none() = false,
      nb::arg("structured_output").none() = false, nb::arg("vision").none() = false,
      nb::arg("model_listing").none() = false, nb::arg("embeddings").none() = false);
  // Same scheme as for the model flags: one property per entry, each getter holding its own copy
  // of the member pointer.
  for (const ProviderFlag& f : kProviderFlags) {
    auto field = f.field;
    cls.def_prop_ro(f.name, [field](const PyProviderCapabilities& c) { return c.caps.*field; });
  }
  // Leaves out structured_output and model_listing, so a difference in those two does not show in
  // the text.
  cls.def("__repr__", [](const PyProviderCapabilities& p) {
    const auto& c = p.caps;
    return "ProviderCapabilities(streaming=" + bool_word(c.streaming) + ", tool_calling=" + bool_word(c.tool_calling) +
           ", vision=" + bool_word(c.vision) + ", embeddings=" + bool_word(c.embeddings) + ")";
  });
}

constexpr ClassDef<PyProviderCapabilities> kProviderCapabilitiesDef{
    .doc = DROVIK_DOC("ProviderCapabilities(*, streaming=False, tool_calling=False, structured_output=False, "
                      "vision=False, model_listing=False, embeddings=False)",
                      "Capabilities advertised by a provider as a whole."),
    .define = &define_provider_capabilities,
};
DROVIK_PY_CLASS(PyProviderCapabilities, kProviderCapabilitiesDef);

constexpr MethodStub kProviderCapsMethods[] = {{"__new__", kProviderCapsParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kProviderCapsGetters[] = {{"streaming", stub_bool},     {"tool_calling", stub_bool},
                                               {"structured_output", stub_bool}, {"vision", stub_bool},
                                               {"model_listing", stub_bool}, {"embeddings", stub_bool}};
DROVIK_STUB_METHOD_BLOCK(PyProviderCapabilities, .getters = kProviderCapsGetters, .methods = kProviderCapsMethods);

// ---- ModelInfo ------------------------------------------------------------------------------------------------

llm::ModelCapabilities capabilities_from_dict(nb::handle v) {
  // Backs the capabilities argument of ModelInfo, which takes a dict, whereas ProviderConfig
  // expects a ModelCapabilities object. None gives the default-constructed value.
  llm::ModelCapabilities c;
  if (v.is_none()) return c;
  // PyDict_Check accepts dict and its subclasses. Other mappings, and a ModelCapabilities object
  // as well, are turned down here.
  if (!PyDict_Check(v.ptr())) throw_arg_mismatch("capabilities", v, "dict");
  // Looks up the known flags instead of walking the dict, so unknown keys are ignored without an
  // error: {"chat": True, "foo": 1} sets chat and drops foo.
  for (const ModelFlag& f : kModelFlags) {
    nb::object key = str_of(f.name);
    // The result is a borrowed reference, so it is held as a plain pointer and never released
    // here.
    PyObject* item = PyDict_GetItemWithError(v.ptr(), key.ptr());
    if (!item) {
      // A null result means either that the key is missing or that the lookup itself failed. Only
      // the pending Python error tells them apart; without this check a failed lookup would pass
      // for an absent flag and leave an exception set.
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    // The name passed on is that of the whole argument, so an error for a bad value speaks of
    // capabilities and not of the key at fault.
    c.*f.field = arg_bool(nb::handle(item), "capabilities");
  }
  return c;
}

void define_model_info(nb_class_t<PyModelInfo>& cls) {
  // id and provider have no default and must be given by keyword. They carry .none() all the same,
  // so an explicit None reaches arg_str together with the argument's name.
  cls.def(
      "__init__",
      [](PyModelInfo* self, nb::handle id, nb::handle provider, nb::handle name, nb::handle context_length,
         nb::handle pricing, nb::handle capabilities) {
        llm::ModelInfo i;
        i.id = arg_str(id, "id");
        i.provider = arg_str(provider, "provider");
        i.name = arg_opt_str(name, "name");
        i.context_length = arg_opt_u64(context_length, "context_length");
        i.pricing = optional_model_pricing_from_py(pricing, "pricing");
        // The flags are stored in the C++ record, but no property or stub entry exposes them.
        // Python code can set them here and cannot read them back from the ModelInfo.
        i.capabilities = capabilities_from_dict(capabilities);
        new (self) PyModelInfo(std::move(i));
      },
      nb::kw_only(), nb::arg("id").none(), nb::arg("provider").none(), nb::arg("name").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("capabilities").none() = nb::none());
  // The info is reached through borrow(). The lambda's return type is deduced as a value, so the
  // string is copied out before the temporary borrow ends.
  cls.def_prop_ro("id", [](const PyModelInfo& m) { return m.info.borrow()->id; }, "The model's id.");
  cls.def_prop_ro("provider", [](const PyModelInfo& m) { return m.info.borrow()->provider; },
                  "The provider that offers the model.");
  cls.def_prop_ro("name", [](const PyModelInfo& m) { return opt_str_of(m.info.borrow()->name); },
                  "A display name, or None.");
  // Returns the stored optional as it is and leaves the conversion, including None for an empty
  // one, to the nanobind optional caster. Dropping that include would break this getter.
  cls.def_prop_ro("context_length", [](const PyModelInfo& m) { return m.info.borrow()->context_length; },
                  "The context window in tokens, or None.");
  cls.def_prop_ro(
      "pricing",
      [](const PyModelInfo& m) -> nb::object {
        // The borrow is kept in a local because it is used twice: the test for a price and the
        // read of that price happen under the same borrow.
        auto r = m.info.borrow();
        return r->pricing ? model_pricing_to_py(*r->pricing) : nb::none();
      },
      "The model's price, or None.");
  // id and provider are inserted without quotes, so id "m1" shows as id=m1. ProviderConfig's repr
  // uses opt_quoted for its strings instead.
  cls.def("__repr__", [](const PyModelInfo& m) {
    auto r = m.info.borrow();
    return "ModelInfo(id=" + r->id + ", provider=" + r->provider + ", context_length=" +
           opt_number(r->context_length) + ")";
  });
}

constexpr ClassDef<PyModelInfo> kModelInfoDef{
    .doc = DROVIK_DOC("ModelInfo(*, id, provider, name=None, context_length=None, pricing=None, capabilities=None)",
                      "Information about a model offered by a provider.\n\n"
                      "`register_from_model_info` uses it to register pricing without going through the "
                      "lower-level `register_pricing`."),
    .define = &define_model_info,
};
DROVIK_PY_CLASS(PyModelInfo, kModelInfoDef);

// These two are constexpr function pointers so that they can be passed on as template arguments,
// as in stub_optional<kModelPricingStub>. The ProviderConfig tables further down use them too.
constexpr StubTypeFn kModelPricingStub = &stub_class_type<PyModelPricing>;
constexpr StubTypeFn kModelCapsStub = &stub_class_type<PyModelCapabilities>;
// capabilities is typed as an optional dict to match capabilities_from_dict. The getter table has
// no entry for it because the class has no such property.
constexpr ParameterStub kModelInfoParams[] = {
    {"id", ParamKind::KeywordOnly, stub_str},
    {"provider", ParamKind::KeywordOnly, stub_str},
    {"name", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"context_length", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"pricing", ParamKind::KeywordOnly, &stub_optional<kModelPricingStub>, &stub_default_none},
    {"capabilities", ParamKind::KeywordOnly, &stub_optional<stub_dict_any>, &stub_default_none}};
constexpr MethodStub kModelInfoMethods[] = {{"__new__", kModelInfoParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kModelInfoGetters[] = {{"id", stub_str},
                                            {"provider", stub_str},
                                            {"name", &stub_optional<stub_str>},
                                            {"context_length", &stub_optional<stub_int>},
                                            {"pricing", &stub_optional<kModelPricingStub>}};
DROVIK_STUB_METHOD_BLOCK(PyModelInfo, .getters = kModelInfoGetters, .methods = kModelInfoMethods);

// ---- ProviderConfig ------------------------------------------------------------------------------------------

void define_provider_config(nb_class_t<PyProviderConfig>& cls) {
  // Every argument defaults to None, so ProviderConfig() with nothing passed is valid. The
  // lambda's nine parameters must keep the order of the nb::arg list.
  cls.def(
      "__init__",
      [](PyProviderConfig* self, nb::handle name, nb::handle model_id, nb::handle provider_id, nb::handle base_url,
         nb::handle context_length, nb::handle max_output_tokens, nb::handle vram, nb::handle pricing,
         nb::handle capabilities) {
        llm::ProviderConfig c;
        c.name = arg_opt_str(name, "name");
        c.model_id = arg_opt_str(model_id, "model_id");
        c.provider_id = arg_opt_str(provider_id, "provider_id");
        c.base_url = arg_opt_str(base_url, "base_url");
        c.context_length = arg_opt_u64(context_length, "context_length");
        c.max_output_tokens = arg_opt_u64(max_output_tokens, "max_output_tokens");
        // The lambda parameter is called vram, but Python callers use the name in the nb::arg
        // list, vram_estimate_bytes. The string here has to match that one so an error names the
        // right keyword.
        c.vram_estimate_bytes = arg_opt_u64(vram, "vram_estimate_bytes");
        c.pricing = optional_model_pricing_from_py(pricing, "pricing");
        // Without the test, None would go on to model_capabilities_from_py, which accepts only a
        // ModelCapabilities object. Skipping the assignment leaves the optional empty, so "not
        // stated" stays distinct from "all flags off".
        if (!capabilities.is_none()) c.capabilities = model_capabilities_from_py(capabilities, "capabilities");
        new (self) PyProviderConfig{std::move(c)};
      },
      nb::kw_only(), nb::arg("name").none() = nb::none(), nb::arg("model_id").none() = nb::none(),
      nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("max_output_tokens").none() = nb::none(),
      nb::arg("vram_estimate_bytes").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("capabilities").none() = nb::none());
  cls.def_prop_ro("name", [](const PyProviderConfig& c) { return c.cfg.name; }, "Display name of the provider.");
  cls.def_prop_ro("model_id", [](const PyProviderConfig& c) { return c.cfg.model_id; }, "The model it serves.");
  cls.def_prop_ro("provider_id", [](const PyProviderConfig& c) { return c.cfg.provider_id; },
                  "Provider identifier (free text).");
  cls.def_prop_ro("base_url", [](const PyProviderConfig& c) { return c.cfg.base_url; }, "Endpoint base URL.");
  cls.def_prop_ro("context_length", [](const PyProviderConfig& c) { return c.cfg.context_length; },
                  "Context window in tokens.");
  cls.def_prop_ro("max_output_tokens", [](const PyProviderConfig& c) { return c.cfg.max_output_tokens; },
                  "Output limit in tokens.");
  cls.def_prop_ro("vram_estimate_bytes", [](const PyProviderConfig& c) { return c.cfg.vram_estimate_bytes; },
                  "Estimated accelerator memory footprint in bytes.");
  // Builds a Python pricing object from the stored value on each read. The explicit nb::object
  // return type gives both branches of the conditional a common result.
  cls.def_prop_ro(
      "pricing",
      [](const PyProviderConfig& c) -> nb::object { return c.cfg.pricing ? model_pricing_to_py(*c.cfg.pricing) : nb::none(); },
      "Prices, or None.");
  cls.def_prop_ro(
      "capabilities",
      [](const PyProviderConfig& c) -> nb::object {
        // Passes through model_capabilities_to_py, which wraps a copy, so the object returned does
        // not refer back into this config.
        return c.cfg.capabilities ? model_capabilities_to_py(*c.cfg.capabilities) : nb::none();
      },
      "Capability flags, or None.");
  cls.def("__repr__", [](const PyProviderConfig& c) {
    return "ProviderConfig(name=" + opt_quoted(c.cfg.name) + ", provider_id=" + opt_quoted(c.cfg.provider_id) +
           ", model_id=" + opt_quoted(c.cfg.model_id) + ")";
  });
}

constexpr ClassDef<PyProviderConfig> kProviderConfigDef{
    .doc = DROVIK_DOC("ProviderConfig(*, name=None, model_id=None, provider_id=None, base_url=None, "
                      "context_length=None, max_output_tokens=None, vram_estimate_bytes=None, pricing=None, "
                      "capabilities=None)",
                      "Configuration metadata for a provider instance.\n\n"
                      "Custom providers use it to advertise their identity, endpoint, pricing and resource "
                      "information."),
    .define = &define_provider_config,
};
DROVIK_PY_CLASS(PyProviderConfig, kProviderConfigDef);

// Named apart from the similar constants in the stub file because they serve only the
// ProviderConfig tables that follow.
constexpr StubTypeFn kDescribeOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kDescribeOptInt = &stub_optional<stub_int>;
constexpr ParameterStub kProviderConfigParams[] = {
    {"name", ParamKind::KeywordOnly, kDescribeOptStr, &stub_default_none},
    {"model_id", ParamKind::KeywordOnly, kDescribeOptStr, &stub_default_none},
    {"provider_id", ParamKind::KeywordOnly, kDescribeOptStr, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, kDescribeOptStr, &stub_default_none},
    {"context_length", ParamKind::KeywordOnly, kDescribeOptInt, &stub_default_none},
    {"max_output_tokens", ParamKind::KeywordOnly, kDescribeOptInt, &stub_default_none},
    {"vram_estimate_bytes", ParamKind::KeywordOnly, kDescribeOptInt, &stub_default_none},
    {"pricing", ParamKind::KeywordOnly, &stub_optional<kModelPricingStub>, &stub_default_none},
    {"capabilities", ParamKind::KeywordOnly, &stub_optional<kModelCapsStub>, &stub_default_none}};
constexpr MethodStub kProviderConfigMethods[] = {
    {"__new__", kProviderConfigParams, nullptr, "", MethodKind::Constructor}};
// Unlike ModelInfo, this class lists capabilities as a getter, typed as an optional
// ModelCapabilities object, the same type the constructor takes.
constexpr MemberStub kProviderConfigGetters[] = {
    {"name", kDescribeOptStr},           {"model_id", kDescribeOptStr},          {"provider_id", kDescribeOptStr},
    {"base_url", kDescribeOptStr},       {"context_length", kDescribeOptInt},    {"max_output_tokens", kDescribeOptInt},
    {"vram_estimate_bytes", kDescribeOptInt}, {"pricing", &stub_optional<kModelPricingStub>},
    {"capabilities", &stub_optional<kModelCapsStub>}};
DROVIK_STUB_METHOD_BLOCK(PyProviderConfig, .getters = kProviderConfigGetters, .methods = kProviderConfigMethods);

// ---- ProviderInfo and ModelRegistry -------------------------------------------------------------------------------

void define_provider_info(nb_class_t<PyProviderInfo>& cls) {
  // Binds a factory without arguments as __new__. The instance is complete when __new__ returns,
  // before an __init__ defined by a Python subclass runs.
  cls.def(nb::new_([]() { return PyProviderInfo{}; }));
  // The three methods take self as a bare handle since they read nothing from it. A subclass
  // overrides them through ordinary Python attribute lookup; these bodies run only when it did
  // not, or when it calls the base version.
  cls.def(
      "provider_name", [](nb::handle) -> nb::object { not_implemented("subclass must override provider_name()"); },
      DROVIK_DOC("provider_name($self)", "The provider's canonical name, such as \"openai\"."));
  cls.def(
      "base_url", [](nb::handle) -> nb::object { not_implemented("subclass must override base_url()"); },
      DROVIK_DOC("base_url($self)", "The provider's base API URL."));
  cls.def(
      "capabilities", [](nb::handle) -> nb::object { not_implemented("subclass must override capabilities()"); },
      DROVIK_DOC("capabilities($self)", "The provider's ProviderCapabilities."));
}

// subclassable is set here and on ModelRegistry but on none of the other classes in this file,
// because these two are of use only through a Python subclass.
constexpr ClassDef<PyProviderInfo> kProviderInfoDef{
    .doc = DROVIK_DOC("ProviderInfo()",
                      "Abstract base for a custom provider's identity.\n\n"
                      "Subclass it and override provider_name, base_url and capabilities; the defaults raise "
                      "NotImplementedError."),
    .subclassable = true,
    .define = &define_provider_info,
};
DROVIK_PY_CLASS(PyProviderInfo, kProviderInfoDef);

void define_model_registry(nb_class_t<PyModelRegistry>& cls) {
  cls.def(nb::new_([]() { return PyModelRegistry{}; }));
  // Raises at once when called and returns no awaitable, although the doc text and the stub
  // describe a coroutine. That description is the contract for the overriding method.
  cls.def(
      "list_models", [](nb::handle) -> nb::object { not_implemented("subclass must override list_models()"); },
      DROVIK_DOC("list_models($self)", "A coroutine resolving to the list of ModelInfo the provider offers."));
  // Checks the argument before raising, so a value that arg_str rejects is reported as an argument
  // error and not as NotImplementedError. The converted string itself is discarded.
  cls.def(
      "get_model",
      [](nb::handle, nb::handle model_id) -> nb::object {
        (void)arg_str(model_id, "_model_id");
        not_implemented("subclass must override get_model()");
      },
      nb::arg("_model_id").none(),
      DROVIK_DOC("get_model($self, _model_id)", "A coroutine resolving to the ModelInfo of one model, or None."));
}

constexpr ClassDef<PyModelRegistry> kModelRegistryDef{
    .doc = DROVIK_DOC("ModelRegistry()",
                      "Abstract base for a custom provider's model listing.\n\n"
                      "Subclass it and override list_models and get_model; the defaults raise "
                      "NotImplementedError."),
    .subclassable = true,
    .define = &define_model_registry,
};
DROVIK_PY_CLASS(PyModelRegistry, kModelRegistryDef);

constexpr StubTypeFn kModelInfoStub = &stub_class_type<PyModelInfo>;
constexpr StubTypeFn kProviderCapsStub = &stub_class_type<PyProviderCapabilities>;
// The empty braces stand for an empty parameter list. The doc strings repeat those in
// define_provider_info and have to be changed together with them.
constexpr MethodStub kProviderInfoMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"provider_name", {}, stub_str, "The provider's canonical name, such as \"openai\"."},
    {"base_url", {}, stub_str, "The provider's base API URL."},
    {"capabilities", {}, kProviderCapsStub, "The provider's ProviderCapabilities."}};
DROVIK_STUB_METHOD_BLOCK(PyProviderInfo, .methods = kProviderInfoMethods);
constexpr ParameterStub kGetModelParams[] = {{"_model_id", ParamKind::PositionalOrKeyword, stub_str}};
// The type functions nest: stub_coroutine around stub_list around the ModelInfo type for
// list_models, and around stub_optional for get_model, where None stands for an unknown model.
constexpr MethodStub kModelRegistryMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"list_models", {}, &stub_coroutine<&stub_list<kModelInfoStub>>,
     "A coroutine resolving to the list of ModelInfo the provider offers."},
    {"get_model", kGetModelParams, &stub_coroutine<&stub_optional<kModelInfoStub>>,
     "A coroutine resolving to the ModelInfo of one model, or None."}};
DROVIK_STUB_METHOD_BLOCK(PyModelRegistry, .methods = kModelRegistryMethods);

// ---- register_from_model_info -------------------------------------------------------------------------------------

void py_register_from_model_info(nb::handle info) {
  // Works on its own copy, so nothing stays borrowed from the Python object while the registry is
  // updated.
  llm::ModelInfo i = model_info_from_py(info, "info");
  // Both a missing price and a price object that reports itself empty end here without an error.
  // ModelInfo(id="m", provider="p") has no pricing, so registering it changes nothing.
  if (!i.pricing || i.pricing->empty()) return;
  // The entry is filed under the model id alone. The provider is not passed on, so equal ids from
  // two providers map to the same key.
  llm::register_pricing(i.id, pricing_entry_of(*i.pricing));
}

// Adds the function to module m under the given name. The argument is marked .none(), so that
// None, too, gets as far as the class check in model_info_from_py.
int add_register_from_model_info(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_register_from_model_info, nb::arg("info").none(),
                             DROVIK_DOC("register_from_model_info(info)",
                                        "Register pricing in the global pricing registry from a ModelInfo.\n\n"
                                        "A no-op when the ModelInfo has no price to register."));
}
DROVIK_MODULE_ITEM("register_from_model_info", add_register_from_model_info);

constexpr ParameterStub kRegisterInfoParams[] = {{"info", ParamKind::PositionalOrKeyword, kModelInfoStub}};
DROVIK_STUB_FUNCTION(.name = "register_from_model_info", .params = kRegisterInfoParams, .ret = stub_none,
                     .doc = "Register pricing in the global pricing registry from a ModelInfo.");

}  // namespace

// ---- conversions ------------------------------------------------------------------------------------------------

llm::ModelCapabilities model_capabilities_from_py(nb::handle obj, std::string_view param) {
  // The class check must come first, because nb::inst_ptr reinterprets the instance without
  // looking at its type. param is the caller's argument name and serves only the error message.
  if (!is_instance<PyModelCapabilities>(obj)) throw_arg_mismatch(param, obj, "ModelCapabilities");
  // Returned by value, so the caller's flags are independent of the Python object's lifetime.
  return nb::inst_ptr<PyModelCapabilities>(obj)->caps;
}

llm::ProviderCapabilities provider_capabilities_from_py(nb::handle obj, std::string_view param) {
  if (!is_instance<PyProviderCapabilities>(obj)) throw_arg_mismatch(param, obj, "ProviderCapabilities");
  return nb::inst_ptr<PyProviderCapabilities>(obj)->caps;
}

llm::ModelInfo model_info_from_py(nb::handle obj, std::string_view param) {
  if (!is_instance<PyModelInfo>(obj)) throw_arg_mismatch(param, obj, "ModelInfo");
  // The copy is made before the temporary borrow ends at the close of the statement, so the result
  // does not depend on that borrow.
  return *nb::inst_ptr<PyModelInfo>(obj)->info.borrow();
}

llm::ProviderConfig provider_config_from_py(nb::handle obj, std::string_view param) {
  if (!is_instance<PyProviderConfig>(obj)) throw_arg_mismatch(param, obj, "ProviderConfig");
  // Copies the whole config, including its strings and optionals, so the caller may change or move
  // from the result freely.
  return nb::inst_ptr<PyProviderConfig>(obj)->cfg;
}

nb::object model_capabilities_to_py(const llm::ModelCapabilities& caps) {
  // Wraps a copy in a new Python object. Each call makes a separate instance, so two results for
  // equal flags are not the same object.
  return make_instance<PyModelCapabilities>(PyModelCapabilities{caps});
}
nb::object provider_capabilities_to_py(const llm::ProviderCapabilities& caps) {
  return make_instance<PyProviderCapabilities>(PyProviderCapabilities{caps});
}
// Takes the info by value and moves it in, so a caller that is done with its copy can pass it with
// std::move and avoid duplicating the strings.
nb::object model_info_to_py(llm::ModelInfo info) { return make_instance<PyModelInfo>(std::move(info)); }
nb::object provider_config_to_py(llm::ProviderConfig cfg) {
  return make_instance<PyProviderConfig>(PyProviderConfig{std::move(cfg)});
}

}  // namespace drovik::py
