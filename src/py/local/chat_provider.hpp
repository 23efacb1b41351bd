// What the Python provider classes of the local chat engines share: the five awaitable methods over the
// engine's model-layer adaptors (complete, stream, load, unload, is_loaded), the `model_id` property, the repr
// "<Class>(model_id='…')" and the stub records of those members. `PyT` holds the engine as `engine`, an object
// that is both a CompletionModel and a LocalModel.
#pragma once

#include <string>

#include "py/llm/completion_model.hpp"
#include "py/llm/options.hpp"
#include "py/llm/types.hpp"
#include "py/local/option_fields.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py::local {

// `PyT` needs an `engine` that behaves like a pointer and converts to LocalModelHandle. `c` is the
// exception class handed to the calls that run the engine, and `complete_doc` is supplied by the
// caller because the description of complete differs between engines.
template <class PyT>
void define_local_chat_methods(nb_class_t<PyT>& cls, const char* class_name, ExcClass c, const char* complete_doc) {
  // The lambda copies `c`, since it outlives this function. `.none()` lets None through nanobind's
  // dispatcher, so local_chat_complete receives it and decides how to treat it.
  cls.def(
      "complete",
      [c](PyT& s, nb::handle messages, nb::handle options) { return local_chat_complete(s.engine, messages, options, c); },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(), complete_doc);
  // `on_chunk` has no default, so a call without a callback is refused by nanobind before the
  // lambda runs.
  cls.def(
      "stream",
      [c](PyT& s, nb::handle messages, nb::handle on_chunk, nb::handle options) {
        return local_chat_stream(s.engine, messages, on_chunk, options, c);
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("stream($self, messages, on_chunk, options=None)",
                 "Stream a chat completion, calling a callback for each chunk."));
  // load and unload share local_unit_call; the flag picks the direction, true here and false for
  // unload.
  cls.def(
      "load", [c](PyT& s) { return local_unit_call(s.engine, true, c); },
      DROVIK_DOC("load($self)", "Load the model weights into memory / VRAM. Idempotent."));
  cls.def(
      "unload", [c](PyT& s) { return local_unit_call(s.engine, false, c); },
      DROVIK_DOC("unload($self)", "Drop the loaded model and free its memory / VRAM."));
  // The only one of the five methods that takes no exception class.
  cls.def(
      "is_loaded", [](PyT& s) { return local_is_loaded(s.engine); },
      DROVIK_DOC("is_loaded($self)", "Whether the model is currently loaded."));
  cls.def_prop_ro("model_id", [](const PyT& s) { return s.engine->model_id(); }, "Get the model identifier.");
  // The name is copied into a std::string owned by the lambda, so the repr doesn't depend on how
  // long the caller's `class_name` pointer stays valid. For a class "X" and a model "m" the result
  // is X(model_id='m').
  cls.def("__repr__", [name = std::string(class_name)](const PyT& s) {
    return name + "(model_id='" + s.engine->model_id() + "')";
  });
  // Registers how to get from a Python object of this class to its engine. nb::inst_ptr does no
  // type check, so the callback may only be given instances of `PyT`; the handle it returns refers
  // to the same engine as the object.
  add_local_engine_class(cls, [](nb::handle h) -> llm::LocalModelHandle { return nb::inst_ptr<PyT>(h)->engine; });
}

// Stub records of those members.
inline constexpr StubTypeFn kChatMessageStub = &stub_class_type<PyChatMessage>;
inline constexpr StubTypeFn kChatOptionsStub = &stub_class_type<PyCompletionOptions>;
inline constexpr StubTypeFn kChatResponseStub = &stub_class_type<PyCompletionResponse>;
// Names, order and defaults repeat the nb::arg list of complete above and must be changed together
// with it, or the stub will describe another signature.
inline constexpr ParameterStub kChatCompleteParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kChatMessageStub>},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kChatOptionsStub>, &stub_default_none}};
// `on_chunk` carries no default record, matching the required argument of the binding.
inline constexpr ParameterStub kChatStreamParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kChatMessageStub>},
    {"on_chunk", ParamKind::PositionalOrKeyword, stub_any},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kChatOptionsStub>, &stub_default_none}};
// This docstring and those in the macro below are separate copies of the texts in
// define_local_chat_methods.
inline constexpr MemberStub kChatProviderGetters[] = {{"model_id", stub_str, "Get the model identifier."}};
// The methods after the constructor, in the order the stub lists them.
#define DROVIK_LOCAL_CHAT_METHOD_STUBS                                                                           \
  {"complete", ::drovik::py::local::kChatCompleteParams,                                                       \
   &::drovik::py::stub_coroutine<::drovik::py::local::kChatResponseStub>, "Perform a chat completion."},        \
      {"stream", ::drovik::py::local::kChatStreamParams, &::drovik::py::stub_coroutine<::drovik::py::stub_none>, \
       "Stream a chat completion, calling a callback for each chunk."},                                         \
      {"load", {}, &::drovik::py::stub_coroutine<::drovik::py::stub_none>,                                      \
       "Load the model weights into memory / VRAM. Idempotent."},                                              \
      {"unload", {}, &::drovik::py::stub_coroutine<::drovik::py::stub_none>,                                    \
       "Drop the loaded model and free its memory / VRAM."},                                                    \
      {"is_loaded", {}, &::drovik::py::stub_coroutine<::drovik::py::stub_bool>,                                 \
       "Whether the model is currently loaded."}

}  // namespace drovik::py::local
