// Option classes of the model API: CompletionOptions (per-request settings), ProviderOptions (key, model and
// base URL of a provider factory), and the cloud option records AzureOptions and BedrockOptions.
//
// `build_completion_request` is the one place where Python options reach an engine request.
// All functions need the interpreter lock.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http/provider_errors.hpp"
#include "llm/model.hpp"
#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct CompletionOptionsFields {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<std::string> model;
  // References to the ToolDef objects themselves (read each time a request is built); none when unset.
  std::optional<std::vector<PyRef>> tools;
  // Any Python object; converted to JSON when a request is built.
  PyRef response_format;
};

struct PyCompletionOptions {
  Borrowed<CompletionOptionsFields> fields;
  explicit PyCompletionOptions(CompletionOptionsFields f) : fields(std::move(f)) {}
};
template <>
struct ClassInfo<PyCompletionOptions> : ClassInfoDefaults {
  static constexpr const char* name = "CompletionOptions";
};

struct PyProviderOptions {
  Borrowed<llm::ProviderOptions> opts;
  explicit PyProviderOptions(llm::ProviderOptions o) : opts(std::move(o)) {}
};
template <>
struct ClassInfo<PyProviderOptions> : ClassInfoDefaults {
  static constexpr const char* name = "ProviderOptions";
};

struct AzureOptionsFields {
  std::string resource_name;
  std::string deployment_name;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_version;
};
struct PyAzureOptions {
  Borrowed<AzureOptionsFields> opts;
  explicit PyAzureOptions(AzureOptionsFields o) : opts(std::move(o)) {}
};
template <>
struct ClassInfo<PyAzureOptions> : ClassInfoDefaults {
  static constexpr const char* name = "AzureOptions";
};

struct BedrockOptionsFields {
  std::string region;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};
struct PyBedrockOptions {
  Borrowed<BedrockOptionsFields> opts;
  explicit PyBedrockOptions(BedrockOptionsFields o) : opts(std::move(o)) {}
};
template <>
struct ClassInfo<PyBedrockOptions> : ClassInfoDefaults {
  static constexpr const char* name = "BedrockOptions";
};

// ---- argument helpers shared by the model API's classes ----------------------------------------------------

// TypeErrors naming an argument are raised with llmtypes::throw_arg_type_error (types/support.hpp).

// None gives none; a str its text; anything else TypeError naming `param`.
std::optional<std::string> opt_str_arg(nb::handle v, const char* param);
// None gives none; an int from 0 to 2^64-1 its value; TypeError for a non-int, OverflowError out of range.
std::optional<std::uint64_t> opt_u64_arg(nb::handle v, const char* param);
// None gives none; a float, an int or an object with __float__/__index__ (not a str); TypeError naming `param`.
std::optional<double> opt_float_arg(nb::handle v, const char* param);
// "None", or "Some(\"text\")" with the text's quotes, backslashes and control characters escaped.
std::string some_text(const std::optional<std::string>& v);
// A float in its shortest form that reads back, always with a decimal point or an exponent ("60.0", "0.25").
std::string float_repr(double v);

// The `options` argument of a model call: None gives null; a CompletionOptions gives its object; anything else
// raises TypeError naming `param`.
PyCompletionOptions* read_completion_options(nb::handle options, const char* param = "options");

// The request for `messages` and `options` (null for none). Raises the conversion error of response_format.
llm::CompletionRequest build_completion_request(std::vector<llm::ChatMessage> messages,
                                                const PyCompletionOptions* options);

// None when the request sets none of temperature, max_tokens, top_p, model, response_format and has no tools;
// else a new CompletionOptions object (ToolDef objects without handlers).
std::optional<nb::object> completion_options_from_request(const llm::CompletionRequest& request);

// A copy of the settings of the `options` argument of a factory: None (when `optional`) gives empty options;
// a ProviderOptions gives its fields; anything else raises TypeError naming `options`.
llm::ProviderOptions read_provider_options(nb::handle options, bool optional = true);

}  // namespace drovik::py
