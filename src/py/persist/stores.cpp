// FileCheckpointStore and ValkeyCheckpointStore, and the engine-side adaptor over stores written in Python.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "py/convert.hpp"
#include "py/helper_module.hpp"
#include "py/llm/host_call.hpp"
#include "py/persist/checkpoint.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// The stores are keyed by the parsed UUID, not by its text. Unlike the constructor of
// WorkflowCheckpoint there is no fallback here: None is a TypeError, and an empty text goes to the
// parser like other text.
rt::Uuid run_id_arg(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) throw nb::type_error("argument 'run_id' must be str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!s) throw nb::python_error();
  auto parsed = rt::parse_uuid(std::string_view(s, static_cast<size_t>(n)));
  if (!parsed) throw nb::value_error(("invalid run_id UUID: " + parsed.error().message()).c_str());
  return *parsed;
}

// Gives a reference into the Python object, valid while the caller holds `v`. It leaves a partial
// record partial, so the caller must either use `stored` or go through full_checkpoint() for state
// and metadata.
const PyWorkflowCheckpoint& checkpoint_object(nb::handle v) {
  if (!is_instance<PyWorkflowCheckpoint>(v)) throw nb::type_error("argument 'checkpoint' must be a WorkflowCheckpoint");
  return nb::cast<const PyWorkflowCheckpoint&>(v);
}

persist::SharedCheckpoint checkpoint_arg(nb::handle v) { return full_checkpoint(checkpoint_object(v)); }

// ---- completions ----------------------------------------------------------------------------------------

PyOutcome none_outcome(persist::PersistResult<void>&& r) {
  // These converters run when the operation has finished. A store failure is returned as an
  // exception value, which the awaitable raises, rather than thrown from here.
  if (!r) return unexpected(persist_error_to_py(r.error()));
  return PyRef::borrow(Py_None);
}

PyOutcome optional_checkpoint_outcome(persist::PersistResult<std::optional<persist::WorkflowCheckpoint>>&& r) {
  if (!r) return unexpected(persist_error_to_py(r.error()));
  if (!*r) return PyRef::borrow(Py_None);
  try {
    return PyRef::steal(make_checkpoint_object(std::move(**r)).release().ptr());
  } catch (nb::python_error& e) {
    // The exception becomes an outcome here instead of travelling on. restore() puts it back as
    // Python's current error, and fetch() takes it from there.
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

PyOutcome checkpoint_list_outcome(persist::PersistResult<std::vector<persist::WorkflowCheckpoint>>&& r) {
  if (!r) return unexpected(persist_error_to_py(r.error()));
  try {
    // Keeps the order the store returned. When one object cannot be made, `out` is released with
    // what it holds and the caller gets the error instead of a shortened list.
    nb::list out;
    for (persist::WorkflowCheckpoint& cp : *r) out.append(make_checkpoint_object(std::move(cp)));
    return PyRef::steal(out.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

template <class T, class ToPy>
nb::object stores_awaitable(rt::Task<T> body, ToPy to_py) {
  // For a task that is built beforehand, as in valkey_connect(); store_call() below takes a
  // function to start instead. Null from either helper means that a Python error is set, which
  // nb::python_error picks up.
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  PyObject* fut = future_into_py(locals, std::move(body), std::move(to_py));
  if (!fut) throw nb::python_error();
  return nb::steal(fut);
}

// The awaitable of one store operation. The operation is started at the call (after the caller's loop is known),
// so that operations take the store in the order of the calls, not in the order the loop first runs them.
template <class Start, class ToPy>
nb::object store_call(Start start, ToPy to_py) {
  // Comes first so that a call made where no loop can be found fails before `start` has run: such
  // a save stores nothing.
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  // The lambda is invoked on the spot, and its scope ends the lock release before future_into_py()
  // creates Python objects. `start` has returned by then and is not kept, so the callers' lambdas
  // may capture their locals by reference; the task they return is what lives on.
  auto body = [&] {
    GilRelease nogil;
    return start();
  }();
  PyObject* fut = future_into_py(locals, std::move(body), std::move(to_py));
  if (!fut) throw nb::python_error();
  return nb::steal(fut);
}

// What a listing does with an entry it cannot decode differs between the stores (both docstrings and stubs).
#define DROVIK_FILE_LIST_DOC                                                                                    \
  "Every stored checkpoint, newest first (awaitable).\n\n"                                                      \
  "An entry that cannot be decoded fails the whole listing with PersistError \"serialization error: ...\" "     \
  "naming the entry's run id; no partial list is returned. load() of that run id fails the same way and "      \
  "delete() removes the entry."
#define DROVIK_VALKEY_LIST_DOC                                                                                  \
  "Every stored checkpoint, newest first (awaitable).\n\n"                                                      \
  "The server is shared with other programs: a key under the checkpoint prefix whose value cannot be decoded " \
  "is left out, with a warning naming the key in the log (\"skipping malformed checkpoint entry\"); load() "   \
  "of its run id fails with PersistError \"serialization error: ...\"."
// The bare texts go to the stubs and the signed ones to the bound methods. They are named objects
// because kStoresStoreMethods takes a reference to one as its template argument, which a string
// literal cannot be.
constexpr const char* kFileListDoc = DROVIK_FILE_LIST_DOC;
constexpr const char* kValkeyListDoc = DROVIK_VALKEY_LIST_DOC;
constexpr const char* kFileListSignedDoc = DROVIK_DOC("list($self)", DROVIK_FILE_LIST_DOC);
constexpr const char* kValkeyListSignedDoc = DROVIK_DOC("list($self)", DROVIK_VALKEY_LIST_DOC);

// Binds the four operations for a wrapper type whose `store` member offers save, save_stored,
// load, list and remove. Arguments are checked before store_call(), so a wrong type or a malformed
// id raises at the call and not from the awaitable.
template <class Py>
void define_store_methods(nb_class_t<Py>& cls, const char* list_doc) {
  cls.def(
      "save",
      [](const Py& self, nb::handle checkpoint) {
        // Uses checkpoint_object(), not checkpoint_arg(), so saving a partial record does not
        // decode its bytes just to encode them again. run_id is present in `cp` either way.
        const PyWorkflowCheckpoint& c = checkpoint_object(checkpoint);
        // A record written straight from plain data is saved in that form, as it is.
        if (c.stored) return store_call([&] { return self.store->save_stored(c.cp->run_id, c.stored); }, &none_outcome);
        // Without `stored` the record is complete, because checkpoint_init() sets `partial` only
        // together with the bytes.
        return store_call([&] { return self.store->save(c.cp); }, &none_outcome);
      },
      nb::arg("checkpoint").none(),
      DROVIK_DOC("save($self, checkpoint)",
                 "Store a WorkflowCheckpoint under its run id, replacing any earlier entry (awaitable).\n\n"
                 "Operations take effect in the order they are called, also when they are awaited together."));
  cls.def(
      "load",
      [](const Py& self, nb::handle run_id) {
        rt::Uuid id = run_id_arg(run_id);
        return store_call([&] { return self.store->load(id); }, &optional_checkpoint_outcome);
      },
      nb::arg("run_id").none(),
      DROVIK_DOC("load($self, run_id)", "The checkpoint stored under the run id, or None (awaitable)."));
  cls.def(
      "list", [](const Py& self) { return store_call([&] { return self.store->list(); }, &checkpoint_list_outcome); },
      list_doc);
  cls.def(
      "delete",
      [](const Py& self, nb::handle run_id) {
        rt::Uuid id = run_id_arg(run_id);
        return store_call([&] { return self.store->remove(id); }, &none_outcome);
      },
      nb::arg("run_id").none(),
      DROVIK_DOC("delete($self, run_id)", "Remove the checkpoint of the run id; an absent one is no error (awaitable)."));
}

// ---- FileCheckpointStore ------------------------------------------------------------------------------

void define_file_store(nb_class_t<PyFileCheckpointStore>& cls) {
  cls.def(
      "__init__",
      [](PyFileCheckpointStore* self, nb::handle path) {
        if (!PyUnicode_Check(path.ptr())) throw nb::type_error("argument 'path' must be str");
        // The name in the file-system encoding, so that a name that is not UTF-8 (listed by os.listdir as a str
        // with escaped bytes) names that file, as a JSON-lines memory store's does. A NUL stays in it: the
        // opening refuses it.
        std::string p = fs_encoded(path);
        // `p` is a plain C++ string, so no Python object is touched while the lock is released,
        // and other Python threads can run during the file access. The lock is back before the
        // error below is raised.
        persist::PersistResult<std::shared_ptr<persist::FileCheckpointStore>> opened = [&] {
          GilRelease nogil;
          return persist::FileCheckpointStore::open(p);
        }();
        if (!opened) throw_py_err(persist_error_to_py(opened.error()));
        new (self) PyFileCheckpointStore{std::move(*opened)};
      },
      nb::arg("path").none());
  define_store_methods<PyFileCheckpointStore>(cls, kFileListSignedDoc);
  cls.def("__repr__", [](const PyFileCheckpointStore&) { return "FileCheckpointStore(...)"; });
}

// Being closed to subclasses matters to checkpoint_store_from_py(): it returns the native store of
// such an object directly, so methods overridden in Python would not be called.
constexpr ClassDef<PyFileCheckpointStore> kFileStoreDef{
    .doc = DROVIK_DOC("FileCheckpointStore(path)",
                      "Checkpoints in one local database file, created when absent.\n\n"
                      "The file stays locked against a second store (in any process) while this one lives."),
    .subclassable = false,
    .define = &define_file_store};

// ---- ValkeyCheckpointStore ----------------------------------------------------------------------------

rt::Task<persist::PersistResult<std::shared_ptr<persist::ValkeyCheckpointStore>>> connect_valkey(
    std::string url, std::optional<std::uint64_t> ttl) {
  auto t = persist::ValkeyCheckpointStore::connect(std::move(url), ttl);
  auto r = co_await std::move(t);
  co_return r;
}

// Checks both arguments at the call and returns an awaitable for the connecting alone. A wrong url
// type or a bad ttl therefore raises at once, while a failure to connect comes as PersistError
// from the await.
nb::object valkey_connect(nb::handle url, nb::handle ttl_seconds) {
  if (!PyUnicode_Check(url.ptr())) throw nb::type_error("argument 'url' must be str");
  std::string u = str_utf8(url);  // a lone surrogate is a UnicodeEncodeError
  std::optional<std::uint64_t> ttl;
  if (!ttl_seconds.is_none()) {
    if (!PyLong_Check(ttl_seconds.ptr())) throw nb::type_error("argument 'ttl_seconds' must be int or None");
    unsigned long long v = PyLong_AsUnsignedLongLong(ttl_seconds.ptr());
    // The all-ones value is both the error mark and a valid result for 18446744073709551615, so
    // the error indicator has to be asked too. A negative int or one of 2**64 and up has set
    // OverflowError; 18446744073709551615 itself goes on to the maximum check below.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    // As an integer beyond the 64-bit range, one that no server takes is refused as too large.
    if (v > persist::ValkeyCheckpointStore::kMaxTtlSeconds) {
      PyErr_Format(PyExc_OverflowError, "ttl_seconds is too large (at most %llu seconds)",
                   static_cast<unsigned long long>(persist::ValkeyCheckpointStore::kMaxTtlSeconds));
      throw nb::python_error();
    }
    // 0 passes both checks above and reaches ttl_error() next. None leaves `ttl` empty, which
    // means no expiry.
    ttl = v;
  }
  // A time-to-live the server cannot keep is refused here, before anything is sent.
  if (auto bad = persist::ValkeyCheckpointStore::ttl_error(ttl)) throw nb::value_error(bad->c_str());
  return stores_awaitable(connect_valkey(std::move(u), ttl),
                   [](persist::PersistResult<std::shared_ptr<persist::ValkeyCheckpointStore>>&& r) -> PyOutcome {
                     if (!r) return unexpected(persist_error_to_py(r.error()));
                     try {
                       nb::object obj = make_instance<PyValkeyCheckpointStore>(PyValkeyCheckpointStore{std::move(*r)});
                       return PyRef::steal(obj.release().ptr());
                     } catch (nb::python_error& e) {
                       e.restore();
                       return unexpected(PyErrValue::fetch());
                     }
                   });
}

void define_valkey_store(nb_class_t<PyValkeyCheckpointStore>& cls) {
  // The limits and time bounds are written out in this text and again in kValkeyConnect; both have
  // to follow a change to kMaxTtlSeconds.
  cls.def_static("connect", &valkey_connect, nb::arg("url").none(), nb::arg("ttl_seconds").none() = nb::none(),
                 DROVIK_DOC("connect(url, ttl_seconds=None)",
                            "Connect to a Valkey / Redis server (awaitable of the store).\n\n"
                            "With ttl_seconds every saved checkpoint expires after that many seconds (at least "
                            "1, at most 9223118634553975); without it checkpoints never expire.\n\n"
                            "Commands are pipelined on one connection. An operation fails with PersistError when "
                            "the server sends nothing for 30 seconds while it waits; the URL parameters timeout "
                            "and connect_timeout (seconds, such as ?timeout=0.5) change that bound and the 5 "
                            "second bound on connecting. A save or delete that fails after it was sent (no reply in "
                            "time, the connection lost) may still have been carried out by the server, and its "
                            "message says so."));
  define_store_methods<PyValkeyCheckpointStore>(cls, kValkeyListSignedDoc);
  cls.def_prop_ro("ttl_seconds", [](const PyValkeyCheckpointStore& s) { return s.store->ttl_seconds(); },
                  "The expiry given to every saved checkpoint, in seconds, or None.");
  // Shows nothing of the url, which may carry a password.
  cls.def("__repr__", [](const PyValkeyCheckpointStore&) { return "ValkeyCheckpointStore(...)"; });
}

constexpr ClassDef<PyValkeyCheckpointStore> kValkeyStoreDef{
    .doc = "Checkpoints on a Valkey / Redis server, one key per run; made by the awaitable connect().",
    .subclassable = false,
    .define = &define_valkey_store};

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kStoresCheckpointStub = &stub_class_type<PyWorkflowCheckpoint>;
constexpr StubTypeFn kValkeyStoreStub = &stub_class_type<PyValkeyCheckpointStore>;
// `builtins.list`: inside a store class the bare name is its own `list` method.
StubTypeInfo stores_checkpoint_list_stub() { return detail::stub_wrap("builtins.list[", kStoresCheckpointStub(), "]", "builtins"); }
constexpr ParameterStub kSaveParams[] = {{"checkpoint", ParamKind::PositionalOrKeyword, kStoresCheckpointStub}};
constexpr ParameterStub kRunIdParams[] = {{"run_id", ParamKind::PositionalOrKeyword, stub_str}};
// The four awaitable methods of a store; the stores differ in what a listing does with an entry it cannot decode.
template <const char* const& ListDoc>
constexpr MethodStub kStoresStoreMethods[] = {
    {"save", kSaveParams, &stub_coroutine<stub_none>,
     "Store a WorkflowCheckpoint under its run id, replacing any earlier entry (awaitable).\n\n"
     "Operations take effect in the order they are called, also when they are awaited together."},
    {"load", kRunIdParams, &stub_coroutine<&stub_optional<kStoresCheckpointStub>>,
     "The checkpoint stored under the run id, or None (awaitable)."},
    {"list", {}, &stub_coroutine<&stores_checkpoint_list_stub>, ListDoc},
    {"delete", kRunIdParams, &stub_coroutine<stub_none>,
     "Remove the checkpoint of the run id; an absent one is no error (awaitable)."},
};

constexpr ParameterStub kStoresPathParams[] = {{"path", ParamKind::PositionalOrKeyword, stub_str}};
constexpr MethodStub kFileStoreCtor[] = {{"__init__", kStoresPathParams, stub_none, ""}};
// The class is described by two blocks: its own constructor here, then the four methods whose
// table both native stores share.
DROVIK_STUB_METHOD_BLOCK(PyFileCheckpointStore, .methods = kFileStoreCtor);
DROVIK_STUB_METHOD_BLOCK(PyFileCheckpointStore, .methods = kStoresStoreMethods<kFileListDoc>);

constexpr ParameterStub kStoresConnectParams[] = {
    {"url", ParamKind::PositionalOrKeyword, stub_str},
    {"ttl_seconds", ParamKind::PositionalOrKeyword, &stub_optional<stub_int>, &stub_default_none}};
constexpr MemberStub kValkeyGetters[] = {
    {"ttl_seconds", &stub_optional<stub_int>, "The expiry given to every saved checkpoint, in seconds, or None."}};
constexpr MethodStub kValkeyConnect[] = {
    {"connect", kStoresConnectParams, &stub_coroutine<kValkeyStoreStub>,
     "Connect to a Valkey / Redis server (awaitable of the store).\n\n"
     "With ttl_seconds every saved checkpoint expires after that many seconds (at least 1, at most "
     "9223118634553975); without it checkpoints never expire.\n\n"
     "Commands are pipelined on one connection. An operation fails with PersistError when the server sends "
     "nothing for 30 seconds while it waits; the URL parameters timeout and connect_timeout (seconds, such as "
     "?timeout=0.5) change that bound and the 5 second bound on connecting. A save or delete that fails after it "
     "was sent (no reply in time, the connection lost) may still have been carried out by the server, and its "
     "message says so.",
     MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyValkeyCheckpointStore, .getters = kValkeyGetters, .methods = kValkeyConnect);
DROVIK_STUB_METHOD_BLOCK(PyValkeyCheckpointStore, .methods = kStoresStoreMethods<kValkeyListDoc>);

// ---- stores written in Python -------------------------------------------------------------------------

// Text of a Python error for a store error: "<ExceptionType>: <message>" (interpreter lock held).
std::string error_text(PyErrValue err) {
  // A lazy error holds a type and a message but no exception object yet, so its text is put
  // together without creating one. Example: ValueError with "disk full" gives "ValueError: disk
  // full".
  if (err.is_lazy()) {
    const char* tn = err.lazy_type() ? reinterpret_cast<PyTypeObject*>(err.lazy_type())->tp_name : "Exception";
    return std::string(tn) + ": " + err.lazy_message();
  }
  PyObject* exc = std::move(err).to_exception();
  if (!exc) {
    PyErr_Clear();
    return "unknown error";
  }
  std::string text = Py_TYPE(exc)->tp_name;
  // An exception whose text is empty gives the type name alone, without the colon. When str()
  // raises, the name is likewise what remains, and the PyErr_Clear() below removes the new error.
  if (PyObject* s = PyObject_Str(exc)) {
    if (std::string u = str_utf8_shown(s); !u.empty()) text += ": " + u;
    Py_DECREF(s);
  }
  PyErr_Clear();
  Py_DECREF(exc);
  return text;
}

// One call of a store method: the method's value, or the awaitable it returned awaited on the store's loop.
class PyStoreAdaptor final : public persist::CheckpointStore {
 public:
  // Takes ownership of one reference to the Python store. `locals` is fixed here: invoke() uses it
  // for the context and the loop of each later call.
  PyStoreAdaptor(PyRef obj, SharedLocals locals) : obj_(std::make_shared<PyRef>(std::move(obj))), locals_(std::move(locals)) {}

  rt::Task<persist::PersistResult<void>> save(persist::SharedCheckpoint cp) override {
    // The lambda owns the record and runs inside invoke() with the lock held, since it creates a
    // Python object. It moves the record out, so it can serve one call only, which is what
    // invoke() makes.
    auto call = invoke("save", [cp = std::move(cp)]() mutable { return make_checkpoint_object(std::move(cp)); });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out.error()));
    // The method's return value is ignored but must be released with the lock held. `gil` is
    // declared after `out` and so is destroyed before it; without the explicit reset() the
    // reference would be dropped after the lock is given up.
    GilAcquire gil;
    out->reset();
    co_return persist::PersistResult<void>{};
  }

  rt::Task<persist::PersistResult<std::optional<persist::WorkflowCheckpoint>>> load(rt::Uuid run_id) override {
    // Python stores receive the id as text in the same form as WorkflowCheckpoint.run_id, so the
    // two can be compared directly.
    auto call = invoke("load", [run_id] {
      std::string t = run_id.to_string();
      return nb::object(nb::str(t.data(), t.size()));
    });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out.error()));
    GilAcquire gil;
    // Moved into a local declared after `gil`, so the reference is released while the lock is
    // still held, on each return below.
    PyRef value = std::move(*out);
    if (value.get() == Py_None) co_return std::optional<persist::WorkflowCheckpoint>{};
    if (!is_instance<PyWorkflowCheckpoint>(nb::handle(value.get())))
      co_return unexpected(persist::PersistError::storage("load() must return a WorkflowCheckpoint or None"));
    // The record is copied, because the Python store may keep the object and shares its record.
    // full_checkpoint() fills in state and metadata when the object is still partial.
    co_return std::optional<persist::WorkflowCheckpoint>(*full_checkpoint(nb::cast<const PyWorkflowCheckpoint&>(nb::handle(value.get()))));
  }

  rt::Task<persist::PersistResult<std::vector<persist::WorkflowCheckpoint>>> list() override {
    auto call = invoke("list", nullptr);
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out.error()));
    GilAcquire gil;
    PyRef value = std::move(*out);
    std::vector<persist::WorkflowCheckpoint> items;
    bool bad = false;
    // Takes anything that can be iterated, not just a list. The first item of another type ends
    // the loop, after its reference has been released.
    if (PyObject* it = PyObject_GetIter(value.get())) {
      while (PyObject* item = PyIter_Next(it)) {
        if (is_instance<PyWorkflowCheckpoint>(nb::handle(item)))
          items.push_back(*full_checkpoint(nb::cast<const PyWorkflowCheckpoint&>(nb::handle(item))));
        else
          bad = true;
        Py_DECREF(item);
        if (bad) break;
      }
      Py_DECREF(it);
    } else {
      // PyObject_GetIter() has set an error here, so the check below reports that: a method
      // returning 5 gives "TypeError: 'int' object is not iterable".
      bad = true;
    }
    // Also catches an iterator that raised midway, since PyIter_Next() returns null for that as
    // for the end. The items gathered so far are then discarded.
    if (PyErr_Occurred()) {
      std::string text = error_text(PyErrValue::fetch());
      co_return unexpected(persist::PersistError::storage(text));
    }
    if (bad) co_return unexpected(persist::PersistError::storage("list() must return a list of WorkflowCheckpoint"));
    // The result is put in order here, so the engine gets newest first even from a Python store
    // that returns its entries unsorted.
    persist::sort_newest_first(items);
    co_return items;
  }

  rt::Task<persist::PersistResult<void>> remove(rt::Uuid run_id) override {
    auto call = invoke("delete", [run_id] {
      std::string t = run_id.to_string();
      return nb::object(nb::str(t.data(), t.size()));
    });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out.error()));
    GilAcquire gil;
    out->reset();
    co_return persist::PersistResult<void>{};
  }

 private:
  // Calls `method` with the argument `make_arg()` builds (none when it is null), then awaits the returned
  // awaitable when there is one. The interpreter lock is held only around the Python calls.
  template <class MakeArg>
  rt::Task<persist::PersistResult<PyRef>> invoke(const char* method, MakeArg make_arg) {
    // There are three ways out of the locked section: `failure` holds an error text, `awaitable`
    // holds something still to be awaited, or `result` holds the finished value. `result` is empty
    // in the first two cases, so it may be used only after both have been ruled out.
    PyRef awaitable;
    std::optional<std::string> failure;
    // The method runs in a copy of the caller's context (a plain method sees the caller's context variables, as
    // a coroutine method's body does); on a run-time worker, the worker's other tasks move on meanwhile.
    PyRef result = with_gil_blocking([&]() -> PyRef {
      try {
        // The method is looked up at each call. A missing one raises AttributeError here, which
        // ends as a storage error like an exception from the method itself.
        nb::object fn = nb::getattr(nb::handle(obj_->get()), method);
        PyObject* r = call_in_context_of(locals_, [&]() -> PyObject* {
          // Decided at compile time, because make_arg() would not compile for a null pointer.
          if constexpr (std::is_same_v<MakeArg, std::nullptr_t>) {
            return PyObject_CallNoArgs(fn.ptr());
          } else {
            nb::object arg = make_arg();
            return PyObject_CallOneArg(fn.ptr(), arg.ptr());
          }
        });
        if (!r) throw nb::python_error();
        PyRef out = PyRef::steal(r);
        // Exact coroutines are recognised without an attribute lookup; other awaitables, such as
        // futures, by __await__. Anything else counts as the final value, so a store may also use
        // plain methods.
        if (!PyCoro_CheckExact(out.get()) && !PyObject_HasAttrString(out.get(), "__await__")) return out;
        // Only moved out here; waiting with the lock held would keep the loop from running the
        // coroutine.
        awaitable = std::move(out);
      } catch (nb::python_error& e) {
        e.restore();
        // Turned into text while the lock is held. The result then carries no Python reference and
        // can be passed on without the lock.
        failure = error_text(PyErrValue::fetch());
      }
      return PyRef();
    });
    if (failure) co_return unexpected(persist::PersistError::storage(*failure));
    if (!awaitable) co_return result;
    auto waiting = await_py(locals_, std::move(awaitable));
    PyOutcome outcome = co_await std::move(waiting);
    if (!outcome) {
      GilAcquire gil;
      std::string text = error_text(std::move(outcome.error()));
      co_return unexpected(persist::PersistError::storage(text));
    }
    co_return std::move(*outcome);
  }

  std::shared_ptr<PyRef> obj_;
  SharedLocals locals_;
};

// Test hook: runs save, load, list, delete and load again through the engine's view of `store`, resolving to
// (loaded, listed, loaded_after_delete); a store error is raised as PersistError.
rt::Task<persist::PersistResult<std::tuple<std::optional<persist::WorkflowCheckpoint>, std::vector<persist::WorkflowCheckpoint>,
                                           std::optional<persist::WorkflowCheckpoint>>>>
store_round_trip(std::shared_ptr<persist::CheckpointStore> store, persist::SharedCheckpoint cp) {
  // Read before the pointer is moved into save(), after which `cp` is empty.
  rt::Uuid id = cp->run_id;
  auto saving = store->save(std::move(cp));
  auto saved = co_await std::move(saving);
  // The first failure ends the sequence. When load or list fails, the delete is not reached and
  // the saved entry stays in the store.
  if (!saved) co_return unexpected(std::move(saved.error()));
  auto loading = store->load(id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return unexpected(std::move(loaded.error()));
  auto listing = store->list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return unexpected(std::move(listed.error()));
  auto removing = store->remove(id);
  auto removed = co_await std::move(removing);
  if (!removed) co_return unexpected(std::move(removed.error()));
  auto again = store->load(id);
  auto after = co_await std::move(again);
  if (!after) co_return unexpected(std::move(after.error()));
  co_return std::make_tuple(std::move(*loaded), std::move(*listed), std::move(*after));
}

int add_store_round_trip(PyObject* module, const char* name) {
  try {
    nb::object fn = nb::cpp_function(
        [](nb::handle store, nb::handle checkpoint) {
          SharedLocals locals = capture_task_locals();
          if (!locals) throw nb::python_error();
          auto native = checkpoint_store_from_py(store, locals);
          using Out = std::tuple<std::optional<persist::WorkflowCheckpoint>, std::vector<persist::WorkflowCheckpoint>,
                                 std::optional<persist::WorkflowCheckpoint>>;
          // checkpoint_arg() gives a complete record, so the hook goes through save() and not
          // save_stored(), also for a checkpoint that has stored bytes.
          PyObject* fut = future_into_py(
              locals, store_round_trip(std::move(native), checkpoint_arg(checkpoint)),
              [](persist::PersistResult<Out>&& r) -> PyOutcome {
                if (!r) return unexpected(persist_error_to_py(r.error()));
                try {
                  auto& [loaded, listed, after] = *r;
                  nb::object first = loaded ? make_checkpoint_object(std::move(*loaded)) : nb::none();
                  nb::list items;
                  for (auto& cp : listed) items.append(make_checkpoint_object(std::move(cp)));
                  nb::object last = after ? make_checkpoint_object(std::move(*after)) : nb::none();
                  return PyRef::steal(nb::make_tuple(first, items, last).release().ptr());
                } catch (nb::python_error& e) {
                  e.restore();
                  return unexpected(PyErrValue::fetch());
                }
              });
          if (!fut) throw nb::python_error();
          return nb::steal(fut);
        },
        nb::name(name), nb::arg("store").none(), nb::arg("checkpoint").none());
    // PyModule_AddObjectRef() takes its own reference, so `fn` can drop its one on return.
    return PyModule_AddObjectRef(module, name, fn.ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return -1;
  }
}

}  // namespace

DROVIK_PY_CLASS(PyFileCheckpointStore, kFileStoreDef);
DROVIK_PY_CLASS(PyValkeyCheckpointStore, kValkeyStoreDef);
DROVIK_HELPER_ITEM("checkpoint_store_round_trip", &add_store_round_trip);

// Native stores are returned without an adaptor, so `locals` is not used for them and their
// operations do not pass through the Python methods. The shared pointer keeps the store alive
// after its Python wrapper is gone.
std::shared_ptr<persist::CheckpointStore> checkpoint_store_from_py(nb::handle store, SharedLocals locals) {
  if (is_instance<PyFileCheckpointStore>(store)) return nb::cast<const PyFileCheckpointStore&>(store).store;
  if (is_instance<PyValkeyCheckpointStore>(store)) return nb::cast<const PyValkeyCheckpointStore&>(store).store;
  // The object's methods are not checked here: one without `load`, for instance, is accepted and
  // fails at the first load with a storage error naming AttributeError.
  return std::make_shared<PyStoreAdaptor>(PyRef::borrow(store.ptr()), std::move(locals));
}

}  // namespace drovik::py
