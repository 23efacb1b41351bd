// Provider key and error-text functions: the API-key variable of a provider, key resolution, and the tail of a
// provider HTTP error's text.
#include <nanobind/stl/string.h>

#include "llm/http/provider_errors.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// An unknown provider is an ordinary answer here and gives None, whereas `py_resolve_api_key`
// turns a failed lookup into an exception.
nb::object py_env_var_for_provider(nb::handle provider) {
  auto v = llm::provider_env_var(arg_str(provider, "provider"));
  if (!v) return nb::none();
  return str_of(*v);
}

// Both arguments are checked before the lookup, the provider first, so a wrong type is reported
// ahead of any key error.
nb::object py_resolve_api_key(nb::handle provider, nb::handle explicit_key) {
  std::string p = arg_str(provider, "provider");
  std::optional<std::string> key = arg_opt_str(explicit_key, "explicit");
  auto r = llm::resolve_provider_api_key(p, std::move(key));
  // `throw_llm_error` has to leave the function by exception, since the next line dereferences `r`
  // without another check.
  if (!r) throw_llm_error(r.error());
  return str_of(*r);
}

// The C++ function takes its arguments in another order than Python does: detail, body, id. `d`
// and `id` have the same type, so swapping those two would still compile and would put the texts
// in the wrong places.
nb::object py_format_provider_http_tail(nb::handle raw_body, nb::handle detail, nb::handle request_id) {
  std::string body = arg_str(raw_body, "raw_body");
  std::optional<std::string> d = arg_opt_str(detail, "detail");
  std::optional<std::string> id = arg_opt_str(request_id, "request_id");
  return str_of(llm::provider_http_tail(d, body, id));
}

// `.none()` lets None reach `arg_str`, which then reports it under the parameter's name. The int
// result of `add_module_function` is passed on unchanged.
int add_env_var_for_provider(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_env_var_for_provider, nb::arg("provider").none(),
      DROVIK_DOC("env_var_for_provider(provider)",
                 "The well-known API-key environment variable of a provider (\"openai\" gives OPENAI_API_KEY); "
                 "None for providers not in the table."));
}
// `kw_only` keeps the key from being passed by position: `resolve_api_key("openai", "k")` is
// refused, and `explicit="k"` has to be written out.
int add_resolve_api_key(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_resolve_api_key, nb::arg("provider").none(), nb::kw_only(), nb::arg("explicit").none() = nb::none(),
      DROVIK_DOC("resolve_api_key(provider, *, explicit=None)",
                 "Resolve an API key for a provider: the explicit key if non-empty, then the provider's "
                 "environment variable; otherwise AuthError."));
}
// Only the body is required; the two optional parts are keyword-only, so they cannot be mistaken
// for each other in a call.
int add_format_provider_http_tail(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_format_provider_http_tail, nb::arg("raw_body").none(), nb::kw_only(),
      nb::arg("detail").none() = nb::none(), nb::arg("request_id").none() = nb::none(),
      DROVIK_DOC("format_provider_http_tail(raw_body, *, detail=None, request_id=None)",
                 "The tail of a provider HTTP error's text: the structured detail, or else the first 200 "
                 "characters of the raw body, then \" (request-id=<id>)\" when a request id is given."));
}
// Each name appears here, in the docstring signature and in the stub entry below; a rename has to
// touch all three.
DROVIK_MODULE_ITEM("env_var_for_provider", add_env_var_for_provider);
DROVIK_MODULE_ITEM("resolve_api_key", add_resolve_api_key);
DROVIK_MODULE_ITEM("format_provider_http_tail", add_format_provider_http_tail);

// The stubs ask for `str`, although the bindings let None through as far as the argument check.
constexpr ParameterStub kKeysProviderParam[] = {{"provider", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kResolveParams[] = {
    {"provider", ParamKind::PositionalOrKeyword, stub_str},
    {"explicit", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr ParameterStub kTailParams[] = {
    {"raw_body", ParamKind::PositionalOrKeyword, stub_str},
    {"detail", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"request_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
DROVIK_STUB_FUNCTION(.name = "env_var_for_provider", .params = kKeysProviderParam, .ret = &stub_optional<stub_str>,
                     .doc = "The well-known API-key environment variable of a provider; None when unknown.");
DROVIK_STUB_FUNCTION(.name = "resolve_api_key", .params = kResolveParams, .ret = stub_str,
                     .doc = "Resolve an API key for a provider: explicit key, then environment variable.");
DROVIK_STUB_FUNCTION(.name = "format_provider_http_tail", .params = kTailParams, .ret = stub_str,
                     .doc = "The tail of a provider HTTP error's text.");

}  // namespace

}  // namespace drovik::py
