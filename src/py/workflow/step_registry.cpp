/*
 * Shows the engine's step registrations, step builders and step outputs to Python through three
 * classes and three module functions. The registry class holds no data used here: its methods and
 * the module functions ask the core registry through the same two helpers, `step_ids` and
 * `has_step_builder`, so both routes give the same answers. Those helpers give up the interpreter
 * lock around the core call and take it back before touching Python objects. Step outputs come
 * from static factories that check their arguments before an object is made. The stub tables near
 * the end restate the bindings' names, parameters and docs, so the two must be changed together.
 */
#include "py/workflow/step_registry.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/event.hpp"
#include "core/event_registry.hpp"
#include "core/step_registry.hpp"
#include "py/helper_module.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"
#include "py/workflow/events.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

using llmtypes::add_module_function;

// ---- argument conversion ------------------------------------------------------------------------------

[[noreturn]] void arg_error(const char* arg, const std::string& why) {
  // The message is formatted into the Python error at once, so `why` may be a temporary. The error
  // has to be set before the throw, because `nb::python_error` picks up the pending one.
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", arg, why.c_str());
  throw nb::python_error();
}

std::string not_instance(nb::handle obj, const char* expected) {
  // An int passed as `step_id` gives "'int' object is not an instance of 'str'", and `arg_error`
  // puts "argument 'step_id': " in front of it.
  return std::string("'") + _PyType_Name(Py_TYPE(obj.ptr())) + "' object is not an instance of '" + expected + "'";
}

// Turns a Python str into an owned UTF-8 string; `arg` is used only in the error text. The
// bindings mark their arguments `.none()`, so None also ends here, as a TypeError that names the
// argument.
std::string step_registry_text_arg(nb::handle h, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) arg_error(arg, not_instance(h, "str"));
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, hence the copy below. Taking the length keeps embedded
  // NUL characters: "a\0b" stays three bytes. A str with a lone surrogate has no UTF-8 form, and
  // Python's own encoding error is passed on.
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

// "[\"a\", \"b\"]": every name quoted with the usual escapes.
std::string quoted_names(const std::vector<std::string_view>& names) {
  // An empty list gives "[]"; the separator goes before every name but the first.
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_quote(names[i]);
  }
  return out + "]";
}

// Needs the interpreter lock. Each name is copied into a new str with its explicit length, since a
// view need not end in a NUL.
nb::list name_list(const std::vector<std::string_view>& names) {
  nb::list out;
  for (std::string_view n : names) out.append(nb::str(n.data(), n.size()));
  return out;
}

// ---- the engine registry ------------------------------------------------------------------------------

nb::list step_ids() {
  // Declared outside the block so that the views outlive it. The lock is held again at the closing
  // brace, before `name_list` creates Python objects.
  std::vector<std::string_view> ids;
  {
    nb::gil_scoped_release unlocked;  // the registry's locks are never taken with the interpreter lock needed
    ids = core::registered_step_ids();
  }
  return name_list(ids);
}

// `id` is a C++ string, not a view into a Python object, so it can be read while the interpreter
// lock is released.
bool has_step_builder(const std::string& id) {
  // Living outside the block, the registration is destroyed with the interpreter lock held again,
  // which matters for a handler that owns Python references.
  std::optional<core::StepRegistration> found;
  {
    nb::gil_scoped_release unlocked;
    found = core::lookup_step_builder(id);
  }
  return found.has_value();  // the fresh registration is dropped: only its presence is reported
}

// ---- StepRegistration ---------------------------------------------------------------------------------

const core::StepRegistration& reg_of(const PyStepRegistration& r) { return *r.reg; }

// No `__init__` is bound here; objects come from `make_step_registration_object`. The list getters
// build a new list on each read, so changing a returned list leaves the registration as it was.
void define_step_registration(nb_class_t<PyStepRegistration>& cls) {
  cls.def_prop_ro("name", [](const PyStepRegistration& r) { return reg_of(r).name; }, "The step name.");
  cls.def_prop_ro("accepts", [](const PyStepRegistration& r) { return name_list(reg_of(r).accepts); },
                  "The event type names that trigger the step, in registration order.");
  cls.def_prop_ro("emits", [](const PyStepRegistration& r) { return name_list(reg_of(r).emits); },
                  "The event type names the step declares it emits (informational).");
  cls.def_prop_ro("max_concurrency", [](const PyStepRegistration& r) { return reg_of(r).max_concurrency; },
                  "The most concurrent invocations; 0 means unlimited.");
  cls.def("__repr__", [](const PyStepRegistration& r) {
    const auto& s = reg_of(r);
    // A step "a" that accepts "x" and "y", emits nothing and has no limit reads
    // StepRegistration(name="a", accepts=["x", "y"], emits=[], max_concurrency=0).
    return "StepRegistration(name=" + core::debug_quote(s.name) + ", accepts=" + quoted_names(s.accepts) +
           ", emits=" + quoted_names(s.emits) + ", max_concurrency=" + std::to_string(s.max_concurrency) + ")";
  });
}

constexpr ClassDef<PyStepRegistration> kStepRegistrationDef{
    .doc = "A registered workflow step, for introspection: its name, the event types it accepts and emits, and\n"
           "its concurrency limit.\n\n"
           "Read-only: the step's handler is not exposed; every other field is readable.",
    .subclassable = false,
    .define = &define_step_registration};

// ---- StepDeserializerRegistry -------------------------------------------------------------------------

void define_step_deserializer_registry(nb_class_t<PyStepDeserializerRegistry>& cls) {
  // The instance's memory is already allocated when `__init__` runs, so the object is constructed
  // in place.
  cls.def("__init__", [](PyStepDeserializerRegistry* self) { new (self) PyStepDeserializerRegistry{}; });
  cls.def(
      "step_ids", [](const PyStepDeserializerRegistry&) { return step_ids(); },
      DROVIK_DOC("step_ids($self)", "Every registered step id, in no particular order."));
  // An ordinary method called `len`, not `__len__`. It counts by building the whole id list, and
  // each call takes a new snapshot, so a step registered between two calls can make `len()` and
  // `step_ids()` disagree.
  cls.def(
      "len", [](const PyStepDeserializerRegistry&) { return nb::len(step_ids()); },
      DROVIK_DOC("len($self)", "The number of registered step ids."));
  cls.def(
      "is_empty", [](const PyStepDeserializerRegistry&) { return nb::len(step_ids()) == 0; },
      DROVIK_DOC("is_empty($self)", "Whether no step id is registered."));
  cls.def(
      "contains",
      [](const PyStepDeserializerRegistry&, nb::handle step_id) {
        // The argument is converted first, while the interpreter lock is still held;
        // `has_step_builder` then releases it for the lookup.
        return has_step_builder(step_registry_text_arg(step_id, "step_id"));
      },
      nb::arg("step_id").none(),
      DROVIK_DOC("contains($self, step_id)", "Whether a step builder is registered under `step_id`."));
  cls.def("__repr__", [](const PyStepDeserializerRegistry&) {
    return "StepDeserializerRegistry(len=" + std::to_string(nb::len(step_ids())) + ")";
  });
}

constexpr ClassDef<PyStepDeserializerRegistry> kStepDeserializerRegistryDef{
    .doc = DROVIK_DOC("StepDeserializerRegistry()",
                      "A view of the process-wide registry of native step builders, by step id.\n\n"
                      "Every instance shows the same registry. Python code can inspect it but not add to it."),
    .subclassable = false,
    .define = &define_step_deserializer_registry};

// ---- StepOutput ---------------------------------------------------------------------------------------

const char* kind_name(PyStepOutput::Kind k) {
  switch (k) {
    case PyStepOutput::Kind::Single: return "single";
    case PyStepOutput::Kind::Multiple: return "multiple";
    case PyStepOutput::Kind::None: return "none";
  }
  // Reached only by a value outside the three enumerators. Without a `default` label, a compiler
  // that checks switches can still point out a kind added later.
  return "none";
}

bool is_event(nb::handle obj) { return is_instance<PyEvent>(obj); }

nb::object output_single(nb::handle event) {
  // `arg_error` does not return, so the code below runs only with an Event.
  if (!is_event(event)) arg_error("event", not_instance(event, "Event"));
  PyStepOutput out;
  out.kind = PyStepOutput::Kind::Single;
  // The handle is merely borrowed from the caller; taking a reference keeps the event alive as
  // long as the output, and `events()` later hands back that same object.
  out.events.push_back(nb::borrow(event));
  return make_instance<PyStepOutput>(std::move(out));
}

// The kind follows the factory called, not the number of items: a list of one event stays
// "multiple", and an empty list gives a "multiple" output with no events.
nb::object output_multiple(nb::handle events) {
  // A text is a sequence of characters, never of events.
  if (PyUnicode_Check(events.ptr())) arg_error("events", "a str is not a sequence of Event objects");
  // Lists and tuples pass; sets, dicts and generators are refused. A bytes object passes too, but
  // its items are ints, so b"ab" fails at the first item in the loop.
  if (!PySequence_Check(events.ptr())) arg_error("events", not_instance(events, "Sequence"));
  PyStepOutput out;
  out.kind = PyStepOutput::Kind::Multiple;
  // The length only sizes the reservation. The loop takes whatever the iterator yields, so a wrong
  // hint costs at most some memory or a regrowth.
  Py_ssize_t hint = PyObject_LengthHint(events.ptr(), 0);
  if (hint < 0) {
    // A length method that raises leaves its error pending. It must be cleared, or the
    // `PyErr_Occurred` check after the loop would take it for a failed iteration.
    PyErr_Clear();
  } else {
    out.events.reserve(static_cast<std::size_t>(hint));
  }
  nb::object it = nb::steal(PyObject_GetIter(events.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    // `PyIter_Next` returns a new reference; owning it here means it is released even when the
    // check below throws.
    nb::object item = nb::steal(raw);
    // The first wrong item ends the call and the events gathered so far are dropped, so no partial
    // output reaches Python. [event, 3] fails with "every item must be an Event: 'int' object is
    // not an instance of 'Event'".
    if (!is_event(item)) arg_error("events", "every item must be an Event: " + not_instance(item, "Event"));
    out.events.push_back(std::move(item));
  }
  // A null from `PyIter_Next` means either the end or an exception raised by the iterator; only
  // the pending error tells them apart.
  if (PyErr_Occurred()) throw nb::python_error();
  return make_instance<PyStepOutput>(std::move(out));
}

void define_step_output(nb_class_t<PyStepOutput>& cls) {
  // Relies on a default-constructed `PyStepOutput` having kind None and no events.
  cls.def_static(
      "none", []() { return make_instance<PyStepOutput>(PyStepOutput{}); },
      DROVIK_DOC("none()", "An output without events."));
  cls.def_static("single", &output_single, nb::arg("event").none(),
                 DROVIK_DOC("single(event)", "An output of exactly one Event."));
  cls.def_static("multiple", &output_multiple, nb::arg("events").none(),
                 DROVIK_DOC("multiple(events)", "An output of a sequence of Event objects, kept in order."));
  cls.def_prop_ro("kind", [](const PyStepOutput& o) { return kind_name(o.kind); },
                  "The kind: \"single\", \"multiple\" or \"none\".");
  // Looks at the kind and not at the count: for `multiple([])` this is False although `events()`
  // is empty.
  cls.def(
      "is_none", [](const PyStepOutput& o) { return o.kind == PyStepOutput::Kind::None; },
      DROVIK_DOC("is_none($self)", "Whether the output carries no events by kind."));
  cls.def(
      "events",
      [](const PyStepOutput& o) {
        nb::list out;
        for (const nb::object& e : o.events) out.append(e);
        return out;
      },
      DROVIK_DOC("events($self)", "A new list of the carried Event objects (the same objects)."));
  // An output made by `multiple` from two events reads StepOutput(kind=multiple, count=2), with
  // the kind unquoted.
  cls.def("__repr__", [](const PyStepOutput& o) {
    return std::string("StepOutput(kind=") + kind_name(o.kind) + ", count=" + std::to_string(o.events.size()) + ")";
  });
}

constexpr ClassDef<PyStepOutput> kStepOutputDef{
    .doc = "What a step produces: one event, several events, or none.\n\n"
           "Three variants: `Single` (one event, routed normally), `Multiple` (every entry dispatched) and "
           "`None` (no downstream events); built by `StepOutput.single`, `StepOutput.multiple` and "
           "`StepOutput.none`.",
    .subclassable = false,
    .define = &define_step_output};

// ---- module functions ---------------------------------------------------------------------------------

[[noreturn]] void py_register_step_builder(nb::handle step_id, nb::handle /*builder*/) {
  (void)step_registry_text_arg(step_id, "_step_id");
  // The id has been checked by now, so a non-str id raises TypeError and any valid str ends here.
  // The builder argument is never looked at.
  PyErr_SetString(PyExc_NotImplementedError,
                  "register_step_builder from Python is not yet supported -- the core registry requires a "
                  "`fn() -> StepRegistration` pointer, which cannot be constructed from a Python callable. "
                  "Register step builders from native code instead.");
  throw nb::python_error();
}

// Uses the same conversion and lookup as the registry's `contains`, so results and errors match.
bool py_lookup_step_builder(nb::handle step_id) { return has_step_builder(step_registry_text_arg(step_id, "step_id")); }

// The underscored argument names are what Python callers write as keywords;
// `kStepRegistryRegisterParams` has to list the same ones.
int add_register_step_builder(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_register_step_builder, nb::arg("_step_id").none(), nb::arg("_builder").none(),
      DROVIK_DOC("register_step_builder(_step_id, _builder)",
                 "Always raises NotImplementedError: step builders are native functions and are "
                 "registered from native code."));
}
int add_lookup_step_builder(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_lookup_step_builder, nb::arg("step_id").none(),
                             DROVIK_DOC("lookup_step_builder(step_id)",
                                        "Whether a step builder is registered under `step_id`."));
}
int add_registered_step_ids(PyObject* m, const char* name) {
  return add_module_function(
      m, name, []() { return step_ids(); },
      DROVIK_DOC("registered_step_ids()", "Every registered step id, in no particular order."));
}

// ---- private helper for the tests: a registration made natively, shown to Python -----------------------

nb::object helper_step_registration(const std::string& name, const std::vector<std::string>& accepts,
                                    const std::vector<std::string>& emits, std::size_t max_concurrency) {
  // The registration holds views, not strings, while `accepts` and `emits` belong to the caller.
  // Interning gives the views storage that outlasts this call.
  std::vector<std::string_view> a, e;
  for (const auto& s : accepts) a.push_back(core::intern_event_type(s));
  for (const auto& s : emits) e.push_back(core::intern_event_type(s));
  // A handler that ignores its event and finishes at once without output. The lambda captures
  // nothing, so its coroutine does not depend on the closure staying alive.
  core::StepFn fn = [](core::BoxedEvent, core::Context) -> rt::Task<core::StepResult> {
    co_return core::StepOutput::none();
  };
  auto reg = core::StepRegistration::create(name, std::move(a), std::move(e), std::move(fn), max_concurrency);
  // A registration the engine rejects becomes a ValueError with the engine's own text; `*reg` may
  // be moved from only after this check.
  if (!reg) throw nb::value_error(reg.error().display().c_str());
  return make_step_registration_object(std::make_shared<const core::StepRegistration>(std::move(*reg)));
}

int add_step_registration_helper(PyObject* m, const char* name) {
  // Leaving out `max_concurrency` gives 0, which means unlimited.
  return add_helper_function(m, name, &helper_step_registration, nb::arg("name"), nb::arg("accepts"),
                             nb::arg("emits"), nb::arg("max_concurrency") = 0);
}

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kStepRegistryEventStub = &stub_class_type<PyEvent>;
constexpr StubTypeFn kStepOutputStub = &stub_class_type<PyStepOutput>;
// Being constexpr, these function pointers can be stored in the tables below and also serve as
// template arguments, as `stub_list<kStepRegistryEventStub>` does.
constexpr StubTypeFn kStepRegistryStrList = &stub_list<stub_str>;
constexpr ParameterStub kStepIdParams[] = {{"step_id", ParamKind::PositionalOrKeyword, stub_str}};
// Order and names follow the `nb::arg` list in `add_register_step_builder`; a mismatch would make
// the stubs promise keywords the function does not take.
constexpr ParameterStub kStepRegistryRegisterParams[] = {{"_step_id", ParamKind::PositionalOrKeyword, stub_str},
                                             {"_builder", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kSingleParams[] = {{"event", ParamKind::PositionalOrKeyword, kStepRegistryEventStub}};
constexpr ParameterStub kMultipleParams[] = {
    {"events", ParamKind::PositionalOrKeyword, &stub_sequence<kStepRegistryEventStub>}};

// One entry for each property bound in `define_step_registration`, with the same doc text.
constexpr MemberStub kRegistrationGetters[] = {
    {"name", stub_str, "The step name."},
    {"accepts", kStepRegistryStrList, "The event type names that trigger the step, in registration order."},
    {"emits", kStepRegistryStrList, "The event type names the step declares it emits (informational)."},
    {"max_concurrency", stub_int, "The most concurrent invocations; 0 means unlimited."}};
DROVIK_STUB_METHOD_BLOCK(PyStepRegistration, .getters = kRegistrationGetters);

// The constructor is listed as `__new__` although the binding defines `__init__`; it has no return
// type or doc of its own. The bound `__repr__` has no entry.
constexpr MethodStub kStepRegistryRegistryMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"step_ids", {}, kStepRegistryStrList, "Every registered step id, in no particular order."},
    {"len", {}, stub_int, "The number of registered step ids."},
    {"is_empty", {}, stub_bool, "Whether no step id is registered."},
    {"contains", kStepIdParams, stub_bool, "Whether a step builder is registered under `step_id`."}};
DROVIK_STUB_METHOD_BLOCK(PyStepDeserializerRegistry, .methods = kStepRegistryRegistryMethods);

constexpr MemberStub kOutputGetters[] = {{"kind", stub_str, "The kind: \"single\", \"multiple\" or \"none\"."}};
// The three factories are bound with `def_static` and so need `MethodKind::Static` here; the two
// instance methods leave the kind at its default.
constexpr MethodStub kOutputMethods[] = {
    {"none", {}, kStepOutputStub, "An output without events.", MethodKind::Static},
    {"single", kSingleParams, kStepOutputStub, "An output of exactly one Event.", MethodKind::Static},
    {"multiple", kMultipleParams, kStepOutputStub, "An output of a sequence of Event objects, kept in order.",
     MethodKind::Static},
    {"is_none", {}, stub_bool, "Whether the output carries no events by kind."},
    {"events", {}, &stub_list<kStepRegistryEventStub>, "A new list of the carried Event objects (the same objects)."}};
DROVIK_STUB_METHOD_BLOCK(PyStepOutput, .getters = kOutputGetters, .methods = kOutputMethods);

DROVIK_STUB_FUNCTION(.name = "register_step_builder", .params = kStepRegistryRegisterParams, .ret = stub_none,
                     .doc = "Always raises NotImplementedError: step builders are native functions and are "
                            "registered from native code.");
DROVIK_STUB_FUNCTION(.name = "lookup_step_builder", .params = kStepIdParams, .ret = stub_bool,
                     .doc = "Whether a step builder is registered under `step_id`.");
DROVIK_STUB_FUNCTION(.name = "registered_step_ids", .ret = kStepRegistryStrList,
                     .doc = "Every registered step id, in no particular order.");

}  // namespace

// These items stand outside the unnamed namespace but can still name its constants and functions,
// which are visible to the end of the file.
DROVIK_PY_CLASS(PyStepDeserializerRegistry, kStepDeserializerRegistryDef);
DROVIK_PY_CLASS(PyStepOutput, kStepOutputDef);
DROVIK_PY_CLASS(PyStepRegistration, kStepRegistrationDef);
DROVIK_MODULE_ITEM("register_step_builder", add_register_step_builder);
DROVIK_MODULE_ITEM("lookup_step_builder", add_lookup_step_builder);
DROVIK_MODULE_ITEM("registered_step_ids", add_registered_step_ids);
DROVIK_HELPER_ITEM("step_registration", &add_step_registration_helper);

// `reg` must not be null, because every getter dereferences it through `reg_of` without a check.
// The Python object shares ownership, so the registration lives at least as long as the object
// does.
nb::object make_step_registration_object(std::shared_ptr<const core::StepRegistration> reg) {
  return make_instance<PyStepRegistration>(PyStepRegistration{std::move(reg)});
}

}  // namespace drovik::py
