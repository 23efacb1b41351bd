// OpenAiCompatConfig: the whole description of a service that speaks the OpenAI chat-completions format, taken
// by OpenAiCompatProvider and OpenAiCompatEmbeddingModel. Immutable once built; the key is never shown.
#include <nanobind/stl/string.h>

#include "llm/redact.hpp"
#include "py/llm/providers/option_readers.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "py/llm/types/support.hpp"
#include "py/value_enums.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// Passes every item, so the tuple and length checks in read_pairs are the ones that decide what an
// entry may be.
bool compat_config_accepts_any(nb::handle) { return true; }

// A sequence (not a str) of (str, str) tuples, in order. A list in place of a tuple, or a dict in place of the
// sequence, is refused with TypeError naming `param`; a tuple of another length is a ValueError.
llm::HeaderPairs read_pairs(nb::handle v, std::string_view param) {
  // None yields an empty list, which is how extra_headers and query_params arrive when the caller
  // leaves them out.
  llm::HeaderPairs out;
  if (v.is_none()) return out;
  for (const nb::object& item : arg_sequence(v, param, "tuple", &compat_config_accepts_any)) {
    // Has to come before the PyTuple_GET_SIZE and PyTuple_GET_ITEM macros, which do not check the
    // type themselves. Tuple subclasses such as named tuples pass.
    if (!PyTuple_Check(item.ptr())) throw_arg_mismatch(param, item, "PyTuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
    if (n != 2) raise_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    // Both handles are borrowed references; they stay valid because item keeps the tuple alive for
    // this pass of the loop.
    nb::handle name(PyTuple_GET_ITEM(item.ptr(), 0)), value(PyTuple_GET_ITEM(item.ptr(), 1));
    // Pairs are appended, not merged by name: [("a", "1"), ("a", "2")] gives two entries in that
    // order.
    out.emplace_back(arg_str(name, param), arg_str(value, param));
  }
  return out;
}

// Defines a constructor, three read-only properties and __repr__. The key, the auth method, the
// extra headers and the query parameters get no property, so C++ code reaches them through the
// copy from read_compat_config.
void define_compat_config(nb_class_t<PyOpenAiCompatConfig>& cls) {
  // Arguments are taken as plain handles marked none(), so even a None for a required one reaches
  // the readers below, which are given the parameter's name for their errors.
  cls.def(
      "__init__",
      [](PyOpenAiCompatConfig* self, nb::handle provider_name, nb::handle base_url, nb::handle api_key,
         nb::handle default_model, nb::handle auth_method, nb::handle api_key_header, nb::handle extra_headers,
         nb::handle query_params, nb::handle supports_model_listing) {
        // Collects everything in a local record first; if a reader throws, no PyOpenAiCompatConfig
        // has been built in self.
        llm::OpenAiCompatConfig c;
        c.provider_name = arg_str(provider_name, "provider_name");
        c.base_url = arg_str(base_url, "base_url");
        c.api_key = arg_str(api_key, "api_key");
        c.default_model = arg_str(default_model, "default_model");
        // Stays empty for None, which the switch below turns into index 0.
        std::optional<std::uint8_t> method;
        if (!auth_method.is_none()) {
          (void)type_object_or_abort<EnumObject<AuthMethodEnum>>();
          method = enum_index<AuthMethodEnum>(auth_method);
          if (!method) throw_arg_mismatch("auth_method", auth_method, "AuthMethod");
        }
        // Read whatever the auth method is, although only case 1 uses the value.
        std::optional<std::string> header = arg_opt_str(api_key_header, "api_key_header");
        c.extra_headers = read_pairs(extra_headers, "extra_headers");
        c.query_params = read_pairs(query_params, "query_params");
        c.supports_model_listing = arg_bool(supports_model_listing, "supports_model_listing");
        // Indexes follow the member order of AuthMethodEnum, so reordering that enumeration means
        // changing these cases. None and index 0 both end in default, which is Bearer; index 1
        // with header "X-Key" gives api_key_header("X-Key").
        switch (method.value_or(0)) {
          case 1:
            // Must precede the dereference of header on the next line, which needs a value to be
            // there.
            if (!header) raise_value_error("AuthMethod.ApiKeyHeader requires api_key_header to be set");
            c.auth_method = llm::AuthMethod::api_key_header(std::move(*header));
            break;
          case 2: c.auth_method = llm::AuthMethod::azure_api_key(); break;
          case 3: c.auth_method = llm::AuthMethod::key_prefix(); break;
          default: c.auth_method = llm::AuthMethod::bearer(); break;
        }
        // nanobind hands __init__ uninitialised storage, so the object is built with placement
        // new, not assigned.
        new (self) PyOpenAiCompatConfig{std::move(c)};
      },
      nb::kw_only(), nb::arg("provider_name").none(), nb::arg("base_url").none(), nb::arg("api_key").none(),
      nb::arg("default_model").none(), nb::arg("auth_method").none() = nb::none(),
      nb::arg("api_key_header").none() = nb::none(), nb::arg("extra_headers").none() = nb::none(),
      nb::arg("query_params").none() = nb::none(), nb::arg("supports_model_listing").none() = false);
  cls.def_prop_ro("provider_name", [](const PyOpenAiCompatConfig& c) { return c.config.provider_name; });
  cls.def_prop_ro("base_url", [](const PyOpenAiCompatConfig& c) { return c.config.base_url; });
  cls.def_prop_ro("default_model", [](const PyOpenAiCompatConfig& c) { return c.config.default_model; });
  // Prints the address through redact_url, unlike the base_url property, which returns it as
  // stored. Key, headers and query parameters are left out of the text.
  cls.def("__repr__", [](const PyOpenAiCompatConfig& c) {
    return "OpenAiCompatConfig(provider_name=" + debug_quoted(c.config.provider_name) +
           ", base_url=" + debug_quoted(llm::redact_url(c.config.base_url)) + ", default_model=" + debug_quoted(c.config.default_model) +
           ")";
  });
}

// The signature in the doc text is written by hand; a changed parameter or default has to be
// updated here, in define_compat_config and in the stub tables below.
constexpr ClassDef<PyOpenAiCompatConfig> kCompatConfigDef{
    .doc = DROVIK_DOC("OpenAiCompatConfig(*, provider_name, base_url, api_key, default_model, auth_method=None, "
                      "api_key_header=None, extra_headers=None, query_params=None, supports_model_listing=False)",
                      "Configuration for a generic OpenAI-compatible provider.\n\n"
                      "`api_key` is used as given (no environment lookup). `auth_method` (default Bearer) says how "
                      "it is sent; `AuthMethod.ApiKeyHeader` needs `api_key_header`. `extra_headers` and "
                      "`query_params` are lists of (name, value) tuples added to every request, in order."),
    .define = &define_compat_config,
};

}  // namespace

DROVIK_PY_CLASS(PyOpenAiCompatConfig, kCompatConfigDef);

// A null handle is refused before is_instance looks at it. The record is returned by value, so a
// caller may alter its copy without touching the Python object.
llm::OpenAiCompatConfig read_compat_config(nb::handle config, const char* param) {
  if (!config.is_valid() || !is_instance<PyOpenAiCompatConfig>(config)) throw_arg_mismatch(param, config, "OpenAiCompatConfig");
  return nb::inst_ptr<PyOpenAiCompatConfig>(config)->config;
}

namespace {

constexpr StubTypeFn kCompatConfigOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kAuthT = &stub_enum_type<AuthMethodEnum>;
constexpr StubTypeFn kOptAuth = &stub_optional<kAuthT>;
// Optional because read_pairs takes None as an empty list.
constexpr StubTypeFn kPairs = &stub_text<"typing.Optional[typing.Sequence[builtins.tuple[builtins.str, builtins.str]]]",
                                         "typing">;
// Mirrors the names, order and defaults of the constructor arguments; the four entries without a
// default function are the required ones.
constexpr ParameterStub kCompatConfigConfigParams[] = {
    {"provider_name", ParamKind::KeywordOnly, stub_str},
    {"base_url", ParamKind::KeywordOnly, stub_str},
    {"api_key", ParamKind::KeywordOnly, stub_str},
    {"default_model", ParamKind::KeywordOnly, stub_str},
    {"auth_method", ParamKind::KeywordOnly, kOptAuth, &stub_default_none},
    {"api_key_header", ParamKind::KeywordOnly, kCompatConfigOptStr, &stub_default_none},
    {"extra_headers", ParamKind::KeywordOnly, kPairs, &stub_default_none},
    {"query_params", ParamKind::KeywordOnly, kPairs, &stub_default_none},
    {"supports_model_listing", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>}};
constexpr MethodStub kCompatConfigConfigMethods[] = {{"__new__", kCompatConfigConfigParams, nullptr, "", MethodKind::Constructor}};
// Lists just the fields that have a property, so the stub does not promise access to the key or
// the headers.
constexpr MemberStub kCompatConfigConfigGetters[] = {
    {"provider_name", stub_str}, {"base_url", stub_str}, {"default_model", stub_str}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyOpenAiCompatConfig, .getters = kCompatConfigConfigGetters, .methods = kCompatConfigConfigMethods);

}  // namespace drovik::py
