/*
 * Turns live Python objects into engine values, with every failure carried as a DecodeError
 * instead of a C++ exception. A record is first flattened into owned key/value pairs, then each
 * known field is handed to the caller's callback, while free-form values go through a recursive
 * JSON conversion that shares the same mapping and sequence tests. A Python exception raised on
 * the way is turned into text and cleared, so a failed read leaves none pending. Only the last
 * function goes the other way and raises a decode error as a Python TypeError. All of it calls the
 * Python C API, so the caller must hold the GIL.
 */
#include "py/llm/types/py_reader.hpp"

#include <cmath>
#include <limits>

#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "runtime/json.hpp"

namespace drovik::py::llmtypes {

namespace {

// An int, to compare with the signed depth counter; the limit itself is the engine's JSON nesting
// limit.
constexpr int kMaxPyDepth = static_cast<int>(llm::kMaxJsonDepth);

// Returns a borrowed reference, or null with a Python error pending. The first letter alone picks
// the slot, so only "Mapping" and "Sequence" may be passed: any other name would share one of
// their slots. A failed lookup leaves the slot empty and the next call tries again.
PyObject* abc_class(const char* name) {
  // collections.abc classes live for the process; looked up once each.
  static PyObject* mapping = nullptr;
  static PyObject* sequence = nullptr;
  PyObject** slot = (name[0] == 'M') ? &mapping : &sequence;
  if (!*slot) {
    PyObject* mod = PyImport_ImportModule("collections.abc");
    if (!mod) return nullptr;
    PyObject* cls = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    if (!cls) return nullptr;
    *slot = cls;  // kept for the process
  }
  return *slot;
}

// A failed import or a raising __instancecheck__ counts as "no" and is cleared, so a mere type
// probe never leaves an exception pending.
bool isinstance_abc(nb::handle v, const char* name) {
  PyObject* cls = abc_class(name);
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  int r = PyObject_IsInstance(v.ptr(), cls);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

// A dataclass itself carries __dataclass_fields__ too, so type objects are ruled out first. The
// attribute is looked up on the type, where an instance attribute of that name has no effect.
bool is_dataclass_instance(nb::handle v) {
  if (PyType_Check(v.ptr())) return false;
  int r = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())), "__dataclass_fields__");
  return r == 1;
}

std::string py_describe(nb::handle v) {
  PyObject* o = v.ptr();
  if (o == Py_None) return "null";
  // bool is a subclass of int, so it has to be tested before PyLong_Check; otherwise True would be
  // described as an integer.
  if (PyBool_Check(o)) return std::string("boolean `") + (o == Py_True ? "true" : "false") + "`";
  if (PyLong_Check(o)) {
    nb::object s = nb::steal(PyObject_Str(o));
    // str() of an int can raise, for instance beyond the interpreter's digit limit; the
    // description then drops the number.
    if (!s.is_valid()) {
      PyErr_Clear();
      return "integer";
    }
    return "integer `" + utf8_of(s) + "`";
  }
  if (PyFloat_Check(o)) return "floating point `" + float_text(PyFloat_AS_DOUBLE(o)) + "`";
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    // A str holding a lone surrogate has no UTF-8 form, so only its kind is named.
    if (!s) {
      PyErr_Clear();
      return "string";
    }
    return "string " + debug_quoted(std::string_view(s, static_cast<std::size_t>(n)));
  }
  if (py_is_mapping(v)) return "map";
  if (py_is_sequence_like(v)) return "sequence";
  return "unsupported type " + type_qualname(v);
}

DecodeError unexpected_type(nb::handle v, std::string_view expected) {
  return DecodeError{"unexpected type: " + mismatch_message(v, expected)};
}

// Key/value pairs of a mapping in its own order. Keys must be str.
Decoded<std::vector<std::pair<nb::object, nb::object>>> mapping_items(nb::handle v) {
  // The pairs own their references: a reader that later runs Python code may change the mapping
  // without leaving dangling pointers here.
  std::vector<std::pair<nb::object, nb::object>> out;
  PyObject* o = v.ptr();
  if (PyDict_Check(o)) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *val = nullptr;
    // PyDict_Next lends its references and needs the dict unchanged during the walk; the loop body
    // only checks types and takes references.
    while (PyDict_Next(o, &pos, &k, &val)) {
      if (!PyUnicode_Check(k)) return drovik::unexpected(DecodeError{"dict keys must have type str"});
      out.emplace_back(nb::borrow(k), nb::borrow(val));
    }
    return out;
  }
  // The declared fields give the names and their order, the instance __dict__ gives the values.
  // Extra attributes are therefore ignored, and a declared name absent from __dict__ is an error,
  // not a skipped field.
  if (is_dataclass_instance(v)) {
    nb::object fields = nb::steal(PyObject_GetAttrString(o, "__dataclass_fields__"));
    if (!fields.is_valid()) return drovik::unexpected(fetched_error());
    nb::object dict = nb::steal(PyObject_GetAttrString(o, "__dict__"));
    if (!dict.is_valid()) return drovik::unexpected(fetched_error());
    nb::object it = nb::steal(PyObject_GetIter(fields.ptr()));
    if (!it.is_valid()) return drovik::unexpected(fetched_error());
    while (PyObject* k = PyIter_Next(it.ptr())) {
      nb::object key = nb::steal(k);
      if (!PyUnicode_Check(k)) return drovik::unexpected(DecodeError{"dict keys must have type str"});
      PyObject* val = PyObject_GetItem(dict.ptr(), k);
      if (!val) return drovik::unexpected(fetched_error());
      out.emplace_back(std::move(key), nb::steal(val));
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) return drovik::unexpected(fetched_error());
    return out;
  }
  // For other mappings the keys are listed first and each value is then fetched by key, so a
  // __getitem__ that raises ends the read with its text.
  nb::object keys = nb::steal(PyMapping_Keys(o));
  if (!keys.is_valid()) return drovik::unexpected(fetched_error());
  nb::object it = nb::steal(PyObject_GetIter(keys.ptr()));
  if (!it.is_valid()) return drovik::unexpected(fetched_error());
  while (PyObject* k = PyIter_Next(it.ptr())) {
    nb::object key = nb::steal(k);
    if (!PyUnicode_Check(k)) return drovik::unexpected(DecodeError{"dict keys must have type str"});
    PyObject* val = PyObject_GetItem(o, k);
    if (!val) return drovik::unexpected(fetched_error());
    out.emplace_back(std::move(key), nb::steal(val));
  }
  if (PyErr_Occurred()) return drovik::unexpected(fetched_error());
  return out;
}

// The order of the tests matters: bool before int, str and bytes before the containers. Depth
// counts enclosing containers: in [1, [2]] the outer list is read at 0, the inner at 1 and the 2
// at depth 2.
Decoded<drovik::Json> json_at(nb::handle v, int depth) {
  PyObject* o = v.ptr();
  if (o == Py_None) return drovik::Json();
  if (PyBool_Check(o)) return drovik::Json(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is also a valid result, so the error indicator has to be checked as well.
    if (s == -1 && PyErr_Occurred()) return drovik::unexpected(fetched_error());
    if (overflow == 0) {
      // Non-negative ints are stored unsigned and negative ones signed: 5 becomes a uint64, -5 an
      // int64.
      if (s >= 0) return drovik::Json(static_cast<std::uint64_t>(s));
      return drovik::Json(static_cast<std::int64_t>(s));
    }
    // Values from 2^63 to 2^64-1 overflow long long but still fit unsigned. 2^64 fails this second
    // try, and anything below -2^63 skips it; both end as out of range.
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return drovik::Json(std::uint64_t{u});
      PyErr_Clear();
    }
    return drovik::unexpected(DecodeError{"JSON number out of range"});
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    // JSON has no NaN or infinity, so they become null.
    if (!std::isfinite(d)) return drovik::Json();
    return drovik::Json(d);
  }
  if (PyUnicode_Check(o)) return drovik::Json(utf8_of(v));
  if (PyBytes_Check(o) || PyByteArray_Check(o)) return drovik::unexpected(DecodeError{"unsupported type " + type_qualname(v)});
  // Scalars above pass at any depth; containers stop here. This bounds the C++ recursion, so a
  // list that contains itself ends in an error instead of exhausting the stack.
  if (depth >= kMaxPyDepth) return drovik::unexpected(DecodeError{"recursion limit exceeded"});
  if (py_is_mapping(v)) {
    auto items = mapping_items(v);
    if (!items) return drovik::unexpected(std::move(items).error());
    drovik::Json out = drovik::Json::object();
    for (auto& [k, val] : *items) {
      auto j = json_at(val, depth + 1);
      if (!j) return j;
      out[utf8_of(k)] = std::move(j).value();
    }
    return out;
  }
  if (py_is_sequence_like(v)) {
    auto items = py_list_items(v);
    if (!items) return drovik::unexpected(std::move(items).error());
    drovik::Json out = drovik::Json::array();
    for (auto& it : *items) {
      auto j = json_at(it, depth + 1);
      if (!j) return j;
      out.push_back(std::move(j).value());
    }
    return out;
  }
  // Other numbers (numpy scalars, Decimal, ...) go through float.
  if (PyNumber_Check(o) && !PyIndex_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return drovik::unexpected(fetched_error());
    if (!std::isfinite(d)) return drovik::Json();
    return drovik::Json(d);
  }
  // Integer-like objects are kept off the float path because a double would round them: 2^53+1
  // would become 2^53. __index__ gives an exact int, read again at the same depth since no
  // container was entered.
  if (PyIndex_Check(o)) {
    nb::object i = nb::steal(PyNumber_Index(o));
    if (!i.is_valid()) return drovik::unexpected(fetched_error());
    return json_at(i, depth);
  }
  return drovik::unexpected(DecodeError{"unsupported type " + type_qualname(v)});
}

}  // namespace

// Gives "<class name>: <str(value)>", for example "ValueError: bad". PyErr_Fetch takes the
// exception out of the indicator, which lets the calls below run without one pending, and hands
// over three references that are released at the end.
DecodeError fetched_error() {
  if (!PyErr_Occurred()) return DecodeError{"unknown Python error"};
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (type) {
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    if (name && PyUnicode_Check(name)) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(name, &n)) text.assign(s, static_cast<std::size_t>(n));
    }
    Py_XDECREF(name);
  }
  if (value) {
    PyObject* s = PyObject_Str(value);
    if (s) {
      if (!text.empty()) text += ": ";
      text += str_utf8_shown(s);
      Py_DECREF(s);
    }
  }
  // Reading the name or calling str() may itself have raised; that second error is dropped and the
  // text keeps whatever was gathered.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return DecodeError{text};
}

// The common built-ins are decided without the slower ABC check. Their subclasses are excluded
// too, so a list subclass decorated as a dataclass still counts as a list.
bool py_is_mapping(nb::handle v) {
  PyObject* o = v.ptr();
  if (PyDict_Check(o)) return true;
  if (PyUnicode_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || o == Py_None)
    return false;
  if (is_dataclass_instance(v)) return true;
  return isinstance_abc(v, "Mapping");
}

// Sets are not collections.abc.Sequence and must be named, while str and bytes are and must be
// excluded. A generator is neither and is refused.
bool py_is_sequence_like(nb::handle v) {
  PyObject* o = v.ptr();
  if (PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o)) return true;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyDict_Check(o)) return false;
  return isinstance_abc(v, "Sequence");
}

// Items come in iteration order, which for a set is arbitrary. None gives "invalid type: null,
// expected a sequence".
Decoded<std::vector<nb::object>> py_list_items(nb::handle v) {
  if (!py_is_sequence_like(v)) return drovik::unexpected(DecodeError{"invalid type: " + py_describe(v) + ", expected a sequence"});
  std::vector<nb::object> out;
  nb::object it = nb::steal(PyObject_GetIter(v.ptr()));
  if (!it.is_valid()) return drovik::unexpected(fetched_error());
  while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(nb::steal(item));
  if (PyErr_Occurred()) return drovik::unexpected(fetched_error());
  return out;
}

// The callback runs in the mapping's order, not the declared one, and its first error ends the
// read. With fields a and b both required, {"b": 1} calls on_field(1, 1) and then reports a as
// missing. A key whose value is None counts as present; the callback decides what None means.
DecodeStatus py_read_record(nb::handle v, std::string_view record, std::span<const llm::FieldSpec> fields,
                            const PyFieldReader& on_field) {
  if (!py_is_mapping(v))
    return drovik::unexpected(DecodeError{"invalid type: " + py_describe(v) + ", expected " + std::string(record)});
  auto items = mapping_items(v);
  if (!items) return drovik::unexpected(std::move(items).error());
  std::vector<bool> seen(fields.size(), false);
  for (auto& [k, val] : *items) {
    std::string key = utf8_of(k);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      // A dict can't normally repeat a key, but a custom mapping's keys() can.
      if (seen[i]) return drovik::unexpected(llm::duplicate_field(key));
      seen[i] = true;
      if (auto st = on_field(i, val); !st) return st;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == llm::Presence::Required)
      return drovik::unexpected(llm::missing_field(fields[i].name));
  return {};
}

// Nothing is coerced with str(). The explicit length keeps embedded NUL characters, and a lone
// surrogate fails with the interpreter's encoding error.
Decoded<std::string> py_read_str(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) return drovik::unexpected(unexpected_type(v, "str"));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!s) return drovik::unexpected(fetched_error());
  return std::string(s, static_cast<std::size_t>(n));
}

Decoded<std::optional<std::string>> py_read_opt_str(nb::handle v) {
  if (v.is_none()) return std::optional<std::string>();
  auto s = py_read_str(v);
  if (!s) return drovik::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(s).value());
}

Decoded<std::uint64_t> py_read_unsigned(nb::handle v, std::uint64_t max) {
  if (!PyLong_Check(v.ptr())) {
    return drovik::unexpected(DecodeError{"TypeError: '" + type_qualname(v) +
                                          "' object cannot be interpreted as an integer"});
  }
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (s == -1 && PyErr_Occurred()) return drovik::unexpected(fetched_error());
  std::uint64_t u = 0;
  // With max 255: -1 is refused here, 256 passes as a long long and fails the final check against
  // max. 2^63 takes the unsigned branch and then fails that same check.
  if (overflow < 0 || (overflow == 0 && s < 0)) {
    return drovik::unexpected(DecodeError{"OverflowError: out of range integral type conversion attempted"});
  } else if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(v.ptr());
    if (u == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return drovik::unexpected(DecodeError{"OverflowError: out of range integral type conversion attempted"});
    }
  } else {
    u = static_cast<std::uint64_t>(s);
  }
  if (u > max) return drovik::unexpected(DecodeError{"OverflowError: out of range integral type conversion attempted"});
  return u;
}

Decoded<std::optional<std::uint64_t>> py_read_opt_u64(nb::handle v) {
  if (v.is_none()) return std::optional<std::uint64_t>();
  auto r = py_read_unsigned(v, std::numeric_limits<std::uint64_t>::max());
  if (!r) return drovik::unexpected(std::move(r).error());
  return std::optional<std::uint64_t>(*r);
}

Decoded<double> py_read_f64(nb::handle v) {
  // Refused up front to give the reader's own wording. Ints, bools and objects with __float__
  // convert below, and NaN or infinity passes through, unlike in the JSON conversion.
  if (PyUnicode_Check(v.ptr())) return drovik::unexpected(unexpected_type(v, "float"));
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) return drovik::unexpected(fetched_error());
  return d;
}

Decoded<std::optional<double>> py_read_opt_f64(nb::handle v) {
  if (v.is_none()) return std::optional<double>();
  auto r = py_read_f64(v);
  if (!r) return drovik::unexpected(std::move(r).error());
  return std::optional<double>(*r);
}

// The result means something only when ok is true, since a raising __bool__ also returns false;
// err is written only in that case.
bool py_truth(nb::handle v, DecodeError& err, bool& ok) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) {
    err = fetched_error();
    ok = false;
    return false;
  }
  ok = true;
  return t != 0;
}

Decoded<drovik::Json> py_read_json(nb::handle v) { return json_at(v, 0); }

}  // namespace drovik::py::llmtypes

namespace drovik::py {

drovik::Json py_record_value(nb::handle obj) {
  auto j = llmtypes::py_read_json(obj);
  if (!j) {
    // The exception has to be set before python_error is constructed, because that takes over the
    // pending one. The original class survives only as text: a ValueError from an iterator arrives
    // as a TypeError whose message starts with "ValueError: ".
    PyErr_SetString(PyExc_TypeError, j.error().message.c_str());
    throw nb::python_error();
  }
  return std::move(j).value();
}

}  // namespace drovik::py
