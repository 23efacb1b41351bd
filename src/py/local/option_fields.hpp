// Attribute helpers of the local-engine option classes: one read-write property per record field, the value
// converted before the object is borrowed (a failed conversion leaves the field as it was), named `value` in
// argument errors.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "llm/model.hpp"
#include "py/borrow.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/custom/awaitable.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py::local {

namespace nb = nanobind;

// Argument conversions of the option constructors and setters.
inline std::optional<std::string> opt_text(nb::handle v, const char* param) {
  return llmtypes::arg_opt_str(v, param);
}
// A directory or file name: a str in the file-system encoding, read back as the same str.
inline std::optional<std::string> opt_fs_text(nb::handle v, const char* param) {
  return llmtypes::arg_opt_fs_text(v, param);
}
inline std::optional<std::uint32_t> opt_u32(nb::handle v, const char* param) {
  if (v.is_none()) return std::nullopt;
  return llmtypes::arg_u32(v, param);
}
inline std::optional<std::uint64_t> opt_u64(nb::handle v, const char* param) {
  return llmtypes::arg_opt_u64(v, param);
}
inline std::optional<bool> opt_flag(nb::handle v, const char* param) {
  if (v.is_none()) return std::nullopt;
  return llmtypes::arg_bool(v, param);
}
inline std::optional<float> opt_f32(nb::handle v, const char* param) {
  auto d = llmtypes::arg_opt_f64(v, param);
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

template <class V>
nb::object field_to_py(const std::optional<V>& v) {
  if (!v) return nb::none();
  if constexpr (std::is_same_v<V, std::string>) return nb::str(v->data(), v->size());
  else if constexpr (std::is_same_v<V, bool>) return nb::bool_(*v);
  else if constexpr (std::is_same_v<V, float>) return nb::float_(static_cast<double>(*v));
  else return nb::int_(*v);
}

// A property for field `M` of the record `Rec` held in `Self::opts`, converted by `Conv`.
template <class Self, class Rec, class V, std::optional<V> Rec::*M, std::optional<V> (*Conv)(nb::handle, const char*)>
void option_field(nb_class_t<Self>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const Self& s) { return field_to_py((*s.opts.borrow()).*M); },
      [](Self& s, nb::handle v) {
        auto x = Conv(v, "value");
        (*s.opts.borrow_mut()).*M = std::move(x);
      },
      nb::arg("value").none());
}

template <class Self, class Rec, std::optional<std::string> Rec::*M>
void text_option(nb_class_t<Self>& cls, const char* name) {
  option_field<Self, Rec, std::string, M, &opt_text>(cls, name);
}
template <class Self, class Rec, std::optional<std::string> Rec::*M>
void path_option(nb_class_t<Self>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const Self& s) { return llmtypes::opt_fs_text_of((*s.opts.borrow()).*M); },
      [](Self& s, nb::handle v) {
        auto x = opt_fs_text(v, "value");
        (*s.opts.borrow_mut()).*M = std::move(x);
      },
      nb::arg("value").none());
}
template <class Self, class Rec, std::optional<std::uint32_t> Rec::*M>
void u32_option(nb_class_t<Self>& cls, const char* name) {
  option_field<Self, Rec, std::uint32_t, M, &opt_u32>(cls, name);
}
template <class Self, class Rec, std::optional<std::uint64_t> Rec::*M>
void u64_option(nb_class_t<Self>& cls, const char* name) {
  option_field<Self, Rec, std::uint64_t, M, &opt_u64>(cls, name);
}
template <class Self, class Rec, std::optional<bool> Rec::*M>
void flag_option(nb_class_t<Self>& cls, const char* name) {
  option_field<Self, Rec, bool, M, &opt_flag>(cls, name);
}

// Raises the engine's exception class `c` with `text` (the interpreter lock held).
[[noreturn]] void raise_engine_error(ExcClass c, const std::string& text);

// The empty tuple with which an awaitable of a unit result resolves.
PyOutcome unit_outcome();

// The awaitable of a LocalModel load (`load` true) or unload: an empty tuple, or exception class `c` with the
// model-layer error's display text. The awaitable of is_loaded: a bool.
nb::object local_unit_call(std::shared_ptr<llm::LocalModel> engine, bool load, ExcClass c);
nb::object local_is_loaded(std::shared_ptr<llm::LocalModel> engine);
// The awaitable of operation `op` of a local engine: `owner`, the engine `op` runs on, stays alive until it ends;
// its value resolves to `to_py(value)`, any failure, whatever its kind, raises `c` with the error's display text.
// The whole of its call: given up, a call counts what it spent as it is cancelled.
template <class Owner, class R, class ToPy>
nb::object local_engine_call(std::shared_ptr<Owner> owner, rt::Task<llm::LlmResult<R>> op, ExcClass c, ToPy to_py) {
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py_with_locals(
      locals, detail::hold_owner<Owner, R>(std::move(owner), std::move(op)),
      [c, to_py](llm::LlmResult<R>&& r) -> PyOutcome {
        if (!r) return unexpected(area_error(c, r.error().to_string()));
        return model_call_outcome(std::move(r), to_py);
      }));
}

// The chat calls of a local engine's provider class: complete resolves to a CompletionResponse; stream hands every
// chunk (as the dict {"delta", "finish_reason", "tool_calls"}) to `on_chunk` and resolves to an empty tuple. Any
// engine failure raises `c` with the model-layer error's display text; a failing callback's own exception ends
// the stream.
nb::object local_chat_complete(std::shared_ptr<llm::CompletionModel> engine, nb::handle messages, nb::handle options,
                               ExcClass c);
nb::object local_chat_stream(std::shared_ptr<llm::CompletionModel> engine, nb::handle messages, nb::handle on_chunk,
                             nb::handle options, ExcClass c);

// An awaitable that raises `c` with `text` when awaited: the answer of an operation whose engine is not in this
// build. The caller's running loop is required as for any other call.
nb::object local_refusal(ExcClass c, std::string text);

}  // namespace drovik::py::local
