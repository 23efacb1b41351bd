// Argument reading shared by the telemetry classes: a TypeError names the parameter, an integer out of
// range is an OverflowError.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <utility>

#include "py/class_registry.hpp"

namespace drovik::py::telemetry_args {

[[noreturn]] void type_error(const char* arg, const std::string& why);
std::string type_name(PyObject* o);  // the qualified name of o's type
std::string utf8(PyObject* s);
std::string str_arg(nanobind::handle h, const char* arg);
std::uint64_t u64_arg(nanobind::handle h, const char* arg);
std::uint32_t u32_arg(nanobind::handle h, const char* arg);
std::uint16_t u16_arg(nanobind::handle h, const char* arg);

// Why a set-up call that needs the async run time refuses a thread outside it.
const std::string& no_runtime_text();

// A read-write attribute over field `F` of the record that `Self` holds in its Borrowed member `B`: the value is
// converted by `Conv` before the object is borrowed and is named `v` in conversion errors, as for every
// configuration class.
template <class Self, auto B, auto F, auto Conv>
void config_attr(nb_class_t<Self>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const Self& s) { return (*(s.*B).borrow()).*F; },
      [](Self& s, nanobind::handle v) {
        auto x = Conv(v, "v");
        (*(s.*B).borrow_mut()).*F = std::move(x);
      },
      nanobind::arg("value").none());
}

}  // namespace drovik::py::telemetry_args
