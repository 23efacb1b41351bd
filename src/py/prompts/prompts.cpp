// The Python prompt classes: TemplateRole, PromptTemplate, PromptRegistry and PromptFile. Templates go in and
// out by copy; rendering is plain text substitution and never evaluates anything.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <string>
#include <vector>

#include "prompts/registry.hpp"
#include "py/convert.hpp"
#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/enum.hpp"
#include "py/errors.hpp"
#include "py/llm/types.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace pr = drovik::prompts;

// The order of `members` carries meaning: `template_init` casts a member's index straight to
// `pr::TemplateRole`, and the `role` getter casts the value back. Index 1, "User", becomes the
// role with value 1, so this list and that enum must stay in the same order.
struct TemplateRoleEnum {
  static constexpr char name[] = "TemplateRole";
  static constexpr const char* doc =
      "The role for a prompt template.\n\nIt maps to the chat role of the message produced when the template is "
      "rendered.";
  static constexpr std::array<const char*, 3> members{"System", "User", "Assistant"};
};

// Holds the template by value, so each Python object owns its copy. Python gets getters but no
// setters, which leaves the text and the variable list derived from it in step.
struct PyPromptTemplate {
  pr::PromptTemplate t;
};
struct PyPromptRegistry {
  // Reads hold a shared borrow and register an exclusive one, so that a registration made from inside another
  // call (a path object's __fspath__ during to_file) is refused instead of changing what that call reads.
  Borrowed<pr::PromptRegistry> r;

  PyPromptRegistry() = default;
  explicit PyPromptRegistry(pr::PromptRegistry reg) : r(std::move(reg)) {}
  // Moves just the registry value and starts a new borrow state around it. Since `unchecked()`
  // goes past the borrow check, the source must have no borrow outstanding when it is moved from.
  PyPromptRegistry(PyPromptRegistry&& o) noexcept : r(std::move(o.r.unchecked())) {}
};

struct PyPromptFile {
  pr::PromptFile f;
};

template <>
struct ClassInfo<PyPromptTemplate> : ClassInfoDefaults {
  static constexpr const char* name = "PromptTemplate";
};
template <>
struct ClassInfo<PyPromptRegistry> : ClassInfoDefaults {
  static constexpr const char* name = "PromptRegistry";
};
template <>
struct ClassInfo<PyPromptFile> : ClassInfoDefaults {
  static constexpr const char* name = "PromptFile";
};

namespace {

// Sets the Python error first and then throws, because `nb::python_error` picks up the error that
// is pending at that moment. `why` is passed as a C string, so its text ends at the first NUL.
[[noreturn]] void type_error(const char* arg, const std::string& why) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", arg, why.c_str());
  throw nb::python_error();
}

// Expects a str. The buffer belongs to the str object, so it is copied, with its explicit length
// so that embedded NULs survive. A str with a lone surrogate has no UTF-8 form and raises here.
std::string utf8(nb::handle h) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

// Accepts str and its subclasses. The bindings let None through to this check, so None is refused
// with the same wording as any other wrong type: 5 for `template` gives "argument 'template':
// 'int' object is not an instance of 'str'".
std::string prompts_str_arg(nb::handle h, const char* arg) {
  if (!PyUnicode_Check(h.ptr()))
    type_error(arg, std::string("'") + _PyType_Name(Py_TYPE(h.ptr())) + "' object is not an instance of 'str'");
  return utf8(h);
}

// Only None counts as absent; an empty str comes back as a present, empty value.
std::optional<std::string> prompts_opt_str_arg(nb::handle h, const char* arg) {
  if (h.is_none()) return std::nullopt;
  return prompts_str_arg(h, arg);
}

[[noreturn]] void raise_prompt(const pr::PromptError& e) {
  std::move(area_error(ExcClass::PromptError, e.display())).restore();
  throw nb::python_error();
}

// A str or an os.PathLike whose path is a str, in the file-system encoding.
std::string prompts_path_arg(nb::handle h) {
  // Checked up front so that the error names the argument. bytes has no `__fspath__` and is turned
  // away here, although `PyOS_FSPath` alone would accept it.
  if (!PyUnicode_Check(h.ptr()) && !PyObject_HasAttrString(h.ptr(), "__fspath__"))
    type_error("path", std::string("expected str or os.PathLike, not '") + _PyType_Name(Py_TYPE(h.ptr())) + "'");
  // A str comes back as it is; for other objects this runs their `__fspath__`, which is arbitrary
  // Python code and may call back into this module.
  nb::object p = nb::steal(PyOS_FSPath(h.ptr()));
  if (!p.is_valid()) throw nb::python_error();
  // `__fspath__` may also return bytes, as an `os.DirEntry` from scanning a bytes path does, so
  // the result needs its own check.
  if (!PyUnicode_Check(p.ptr())) type_error("path", "the path must be a str, not bytes");
  return fs_path_bytes(p);
}

// Copies the keywords into plain strings, so that rendering touches no Python objects. A null or
// None `kwargs` gives an empty set of variables; the first value that is not a str ends the
// conversion with a TypeError.
pr::Variables variables_from_kwargs(nb::handle kwargs) {
  pr::Variables vars;
  if (!kwargs.is_valid() || kwargs.is_none()) return vars;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // `key` and `value` are borrowed from the dict, and `PyDict_Next` requires that the dict keep
  // its size during the walk, so the loop body must not add or remove entries.
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    const std::string k = utf8(key);
    if (!PyUnicode_Check(value)) {
      std::string tname = "unknown";
      nb::object n = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
      if (n.is_valid() && PyUnicode_Check(n.ptr())) tname = utf8(n);
      // A failed `__name__` lookup leaves an error pending. It is dropped so that the calls below
      // start clean, and the message then says "unknown".
      PyErr_Clear();
      // Built whole, so that a key holding a NUL character is named in full.
      const std::string text = "variable '" + k + "' must be a string, got " + tname;
      nb::object msg = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      // If the message could not be built, the error from that failure is still pending, so the
      // throw below has an exception to carry in both cases.
      if (msg.is_valid()) PyErr_SetObject(PyExc_TypeError, msg.ptr());
      throw nb::python_error();
    }
    vars[k] = utf8(value);
  }
  return vars;
}

// The result must be tested before it is dereferenced: a failure becomes a Python PromptError, and
// only a success is moved into a chat message object.
nb::object message_or_raise(pr::PromptResult<llm::ChatMessage> m) {
  if (!m) raise_prompt(m.error());
  return chat_message_to_py(std::move(*m));
}

// Takes its argument by value, so passing a template that lives in a registry or file copies it,
// and the Python object does not depend on its source.
nb::object template_obj(pr::PromptTemplate t) { return make_instance<PyPromptTemplate>(PyPromptTemplate{std::move(t)}); }

// Builds a new list on each call, so a caller who edits it changes nothing in the C++ object.
// Passing the size keeps embedded NULs.
nb::list prompts_str_list(const std::vector<std::string>& v) {
  nb::list out;
  for (const auto& s : v) out.append(nb::str(s.data(), s.size()));
  return out;
}

// ---- PromptTemplate ---------------------------------------------------------------------------------

void template_init(PyPromptTemplate* self, nb::handle text, nb::handle role, nb::handle name, nb::handle description,
                   nb::handle version) {
  // Everything is assembled in a local and `self` is constructed last, so an argument that fails
  // its check leaves no half-built object behind.
  pr::PromptTemplate t;
  t.template_text = prompts_str_arg(text, "template");
  // None keeps the role that a default-constructed `pr::PromptTemplate` has; the same holds for
  // `name` and `version` below.
  if (!role.is_none()) {
    auto idx = enum_index<TemplateRoleEnum>(role);
    if (!idx) type_error("role", std::string("'") + _PyType_Name(Py_TYPE(role.ptr())) + "' object is not an instance of 'TemplateRole'");
    t.role = static_cast<pr::TemplateRole>(*idx);
  }
  if (auto n = prompts_opt_str_arg(name, "name")) t.name = *n;
  // Assigned without a test, unlike its neighbours, because the field is itself optional: None
  // stays None and an empty str stays an empty str.
  t.description = prompts_opt_str_arg(description, "description");
  if (auto v = prompts_opt_str_arg(version, "version")) t.version = *v;
  // Has to follow the assignment of `template_text`, from which the variable list is computed.
  t.refresh_variables();
  // nanobind hands `__init__` raw storage, so the object is created in place; plain assignment
  // would act on an object that does not exist yet.
  new (self) PyPromptTemplate{std::move(t)};
}

void define_template(nb_class_t<PyPromptTemplate>& cls) {
  // `.none()` lets None past nanobind's own argument check, so `template_init` decides what it
  // means: an error for `template`, the default for the others. Everything after `template` is
  // keyword-only.
  cls.def("__init__", &template_init, nb::arg("template").none(), nb::kw_only(), nb::arg("role").none() = nb::none(),
          nb::arg("name").none() = nb::none(), nb::arg("description").none() = nb::none(),
          nb::arg("version").none() = nb::none());
  cls.def_prop_ro("template", [](const PyPromptTemplate& s) { return s.t.template_text; }, "The raw template string.");
  cls.def_prop_ro("role", [](const PyPromptTemplate& s) { return enum_member<TemplateRoleEnum>(static_cast<std::uint8_t>(s.t.role)); },
                  "The chat role.");
  cls.def_prop_ro("name", [](const PyPromptTemplate& s) { return s.t.name; }, "The template name.");
  // The return type is spelled out because one branch yields a str and the other None.
  cls.def_prop_ro("description", [](const PyPromptTemplate& s) -> nb::object {
    return s.t.description ? nb::object(nb::str(s.t.description->data(), s.t.description->size())) : nb::none();
  }, "The optional description.");
  cls.def_prop_ro("version", [](const PyPromptTemplate& s) { return s.t.version; }, "The version string.");
  cls.def_prop_ro("variables", [](const PyPromptTemplate& s) { return prompts_str_list(s.t.variables); },
                  "The sorted list of variable names in this template.");
  // Values are converted before rendering starts, so a value that is not a str raises TypeError,
  // while a failure reported by `render` itself raises PromptError.
  cls.def(
      "render",
      // No parameter names: every keyword is a variable, also one called "self".
      [](const PyPromptTemplate& s, nb::kwargs kw) { return message_or_raise(s.t.render(variables_from_kwargs(kw))); },
      DROVIK_DOC("render($self, **variables)", "Render the template into a ChatMessage (every value a str)."));
  cls.def("__repr__", [](const PyPromptTemplate& s) {
    return "PromptTemplate(name='" + s.t.name + "', role='" + std::string(pr::role_text(s.t.role)) + "', version='" +
           s.t.version + "')";
  });
}

constexpr ClassDef<PyPromptTemplate> kTemplateDef{
    .doc = DROVIK_DOC("PromptTemplate(template, *, role=None, name=None, description=None, version=None)",
                      "A message template with {{variable}} placeholders."),
    .define = &define_template};

// ---- PromptRegistry ---------------------------------------------------------------------------------

void define_registry(nb_class_t<PyPromptRegistry>& cls) {
  cls.def(nb::init<>());
  cls.def(
      "register",
      [](PyPromptRegistry& r, nb::handle name, nb::handle tmpl) {
        // Taken before the arguments are examined and held until the function ends, so a call made
        // while a read is in progress is refused whatever its arguments are.
        auto held = r.r.borrow_mut();
        std::string n = prompts_str_arg(name, "name");
        if (!is_instance<PyPromptTemplate>(tmpl)) type_error("template", "expected a PromptTemplate");
        // The rename is applied to a copy. Registering a template named "a" under "b" stores one
        // named "b", while the caller's object still reads "a".
        pr::PromptTemplate copy = nb::cast<const PyPromptTemplate&>(tmpl).t;
        copy.name = std::move(n);
        held->register_template(std::move(copy));
      },
      nb::arg("name").none(), nb::arg("template").none(),
      DROVIK_DOC("register($self, name, template)", "Register a copy of `template` under `name`."));
  cls.def(
      "get",
      [](const PyPromptRegistry& r, nb::handle name) -> nb::object {
        auto held = r.r.borrow();
        // `t` points into the registry, so `held` must live until `template_obj` has made its
        // copy. An unknown name gives a null pointer, returned as None.
        const pr::PromptTemplate* t = held->latest(prompts_str_arg(name, "name"));
        return t ? template_obj(*t) : nb::none();
      },
      nb::arg("name").none(), DROVIK_DOC("get($self, name)", "The latest version of a name, or None."));
  cls.def(
      "render",
      // `name` by position or keyword; every other keyword is a variable, also one called "self".
      [](const PyPromptRegistry& r, nb::args args, nb::kwargs kw) {
        // `args` does not include the registry itself, hence the added one: two positional
        // arguments are reported as "takes 2 positional arguments but 3 were given".
        if (args.size() > 1)
          throw nb::type_error(("render() takes 2 positional arguments but " +
                                std::to_string(args.size() + 1) + " were given")
                                   .c_str());
        nb::object name;
        // `name` always selects the template here, so it cannot also be a variable: `render("x",
        // name="y")` is refused. `PromptTemplate.render` has no such reserved keyword.
        if (PyObject* keyed = PyDict_GetItemString(kw.ptr(), "name")) {  // borrowed
          if (args.size() == 1) throw nb::type_error("render() got multiple values for argument 'name'");
          // Takes its own reference, since deleting the entry below drops the one held by the
          // copied dict.
          name = nb::borrow(keyed);
          // The entry is removed from a copy, leaving the received dict untouched. Without the
          // removal the template's name would also be passed on as a variable.
          kw = nb::steal<nb::kwargs>(PyDict_Copy(kw.ptr()));
          if (!kw.is_valid() || PyDict_DelItemString(kw.ptr(), "name") < 0) throw nb::python_error();
        } else if (args.size() == 1) {
          name = args[0];
        } else {
          throw nb::type_error("render() missing 1 required positional argument: 'name'");
        }
        auto held = r.r.borrow();
        // Variables are converted before `name` is checked, so `render(5, x=1)` complains about
        // `x` and not about the name.
        auto vars = variables_from_kwargs(kw);
        return message_or_raise(held->render(prompts_str_arg(name, "name"), vars));
      },
      DROVIK_DOC("render($self, name, **variables)", "Render the latest version of a name."));
  cls.def("list", [](const PyPromptRegistry& r) {
            // The temporary borrow lasts until the end of the full expression, so it covers the
            // copying of the names into the Python list.
            return prompts_str_list(r.r.borrow()->names());
          },
          DROVIK_DOC("list($self)", "The registered names, sorted."));
  cls.def_static(
      "from_file",
      [](nb::handle path) {
        // The path is converted first, so a bad argument raises TypeError before any loading
        // begins. No borrow is needed, as the new registry is not yet visible to Python.
        auto r = pr::PromptRegistry::load_file(prompts_path_arg(path));
        if (!r) raise_prompt(r.error());
        return make_instance<PyPromptRegistry>(PyPromptRegistry{std::move(*r)});
      },
      nb::arg("path").none(), DROVIK_DOC("from_file(path)", "Load a YAML or JSON prompt file."));
  cls.def_static(
      "from_dir",
      [](nb::handle path) {
        auto r = pr::PromptRegistry::load_dir(prompts_path_arg(path));
        if (!r) raise_prompt(r.error());
        return make_instance<PyPromptRegistry>(PyPromptRegistry{std::move(*r)});
      },
      nb::arg("path").none(), DROVIK_DOC("from_dir(path)", "Load every prompt file directly in a directory."));
  cls.def(
      "to_file",
      [](const PyPromptRegistry& r, nb::handle path) {
        auto held = r.r.borrow();  // also while the path is converted, which may run its __fspath__
        auto st = held->save_file(prompts_path_arg(path));
        // A failed save raises PromptError; a path of the wrong type has already raised TypeError
        // before `save_file` is entered.
        if (!st) raise_prompt(st.error());
      },
      nb::arg("path").none(), DROVIK_DOC("to_file($self, path)", "Write every template to a YAML or JSON file."));
  cls.def("__repr__", [](const PyPromptRegistry& r) {
    return "PromptRegistry(templates=" + std::to_string(r.r.borrow()->size()) + ")";
  });
}

constexpr ClassDef<PyPromptRegistry> kRegistryDef{
    .doc = DROVIK_DOC("PromptRegistry()", "Prompt templates by name and version; the greatest version is the latest."),
    .define = &define_registry};

// ---- PromptFile -------------------------------------------------------------------------------------

void file_init(PyPromptFile* self, nb::handle prompts) {
  // As in `template_init`, the value is completed in a local first, so one bad item means no
  // object at all.
  pr::PromptFile f;
  if (!prompts.is_none()) {
    // Other iterables, such as a generator or a str, are refused. None gives an empty file.
    if (!PyList_Check(prompts.ptr()) && !PyTuple_Check(prompts.ptr()))
      type_error("prompts", "expected a list of PromptTemplate");
    // For a list or tuple this returns the same object with a new reference, which keeps it alive
    // while the loop uses borrowed items.
    nb::object seq = nb::steal(PySequence_Fast(prompts.ptr(), "prompts"));
    if (!seq.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
      nb::handle item(PySequence_Fast_GET_ITEM(seq.ptr(), i));
      if (!is_instance<PyPromptTemplate>(item)) type_error("prompts", "every item must be a PromptTemplate");
      // Stores a copy, in the order given; the same template listed twice is kept twice.
      f.prompts.push_back(nb::cast<const PyPromptTemplate&>(item).t);
    }
  }
  new (self) PyPromptFile{std::move(f)};
}

void define_file(nb_class_t<PyPromptFile>& cls) {
  cls.def("__init__", &file_init, nb::arg("prompts").none() = nb::none());
  // Returns a new list of copies each time, so appending to `f.prompts` does not change the file
  // object.
  cls.def_prop_ro("prompts", [](const PyPromptFile& f) {
    nb::list out;
    for (const auto& t : f.f.prompts) out.append(template_obj(t));
    return out;
  }, "The prompt templates contained in this file.");
  // Works on the file's own copies; template objects handed out earlier through `prompts` are not
  // affected.
  cls.def("init", [](PyPromptFile& f) { f.f.refresh_variables(); },
          DROVIK_DOC("init($self)", "Recompute the variable list of every template."));
  cls.def("__repr__", [](const PyPromptFile& f) { return "PromptFile(prompts=" + std::to_string(f.f.prompts.size()) + ")"; });
}

constexpr ClassDef<PyPromptFile> kFileDef{
    .doc = DROVIK_DOC("PromptFile(prompts=None)", "The templates of one prompt file."), .define = &define_file};


// ---- stub metadata ----------------------------------------------------------------------------------------

constexpr StubTypeFn kRoleT = &stub_enum_type<TemplateRoleEnum>;
// These constants also serve as template arguments below, as in `stub_optional<kTemplateT>`, so
// they must remain constant expressions.
constexpr StubTypeFn kTemplateT = &stub_class_type<PyPromptTemplate>;
constexpr StubTypeFn kRegistryT = &stub_class_type<PyPromptRegistry>;
constexpr StubTypeFn kPromptsMessageT = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kPromptsOptStr = &stub_optional<stub_str>;

// Repeats by hand the signature bound in `define_template`: names, order, kinds and None defaults.
// A change to one has to be made in the other too.
constexpr ParameterStub kTemplateParams[] = {
    {"template", ParamKind::PositionalOrKeyword, stub_str},
    {"role", ParamKind::KeywordOnly, &stub_optional<kRoleT>, &stub_default_none},
    {"name", ParamKind::KeywordOnly, kPromptsOptStr, &stub_default_none},
    {"description", ParamKind::KeywordOnly, kPromptsOptStr, &stub_default_none},
    {"version", ParamKind::KeywordOnly, kPromptsOptStr, &stub_default_none}};
// For `**variables` the type describes each value, not the dict, which matches the str check in
// `variables_from_kwargs`.
constexpr ParameterStub kVariables[] = {{"variables", ParamKind::VarKeyword, stub_str}};
constexpr MemberStub kTemplateGetters[] = {{"template", stub_str, "The raw template string."},
                                           {"role", kRoleT, "The chat role."},
                                           {"name", stub_str, "The template name."},
                                           {"description", kPromptsOptStr, "The optional description."},
                                           {"version", stub_str, "The version string."},
                                           {"variables", &stub_list<stub_str>, "The sorted list of variable names in this template."}};
constexpr MethodStub kTemplateMethods[] = {{"__new__", kTemplateParams, nullptr, "", MethodKind::Constructor},
                                           {"render", kVariables, kPromptsMessageT, "Render the template into a ChatMessage."}};
DROVIK_STUB_METHOD_BLOCK(PyPromptTemplate, .getters = kTemplateGetters, .methods = kTemplateMethods);

constexpr ParameterStub kPromptsRegisterParams[] = {{"name", ParamKind::PositionalOrKeyword, stub_str},
                                             {"template", ParamKind::PositionalOrKeyword, kTemplateT}};
constexpr ParameterStub kPromptsNameParam[] = {{"name", ParamKind::PositionalOrKeyword, stub_str}};
// The bound `render` takes bare `*args` and `**kwargs` and picks out `name` itself, so the named
// parameter is spelled out here.
constexpr ParameterStub kRenderParams[] = {{"name", ParamKind::PositionalOrKeyword, stub_str},
                                           {"variables", ParamKind::VarKeyword, stub_str}};
// Mirrors `prompts_path_arg`: a str, or a path object whose path is a str, with bytes left out. It
// is a function because parameter entries refer to their type through a function pointer.
StubTypeInfo path_type() { return detail::stub_join("typing.Union[", {stub_str(), stub_text<"os.PathLike[builtins.str]", "os">()}, "]"); }
constexpr ParameterStub kPromptsPathParam[] = {{"path", ParamKind::PositionalOrKeyword, &path_type}};
constexpr MethodStub kRegistryMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"register", kPromptsRegisterParams, stub_none, "Register a copy of `template` under `name`."},
    {"get", kPromptsNameParam, &stub_optional<kTemplateT>, "The latest version of a name, or None."},
    {"render", kRenderParams, kPromptsMessageT, "Render the latest version of a name."},
    {"list", {}, &stub_list<stub_str>, "The registered names, sorted."},
    {"from_file", kPromptsPathParam, kRegistryT, "Load a YAML or JSON prompt file.", MethodKind::Static},
    {"from_dir", kPromptsPathParam, kRegistryT, "Load every prompt file directly in a directory.", MethodKind::Static},
    {"to_file", kPromptsPathParam, stub_none, "Write every template to a YAML or JSON file."}};
DROVIK_STUB_METHOD_BLOCK(PyPromptRegistry, .methods = kRegistryMethods);

constexpr ParameterStub kFileParams[] = {
    {"prompts", ParamKind::PositionalOrKeyword, &stub_optional<&stub_list<kTemplateT>>, &stub_default_none}};
constexpr MemberStub kPromptsFileGetters[] = {{"prompts", &stub_list<kTemplateT>, "The prompt templates contained in this file."}};
constexpr MethodStub kPromptsFileMethods[] = {{"__new__", kFileParams, nullptr, "", MethodKind::Constructor},
                                       {"init", {}, stub_none, "Recompute the variable list of every template."}};
DROVIK_STUB_METHOD_BLOCK(PyPromptFile, .getters = kPromptsFileGetters, .methods = kPromptsFileMethods);

}  // namespace

DROVIK_PY_ENUM(TemplateRoleEnum);
DROVIK_PY_CLASS(PyPromptTemplate, kTemplateDef);
DROVIK_PY_CLASS(PyPromptFile, kFileDef);
DROVIK_PY_CLASS(PyPromptRegistry, kRegistryDef);

}  // namespace drovik::py
