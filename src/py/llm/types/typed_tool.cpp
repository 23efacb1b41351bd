// Tool and StructuredOutput (base classes that Python code subclasses) and TypedTool (a tool whose arguments are
// validated by a model class, such as a Pydantic model, before its handler sees them).
#include <nanobind/stl/string.h>

#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

// Carries no state in C++: the struct exists so that the binding has a type to instantiate, and
// whatever a Python subclass needs lives in its own attributes.
struct PyTool {};
template <>
struct ClassInfo<PyTool> : ClassInfoDefaults {
  static constexpr const char* name = "Tool";
};
struct PyStructuredOutput {};
template <>
struct ClassInfo<PyStructuredOutput> : ClassInfoDefaults {
  static constexpr const char* name = "StructuredOutput";
};
struct PyTypedTool {
  // The bindings below only read this through borrow(). Changing a flag goes through exit_tool,
  // which builds a second object instead of writing here.
  Borrowed<ToolDefFields> fields;
  explicit PyTypedTool(ToolDefFields f) : fields(std::move(f)) {}
};
template <>
struct ClassInfo<PyTypedTool> : ClassInfoDefaults {
  static constexpr const char* name = "TypedTool";
};

using namespace llmtypes;

namespace {

// Sets the Python error first, because nb::python_error takes over whatever error is pending when
// it is constructed. Being [[noreturn]] lets the lambdas below declare an nb::object result
// without having a return statement.
[[noreturn]] void typed_tool_not_implemented(const char* text) {
  PyErr_SetString(PyExc_NotImplementedError, text);
  throw nb::python_error();
}

// ---- Tool and StructuredOutput -----------------------------------------------------------------------------

void define_tool(nb_class_t<PyTool>& cls) {
  // The factory behind __new__ takes no arguments, which matches the empty parameter list of the
  // constructor in the stub table.
  cls.def(nb::new_([]() { return PyTool{}; }));
  // Runs only when a subclass has not overridden the method or calls up to it through super();
  // either way the caller gets NotImplementedError.
  cls.def(
      "definition", [](nb::handle) -> nb::object { typed_tool_not_implemented("subclass must override definition()"); },
      DROVIK_DOC("definition($self)", "The tool's ToolDefinition."));
  // nanobind turns down None for a named argument unless .none() is given. With it, execute(None)
  // on the base class reaches the NotImplementedError instead of failing earlier with a signature
  // TypeError.
  cls.def(
      "execute", [](nb::handle, nb::handle) -> nb::object { typed_tool_not_implemented("subclass must override execute()"); },
      nb::arg("_arguments").none(),
      DROVIK_DOC("execute($self, _arguments)", "Runs the tool on its JSON-like arguments; returns a ToolOutput."));
}

// Marked subclassable because the class is of use only through a subclass: its own definition()
// and execute() both raise.
constexpr ClassDef<PyTool> kToolDef{
    .doc = DROVIK_DOC("Tool()",
                      "Base class of a tool declared in Python: override definition() and execute()."),
    .subclassable = true,
    .define = &define_tool,
};
DROVIK_PY_CLASS(PyTool, kToolDef);

constexpr StubTypeFn kToolDefinitionStub = &stub_class_type<PyToolDefinition>;
constexpr StubTypeFn kTypedToolToolOutputStub = &stub_class_type<PyToolOutput>;
// Repeats by hand the argument name given to nb::arg in define_tool. Nothing here ties the two
// together, so a rename has to be made in both places.
constexpr ParameterStub kExecuteParams[] = {{"_arguments", ParamKind::PositionalOrKeyword, stub_any}};
constexpr MethodStub kToolMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"definition", {}, kToolDefinitionStub, "The tool's ToolDefinition."},
    {"execute", kExecuteParams, kTypedToolToolOutputStub, "Runs the tool on its JSON-like arguments; returns a ToolOutput."},
};
DROVIK_STUB_METHOD_BLOCK(PyTool, .methods = kToolMethods);

// Built like Tool: a stateless object whose one method raises until a subclass replaces it.
void define_structured_output(nb_class_t<PyStructuredOutput>& cls) {
  cls.def(nb::new_([]() { return PyStructuredOutput{}; }));
  cls.def(
      "extract", [](nb::handle, nb::handle) -> nb::object { typed_tool_not_implemented("subclass must override extract()"); },
      nb::arg("_messages").none(),
      DROVIK_DOC("extract($self, _messages)", "Extracts a StructuredResponse from the messages."));
}

constexpr ClassDef<PyStructuredOutput> kStructuredOutputDef{
    .doc = DROVIK_DOC("StructuredOutput()",
                      "Base class of a provider's typed extraction entry point: override extract()."),
    .subclassable = true,
    .define = &define_structured_output,
};
DROVIK_PY_CLASS(PyStructuredOutput, kStructuredOutputDef);

constexpr ParameterStub kTypedToolExtractParams[] = {{"_messages", ParamKind::PositionalOrKeyword, stub_any}};
// The result is typed as stub_any, so the StructuredResponse is named only in the description
// text.
constexpr MethodStub kStructuredOutputMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"extract", kTypedToolExtractParams, stub_any, "Extracts a StructuredResponse from the messages."},
};
DROVIK_STUB_METHOD_BLOCK(PyStructuredOutput, .methods = kStructuredOutputMethods);

// ---- TypedTool --------------------------------------------------------------------------------------------------

constexpr const char* kWrapperSource = R"PY(
import inspect

if inspect.iscoroutinefunction(_handler):
    async def _wrapper(raw_args):
        instance = _args_model(**(raw_args or {}))
        result = await _handler(instance)
        return result.model_dump() if hasattr(result, "model_dump") else result
else:
    def _wrapper(raw_args):
        instance = _args_model(**(raw_args or {}))
        result = _handler(instance)
        return result.model_dump() if hasattr(result, "model_dump") else result
)PY";

}  // namespace

// The wrapper that builds an `args_model` instance from raw arguments and passes it to `handler`.
nb::object build_typed_wrapper(nb::handle args_model, nb::handle handler) {
  // This dict becomes the globals of the compiled source, which is how `_wrapper` finds
  // `_args_model` and `_handler` when it is called later. The function keeps the dict alive and
  // the dict holds the function, so the pair forms a reference cycle that only Python's cyclic
  // collector can free.
  nb::dict ns;
  ns["_args_model"] = args_model;
  ns["_handler"] = handler;
  // The source uses `import` and `hasattr`, both resolved through the namespace's `__builtins__`.
  // PyEval_GetBuiltins returns a borrowed reference, so it is wrapped in a plain handle and the
  // dict takes its own reference on assignment.
  if (!ns.contains("__builtins__")) ns["__builtins__"] = nb::handle(PyEval_GetBuiltins());
  // Compiled again for every tool. The async or plain form is picked once, when the code runs and
  // `inspect` looks at the handler, not at each call. In both forms raw arguments {"x": 1} become
  // `_args_model(x=1)`, None becomes `_args_model()`, and a result that has `model_dump` is dumped
  // before it is returned.
  nb::object code = nb::steal(Py_CompileString(kWrapperSource, "<string>", Py_file_input));
  if (!code.is_valid()) throw nb::python_error();
  // The same dict serves as globals and locals, so the `def` stores `_wrapper` where the lookup
  // below expects it. The value of running a module body is just None; it is kept only to detect
  // failure.
  nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
  if (!done.is_valid()) throw nb::python_error();
  // Returns a borrowed reference. Null means either a failed lookup, with an error pending, or an
  // absent key, with none, so the two cases are told apart below.
  PyObject* wrapper = PyDict_GetItemWithError(ns.ptr(), nb::str("_wrapper").ptr());
  if (!wrapper) {
    if (PyErr_Occurred()) throw nb::python_error();
    PyErr_SetString(PyExc_RuntimeError, "typed_tool: wrapper missing");
    throw nb::python_error();
  }
  // Takes a reference before `ns` goes out of scope; from then on the function itself keeps the
  // namespace alive.
  return nb::borrow(wrapper);
}

// Checks name, description, args_model and is_exit, in that order, before it runs any code of the
// model class, so a wrong argument is reported without side effects from the model.
ToolDefFields typed_tool_fields(nb::handle name, nb::handle description, nb::handle args_model, nb::handle handler,
                                nb::handle is_exit) {
  ToolDefFields f;
  f.name = arg_str(name, "name");
  f.description = arg_str(description, "description");
  // Demands a class, not an instance: the wrapper has to call args_model to build a fresh instance
  // from each set of arguments.
  if (!PyType_Check(args_model.ptr())) throw_arg_mismatch("args_model", args_model, "type");
  f.is_exit = arg_bool(is_exit, "is_exit");
  // The schema is asked for once and stored as JSON, so later changes to the model class do not
  // show in `parameters`. An exception raised here leaves the constructor as it is.
  nb::object schema = args_model.attr("model_json_schema")();
  f.parameters = py_to_json(schema);
  nb::object wrapper = build_typed_wrapper(args_model, handler);
  // The local `wrapper` gives up its reference when the function returns, so the field has to hold
  // one of its own.
  f.handler = PyRef::borrow(wrapper.ptr());
  return f;
}

namespace {

// Copies member by member. A field added to ToolDefFields must be added here too, or exit_tool and
// as_tool_def will silently reset it to its default. The handler is not duplicated: both copies
// refer to the same Python wrapper.
ToolDefFields copy_fields(const ToolDefFields& f) {
  ToolDefFields out;
  out.name = f.name;
  out.description = f.description;
  out.parameters = f.parameters;
  out.handler = PyRef::borrow(f.handler.get());
  out.is_exit = f.is_exit;
  return out;
}

void define_typed_tool(nb_class_t<PyTypedTool>& cls) {
  cls.def(
      "__init__",
      [](PyTypedTool* self, nb::handle name, nb::handle description, nb::handle args_model, nb::handle handler,
         nb::handle is_exit) {
        // nanobind passes `self` as raw storage, hence placement new. The fields are computed
        // first, so if typed_tool_fields throws, no PyTypedTool has been constructed.
        new (self) PyTypedTool(typed_tool_fields(name, description, args_model, handler, is_exit));
      },
      nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(), nb::arg("args_model").none(),
      nb::arg("handler").none(), nb::arg("is_exit").none() = false);
  // The lambda returns a std::string by value, so the text is copied while the borrow is still
  // held.
  cls.def_prop_ro("name", [](const PyTypedTool& t) { return t.fields.borrow()->name; }, "The tool's name.");
  cls.def_prop_ro("description", [](const PyTypedTool& t) { return t.fields.borrow()->description; },
                  "What the tool does.");
  cls.def_prop_ro("parameters", [](const PyTypedTool& t) { return json_of(t.fields.borrow()->parameters); },
                  "The JSON schema of the arguments, from the model class.");
  // This is the generated wrapper, not the function given to the constructor: it expects a raw
  // argument dict, where the original handler expects a model instance.
  cls.def_prop_ro(
      "handler", [](const PyTypedTool& t) { return nb::borrow(t.fields.borrow()->handler.get()); },
      "The wrapper that validates the arguments and calls the handler.");
  cls.def_prop_ro("is_exit", [](const PyTypedTool& t) { return t.fields.borrow()->is_exit; },
                  "Whether calling this tool ends the agent loop.");
  cls.def(
      "exit_tool",
      [](const PyTypedTool& t, nb::handle exit) {
        bool e = arg_bool(exit, "exit");
        // Works on a copy, so `t.exit_tool(True)` leaves `t.is_exit` as it was. The flag is read
        // before this point, so a bad `exit` raises before anything is copied.
        ToolDefFields f = copy_fields(*t.fields.borrow());
        f.is_exit = e;
        return make_instance<PyTypedTool>(std::move(f));
      },
      nb::arg("exit").none(), DROVIK_DOC("exit_tool($self, exit)", "A copy whose is_exit is `exit`."));
  // The handler goes along in the copied fields, so the ToolDef validates arguments through the
  // same wrapper.
  cls.def(
      "as_tool_def", [](const PyTypedTool& t) { return make_instance<PyToolDef>(copy_fields(*t.fields.borrow())); },
      DROVIK_DOC("as_tool_def($self)", "The ToolDef of this tool, for the agent loop."));
  cls.def("__repr__", [](const PyTypedTool& t) { return "TypedTool(name=" + debug_quoted(t.fields.borrow()->name) + ")"; });
}


// Leaves `subclassable` at its default, unlike the two base classes above: a TypedTool is
// configured by its arguments, not by overriding methods.
constexpr ClassDef<PyTypedTool> kTypedToolDef{
    .doc = DROVIK_DOC("TypedTool(*, name, description, args_model, handler, is_exit=False)",
                      "A tool whose arguments are validated by a model class (one with model_json_schema, such as "
                      "a Pydantic model) before the handler receives the instance."),
    .define = &define_typed_tool,
    .slots = kToolFieldsSlots<PyTypedTool>,
};
DROVIK_PY_CLASS(PyTypedTool, kTypedToolDef);

constexpr StubTypeFn kTypedToolStub = &stub_class_type<PyTypedTool>;
constexpr StubTypeFn kTypedToolToolDefStub = &stub_class_type<PyToolDef>;
// Mirrors define_typed_tool: keyword-only throughout, with False as the one default. Changing
// either there means changing it here.
constexpr ParameterStub kTypedToolParams[] = {{"name", ParamKind::KeywordOnly, stub_str},
                                              {"description", ParamKind::KeywordOnly, stub_str},
                                              {"args_model", ParamKind::KeywordOnly, stub_any},
                                              {"handler", ParamKind::KeywordOnly, stub_any},
                                              {"is_exit", ParamKind::KeywordOnly, stub_bool,
                                               &stub_default_bool<false>}};
constexpr ParameterStub kExitToolParams[] = {{"exit", ParamKind::PositionalOrKeyword, stub_bool}};
// The constructor is listed as __new__ although the binding defines __init__; the properties go in
// the getter table below.
constexpr MethodStub kTypedToolMethods[] = {
    {"__new__", kTypedToolParams, nullptr, "", MethodKind::Constructor},
    {"exit_tool", kExitToolParams, kTypedToolStub, "A copy whose is_exit is `exit`."},
    {"as_tool_def", {}, kTypedToolToolDefStub, "The ToolDef of this tool, for the agent loop."},
};
constexpr MemberStub kTypedToolGetters[] = {{"name", stub_str},
                                            {"description", stub_str},
                                            {"parameters", stub_any},
                                            {"handler", stub_any},
                                            {"is_exit", stub_bool}};
DROVIK_STUB_METHOD_BLOCK(PyTypedTool, .getters = kTypedToolGetters, .methods = kTypedToolMethods);

}  // namespace

}  // namespace drovik::py
