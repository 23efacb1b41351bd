// ContentStore.custom: a content store whose operations are Python callables. Each call builds its Python
// arguments and calls the callable with the interpreter lock held (blocking in place on a run-time worker),
// awaits the returned awaitable on the caller's event loop without the lock, and converts the result back.
#include <nanobind/stl/string.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "llm/content/channel.hpp"
#include "llm/content/stores/basic.hpp"
#include "py/convert.hpp"
#include "py/llm/content.hpp"
#include "py/llm/content_support.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"

namespace drovik::py {

using namespace llmtypes;

// ---- byte conversions -------------------------------------------------------------------------------------------

nb::object bytes_of(std::string_view data) {
  PyObject* b = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
  if (!b) throw nb::python_error();
  return nb::steal(b);
}

std::optional<std::string> byte_sequence_of(nb::handle obj) {
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) return std::nullopt;
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  if (PyByteArray_Check(o))
    return std::string(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::string out(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    nb::object fast = nb::steal(PySequence_Fast(o, "not a sequence"));
    if (!fast.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!PyLong_Check(items[i]) || PyBool_Check(items[i])) return std::nullopt;
      long v = PyLong_AsLong(items[i]);
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      if (v < 0 || v > 255) return std::nullopt;
      out.push_back(static_cast<char>(v));
    }
    return out;
  }
  return std::nullopt;
}

std::string byte_sequence_mismatch(nb::handle obj) {
  return "'" + type_qualname(obj) + "' object cannot be converted to bytes";
}

namespace {

llm::DrovikError custom_error(std::string message) { return llm::DrovikError::provider("custom", std::move(message)); }

SharedLocals locals_in_scope() {
  SharedLocals locals = installed_task_locals();
  if (!locals) locals = capture_task_locals();
  return locals;
}

struct Dispatched {
  PyRef awaitable;
  SharedLocals locals;
  std::string failure;  // rendered exception; empty on success
};

// One invocation of a callback: dispatch (`call` builds the arguments and calls, returning a new reference or
// nullptr with the error set), then the await. The error texts begin with `op`.
rt::Task<llm::LlmResult<PyRef>> invoke(std::string op, std::function<PyObject*()> call) {
  if (!interpreter_alive()) co_return unexpected(custom_error(op + " dispatch failed: RuntimeError: the interpreter is shutting down"));
  Dispatched d = with_gil_blocking([&]() -> Dispatched {
    // The caller gave the operation up before this call: it ends as if the cancellation had reached its last
    // suspension, and the callback is not called.
    if (awaitable_cancelled()) throw asio::system_error(asio::error::operation_aborted);
    Dispatched out;
    PyObject* r = nullptr;
    try {
      // The plain part of the callback runs in the caller's context, as the coroutine it returns does.
      r = call_in_caller_context(call);
    } catch (nb::python_error& e) {
      e.restore();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    if (!r) {
      out.failure = render_pending_error();
      return out;
    }
    PyRef result = PyRef::steal(r);
    out.locals = locals_in_scope();
    if (!out.locals) {
      out.failure = render_pending_error();
      return out;
    }
    PyObject* s = schedulable_awaitable(result.get());
    if (!s) {
      out.failure = render_pending_error();
      return out;
    }
    out.awaitable = PyRef::steal(s);
    return out;
  });
  if (!d.failure.empty()) co_return unexpected(custom_error(op + " dispatch failed: " + d.failure));
  auto wait = await_py(d.locals, std::move(d.awaitable));
  PyOutcome out = co_await std::move(wait);
  if (!out) {
    std::string rendered = with_gil_blocking([&] { return render_error(std::move(out).error()); });
    co_return unexpected(custom_error(op + " raised: " + rendered));
  }
  co_return std::move(out).value();
}

// Runs `f` with the lock held and drops `held` while still holding it.
template <class F>
auto convert_result(PyRef held, F&& f) {
  return with_gil_blocking([&]() {
    PyRef local = std::move(held);
    return std::forward<F>(f)(local.get());
  });
}

ContentBodyView body_view(llm::ContentBody body) {
  ContentBodyView v;
  std::visit(
      [&](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, llm::ContentBody::Bytes>) {
          v.kind = ContentBodyView::Kind::Bytes;
          v.data.assign(b.data.begin(), b.data.end());
        } else if constexpr (std::is_same_v<B, llm::ContentBody::Url>) {
          v.kind = ContentBodyView::Kind::Url;
          v.url = std::move(b.url);
        } else if constexpr (std::is_same_v<B, llm::ContentBody::LocalPath>) {
          v.kind = ContentBodyView::Kind::LocalPath;
          v.path = std::move(b.path);
        } else if constexpr (std::is_same_v<B, llm::ContentBody::ProviderFile>) {
          v.kind = ContentBodyView::Kind::ProviderFile;
          v.provider = b.provider;
          v.file_id = std::move(b.id);
        } else {
          v.kind = ContentBodyView::Kind::Stream;
          v.size_hint = b.size_hint;
        }
      },
      body.v);
  return v;
}

ContentHintView hint_view(const llm::ContentHint& h) { return {h.mime_type, h.kind_hint, h.display_name, h.byte_size}; }

struct Callable {
  PyRef fn;
};
using CallablePtr = std::shared_ptr<Callable>;

PyObject* call_with_handle(const CallablePtr& cb, const llm::ContentHandle& h) {
  nb::object arg = content_handle_object(h);
  return PyObject_CallOneArg(cb->fn.get(), arg.ptr());
}

// ---- the five adaptors ------------------------------------------------------------------------------------------

rt::Task<llm::LlmResult<llm::ContentHandle>> py_put(CallablePtr cb, llm::ContentBody body, llm::ContentHint hint) {
  llm::ByteStreamPtr stream;
  if (auto* s = std::get_if<llm::ContentBody::Stream>(&body.v)) stream = std::move(s->stream);
  auto call = [&]() -> PyObject* {
    ContentBodyView view = body_view(std::move(body));
    if (view.kind == ContentBodyView::Kind::Stream) {
      view.stream = PyRef::steal(async_byte_iter_object(std::move(stream)).release().ptr());
    }
    nb::dict b = content_body_to_py(view);
    nb::dict h;
    try {
      h = content_hint_to_py(hint_view(hint));
    } catch (nb::python_error& e) {
      std::string msg = std::string("content hint could not be converted: ") + e.what();
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      throw nb::python_error();
    }
    return PyObject_CallFunctionObjArgs(cb->fn.get(), b.ptr(), h.ptr(), nullptr);
  };
  auto awaited1 = invoke("put", call);
  auto r = co_await std::move(awaited1);
  if (!r) co_return unexpected(std::move(r).error());
  co_return convert_result(std::move(*r), [](PyObject* o) -> llm::LlmResult<llm::ContentHandle> {
    auto h = content_handle_of(nb::handle(o));
    if (!h) {
      return unexpected(custom_error("put() must return a ContentHandle: " +
                                     mismatch_message(nb::handle(o), "ContentHandle")));
    }
    return std::move(*h);
  });
}

rt::Task<llm::LlmResult<llm::ImageSource>> py_resolve(CallablePtr cb, llm::ContentHandle handle) {
  auto awaited2 = invoke("resolve", [&]() { return call_with_handle(cb, handle); });
  auto r = co_await std::move(awaited2);
  if (!r) co_return unexpected(std::move(r).error());
  co_return convert_result(std::move(*r), [](PyObject* o) -> llm::LlmResult<llm::ImageSource> {
    Json j;
    if (!py_to_plain_json(o, j)) {
      std::string why = render_pending_error();
      return unexpected(custom_error("failed to convert the resolve() result from its Python form: " + why));
    }
    auto src = llm::ImageSource::read(llm::ValueRef(j));
    if (!src) return unexpected(custom_error("resolve() result is not a valid MediaSource: " + src.error().message));
    return std::move(*src);
  });
}

rt::Task<llm::LlmResult<std::string>> py_fetch_bytes(CallablePtr cb, llm::ContentHandle handle) {
  auto awaited3 = invoke("fetch_bytes", [&]() { return call_with_handle(cb, handle); });
  auto r = co_await std::move(awaited3);
  if (!r) co_return unexpected(std::move(r).error());
  co_return convert_result(std::move(*r), [](PyObject* o) -> llm::LlmResult<std::string> {
    auto bytes = byte_sequence_of(nb::handle(o));
    if (!bytes) return unexpected(custom_error("fetch_bytes() must return bytes: " + byte_sequence_mismatch(nb::handle(o))));
    return std::move(*bytes);
  });
}

llm::ByteItem pump_error(std::string text) { return unexpected(llm::DrovikError::request(std::move(text))); }

// Lets go of the pump's iterator on its loop's thread. One `left` unfinished (the reader went away, or the pump
// stopped at an item it refused) is closed there first, in a task of the loop (`aclose()`, as the loop closes the
// async generators it started): its steps were begun on a worker thread, so the loop's hooks never took it in, and
// let go on a worker thread it would run its clean-up (`finally`, `async with`) right there, where what that does
// with asyncio (an event set, a future's result) does not wake the loop. A loop that is gone lets it go as it stands.
bool step_running(PyObject* iter) {
  PyObject* running = PyObject_GetAttrString(iter, "ag_running");
  if (!running) {
    PyErr_Clear();
    return false;
  }
  const int r = PyObject_IsTrue(running);
  Py_DECREF(running);
  if (r < 0) PyErr_Clear();
  return r > 0;
}

void release_on_loop(PyRef iter, const SharedLocals& locals, bool left) {
  post_to_loop(*locals, make_loop_job([iter = std::move(iter), locals, left](bool on_loop) mutable {
    // One whose step is still under way (its task was cancelled, and the cancellation ends it) is not closed.
    if (on_loop && left && PyObject_HasAttrString(iter.get(), "aclose") && !step_running(iter.get())) {
      PyObject* closing = PyObject_CallMethod(iter.get(), "aclose", nullptr);
      PyObject* task = closing ? PyObject_CallMethod(locals->loop.get(), "create_task", "O", closing) : nullptr;
      Py_XDECREF(closing);
      if (!task) PyErr_WriteUnraisable(iter.get());
      Py_XDECREF(task);
    }
    iter.reset();
  }));
}

// Moves the items of a Python async iterator into the channel until it ends, fails, or the reader is gone.
rt::Task<void> pump(PyRef iter, SharedLocals locals, llm::BoundedSender<llm::ByteItem> tx) {
  using namespace asio::experimental::awaitable_operators;
  bool left = true;  // whether the iterator may not have finished
  for (;;) {
    std::string failure;
    PyRef awaitable = with_gil_blocking([&]() -> PyRef {
      PyObject* r = PyObject_CallMethod(iter.get(), "__anext__", nullptr);
      PyObject* s = r ? schedulable_awaitable(r) : nullptr;
      Py_XDECREF(r);
      if (!s) failure = render_pending_error();
      return PyRef::steal(s);
    });
    if (!awaitable) {
      auto awaited4 = tx.send(pump_error("__anext__ dispatch failed: " + failure));
      co_await std::move(awaited4);
      break;
    }
    // The reader may walk away while the iterator's step is pending: its task is then cancelled on the loop
    // rather than left waiting for a value nobody reads.
    auto race = (await_py(locals, std::move(awaitable)) || tx.receiver_gone());
    auto which = co_await std::move(race);
    if (which.index() != 0) break;
    PyOutcome out = std::move(std::get<0>(which));
    if (!out) {
      left = false;  // it raised (StopAsyncIteration at its end): done
      bool ended = false;
      std::string rendered = with_gil_blocking([&]() -> std::string {
        PyObject* exc = std::move(out).error().to_exception();
        if (!exc) return render_pending_error();
        ended = PyErr_GivenExceptionMatches(exc, PyExc_StopAsyncIteration) != 0;
        std::string text = render_exception(exc);
        Py_DECREF(exc);
        return text;
      });
      if (!ended) {
        auto sending = tx.send(pump_error("Python async iterator raised: " + rendered));
        co_await std::move(sending);
      }
      break;
    }
    llm::ByteItem item = convert_result(std::move(*out), [](PyObject* o) -> llm::ByteItem {
      if (auto bytes = byte_sequence_of(nb::handle(o))) return std::move(*bytes);
      return pump_error("failed to extract chunk: " +
                        render_as(PyExc_TypeError, "async iterator must yield bytes, bytearray, or a buffer-protocol object"));
    });
    const bool is_error = !item.has_value();
    auto sending = tx.send(std::move(item));
    if (!co_await std::move(sending) || is_error) break;
  }
  release_on_loop(std::move(iter), locals, left);
}

rt::Task<llm::LlmResult<llm::ByteStreamPtr>> py_fetch_stream(CallablePtr cb, llm::ContentHandle handle) {
  auto awaited7 = invoke("fetch_stream", [&]() { return call_with_handle(cb, handle); });
  auto r = co_await std::move(awaited7);
  if (!r) co_return unexpected(std::move(r).error());
  SharedLocals locals = with_gil_blocking([] { return locals_in_scope(); });
  struct Converted {
    llm::LlmResult<llm::ByteStreamPtr> stream = llm::ByteStreamPtr();
    PyRef iter;
  };
  Converted c = convert_result(std::move(*r), [](PyObject* o) -> Converted {
    Converted out;
    PyObject* aiter = PyObject_GetAttrString(o, "__aiter__");
    if (!aiter) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        out.stream = unexpected(custom_error("fetch_stream() result hasattr probe failed: " + render_pending_error()));
        return out;
      }
      PyErr_Clear();
      if (auto bytes = byte_sequence_of(nb::handle(o))) {
        out.stream = llm::one_chunk_stream(std::move(*bytes));
      } else {
        out.stream = unexpected(custom_error("fetch_stream() must return bytes or AsyncIterator[bytes]"));
      }
      return out;
    }
    PyObject* it = PyObject_CallNoArgs(aiter);
    Py_DECREF(aiter);
    if (!it) {
      out.stream = unexpected(custom_error("fetch_stream() __aiter__() failed: " + render_pending_error()));
      return out;
    }
    out.iter = PyRef::steal(it);
    return out;
  });
  if (!c.stream) co_return unexpected(std::move(c.stream).error());
  if (!c.iter) co_return std::move(*c.stream);
  if (!locals) co_return unexpected(custom_error("fetch_stream dispatch failed: RuntimeError: no running event loop"));
  auto [tx, rx] = llm::bounded_channel<llm::ByteItem>(llm::kStreamChannelCapacity);
  rt::Runtime::shared().spawn(pump(std::move(c.iter), std::move(locals), std::move(tx)));
  co_return llm::channel_byte_stream(std::move(rx));
}

rt::Task<llm::LlmResult<void>> py_delete(CallablePtr cb, llm::ContentHandle handle) {
  auto awaited8 = invoke("delete", [&]() { return call_with_handle(cb, handle); });
  auto r = co_await std::move(awaited8);
  if (!r) co_return unexpected(std::move(r).error());
  with_gil_blocking([&] { r->reset(); });
  co_return llm::LlmResult<void>{};
}

CallablePtr callable(nb::handle fn) { return std::make_shared<Callable>(Callable{PyRef::borrow(fn.ptr())}); }

nb::object factory_custom(nb::handle put, nb::handle resolve, nb::handle fetch_bytes, nb::handle fetch_stream,
                          nb::handle del, nb::handle name) {
  std::optional<std::string> n = arg_opt_str(name, "name");
  auto b = llm::CustomContentStore::builder(n ? std::move(*n) : std::string("custom"));
  b.put([cb = callable(put)](llm::ContentBody body, llm::ContentHint hint) { return py_put(cb, std::move(body), std::move(hint)); });
  b.resolve([cb = callable(resolve)](llm::ContentHandle h) { return py_resolve(cb, std::move(h)); });
  b.fetch_bytes([cb = callable(fetch_bytes)](llm::ContentHandle h) { return py_fetch_bytes(cb, std::move(h)); });
  if (!fetch_stream.is_none())
    b.fetch_stream([cb = callable(fetch_stream)](llm::ContentHandle h) { return py_fetch_stream(cb, std::move(h)); });
  if (!del.is_none()) b.remove([cb = callable(del)](llm::ContentHandle h) { return py_delete(cb, std::move(h)); });
  auto store = b.build();
  if (!store) throw_llm_error(store.error());
  return content_store_object(std::move(*store));
}

void define_custom_factory(nb_class_t<PyContentStore>& cls) {
  cls.def_static(
      "custom", &factory_custom, nb::kw_only(), nb::arg("put").none(), nb::arg("resolve").none(),
      nb::arg("fetch_bytes").none(), nb::arg("fetch_stream").none() = nb::none(), nb::arg("delete").none() = nb::none(),
      nb::arg("name").none() = nb::none(),
      DROVIK_DOC("custom(*, put, resolve, fetch_bytes, fetch_stream=None, delete=None, name=None)",
                 "Create a store backed by user-supplied async callables.\n\n"
                 "Every callable must be an `async def` function. `put(body, hint)` receives the body as a dict "
                 "({\"type\": \"bytes\", \"data\": [...]}, {\"type\": \"url\", \"url\": ...}, {\"type\": "
                 "\"local_path\", \"path\": ...}, {\"type\": \"provider_file\", \"provider\": ..., \"id\": ...} "
                 "or {\"type\": \"stream\", \"stream\": AsyncByteIter, \"size_hint\": ...}) and the hints that "
                 "are set as a dict, and must return a ContentHandle; `resolve(handle)` must return a dict shaped "
                 "like a serialised media source, such as {\"type\": \"url\", \"url\": ...} or {\"type\": "
                 "\"base64\", \"data\": ...}; `fetch_bytes(handle)` must return bytes; `fetch_stream(handle)` "
                 "may return bytes or an async iterator of bytes; `delete(handle)` returns None. `name` "
                 "(default \"custom\") shows in the store's repr."));
}
DROVIK_PY_METHODS(PyContentStore, define_custom_factory);

}  // namespace
}  // namespace drovik::py
