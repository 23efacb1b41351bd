/*
 * Binds the option records of the model API to Python classes and carries their settings to and
 * from engine requests. Constructors and setters convert text and numbers to C++ values at once,
 * while tool definitions and the response format stay references to Python objects until a request
 * is built. For a model call, read_completion_options finds the C++ object behind the argument and
 * build_completion_request fills a request from it; completion_options_from_request goes the
 * opposite way. The fields sit in Borrowed cells, read through borrow() and changed through
 * borrow_mut(). The stub tables at the end describe the same constructors and properties again, so
 * they have to change together with the bindings.
 */
#include "llm/redact.hpp"
#include "py/llm/options.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "py/convert.hpp"
#include "runtime/util.hpp"
#include "py/llm/types.hpp"
#include "runtime/shortest_float.hpp"

namespace drovik::py {

namespace nb = nanobind;

// ---- argument helpers ---------------------------------------------------------------------------------------

// The conversions of the shared attribute rules (llm/types/support): a mismatch names the expected type, an
// integer goes through __index__, a float through the interpreter's float conversion.
std::optional<std::string> opt_str_arg(nb::handle v, const char* param) {
  // A null handle, meaning no argument object at all, is answered here before the converter sees
  // it. Python's None is a valid handle and goes on to the converter.
  if (!v.is_valid()) return std::nullopt;
  return llmtypes::arg_opt_str(v, param);
}

std::optional<std::uint64_t> opt_u64_arg(nb::handle v, const char* param) {
  if (!v.is_valid()) return std::nullopt;
  return llmtypes::arg_opt_u64(v, param);
}

std::optional<double> opt_float_arg(nb::handle v, const char* param) {
  if (!v.is_valid()) return std::nullopt;
  return llmtypes::arg_opt_f64(v, param);
}

// An unset value and a text that reads None stay distinct: the first prints None, the second
// Some("None"). quoted() cuts this exact wrapping off again, so a change of prefix or suffix here
// must be made there too.
std::string some_text(const std::optional<std::string>& v) {
  return v ? "Some(" + rt::debug_quote(*v) + ")" : "None";
}

std::string float_repr(double v) {
  return rt::shortest_float_text(v);
}

namespace {

// Converts at double precision first, then narrows to the float the engine request holds. A value
// without an exact float form changes slightly: 0.1 is stored as the nearest float and reads back
// in Python as 0.10000000149011612, while 0.25 comes back unchanged.
std::optional<float> opt_f32_arg(nb::handle v, const char* param) {
  auto d = opt_float_arg(v, param);
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

std::optional<std::uint32_t> opt_u32_arg(nb::handle v, const char* param) {
  // arg_u32 returns a plain number and has no way to say "unset", so None has to be filtered out
  // here together with the null handle.
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  return llmtypes::arg_u32(v, param);
}

// Keeps references to the caller's tool objects instead of converting them. A missing result stays
// none, but a present, empty one becomes an empty vector, so the tools property can tell None from
// an empty list.
std::optional<std::vector<PyRef>> options_tools_arg(nb::handle v) {
  auto objs = extract_tool_def_objects(v);
  if (!objs) return std::nullopt;
  std::vector<PyRef> out;
  out.reserve(objs->size());
  // release() gives up the reference held by the nb::object and steal() takes it over, so the
  // reference count stays the same. Using borrow() here after release() would leak one reference
  // per tool.
  for (nb::object& o : *objs) out.push_back(PyRef::steal(o.release().ptr()));
  return out;
}

// Widening a float to a double is exact, so Python sees precisely the stored value, including any
// rounding done when it was narrowed.
nb::object opt_to_py(const std::optional<float>& v) {
  if (!v) return nb::none();
  return nb::float_(static_cast<double>(*v));
}

// ---- CompletionOptions ----------------------------------------------------------------------------------------

void define_completion_options(nb_class_t<PyCompletionOptions>& cls) {
  cls.def(
      "__init__",
      [](PyCompletionOptions* self, nb::handle temperature, nb::handle max_tokens, nb::handle top_p,
         nb::handle model, nb::handle tools, nb::handle response_format) {
        // The fields are collected in a local first. If a conversion raises, the local releases
        // the references taken so far and the object in self is never constructed.
        CompletionOptionsFields f;
        f.temperature = opt_f32_arg(temperature, "temperature");
        f.max_tokens = opt_u32_arg(max_tokens, "max_tokens");
        f.top_p = opt_f32_arg(top_p, "top_p");
        f.model = opt_str_arg(model, "model");
        f.tools = options_tools_arg(tools);
        // None leaves the PyRef null, which is the unset state the getter and
        // build_completion_request test for. Other objects are kept without conversion, so an
        // unsuitable one is reported only when a request is built.
        if (!response_format.is_none()) f.response_format = PyRef::borrow(response_format.ptr());
        // nanobind hands __init__ raw storage for the instance, so the object has to be built with
        // placement new; assigning to *self would use an object that does not exist yet.
        new (self) PyCompletionOptions(std::move(f));
      },
      nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
      nb::arg("top_p").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("tools").none() = nb::none(), nb::arg("response_format").none() = nb::none());

  cls.def_prop_rw(
      "temperature", [](const PyCompletionOptions& s) { return opt_to_py(s.fields.borrow()->temperature); },
      [](PyCompletionOptions& s, nb::handle v) {
        // Convert first, borrow afterwards. The conversion can run Python code such as __float__,
        // which may touch this same object, and it may raise; in this order no mutable borrow is
        // open during it and a failure leaves the old value in place. The other setters keep the
        // same order.
        auto x = opt_f32_arg(v, "temperature");
        s.fields.borrow_mut()->temperature = x;
      },
      nb::arg("value").none(), "Sampling temperature (0.0-2.0).");
  cls.def_prop_rw(
      "max_tokens",
      [](const PyCompletionOptions& s) -> nb::object {
        // Copies the optional out, so the borrow ends with this statement and is no longer held
        // when the Python int is created.
        auto v = s.fields.borrow()->max_tokens;
        if (!v) return nb::none();
        return nb::int_(*v);
      },
      [](PyCompletionOptions& s, nb::handle v) {
        auto x = opt_u32_arg(v, "max_tokens");
        s.fields.borrow_mut()->max_tokens = x;
      },
      nb::arg("value").none(), "Maximum tokens to generate.");
  cls.def_prop_rw(
      "top_p", [](const PyCompletionOptions& s) { return opt_to_py(s.fields.borrow()->top_p); },
      [](PyCompletionOptions& s, nb::handle v) {
        auto x = opt_f32_arg(v, "top_p");
        s.fields.borrow_mut()->top_p = x;
      },
      nb::arg("value").none(), "Nucleus sampling parameter (0.0-1.0).");
  cls.def_prop_rw(
      "model", [](const PyCompletionOptions& s) { return s.fields.borrow()->model; },
      [](PyCompletionOptions& s, nb::handle v) {
        auto x = opt_str_arg(v, "model");
        s.fields.borrow_mut()->model = std::move(x);
      },
      nb::arg("value").none(), "Model override for this request.");
  cls.def_prop_rw(
      "tools",
      [](const PyCompletionOptions& s) -> nb::object {
        // The guard needs a name here, because the loop below walks the stored vector by
        // reference. A temporary guard would be gone before the loop starts.
        auto f = s.fields.borrow();
        if (!f->tools) return nb::none();
        // Each read builds a new list around the same tool objects. Appending to the returned list
        // does not change the options; assigning a list to the property does.
        nb::list out;
        for (const PyRef& t : *f->tools) out.append(nb::borrow(t.get()));
        return out;
      },
      [](PyCompletionOptions& s, nb::handle v) {
        auto x = options_tools_arg(v);
        s.fields.borrow_mut()->tools = std::move(x);
      },
      nb::arg("value").none(), "Tool definitions for function calling.");
  cls.def_prop_rw(
      "response_format",
      [](const PyCompletionOptions& s) -> nb::object {
        auto f = s.fields.borrow();
        if (!f->response_format) return nb::none();
        // Returns the stored object itself, not a copy. If it is a dict, changes made to it in
        // place show up in the next request built from these options.
        return nb::borrow(f->response_format.get());
      },
      [](PyCompletionOptions& s, nb::handle v) {
        // None becomes a null PyRef, the same state as never having been set. borrow() takes a new
        // reference of its own, since the handle does not own one.
        PyRef x = v.is_none() ? PyRef() : PyRef::borrow(v.ptr());
        s.fields.borrow_mut()->response_format = std::move(x);
      },
      nb::arg("value").none(), "JSON schema dict for structured output.");
  // Shows the scalar settings only; tools and response_format are left out. With temperature 0.5
  // and model "m" the text is CompletionOptions(temperature=Some(0.5), max_tokens=None,
  // top_p=None, model=Some("m")).
  cls.def("__repr__", [](const PyCompletionOptions& s) {
    auto f = s.fields.borrow();
    auto num = [](const std::optional<float>& v) {
      return v ? "Some(" + float_repr(static_cast<double>(*v)) + ")" : std::string("None");
    };
    return "CompletionOptions(temperature=" + num(f->temperature) +
           ", max_tokens=" + (f->max_tokens ? "Some(" + std::to_string(*f->max_tokens) + ")" : "None") +
           ", top_p=" + num(f->top_p) + ", model=" + some_text(f->model) + ")";
  });
}

// The signature in the doc text is written by hand and repeats the nb::arg names and defaults
// above, so both need the same edit when a parameter changes.
constexpr ClassDef<PyCompletionOptions> kCompletionOptionsDef{
    .doc = DROVIK_DOC("CompletionOptions(temperature=None, max_tokens=None, top_p=None, model=None, tools=None, "
                      "response_format=None)",
                      "Per-request settings of a chat completion."),
    .subclassable = false,
    .define = &define_completion_options};
DROVIK_PY_CLASS(PyCompletionOptions, kCompletionOptionsDef);

// ---- ProviderOptions ----------------------------------------------------------------------------------------

template <class T, class F, std::optional<std::string> F::*M>
void text_field(nb_class_t<T>& cls, const char* name, Borrowed<F> T::*B) {
  // Adds one read-write property for an optional text field. M picks the field inside the record
  // at compile time, and B, captured at run time, picks the Borrowed member of the class. The
  // getter's lambda returns by value, so the text is copied before the temporary borrow guard is
  // destroyed.
  cls.def_prop_rw(
      name, [B](const T& s) { return (s.*B).borrow().operator*().*M; },
      [B](T& s, nb::handle v) {
        // The setter is shared by several fields, so a type error names the parameter "value", as
        // the nb::arg below does, and not the property.
        auto x = opt_str_arg(v, "value");
        (*(s.*B).borrow_mut()).*M = std::move(x);
      },
      nb::arg("value").none());
}

// All constructor arguments are keyword-only, so a key, model or URL cannot be swapped by
// position.
void define_provider_options(nb_class_t<PyProviderOptions>& cls) {
  cls.def(
      "__init__",
      [](PyProviderOptions* self, nb::handle api_key, nb::handle model, nb::handle base_url) {
        llm::ProviderOptions o;
        o.api_key = opt_str_arg(api_key, "api_key");
        o.model = opt_str_arg(model, "model");
        o.base_url = opt_str_arg(base_url, "base_url");
        new (self) PyProviderOptions(std::move(o));
      },
      nb::kw_only(), nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none());
  using PO = llm::ProviderOptions;
  text_field<PyProviderOptions, PO, &PO::api_key>(cls, "api_key", &PyProviderOptions::opts);
  text_field<PyProviderOptions, PO, &PO::model>(cls, "model", &PyProviderOptions::opts);
  text_field<PyProviderOptions, PO, &PO::base_url>(cls, "base_url", &PyProviderOptions::opts);
  // Prints the model and the redacted base URL. The api_key is deliberately absent from the text,
  // so keep it out when adding fields.
  cls.def("__repr__", [](const PyProviderOptions& s) {
    auto o = s.opts.borrow();
    // A base URL may carry user info or a key parameter: the repr shows it redacted.
    std::optional<std::string> url;
    // The result goes into a local, so only the printed text is redacted and the stored URL stays
    // as it was given. An unset URL stays none and prints as None.
    if (o->base_url) url = llm::redact_url(*o->base_url);
    return "ProviderOptions(model=" + some_text(o->model) + ", base_url=" + some_text(url) + ")";
  });
}

constexpr ClassDef<PyProviderOptions> kProviderOptionsDef{
    .doc = DROVIK_DOC("ProviderOptions(*, api_key=None, model=None, base_url=None)",
                      "Base options shared by every provider."),
    .subclassable = false,
    .define = &define_provider_options};
DROVIK_PY_CLASS(PyProviderOptions, kProviderOptionsDef);

// ---- AzureOptions / BedrockOptions --------------------------------------------------------------------------

// The text in double quotes with escapes.
std::string quoted(const std::string& v) {
  // Reuses the escaping of some_text and strips its wrapping: 5 characters of Some( in front and
  // the closing parenthesis, 6 in total. For the text eu, some_text gives Some("eu") with 10
  // characters, and substr(5, 4) leaves "eu" with its quotes. The argument is always converted to
  // a set optional, so the None form, which is shorter than the wrapping, cannot occur.
  std::string t = some_text(v);
  return t.substr(5, t.size() - 6);
}

// Has no test for a null handle, unlike opt_str_arg. Its callers pass required constructor
// arguments or a property's new value, which nanobind supplies as real objects.
std::string required_str(nb::handle v, const char* param) { return llmtypes::arg_str(v, param); }

void define_azure_options(nb_class_t<PyAzureOptions>& cls) {
  cls.def(
      "__init__",
      [](PyAzureOptions* self, nb::handle resource_name, nb::handle deployment_name, nb::handle api_key,
         nb::handle model, nb::handle base_url, nb::handle api_version) {
        AzureOptionsFields o;
        // The argument is declared with none(), so an explicit None gets past nanobind's own
        // argument matching and is judged by required_str, which knows the parameter name.
        o.resource_name = required_str(resource_name, "resource_name");
        o.deployment_name = required_str(deployment_name, "deployment_name");
        o.api_key = opt_str_arg(api_key, "api_key");
        o.model = opt_str_arg(model, "model");
        o.base_url = opt_str_arg(base_url, "base_url");
        o.api_version = opt_str_arg(api_version, "api_version");
        new (self) PyAzureOptions(std::move(o));
      },
      nb::arg("resource_name").none(), nb::arg("deployment_name").none(), nb::kw_only(),
      nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("api_version").none() = nb::none());
  cls.def_prop_rw(
      "resource_name", [](const PyAzureOptions& s) { return s.opts.borrow()->resource_name; },
      [](PyAzureOptions& s, nb::handle v) {
        // Uses the required conversion, since the field is a plain string with no unset state;
        // text_field would not fit, as it takes only optional fields.
        auto x = required_str(v, "value");
        s.opts.borrow_mut()->resource_name = std::move(x);
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "deployment_name", [](const PyAzureOptions& s) { return s.opts.borrow()->deployment_name; },
      [](PyAzureOptions& s, nb::handle v) {
        auto x = required_str(v, "value");
        s.opts.borrow_mut()->deployment_name = std::move(x);
      },
      nb::arg("value").none());
  using AO = AzureOptionsFields;
  text_field<PyAzureOptions, AO, &AO::api_key>(cls, "api_key", &PyAzureOptions::opts);
  text_field<PyAzureOptions, AO, &AO::model>(cls, "model", &PyAzureOptions::opts);
  text_field<PyAzureOptions, AO, &AO::base_url>(cls, "base_url", &PyAzureOptions::opts);
  text_field<PyAzureOptions, AO, &AO::api_version>(cls, "api_version", &PyAzureOptions::opts);
  // Required fields print as bare quoted text and the optional version in its Some or None form,
  // for example AzureOptions(resource_name="r", deployment_name="d", api_version=None). The key,
  // model and base URL are not shown.
  cls.def("__repr__", [](const PyAzureOptions& s) {
    auto o = s.opts.borrow();
    return "AzureOptions(resource_name=" + quoted(o->resource_name) + ", deployment_name=" +
           quoted(o->deployment_name) + ", api_version=" + some_text(o->api_version) + ")";
  });
}

constexpr ClassDef<PyAzureOptions> kAzureOptionsDef{
    .doc = DROVIK_DOC("AzureOptions(resource_name, deployment_name, *, api_key=None, model=None, base_url=None, "
                      "api_version=None)",
                      "Options of an Azure OpenAI deployment."),
    .subclassable = false,
    .define = &define_azure_options};
DROVIK_PY_CLASS(PyAzureOptions, kAzureOptionsDef);

void define_bedrock_options(nb_class_t<PyBedrockOptions>& cls) {
  cls.def(
      "__init__",
      [](PyBedrockOptions* self, nb::handle region, nb::handle api_key, nb::handle model, nb::handle base_url) {
        BedrockOptionsFields o;
        // Required fields are converted before the optional ones, so when several arguments are
        // wrong the error for region is the one raised.
        o.region = required_str(region, "region");
        o.api_key = opt_str_arg(api_key, "api_key");
        o.model = opt_str_arg(model, "model");
        o.base_url = opt_str_arg(base_url, "base_url");
        new (self) PyBedrockOptions(std::move(o));
      },
      nb::arg("region").none(), nb::kw_only(), nb::arg("api_key").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("base_url").none() = nb::none());
  cls.def_prop_rw(
      "region", [](const PyBedrockOptions& s) { return s.opts.borrow()->region; },
      [](PyBedrockOptions& s, nb::handle v) {
        auto x = required_str(v, "value");
        s.opts.borrow_mut()->region = std::move(x);
      },
      nb::arg("value").none());
  using BO = BedrockOptionsFields;
  text_field<PyBedrockOptions, BO, &BO::api_key>(cls, "api_key", &PyBedrockOptions::opts);
  text_field<PyBedrockOptions, BO, &BO::model>(cls, "model", &PyBedrockOptions::opts);
  text_field<PyBedrockOptions, BO, &BO::base_url>(cls, "base_url", &PyBedrockOptions::opts);
  // Only the region is printed; the key, model and base URL are left out.
  cls.def("__repr__", [](const PyBedrockOptions& s) {
    auto o = s.opts.borrow();
    return "BedrockOptions(region=" + quoted(o->region) + ")";
  });
}

constexpr ClassDef<PyBedrockOptions> kBedrockOptionsDef{
    .doc = DROVIK_DOC("BedrockOptions(region, *, api_key=None, model=None, base_url=None)",
                      "Options of the AWS Bedrock OpenAI-compatible endpoint."),
    .subclassable = false,
    .define = &define_bedrock_options};
DROVIK_PY_CLASS(PyBedrockOptions, kBedrockOptionsDef);

}  // namespace

// ---- engine-side operations ---------------------------------------------------------------------------------

PyCompletionOptions* read_completion_options(nb::handle options, const char* param) {
  // Null tells build_completion_request to send the messages with no settings. A non-null result
  // points into the Python object and owns nothing, so the caller must keep that object alive
  // while using it.
  if (!options.is_valid() || options.is_none()) return nullptr;
  // This check has to come before inst_ptr, which casts without looking at the type. It also
  // relies on throw_arg_type_error not returning.
  if (!is_instance<PyCompletionOptions>(options)) llmtypes::throw_arg_type_error(param, "expected CompletionOptions or None");
  return nb::inst_ptr<PyCompletionOptions>(options);
}

llm::CompletionRequest build_completion_request(std::vector<llm::ChatMessage> messages,
                                                const PyCompletionOptions* options) {
  llm::CompletionRequest req;
  req.messages = std::move(messages);
  if (!options) return req;
  // The guard stays in scope up to the return, because the settings, the tool vector and the
  // response format are all read through it.
  auto f = options->fields.borrow();
  req.temperature = f->temperature;
  req.max_tokens = f->max_tokens;
  req.top_p = f->top_p;
  req.model = f->model;
  if (f->tools) {
    // Tools are converted anew for each request, from the objects the options refer to. An empty
    // list adds nothing, so in the request it looks the same as unset tools.
    for (const PyRef& t : *f->tools) req.tools.push_back(tool_def_definition(nb::handle(t.get())));
  }
  // The conversion can raise for an object that has no JSON form; the partly filled request is
  // then dropped and the options keep their contents.
  if (f->response_format) req.response_format = py_to_json(nb::handle(f->response_format.get()));
  return req;
}

std::optional<nb::object> completion_options_from_request(const llm::CompletionRequest& request) {
  // Tests whether the settings are present, not their values: a temperature of 0.0 counts as set
  // and yields an options object. The tool list has no unset state in a request, so emptiness
  // stands in for it.
  if (!request.temperature && !request.max_tokens && !request.top_p && !request.model &&
      !request.response_format && request.tools.empty())
    return std::nullopt;
  CompletionOptionsFields f;
  // Options built with an empty tool list therefore come back from a request with tools None.
  if (!request.tools.empty()) {
    std::vector<PyRef> tools;
    // tool_def_to_py returns an owning object; release() and steal() pass that one reference on to
    // the vector without raising the count.
    for (const auto& t : request.tools) tools.push_back(PyRef::steal(tool_def_to_py(t).release().ptr()));
    f.tools = std::move(tools);
  }
  if (request.response_format) f.response_format = PyRef::steal(json_to_py_object(*request.response_format).release().ptr());
  f.temperature = request.temperature;
  f.max_tokens = request.max_tokens;
  f.top_p = request.top_p;
  f.model = request.model;
  // The new object holds its own copies of the scalar settings, so changing it from Python does
  // not alter the request it came from.
  return make_instance<PyCompletionOptions>(std::move(f));
}

llm::ProviderOptions read_provider_options(nb::handle options, bool optional) {
  // When optional is false, None falls through to the next test and raises, because None is not an
  // instance of the class.
  if ((!options.is_valid() || options.is_none()) && optional) return {};
  // The null test must stay first: it keeps is_instance from being called on a null handle.
  if (!options.is_valid() || !is_instance<PyProviderOptions>(options))
    llmtypes::throw_arg_type_error("options", "expected ProviderOptions or None");
  // The return type is a value, so the settings are copied while the temporary borrow is still
  // open. Later changes to the Python object do not reach the caller.
  return *nb::inst_ptr<PyProviderOptions>(options)->opts.borrow();
}

}  // namespace drovik::py

namespace drovik::py {
namespace {

// A named constant, so that the tool type's stub function can be passed as a template argument to
// stub_sequence and stub_list below.
constexpr StubTypeFn kOptionsToolDefStub = &stub_class_type<PyToolDef>;
// Repeats the names, order and None defaults of the nb::arg list in define_completion_options;
// nothing here derives one from the other. The constructor takes tools as a sequence, while the
// property table below says list, which is what the getter builds.
constexpr ParameterStub kCompletionOptionsParams[] = {
    {"temperature", ParamKind::PositionalOrKeyword, &stub_optional<stub_float>, &stub_default_none},
    {"max_tokens", ParamKind::PositionalOrKeyword, &stub_optional<stub_int>, &stub_default_none},
    {"top_p", ParamKind::PositionalOrKeyword, &stub_optional<stub_float>, &stub_default_none},
    {"model", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none},
    {"tools", ParamKind::PositionalOrKeyword, &stub_optional<&stub_sequence<kOptionsToolDefStub>>, &stub_default_none},
    {"response_format", ParamKind::PositionalOrKeyword, stub_any, &stub_default_none}};
constexpr MemberStub kCompletionOptionsFields[] = {
    {"temperature", &stub_optional<stub_float>, "Sampling temperature (0.0-2.0)."},
    {"max_tokens", &stub_optional<stub_int>, "Maximum tokens to generate."},
    {"top_p", &stub_optional<stub_float>, "Nucleus sampling parameter (0.0-1.0)."},
    {"model", &stub_optional<stub_str>, "Model override for this request."},
    {"tools", &stub_optional<&stub_list<kOptionsToolDefStub>>, "Tool definitions for function calling."},
    {"response_format", stub_any, "JSON schema dict for structured output."}};
constexpr MethodStub kCompletionOptionsMethods[] = {
    {"__init__", kCompletionOptionsParams, stub_none, ""}};
// One field table serves as both getters and setters, since these properties are all read-write. A
// read-only property would need separate tables.
DROVIK_STUB_METHOD_BLOCK(PyCompletionOptions, .getters = kCompletionOptionsFields,
                         .setters = kCompletionOptionsFields, .methods = kCompletionOptionsMethods);

// KeywordOnly on these entries mirrors the nb::kw_only() marker that comes first in the
// constructor binding.
constexpr ParameterStub kProviderOptionsParams[] = {
    {"api_key", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"model", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr MemberStub kProviderOptionsFields[] = {
    {"api_key", &stub_optional<stub_str>},
    {"model", &stub_optional<stub_str>},
    {"base_url", &stub_optional<stub_str>}};
constexpr MethodStub kProviderOptionsMethods[] = {{"__init__", kProviderOptionsParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyProviderOptions, .getters = kProviderOptionsFields, .setters = kProviderOptionsFields,
                         .methods = kProviderOptionsMethods);

// The first two entries carry no default, which marks them as required, matching their nb::arg
// entries without a default value. The entries after them correspond to the arguments behind
// nb::kw_only().
constexpr ParameterStub kOptionsAzureParams[] = {
    {"resource_name", ParamKind::PositionalOrKeyword, stub_str},
    {"deployment_name", ParamKind::PositionalOrKeyword, stub_str},
    {"api_key", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"model", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"api_version", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr MemberStub kAzureFields[] = {
    {"resource_name", stub_str},       {"deployment_name", stub_str},
    {"api_key", &stub_optional<stub_str>}, {"model", &stub_optional<stub_str>},
    {"base_url", &stub_optional<stub_str>}, {"api_version", &stub_optional<stub_str>}};
constexpr MethodStub kAzureMethods[] = {{"__init__", kOptionsAzureParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyAzureOptions, .getters = kAzureFields, .setters = kAzureFields, .methods = kAzureMethods);

// Only region may be passed by position and has no default; the rest are keyword-only, as in
// define_bedrock_options.
constexpr ParameterStub kOptionsBedrockParams[] = {
    {"region", ParamKind::PositionalOrKeyword, stub_str},
    {"api_key", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"model", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr MemberStub kBedrockFields[] = {
    {"region", stub_str},
    {"api_key", &stub_optional<stub_str>},
    {"model", &stub_optional<stub_str>},
    {"base_url", &stub_optional<stub_str>}};
constexpr MethodStub kBedrockMethods[] = {{"__init__", kOptionsBedrockParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyBedrockOptions, .getters = kBedrockFields, .setters = kBedrockFields,
                         .methods = kBedrockMethods);

}  // namespace
}  // namespace drovik::py
