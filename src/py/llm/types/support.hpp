// Argument conversion and text forms shared by the model-record classes.
//
// A conversion failure of an argument raises TypeError "argument '<param>': <message>" with the conversion's
// own TypeError as its cause; OverflowError and UnicodeEncodeError propagate unchanged.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/class_registry.hpp"
#include "py/registration.hpp"
#include "runtime/json.hpp"

namespace drovik::py::llmtypes {

namespace nb = nanobind;

// The type's __qualname__ ("<failed to extract type name>" when it cannot be read).
std::string type_qualname(nb::handle obj);
// "'int' object is not an instance of 'str'" / "'None' is not an instance of 'str'".
std::string mismatch_message(nb::handle value, std::string_view expected);
// "argument '<param>': <message>" as TypeError.
[[noreturn]] void throw_arg_type_error(std::string_view param, std::string_view message);
[[noreturn]] void throw_arg_mismatch(std::string_view param, nb::handle value, std::string_view expected);
// Wraps a pending TypeError with the argument prefix (its cause set); any other pending error propagates.
[[noreturn]] void rethrow_as_arg_error(std::string_view param);

std::string utf8_of(nb::handle str);  // a str known to be a str
std::string arg_str(nb::handle v, std::string_view param);
std::optional<std::string> arg_opt_str(nb::handle v, std::string_view param);
// A file name given as a str, in the file-system encoding (a NUL kept: the file steps refuse it), and back: the
// getter gives the same str, a name that is not UTF-8 with its escaped bytes.
std::string arg_fs_text(nb::handle v, std::string_view param);
std::optional<std::string> arg_opt_fs_text(nb::handle v, std::string_view param);
nb::object opt_fs_text_of(const std::optional<std::string>& s);
// A str as UTF-8 the way tiktoken reads text it counts: a lone surrogate becomes U+FFFD (and a surrogate pair
// given as two code points the character it encodes), where arg_str raises UnicodeEncodeError.
std::string arg_text_lossy(nb::handle v, std::string_view param);
bool arg_bool(nb::handle v, std::string_view param);
std::uint64_t arg_u64(nb::handle v, std::string_view param);
std::uint32_t arg_u32(nb::handle v, std::string_view param);
std::optional<std::uint64_t> arg_opt_u64(nb::handle v, std::string_view param);
double arg_f64(nb::handle v, std::string_view param);
std::optional<double> arg_opt_f64(nb::handle v, std::string_view param);

// The list conversion: a str is refused, the object must pass the sequence check, each item must satisfy
// `accept`; every item is returned as a new reference. `item_class` names the element class in the mismatch.
std::vector<nb::object> arg_sequence(nb::handle v, std::string_view param, std::string_view item_class,
                                     bool (*accept)(nb::handle));

template <class T>
bool accepts_instance(nb::handle h) {
  return is_instance<T>(h);
}

// Text forms used by the reprs.
std::string debug_quoted(std::string_view s);  // "a\"b\n" (double quotes, escapes: rt::debug_quote)
std::string opt_quoted(const std::optional<std::string>& s);  // Some("x") / None
std::string opt_number(const std::optional<std::uint64_t>& n);  // Some(5) / None
std::string bool_word(bool b);  // true / false
// A float in its debug form: shortest round-trip digits, at least one fractional digit ("0.5", "3.0"), exponent
// form below 1e-4 and from 1e16 ("1e-5").
std::string float_text(double d);
// The plain form: shortest round-trip digits without a forced fraction ("1", "2.5").
std::string float_plain(double d);
std::string opt_float(const std::optional<double>& d);  // Some(1.0) / None
// A 32-bit float in its debug form: the shortest text that reads back as the same float, with a fraction or
// exponent ("0.7", "3.0").
std::string f32_text(float f);
// A stored 32-bit float widened to a Python float, or None.
nb::object opt_f32_of(const std::optional<float>& f);

// Adds a module function (the adder of a module item); 0 or -1 with the error set.
template <class F, class... Extra>
int add_module_function(PyObject* module, const char* name, F&& f, const Extra&... extra) {
  return guarded_item_add([&]() -> int {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::scope(nb::handle(module)), nb::name(name), extra...);
    return add_module_object(module, name, fn.release().ptr());
  });
}

// Strings, JSON and common records as Python objects.
nb::object str_of(std::string_view s);
nb::object opt_str_of(const std::optional<std::string>& s);
nb::object json_of(const drovik::Json& j);
nb::object ordered_json_of(const nlohmann::ordered_json& j);

}  // namespace drovik::py::llmtypes
