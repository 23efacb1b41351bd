// Argument readers and text forms shared by the local engines' Python classes.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "py/llm/types/support.hpp"

namespace drovik::py::local_args {

namespace nb = nanobind;

// An integer from 0 to `max`; a value out of range raises OverflowError naming the parameter.
inline std::uint64_t arg_ranged(nb::handle v, const char* param, unsigned long long max) {
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) llmtypes::rethrow_as_arg_error(param);
  const unsigned long long r = PyLong_AsUnsignedLongLong(idx.ptr());
  if (PyErr_Occurred() || r > max) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", param);
    throw nb::python_error();
  }
  return r;
}

inline std::uint32_t arg_count(nb::handle v, const char* param) {
  return static_cast<std::uint32_t>(arg_ranged(v, param, 0xFFFFFFFFull));
}

inline std::optional<std::uint32_t> arg_opt_u32(nb::handle v, const char* param) {
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  return arg_count(v, param);
}

inline std::optional<std::uint64_t> arg_opt_u64(nb::handle v, const char* param) {
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  return arg_ranged(v, param, ~0ull);
}

// A float (or an object with a float value), kept in single precision.
inline float arg_f32(nb::handle v, const char* param) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) llmtypes::rethrow_as_arg_error(param);
  return static_cast<float>(d);
}

// The shortest decimal that reads back as the same 32-bit float, without a trailing ".0".
inline std::string f32_text(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// The usage records of the local engines: three counts and a time, shown as
// "<Name>(prompt=…, completion=…, total=…, time_sec=…)".
struct UsageFields {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0.0f;
};

inline UsageFields usage_args(nb::handle prompt, nb::handle completion, nb::handle total, nb::handle secs) {
  UsageFields u;
  u.prompt_tokens = arg_count(prompt, "prompt_tokens");
  u.completion_tokens = arg_count(completion, "completion_tokens");
  u.total_tokens = arg_count(total, "total_tokens");
  u.total_time_sec = arg_f32(secs, "total_time_sec");
  return u;
}

inline std::string usage_repr(const char* name, const UsageFields& u) {
  return std::string(name) + "(prompt=" + std::to_string(u.prompt_tokens) + ", completion=" +
         std::to_string(u.completion_tokens) + ", total=" + std::to_string(u.total_tokens) +
         ", time_sec=" + f32_text(u.total_time_sec) + ")";
}

// Defines the constructor, the four read-only attributes and the repr of a usage class whose object holds
// `v` with the four fields.
template <class PyT, class Cls>
void define_usage_class(Cls& cls, const char* name) {
  cls.def(
      "__init__",
      [](PyT* self, nb::handle prompt, nb::handle completion, nb::handle total, nb::handle secs) {
        const UsageFields u = usage_args(prompt, completion, total, secs);
        new (self) PyT{};
        self->v.prompt_tokens = u.prompt_tokens;
        self->v.completion_tokens = u.completion_tokens;
        self->v.total_tokens = u.total_tokens;
        self->v.total_time_sec = u.total_time_sec;
      },
      nb::kw_only(), nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0,
      nb::arg("total_tokens").none() = 0, nb::arg("total_time_sec").none() = 0.0);
  cls.def_prop_ro("prompt_tokens", [](const PyT& s) { return s.v.prompt_tokens; }, "Tokens in the prompt.");
  cls.def_prop_ro("completion_tokens", [](const PyT& s) { return s.v.completion_tokens; }, "Tokens generated.");
  cls.def_prop_ro("total_tokens", [](const PyT& s) { return s.v.total_tokens; }, "Total tokens (prompt + completion).");
  cls.def_prop_ro("total_time_sec", [](const PyT& s) { return static_cast<double>(s.v.total_time_sec); },
                  "Total wall-clock inference time in seconds.");
  cls.def("__repr__", [name](const PyT& s) {
    return usage_repr(name, UsageFields{s.v.prompt_tokens, s.v.completion_tokens, s.v.total_tokens, s.v.total_time_sec});
  });
}

}  // namespace drovik::py::local_args
