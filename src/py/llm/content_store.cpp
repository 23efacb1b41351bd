// ContentStore and AsyncByteIter: the stores as awaitable methods, and byte streams read chunk by chunk.
#include <nanobind/stl/string.h>

#include <vector>

#include "llm/content/stores/basic.hpp"
#include "llm/content/stores/provider.hpp"
#include "py/convert.hpp"
#include "py/helper_module.hpp"
#include "py/llm/content.hpp"
#include "py/llm/content_support.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// The object's one reference moves into the PyRef: release() gives it up without a decref and
// steal() takes it without an incref, so the count stays balanced.
PyOutcome py_result(nb::object o) { return PyRef::steal(o.release().ptr()); }

// Runs a converter and turns what it throws into an error outcome, so completion callbacks report
// a failed conversion as a value. An nb::python_error is itself a std::exception, so its handler
// has to come first; in the other order a Python TypeError would reach the caller as a plain
// RuntimeError. The callable must return a PyOutcome itself, which is why converters are wrapped
// in py_result.
template <class F>
PyOutcome guarded(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (nb::python_error& e) {
    // restore() makes the caught exception the thread's current Python error again, which is where
    // fetch() then takes it from with its type intact.
    e.restore();
    return unexpected(PyErrValue::fetch());
  } catch (const std::exception& e) {
    return unexpected(PyErrValue::lazy(PyExc_RuntimeError, e.what()));
  }
}

// ---- AsyncByteIter ------------------------------------------------------------------------------------------

// The next item with the iterator's turn: the turn is held until the item has been handed to Python (or given
// back), so no later __anext__ can take the item after it first.
struct ByteHandout {
  // Declared before the item, so it is destroyed after it: the turn is still held while an unused
  // item is being freed.
  rt::SemaphorePermit turn;
  // Has three states: empty means the stream has ended, a filled ByteItem holding a value is a
  // chunk, and one holding an error is a failure of the stream.
  std::optional<llm::ByteItem> item;
};

// Waits for the turn, then takes the item an earlier cancelled call gave back, or else receives
// from the channel. The state is passed by value, so the coroutine keeps it alive even if the
// Python iterator is collected while an awaitable is pending.
rt::Task<ByteHandout> next_item(std::shared_ptr<ByteIterState> st) {
  auto awaited1 = st->turn.async_acquire();
  rt::SemaphorePermit turn = co_await std::move(awaited1);
  // The outer optional says whether something was given back and the inner one is that item, which
  // may itself be the end of the stream. Example with chunks A and B: the first call receives A
  // but is cancelled, so A is put here; the second call returns A without touching the channel;
  // the third receives B. It is read only with the turn held.
  if (st->given_back) {
    std::optional<llm::ByteItem> item = std::move(*st->given_back);
    // Moving out of an optional leaves it engaged, so without the reset the next call would find a
    // moved-from item here and return that instead of receiving a new one.
    st->given_back.reset();
    co_return ByteHandout{std::move(turn), std::move(item)};
  }
  auto awaited2 = st->rx.recv();
  std::optional<llm::ByteItem> item = co_await std::move(awaited2);
  co_return ByteHandout{std::move(turn), std::move(item)};
}

// Makes a separate awaitable for each call, so calls may overlap; they then queue for the turn
// inside next_item. The callback also captures the state, because it may have to write to it after
// the coroutine has finished with its own copy.
nb::object byte_iter_anext(const PyAsyncByteIter& self) {
  SharedLocals locals = locals_or_throw();
  std::shared_ptr<ByteIterState> st = self.st;
  return future_or_throw(future_into_py(locals, next_item(st), [st](ByteHandout&& h, bool waiting) -> PyOutcome {
    if (!waiting) {
      // Cancelled after the item was received: it goes back for the next __anext__, before the turn is let go.
      st->given_back = std::move(h.item);
      // Nobody is waiting for this value; None merely completes the outcome.
      return PyRef::borrow(Py_None);
    }
    std::optional<llm::ByteItem>& item = h.item;
    // The outer optional must be tested before the ByteItem is looked at, since an ended stream
    // holds no item to dereference. StopAsyncIteration is how the protocol tells `async for` to
    // finish normally.
    if (!item) return unexpected(PyErrValue::lazy(PyExc_StopAsyncIteration, "stream exhausted"));
    if (!*item) return unexpected(llm_error_to_py(item->error()));
    return guarded([&] { return py_result(bytes_of(**item)); });
  }));
}

void define_async_byte_iter(nb_class_t<PyAsyncByteIter>& cls) {
  // The iterator returns itself with a new reference, so two loops over one object share a single
  // position and divide the chunks between them.
  cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  cls.def("__anext__", &byte_iter_anext);
}

constexpr ClassDef<PyAsyncByteIter> kAsyncByteIterDef{
    .doc = "Asynchronous iterator over the chunks of a content stream, each a `bytes` object.\n\n"
           "Up to four chunks are read ahead of the consumer; the iteration ends with StopAsyncIteration "
           "after the last chunk, or after the error of a failing stream has been raised once.",
    .define = &define_async_byte_iter};

// ---- ContentStore -------------------------------------------------------------------------------------------

[[noreturn]] void must_override(const char* method) {
  std::string text = std::string("ContentStore subclass must override `") + method + "()`";
  // The Python error has to be set before nb::python_error is constructed, because its constructor
  // takes over the error that is current at that moment.
  PyErr_SetString(PyExc_NotImplementedError, text.c_str());
  throw nb::python_error();
}

// Converts during the call itself, so a wrong type raises at once and not when the awaitable is
// awaited. The methods call this before backing(), so a bad handle is reported even on an instance
// that has no store.
llm::ContentHandle handle_arg(nb::handle v) {
  auto h = content_handle_of(v);
  if (!h) throw_arg_mismatch("handle", v, "ContentHandle");
  return std::move(*h);
}

// Common path of the store methods: it binds the coroutine to the caller's locals and returns the
// Python awaitable. `to_py` turns the finished result into a PyOutcome and may take a second
// `waiting` argument; store_put uses that form because a cancelled put leaves something behind to
// undo, while the read methods take the result alone.
template <class T, class ToPy>
nb::object store_awaitable(rt::Task<T> body, ToPy to_py) {
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py_with_locals(std::move(locals), std::move(body), std::move(to_py)));
}

// The op_ coroutines take the store handle and the arguments by value, so the coroutine frame owns
// them. That keeps the store alive if the Python ContentStore is collected while the operation is
// still running.
rt::Task<llm::LlmResult<llm::ContentHandle>> op_put(llm::ContentStoreHandle s, llm::ContentBody b, llm::ContentHint h) {
  auto awaited3 = s->put(std::move(b), std::move(h));
  co_return co_await std::move(awaited3);
}
// The handle is passed on as an lvalue and stays in this frame until the awaited call has
// finished, so the store may refer to it throughout.
rt::Task<llm::LlmResult<llm::ImageSource>> op_resolve(llm::ContentStoreHandle s, llm::ContentHandle h) {
  auto awaited4 = s->resolve(h);
  co_return co_await std::move(awaited4);
}
rt::Task<llm::LlmResult<std::string>> op_fetch_bytes(llm::ContentStoreHandle s, llm::ContentHandle h) {
  auto awaited5 = s->fetch_bytes(h);
  co_return co_await std::move(awaited5);
}
// Completes as soon as the store has produced the stream; the chunks are read afterwards through
// the AsyncByteIter, whereas op_fetch_bytes completes with the whole content in one string.
rt::Task<llm::LlmResult<llm::ByteStreamPtr>> op_fetch_stream(llm::ContentStoreHandle s, llm::ContentHandle h) {
  auto awaited6 = s->fetch_stream(h);
  co_return co_await std::move(awaited6);
}
rt::Task<llm::LlmResult<llm::ContentMetadata>> op_metadata(llm::ContentStoreHandle s, llm::ContentHandle h) {
  auto awaited7 = s->metadata(h);
  co_return co_await std::move(awaited7);
}
// Serves both the Python `delete` method and the removal started by forget_unclaimed.
rt::Task<llm::LlmResult<void>> op_delete(llm::ContentStoreHandle s, llm::ContentHandle h) {
  auto awaited8 = s->remove(h);
  co_return co_await std::move(awaited8);
}

// A put whose awaitable was cancelled after the store had taken the content: nobody will ever hold its handle,
// so what it stored (a file under the root, a record in memory, an upload on a file service) is removed again
// instead of staying where nothing can reach or delete it. A store made of Python callables is left alone: its
// callables are not called for an awaitable that was cancelled. So is fal storage, which cannot delete (its
// delete would only log that it does nothing).
void forget_unclaimed(const llm::ContentStoreHandle& store, llm::ContentHandle handle) {
  // A dynamic_cast of a pointer gives null for any other type, so every store that is neither of
  // these two goes on to the removal.
  if (dynamic_cast<const llm::CustomContentStore*>(store.get()) || dynamic_cast<const llm::FalStorageStore*>(store.get()))
    return;
  // The removal runs as a task of its own, owning a store handle and the content handle, so the
  // completion callback does not wait for it. Nothing here looks at its result, so a failed
  // removal is not reported to Python.
  rt::Runtime::shared().spawn(op_delete(store, std::move(handle)));
}

// The body rules: bytes, then a byte sequence, then an object with __fspath__, then a str (a URL).
llm::ContentBody body_arg(nb::handle body) {
  // Built from pointer and size, not as a C string, so zero bytes inside the content survive:
  // b"a\0b" gives three bytes.
  if (PyBytes_Check(body.ptr())) {
    return llm::ContentBody::bytes(std::string(PyBytes_AS_STRING(body.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr()))));
  }
  if (auto seq = byte_sequence_of(body)) return llm::ContentBody::bytes(std::move(*seq));
  // Any object with this attribute counts as a path, not just pathlib.Path. When the lookup fails
  // its error must be cleared, since a Python error left pending would disturb the C API calls
  // that follow.
  PyObject* fspath = PyObject_GetAttrString(body.ptr(), "__fspath__");
  if (!fspath) PyErr_Clear();
  if (fspath) {
    nb::object fn = nb::steal(fspath);
    PyObject* r = PyObject_CallNoArgs(fn.ptr());
    // An exception raised inside __fspath__ itself goes to the caller unchanged; the method does
    // not fall back to another kind of body.
    if (!r) throw nb::python_error();
    // Takes ownership of the result. `r` remains usable below as a borrowed pointer for as long as
    // `res` lives.
    nb::object res = nb::steal(r);
    // The path may come back as str, bytes or a byte sequence. Anything else drops through to the
    // str test, so an object whose __fspath__ returns 5 ends in the ValueError below unless the
    // object is itself a str.
    if (PyUnicode_Check(r)) {
      // A path goes through fs_encoded and not utf8_of, because a file name need not be valid
      // UTF-8.
      return llm::ContentBody::local_path(fs_encoded(r));
    }
    if (PyBytes_Check(r)) {
      return llm::ContentBody::local_path(std::string(PyBytes_AS_STRING(r), static_cast<std::size_t>(PyBytes_GET_SIZE(r))));
    }
    if (auto seq = byte_sequence_of(res)) return llm::ContentBody::local_path(std::move(*seq));
  }
  // A plain str has no __fspath__ and arrives here, so "photo.png" is taken as a URL and not as a
  // file; a local file has to be passed as a path object.
  if (PyUnicode_Check(body.ptr())) return llm::ContentBody::url(utf8_of(body));
  throw nb::value_error("ContentStore body must be bytes, str (URL), or pathlib.Path");
}

// Gives the native store or raises NotImplementedError. The store is null on an instance made by
// the Python constructor, so a subclass that lacks an override lands here. The reference points
// into `self`, so the methods copy the handle before any asynchronous work begins.
const llm::ContentStoreHandle& backing(const PyContentStore& self, const char* method) {
  if (!self.store) must_override(method);
  return self.store;
}

// Converts every argument before the coroutine is made, so argument errors raise from put() itself
// and only failures of the store arrive through the awaitable.
nb::object store_put(const PyContentStore& self, nb::handle body, nb::handle kind, nb::handle mime_type,
                     nb::handle display_name, nb::handle byte_size) {
  llm::ContentHint hint;
  // With None the hint keeps its default state, which differs from passing a value that is not a
  // ContentKind: that one raises.
  if (!kind.is_none()) {
    auto k = content_kind_of(kind);
    if (!k) throw_arg_mismatch("kind", kind, "ContentKind");
    hint.kind_hint = *k;
  }
  hint.mime_type = arg_opt_str(mime_type, "mime_type");
  hint.display_name = arg_opt_str(display_name, "display_name");
  hint.byte_size = arg_opt_u64(byte_size, "byte_size");
  // Checked before the body is converted, so on an instance without a store NotImplementedError
  // comes first and the body's __fspath__ is not called.
  llm::ContentStoreHandle s = backing(self, "put");
  llm::ContentBody b = body_arg(body);
  // A second handle to the same store, because `s` is moved into the coroutine and the callback
  // still needs the store to remove content nobody claimed.
  llm::ContentStoreHandle owner = s;
  return store_awaitable(op_put(std::move(s), std::move(b), std::move(hint)),
                         [owner = std::move(owner)](llm::LlmResult<llm::ContentHandle>&& r, bool waiting) -> PyOutcome {
                           // Tested before `waiting`: a failed put returned no handle, so even
                           // when it was cancelled there is nothing to remove.
                           if (!r) return unexpected(llm_error_to_py(r.error()));
                           if (!waiting) {
                             forget_unclaimed(owner, std::move(*r));
                             return PyRef::borrow(Py_None);
                           }
                           return guarded([&] { return py_result(content_handle_object(std::move(*r))); });
                         });
}

// The resolved source reaches Python as its JSON form, converted once the store has answered. A
// cancelled resolve needs no undoing, so its callback does not ask whether anyone is waiting.
nb::object store_resolve(const PyContentStore& self, nb::handle handle) {
  llm::ContentHandle h = handle_arg(handle);
  llm::ContentStoreHandle s = backing(self, "resolve");
  return store_awaitable(op_resolve(std::move(s), std::move(h)), [](llm::LlmResult<llm::ImageSource>&& r) -> PyOutcome {
    if (!r) return unexpected(llm_error_to_py(r.error()));
    // Serialization can fail on its own after a successful resolve. That case raises ValueError,
    // while errors of the store are mapped through llm_error_to_py.
    auto j = r->to_json();
    if (!j) {
      return unexpected(PyErrValue::lazy(PyExc_ValueError, "MediaSource serialization failed: " + j.error().to_string()));
    }
    return guarded([&] { return py_result(ordered_json_of(*j)); });
  });
}

// The content is held in full as a native string and then turned into one bytes object, so large
// content is better read through fetch_stream.
nb::object store_fetch_bytes(const PyContentStore& self, nb::handle handle) {
  llm::ContentHandle h = handle_arg(handle);
  llm::ContentStoreHandle s = backing(self, "fetch_bytes");
  return store_awaitable(op_fetch_bytes(std::move(s), std::move(h)), [](llm::LlmResult<std::string>&& r) -> PyOutcome {
    if (!r) return unexpected(llm_error_to_py(r.error()));
    return guarded([&] { return py_result(bytes_of(*r)); });
  });
}

nb::object store_fetch_stream(const PyContentStore& self, nb::handle handle) {
  llm::ContentHandle h = handle_arg(handle);
  llm::ContentStoreHandle s = backing(self, "fetch_stream");
  return store_awaitable(op_fetch_stream(std::move(s), std::move(h)),
                         [](llm::LlmResult<llm::ByteStreamPtr>&& r) -> PyOutcome {
                           if (!r) return unexpected(llm_error_to_py(r.error()));
                           // Making the iterator hands the stream to drain_into_channel, so this
                           // happens when the fetch_stream awaitable completes and does not wait
                           // for the first __anext__.
                           return guarded([&] { return py_result(async_byte_iter_object(std::move(*r))); });
                         });
}

// Sets the same four keys for every handle, so callers can index the dict without checking which
// keys are there.
nb::object metadata_dict(const llm::ContentMetadata& m) {
  nb::dict d;
  d["kind"] = str_of(llm::wire_name(m.kind));
  d["mime_type"] = opt_str_of(m.mime_type);
  // The test is for presence and not for the number: a known size of 0 gives 0, and only an
  // unknown size gives None. The unsigned conversion covers the full 64-bit range.
  d["byte_size"] = m.byte_size ? nb::steal(PyLong_FromUnsignedLongLong(*m.byte_size)) : nb::none();
  d["display_name"] = opt_str_of(m.display_name);
  return d;
}

nb::object store_metadata(const PyContentStore& self, nb::handle handle) {
  llm::ContentHandle h = handle_arg(handle);
  llm::ContentStoreHandle s = backing(self, "metadata");
  return store_awaitable(op_metadata(std::move(s), std::move(h)), [](llm::LlmResult<llm::ContentMetadata>&& r) -> PyOutcome {
    if (!r) return unexpected(llm_error_to_py(r.error()));
    return guarded([&] { return py_result(metadata_dict(*r)); });
  });
}

// Success carries no value, so the awaitable yields None; a failed removal raises through it.
nb::object store_delete(const PyContentStore& self, nb::handle handle) {
  llm::ContentHandle h = handle_arg(handle);
  llm::ContentStoreHandle s = backing(self, "delete");
  return store_awaitable(op_delete(std::move(s), std::move(h)), [](llm::LlmResult<void>&& r) -> PyOutcome {
    if (!r) return unexpected(llm_error_to_py(r.error()));
    return PyRef::borrow(Py_None);
  });
}

// PyOS_FSPath accepts str, bytes and objects with __fspath__, but a bytes result is refused
// afterwards. The rules differ from body_arg: here a plain str is a file path, and bytes are an
// error.
std::filesystem::path path_arg(nb::handle v) {
  PyObject* p = PyOS_FSPath(v.ptr());
  if (!p) rethrow_as_arg_error("path");
  // Owns the new reference before the next check, so it is released when that check throws.
  nb::object owned = nb::steal(p);
  if (!PyUnicode_Check(p)) throw_arg_mismatch("path", owned, "str");
  return fs_encoded(p);
}

// Works synchronously: the store is created during the call, so a failure raises from local_file()
// directly and not from an awaitable.
nb::object factory_local_file(nb::handle path) {
  std::filesystem::path root = path_arg(path);
  auto s = llm::LocalFileContentStore::create(std::move(root));
  if (!s) throw_llm_error(s.error());
  return content_store_object(std::move(*s));
}

struct ProviderArgs {
  std::string api_key;
  std::optional<std::string> base_url;
};
// The members of a braced list are evaluated from left to right, so when both arguments are wrong
// the error for `api_key` is the one raised.
ProviderArgs provider_args(nb::handle api_key, nb::handle base_url) {
  return {arg_str(api_key, "api_key"), arg_opt_str(base_url, "base_url")};
}

// Arguments are marked .none() so that a None gets past nanobind's own check and into the
// converters here. local_file(None), for example, then fails in path_arg with an error naming
// `path`, not with nanobind's general signature mismatch.
void define_content_store(nb_class_t<PyContentStore>& cls) {
  // Leaves the store null. That null is what backing() and __repr__ test to tell an instance built
  // in Python from one made by a factory.
  cls.def(nb::new_([]() { return PyContentStore{}; }));
  cls.def_static("in_memory", []() { return content_store_object(llm::InMemoryContentStore::create()); },
                 DROVIK_DOC("in_memory()", "Create the default in-memory store."));
  cls.def_static("local_file", &factory_local_file, nb::arg("path").none(),
                 DROVIK_DOC("local_file(path)",
                            "Create a filesystem-backed store rooted at `path`.\n\n"
                            "The directory and any missing parent are created at once, readable by their owner "
                            "only; files the store writes are created with mode 0o600, each under a temporary "
                            "name renamed into place when complete. Temporary files that writers killed before "
                            "their rename left in the directory are removed here (never one of a live process)."));
  cls.def_static(
      "openai_files",
      [](nb::handle api_key, nb::handle base_url) {
        // `base_url` stays empty when it is not given and is passed to the store in that state;
        // the binding puts no default address in its place. The same holds for the other provider
        // factories.
        ProviderArgs a = provider_args(api_key, base_url);
        return content_store_object(std::make_shared<llm::OpenAiFilesStore>(
            std::move(a.api_key), std::move(a.base_url), "user_data", llm::content_store_http_client()));
      },
      nb::arg("api_key").none(), nb::kw_only(), nb::arg("base_url").none() = nb::none(),
      DROVIK_DOC("openai_files(api_key, *, base_url=None)", "Create a store backed by the OpenAI Files API."));
  cls.def_static(
      "anthropic_files",
      [](nb::handle api_key, nb::handle base_url) {
        ProviderArgs a = provider_args(api_key, base_url);
        return content_store_object(std::make_shared<llm::AnthropicFilesStore>(
            std::move(a.api_key), std::move(a.base_url), std::string(llm::kAnthropicFilesBeta),
            llm::content_store_http_client()));
      },
      nb::arg("api_key").none(), nb::kw_only(), nb::arg("base_url").none() = nb::none(),
      DROVIK_DOC("anthropic_files(api_key, *, base_url=None)",
                 "Create a store backed by the Anthropic Files API (beta)."));
  cls.def_static(
      "gemini_files",
      [](nb::handle api_key, nb::handle base_url) {
        ProviderArgs a = provider_args(api_key, base_url);
        return content_store_object(std::make_shared<llm::GeminiFilesStore>(std::move(a.api_key), std::move(a.base_url),
                                                                            llm::content_store_http_client()));
      },
      nb::arg("api_key").none(), nb::kw_only(), nb::arg("base_url").none() = nb::none(),
      DROVIK_DOC("gemini_files(api_key, *, base_url=None)", "Create a store backed by the Google Gemini Files API."));
  cls.def_static(
      "fal_storage",
      [](nb::handle api_key, nb::handle base_url) {
        ProviderArgs a = provider_args(api_key, base_url);
        return content_store_object(std::make_shared<llm::FalStorageStore>(
            llm::content_store_http_client(), std::move(a.api_key), std::move(a.base_url)));
      },
      nb::arg("api_key").none(), nb::kw_only(), nb::arg("base_url").none() = nb::none(),
      DROVIK_DOC("fal_storage(api_key, *, base_url=None)",
                 "Create a store backed by fal.ai object storage.\n\n"
                 "fetch_bytes and fetch_stream read only URLs on the hosts of the URLs this store handed out "
                 "and https URLs on fal.ai's storage hosts."));
  // These argument names and defaults are what Python callers see. kPutParams below describes them
  // a second time for the type stubs, so a change here has to be made there too.
  cls.def("put", &store_put, nb::arg("body").none(), nb::kw_only(), nb::arg("kind").none() = nb::none(),
          nb::arg("mime_type").none() = nb::none(), nb::arg("display_name").none() = nb::none(),
          nb::arg("byte_size").none() = nb::none(),
          DROVIK_DOC("put($self, body, *, kind=None, mime_type=None, display_name=None, byte_size=None)",
                     "Persist content and return a freshly-issued `ContentHandle`.\n\n"
                     "`body` is bytes (or a sequence of byte values), a pathlib.Path (a local file) or a str "
                     "(a URL)."));
  cls.def("resolve", &store_resolve, nb::arg("handle").none(),
          DROVIK_DOC("resolve($self, handle)", "Resolve a handle to a wire-renderable media source."));
  cls.def("fetch_bytes", &store_fetch_bytes, nb::arg("handle").none(),
          DROVIK_DOC("fetch_bytes($self, handle)", "Fetch the raw bytes for a handle."));
  cls.def("fetch_stream", &store_fetch_stream, nb::arg("handle").none(),
          DROVIK_DOC("fetch_stream($self, handle)", "Fetch the content as a chunk-by-chunk async iterator."));
  cls.def("metadata", &store_metadata, nb::arg("handle").none(),
          DROVIK_DOC("metadata($self, handle)", "Cheap metadata lookup (no byte materialization)."));
  cls.def("delete", &store_delete, nb::arg("handle").none(),
          DROVIK_DOC("delete($self, handle)", "Optional cleanup hook."));
  // Tests the store itself instead of calling backing(), so printing a subclass instance works
  // where backing() would raise.
  cls.def("__repr__", [](const PyContentStore& self) {
    if (!self.store) return repr_text("ContentStore(<subclass>)");
    return repr_text("ContentStore(" + self.store->debug() + ")");  // a local store's root may not be UTF-8
  });
}

constexpr ClassDef<PyContentStore> kContentStoreDef{
    .doc = DROVIK_DOC("ContentStore()",
                      "A pluggable content registry that backs handle resolution. All I/O methods return "
                      "awaitables.\n\n"
                      "Use a factory (in_memory, local_file, openai_files, anthropic_files, gemini_files, "
                      "fal_storage, custom), or subclass and override put, resolve, fetch_bytes, fetch_stream and "
                      "delete with coroutine methods, for example:\n\n"
                      "    class MyStore(ContentStore):\n"
                      "        async def put(self, body, hint): ..."),
    .subclassable = true,
    .define = &define_content_store};

// The stub tables are constexpr, so they hold pointers to functions like these, and the type
// information is worked out only when a function is called.
StubTypeInfo stub_handle() { return stub_class_type<PyContentHandle>(); }
StubTypeInfo stub_store() { return stub_class_type<PyContentStore>(); }
StubTypeInfo stub_iter() { return stub_class_type<PyAsyncByteIter>(); }
StubTypeInfo stub_kind_opt() { return detail::stub_wrap("typing.Optional[", stub_enum_type<ContentKindEnum>(), "]", "typing"); }

// Shared by the five methods that take just a handle: resolve, fetch_bytes, fetch_stream, metadata
// and delete.
constexpr ParameterStub kHandleParam[] = {{"handle", ParamKind::PositionalOrKeyword, &stub_handle}};
// `body` is typed as any because its accepted forms are told apart at run time in body_arg.
constexpr ParameterStub kPutParams[] = {
    {"body", ParamKind::PositionalOrKeyword, stub_any},
    {"kind", ParamKind::KeywordOnly, &stub_kind_opt, &stub_default_none},
    {"mime_type", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"display_name", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"byte_size", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none}};
constexpr ParameterStub kPathParam[] = {{"path", ParamKind::PositionalOrKeyword, stub_any}};
// Shared by the four provider factories, so their signatures have to stay alike; one that gains an
// argument needs a table of its own.
constexpr ParameterStub kProviderParams[] = {
    {"api_key", ParamKind::PositionalOrKeyword, stub_str},
    {"base_url", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
// `put`, `resolve` and `fetch_bytes` have no default and so are required; the other three may be
// left out.
constexpr ParameterStub kCustomParams[] = {
    {"put", ParamKind::KeywordOnly, stub_any},
    {"resolve", ParamKind::KeywordOnly, stub_any},
    {"fetch_bytes", ParamKind::KeywordOnly, stub_any},
    {"fetch_stream", ParamKind::KeywordOnly, &stub_optional<stub_any>, &stub_default_none},
    {"delete", ParamKind::KeywordOnly, &stub_optional<stub_any>, &stub_default_none},
    {"name", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
// Factories are static and return a store directly, while the I/O methods are described as
// coroutines of their results. `resolve` and `metadata` are typed as dicts because their callbacks
// convert the native result to one.
constexpr MethodStub kStoreMethods[] = {
    {"in_memory", {}, &stub_store, "Create the default in-memory store.", MethodKind::Static},
    {"local_file", kPathParam, &stub_store, "Create a filesystem-backed store rooted at `path`.", MethodKind::Static},
    {"openai_files", kProviderParams, &stub_store, "Create a store backed by the OpenAI Files API.", MethodKind::Static},
    {"anthropic_files", kProviderParams, &stub_store, "Create a store backed by the Anthropic Files API (beta).",
     MethodKind::Static},
    {"gemini_files", kProviderParams, &stub_store, "Create a store backed by the Google Gemini Files API.",
     MethodKind::Static},
    {"fal_storage", kProviderParams, &stub_store, "Create a store backed by fal.ai object storage.", MethodKind::Static},
    {"custom", kCustomParams, &stub_store, "Create a store backed by user-supplied async callables.",
     MethodKind::Static},
    {"put", kPutParams, &stub_coroutine<&stub_handle>, "Persist content and return a freshly-issued `ContentHandle`."},
    {"resolve", kHandleParam, &stub_coroutine<stub_dict_any>, "Resolve a handle to a wire-renderable media source."},
    {"fetch_bytes", kHandleParam, &stub_coroutine<stub_bytes>, "Fetch the raw bytes for a handle."},
    {"fetch_stream", kHandleParam, &stub_coroutine<&stub_iter>, "Fetch the content as a chunk-by-chunk async iterator."},
    {"metadata", kHandleParam, &stub_coroutine<stub_dict_any>, "Cheap metadata lookup (no byte materialization)."},
    {"delete", kHandleParam, &stub_coroutine<stub_none>, "Optional cleanup hook."},
};
DROVIK_STUB_METHOD_BLOCK(PyContentStore, .methods = kStoreMethods);

// `__anext__` is described as yielding bytes only; the end of the stream is an exception and so
// does not appear in the type.
constexpr MethodStub kIterMethods[] = {
    {"__aiter__", {}, &stub_iter, "The iterator itself."},
    {"__anext__", {}, &stub_coroutine<stub_bytes>, "The next chunk."},
};
DROVIK_STUB_METHOD_BLOCK(PyAsyncByteIter, .methods = kIterMethods);

// ---- private test entry point (helper module) ---------------------------------------------------------------

// A stream of fixed chunks, optionally ending in an error item.
class ListByteStream final : public llm::ByteStream {
 public:
  ListByteStream(std::vector<std::string> chunks, std::optional<std::string> error)
      : chunks_(std::move(chunks)), error_(std::move(error)) {}
  // Gives the chunks in order, then the error once if there is one, then the end on every later
  // call. With chunks "ab" and "cd" and error "x", four calls give "ab", "cd", the error and
  // nullopt.
  rt::Task<std::optional<llm::ByteItem>> next() override {
    // Each chunk is moved out, so it can be handed over once; advancing i_ in the same step keeps
    // a later call from returning the emptied string.
    if (i_ < chunks_.size()) co_return llm::ByteItem(std::move(chunks_[i_++]));
    if (error_) {
      auto e = std::move(*error_);
      // Without the reset the moved-from optional would still count as set, and every further call
      // would give another error instead of the end.
      error_.reset();
      co_return llm::ByteItem(unexpected(llm::DrovikError::request(std::move(e))));
    }
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::optional<std::string> error_;
  std::size_t i_ = 0;
};

// put_stream(store, chunks, error=None, size_hint=None, mime_type=None, display_name=None): awaitable of the
// handle that the store's put returns for a stream body.
nb::object helper_put_stream(nb::handle store, nb::handle chunks, nb::handle error, nb::handle size_hint,
                             nb::handle mime_type, nb::handle display_name) {
  // body_arg has no case for streams, so this helper builds the stream body itself and calls
  // op_put directly, with the same backing() check as the public method.
  const auto& s = nb::cast<const PyContentStore&>(store);
  std::vector<std::string> parts;
  for (nb::handle c : chunks) parts.push_back(*byte_sequence_of(c));
  llm::ContentHint hint;
  hint.mime_type = arg_opt_str(mime_type, "mime_type");
  hint.display_name = arg_opt_str(display_name, "display_name");
  // The body takes ownership of the stream. The size hint is given to the body and not to
  // hint.byte_size, which stays unset here.
  auto body = llm::ContentBody::stream(std::make_unique<ListByteStream>(std::move(parts), arg_opt_str(error, "error")),
                                       arg_opt_u64(size_hint, "size_hint"));
  return store_awaitable(op_put(backing(s, "put"), std::move(body), std::move(hint)),
                         [](llm::LlmResult<llm::ContentHandle>&& r) -> PyOutcome {
                           if (!r) return unexpected(llm_error_to_py(r.error()));
                           return guarded([&] { return py_result(content_handle_object(std::move(*r))); });
                         });
}

int add_content_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("content_put_stream", &helper_put_stream, nb::arg("store"), nb::arg("chunks"), nb::arg("error").none() = nb::none(),
            nb::arg("size_hint").none() = nb::none(), nb::arg("mime_type").none() = nb::none(),
            nb::arg("display_name").none() = nb::none());
    return 0;
  });
}
DROVIK_HELPER_ITEM("content_store_helpers", &add_content_helpers);

}  // namespace

// Begins draining the stream and wraps the receiving end in a Python object. The channel is set
// before the state is shared, so the first __anext__ finds it ready; given_back starts empty, so
// that call receives from the channel.
nb::object async_byte_iter_object(llm::ByteStreamPtr stream) {
  auto st = std::make_shared<ByteIterState>();
  st->rx = llm::drain_into_channel(std::move(stream));
  return make_instance<PyAsyncByteIter>(PyAsyncByteIter{std::move(st)});
}

// Expects a real store: an instance around a null handle would look like a subclass without
// overrides and raise NotImplementedError from its methods.
nb::object content_store_object(llm::ContentStoreHandle store) {
  return make_instance<PyContentStore>(PyContentStore{std::move(store)});
}

DROVIK_PY_CLASS(PyAsyncByteIter, kAsyncByteIterDef);
DROVIK_PY_CLASS(PyContentStore, kContentStoreDef);

}  // namespace drovik::py
