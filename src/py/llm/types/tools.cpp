// ToolDefinition, ToolCall, ToolOutput, LlmPayload and the agent's ToolDef.
#include <nanobind/stl/string.h>

#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "llm/message_read.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// The first `n` code points of UTF-8 text.
std::string first_code_points(const std::string& s, std::size_t n) {
  // Counts code points but cuts by bytes, so a multi-byte character is never split. With "aé€" and
  // n = 2, `i` moves 1 byte for "a" and 2 for "é", and the first 3 bytes are returned. Empty text
  // or n = 0 gives an empty string.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The sequence length is read from the lead byte alone: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >>
    // 4 is 0xE, so 3. A byte that fits no pattern, such as a stray continuation byte, counts as
    // one code point of 1 byte, which keeps the loop moving forward.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut short at the end of the text can carry `i` past the size: the lone byte 0xE2
  // gives i = 3 for a size of 1. The clamp then returns the whole string.
  return s.substr(0, std::min(i, s.size()));
}

// Reverse of llm::wire_name, found by comparing the name with each listed provider's own spelling,
// so the spellings are not repeated here. The match is exact, case included; an unknown name gives
// nullopt, which provider_raw turns into a ValueError.
std::optional<llm::ProviderId> provider_by_wire_name(std::string_view name) {
  using P = llm::ProviderId;
  // A provider left out of this list cannot be named from Python through provider_raw. That
  // factory's error message spells out the same names by hand, so change both together.
  for (P p : {P::OpenAi, P::OpenAiCompat, P::Azure, P::Anthropic, P::Gemini, P::Responses, P::Fal})
    if (llm::wire_name(p) == name) return p;
  return std::nullopt;
}

// ---- ToolDefinition ------------------------------------------------------------------------------------------

void define_tool_definition(nb_class_t<PyToolDefinition>& cls) {
  // The `.none()` marks let None through nanobind's own argument check to the conversions in the
  // body, so a None name fails with the TypeError that names the argument and not with nanobind's
  // general signature error.
  cls.def(
      "__init__",
      [](PyToolDefinition* self, nb::handle name, nb::handle description, nb::handle parameters) {
        // The record is filled in a local first. Conversions run in the order name, description,
        // parameters, so with several bad arguments the first of these decides the error.
        llm::ToolDefinition d;
        d.name = arg_str(name, "name");
        d.description = arg_str(description, "description");
        d.parameters = py_to_json(parameters);
        // nanobind hands `__init__` uninitialised storage, so the object is built in place. This
        // comes last: a conversion that throws leaves no half-built object behind.
        new (self) PyToolDefinition{std::move(d)};
      },
      nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(), nb::arg("parameters").none());
  cls.def_prop_ro("name", [](const PyToolDefinition& t) { return t.def.name; }, "The tool's name.");
  cls.def_prop_ro("description", [](const PyToolDefinition& t) { return t.def.description; },
                  "What the tool does.");
  // The Python value is converted from the stored JSON on read; it is not the object that was
  // given to the constructor.
  cls.def_prop_ro("parameters", [](const PyToolDefinition& t) { return json_of(t.def.parameters); },
                  "The JSON schema of the tool's input.");
  // Pickling goes through JSON: the first function takes the record out of the wrapper, the second
  // writes it as JSON and the last reads it back. A field added to the record has to be handled by
  // both to_json and the reader, or it is lost in a round trip.
  def_json_pickle<PyToolDefinition, [](const PyToolDefinition& t) { return t.def; },
                  [](const llm::ToolDefinition& r) { return r.to_json(); }, &llm::read_tool_definition>(cls);
  // The parameters are left out, as a schema can be long. The quoted fields are escaped, so the
  // name a"b appears as "a\"b".
  cls.def("__repr__", [](const PyToolDefinition& t) {
    return "ToolDefinition(name=" + debug_quoted(t.def.name) + ", description=" + debug_quoted(t.def.description) + ")";
  });
}

constexpr ClassDef<PyToolDefinition> kToolDefinitionDef{
    .doc = DROVIK_DOC("ToolDefinition(*, name, description, parameters)",
                      "A tool offered to a model: its name, a description and the JSON schema of its input."),
    .define = &define_tool_definition,
};
DROVIK_PY_CLASS(PyToolDefinition, kToolDefinitionDef);

// These tables describe the signature for the type stubs separately from the nanobind binding
// above. Names, keyword-only kinds and defaults must be kept equal to the `nb::arg` list by hand.
constexpr ParameterStub kToolDefinitionParams[] = {{"name", ParamKind::KeywordOnly, stub_str},
                                                   {"description", ParamKind::KeywordOnly, stub_str},
                                                   {"parameters", ParamKind::KeywordOnly, stub_any}};
// The stub lists the constructor as `__new__`, although the binding defines `__init__`.
constexpr MethodStub kToolDefinitionMethods[] = {
    {"__new__", kToolDefinitionParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kToolDefinitionGetters[] = {
    {"name", stub_str}, {"description", stub_str}, {"parameters", stub_any}};
DROVIK_STUB_METHOD_BLOCK(PyToolDefinition, .getters = kToolDefinitionGetters, .methods = kToolDefinitionMethods);

// ---- ToolCall ----------------------------------------------------------------------------------------------

void define_tool_call(nb_class_t<PyToolCall>& cls) {
  // Follows the same pattern as ToolDefinition: convert into a local, then construct in place. The
  // arguments are stored as a JSON value and are not checked against a tool's schema here.
  cls.def(
      "__init__",
      [](PyToolCall* self, nb::handle id, nb::handle name, nb::handle arguments) {
        llm::ToolCall c;
        c.id = arg_str(id, "id");
        c.name = arg_str(name, "name");
        c.arguments = py_to_json(arguments);
        new (self) PyToolCall{std::move(c)};
      },
      nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(), nb::arg("arguments").none());
  cls.def_prop_ro("id", [](const PyToolCall& t) { return t.call.id; }, "The provider's id of the invocation.");
  cls.def_prop_ro("name", [](const PyToolCall& t) { return t.call.name; }, "The tool's name.");
  cls.def_prop_ro("arguments", [](const PyToolCall& t) { return json_of(t.call.arguments); },
                  "The arguments the model gave.");
  def_json_pickle<PyToolCall, [](const PyToolCall& t) { return t.call; },
                  [](const llm::ToolCall& r) { return r.to_json(); }, &llm::read_tool_call>(cls);
  // The arguments are not shown, so two calls that differ only in them have the same repr.
  cls.def("__repr__", [](const PyToolCall& t) {
    return "ToolCall(id=" + debug_quoted(t.call.id) + ", name=" + debug_quoted(t.call.name) + ")";
  });
}

constexpr ClassDef<PyToolCall> kToolCallDef{
    .doc = DROVIK_DOC("ToolCall(*, id, name, arguments)", "A tool invocation that a model asked for."),
    .define = &define_tool_call,
};
DROVIK_PY_CLASS(PyToolCall, kToolCallDef);

constexpr ParameterStub kToolCallParams[] = {{"id", ParamKind::KeywordOnly, stub_str},
                                             {"name", ParamKind::KeywordOnly, stub_str},
                                             {"arguments", ParamKind::KeywordOnly, stub_any}};
constexpr MethodStub kToolCallMethods[] = {{"__new__", kToolCallParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kToolCallGetters[] = {{"id", stub_str}, {"name", stub_str}, {"arguments", stub_any}};
DROVIK_STUB_METHOD_BLOCK(PyToolCall, .getters = kToolCallGetters, .methods = kToolCallMethods);

// ---- LlmPayload ----------------------------------------------------------------------------------------------

std::string payload_repr(const llm::LlmPayload& p) {
  // The cases are positions in the payload's variant: 0 text, 1 json, 2 parts, 3 provider_raw.
  // Reordering the alternatives would break this switch and the name table in `kind`, while the
  // getters that use `std::get_if` select by type.
  switch (p.v.index()) {
    // The text is cut to 40 code points before it is quoted, so the cut cannot fall inside an
    // escape, and escapes can make the shown form longer than 40. Nothing marks that text was
    // dropped.
    case 0: return "LlmPayload.text(" + debug_quoted(first_code_points(std::get<0>(p.v).text, 40)) + ")";
    case 1: return "LlmPayload.json(...)";
    case 2: return "LlmPayload.parts(<" + std::to_string(std::get<2>(p.v).parts.size()) + " parts>)";
    default:
      // Reached for index 3. `std::get<3>` throws std::bad_variant_access if another alternative
      // is held, so a new one needs its own case above.
      return "LlmPayload.provider_raw(provider='" + std::string(llm::wire_name(std::get<3>(p.v).provider)) +
             "', ...)";
  }
}

void define_llm_payload(nb_class_t<PyLlmPayload>& cls) {
  // The factories take the place of a constructor, since no `__init__` is defined for this class.
  // Each picks one variant alternative, converts its argument and wraps the result with
  // make_instance.
  cls.def_static(
      "text",
      [](nb::handle text) {
        return make_instance<PyLlmPayload>(llm::LlmPayload{llm::LlmPayload::Text{arg_str(text, "text")}});
      },
      nb::arg("text").none(), DROVIK_DOC("text(text)", "Show the model this text instead of the tool's data."));
  cls.def_static(
      "json",
      [](nb::handle value) {
        return make_instance<PyLlmPayload>(llm::LlmPayload{llm::LlmPayload::Json{py_to_json(value)}});
      },
      nb::arg("value").none(), DROVIK_DOC("json(value)", "Show the model this JSON value instead of the tool's data."));
  cls.def_static(
      "provider_raw",
      [](nb::handle provider, nb::handle value) {
        // The provider is converted and looked up before the value is touched, so an unknown
        // provider is reported even when the value could not be converted either.
        std::string name = arg_str(provider, "provider");
        auto id = provider_by_wire_name(name);
        if (!id) {
          std::string msg = "unknown provider: '" + name +
                            "' (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, fal)";
          // The error is set first because `nb::python_error` picks up the pending Python error
          // when it is constructed; nanobind then restores it for the caller.
          PyErr_SetString(PyExc_ValueError, msg.c_str());
          throw nb::python_error();
        }
        return make_instance<PyLlmPayload>(llm::LlmPayload{llm::LlmPayload::ProviderRaw{*id, py_to_json(value)}});
      },
      nb::kw_only(), nb::arg("provider").none(), nb::arg("value").none(),
      DROVIK_DOC("provider_raw(*, provider, value)",
                 "A raw value the named provider receives verbatim; other providers use the tool's data."));
  cls.def_prop_ro(
      "kind",
      [](const PyLlmPayload& p) {
        // Indexed by the variant position, so the order must follow the alternatives. "parts" has
        // an entry although no factory here makes such a payload.
        static constexpr const char* kNames[] = {"text", "json", "parts", "provider_raw"};
        return std::string(kNames[p.payload.borrow()->v.index()]);
      },
      "\"text\", \"json\", \"parts\" or \"provider_raw\".");
  cls.def_prop_ro(
      "text_value",
      [](const PyLlmPayload& p) -> nb::object {
        // The borrow is held in a local because `t` points into the borrowed record. It has to
        // last until the text has been turned into a Python string.
        auto r = p.payload.borrow();
        if (const auto* t = std::get_if<llm::LlmPayload::Text>(&r->v)) return str_of(t->text);
        return nb::none();
      },
      "The text of a text payload, else None.");
  cls.def_prop_ro(
      "value",
      [](const PyLlmPayload& p) -> nb::object {
        auto r = p.payload.borrow();
        // One property serves two alternatives: a json payload and a provider_raw payload both
        // give their JSON here, and `kind` tells them apart. Text and parts payloads fall through
        // to None.
        if (const auto* j = std::get_if<llm::LlmPayload::Json>(&r->v)) return json_of(j->value);
        if (const auto* raw = std::get_if<llm::LlmPayload::ProviderRaw>(&r->v)) return json_of(raw->value);
        return nb::none();
      },
      "The value of a json or provider_raw payload, else None.");
  cls.def_prop_ro(
      "provider",
      [](const PyLlmPayload& p) -> nb::object {
        auto r = p.payload.borrow();
        if (const auto* raw = std::get_if<llm::LlmPayload::ProviderRaw>(&r->v))
          return str_of(llm::wire_name(raw->provider));
        return nb::none();
      },
      "The provider of a provider_raw payload, else None.");
  // The first function returns by value, so the payload is copied out and the borrow has ended
  // before to_json runs on the copy.
  def_json_pickle<PyLlmPayload, [](const PyLlmPayload& p) { return *p.payload.borrow(); },
                  [](const llm::LlmPayload& r) { return r.to_json(); }, &llm::read_llm_payload>(cls);
  cls.def("__repr__", [](const PyLlmPayload& p) { return payload_repr(*p.payload.borrow()); });
}

constexpr ClassDef<PyLlmPayload> kLlmPayloadDef{
    .doc = "What the model is shown of a tool's output in place of the default rendering of its data.\n\n"
           "Made with the factories only: there is no public `__init__`. Its `kind` is \"text\", \"json\" or "
           "\"provider_raw\".",
    .define = &define_llm_payload,
};
DROVIK_PY_CLASS(PyLlmPayload, kLlmPayloadDef);

// A named constant so that the factories' return type and the ToolOutput stubs below share it,
// there as the template argument of stub_optional.
constexpr StubTypeFn kToolsLlmPayloadStub = &stub_class_type<PyLlmPayload>;
constexpr ParameterStub kPayloadTextParams[] = {{"text", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kPayloadJsonParams[] = {{"value", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kPayloadRawParams[] = {{"provider", ParamKind::KeywordOnly, stub_str},
                                               {"value", ParamKind::KeywordOnly, stub_any}};
constexpr MethodStub kLlmPayloadMethods[] = {
    {"text", kPayloadTextParams, kToolsLlmPayloadStub, "Show the model this text instead of the tool's data.",
     MethodKind::Static},
    {"json", kPayloadJsonParams, kToolsLlmPayloadStub, "Show the model this JSON value instead of the tool's data.",
     MethodKind::Static},
    {"provider_raw", kPayloadRawParams, kToolsLlmPayloadStub,
     "A raw value the named provider receives verbatim; other providers use the tool's data.", MethodKind::Static},
};
constexpr MemberStub kLlmPayloadGetters[] = {{"kind", stub_str},
                                             {"text_value", &stub_optional<stub_str>},
                                             {"value", stub_any},
                                             {"provider", &stub_optional<stub_str>}};
DROVIK_STUB_METHOD_BLOCK(PyLlmPayload, .getters = kLlmPayloadGetters, .methods = kLlmPayloadMethods);

// ---- ToolOutput ------------------------------------------------------------------------------------------------

void define_tool_output(nb_class_t<PyToolOutput>& cls) {
  cls.def(
      "__init__",
      [](PyToolOutput* self, nb::handle data, nb::handle llm_override) {
        // The override is checked before the data is converted, so a wrong override type is the
        // error reported when both are bad. None leaves `over` empty, which means that no override
        // is set.
        std::optional<llm::LlmPayload> over;
        if (!llm_override.is_none()) {
          if (!is_instance<PyLlmPayload>(llm_override)) throw_arg_mismatch("llm_override", llm_override, "LlmPayload");
          // Copies the payload out of the Python object. The ToolOutput keeps its own record and
          // holds no reference to the LlmPayload it was given.
          over = *nb::inst_ptr<PyLlmPayload>(llm_override)->payload.borrow();
        }
        llm::ToolOutput out;
        out.data = py_to_json(data);
        out.llm_override = std::move(over);
        new (self) PyToolOutput(std::move(out));
      },
      nb::arg("data").none(), nb::arg("llm_override").none() = nb::none());
  cls.def_prop_ro("data", [](const PyToolOutput& o) { return json_of(o.out.borrow()->data); },
                  "The structured result for the calling code.");
  cls.def_prop_ro(
      "llm_override",
      [](const PyToolOutput& o) -> nb::object {
        auto r = o.out.borrow();
        if (!r->llm_override) return nb::none();
        // Wraps a copy of the stored payload on each read, so two reads give separate Python
        // objects and `is` cannot be used to compare them.
        return make_instance<PyLlmPayload>(*r->llm_override);
      },
      "What the model is shown instead of `data`, or None.");
  def_json_pickle<PyToolOutput, [](const PyToolOutput& o) { return *o.out.borrow(); },
                  [](const llm::ToolOutput& r) { return r.to_json(); }, &llm::read_tool_output>(cls);
  // Tells only whether an override is present; the data and the override's content are elided.
  cls.def("__repr__", [](const PyToolOutput& o) {
    return std::string(o.out.borrow()->llm_override ? "ToolOutput(data=..., llm_override=...)" : "ToolOutput(data=...)");
  });
}

constexpr ClassDef<PyToolOutput> kToolOutputDef{
    .doc = DROVIK_DOC("ToolOutput(data, llm_override=None)",
                      "The result of a tool: structured data, and optionally what the model is shown instead."),
    .define = &define_tool_output,
};
DROVIK_PY_CLASS(PyToolOutput, kToolOutputDef);

// The default of None repeats the one in the binding, where `nb::arg("llm_override")` is given
// `nb::none()`.
constexpr ParameterStub kToolOutputParams[] = {
    {"data", ParamKind::PositionalOrKeyword, stub_any},
    {"llm_override", ParamKind::PositionalOrKeyword, &stub_optional<kToolsLlmPayloadStub>, &stub_default_none}};
constexpr MethodStub kToolOutputMethods[] = {{"__new__", kToolOutputParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kToolOutputGetters[] = {{"data", stub_any},
                                             {"llm_override", &stub_optional<kToolsLlmPayloadStub>}};
DROVIK_STUB_METHOD_BLOCK(PyToolOutput, .getters = kToolOutputGetters, .methods = kToolOutputMethods);

// ---- ToolDef -----------------------------------------------------------------------------------------------------

void define_tool_def(nb_class_t<PyToolDef>& cls) {
  // Unlike the other classes here, this one gets no JSON pickling: its handler is an arbitrary
  // Python object, for which the record has no JSON form.
  cls.def(
      "__init__",
      [](PyToolDef* self, nb::handle name, nb::handle description, nb::handle parameters, nb::handle handler,
         nb::handle is_exit) {
        ToolDefFields f;
        f.name = arg_str(name, "name");
        f.description = arg_str(description, "description");
        // `is_exit` is converted before `parameters`, so a bad flag is reported ahead of
        // parameters that cannot be converted, although it comes last in the signature.
        f.is_exit = arg_bool(is_exit, "is_exit");
        f.parameters = py_to_json(parameters);
        // The handler is stored as the object itself, with no conversion and no check that it is
        // callable. The handler getter and tool_def_handler hand this same object back.
        f.handler = PyRef::borrow(handler.ptr());
        new (self) PyToolDef(std::move(f));
      },
      nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(), nb::arg("parameters").none(),
      nb::arg("handler").none(), nb::arg("is_exit").none() = false);
  cls.def_prop_ro("name", [](const PyToolDef& t) { return t.fields.borrow()->name; }, "The tool's name.");
  cls.def_prop_ro("description", [](const PyToolDef& t) { return t.fields.borrow()->description; },
                  "What the tool does.");
  cls.def_prop_ro("parameters", [](const PyToolDef& t) { return json_of(t.fields.borrow()->parameters); },
                  "The JSON schema of the tool's input.");
  cls.def_prop_ro(
      "handler",
      [](const PyToolDef& t) -> nb::object {
        auto f = t.fields.borrow();
        // The reference is empty when the tool was made by tool_def_to_py, which sets no handler;
        // Python then sees None.
        if (!f->handler) return nb::none();
        // Takes a new reference for the caller, so the result stays valid after the borrow of the
        // fields ends.
        return nb::borrow(f->handler.get());
      },
      "The callable that runs the tool (the stored object itself).");
  cls.def_prop_ro("is_exit", [](const PyToolDef& t) { return t.fields.borrow()->is_exit; },
                  "Whether calling this tool ends the agent loop.");
  cls.def("__repr__", [](const PyToolDef& t) {
    // One borrow covers both fields that are read. The name is put between single quotes as it
    // stands, without the escaping that ToolDefinition's repr applies.
    auto f = t.fields.borrow();
    return "ToolDef(name='" + f->name + "', is_exit=" + bool_word(f->is_exit) + ")";
  });
}


// Sets `.subclassable` and passes its own type slots, which the other class definitions here do
// not.
constexpr ClassDef<PyToolDef> kToolDefDef{
    .doc = DROVIK_DOC("ToolDef(*, name, description, parameters, handler, is_exit=False)",
                      "A tool for the agent loop: its definition and the Python callable that runs it."),
    .subclassable = true,
    .define = &define_tool_def,
    .slots = kToolFieldsSlots<PyToolDef>,
};
DROVIK_PY_CLASS(PyToolDef, kToolDefDef);

constexpr ParameterStub kToolDefParams[] = {{"name", ParamKind::KeywordOnly, stub_str},
                                            {"description", ParamKind::KeywordOnly, stub_str},
                                            {"parameters", ParamKind::KeywordOnly, stub_any},
                                            {"handler", ParamKind::KeywordOnly, stub_any},
                                            {"is_exit", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>}};
constexpr MethodStub kToolDefMethods[] = {{"__new__", kToolDefParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kToolDefGetters[] = {{"name", stub_str},
                                          {"description", stub_str},
                                          {"parameters", stub_any},
                                          {"handler", stub_any},
                                          {"is_exit", stub_bool}};
DROVIK_STUB_METHOD_BLOCK(PyToolDef, .getters = kToolDefGetters, .methods = kToolDefMethods);

}  // namespace

// ---- conversions ------------------------------------------------------------------------------------------------

std::optional<std::vector<nb::object>> extract_tool_def_objects(nb::handle obj) {
  // None and an empty sequence stay distinct: None gives nullopt, while [] gives an engaged
  // optional with an empty vector.
  if (obj.is_none()) return std::nullopt;
  // The returned items are new references to the original ToolDef objects, so handlers and exit
  // flags can still be read from them with tool_def_handler and tool_def_is_exit.
  return arg_sequence(obj, "tools", "ToolDef", &accepts_instance<PyToolDef>);
}

llm::ToolDefinition tool_def_definition(nb::handle tool_def) {
  // The check is needed for callers that pass a single handle directly, because `nb::inst_ptr`
  // does not verify the type. Items that come through extract_tool_defs have already passed the
  // same test in arg_sequence.
  if (!is_instance<PyToolDef>(tool_def)) throw_arg_mismatch("tools", tool_def, "ToolDef");
  auto f = nb::inst_ptr<PyToolDef>(tool_def)->fields.borrow();
  // Copies what describes the tool to a model and leaves out the handler and the exit flag. The
  // values are positional, so they must follow the field order of llm::ToolDefinition.
  return llm::ToolDefinition{f->name, f->description, f->parameters};
}

std::optional<std::vector<llm::ToolDefinition>> extract_tool_defs(nb::handle obj) {
  // Validates the whole sequence before a definition is copied, so one wrong item fails the call
  // with no partial result.
  auto objs = extract_tool_def_objects(obj);
  if (!objs) return std::nullopt;
  std::vector<llm::ToolDefinition> out;
  out.reserve(objs->size());
  // Keeps the input order, so definition i belongs to item i of the sequence.
  for (const nb::object& o : *objs) out.push_back(tool_def_definition(o));
  return out;
}

// The way back from a plain definition is not a full inverse: the handler and the exit flag are
// not part of it and stay at the defaults of ToolDefFields.
nb::object tool_def_to_py(const llm::ToolDefinition& def) {
  ToolDefFields f;
  f.name = def.name;
  f.description = def.description;
  f.parameters = def.parameters;
  return make_instance<PyToolDef>(std::move(f));
}

// Precondition: the argument is already known to be a ToolDef, for example an item from
// extract_tool_def_objects. `nb::inst_ptr` reinterprets the object without a check, so another
// type here is undefined behaviour.
nb::object tool_def_handler(nb::handle tool_def) {
  auto f = nb::inst_ptr<PyToolDef>(tool_def)->fields.borrow();
  if (!f->handler) return nb::none();
  return nb::borrow(f->handler.get());
}

// Has the same precondition as tool_def_handler. The temporary borrow lasts until the flag has
// been copied into the return value.
bool tool_def_is_exit(nb::handle tool_def) { return nb::inst_ptr<PyToolDef>(tool_def)->fields.borrow()->is_exit; }

// Takes the record by value and moves it on, so a caller that is done with its record can move it
// in and avoid copying the JSON schema.
nb::object tool_definition_to_py(llm::ToolDefinition def) { return make_instance<PyToolDefinition>(std::move(def)); }

nb::object tool_call_to_py(llm::ToolCall call) { return make_instance<PyToolCall>(std::move(call)); }

}  // namespace drovik::py
