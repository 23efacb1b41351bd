// ModelCache, ProgressCallback (and the CacheError class they raise): the model cache for Python.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>

#include "model_cache/model_cache.hpp"
#include "py/convert.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace mc = drovik::model_cache;

// Exposes the engine's file cache to Python as two classes. A download call turns its arguments
// into owned strings, captures the caller's context, wraps the optional progress object in a sink
// and starts the engine with the GIL released; the result returns through an awaitable that
// path_outcome finishes. Sink and awaitable share one cancel probe, so cancelling the await
// silences later reports. Engine errors reach Python as CacheError both from the constructor and
// from a download. The constexpr tables at the end repeat the bound signatures for the type stubs,
// so a changed binding needs its table entry changed too.
struct PyModelCache {
  std::shared_ptr<mc::ModelCache> cache;
};
struct PyProgressCallback {};

template <>
struct ClassInfo<PyModelCache> : ClassInfoDefaults {
  static constexpr const char* name = "ModelCache";
};
template <>
struct ClassInfo<PyProgressCallback> : ClassInfoDefaults {
  static constexpr const char* name = "ProgressCallback";
};

namespace {

using llmtypes::arg_str;

// Returns the error as a value instead of raising it, because the two users differ: the
// constructor throws it, while path_outcome passes it on as the failed outcome of the awaitable.
PyErrValue cache_error_to_py(const mc::CacheError& e) {
  return PyErrValue::lazy(exception_type(ExcClass::CacheError), e.to_string());
}

std::string path_text(const std::filesystem::path& p) { return llm::utf8_lossy(p.native()); }

// The path protocol (os.fspath); only a str result is a path here.
std::filesystem::path arg_path(nb::handle v, const char* param) {
  // PyOS_FSPath hands str and bytes back unchanged and calls __fspath__ on anything else. Its
  // result is a new reference or null with an exception set, which is why it is stolen and tested
  // before use.
  nb::object fs = nb::steal(PyOS_FSPath(v.ptr()));
  // Passing b"/tmp" succeeds in PyOS_FSPath but fails the str test, and the error names bytes.
  // Passing 5 gives null, so the error falls back to the type of the argument itself, int.
  if (!fs.is_valid() || !PyUnicode_Check(fs.ptr())) {
    // Drops what PyOS_FSPath or a user's __fspath__ raised, so that the argument error thrown next
    // is the only one pending.
    PyErr_Clear();
    llmtypes::throw_arg_type_error(param, "expected str or os.PathLike returning str, not " +
                                              llmtypes::type_qualname(fs.is_valid() ? fs : v));
  }
  return std::filesystem::path(fs_path_bytes(fs));
}

// Hands reports to a Python object: its on_progress for a ProgressCallback, else the object itself, in the
// context of the code that started the download. What the call raises or returns is dropped; the download goes
// on. Once the caller has cancelled the download's awaitable, the reports still made before the download stops
// are dropped too.
class PyProgressSink final : public mc::ProgressCallback {
 public:
  PyProgressSink(PyRef object, bool is_callback, CancelProbePtr probe, SharedLocals locals)
      : object_(std::move(object)), is_callback_(is_callback), probe_(std::move(probe)), locals_(std::move(locals)) {}
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    // Comes before any attempt to take the GIL, which a thread must not do once the interpreter
    // has gone.
    if (!interpreter_alive()) return;
    // The report runs right here; on a run-time worker, the worker's other tasks move on meanwhile.
    with_gil_blocking([&] {
      // Tested with the GIL already held, so a cancel that arrived while this thread was waiting
      // for it still suppresses the report.
      if (probe_->cancelled()) return;
      PyObject* d = PyLong_FromUnsignedLongLong(downloaded);
      // The test asks whether a total is present, not whether it is nonzero: a total of 0 arrives
      // as the int 0, and None stands only for an absent one. Py_NewRef makes None an owned
      // reference, so the release below balances in both cases.
      PyObject* t = total ? PyLong_FromUnsignedLongLong(*total) : Py_NewRef(Py_None);
      PyObject* r = nullptr;
      // Either conversion can return null when memory runs out; the call is then skipped and the
      // cleanup still runs.
      if (d && t) {
        r = call_in_context_of(locals_, [&] {
          // The method is looked up by name on the object, so the override of a Python subclass is
          // the one that runs.
          return is_callback_ ? PyObject_CallMethod(object_.get(), "on_progress", "OO", d, t)
                              : PyObject_CallFunctionObjArgs(object_.get(), d, t, nullptr);
        });
      }
      Py_XDECREF(r);
      Py_XDECREF(d);
      Py_XDECREF(t);
      // Covers a failed number conversion as well as a failed call. No exception may stay set on
      // this thread, or unrelated Python code running later would appear to have raised it.
      PyErr_Clear();
    });
  }

 private:
  PyRef object_;
  // Settled once in download from the object's type, so a report need not repeat the subtype test.
  bool is_callback_;
  // Shared with download, which ties it to the awaitable only after the sink has been handed to
  // the engine.
  CancelProbePtr probe_;
  // The same value goes to future_into_py, so reports and the awaited result belong to one caller
  // context.
  SharedLocals locals_;
};

// Builds what the await yields: a str with the path, the engine's failure as CacheError, or the
// Python error of a failed decode. It creates Python objects, so it must run with the GIL held.
PyOutcome path_outcome(mc::ModelCache::DownloadResult&& r) {
  if (!r) return unexpected(cache_error_to_py(r.error()));
  const std::string text = path_text(*r);
  // With "replace", malformed bytes become U+FFFD instead of raising, so null here means another
  // failure, such as lack of memory.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) return unexpected(PyErrValue::fetch());
  return PyRef::steal(s);
}

// The handle parameters are marked none() so that None reaches the lambdas and their own argument
// checks; otherwise nanobind would reject the call as an overload mismatch.
void define_model_cache(nb_class_t<PyModelCache>& cls) {
  cls.def(nb::new_([]() {
    auto made = mc::ModelCache::create();
    // Has to leave by exception, since the next statement takes the value out of the result
    // without testing it again.
    if (!made) throw_py_err(cache_error_to_py(made.error()));
    return PyModelCache{std::move(made).value()};
  }));
  cls.def_static(
      "with_dir", [](nb::handle path) { return make_instance<PyModelCache>(PyModelCache{mc::ModelCache::with_dir(arg_path(path, "path"))}); },
      nb::arg("path").none(),
      DROVIK_DOC("with_dir(path)",
                 "Create a cache rooted at a specific directory.\n\n"
                 "The directory need not exist; it is created on the first download."));
  cls.def(
      "cache_dir", [](const PyModelCache& self) { return llmtypes::str_of(path_text(self.cache->cache_dir())); },
      DROVIK_DOC("cache_dir($self)", "The root cache directory path as a string."));
  cls.def(
      "is_cached",
      [](const PyModelCache& self, nb::handle repo, nb::handle file) {
        // Arguments are converted in order, so when both are wrong the error is about repo.
        std::string r = arg_str(repo, "repo");
        std::string f = arg_str(file, "file");
        return self.cache->is_cached(r, f);
      },
      nb::arg("repo").none(), nb::arg("file").none(),
      DROVIK_DOC("is_cached($self, repo, file)",
                 "Check if a file is already present in the cache (without downloading).\n\n"
                 "repo: the hub repository id; file: the file name within the repository."));
  cls.def(
      "download",
      [](const PyModelCache& self, nb::handle repo, nb::handle file, nb::handle progress) {
        std::string r = arg_str(repo, "repo");
        std::string f = arg_str(file, "file");
        // Fetched before the engine is called, so a failure here raises while no download has been
        // started.
        SharedLocals locals = locals_or_throw();
        mc::ProgressHandle sink;
        // Created even without a progress object, because the watch call below is made in either
        // case.
        auto probe = std::make_shared<CancelProbe>();
        if (progress.is_valid() && !progress.is_none()) {
          PyTypeObject* base = type_object_or_abort<PyProgressCallback>();
          PyTypeObject* tp = Py_TYPE(progress.ptr());
          // An instance of ProgressCallback or of a subclass gets its on_progress called. Anything
          // else, a function or an unrelated class that happens to have an on_progress method, is
          // called directly with the two numbers.
          const bool is_cb = tp == base || PyType_IsSubtype(tp, base);
          sink = std::make_shared<PyProgressSink>(PyRef::borrow(progress.ptr()), is_cb, probe, locals);
        }
        // The lambda is invoked on the spot and exists to bound GilRelease: the GIL is held again
        // when it returns, before future_into_py works with Python objects. The strings and the
        // sink are moved into the engine and must not be used afterwards.
        auto body = [&] {
          GilRelease nogil;
          return self.cache->download(std::move(r), std::move(f), std::move(sink));
        }();
        nb::object fut = future_or_throw(future_into_py(locals, std::move(body), &path_outcome));
        // Reports made before this line cannot follow a cancel by the caller, who has not yet
        // received the awaitable.
        probe->watch(fut.ptr());
        return fut;
      },
      nb::arg("repo").none(), nb::arg("file").none(), nb::arg("progress").none() = nb::none(),
      DROVIK_DOC("download($self, repo, file, progress=None)",
                 "Download a file from HuggingFace Hub if it is not already cached.\n\n"
                 "repo: the hub repository id; file: the file name within the repository; progress: an optional "
                 "callable invoked with the downloaded bytes and the total bytes (an int or None) during the "
                 "download. Returns the local file-system path of the cached file as a string (awaitable)."));
  cls.def("__repr__", [](const PyModelCache& self) {
    return "ModelCache(cache_dir=" + llmtypes::debug_quoted(path_text(self.cache->cache_dir())) + ")";
  });
}

constexpr ClassDef<PyModelCache> kModelCacheDef{
    .doc = DROVIK_DOC("ModelCache()",
                      "Local cache for ML models downloaded from `HuggingFace` Hub.\n\n"
                      "Models are stored under `{cache_dir}/{repo_id}/{filename}`. Files are downloaded only once; "
                      "later calls return the cached path immediately.\n\n"
                      "    cache = ModelCache()\n"
                      "    path = await cache.download(\"bert-base-uncased\", \"config.json\")"),
    .subclassable = false,
    .define = &define_model_cache};
DROVIK_PY_CLASS(PyModelCache, kModelCacheDef);

void define_progress_callback(nb_class_t<PyProgressCallback>& cls) {
  cls.def(nb::new_([]() { return PyProgressCallback{}; }));
  // The default checks its arguments and returns None, so a subclass that calls it through super()
  // still gets them validated. Both total=None and an omitted total are accepted, matching what
  // the sink passes when the size is unknown.
  cls.def(
      "on_progress",
      [](nb::handle, nb::handle downloaded, nb::handle total) {
        (void)llmtypes::arg_u64(downloaded, "downloaded");
        (void)llmtypes::arg_opt_u64(total, "total");
      },
      nb::arg("downloaded").none(), nb::arg("total").none() = nb::none(),
      DROVIK_DOC("on_progress($self, downloaded, total=None)",
                 "Called repeatedly during a download with the current byte counts.\n\n"
                 "downloaded: the bytes received so far; total: the total expected bytes, or None when the size "
                 "has not been announced."));
}

// Must stay subclassable: the sink relies on Python overrides of on_progress, whereas ModelCache
// is closed to subclassing.
constexpr ClassDef<PyProgressCallback> kProgressCallbackDef{
    .doc = DROVIK_DOC("ProgressCallback()",
                      "Subclassable abstract base mirroring the engine's download progress interface.\n\n"
                      "Subclasses override `on_progress` to receive the notifications of `ModelCache.download`; "
                      "the default does nothing. A plain callable taking two integers (the second possibly None) "
                      "may be passed instead.\n\n"
                      "    class Printer(ProgressCallback):\n"
                      "        def on_progress(self, downloaded, total=None):\n"
                      "            print(downloaded, total)"),
    .subclassable = true,
    .define = &define_progress_callback};
DROVIK_PY_CLASS(PyProgressCallback, kProgressCallbackDef);

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kModelCacheCacheStub = &stub_class_type<PyModelCache>;
constexpr StubTypeFn kPathLikeStub = &stub_text<"str | os.PathLike[str]", "os">;
constexpr ParameterStub kWithDirParams[] = {{"path", ParamKind::PositionalOrKeyword, kPathLikeStub}};
constexpr ParameterStub kRepoFileParams[] = {{"repo", ParamKind::PositionalOrKeyword, stub_str},
                                             {"file", ParamKind::PositionalOrKeyword, stub_str}};
// The None default mirrors the one given to nb::arg("progress") in the binding.
constexpr ParameterStub kDownloadParams[] = {
    {"repo", ParamKind::PositionalOrKeyword, stub_str},
    {"file", ParamKind::PositionalOrKeyword, stub_str},
    {"progress", ParamKind::PositionalOrKeyword, &stub_optional<stub_any>, &stub_default_none}};
// The download entry is typed as a coroutine of str because the call itself returns an awaitable
// and path_outcome supplies the string.
constexpr MethodStub kCacheMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"with_dir", kWithDirParams, kModelCacheCacheStub, "Create a cache rooted at a specific directory.", MethodKind::Static},
    {"cache_dir", {}, stub_str, "The root cache directory path as a string."},
    {"is_cached", kRepoFileParams, stub_bool, "Check if a file is already present in the cache (without downloading)."},
    {"download", kDownloadParams, &stub_coroutine<stub_str>, "Download a file from HuggingFace Hub if it is not already cached."}};
DROVIK_STUB_METHOD_BLOCK(PyModelCache, .methods = kCacheMethods);

constexpr ParameterStub kProgressParams[] = {
    {"downloaded", ParamKind::PositionalOrKeyword, stub_int},
    {"total", ParamKind::PositionalOrKeyword, &stub_optional<stub_int>, &stub_default_none}};
constexpr MethodStub kProgressMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"on_progress", kProgressParams, stub_none, "Called repeatedly during a download with the current byte counts."}};
DROVIK_STUB_METHOD_BLOCK(PyProgressCallback, .methods = kProgressMethods);

}  // namespace

}  // namespace drovik::py
