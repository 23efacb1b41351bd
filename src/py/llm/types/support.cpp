/*
 * Converts between Python objects and C++ values for the bindings of the LLM types. The argument
 * readers check a handle and return a plain C++ value, or set a Python exception and throw
 * nb::python_error to carry it out; type mismatches name the offending parameter. In the other
 * direction, small helpers build Python strings, numbers and JSON trees, and format values for
 * reprs. The rest supports pickling of restorer functions and measures the nesting of JSON text.
 * Code that touches Python objects needs the interpreter lock held.
 */
#include "py/llm/types/support.hpp"

#include <charconv>
#include <cmath>

#include "core/event.hpp"
#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "runtime/json.hpp"

namespace drovik::py::llmtypes {

// Used while composing other errors, so it must not leave one of its own pending: each failure is
// cleared and a placeholder text returned.
std::string type_qualname(nb::handle obj) {
  PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__qualname__");
  if (!q) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  std::string out = "<failed to extract type name>";
  if (PyUnicode_Check(q)) {
    Py_ssize_t n = 0;
    // The UTF-8 buffer belongs to q, so it is copied into out before the reference is dropped.
    if (const char* s = PyUnicode_AsUTF8AndSize(q, &n)) out.assign(s, static_cast<std::size_t>(n));
    else PyErr_Clear();
  }
  Py_DECREF(q);
  return out;
}

// None gets its own wording, without "object": None for a str gives "'None' is not an instance of
// 'str'", while the integer 5 gives "'int' object is not an instance of 'str'".
std::string mismatch_message(nb::handle value, std::string_view expected) {
  if (value.is_none()) return "'None' is not an instance of '" + std::string(expected) + "'";
  return "'" + type_qualname(value) + "' object is not an instance of '" + std::string(expected) + "'";
}

// nb::python_error picks up the pending Python exception, so the error must be set before the
// throw. Control never returns to the caller, which readers such as arg_bool rely on when they end
// with this path.
void throw_arg_type_error(std::string_view param, std::string_view message) {
  std::string text = "argument '" + std::string(param) + "': " + std::string(message);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw nb::python_error();
}

void throw_arg_mismatch(std::string_view param, nb::handle value, std::string_view expected) {
  throw_arg_type_error(param, mismatch_message(value, expected));
}

// Must be called with a Python exception pending. A TypeError is replaced by a new one prefixed
// with the parameter name, with the first kept as its __cause__; other exceptions, such as an
// OverflowError, pass through unchanged.
void rethrow_as_arg_error(std::string_view param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyObject *type = nullptr, *cause = nullptr, *tb = nullptr;
  // Fetching clears the error indicator and hands over the three references, so each one must be
  // released or given away on the paths below.
  PyErr_Fetch(&type, &cause, &tb);
  PyErr_NormalizeException(&type, &cause, &tb);
  // The traceback is attached to the exception object because a fetched error carries it
  // separately, and it would otherwise be missing from the chained cause.
  if (tb && cause) PyException_SetTraceback(cause, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (!cause) throw nb::python_error();
  PyObject* msg = PyObject_Str(cause);
  std::string text = "argument '" + std::string(param) + "': ";
  if (msg) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(msg, &n)) text.append(s, static_cast<std::size_t>(n));
    else PyErr_Clear();
    Py_DECREF(msg);
  } else {
    PyErr_Clear();
  }
  PyObject* u = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  PyObject* exc = u ? PyObject_CallOneArg(PyExc_TypeError, u) : nullptr;
  Py_XDECREF(u);
  if (!exc) {
    Py_DECREF(cause);
    throw nb::python_error();
  }
  PyException_SetCause(exc, cause);  // steals `cause`
  // PyErr_SetObject takes its own reference, so the one held here is released afterwards.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

std::string utf8_of(nb::handle str) { return str_utf8(str); }

std::string arg_str(nb::handle v, std::string_view param) {
  if (!PyUnicode_Check(v.ptr())) throw_arg_mismatch(param, v, "str");
  return utf8_of(v);
}

// Like arg_str, but a str holding surrogates is converted instead of rejected. Ordinary text
// returns on the direct UTF-8 path; only a UnicodeEncodeError leads to the slower route, and other
// errors propagate.
std::string arg_text_lossy(nb::handle v, std::string_view param) {
  if (!PyUnicode_Check(v.ptr())) throw_arg_mismatch(param, v, "str");
  Py_ssize_t n = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n)) return std::string(s, static_cast<std::size_t>(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  PyErr_Clear();
  // Through UTF-16, as tiktoken does: the surrogates go out as they are and come back as U+FFFD unless paired.
  nb::object wide = nb::steal(PyUnicode_AsEncodedString(v.ptr(), "utf-16", "surrogatepass"));
  if (!wide.is_valid()) throw nb::python_error();
  // A lone U+D83D comes back as U+FFFD, while U+D83D followed by U+DE00 joins into the single
  // character U+1F600. The result holds no surrogates, so the final UTF-8 conversion can encode
  // it.
  nb::object text = nb::steal(PyUnicode_Decode(PyBytes_AS_STRING(wide.ptr()), PyBytes_GET_SIZE(wide.ptr()),
                                               "utf-16", "replace"));
  if (!text.is_valid()) throw nb::python_error();
  return utf8_of(text);
}

std::optional<std::string> arg_opt_str(nb::handle v, std::string_view param) {
  if (v.is_none()) return std::nullopt;
  return arg_str(v, param);
}

std::string arg_fs_text(nb::handle v, std::string_view param) {
  if (!PyUnicode_Check(v.ptr())) throw_arg_mismatch(param, v, "str");
  return fs_encoded(v);
}

std::optional<std::string> arg_opt_fs_text(nb::handle v, std::string_view param) {
  if (v.is_none()) return std::nullopt;
  return arg_fs_text(v, param);
}

nb::object opt_fs_text_of(const std::optional<std::string>& s) {
  return s ? nb::object(fs_decoded(*s)) : nb::none();
}

// Strict on purpose of type: the integers 0 and 1 are refused, as is None. Only real bools and
// numpy boolean scalars pass.
bool arg_bool(nb::handle v, std::string_view param) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  // numpy's boolean scalars are taken by their truth value.
  PyTypeObject* tp = Py_TYPE(v.ptr());
  nb::object mod = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  if (!mod.is_valid()) PyErr_Clear();
  if (mod.is_valid() && PyUnicode_Check(mod.ptr()) && utf8_of(mod) == "numpy") {
    // Both the module and the type name are compared, so a class that merely calls itself "bool"
    // in another module is not accepted. The name is matched with and without the module prefix.
    std::string n = tp->tp_name;
    if (n == "numpy.bool_" || n == "numpy.bool" || n == "bool_" || n == "bool") {
      int t = PyObject_IsTrue(v.ptr());
      if (t < 0) rethrow_as_arg_error(param);
      return t != 0;
    }
  }
  throw_arg_mismatch(param, v, "bool");
}

std::uint64_t arg_u64(nb::handle v, std::string_view param) {
  // Goes through __index__, so integer-like objects are accepted and a float such as 3.0 is a
  // TypeError.
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) rethrow_as_arg_error(param);
  unsigned long long r = PyLong_AsUnsignedLongLong(idx.ptr());
  // The all-ones value is both the failure marker and a legal result, 18446744073709551615, so
  // only the pending exception tells them apart. Negative or larger integers raise OverflowError.
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();  // OverflowError
  return r;
}

std::uint32_t arg_u32(nb::handle v, std::string_view param) {
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) rethrow_as_arg_error(param);
  long long r = PyLong_AsLongLong(idx.ptr());
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  // Reading into a signed 64-bit value first lets the range be checked by hand: 4294967295 passes,
  // while 4294967296 and -1 raise OverflowError. Integers beyond 64 bits have already failed
  // above.
  if (r < 0 || r > 4294967295LL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw nb::python_error();
  }
  return static_cast<std::uint32_t>(r);
}

std::optional<std::uint64_t> arg_opt_u64(nb::handle v, std::string_view param) {
  if (v.is_none()) return std::nullopt;
  return arg_u64(v, param);
}

double arg_f64(nb::handle v, std::string_view param) {
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is also a valid input, hence the second check for a pending exception.
  if (d == -1.0 && PyErr_Occurred()) rethrow_as_arg_error(param);
  return d;
}

std::optional<double> arg_opt_f64(nb::handle v, std::string_view param) {
  if (v.is_none()) return std::nullopt;
  return arg_f64(v, param);
}

// Returns owning references to the items in order, after accept has approved each one. The first
// rejected item raises an error that names item_class; an empty sequence gives an empty vector.
std::vector<nb::object> arg_sequence(nb::handle v, std::string_view param, std::string_view item_class,
                                     bool (*accept)(nb::handle)) {
  // A str is itself a sequence of one-character strings, so without this test it would pass the
  // next check and fail later with a confusing message about its items.
  if (PyUnicode_Check(v.ptr())) throw_arg_type_error(param, "a str is not taken as a list; pass a list or tuple of items");
  if (!PySequence_Check(v.ptr())) throw_arg_mismatch(param, v, "Sequence");
  std::vector<nb::object> out;
  Py_ssize_t n = PySequence_Size(v.ptr());
  // The size is only a hint for reserve, so a failing __len__ is ignored and the iteration below
  // decides the real count.
  if (n < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(n));
  nb::object it = nb::steal(PyObject_GetIter(v.ptr()));
  if (!it.is_valid()) rethrow_as_arg_error(param);
  while (PyObject* item = PyIter_Next(it.ptr())) {
    nb::object o = nb::steal(item);
    if (!accept(o)) throw_arg_mismatch(param, o, item_class);
    out.push_back(std::move(o));
  }
  // PyIter_Next returns null both at the end and on failure; a pending exception means the
  // iterator raised midway, and the partial result is dropped.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

std::string debug_quoted(std::string_view s) { return core::debug_quote(s); }

std::string opt_quoted(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quoted(*s) + ")" : std::string("None");
}

std::string opt_number(const std::optional<std::uint64_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
}

std::string bool_word(bool b) { return b ? "true" : "false"; }

// Shortest text that reads back as the same float, with ".0" added when nothing marks it as a
// fraction: 1 becomes "1.0", 0.5 stays "0.5", and text with an exponent is left alone.
std::string f32_text(float f) {
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string t(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(f) && t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

nb::object opt_f32_of(const std::optional<float>& f) {
  return f ? nb::object(nb::float_(static_cast<double>(*f))) : nb::none();
}

// Plain decimals are used from 1e-4 up to but not including 1e16, and for zero; other finite
// values use an exponent. So 3 gives "3.0", 0.0001 gives "0.0001" and 1e16 gives "1e16".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(d);
  if (mag >= 1e16 || (mag != 0.0 && mag < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // to_chars writes a sign and at least two exponent digits. Passing them through stoi drops the
    // plus and the padding, turning "1e+16" into "1e16" and "1e-05" into "1e-5".
    return s.substr(0, e) + "e" + std::to_string(std::stoi(s.substr(e + 1)));
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string float_plain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation spells out every place, so the largest doubles need 309 digits and the smallest
  // over 320 characters; the short buffer used by float_text would not hold them.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string opt_float(const std::optional<double>& d) {
  return d ? "Some(" + float_text(*d) + ")" : std::string("None");
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising.
nb::object str_of(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

nb::object opt_str_of(const std::optional<std::string>& s) { return s ? str_of(*s) : nb::none(); }

nb::object json_of(const drovik::Json& j) { return json_to_py_object(j); }

nb::object ordered_json_of(const nlohmann::ordered_json& j) {
  // Containers keep the writer's order; scalars go through the shared conversion.
  if (j.is_object()) {
    nb::dict d;
    for (auto it = j.begin(); it != j.end(); ++it) d[str_of(it.key())] = ordered_json_of(it.value());
    return d;
  }
  if (j.is_array()) {
    nb::list l;
    for (const auto& e : j) l.append(ordered_json_of(e));
    return l;
  }
  if (j.is_string()) return str_of(j.get_ref<const std::string&>());
  if (j.is_boolean()) return nb::bool_(j.get<bool>());
  // Unsigned must be tested before the general integer case, because is_number_integer is also
  // true for unsigned values; 18446744073709551615 would otherwise be read as -1.
  if (j.is_number_unsigned()) return nb::steal(PyLong_FromUnsignedLongLong(j.get<std::uint64_t>()));
  if (j.is_number_integer()) return nb::steal(PyLong_FromLongLong(j.get<std::int64_t>()));
  if (j.is_number_float()) return nb::float_(j.get<double>());
  return nb::none();
}

namespace {

// copyreg reducer of nanobind functions: a `_from_json` restorer of a drovik class is named through
// pkgutil.resolve_name; anything else is refused as pickle would refuse it.
nb::object reduce_restorer(nb::handle fn) {
  nb::object qualname = nb::getattr(fn, "__qualname__", nb::none());
  if (nb::isinstance<nb::str>(qualname)) {
    std::string q = nb::borrow<nb::str>(qualname).c_str();
    constexpr std::string_view kSuffix = "._from_json";
    // The strict size comparison demands a class name before the suffix. For "Foo._from_json" the
    // lookup name is "Foo".
    if (q.size() > kSuffix.size() && q.ends_with(kSuffix)) {
      std::string cls_name = q.substr(0, q.size() - kSuffix.size());
      nb::object drovik = nb::module_::import_("drovik");
      nb::object cls = nb::getattr(drovik, cls_name.c_str(), nb::none());
      // Comparing identity makes sure that the path resolves to this very function, so unpickling
      // cannot silently bring back a different one.
      if (!cls.is_none() && nb::getattr(cls, "_from_json", nb::none()).is(fn)) {
        nb::object resolve = nb::module_::import_("pkgutil").attr("resolve_name");
        // The pair tells pickle to call resolve_name("drovik:Foo._from_json") on loading, so the
        // function is stored by name.
        return nb::make_tuple(resolve, nb::make_tuple(str_of("drovik:" + q)));
      }
    }
  }
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(fn.ptr())->tp_name);
  throw nb::python_error();
}

}  // namespace

void register_restorer_reducer() {
  static bool done = false;  // interpreter lock held
  if (done) return;
  // Any nanobind function would do to reach the function type; this one needs PyChatMessage's type
  // object to exist already. copyreg works per type, so reduce_restorer then sees other functions
  // of that type too and has to refuse them itself.
  nb::object fn = nb::handle(reinterpret_cast<PyObject*>(type_object_or_abort<PyChatMessage>())).attr("_from_json");
  nb::object reducer = nb::cpp_function(&reduce_restorer, nb::arg("fn"));
  nb::module_::import_("copyreg").attr("pickle")(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(fn.ptr()))), reducer);
  // Set last, so a registration that throws can be tried again by a later call.
  done = true;
}

// Scans the raw text without parsing it and stops at the first bracket past the limit. With a
// limit of 2, "[[1]]" returns false and "[[[1]]]" returns true at the third bracket. Brackets
// inside strings are not counted.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

[[noreturn]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw nb::python_error();
}

}  // namespace drovik::py::llmtypes
