#include "py/llm/stream.hpp"

#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "py/bridge.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/llm/types.hpp"
#include "py/run_usage.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"

#include <mutex>

namespace drovik::py {

namespace nb = nanobind;

// One __anext__'s outcome: a chunk, an error, or the end of the stream.
struct StreamStopIteration {};

// The turns of a stream's __anext__ calls, handed out in the order in which the calls were made: a call's turn
// comes once every earlier call has ended or been cancelled, so that the calls take the items in that order and
// one at a time. A cancelled call, also one that was still waiting, passes the turn on to the next call that
// still waits.
class StreamTurns : public std::enable_shared_from_this<StreamTurns> {
 public:
  // Held by the call whose turn it is; passed on when it goes.
  class Turn {
   public:
    Turn(Turn&& o) noexcept : owner_(std::move(o.owner_)) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        give_up();
        owner_ = std::move(o.owner_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { give_up(); }

   private:
    void give_up() {
      if (owner_) std::exchange(owner_, nullptr)->pass_on();
    }
    friend class StreamTurns;
    explicit Turn(std::shared_ptr<StreamTurns> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<StreamTurns> owner_;
  };

  // Queues a call (in the order of the calls); its turn arrives through the receiver.
  rt::OneShotReceiver<Turn> join() {
    auto [tx, rx] = rt::oneshot_channel<Turn>();
    std::unique_lock lk(mu_);
    if (held_) {
      waiting_.push_back(std::move(tx));
      return std::move(rx);
    }
    held_ = true;
    lk.unlock();
    tx.send(Turn(shared_from_this()));
    return std::move(rx);
  }

 private:
  void pass_on() {
    for (;;) {
      rt::OneShotSender<Turn> next;
      {
        std::lock_guard lk(mu_);
        if (waiting_.empty()) {
          held_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      if (next.is_closed()) continue;  // that call was cancelled while it waited
      // A call cancelled just now drops the turn unreceived, which passes it on again.
      next.send(Turn(shared_from_this()));
      return;
    }
  }

  std::mutex mu_;
  bool held_ = false;
  std::deque<rt::OneShotSender<Turn>> waiting_;
};
using AnextOutcome = std::variant<llm::StreamChunk, PyErrValue, StreamStopIteration>;

struct CompletionStreamState {
  struct Pending {
    std::optional<llm::CompletionRequest> request;  // taken out by the first __anext__
    std::shared_ptr<llm::CompletionModel> model;
  };
  struct Streaming {
    llm::ChunkStreamPtr stream;
  };
  struct Finished {};

  // Admits one __anext__ at a time, in the order in which the calls were made.
  std::shared_ptr<StreamTurns> turns = std::make_shared<StreamTurns>();
  std::variant<Pending, Streaming, Finished> phase;
  // What an __anext__ took from the stream when its awaitable was cancelled before Python saw it: the next
  // __anext__ hands it out in its place.
  std::optional<AnextOutcome> given_back;
  // What the engine stream wants done when the object is let go (it is opened with these hooks current): fired
  // by the object's destructor. It watches no awaitable (a cancelled __anext__ does not give the stream up: the
  // item goes back for the next one).
  CancelProbePtr given_up = std::make_shared<CancelProbe>();
};

namespace {

// What one __anext__ took, with the stream's turn: the turn is held until the outcome has been handed to Python
// (or given back), so no later __anext__ can take the item after it first.
struct AnextHandout {
  StreamTurns::Turn turn;
  AnextOutcome outcome;
};

PyErrValue stream_runtime_error(std::string text) { return PyErrValue::lazy(PyExc_RuntimeError, std::move(text)); }

// The next item of the stream, opening it first when it has not been opened (the stream's turn held).
rt::Task<AnextOutcome> anext_step(std::shared_ptr<CompletionStreamState> st, SharedLocals locals) {
  using S = CompletionStreamState;
  if (auto* p = std::get_if<S::Pending>(&st->phase)) {
    if (!p->request) co_return stream_runtime_error("stream request already consumed");
    llm::CompletionRequest req = std::move(*p->request);
    p->request.reset();
    std::shared_ptr<llm::CompletionModel> model = p->model;
    auto open = model->stream(std::move(req));
    auto scoped = with_task_locals(locals, std::move(open), st->given_up);
    auto opened = co_await std::move(scoped);
    if (!opened) {
      st->phase = S::Finished{};
      co_return module_error(opened.error());
    }
    st->phase = S::Streaming{std::move(opened).value()};
  }
  if (auto* s = std::get_if<S::Streaming>(&st->phase)) {
    auto next = s->stream->next();
    auto scoped = with_task_locals(locals, std::move(next));
    std::optional<llm::LlmResult<llm::StreamChunk>> item = co_await std::move(scoped);
    if (!item) {
      st->phase = S::Finished{};
      co_return StreamStopIteration{};
    }
    if (!*item) {
      llm::DrovikError err = std::move(*item).error();
      st->phase = S::Finished{};
      co_return module_error(err);
    }
    co_return std::move(**item);
  }
  if (std::holds_alternative<S::Pending>(st->phase)) co_return stream_runtime_error("stream in inconsistent state");
  co_return StreamStopIteration{};
}

rt::Task<AnextHandout> anext_body(std::shared_ptr<CompletionStreamState> st, SharedLocals locals,
                                  rt::OneShotReceiver<StreamTurns::Turn> my_turn) {
  auto wait = my_turn.recv();
  std::optional<StreamTurns::Turn> turn = co_await std::move(wait);
  if (!turn) throw std::runtime_error("stream in inconsistent state");  // the turns never drop a waiting call
  if (st->given_back) {
    AnextOutcome out = std::move(*st->given_back);
    st->given_back.reset();
    co_return AnextHandout{std::move(*turn), std::move(out)};
  }
  auto step = anext_step(st, std::move(locals));
  AnextOutcome out = co_await std::move(step);
  co_return AnextHandout{std::move(*turn), std::move(out)};
}

PyOutcome anext_to_py(AnextOutcome&& out) {
  if (auto* e = std::get_if<PyErrValue>(&out)) return unexpected(std::move(*e));
  if (std::holds_alternative<StreamStopIteration>(out))
    return unexpected(PyErrValue::lazy(PyExc_StopAsyncIteration, "stream exhausted"));
  try {
    nb::dict d = stream_chunk_to_py_dict(std::get<llm::StreamChunk>(out));
    return PyRef::steal(d.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    std::string text = render_pending_error();
    return unexpected(stream_runtime_error(std::move(text)));
  }
}

nb::object stream_anext(PyCompletionStream& self) {
  SharedLocals locals = locals_or_throw();
  rt::OneShotReceiver<StreamTurns::Turn> my_turn = self.state->turns->join();
  std::shared_ptr<CompletionStreamState> st = self.state;
  auto to_py = [st](AnextHandout&& h, bool waiting) -> PyOutcome {
    if (!waiting) {
      // Cancelled after the item was taken: it goes back for the next __anext__, before the turn is let go.
      st->given_back = std::move(h.outcome);
      return PyRef::borrow(Py_None);
    }
    return anext_to_py(std::move(h.outcome));
  };
  return future_or_throw(
      future_into_py(locals, anext_body(self.state, locals, std::move(my_turn)), std::move(to_py)));
}

}  // namespace

PyCompletionStream::~PyCompletionStream() {
  if (state) state->given_up->fire();
}

namespace {

void define_completion_stream(nb_class_t<PyCompletionStream>& cls) {
  cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  cls.def("__anext__", &stream_anext);
  cls.def("__repr__", [](nb::handle) { return "CompletionStream(...)"; });
}

constexpr ClassDef<PyCompletionStream> kCompletionStreamDef{
    .doc = "The chunks of one streamed completion, as an asynchronous iterator of dicts.",
    .subclassable = false,
    .define = &define_completion_stream};
DROVIK_PY_CLASS(PyCompletionStream, kCompletionStreamDef);

// ---- callback mode ------------------------------------------------------------------------------------------------

ChunkDelivery call_on_chunk(const llm::StreamChunk& chunk, PyObject* on_chunk) {
  return with_gil_blocking([&]() -> ChunkDelivery {
    if (auto cancelled = delivery_after_cancel()) return std::move(*cancelled);
    ChunkDelivery d;
    nb::dict dict;
    try {
      dict = stream_chunk_to_py_dict(chunk);
    } catch (nb::python_error& e) {
      e.restore();
      d.error = stream_runtime_error(render_pending_error());
      return d;
    }
    // In the context of the code that started the stream, as a coroutine the callback returns runs.
    PyObject* r = call_in_caller_context([&] { return PyObject_CallOneArg(on_chunk, dict.ptr()); });
    if (!r) {
      d.error = PyErrValue::fetch();
      return d;
    }
    if (is_coroutine_object(r)) {
      d.coroutine = PyRef::steal(r);
    } else {
      Py_DECREF(r);
    }
    return d;
  });
}

rt::Task<std::optional<PyErrValue>> callback_body(SharedLocals locals, std::shared_ptr<llm::CompletionModel> model,
                                                  llm::CompletionRequest request, PyRef on_chunk) {
  auto run = deliver_stream_chunks(std::move(locals), std::move(model), std::move(request),
                                   [&on_chunk](const llm::StreamChunk& c) { return call_on_chunk(c, on_chunk.get()); });
  co_return co_await std::move(run);
}

PyOutcome callback_to_py(std::optional<PyErrValue>&& r) {
  if (r) return unexpected(std::move(*r));
  return PyRef::borrow(Py_None);
}

}  // namespace

std::optional<ChunkDelivery> delivery_after_cancel() {
  if (!awaitable_cancelled()) return std::nullopt;
  ChunkDelivery d;
  d.error = stream_runtime_error("the stream's awaitable was cancelled");  // nobody receives it
  return d;
}

rt::Task<std::optional<PyErrValue>> deliver_stream_chunks(SharedLocals locals,
                                                          std::shared_ptr<llm::CompletionModel> model,
                                                          llm::CompletionRequest request,
                                                          std::function<ChunkDelivery(const llm::StreamChunk&)> deliver) {
  auto open = model->stream(std::move(request));
  auto scoped = with_task_locals(locals, std::move(open));
  auto opened = co_await std::move(scoped);
  if (!opened) co_return stream_runtime_error(opened.error().to_string());
  llm::ChunkStreamPtr stream = std::move(opened).value();
  for (;;) {
    auto next = stream->next();
    auto scoped_next = with_task_locals(locals, std::move(next));
    std::optional<llm::LlmResult<llm::StreamChunk>> item = co_await std::move(scoped_next);
    if (!item) break;
    if (!*item) co_return stream_runtime_error(item->error().to_string());
    ChunkDelivery d = deliver(**item);
    if (d.error) co_return std::move(d.error);
    if (d.coroutine) {
      // An `async def` callback: its coroutine runs on the caller's loop before the next chunk is read.
      auto wait = await_py(locals, std::move(d.coroutine));
      PyOutcome done = co_await std::move(wait);
      if (!done) co_return std::move(done).error();
    }
  }
  co_return std::nullopt;
}

nb::object make_completion_stream(llm::CompletionRequest request, std::shared_ptr<llm::CompletionModel> model) {
  auto st = std::make_shared<CompletionStreamState>();
  st->phase = CompletionStreamState::Pending{std::move(request), std::move(model)};
  return make_instance<PyCompletionStream>(PyCompletionStream{std::move(st)});
}

nb::object stream_request_with_model(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request,
                                     nb::handle on_chunk) {
  model = with_run_usage(std::move(model));
  if (!on_chunk.is_valid() || on_chunk.is_none()) return make_completion_stream(std::move(request), std::move(model));
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py_with_locals(
      locals, callback_body(locals, std::move(model), std::move(request), PyRef::borrow(on_chunk.ptr())),
      &callback_to_py));
}

nb::object stream_with_model(std::shared_ptr<llm::CompletionModel> model, nb::handle messages, nb::handle on_chunk,
                             nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  PyCompletionOptions* opts = read_completion_options(options, "options");
  llm::CompletionRequest req = build_completion_request(std::move(msgs), opts);
  return stream_request_with_model(std::move(model), std::move(req), on_chunk);
}

StubTypeInfo stub_stream_messages() { return stub_sequence<&stub_class_type<PyChatMessage>>(); }

StubTypeInfo stub_stream_options() { return stub_optional<&stub_class_type<PyCompletionOptions>>(); }

StubTypeInfo stub_stream_callback() {
  return detail::stub_wrap("typing.Callable[[dict[str, typing.Any]], ", stub_any(), "]", "typing");
}

StubTypeInfo stub_stream_iterator() { return stub_class_type<PyCompletionStream>(); }

StubTypeInfo stub_stream_awaitable() { return stub_coroutine<stub_none>(); }

}  // namespace drovik::py
