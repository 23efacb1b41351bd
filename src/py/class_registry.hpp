// Binding classes: their once-per-process type objects, their definitions and method blocks registered at load
// time, and the operations that hand instances to Python.
//
// How a class is bound (nanobind underneath):
//
//   // foo.hpp: the C++ object behind the class and its name (visible wherever instances are made or checked)
//   struct PyFoo { Borrowed<FooState> state; };
//   template <> struct drovik::py::ClassInfo<PyFoo> : ClassInfoDefaults {
//     static constexpr const char* name = "Foo";
//     // using Base = PyBar;   // when the Python base is another class of the module
//   };
//
//   // foo.cpp: the definition, registered at load time
//   void define_foo(nb_class_t<PyFoo>& cls) { cls.def(nb::init<>()); cls.def_prop_ro("x", ...); }
//   constexpr ClassDef<PyFoo> kFooDef{
//       .doc = DROVIK_DOC("Foo(*, x=None)", "A foo."),   // text signature for classes with a constructor
//       .subclassable = false, .define = &define_foo};
//   DROVIK_PY_CLASS(PyFoo, kFooDef);      // also adds "Foo" to the module when module_order.cpp lists it
//
//   // any other file: a further method block of the same class
//   void define_foo_extra(nb_class_t<PyFoo>& cls) { cls.def("extra", ..., DROVIK_DOC("extra($self)", "...")); }
//   DROVIK_PY_METHODS(PyFoo, define_foo_extra);
//
// What the type gets from the definition: qualified name "builtins.<name>" (or "<module>.<name>" for a class
// with `.module`), so `__module__` reads "builtins"; the docstring (CPython derives `__text_signature__` and
// `__doc__` from a leading "Name(...)\n--\n\n"); final unless `.subclassable` (the interpreter then refuses
// Python subclasses); an instance `__dict__` only with `.instance_dict`; no weak references; instantiation
// refused by the interpreter ("cannot create 'builtins.Foo' instances") when no item defines `__init__` or
// `__new__`; unhashable (`__hash__ = None`) when the class defines `__eq__` without `__hash__`. Classes whose
// Python subclasses bring their own `__init__` construct in `__new__` (`nb::new_`).
//
// Class attributes (enumeration members, text constants) are computed once after the type exists, so a value
// function may create instances of its own class.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <atomic>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "py/registration.hpp"
#include "py/stub_meta.hpp"

// A docstring in the interpreter's internal form: text signature, "--" line, empty line, description.
#define DROVIK_DOC(SIG, DOC) SIG "\n--\n\n" DOC

namespace drovik::py {

namespace nb = nanobind;

// ---- per-class description -------------------------------------------------------------------------------

struct ClassInfoDefaults {
  using Base = void;
};

// Provided once per bound C++ type (a template specialisation): `name` (the Python class name) and, optionally, `Base`.
template <class T>
struct ClassInfo;

namespace detail {
template <class T, class Base = typename ClassInfo<T>::Base>
struct nb_class_of {
  using type = nb::class_<T, Base>;
};
template <class T>
struct nb_class_of<T, void> {
  using type = nb::class_<T>;
};
}  // namespace detail

// The nanobind class object that definitions and method blocks fill in.
template <class T>
using nb_class_t = typename detail::nb_class_of<T>::type;

// A class attribute: its value function returns a new object or throws nb::python_error.
struct ClassAttr {
  const char* name;
  nb::object (*value)();
};

template <class T>
struct ClassDef {
  // Docstring (see DROVIK_DOC); empty for none.
  const char* doc = "";
  // Module the type reports; none gives "builtins".
  const char* module = nullptr;
  bool subclassable = false;
  bool instance_dict = false;
  // Own items: methods, properties, special methods.
  void (*define)(nb_class_t<T>&) = nullptr;
  // Own class attributes, in order.
  std::span<const ClassAttr> attrs{};
  // Slots handed to type creation (terminated by {0, nullptr}); for classes that need C-level slots.
  const PyType_Slot* slots = nullptr;
  // Stub metadata of the fields the definition exposes, and whether equality is part of the definition.
  std::span<const MemberStub> stub_getters{};
  std::span<const MemberStub> stub_setters{};
  bool stub_eq = false;
};

// A further block of methods registered for a class.
template <class T>
struct MethodBlock {
  void (*define)(nb_class_t<T>&);
  std::span<const ClassAttr> attrs{};
  MethodBlock* next = nullptr;
};

template <class Node>
inline void push_node(std::atomic<Node*>& head, Node* node) noexcept {
  Node* cur = head.load(std::memory_order_relaxed);
  do {
    node->next = cur;
  } while (!head.compare_exchange_weak(cur, node, std::memory_order_release, std::memory_order_relaxed));
}

// Registration slots of class T, filled by the load-time constructors.
template <class T>
inline constinit std::atomic<const ClassDef<T>*> g_class_def{nullptr};
template <class T>
inline constinit std::atomic<MethodBlock<T>*> g_method_blocks{nullptr};

// ---- type cells -----------------------------------------------------------------------------------------

// The process-global cell of one class's type object. `ready` is set once the class attributes are stored;
// `created` as soon as the type exists (a re-entrant request on the thread that completes the class gets it).
struct ClassTypeCell {
  std::atomic<PyTypeObject*> ready{nullptr};
  std::atomic<PyTypeObject*> created{nullptr};
  std::mutex mu;
  bool building = false;
  bool broken = false;  // the type exists but its items could not all be added
  std::thread::id builder{};
  std::vector<std::thread::id> initialising;
};

template <class T>
inline ClassTypeCell g_type_cell{};

struct ClassOps {
  const char* name;
  PyTypeObject* (*build)(ClassTypeCell&);
  std::vector<const ClassAttr*> (*attrs)();
};

// Once per process, before any class or function is created (module and helper-module execution steps).
void init_class_support();

// The shared slow path of every `type_object`; throws nb::python_error (a RuntimeError naming the class).
PyTypeObject* type_object_slow(ClassTypeCell& cell, const ClassOps& ops);

namespace detail {
// Stores the new type in the cell so that re-entrant requests during the rest of the build find it.
void publish_created(ClassTypeCell& cell, PyTypeObject* tp);
// The hidden module object that gives types their `__module__` ("builtins" when `module` is null).
nb::handle type_scope(const char* module);
// Flags and slots that nanobind cannot express, applied once the items are in place.
void finish_class_type(PyTypeObject* tp, const char* module, bool subclassable);
// Reports a failed type build to the unraisable hook and throws std::runtime_error
// "failed to create type object for `name`" (a RuntimeError in Python).
[[noreturn]] void abort_type_object(const char* name);
[[noreturn]] void missing_class_def(const char* name);

template <class T>
nb_class_t<T> make_nb_class(const ClassDef<T>& def, const std::vector<PyType_Slot>& slots) {
  nb::handle scope = type_scope(def.module);
  const char* name = ClassInfo<T>::name;
  auto ts = nb::type_slots(slots.data());
  if (def.subclassable) {
    if (def.instance_dict) return nb_class_t<T>(scope, name, ts, nb::dynamic_attr());
    return nb_class_t<T>(scope, name, ts);
  }
  if (def.instance_dict) return nb_class_t<T>(scope, name, ts, nb::is_final(), nb::dynamic_attr());
  return nb_class_t<T>(scope, name, ts, nb::is_final());
}
}  // namespace detail

template <class T>
PyTypeObject* type_object();

template <class T>
PyTypeObject* build_class_type(ClassTypeCell& cell) {
  const ClassDef<T>* def = g_class_def<T>.load(std::memory_order_acquire);
  if (!def) detail::missing_class_def(ClassInfo<T>::name);
  using Base = typename ClassInfo<T>::Base;
  if constexpr (!std::is_void_v<Base>) {
    // The base is built first; its failure is reported under the base's name.
    try {
      (void)type_object<Base>();
    } catch (nb::python_error& e) {
      e.restore();
      detail::abort_type_object(ClassInfo<Base>::name);
    }
  }
  std::vector<PyType_Slot> slots;
  if (def->doc && def->doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(def->doc)});
  if (def->slots)
    for (const PyType_Slot* s = def->slots; s->slot != 0; ++s) slots.push_back(*s);
  slots.push_back({0, nullptr});
  nb_class_t<T> cls = detail::make_nb_class<T>(*def, slots);
  auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
  detail::publish_created(cell, tp);
  if (def->define) def->define(cls);
  for (MethodBlock<T>* b = g_method_blocks<T>.load(std::memory_order_acquire); b; b = b->next) b->define(cls);
  detail::finish_class_type(tp, def->module, def->subclassable);
  return tp;
}

template <class T>
std::vector<const ClassAttr*> class_attrs() {
  std::vector<const ClassAttr*> out;
  if (const ClassDef<T>* def = g_class_def<T>.load(std::memory_order_acquire))
    for (const ClassAttr& a : def->attrs) out.push_back(&a);
  for (MethodBlock<T>* b = g_method_blocks<T>.load(std::memory_order_acquire); b; b = b->next)
    for (const ClassAttr& a : b->attrs) out.push_back(&a);
  return out;
}

template <class T>
inline constexpr ClassOps class_ops{ClassInfo<T>::name, &build_class_type<T>, &class_attrs<T>};

// The class's type object (borrowed, valid for the life of the process), built on first use. Interpreter lock
// held. Throws nb::python_error: RuntimeError "An error occurred while initializing class N" with the cause.
template <class T>
PyTypeObject* type_object() {
  if (PyTypeObject* t = g_type_cell<T>.ready.load(std::memory_order_acquire)) return t;
  return type_object_slow(g_type_cell<T>, class_ops<T>);
}

// For every user but module initialisation: a failure goes to the unraisable hook and the call fails with
// RuntimeError "failed to create type object for `N`".
template <class T>
PyTypeObject* type_object_or_abort() {
  if (PyTypeObject* t = g_type_cell<T>.ready.load(std::memory_order_acquire)) return t;
  try {
    return type_object_slow(g_type_cell<T>, class_ops<T>);
  } catch (nb::python_error& e) {
    e.restore();
    detail::abort_type_object(ClassInfo<T>::name);
  }
}

// ---- instances ------------------------------------------------------------------------------------------

// A new Python instance of class T holding T constructed from `args` (a record is moved in, not copied).
template <class T, class... Args>
nb::object make_instance(Args&&... args) {
  PyTypeObject* tp = type_object_or_abort<T>();
  nb::object obj = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(tp)));
  if (!obj.is_valid()) throw nb::python_error();
  new (nb::inst_ptr<T>(obj)) T(std::forward<Args>(args)...);
  nb::inst_mark_ready(obj);
  return obj;
}

// Whether `obj` is an instance of class T or of a subclass.
template <class T>
bool is_instance(nb::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), type_object_or_abort<T>()) != 0;
}

// ---- module items and registration ----------------------------------------------------------------------

template <class T>
int add_class_item(PyObject* module, const char* name) {
  PyTypeObject* tp;
  try {
    tp = type_object<T>();
  } catch (nb::python_error& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  }
  PyObject* py_name = PyUnicode_FromString(name);
  if (!py_name) return -1;
  int rc = module_add(module, py_name, reinterpret_cast<PyObject*>(tp));
  Py_DECREF(py_name);
  return rc;
}

template <class T>
const std::type_info& type_identity() noexcept {
  return typeid(T);
}

// The stub type information of a class of the module: its name, defined by the module itself.
template <class T>
StubTypeInfo stub_class_type() {
  StubTypeInfo t;
  t.text = ClassInfo<T>::name;
  t.module = "drovik";
  t.refs.push_back(ClassInfo<T>::name);
  return t;
}

template <class T>
inline constexpr StubTypeFn stub_base_of = &stub_class_type<typename ClassInfo<T>::Base>;

template <class T>
struct ClassRegistrar {
  ClassRegistrar(const ClassDef<T>* def, ModuleItem* item, StubNode<ClassStubRecord>* stub) {
    g_class_def<T>.store(def, std::memory_order_release);
    if (item) register_module_item(item);
    if (stub) push_node(g_stub_classes, stub);
  }
};

template <class T>
struct MethodBlockRegistrar {
  explicit MethodBlockRegistrar(MethodBlock<T>* block) { push_node(g_method_blocks<T>, block); }
};

template <class T>
constexpr ClassStubRecord make_class_stub(const ClassDef<T>& def) {
  using Base = typename ClassInfo<T>::Base;
  ClassStubRecord r{};
  r.name = ClassInfo<T>::name;
  r.module = def.module;
  r.doc = def.doc;
  r.getters = def.stub_getters;
  r.setters = def.stub_setters;
  if constexpr (!std::is_void_v<Base>) r.bases = std::span<const StubTypeFn>(&stub_base_of<T>, 1);
  r.type_id = &type_identity<T>;
  r.has_eq = def.stub_eq;
  r.subclassable = def.subclassable;
  return r;
}

}  // namespace drovik::py

// DROVIK_PY_CLASS(T, DEF): registers the definition of class T, its stub record and the module item that adds
// it to the module (placed by module_order.cpp). DROVIK_PY_CLASS_UNLISTED: same, without the module item (a
// class Python code only receives as a value).
#define DROVIK_PY_CLASS_IMPL(ID, T, DEF, ITEM)                                                                   \
  static constinit ::drovik::py::ClassStubRecord DROVIK_PY_CAT(drovik_cls_stub_, ID) =               \
      ::drovik::py::make_class_stub<T>(DEF);                                                               \
  static constinit ::drovik::py::StubNode<::drovik::py::ClassStubRecord> DROVIK_PY_CAT(drovik_cls_sn_,      \
                                                                                       ID){          \
      &DROVIK_PY_CAT(drovik_cls_stub_, ID)};                                                         \
  static ::drovik::py::ClassRegistrar<T> DROVIK_PY_CAT(drovik_cls_reg_, ID) {                        \
    &(DEF), ITEM, &DROVIK_PY_CAT(drovik_cls_sn_, ID)                                                 \
  }
#define DROVIK_PY_CLASS(T, DEF) DROVIK_PY_CLASS_AT(__COUNTER__, T, DEF)
#define DROVIK_PY_CLASS_AT(ID, T, DEF)                                                                              \
  static ::drovik::py::ModuleItem DROVIK_PY_CAT(drovik_cls_item_, ID){                               \
      ::drovik::py::ClassInfo<T>::name, &::drovik::py::add_class_item<T>};                                  \
  DROVIK_PY_CLASS_IMPL(ID, T, DEF, &DROVIK_PY_CAT(drovik_cls_item_, ID))
#define DROVIK_PY_CLASS_UNLISTED(T, DEF) DROVIK_PY_CLASS_IMPL(__COUNTER__, T, DEF, nullptr)

// DROVIK_PY_METHODS(T, FN[, ATTRS]): registers a further method block of class T.
#define DROVIK_PY_METHODS(T, ...) DROVIK_PY_METHODS_AT(__COUNTER__, T, __VA_ARGS__)
#define DROVIK_PY_METHODS_AT(ID, T, ...)                                                                            \
  static constinit ::drovik::py::MethodBlock<T> DROVIK_PY_CAT(drovik_mb_, ID){__VA_ARGS__};          \
  static ::drovik::py::MethodBlockRegistrar<T> DROVIK_PY_CAT(drovik_mb_reg_, ID) {                   \
    &DROVIK_PY_CAT(drovik_mb_, ID)                                                                   \
  }
