// Enumeration classes: a fixed, ordered set of named members, one shared Python object per member per process.
//
//   struct RoleEnum {
//     static constexpr char name[] = "Role";
//     static constexpr const char* doc = "The role of a message.";
//     static constexpr std::array<const char*, 2> members{"System", "User"};
//     // optional: static constexpr std::array<const char*, 2> member_docs{"...", "..."};
//   };
//   DROVIK_PY_ENUM(RoleEnum);                         // in one .cpp: the class, its module item, its stub
//   DROVIK_PY_ENUM_CASTER(drovik::core::Role, RoleEnum)  // in a header, at global scope: lets nanobind
//                                                         // signatures take and return the engine enum
//
// Members are class attributes (`Role.User`) and every conversion of a value to Python returns the same object
// (`enum_member<RoleEnum>(i)`). Behaviour shared by every enumeration: repr "Role.User"; int() gives the
// index; `==` / `!=` against members of the same class and against anything with `__index__` (int, bool);
// ordering and other comparisons give NotImplemented (so ordering raises TypeError); unhashable; no
// constructor; final.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

template <class Desc>
struct EnumObject {
  std::uint8_t index;
};

template <class Desc>
struct ClassInfo<EnumObject<Desc>> : ClassInfoDefaults {
  static constexpr const char* name = Desc::name;
};

template <class Desc>
inline constexpr std::size_t enum_size = std::size(Desc::members);

// One once-cell per member.
template <class Desc>
inline PyOnceCell g_enum_members[enum_size<Desc>]{};

namespace detail {

template <class Desc>
PyTypeObject* enum_type_if_created() noexcept {
  return g_type_cell<EnumObject<Desc>>.created.load(std::memory_order_acquire);
}

template <class Desc>
std::uint8_t enum_index_of(PyObject* self) noexcept {
  return nb::inst_ptr<EnumObject<Desc>>(nb::handle(self))->index;
}

template <class Desc>
PyObject* enum_repr(PyObject* self) {
  return PyUnicode_FromFormat("%s.%s", Desc::name, Desc::members[enum_index_of<Desc>(self)]);
}

template <class Desc>
PyObject* enum_int(PyObject* self) {
  return PyLong_FromLong(enum_index_of<Desc>(self));
}

template <class Desc>
PyObject* enum_richcompare(PyObject* a, PyObject* b, int op) {
  PyTypeObject* tp = enum_type_if_created<Desc>();
  if (!tp || Py_TYPE(a) != tp || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  long long other;
  if (Py_TYPE(b) == tp) {
    other = enum_index_of<Desc>(b);
  } else {
    PyObject* idx = PyNumber_Index(b);
    if (!idx) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    other = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (other == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = other == enum_index_of<Desc>(a);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

template <class Desc>
PyObject* create_enum_member(PyTypeObject* tp, std::uint8_t index) noexcept {
  try {
    nb::object obj = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(tp)));
    if (!obj.is_valid()) return nullptr;
    new (nb::inst_ptr<EnumObject<Desc>>(obj)) EnumObject<Desc>{index};
    nb::inst_mark_ready(obj);
    return obj.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace detail

// The shared member object of index `index` (a new reference), created on first use. Throws nb::python_error,
// or std::runtime_error when the class's type cannot be built.
template <class Desc>
nb::object enum_member(std::uint8_t index) {
  if (index >= enum_size<Desc>) {
    PyErr_Format(PyExc_ValueError, "%u is not a valid %s", static_cast<unsigned>(index), Desc::name);
    throw nb::python_error();
  }
  PyOnceCell& cell = g_enum_members<Desc>[index];
  if (PyObject* v = cell.peek()) return nb::borrow(v);
  // The type first (outside the member's cell): completing it creates the members through this function.
  PyTypeObject* tp = type_object_or_abort<EnumObject<Desc>>();
  PyObject* v = cell.get_or_init([tp, index]() { return detail::create_enum_member<Desc>(tp, index); });
  if (!v) throw nb::python_error();
  return nb::borrow(v);
}

// The index of a member of this enumeration, nullopt for any other object. Never fails.
template <class Desc>
std::optional<std::uint8_t> enum_index(nb::handle obj) noexcept {
  PyTypeObject* tp = detail::enum_type_if_created<Desc>();
  if (!tp || !obj.is_valid() || Py_TYPE(obj.ptr()) != tp) return std::nullopt;
  return detail::enum_index_of<Desc>(obj.ptr());
}

// enum_member for code that cannot throw: a new reference, or a null handle with the Python error set.
template <class Desc>
nb::handle enum_member_handle(std::uint8_t index) noexcept {
  try {
    return enum_member<Desc>(index).release();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nb::handle();
}

namespace detail {

template <class Desc, std::size_t I>
nb::object enum_attr_value() {
  return enum_member<Desc>(static_cast<std::uint8_t>(I));
}

template <class Desc, std::size_t... I>
constexpr std::array<ClassAttr, sizeof...(I)> make_enum_attrs(std::index_sequence<I...>) {
  return {ClassAttr{Desc::members[I], &enum_attr_value<Desc, I>}...};
}

template <class Desc>
constexpr const char* enum_member_doc(std::size_t i) {
  if constexpr (requires { Desc::member_docs; })
    return Desc::member_docs[i];
  else
    return "";
}

template <class Desc, std::size_t... I>
constexpr std::array<EnumVariantStub, sizeof...(I)> make_enum_variants(std::index_sequence<I...>) {
  return {EnumVariantStub{Desc::members[I], enum_member_doc<Desc>(I)}...};
}

}  // namespace detail

template <class Desc>
inline constexpr auto enum_attrs = detail::make_enum_attrs<Desc>(std::make_index_sequence<enum_size<Desc>>{});

template <class Desc>
inline constexpr auto enum_variant_stubs =
    detail::make_enum_variants<Desc>(std::make_index_sequence<enum_size<Desc>>{});

template <class Desc>
inline const PyType_Slot enum_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&detail::enum_repr<Desc>)},
    {Py_nb_int, reinterpret_cast<void*>(&detail::enum_int<Desc>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&detail::enum_richcompare<Desc>)},
    {0, nullptr},
};

template <class Desc>
inline constexpr ClassDef<EnumObject<Desc>> enum_class_def{
    .doc = Desc::doc,
    .attrs = enum_attrs<Desc>,
    .slots = enum_slots<Desc>,
};

template <class Desc>
constexpr EnumStubRecord make_enum_stub() {
  EnumStubRecord r{};
  r.type_id = &type_identity<EnumObject<Desc>>;
  r.name = Desc::name;
  r.doc = Desc::doc;
  r.variants = enum_variant_stubs<Desc>;
  return r;
}

// The stub type of an enumeration class of the module (for parameters and properties that take or give one).
template <class Desc>
StubTypeInfo stub_enum_type() {
  StubTypeInfo t;
  t.text = Desc::name;
  t.module = "drovik";
  t.refs.push_back(Desc::name);
  return t;
}

}  // namespace drovik::py

#define DROVIK_PY_ENUM(DESC) DROVIK_PY_ENUM_AT(__COUNTER__, DESC)
#define DROVIK_PY_ENUM_AT(ID, DESC)                                                                                 \
  static ::drovik::py::ModuleItem DROVIK_PY_CAT(drovik_enum_item_, ID){                              \
      DESC::name, &::drovik::py::add_class_item<::drovik::py::EnumObject<DESC>>};                           \
  static ::drovik::py::ClassRegistrar<::drovik::py::EnumObject<DESC>> DROVIK_PY_CAT(drovik_enum_reg_,      \
                                                                                     ID) {           \
    &::drovik::py::enum_class_def<DESC>, &DROVIK_PY_CAT(drovik_enum_item_, ID), nullptr               \
  };                                                                                                        \
  static constinit ::drovik::py::EnumStubRecord DROVIK_PY_CAT(drovik_enum_stub_, ID) =               \
      ::drovik::py::make_enum_stub<DESC>();                                                                \
  static constinit ::drovik::py::StubNode<::drovik::py::EnumStubRecord> DROVIK_PY_CAT(drovik_enum_sn_,      \
                                                                                      ID){           \
      &DROVIK_PY_CAT(drovik_enum_stub_, ID)};                                                        \
  static ::drovik::py::StubRegistrar<::drovik::py::EnumStubRecord> DROVIK_PY_CAT(drovik_enum_sreg_,        \
                                                                                  ID) {              \
    ::drovik::py::g_stub_enums, &DROVIK_PY_CAT(drovik_enum_sn_, ID)                                   \
  }

// Lets nanobind signatures take and return the engine enumeration CPP_ENUM as members of DESC's class.
// Use at global scope.
#define DROVIK_PY_ENUM_CASTER(CPP_ENUM, DESC)                                                                \
  namespace nanobind::detail {                                                                              \
  template <>                                                                                               \
  struct type_caster<CPP_ENUM> {                                                                            \
    NB_TYPE_CASTER(CPP_ENUM, const_name(DESC::name))                                                        \
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {                                         \
      auto i = ::drovik::py::enum_index<DESC>(src);                                                         \
      if (!i) return false;                                                                                 \
      value = static_cast<CPP_ENUM>(*i);                                                                    \
      return true;                                                                                          \
    }                                                                                                       \
    static handle from_cpp(CPP_ENUM v, rv_policy, cleanup_list*) noexcept {                                 \
      return ::drovik::py::enum_member_handle<DESC>(static_cast<std::uint8_t>(v));                          \
    }                                                                                                       \
  };                                                                                                        \
  }
