// The shared routine behind every class's `type_object`: builds the type once per process, then computes and
// stores its class attributes once, with re-entry allowed on the thread that is completing the class.
#include <Python.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "py/call_guard.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"
#include "py/text_signature.hpp"

namespace nanobind::detail {
// nanobind's own removal of a type from its C++-to-Python type map (defined in the statically linked library).
void nb_type_unregister(type_data* t) noexcept;
}  // namespace nanobind::detail

namespace drovik::py {

namespace {

std::condition_variable& build_cv() {
  static std::condition_variable cv;
  return cv;
}

// Replaces the current Python error by `type(message)` whose __cause__ is the replaced error.
void raise_from_current(PyObject* type, const std::string& message) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  PyObject* exc = text ? PyObject_CallOneArg(type, text) : nullptr;
  Py_XDECREF(text);
  if (!exc) {
    Py_XDECREF(v);
    return;
  }
  if (v) {
    PyException_SetContext(exc, Py_NewRef(v));
    PyException_SetCause(exc, v);  // steals v
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

void remove_thread(ClassTypeCell& cell, std::thread::id id) {
  std::lock_guard lk(cell.mu);
  auto& v = cell.initialising;
  v.erase(std::remove(v.begin(), v.end(), id), v.end());
}

// A type whose items could not all be added is dropped, so that the next use builds the class afresh: nanobind
// forgets it (a new type for the same C++ class would otherwise be refused as already registered). The object
// itself stays alive for whatever still refers to it. The pending Python error is kept. Returns false when the type cannot be dropped (it then stays unusable).
bool discard_partial_type(PyTypeObject* tp) {
  namespace nbd = nanobind::detail;
  auto* td = static_cast<nbd::type_data*>(nbd::nb_type_supplement(reinterpret_cast<PyObject*>(tp))) - 1;
  if (!td->type || td->type_py != tp) return false;
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  PyErr_Fetch(&et, &ev, &etb);
  nbd::nb_type_unregister(td);
  td->type = nullptr;  // so that its deallocation, if it ever comes, does not unregister it twice
  // The hidden scope still names the old type; the next build replaces that entry.
  PyErr_Restore(et, ev, etb);
  return true;
}

// Step 1: the created type. One thread builds; others wait for it with the interpreter lock released.
PyTypeObject* ensure_created(ClassTypeCell& cell, const ClassOps& ops) {
  const auto me = std::this_thread::get_id();
  {
    std::unique_lock lk(cell.mu);
    for (;;) {
      if (cell.broken) {
        lk.unlock();
        PyErr_Format(PyExc_RuntimeError, "the type of `%s` was left incomplete by an earlier failure", ops.name);
        throw nb::python_error();
      }
      PyTypeObject* created = cell.created.load(std::memory_order_acquire);
      if (cell.building && cell.builder == me) {
        if (created) return created;  // re-entered from the build itself, after the type exists
        lk.unlock();
        PyErr_Format(PyExc_RuntimeError, "recursive creation of the type of `%s`", ops.name);
        throw nb::python_error();
      }
      if (created && !cell.building) return created;
      if (!cell.building) {
        cell.building = true;
        cell.builder = me;
        break;
      }
      lk.unlock();
      {
        GilRelease nogil;
        std::unique_lock wait_lk(cell.mu);
        build_cv().wait(wait_lk, [&] { return !cell.building; });
      }
      lk.lock();
    }
  }
  PyTypeObject* tp = nullptr;
  try {
    tp = ops.build(cell);
  } catch (...) {
    PyTypeObject* partial = cell.created.load(std::memory_order_relaxed);
    const bool discarded = partial && discard_partial_type(partial);
    {
      std::lock_guard lk(cell.mu);
      cell.building = false;
      cell.builder = {};
      if (partial) {
        if (discarded) cell.created.store(nullptr, std::memory_order_release);
        else cell.broken = true;
      }
    }
    build_cv().notify_all();
    throw;
  }
  {
    std::lock_guard lk(cell.mu);
    cell.building = false;
    cell.builder = {};
  }
  build_cv().notify_all();
  return tp;
}

PyTypeObject* complete_type(ClassTypeCell& cell, const ClassOps& ops) {
  PyTypeObject* tp = ensure_created(cell, ops);
  if (PyTypeObject* r = cell.ready.load(std::memory_order_acquire)) return r;

  // Step 3: a re-entrant call from this thread's own attribute computation gets the type as it is.
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lk(cell.mu);
    auto& v = cell.initialising;
    if (std::find(v.begin(), v.end(), me) != v.end()) return tp;
    v.push_back(me);
  }

  // Step 4: compute every class attribute in order.
  std::vector<std::pair<const char*, nb::object>> values;
  for (const ClassAttr* a : ops.attrs()) {
    try {
      values.emplace_back(a->name, a->value());
    } catch (nb::python_error& e) {
      values.clear();
      remove_thread(cell, me);
      e.restore();
      raise_from_current(PyExc_RuntimeError,
                         std::string("An error occurred while initializing `") + ops.name + "." + a->name + "`");
      throw nb::python_error();
    } catch (const std::exception& e) {
      values.clear();
      remove_thread(cell, me);
      PyErr_SetString(PyExc_RuntimeError, e.what());
      raise_from_current(PyExc_RuntimeError,
                         std::string("An error occurred while initializing `") + ops.name + "." + a->name + "`");
      throw nb::python_error();
    }
  }

  // Step 5: store them, without letting go of the interpreter lock, unless another thread was first.
  if (!cell.ready.load(std::memory_order_acquire)) {
    for (auto& [name, value] : values) {
      if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(tp), name, value.ptr()) < 0) {
        nb::python_error err;
        values.clear();
        remove_thread(cell, me);
        err.restore();
        raise_from_current(PyExc_RuntimeError,
                           std::string("An error occurred while initializing `") + ops.name + ".__dict__`");
        throw nb::python_error();
      }
    }
    {
      std::lock_guard lk(cell.mu);
      cell.initialising.clear();
    }
    cell.ready.store(tp, std::memory_order_release);
  }
  return tp;
}

}  // namespace

PyTypeObject* type_object_slow(ClassTypeCell& cell, const ClassOps& ops) {
  try {
    return complete_type(cell, ops);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  // Step 7: every failure reaches the caller wrapped once more, naming the class.
  raise_from_current(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + ops.name);
  throw nb::python_error();
}

void init_class_support() {
  // Type objects and enumeration members live for the whole process by design.
  nb::set_leak_warnings(false);
  install_signature_support();
}

namespace detail {

void publish_created(ClassTypeCell& cell, PyTypeObject* tp) {
  std::lock_guard lk(cell.mu);
  cell.created.store(tp, std::memory_order_release);
}

nb::handle type_scope(const char* module) {
  // Hidden module objects: nanobind takes a type's `__module__` (and the "module." prefix of its full name)
  // from its scope, and sets the class as an attribute there. The real module gets its classes through
  // `add_class` only, in the order of the central table.
  static PyObject* builtins_scope = nullptr;
  static PyObject* drovik_scope = nullptr;
  const bool is_drovik = module && std::string_view(module) == "drovik";
  PyObject*& slot = is_drovik ? drovik_scope : builtins_scope;
  if (!slot) {
    if (module && !is_drovik) {
      PyErr_Format(PyExc_RuntimeError, "unsupported class module `%s`", module);
      throw nb::python_error();
    }
    install_signature_support();
    slot = PyModule_New(is_drovik ? "drovik" : "builtins");
    if (!slot) throw nb::python_error();
  }
  return slot;
}

// Deleting an assignable attribute is refused with one text across the module.
PyObject* refuse_delete(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return nullptr;
}
PyMethodDef g_refuse_delete_def{"_no_deleter", &refuse_delete, METH_O, nullptr};

// Every property of the class that has a setter and no deleter gets the refusing deleter.
void add_refusing_deleters(PyTypeObject* tp) {
  static PyObject* refuse = PyCFunction_New(&g_refuse_delete_def, nullptr);  // kept for the process
  if (!refuse) throw nb::python_error();
  PyObject* dict = tp->tp_dict;
  std::vector<std::pair<nb::object, nb::object>> replaced;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!Py_IS_TYPE(value, &PyProperty_Type)) continue;
    nb::object fset = nb::steal(PyObject_GetAttrString(value, "fset"));
    nb::object fdel = nb::steal(PyObject_GetAttrString(value, "fdel"));
    if (!fset.is_valid() || !fdel.is_valid()) throw nb::python_error();
    if (fset.is_none() || !fdel.is_none()) continue;
    nb::object prop = nb::steal(PyObject_CallMethod(value, "deleter", "O", refuse));
    if (!prop.is_valid()) throw nb::python_error();
    replaced.emplace_back(nb::borrow(key), std::move(prop));
  }
  for (auto& [k, prop] : replaced)
    if (PyDict_SetItem(dict, k.ptr(), prop.ptr()) < 0) throw nb::python_error();
}

void finish_class_type(PyTypeObject* tp, const char* module, bool subclassable) {
  add_refusing_deleters(tp);
  install_class_signature(tp);
  guard_type_keywords(tp);
  // The full name "module.Name" that the interpreter shows in its own messages ("cannot create
  // 'builtins.Name' instances"); kept for the life of the process, like the type.
  {
    const char* short_name = std::strrchr(tp->tp_name, '.');
    short_name = short_name ? short_name + 1 : tp->tp_name;
    std::string full = std::string(module ? module : "builtins") + "." + short_name;
    char* copy = static_cast<char*>(std::malloc(full.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, full.c_str(), full.size() + 1);
    tp->tp_name = copy;
  }
  PyObject* dict = tp->tp_dict;
  // Final classes: the interpreter itself refuses them as a base.
  if (!subclassable) tp->tp_flags &= ~Py_TPFLAGS_BASETYPE;

  // No constructor among the items: nanobind's placeholders are still in place; remove them so that the
  // interpreter refuses to instantiate the class.
  PyObject* init = PyDict_GetItemString(dict, "__init__");
  PyObject* new_ = PyDict_GetItemString(dict, "__new__");
  const bool default_init = init && Py_IS_TYPE(init, &PyWrapperDescr_Type);
  const bool default_new = !new_ || PyCFunction_Check(new_);
  if (default_init && default_new) {
    if (new_ && PyDict_DelItemString(dict, "__new__") < 0) throw nb::python_error();
    tp->tp_new = nullptr;
    tp->tp_vectorcall = nullptr;
    tp->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }

  // Equality without a hash makes the class unhashable, as for a class statement.
  if (PyDict_GetItemString(dict, "__eq__") && !PyDict_GetItemString(dict, "__hash__")) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(tp), "__hash__", Py_None) < 0) throw nb::python_error();
  }
  PyType_Modified(tp);
}

void abort_type_object(const char* name) {
  if (PyErr_Occurred()) {
    PyObject* where = PyUnicode_FromFormat("creating the type object of `%s`", name);
    PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
  }
  throw std::runtime_error(std::string("failed to create type object for `") + name + "`");
}

void missing_class_def(const char* name) {
  PyErr_Format(PyExc_RuntimeError, "class `%s` has no registered definition", name);
  throw nb::python_error();
}

}  // namespace detail
}  // namespace drovik::py
