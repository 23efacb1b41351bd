// The async iterators over an engine's chunk stream (LlamaCppInferenceChunkStream, InferenceChunkStream): a slot
// holding the stream behind an asynchronous lock, emptied for good once the stream ends or fails, and the
// __aiter__/__anext__ pair that reads it one item at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::py::local_stream {

namespace nb = nanobind;

template <class Chunk>
struct Next {
  std::optional<Chunk> chunk;
  std::optional<std::string> error;  // neither: the stream is exhausted
};

template <class Stream, class Chunk>
struct Slot {
  rt::RwLock lock;  // taken for writing only: one __anext__ at a time, in the order the lock grants it
  std::unique_ptr<Stream> stream;
  // What an __anext__ took when its awaitable was cancelled before Python saw it: the next __anext__ hands it out
  // in its place.
  std::optional<Next<Chunk>> given_back;
};

// One __anext__'s item with the slot's lock: the lock is held until the item has been handed to Python (or given
// back), so no later __anext__ can take the item after it first.
template <class Chunk>
struct Handout {
  rt::WriteGuard turn;
  Next<Chunk> next;
};

// The next item: a chunk, or the error's text (`error_text(e)`), after which the slot is empty; an empty slot or
// the end of the stream is exhaustion.
template <class Chunk, class Stream, class ErrorText>
rt::Task<Handout<Chunk>> next(std::shared_ptr<Slot<Stream, Chunk>> slot, ErrorText error_text) {
  auto locking = slot->lock.write();
  auto held = co_await std::move(locking);
  if (slot->given_back) {
    Next<Chunk> n = std::move(*slot->given_back);
    slot->given_back.reset();
    co_return Handout<Chunk>{std::move(held), std::move(n)};
  }
  if (!slot->stream) co_return Handout<Chunk>{std::move(held), Next<Chunk>{}};
  auto receiving = slot->stream->next();
  auto item = co_await std::move(receiving);
  if (item && *item) co_return Handout<Chunk>{std::move(held), Next<Chunk>{std::move(**item), std::nullopt}};
  std::optional<std::string> error;
  if (item) error = error_text(item->error());
  slot->stream.reset();
  co_return Handout<Chunk>{std::move(held), Next<Chunk>{std::nullopt, std::move(error)}};
}

// __aiter__ answers the object; __anext__ an awaitable of the next chunk as a `PyChunk{chunk}`, raising `exc` with
// an error's text and StopAsyncIteration "stream exhausted" at the end.
template <class PyChunk, class Chunk, class PyStream, class ErrorText>
void define_slots(nb_class_t<PyStream>& cls, ExcClass exc, ErrorText error_text) {
  cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  cls.def("__anext__", [exc, error_text](const PyStream& self) {
    SharedLocals locals = locals_or_throw();
    auto slot = self.slot;
    return future_or_throw(future_into_py(locals, next<Chunk>(slot, error_text), [exc, slot](Handout<Chunk>&& h,
                                                                                              bool waiting) -> PyOutcome {
      if (!waiting) {
        // Cancelled after the item was taken: it goes back for the next __anext__, before the lock is let go.
        slot->given_back = std::move(h.next);
        return PyRef::borrow(Py_None);
      }
      Next<Chunk>& n = h.next;
      if (n.error) return unexpected(PyErrValue::lazy(exception_type(exc), std::move(*n.error)));
      if (!n.chunk) return unexpected(PyErrValue::lazy(PyExc_StopAsyncIteration, "stream exhausted"));
      return PyRef::steal(make_instance<PyChunk>(PyChunk{std::move(*n.chunk)}).release().ptr());
    }));
  });
}

}  // namespace drovik::py::local_stream
