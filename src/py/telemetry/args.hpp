// Argument reading shared by the telemetry classes: a TypeError names the parameter, an integer out of
// range is an OverflowError.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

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

}  // namespace drovik::py::telemetry_args
