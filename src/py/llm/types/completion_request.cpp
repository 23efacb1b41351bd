// CompletionRequest: the engine's completion request as a Python value (built once, read back as copies).
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <charconv>

#include "llm/model.hpp"
#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

// Turns Python keyword arguments into an engine completion request and reads it back as Python
// values. The constructor checks and converts the arguments into a local request, then moves it
// into the new object in one step; after that there are getters but no setters. Getters build
// fresh Python values from the stored request, so changing a returned list leaves the request as
// it was. Optional fields keep unset apart from given and read as None when unset, while tools
// reads as an empty list.
struct PyCompletionRequest {
  llm::CompletionRequest req;
};
template <>
struct ClassInfo<PyCompletionRequest> : ClassInfoDefaults {
  static constexpr const char* name = "CompletionRequest";
};

namespace {

using namespace llmtypes;

// Element check handed to arg_sequence for modalities. Subclasses of str pass too, because
// PyUnicode_Check accepts them.
bool completion_request_is_str(nb::handle h) { return PyUnicode_Check(h.ptr()) != 0; }

// Reads the argument as a double and narrows it, because the request stores 32-bit floats. None
// stays unset instead of becoming 0. The narrowing rounds: 0.7 is kept as about 0.699999988, so
// the stored value can differ slightly from the one given.
std::optional<float> completion_request_opt_f32(nb::handle v, std::string_view param) {
  auto d = arg_opt_f64(v, param);
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}



void define_completion_request(nb_class_t<PyCompletionRequest>& cls) {
  cls.def(
      "__init__",
      [](PyCompletionRequest* self, nb::handle messages, nb::handle tools, nb::handle temperature,
         nb::handle max_tokens, nb::handle top_p, nb::handle response_format, nb::handle model,
         nb::handle modalities) {
        llm::CompletionRequest r;
        // The vector owns a reference to each element, so the messages stay alive until they are
        // converted below, even if the caller's list changes in the meantime.
        std::vector<nb::object> msgs = arg_sequence(messages, "messages", "ChatMessage", &accepts_instance<PyChatMessage>);
        std::vector<nb::object> defs;
        // None skips the check and leaves defs empty, so leaving tools out and offering none end
        // in the same request.
        if (!tools.is_none()) defs = arg_sequence(tools, "tools", "ToolDefinition", &accepts_instance<PyToolDefinition>);
        r.temperature = completion_request_opt_f32(temperature, "temperature");
        if (!max_tokens.is_none()) r.max_tokens = arg_u32(max_tokens, "max_tokens");
        r.top_p = completion_request_opt_f32(top_p, "top_p");
        r.model = arg_opt_str(model, "model");
        // Here None and an empty sequence differ, unlike for tools: None leaves the optional
        // unset, whereas an empty vector still sets it and reads back as an empty list.
        if (!modalities.is_none()) {
          std::vector<std::string> mods;
          for (const nb::object& m : arg_sequence(modalities, "modalities", "str", &completion_request_is_str)) mods.push_back(utf8_of(m));
          r.modalities = std::move(mods);
        }
        // Messages are converted after the scalar arguments have been read, so a bad max_tokens is
        // reported before any message is converted.
        for (const nb::object& m : msgs) r.messages.push_back(chat_message_from_py(m, "messages"));
        // The definition is copied out of its Python wrapper. inst_ptr does not check the type
        // itself; it relies on accepts_instance having passed the element above.
        for (const nb::object& d : defs) r.tools.push_back(nb::inst_ptr<PyToolDefinition>(d)->def);
        // None means that no hint was given, so it cannot be used to ask for a JSON null.
        if (!response_format.is_none()) r.response_format = py_to_json(response_format);
        // Construction comes last: when an earlier step throws, the storage behind self has not
        // been turned into an object.
        new (self) PyCompletionRequest{std::move(r)};
      },
      nb::kw_only(), nb::arg("messages").none(), nb::arg("tools").none() = nb::none(),
      nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
      nb::arg("top_p").none() = nb::none(), nb::arg("response_format").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("modalities").none() = nb::none());
  using R = PyCompletionRequest;
  cls.def_prop_ro(
      "messages",
      [](const R& r) {
        nb::list out;
        for (const auto& m : r.req.messages) out.append(chat_message_to_py(m));
        return out;
      },
      "Copies of the conversation's messages, in order.");
  cls.def_prop_ro(
      "tools",
      [](const R& r) {
        nb::list out;
        for (const auto& t : r.req.tools) out.append(tool_definition_to_py(t));
        return out;
      },
      "Copies of the tool definitions offered (an empty list when none).");
  cls.def_prop_ro("temperature", [](const R& r) { return opt_f32_of(r.req.temperature); },
                  "Sampling temperature (stored as a 32-bit float), or None.");
  cls.def_prop_ro("max_tokens", [](const R& r) { return r.req.max_tokens; }, "Output token limit, or None.");
  cls.def_prop_ro("top_p", [](const R& r) { return opt_f32_of(r.req.top_p); },
                  "Nucleus sampling value (stored as a 32-bit float), or None.");
  cls.def_prop_ro(
      "response_format",
      [](const R& r) { return r.req.response_format ? json_of(*r.req.response_format) : nb::none(); },
      "The structured-output hint, or None.");
  cls.def_prop_ro("model", [](const R& r) { return r.req.model; }, "Model override, or None.");
  cls.def_prop_ro(
      "modalities",
      [](const R& r) -> nb::object {
        // The test is on the optional and not on the vector's size, which keeps an unset value
        // apart from an empty list.
        if (!r.req.modalities) return nb::none();
        nb::list out;
        for (const auto& m : *r.req.modalities) out.append(str_of(m));
        return out;
      },
      "Output modalities, or None.");
  cls.def("__repr__", [](const R& r) {
    const auto& q = r.req;
    // Optionals are written as Some(...) or None. Two messages, no tools, no temperature and a
    // limit of 256 give CompletionRequest(messages=2, tools=0, temperature=None,
    // max_tokens=Some(256)). The remaining fields are not shown.
    return "CompletionRequest(messages=" + std::to_string(q.messages.size()) + ", tools=" +
           std::to_string(q.tools.size()) + ", temperature=" +
           (q.temperature ? "Some(" + f32_text(*q.temperature) + ")" : std::string("None")) + ", max_tokens=" +
           (q.max_tokens ? "Some(" + std::to_string(*q.max_tokens) + ")" : std::string("None")) + ")";
  });
}

constexpr ClassDef<PyCompletionRequest> kCompletionRequestDef{
    .doc = DROVIK_DOC("CompletionRequest(*, messages, tools=None, temperature=None, max_tokens=None, top_p=None, "
                      "response_format=None, model=None, modalities=None)",
                      "What a caller asks of a chat model: the conversation, the tools offered, sampling and length "
                      "settings, a response-format hint, a model override and output modalities."),
    .define = &define_completion_request,
};

}  // namespace

DROVIK_PY_CLASS(PyCompletionRequest, kCompletionRequestDef);

namespace {

// Named function pointers for the types used several times below; the composed ones, such as a
// sequence of messages, take the inner type as a template argument.
constexpr StubTypeFn kCompletionRequestOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kCompletionRequestOptInt = &stub_optional<stub_int>;
constexpr StubTypeFn kCompletionRequestOptFloat = &stub_optional<stub_float>;
constexpr StubTypeFn kCompletionRequestMessageT = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kToolT = &stub_class_type<PyToolDefinition>;
// Same names and order as the nb::arg list of __init__, where nb::kw_only makes all of them
// keyword-only. messages is the one row without a default, so it must be given.
constexpr ParameterStub kParams[] = {
    {"messages", ParamKind::KeywordOnly, &stub_sequence<kCompletionRequestMessageT>},
    {"tools", ParamKind::KeywordOnly, &stub_optional<&stub_sequence<kToolT>>, &stub_default_none},
    {"temperature", ParamKind::KeywordOnly, kCompletionRequestOptFloat, &stub_default_none},
    {"max_tokens", ParamKind::KeywordOnly, kCompletionRequestOptInt, &stub_default_none},
    {"top_p", ParamKind::KeywordOnly, kCompletionRequestOptFloat, &stub_default_none},
    {"response_format", ParamKind::KeywordOnly, stub_any, &stub_default_none},
    {"model", ParamKind::KeywordOnly, kCompletionRequestOptStr, &stub_default_none},
    {"modalities", ParamKind::KeywordOnly, &stub_optional<&stub_sequence<stub_str>>, &stub_default_none}};
constexpr MethodStub kCompletionRequestMethods[] = {{"__new__", kParams, nullptr, "", MethodKind::Constructor}};
// Getter types differ from parameter types: a sequence goes in, but a list comes out. tools is a
// plain list here because its getter has no None case, while modalities stays optional.
constexpr MemberStub kCompletionRequestGetters[] = {{"messages", &stub_list<kCompletionRequestMessageT>},
                                   {"tools", &stub_list<kToolT>},
                                   {"temperature", kCompletionRequestOptFloat},
                                   {"max_tokens", kCompletionRequestOptInt},
                                   {"top_p", kCompletionRequestOptFloat},
                                   {"response_format", stub_any},
                                   {"model", kCompletionRequestOptStr},
                                   {"modalities", &stub_optional<&stub_list<stub_str>>}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyCompletionRequest, .getters = kCompletionRequestGetters, .methods = kCompletionRequestMethods);

}  // namespace drovik::py
