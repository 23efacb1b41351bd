/*
 * Keeps Python values in a workflow context and rebuilds them on read, and defines the Python
 * classes around that state. A write takes the first form that fits: typed object, raw bytes,
 * JSON, sealed pickle, or a reference to the live object. The edit that stores a value also clears
 * what its key held before, under one hold of the context lock, and hands the removed values out
 * to be destroyed later. A read copies what it needs under the shared lock and decodes without it,
 * since decoding can run Python code that uses the context again. A typed object is spread over
 * derived keys, and its companion entry is written last.
 */
#include "py/workflow/state.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/snapshot_codec.hpp"
#include "core/state_seal.hpp"
#include "py/convert.hpp"
#include "py/helper_module.hpp"
#include "py/sync.hpp"
#include "py/workflow/context.hpp"
#include "py/workflow/snapshot.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// Key suffix of the companion entry that marks a typed object. An object stored under "job" has
// "job.__drovik_meta__", a JSON object with class_module, class_name, fields and transient; the
// key "job" itself then holds no value.
constexpr std::string_view kMetaSuffix = ".__drovik_meta__";
// State-map key of the tag of a pickled entry (core/state_seal.hpp): a JSON text that travels with the snapshot.
constexpr std::string_view kSealSuffix = ".__drovik_native__";
// Typed objects nested deeper than this (an object that holds itself, or crafted stored data) are refused.
constexpr int kMaxTypedDepth = 64;

std::string meta_key(const std::string& key) { return key + std::string(kMetaSuffix); }
std::string seal_key(const std::string& key) { return key + std::string(kSealSuffix); }
// Derived key of one attribute: "job" and "owner" give "job.owner". A nested typed object extends
// it again, as in "job.owner.name", so the same function serves all depths.
std::string field_key(const std::string& key, const std::string& name) { return key + "." + name; }

// Sets the Python error first, because the `nb::python_error` constructor takes over the error
// that is pending in the interpreter. The interpreter lock must be held.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw nb::python_error();
}

// Python makes its own copy of the bytes, so the result does not depend on the lifetime of `b`.
nb::object state_bytes_object(const core::Bytes& b) {
  PyObject* o = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

// The buffer belongs to the str object, so it is copied out. The explicit length keeps embedded
// NUL characters; a str with lone surrogates has no UTF-8 form and ends in the Python error.
std::string text_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<std::size_t>(n));
}

// ---- map edits under the context lock -----------------------------------------------------------------------

// Entries taken out under the lock; released by the caller after the lock is gone.
struct Dropped {
  std::vector<core::StateValue> states;
  // Letting go of a box can drop the last reference to a Python object and run its finaliser.
  // Under the lock, such code could ask for the same context and wait for a lock that its own
  // thread holds.
  std::vector<core::AnyObject> objects;
};

// Moves the value out before erasing its slot, so that the erase does not destroy the payload
// under the lock. A key that is absent changes nothing.
void take_state(core::ContextInner& in, const std::string& k, Dropped& d) {
  auto it = in.state.find(k);
  if (it == in.state.end()) return;
  d.states.push_back(std::move(it->second));
  in.state.erase(it);
}

// With `state_only`, an object that did not come from a state write stays where it is: the objects
// map also has entries put there by other means, and setting state under the same key must not
// remove them.
void take_object_if(core::ContextInner& in, const std::string& k, Dropped& d, bool state_only) {
  auto it = in.objects.find(k);
  if (it == in.objects.end()) return;
  if (state_only) {
    auto box = it->second.get<PyObjectBox>();
    if (!box || !box->from_state) return;
  }
  d.objects.push_back(std::move(it->second));
  in.objects.erase(it);
}

void take_seal(core::ContextInner& in, const std::string& k, Dropped& d) { take_state(in, seal_key(k), d); }

// Every form that a state write left under `k`: its value, its mark, its state-written object, and the companion
// and attribute entries of a typed object stored there (recursively).
void take_all(core::ContextInner& in, const std::string& k, Dropped& d, int depth);

// Uses the companion entry of `k` to find the attribute entries, removes those and then the
// companion. With fields ["a", "b"] and `keep` holding "a", "k.b" and everything below it goes
// while "k.a" stays. `keep` applies to this level alone, as `take_all` passes none on. The depth
// bound matches the one in `typed_write`; at the bound the companion goes without its attributes
// being followed.
void take_typed(core::ContextInner& in, const std::string& k, Dropped& d, int depth,
                const std::unordered_set<std::string>* keep = nullptr) {
  const std::string mk = meta_key(k);
  auto it = in.state.find(mk);
  if (it == in.state.end()) return;
  if (const core::Json* meta = it->second.as_json(); meta && meta->is_object() && depth < kMaxTypedDepth) {
    auto fields = meta->find("fields");
    if (fields != meta->end() && fields->is_array()) {
      // The names are copied first, because the recursive calls erase entries from the map that
      // owns this JSON.
      std::vector<std::string> names;
      for (const auto& f : *fields)
        if (f.is_string()) names.push_back(f.get<std::string>());
      for (const auto& name : names)
        if (!keep || !keep->count(name)) take_all(in, field_key(k, name), d, depth + 1);
    }
  }
  // Looked up again by key rather than through `it`, since the map has changed in between.
  take_state(in, mk, d);
}

void take_all(core::ContextInner& in, const std::string& k, Dropped& d, int depth) {
  take_typed(in, k, d, depth);
  take_state(in, k, d);
  take_seal(in, k, d);
  take_object_if(in, k, d, /*state_only=*/true);
}

// An edit of the context under its exclusive lock. A lock that is free with nobody queued is taken in place, with
// the interpreter lock kept (the edit enters no Python and waits for nothing); otherwise the edit waits for its
// turn through the engine with the interpreter lock let go. Either way it is one hold, as atomic as the other.
template <class F>
Dropped edit(const core::Context& ctx, F f) {
  // The callback has no way to return the edit's result through `try_with_write`, so it leaves it
  // here.
  std::optional<Dropped> done;
  // `f` is used by reference here, so a failed attempt leaves it whole for the queued edit below.
  // Moving it into the callback would hand an emptied edit to the second path.
  if (ctx.try_with_write([&](core::ContextInner& in) { done.emplace(f(in)); })) return std::move(*done);
  auto task = ctx.with_write(std::move(f));
  return block_on_context(std::move(task));
}

// Forms 1 to 3.
void store_value(const core::Context& ctx, std::string key, core::StateValue value) {
  // The tag is made from the key and the pickled bytes before the edit starts: work that grows
  // with the size of the data stays outside the lock, and `key` is moved away by the next
  // statement.
  std::optional<std::string> seal;
  if (const core::Bytes* n = value.as_native()) seal = core::state_seal(key, *n);
  // `dropped` lives until this function returns, which is after `edit` has given up the lock; that
  // is when the old values are destroyed. Ignoring the result inside the edit would destroy them
  // under the lock.
  Dropped dropped = edit(ctx, [key = std::move(key), value = std::move(value), seal](core::ContextInner& in) mutable {
    Dropped d;
    take_typed(in, key, d, 0);
    take_seal(in, key, d);
    take_object_if(in, key, d, /*state_only=*/true);
    // Overwrites in place and keeps the old value for later release. For a new key the map first
    // makes a default value, which then goes into the dropped list without further effect.
    d.states.push_back(std::exchange(in.state[key], std::move(value)));
    // Comes after `take_seal`, which would otherwise remove the new tag. A value that is not
    // pickled has no tag, so overwriting a pickled entry with JSON leaves no stale one behind.
    if (seal) in.state[seal_key(key)] = core::StateValue::json(std::move(*seal));
    return d;
  });
}

// Form 4.
void store_live(const core::Context& ctx, std::string key, nb::handle obj) {
  // The flag marks the box as written by a state write. `take_object_if` and
  // `restore_state_entries` go by it to tell these boxes from other objects in the same map.
  core::AnyObject box(std::make_shared<PyObjectBox>(PyObjectBox{PyRef::borrow(obj.ptr()), true}));
  // The object sits in `in.objects` alone, so `export_state_entries`, which copies `in.state`,
  // does not carry it.
  box.mark_unsaved_state();
  Dropped dropped = edit(ctx, [key = std::move(key), box = std::move(box)](core::ContextInner& in) mutable {
    Dropped d;
    take_typed(in, key, d, 0);
    take_state(in, key, d);
    take_seal(in, key, d);
    d.objects.push_back(std::exchange(in.objects[key], std::move(box)));
    return d;
  });
}

// The last write of a typed object: its companion entry. What the key held before goes, and so do the attribute
// entries of an earlier typed object that this write did not store again.
void store_meta(const core::Context& ctx, std::string key, core::Json meta, std::unordered_set<std::string> written) {
  // Runs after the attributes are stored, so a first write does not show as a typed object until
  // all its attributes are there. If an earlier object had fields a and b and this one stored only
  // a, "key.b" is removed here and "key.a" survives through `written`.
  Dropped dropped = edit(ctx, [key = std::move(key), meta = std::move(meta),
                               written = std::move(written)](core::ContextInner& in) mutable {
    Dropped d;
    take_typed(in, key, d, 0, &written);
    take_state(in, key, d);
    take_seal(in, key, d);
    take_object_if(in, key, d, /*state_only=*/true);
    in.state[meta_key(key)] = core::StateValue::json(std::move(meta));
    return d;
  });
}

// Holds copies rather than pointers into the maps, so that the read can go on after the lock is
// released, while other writers change or remove the entries.
struct Lookup {
  std::optional<core::StateValue> meta;
  std::optional<core::StateValue> value;
  std::optional<core::AnyObject> object;
  std::optional<std::string> seal;  // the tag stored beside a pickled entry
};

// One consistent look at everything a read may need.
// As an edit, a read takes the shared lock in place when it can be had at once.
Lookup lookup(const core::Context& ctx, const std::string& key) {
  auto look = [&key](const core::ContextInner& in) {
    Lookup l;
    if (auto it = in.state.find(meta_key(key)); it != in.state.end()) l.meta = it->second;
    if (auto it = in.state.find(key); it != in.state.end()) l.value = it->second;
    if (auto it = in.objects.find(key); it != in.objects.end()) l.object = it->second;
    // A tag entry of another kind than a JSON string counts as missing, and a pickled value
    // without a tag is refused by `state_read_at`.
    if (auto it = in.state.find(seal_key(key)); it != in.state.end())
      if (const core::Json* tag = it->second.as_json(); tag && tag->is_string()) l.seal = tag->get<std::string>();
    return l;
  };
  Lookup found;
  if (ctx.try_with_read([&](const core::ContextInner& in) { found = look(in); })) return found;
  auto task = ctx.with_read(look);  // `key` outlives the wait
  return block_on_context(std::move(task));
}

// ---- typed state --------------------------------------------------------------------------------------------

// An attribute of `obj`, or null when it is missing or reading it fails (the error is dropped).
nb::object optional_attr(nb::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (!v) {
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(v);
}

// Goes through normal attribute lookup on the class, so a `Meta` inherited from a base class
// counts, and a subclass that defines its own `Meta` hides the inherited one unless it derives
// from it. A `store_by` that is not a dict is treated as absent, without an error.
nb::object meta_store_by(nb::handle cls) {
  nb::object meta = optional_attr(cls, "Meta");
  if (!meta.is_valid()) return {};
  nb::object store_by = optional_attr(meta, "store_by");
  if (!store_by.is_valid() || !PyDict_Check(store_by.ptr())) return {};
  return store_by;
}

// The field store of `name`, or null; a failing lookup counts as absent.
nb::object store_for(const nb::object& store_by, PyObject* name) {
  if (!store_by.is_valid()) return {};
  PyObject* v = PyDict_GetItemWithError(store_by.ptr(), name);
  if (!v) {
    PyErr_Clear();
    return {};
  }
  // The dict lends its reference. Taking one of our own keeps the store alive while its `save` or
  // `load` runs, even if that code changes the dict.
  return nb::borrow(v);
}

// Gives the names as a JSON array for the companion entry. It is empty when there is no `Meta`,
// when `transient` is not a set or frozenset, and when a single member is not a str: ["a", 3] as a
// set gives [], not ["a"].
core::Json meta_transient(nb::handle cls) {
  core::Json out = core::Json::array();
  nb::object meta = optional_attr(cls, "Meta");
  if (!meta.is_valid()) return out;
  nb::object t = optional_attr(meta, "transient");
  if (!t.is_valid() || !(PySet_Check(t.ptr()) || PyFrozenSet_Check(t.ptr()))) return out;
  std::vector<std::string> names;
  for (nb::handle item : t) {
    if (!PyUnicode_Check(item.ptr())) return core::Json::array();
    names.push_back(text_of(item.ptr()));
  }
  for (auto& n : names) out.push_back(std::move(n));
  return out;
}

// A class body can set `__module__` or `__qualname__` to something else than text. Such a class is
// refused at write time, because its name could not be followed on read.
std::string class_text_attr(nb::handle cls, const char* name) {
  nb::object v = nb::steal(PyObject_GetAttrString(cls.ptr(), name));
  if (!v.is_valid()) throw nb::python_error();
  if (!PyUnicode_Check(v.ptr())) raise(PyExc_TypeError, std::string(name) + " of a DrovikState class must be a str");
  return text_of(v.ptr());
}

// Declared ahead because the typed functions and these two call each other: an attribute of a
// typed object may be a typed object. `depth` counts those levels, and `state_write` and
// `state_read` start it at 0.
void state_write_at(const core::Context& ctx, const std::string& key, nb::handle value, int depth);
nb::object state_read_at(const core::Context& ctx, const std::string& key, nb::handle dflt, int depth);

// Depths 0 to 63 pass and 64 raises RecursionError. An object whose attribute `me` is itself,
// stored under "job", would otherwise go on through "job.me", "job.me.me" and so on until the
// native stack ran out.
void check_depth(int depth) {
  if (depth < kMaxTypedDepth) return;
  raise(PyExc_RecursionError, "typed state nested more than " + std::to_string(kMaxTypedDepth) +
                                  " levels deep (does a DrovikState object hold itself?)");
}

// Walks the instance's `__dict__`, so values kept in `__slots__` are not stored. An attribute
// named in `store_by` is handed to its field store; the others go through `state_write_at` one
// level deeper, each in the form that suits its value. An exception part way leaves the attributes
// stored so far in place and this key's companion entry as it was.
void typed_write(const core::Context& ctx, const std::string& key, nb::handle obj, int depth) {
  check_depth(depth);
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  nb::object store_by = meta_store_by(cls);
  core::Json transient = meta_transient(cls);
  // Read as an attribute, which a class can override; hence the check that a real dict came back
  // before the `PyDict_` macros and calls touch it.
  nb::object dict = nb::steal(PyObject_GetAttrString(obj.ptr(), "__dict__"));
  if (!dict.is_valid()) throw nb::python_error();
  if (!PyDict_Check(dict.ptr())) raise(PyExc_TypeError, "__dict__ of a DrovikState object must be a dict");

  core::Json fields = core::Json::array();
  std::unordered_set<std::string> written;
  // The size at the start is the reference for both checks in the loop below.
  const Py_ssize_t start = PyDict_GET_SIZE(dict.ptr());
  Py_ssize_t pos = 0, seen = 0;
  PyObject *k = nullptr, *v = nullptr;
  for (;;) {
    // `PyDict_Next` must not go on over a dict whose size has changed. Storing a value can run
    // user code, such as a field store's `save` or a pickling hook, that adds or removes
    // attributes, so the size is compared before every step.
    if (PyDict_GET_SIZE(dict.ptr()) != start) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    if (!PyDict_Next(dict.ptr(), &pos, &k, &v)) break;
    // Catches what the size check cannot: removing one key and adding another keeps the size. With
    // three attributes at the start, meeting a fourth entry means the keys were swapped during the
    // walk, and without this the loop might not end.
    if (++seen > start) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    nb::object name = nb::borrow(k), value = nb::borrow(v);  // the walk may run code that changes the dict
    if (!PyUnicode_Check(name.ptr())) raise(PyExc_TypeError, "attribute names of a DrovikState object must be str");
    std::string text = text_of(name.ptr());
    // Recorded for attributes with a field store too, since `typed_read` walks this list and asks
    // the store for them. The order is that of the dict, and the attributes are set again in the
    // same order.
    fields.push_back(text);
    const std::string derived = field_key(key, text);
    if (nb::object store = store_for(store_by, name.ptr()); store.is_valid()) {
      nb::object c = make_context_object(ctx);
      nb::str dk(derived.data(), derived.size());
      nb::object r = nb::steal(PyObject_CallMethod(store.ptr(), "save", "OOO", dk.ptr(), value.ptr(), c.ptr()));
      if (!r.is_valid()) throw nb::python_error();
    } else {
      state_write_at(ctx, derived, value, depth + 1);
      // `store_meta` removes the entries of attributes that the previous companion names, except
      // those listed here. Without this line a second write of the same object would erase the
      // attributes it had just stored.
      written.insert(std::move(text));
    }
  }
  core::Json meta = core::Json::object();
  // The module and the qualified name are what `stored_class` later follows to find the class. A
  // nested class is recorded as "Outer.Inner", a class made inside a function as "f.<locals>.C".
  meta["class_module"] = class_text_attr(cls, "__module__");
  meta["class_name"] = class_text_attr(cls, "__qualname__");
  meta["fields"] = std::move(fields);
  meta["transient"] = std::move(transient);
  store_meta(ctx, key, std::move(meta), std::move(written));
}

// The class that a companion entry names, checked to be a DrovikState subclass before anything is made of it.
nb::object stored_class(const std::string& key, const std::string& module, const std::string& qualname) {
  // For a dotted module name this call returns the innermost module, not the top package, so the
  // class name can be looked up on it directly.
  nb::object obj = nb::steal(PyImport_ImportModule(module.c_str()));
  if (!obj.is_valid()) throw nb::python_error();
  std::string_view rest = qualname;
  for (;;) {
    const auto dot = rest.find('.');
    // When no dot is left, `dot` is npos and the whole rest is the part. "Outer.Inner" gives
    // "Outer", then 6 characters are cut off and "Inner" is the last one.
    const std::string part(rest.substr(0, dot));
    obj = nb::steal(PyObject_GetAttrString(obj.ptr(), part.c_str()));
    if (!obj.is_valid()) throw nb::python_error();
    // Names from stored data are followed through classes and no further. For "f.<locals>.C" the
    // first step finds the function `f`, the loop stops there, and the check below reports a
    // TypeError.
    if (!PyType_Check(obj.ptr())) break;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  PyTypeObject* base = type_object_or_abort<PyDrovikState>();
  // The type check is repeated because the loop also ends on objects that are not classes.
  // `PyType_IsSubtype` goes by the real base classes, so a metaclass with its own
  // `__subclasscheck__` has no say in the answer.
  if (!PyType_Check(obj.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(obj.ptr()), base))
    raise(PyExc_TypeError, "state under '" + key + "' names " + module + "." + qualname +
                               ", which is not a DrovikState subclass; it is not rebuilt");
  return obj;
}

// Checks the companion entry before importing anything, then makes an instance without `__init__`,
// sets the attributes in stored order and calls `restore()` if there is one. `meta` belongs to the
// caller's `Lookup` copy, so it stays valid even when the import, a field store or a setter writes
// to the context meanwhile.
nb::object typed_read(const core::Context& ctx, const std::string& key, const core::Json& meta, int depth) {
  check_depth(depth);
  // Returns a pointer into `meta`, or null when the member is missing or not text. Nothing is
  // copied, so the result must not outlive `meta`.
  auto text_member = [&](const char* name) -> const std::string* {
    if (!meta.is_object()) return nullptr;
    auto it = meta.find(name);
    return it != meta.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // An empty object and a companion that is no object at all are both reported as a missing
  // class_module. Past this point `meta` is known to be an object, which the search for "fields"
  // relies on.
  const std::string* module = meta.is_object() && !meta.empty() ? text_member("class_module") : nullptr;
  if (!module) raise(PyExc_ValueError, "missing class_module");
  const std::string* qualname = text_member("class_name");
  if (!qualname) raise(PyExc_ValueError, "missing class_name");
  auto fields = meta.find("fields");
  if (fields == meta.end() || !fields->is_array()) raise(PyExc_ValueError, "missing fields");

  nb::object cls = stored_class(key, *module, *qualname);
  // `__new__` gets the class and no arguments, so a subclass that overrides it must accept a call
  // without any to be readable.
  nb::object inst = nb::steal(PyObject_CallMethod(cls.ptr(), "__new__", "O", cls.ptr()));
  if (!inst.is_valid()) throw nb::python_error();
  nb::object store_by = meta_store_by(cls);
  for (const auto& f : *fields) {
    if (!f.is_string()) raise(PyExc_ValueError, "bad field name");
    const std::string& name = f.get_ref<const std::string&>();
    nb::object py_name = nb::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!py_name.is_valid()) throw nb::python_error();
    const std::string derived = field_key(key, name);
    nb::object value;
    if (nb::object store = store_for(store_by, py_name.ptr()); store.is_valid()) {
      nb::object c = make_context_object(ctx);
      nb::str dk(derived.data(), derived.size());
      value = nb::steal(PyObject_CallMethod(store.ptr(), "load", "OO", dk.ptr(), c.ptr()));
      if (!value.is_valid()) throw nb::python_error();
    } else {
      // With None as the default, an attribute whose entry is gone is set to None instead of
      // making the whole read fail.
      value = state_read_at(ctx, derived, nb::none(), depth + 1);
    }
    // Ordinary attribute setting, so a property setter or a `__setattr__` of the class runs, at a
    // time when later attributes are not yet set and `restore()` has not run.
    if (PyObject_SetAttr(inst.ptr(), py_name.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  // Only an AttributeError means that the class has no `restore`. Another error, say from a
  // property of that name, is passed on rather than hidden.
  PyObject* restore = PyObject_GetAttrString(inst.ptr(), "restore");
  if (!restore) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
  } else {
    nb::object r = nb::steal(PyObject_CallNoArgs(restore));
    // Released before the result is looked at, so that the throw on the next line does not leak
    // the method object.
    Py_DECREF(restore);
    if (!r.is_valid()) throw nb::python_error();
  }
  return inst;
}

nb::object pickle_module() {
  nb::object m = nb::steal(PyImport_ImportModule("pickle"));
  if (!m.is_valid()) throw nb::python_error();
  return m;
}

// Tries the forms from the most specific to the most general. A typed object has to come first,
// because further down it would be pickled whole and its field stores would never be asked.
// Failing to fit one form is no error; the value falls through to the next, down to the live
// reference, which takes anything.
void state_write_at(const core::Context& ctx, const std::string& key, nb::handle value, int depth) {
  if (is_instance<PyDrovikState>(value)) return typed_write(ctx, key, value, depth);
  // Subclasses of bytes and bytearray match too, and all of them are read back as plain `bytes`.
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    return store_value(ctx, key, core::StateValue::bytes(bytes_arg(value, "value")));
  }
  // The JSON tier takes what every snapshot form carries; a deeper value goes on to the pickle tier, so that a
  // snapshot of the run can always be written and read back. A list, tuple or dict of plain data is kept as its
  // text (what a snapshot writes of it, made in one pass; the value is read from it when first asked for); the
  // conversion takes the others, counting the levels as it makes them.
  if (PyTypeObject* type = Py_TYPE(value.ptr()); type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type) {
    std::string text;
    rt::utf8::Census census;
    // A dict, list or tuple with something other than plain data in it, or nested too deep, fails
    // here and falls through to the slower conversion. JSON has a single array type, so a tuple
    // kept this way is read back as a list.
    if (py_plain_json_text(value.ptr(), core::kMaxSnapshotValueDepth, text, census))
      return store_value(ctx, key, core::StateValue::json_text(std::move(text), census));
  }
  core::Json j;
  std::size_t levels = 0;
  // A conversion that succeeds with too many levels is also turned down, so the value is pickled
  // instead and keeps its depth.
  if (py_to_plain_json(value.ptr(), j, levels) && levels <= core::kMaxSnapshotValueDepth)
    return store_value(ctx, key, core::StateValue::json(std::move(j)));
  // The failed conversion may have left a Python error pending, and the interpreter must not be
  // called with one set.
  PyErr_Clear();
  nb::object pickle = pickle_module();
  PyObject* dumped = PyObject_CallMethod(pickle.ptr(), "dumps", "O", value.ptr());
  // Whatever makes pickling fail, as with a lock or an open file, leads to the live form instead
  // of an error for the caller.
  if (!dumped) {
    PyErr_Clear();
    return store_live(ctx, key, value);
  }
  nb::object owned = nb::steal(dumped);
  if (!PyBytes_Check(dumped)) raise(PyExc_TypeError, "pickle.dumps did not return bytes");
  return store_value(ctx, key, core::StateValue::native(bytes_arg(owned, "value")));
}

// The companion entry wins over a plain value, and a value over an object. State writes clear the
// other forms they left under a key, so the order matters for restored entries and for objects
// that did not come from a state write. A companion that is not JSON is passed over.
nb::object state_read_at(const core::Context& ctx, const std::string& key, nb::handle dflt, int depth) {
  Lookup l = lookup(ctx, key);
  nb::object out = nb::none();
  if (l.meta && l.meta->as_json()) {
    out = typed_read(ctx, key, *l.meta->as_json(), depth);
  } else if (l.value) {
    if (const core::Json* j = l.value->as_json()) {
      out = json_to_py_object(*j);
    } else if (const core::Bytes* b = l.value->as_bytes()) {
      out = state_bytes_object(*b);
    } else if (const core::Bytes* n = l.value->as_native()) {
      // `pickle.loads` can run whatever its input names, so the tag has to be verified before the
      // bytes reach it. Tag and bytes come from the same lock hold and from the same copy that is
      // loaded below. An entry restored without its tag is refused in the same way as one with a
      // wrong tag.
      if (!l.seal || !core::state_seal_verifies(key, *n, *l.seal)) {
        raise(PyExc_ValueError, "state under '" + key +
                                    "' holds pickled data that this system did not write under the current state "
                                    "key (DROVIK_STATE_KEY, or the process's own key when it is unset); it is not "
                                    "unpickled");
      }
      nb::object data = state_bytes_object(*n);
      out = nb::steal(PyObject_CallMethod(pickle_module().ptr(), "loads", "O", data.ptr()));
      if (!out.is_valid()) throw nb::python_error();
    }
  } else if (l.object) {
    // Hands back the very object that was stored, not a copy, so changes made to it show in later
    // reads. An object of another type in the map counts as no value and leads to the default.
    if (auto box = l.object->get<PyObjectBox>()) out = nb::borrow(box->obj.get());
  }
  // A stored None cannot be told from a missing key: after writing None, a read with default 5
  // gives 5.
  return out.is_none() ? nb::borrow(dflt) : out;
}

// ---- DrovikState and CallbackFieldStore ---------------------------------------------------------------------

void define_drovik_state(nb_class_t<PyDrovikState>& cls) {
  // Python passes the arguments of a class call to both `__new__` and `__init__`. Accepting and
  // ignoring keywords here lets a subclass take them in its own `__init__`, while a positional
  // argument is stopped before `__init__` runs.
  cls.def(nb::new_([](nb::args args, nb::kwargs) {
    if (args.size() != 0) throw nb::type_error("DrovikState takes keyword arguments only");
    return PyDrovikState{};
  }));
}

// The instance dict is essential to the typed form: `typed_write` takes the attributes from it and
// `typed_read` sets them there. Subclassing must stay allowed too, since `stored_class` accepts
// this class and classes derived from it.
constexpr ClassDef<PyDrovikState> kDrovikStateDef{
    .doc = DROVIK_DOC("DrovikState(**_kwargs)",
                      "Base class for typed workflow state objects.\n\n"
                      "Stored with Context.set attribute by attribute and rebuilt on read (without calling "
                      "__init__); a subclass may name attributes in an inner `Meta` class (`transient`, a set of "
                      "names; `store_by`, a dict from name to a field store with save/load) and define "
                      "`restore()`, which is called after every rebuild."),
    .subclassable = true,
    .instance_dict = true,
    .define = &define_drovik_state};

std::string key_of(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) throw nb::type_error("'key' must be a str");
  return text_of(key.ptr());
}

// `save` and `load` have the parameters that `typed_write` and `typed_read` pass to any field
// store, context included, though this one ignores the context. Arguments are taken as plain
// handles that may be None, so that `key_of` gives the error for a wrong key. The two callables
// are not checked here; one that cannot be called fails at its first use.
void define_field_store(nb_class_t<PyCallbackFieldStore>& cls) {
  cls.def(
      "__init__",
      [](PyCallbackFieldStore* self, nb::handle save_fn, nb::handle load_fn) {
        // nanobind has already reserved the memory for the instance, so the object is constructed
        // in place.
        new (self) PyCallbackFieldStore{PyRef::borrow(save_fn.ptr()), PyRef::borrow(load_fn.ptr())};
      },
      nb::arg("save_fn").none(), nb::arg("load_fn").none());
  cls.def(
      "save",
      [](const PyCallbackFieldStore& s, nb::handle key, nb::handle value, nb::handle) {
        std::string k = key_of(key);
        // A Python exception from the callable passes through to the caller and so ends the typed
        // write. What `save_fn` returns is dropped.
        nb::object r = nb::handle(s.save_fn.get())(nb::str(k.data(), k.size()), value);
        (void)r;
      },
      nb::arg("key").none(), nb::arg("value").none(), nb::arg("_ctx").none(),
      DROVIK_DOC("save($self, key, value, _ctx)", "Call save_fn(key, value)."));
  cls.def(
      "load",
      [](const PyCallbackFieldStore& s, nb::handle key, nb::handle) {
        std::string k = key_of(key);
        return nb::handle(s.load_fn.get())(nb::str(k.data(), k.size()));
      },
      nb::arg("key").none(), nb::arg("_ctx").none(),
      DROVIK_DOC("load($self, key, _ctx)", "Return load_fn(key)."));
  cls.def("__repr__", [](const PyCallbackFieldStore&) { return "CallbackFieldStore(save_fn=..., load_fn=...)"; });
}

constexpr ClassDef<PyCallbackFieldStore> kFieldStoreDef{
    .doc = DROVIK_DOC("CallbackFieldStore(save_fn, load_fn)",
                      "A field store for DrovikState attributes backed by two callables: save_fn(key, value) "
                      "and load_fn(key), where key is the attribute's derived key (\"<state key>.<name>\")."),
    .subclassable = false,
    .define = &define_field_store};

// ---- StateValue ---------------------------------------------------------------------------------------------

// How a JSON value shows in a decoding message.
std::string unexpected_text(const core::Json& v) {
  // Numbers and booleans are shown with their value, strings quoted and escaped through `dump()`,
  // while arrays and maps are named by type alone, which keeps the message short for large input.
  switch (v.type()) {
    case core::Json::value_t::null: return "unit value";
    case core::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case core::Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case core::Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case core::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case core::Json::value_t::string: return "string " + v.dump();
    case core::Json::value_t::array: return "sequence";
    case core::Json::value_t::object: return "map";
    default: return "value";
  }
}

// The dictionary form {"Json": v} / {"Bytes": [..] or "text"} / {"Native": ...}; the fault text on failure.
Result<core::StateValue, std::string> decode_state_value(const core::Json& j) {
  // Exactly one key is accepted, since that key is the tag. Input that is not a map is reported
  // with length 0, a map with two keys with length 2.
  if (!j.is_object() || j.size() != 1)
    return unexpected("invalid length " + std::to_string(j.is_object() ? j.size() : 0) +
                      ", expected map with a single key");
  auto first = j.begin();
  const std::string& tag = first.key();
  const core::Json& v = first.value();
  // Any JSON value is fine under this tag, null included, so nothing about `v` is checked.
  if (tag == "Json") return core::StateValue::json(v);
  if (tag != "Bytes" && tag != "Native")
    return unexpected("unknown variant `" + tag + "`, expected one of `Json`, `Bytes`, `Native`");
  core::Bytes bytes;
  // Text stands for its UTF-8 bytes, so "é" gives the two bytes 195 and 169. An empty string or an
  // empty array gives an empty value.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    bytes.assign(s.begin(), s.end());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      // The three branches split the outcomes: 255 is taken, 256 gives "invalid value: integer
      // `256`, expected u8", and true or 1.5 gives "invalid type". The range is tested on the
      // 64-bit number, before the cast that would turn 256 into 0.
      if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
        bytes.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
      } else if (e.is_number_integer()) {
        return unexpected("invalid value: " + unexpected_text(e) + ", expected u8");
      } else {
        return unexpected("invalid type: " + unexpected_text(e) + ", expected u8");
      }
    }
  } else {
    return unexpected("invalid type: " + unexpected_text(v) + ", expected byte array");
  }
  return tag == "Bytes" ? core::StateValue::bytes(std::move(bytes)) : core::StateValue::native(std::move(bytes));
}

// Integers in a list instead of a bytes object, so that the result of `to_dict` is plain data that
// JSON can carry and `from_dict` can take back: the bytes 01 ff become [1, 255].
nb::object byte_list(const core::Bytes& b) {
  nb::list out;
  for (std::uint8_t x : b) out.append(nb::int_(x));
  return out;
}

// The switch has no default, which lets a compiler warn when a kind is added; the return after it
// covers the path that the switch does not.
const char* kind_text(const core::StateValue& v) {
  switch (v.kind()) {
    case core::StateValue::Kind::Json: return "json";
    case core::StateValue::Kind::Bytes: return "bytes";
    case core::StateValue::Kind::Native: return "native";
  }
  return "json";
}

// These methods work on a value apart from any context. `native` makes no tag, so such a value
// restored into a context without a matching tag entry is refused when read as state. The `as_`
// methods raise ValueError for a value of another kind; the `is_` methods and `kind` let a caller
// ask first.
void define_state_value(nb_class_t<PyStateValue>& cls) {
  cls.def_static(
      "json", [](nb::handle value) { return make_state_value_object(core::StateValue::json(py_to_json(value))); },
      nb::arg("value").none(), DROVIK_DOC("json(value)", "A JSON state value."));
  cls.def_static(
      "bytes",
      [](nb::handle data) { return make_state_value_object(core::StateValue::bytes(bytes_arg(data, "data"))); },
      nb::arg("data").none(), DROVIK_DOC("bytes(data)", "A raw-bytes state value."));
  cls.def_static(
      "native",
      [](nb::handle data) { return make_state_value_object(core::StateValue::native(bytes_arg(data, "data"))); },
      nb::arg("data").none(),
      DROVIK_DOC("native(data)", "A natively serialised (pickled) state value; the bytes are not checked."));
  cls.def_static(
      "from_dict",
      [](nb::handle value) {
        if (!PyDict_Check(value.ptr())) throw nb::type_error("'value' must be a dict");
        auto sv = decode_state_value(py_dict_to_json(value));
        if (!sv) raise(PyExc_ValueError, "invalid StateValue dict: " + sv.error());
        return make_state_value_object(std::move(*sv));
      },
      nb::arg("value").none(), DROVIK_DOC("from_dict(value)", "The state value of the form that to_dict writes."));
  cls.def_prop_ro("kind", [](const PyStateValue& s) { return kind_text(s.value); });
  cls.def("is_json", [](const PyStateValue& s) { return s.value.as_json() != nullptr; },
          DROVIK_DOC("is_json($self)", "Whether this is a JSON value."));
  cls.def("is_bytes", [](const PyStateValue& s) { return s.value.as_bytes() != nullptr; },
          DROVIK_DOC("is_bytes($self)", "Whether this is raw bytes."));
  cls.def("is_native", [](const PyStateValue& s) { return s.value.as_native() != nullptr; },
          DROVIK_DOC("is_native($self)", "Whether this is natively serialised bytes."));
  cls.def(
      "as_json",
      [](const PyStateValue& s) {
        const core::Json* j = s.value.as_json();
        if (!j) raise(PyExc_ValueError, "StateValue is not a Json variant");
        return json_to_py_object(*j);
      },
      DROVIK_DOC("as_json($self)", "The JSON value."));
  cls.def(
      "as_bytes",
      [](const PyStateValue& s) {
        const core::Bytes* b = s.value.as_bytes();
        if (!b) raise(PyExc_ValueError, "StateValue is not a Bytes variant");
        return state_bytes_object(*b);
      },
      DROVIK_DOC("as_bytes($self)", "The raw bytes."));
  cls.def(
      "as_native",
      [](const PyStateValue& s) {
        const core::Bytes* b = s.value.as_native();
        if (!b) raise(PyExc_ValueError, "StateValue is not a Native variant");
        return state_bytes_object(*b);
      },
      DROVIK_DOC("as_native($self)", "The natively serialised bytes, as they are (never unpickled)."));
  cls.def(
      "to_dict",
      [](const PyStateValue& s) {
        nb::dict out;
        if (const core::Json* j = s.value.as_json()) {
          out["Json"] = json_to_py_object(*j);
        } else if (const core::Bytes* b = s.value.as_bytes()) {
          out["Bytes"] = byte_list(*b);
        } else {
          // There are three kinds, so a value that is neither JSON nor raw bytes is native and the
          // pointer is not null. A fourth kind would need a branch here and in `__repr__`.
          out["Native"] = byte_list(*s.value.as_native());
        }
        return out;
      },
      DROVIK_DOC("to_dict($self)", "The one-key dict form: {\"Json\": value}, {\"Bytes\": [...]} or {\"Native\": [...]}."));
  cls.def("__repr__", [](const PyStateValue& s) -> std::string {
    if (s.value.as_json()) return "StateValue.Json(...)";
    if (const core::Bytes* b = s.value.as_bytes()) return "StateValue.Bytes(len=" + std::to_string(b->size()) + ")";
    return "StateValue.Native(len=" + std::to_string(s.value.as_native()->size()) + ")";
  });
}

constexpr ClassDef<PyStateValue> kStateValueDef{
    .doc = "One context state value: JSON, raw bytes or natively serialised (pickled) bytes.\n\n"
           "Its `kind` is \"json\", \"bytes\" or \"native\"; built by `StateValue.json`, `StateValue.bytes` "
           "and `StateValue.native`.",
    .subclassable = false,
    .define = &define_state_value};

// ---- BytesWrapper -------------------------------------------------------------------------------------------

void define_bytes_wrapper(nb_class_t<PyBytesWrapper>& cls) {
  // `bytes_arg` copies the data, so later changes to a bytearray that was passed in do not reach
  // the wrapper.
  cls.def(
      "__init__", [](PyBytesWrapper* self, nb::handle data) { new (self) PyBytesWrapper{bytes_arg(data, "data")}; },
      nb::arg("data").none());
  // Makes a new `bytes` object on each access; callers that read a large payload repeatedly should
  // keep the result.
  cls.def_prop_ro("data", [](const PyBytesWrapper& w) { return state_bytes_object(w.data); },
                  "Return the wrapped payload as `bytes`.");
  cls.def("__bytes__", [](const PyBytesWrapper& w) { return state_bytes_object(w.data); });
  cls.def("__len__", [](const PyBytesWrapper& w) { return w.data.size(); });
  cls.def("__repr__", [](const PyBytesWrapper& w) { return "BytesWrapper(len=" + std::to_string(w.data.size()) + ")"; });
}

constexpr ClassDef<PyBytesWrapper> kBytesWrapperDef{
    .doc = DROVIK_DOC("BytesWrapper(data)",
                      "A typed container of raw bytes, so that callers can tell raw bytes from JSON-encoded ones."),
    .subclassable = false,
    .define = &define_bytes_wrapper};

// ---- stub records ------------------------------------------------------------------------------------------

constexpr ParameterStub kDrovikStateParams[] = {{"_kwargs", ParamKind::VarKeyword, stub_any}};
// The records from here on repeat by hand the signatures and doc texts of the `define_` functions
// above. A parameter, method or text changed there has to be changed here as well, or the stubs
// describe something else than the classes do.
constexpr MethodStub kDrovikStateMethods[] = {{"__new__", kDrovikStateParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyDrovikState, .methods = kDrovikStateMethods);

constexpr ParameterStub kFieldStoreParams[] = {
    {"save_fn", ParamKind::PositionalOrKeyword,
     &stub_text<"typing.Callable[[builtins.str, typing.Any], typing.Any]", "typing">},
    {"load_fn", ParamKind::PositionalOrKeyword, &stub_text<"typing.Callable[[builtins.str], typing.Any]", "typing">}};
constexpr ParameterStub kFieldSaveParams[] = {{"key", ParamKind::PositionalOrKeyword, stub_str},
                                              {"value", ParamKind::PositionalOrKeyword, stub_any},
                                              {"_ctx", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kFieldLoadParams[] = {{"key", ParamKind::PositionalOrKeyword, stub_str},
                                              {"_ctx", ParamKind::PositionalOrKeyword, stub_any}};
constexpr MethodStub kFieldStoreMethods[] = {
    {"__init__", kFieldStoreParams, stub_none, ""},
    {"save", kFieldSaveParams, stub_none, "Call save_fn(key, value)."},
    {"load", kFieldLoadParams, stub_any, "Return load_fn(key)."},
};
DROVIK_STUB_METHOD_BLOCK(PyCallbackFieldStore, .methods = kFieldStoreMethods);

constexpr StubTypeFn kStateValueStub = &stub_class_type<PyStateValue>;
constexpr ParameterStub kJsonValueParams[] = {{"value", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kDataParams[] = {{"data", ParamKind::PositionalOrKeyword, stub_bytes}};
constexpr ParameterStub kDictParams[] = {{"value", ParamKind::PositionalOrKeyword, stub_dict_any}};
constexpr MemberStub kStateValueGetters[] = {{"kind", stub_str, ""}};
constexpr MethodStub kStateValueMethods[] = {
    {"json", kJsonValueParams, kStateValueStub, "A JSON state value.", MethodKind::Static},
    {"bytes", kDataParams, kStateValueStub, "A raw-bytes state value.", MethodKind::Static},
    {"native", kDataParams, kStateValueStub,
     "A natively serialised (pickled) state value; the bytes are not checked.", MethodKind::Static},
    {"from_dict", kDictParams, kStateValueStub, "The state value of the form that to_dict writes.",
     MethodKind::Static},
    {"is_json", {}, stub_bool, "Whether this is a JSON value."},
    {"is_bytes", {}, stub_bool, "Whether this is raw bytes."},
    {"is_native", {}, stub_bool, "Whether this is natively serialised bytes."},
    {"as_json", {}, stub_any, "The JSON value."},
    {"as_bytes", {}, stub_bytes, "The raw bytes."},
    {"as_native", {}, stub_bytes, "The natively serialised bytes, as they are (never unpickled)."},
    {"to_dict", {}, stub_dict_any,
     "The one-key dict form: {\"Json\": value}, {\"Bytes\": [...]} or {\"Native\": [...]}."},
};
DROVIK_STUB_METHOD_BLOCK(PyStateValue, .getters = kStateValueGetters, .methods = kStateValueMethods);

constexpr MemberStub kBytesWrapperGetters[] = {{"data", stub_bytes, "Return the wrapped payload as `bytes`."}};
constexpr MethodStub kBytesWrapperMethods[] = {
    {"__init__", kDataParams, stub_none, ""},
    {"__bytes__", {}, stub_bytes, ""},
    {"__len__", {}, stub_int, ""},
};
DROVIK_STUB_METHOD_BLOCK(PyBytesWrapper, .getters = kBytesWrapperGetters, .methods = kBytesWrapperMethods);

}  // namespace

DROVIK_PY_CLASS(PyDrovikState, kDrovikStateDef);

// WorkflowSnapshot.context_state() hands out StateValue objects.
static const bool g_state_value_maker_set = [] {
  // Runs while the library is being loaded, as the initialiser of the flag; the flag exists just
  // to give the call a place at namespace scope. The maker copies the value it gets, so the Python
  // object does not depend on the snapshot.
  set_state_value_maker([](const core::StateValue& v) { return make_state_value_object(v); });
  return true;
}();
DROVIK_PY_CLASS(PyCallbackFieldStore, kFieldStoreDef);
DROVIK_PY_CLASS(PyStateValue, kStateValueDef);
DROVIK_PY_CLASS(PyBytesWrapper, kBytesWrapperDef);

void state_write(const core::Context& ctx, const std::string& key, nb::handle value) {
  state_write_at(ctx, key, value, 0);
}

nb::object state_read(const core::Context& ctx, const std::string& key, nb::handle dflt) {
  return state_read_at(ctx, key, dflt, 0);
}

// For callers that already hold the bytes. It clears an earlier typed, pickled or live form of the
// key just as `state_write` does, because both end in `store_value`.
void state_write_bytes(const core::Context& ctx, std::string key, core::Bytes data) {
  store_value(ctx, std::move(key), core::StateValue::bytes(std::move(data)));
}

// Copies the bytes out of a bytes, a bytearray or a sequence of integers; `what` is the argument
// name used in messages. A wrong type raises TypeError and an integer outside 0 to 255 raises
// OverflowError, so [1, "a"] and [1, 256] fail differently.
core::Bytes bytes_arg(nb::handle obj, const char* what) {
  PyObject* o = obj.ptr();
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return core::Bytes(p, p + PyBytes_GET_SIZE(o));
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return core::Bytes(p, p + PyByteArray_GET_SIZE(o));
  }
  const std::string bad = std::string("'") + what + "' must be bytes or a sequence of integers 0 to 255";
  // A str is a sequence as well, so it is turned away by name. Sets, dicts and generators fail the
  // sequence test.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) raise(PyExc_TypeError, bad);
  nb::object seq = nb::steal(PySequence_Fast(o, bad.c_str()));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  core::Bytes out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item is a borrowed reference, and for a list `seq` is the caller's own list. That holds
    // up because nothing in this loop runs Python code that could change it: items that are not
    // int are refused, not converted.
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyLong_Check(item)) raise(PyExc_TypeError, bad);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    // -1 is both a possible value and the error mark, so the pending error decides. A real -1 goes
    // on to the range check.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // An integer too large for 64 bits, such as 2**70, sets `overflow` rather than a Python error,
    // so it has to be tested along with the range.
    if (overflow != 0 || v < 0 || v > 255)
      raise(PyExc_OverflowError, std::string("'") + what + "': byte values must be in 0 to 255");
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

nb::object make_state_value_object(core::StateValue value) {
  return make_instance<PyStateValue>(PyStateValue{std::move(value)});
}

// Returns a copy, so the caller may move from it without touching the Python object. An object of
// another class gives nullopt, not an error.
std::optional<core::StateValue> state_value_of(nb::handle obj) {
  if (!is_instance<PyStateValue>(obj)) return std::nullopt;
  return nb::inst_ptr<PyStateValue>(obj)->value;
}

// Copies the whole map in one hold of the shared lock, so the entries belong together. Companion
// and tag entries are in it as ordinary entries, which is what lets typed and pickled values be
// read again after a restore. Live objects are in the other map and are left out.
core::StateMap export_state_entries(const core::Context& ctx) {
  auto task = ctx.with_read([](const core::ContextInner& in) { return in.state; });
  return block_on_context(std::move(task));
}

// Replaces the entire state map instead of merging into it: a key missing from `entries` is gone
// afterwards. Live objects left by state writes go too, or they would show up as values of keys
// that the restored state does not have; other objects stay. Tags are not checked here but when a
// pickled entry is read.
void restore_state_entries(const core::Context& ctx, core::StateMap entries) {
  struct Old {
    core::StateMap state;
    std::vector<core::AnyObject> objects;
  };
  auto task = ctx.with_write([entries = std::move(entries)](core::ContextInner& in) mutable {
    Old old;
    old.state = std::exchange(in.state, std::move(entries));
    for (auto it = in.objects.begin(); it != in.objects.end();) {
      auto box = it->second.get<PyObjectBox>();
      if (box && box->from_state) {
        // Moved out before the erase, so that the Python object is not released under the lock.
        old.objects.push_back(std::move(it->second));
        it = in.objects.erase(it);
      } else {
        ++it;
      }
    }
    return old;
  });
  // Keeps the previous state until the function returns, when the write lock is no longer held.
  Old old = block_on_context(std::move(task));
}

}  // namespace drovik::py

// ---- private helpers for tests: the snapshot entry points over a step's context ---------------------------

namespace drovik::py {
namespace {

// The reference points into the Python object, so it is good for as long as the caller keeps `ctx`
// alive.
const core::Context& context_arg(nb::handle ctx) {
  if (!is_instance<PyContext>(ctx)) throw nb::type_error("'ctx' must be a Context");
  return nb::inst_ptr<PyContext>(ctx)->ctx;
}

// {key: StateValue} of the context's stored entries.
nb::object helper_export_state(nb::handle ctx) {
  // The copy is complete before the first Python object is made, so no context lock is held while
  // the dict is built. Companion and tag entries appear in it under their suffixed keys.
  core::StateMap entries = export_state_entries(context_arg(ctx));
  nb::dict out;
  for (auto& [k, v] : entries) out[nb::str(k.data(), k.size())] = make_state_value_object(std::move(v));
  return out;
}

// Replaces the context's stored entries with {key: StateValue}.
void helper_restore_state(nb::handle ctx, nb::handle entries) {
  // The whole dict is checked and copied into a map of its own before the context is touched. A
  // bad entry therefore raises TypeError and leaves the old state as it was.
  if (!PyDict_Check(entries.ptr())) throw nb::type_error("'entries' must be a dict");
  core::StateMap map;
  for (auto [k, v] : nb::borrow<nb::dict>(entries)) {
    auto sv = state_value_of(v);
    if (!sv || !PyUnicode_Check(k.ptr())) throw nb::type_error("'entries' must map str to StateValue");
    map.emplace(str_utf8(k), std::move(*sv));
  }
  restore_state_entries(context_arg(ctx), std::move(map));
}

}  // namespace

DROVIK_HELPER_ITEM("export_state", &add_helper_function<&helper_export_state>);
DROVIK_HELPER_ITEM("restore_state", &add_helper_function<&helper_restore_state>);

}  // namespace drovik::py
