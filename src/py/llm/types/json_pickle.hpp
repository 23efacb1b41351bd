// Pickling of the value classes through their JSON form.
//
// `__reduce__` gives (type(self)._from_json, (text,)), where text is the record's JSON form; the static
// `_from_json` reads that text back with the record's strict reader. A value kept in context state therefore
// survives a snapshot like any picklable object, and unpickling runs no code beyond the record reader.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "llm/error.hpp"
#include "llm/record_reader.hpp"
#include "py/class_registry.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py::llmtypes {

[[noreturn]] void raise_value_error(const std::string& message);

// Whether the arrays and objects of a compact JSON text nest deeper than `limit` levels (the outermost counting
// as the first).
bool nests_deeper_than(std::string_view text, std::size_t limit);

template <class J>
std::string json_form_text(J&& j) {
  if constexpr (requires { j.has_value(); }) {
    if (!j) raise_value_error("cannot pickle: " + j.error().to_string());
    return json_form_text(std::move(j).value());
  } else {
    std::string text;
    try {
      text = j.dump();
    } catch (const std::exception&) {
      raise_value_error("cannot pickle: a text of the record is not valid UTF-8");
    }
    // The restorer reads the text with the record's reader, which takes 127 levels: a deeper record (tool-call
    // arguments a service nested deeply) is refused here, not written as a pickle that can never be loaded.
    if (nests_deeper_than(text, drovik::llm::kMaxJsonDepth)) {
      raise_value_error("cannot pickle: the record nests deeper than the " + std::to_string(drovik::llm::kMaxJsonDepth) +
                        " levels of arrays and objects that its reader takes");
    }
    return text;
  }
}

// `Record (*copy)(const T&)` copies the record out of the object; `form` writes its JSON form (a value or an
// LlmResult of one); `read` is the record's reader, `Decoded<Record>(ValueRef)`.
// The value classes report the module "builtins", so pickle cannot find them by name. Their restorers, the
// static `_from_json` methods, are therefore pickled as (pkgutil.resolve_name, ("drovik:<Class>._from_json",)):
// a reducer for nanobind's function type in copyreg's table, registered on the first `__reduce__`. Any other
// nanobind function stays unpicklable, as before.
void register_restorer_reducer();

template <class T, auto Copy, auto Form, auto Read>
void def_json_pickle(nb_class_t<T>& cls) {
  cls.def("__reduce__", [](const T& self) {
    std::string text = json_form_text(Form(Copy(self)));
    register_restorer_reducer();
    nb::object restore = nb::handle(reinterpret_cast<PyObject*>(type_object_or_abort<T>())).attr("_from_json");
    return nb::make_tuple(restore, nb::make_tuple(str_of(text)));
  });
  cls.def_static("_from_json", [](nb::handle text) {
    using Record = std::decay_t<decltype(Copy(std::declval<const T&>()))>;
    std::string t = arg_str(text, "text");
    auto rec = llm::read_json_text<Record>(t, Read);
    if (!rec) raise_value_error("cannot unpickle " + std::string(ClassInfo<T>::name) + ": " + rec.error().message);
    return make_instance<T>(std::move(rec).value());
  });
}

}  // namespace drovik::py::llmtypes
