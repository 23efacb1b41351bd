// CompletionStream: the asynchronous iterator over the chunks of one streamed completion, and the callback form
// of streaming. The engine stream is opened by the first `__anext__`; `__anext__` calls on one object are
// served one at a time in arrival order. Dropping the object drops the engine stream and with it the transfer
// (once no `__anext__` is under way); it gives the stream up at once: the stream counts what it spent in its run
// then, also when a read of it (one its reader's cancellation has not reached yet) still holds it.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <optional>

#include "llm/model.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct CompletionStreamState;

struct PyCompletionStream {
  explicit PyCompletionStream(std::shared_ptr<CompletionStreamState> s) noexcept : state(std::move(s)) {}
  PyCompletionStream(PyCompletionStream&& o) noexcept = default;
  PyCompletionStream& operator=(PyCompletionStream&&) = delete;
  ~PyCompletionStream();  // gives the stream up

  std::shared_ptr<CompletionStreamState> state;
};
template <>
struct ClassInfo<PyCompletionStream> : ClassInfoDefaults {
  static constexpr const char* name = "CompletionStream";
};

// A new CompletionStream in the pending state (no engine call yet). The stream's engine calls carry the task
// locals of the calling code (interpreter lock held).
nb::object make_completion_stream(llm::CompletionRequest request, std::shared_ptr<llm::CompletionModel> model);

// What handing one chunk to a Python callback gave: a failure that ends the stream, or a coroutine (an
// `async def` callback) to await on the caller's loop before the next chunk is read.
struct ChunkDelivery {
  std::optional<PyErrValue> error;
  PyRef coroutine;
};
// The delivery that a callback which is not called gives: the awaitable of the stream was cancelled. Chunks that
// have arrived already are read without a suspension, where that cancellation would reach the stream, so each
// callback looks first (interpreter lock held); none when it may be called.
std::optional<ChunkDelivery> delivery_after_cancel();
// Opens the engine stream of `request` and hands each chunk to `deliver` (called on the worker, without the
// interpreter lock) until the end; a failed start or an error item ends it as RuntimeError with the model-layer
// error's display text. None when the stream ran to its end. Run as the whole body of its awaitable
// (future_into_py_with_locals), so that `deliver` can look at delivery_after_cancel.
rt::Task<std::optional<PyErrValue>> deliver_stream_chunks(SharedLocals locals,
                                                          std::shared_ptr<llm::CompletionModel> model,
                                                          llm::CompletionRequest request,
                                                          std::function<ChunkDelivery(const llm::StreamChunk&)> deliver);

// The two forms of a completion model's `stream` method in the stub, written as two records of the method (its
// overloads): without `on_chunk` (None or left out) it gives a CompletionStream, with a callable an awaitable
// resolving to None. A checker then takes `async for` over the one and `await` of the other.
StubTypeInfo stub_stream_messages();
StubTypeInfo stub_stream_options();
StubTypeInfo stub_stream_callback();
StubTypeInfo stub_stream_iterator();
StubTypeInfo stub_stream_awaitable();
inline constexpr ParameterStub kStreamIteratorParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_stream_messages},
    {"on_chunk", ParamKind::PositionalOrKeyword, stub_none, &stub_default_none},
    {"options", ParamKind::PositionalOrKeyword, &stub_stream_options, &stub_default_none}};
inline constexpr ParameterStub kStreamCallbackParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_stream_messages},
    {"on_chunk", ParamKind::PositionalOrKeyword, &stub_stream_callback},
    {"options", ParamKind::PositionalOrKeyword, &stub_stream_options, &stub_default_none}};

}  // namespace drovik::py
