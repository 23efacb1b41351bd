/*
 * Binds four Python classes for the HTTP side of the model layer and describes them for the type
 * stubs. The transport base class holds no state: its two coroutine methods only produce
 * awaitables that fail, so a Python subclass has to replace them. The two configuration classes
 * parse their arguments once, in `__init__`, and then hand the stored values back through
 * read-only properties. The handle class shares ownership of a C++ transport and is built from C++
 * through `make_http_client_handle`. Each class runs through a name in `ClassInfo`, a define
 * function, a `ClassDef` and its registration; the stub tables at the end restate the signatures
 * by hand and must change with the bindings.
 */
#include "py/llm/http.hpp"
#include "py/convert.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "py/bridge.hpp"
#include "py/llm/options.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/types.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// ---- HttpClient ---------------------------------------------------------------------------------------------

struct PyHttpClient {};

}  // namespace

// An explicit specialization has to stand in a namespace that encloses the primary template, so
// the unnamed namespace is closed before it and reopened after it. It also has to precede the
// first use of `ClassInfo` for this type.
template <>
struct ClassInfo<PyHttpClient> : ClassInfoDefaults {
  static constexpr const char* name = "HttpClient";
};

namespace {

// A task that finishes at once. Its 0 carries no meaning; it only gives `future_into_py` something
// to run before the conversion callback raises.
rt::Task<int> nothing() { co_return 0; }

// An awaitable that raises NotImplementedError with `text` when awaited.
nb::object not_implemented_awaitable(const char* text) {
  // `text` is captured as a bare pointer and read when the task completes, after the caller has
  // returned, so it must outlive the awaitable. Both callers pass string literals.
  SharedLocals locals = locals_or_throw();
  // The callback ignores the task's value and gives an error instead of a result. Calling
  // `client.send(req)` on the base class therefore returns normally, and NotImplementedError
  // appears at the `await`, as it would from an `async def`.
  return future_or_throw(future_into_py(locals, nothing(), [text](int&&) -> PyOutcome {
           return unexpected(PyErrValue::lazy(PyExc_NotImplementedError, text));
         }));
}

void define_http_client(nb_class_t<PyHttpClient>& cls) {
  // The C++ part is built in `__new__`, not in `__init__`, so a Python subclass whose `__init__`
  // never calls `super().__init__()` still has a ready instance. Only the type is accepted here,
  // so a subclass that takes constructor arguments needs a `__new__` of its own.
  cls.def_static(
      "__new__",
      [](nb::handle type) {
        // `inst_alloc` gives raw storage. The struct is constructed in place first and marked
        // ready second, because from that mark on nanobind treats the object as alive and destroys
        // it with the Python object.
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        new (nb::inst_ptr<PyHttpClient>(obj)) PyHttpClient{};
        nb::inst_mark_ready(obj);
        return obj;
      },
      nb::arg("cls"));
  // Does nothing, since `__new__` has already constructed the instance; constructing here again
  // would overwrite a live object.
  cls.def("__init__", [](nb::handle) {});
  // The request is ignored, and `.none()` lets even None through, so the caller meets the
  // NotImplementedError and not an argument error.
  cls.def(
      "send", [](nb::handle, nb::handle) { return not_implemented_awaitable("subclass must override send()"); },
      nb::arg("request").none(),
      DROVIK_DOC("send($self, request)",
                 "Send a request and return a fully-buffered response.\n\nSubclasses must override. The default "
                 "implementation raises NotImplementedError."));
  cls.def(
      "send_streaming",
      [](nb::handle, nb::handle) { return not_implemented_awaitable("subclass must override send_streaming()"); },
      nb::arg("request").none(),
      DROVIK_DOC("send_streaming($self, request)",
                 "Send a request and return a streaming response.\n\nSubclasses must override. The default "
                 "implementation raises NotImplementedError."));
}

// `subclassable` is essential here, as the class is of use only through overriding; the other
// three definitions set it to false.
constexpr ClassDef<PyHttpClient> kHttpClientDef{
    .doc = DROVIK_DOC("HttpClient()",
                      "Abstract base class for an HTTP transport.\n\n"
                      "A subclass provides a custom HTTP backend by overriding two coroutines:\n\n"
                      "    class MyClient(HttpClient):\n"
                      "        async def send(self, request):\n"
                      "            # request[\"method\"], request[\"url\"], request[\"headers\"], request.get(\"body\")\n"
                      "            return {\"status\": 200, \"headers\": [(\"content-type\", \"application/json\")],\n"
                      "                    \"body\": b\"{}\"}\n\n"
                      "        async def send_streaming(self, request):\n"
                      "            ...  # returns an async iterator of ``bytes`` chunks\n\n"
                      "`send` returns a fully-buffered response as a dict {\"status\": int, \"headers\": "
                      "list[tuple[str, str]], \"body\": bytes}."),
    .subclassable = true,
    .define = &define_http_client};
DROVIK_PY_CLASS(PyHttpClient, kHttpClientDef);

// ---- HttpClientConfig ---------------------------------------------------------------------------------------

struct HttpConfigFields {
  // An empty optional means no limit, which differs from the keyword being left out: that keeps
  // these defaults of 60 and 10 seconds. The same numbers stand in `kConfigParams` for the stubs
  // and have to be changed together.
  std::optional<rt::WideDuration> request_timeout = rt::WideDuration{60, 0};
  std::optional<rt::WideDuration> connect_timeout = rt::WideDuration{10, 0};
  std::optional<std::string> user_agent;
};

struct PyHttpClientConfig {
  HttpConfigFields f;
};

}  // namespace

template <>
struct ClassInfo<PyHttpClientConfig> : ClassInfoDefaults {
  static constexpr const char* name = "HttpClientConfig";
};

namespace {

// Tells three inputs apart: an invalid handle (keyword not given) yields `dflt`, None yields no
// limit, and a number yields a duration. So `HttpClientConfig()` keeps 60 seconds for requests,
// while `HttpClientConfig(request_timeout=None)` removes the limit.
std::optional<rt::WideDuration> timeout_arg(nb::handle v, const char* param, std::optional<rt::WideDuration> dflt) {
  if (!v.is_valid()) return dflt;
  if (v.is_none()) return std::nullopt;
  double secs;
  // Floats are read directly; other values go through `opt_float_arg`, which gets the parameter
  // name. None has already returned above, which the unchecked dereference of `d` relies on.
  if (PyFloat_Check(v.ptr())) {
    secs = PyFloat_AS_DOUBLE(v.ptr());
  } else {
    auto d = opt_float_arg(v, param);
    secs = *d;
  }
  // A number that cannot be turned into a duration becomes a ValueError that names the parameter.
  auto w = rt::duration_from_secs_f64(secs);
  if (!w) {
    std::string text = std::string("argument '") + param + "': " + std::string(rt::message(w.error()));
    throw nb::value_error(text.c_str());
  }
  return *w;
}

// Joins the two parts into one float: 1 second and 500000000 nanoseconds give 1.5. An absent limit
// becomes None, so a value read from the property can be passed back to the constructor.
nb::object seconds_to_py(const std::optional<rt::WideDuration>& d) {
  if (!d) return nb::none();
  return nb::float_(static_cast<double>(d->secs) + static_cast<double>(d->nanos) / 1e9);
}

// Uses the same sum as `seconds_to_py`, so the repr and the property agree; a set limit is shown
// inside `Some(...)`.
std::string seconds_text(const std::optional<rt::WideDuration>& d) {
  if (!d) return "None";
  return "Some(" + float_repr(static_cast<double>(d->secs) + static_cast<double>(d->nanos) / 1e9) + ")";
}

void define_http_client_config(nb_class_t<PyHttpClientConfig>& cls) {
  // Takes a bare `kwargs`, so the settings are accepted by keyword only and the names have to be
  // matched by hand.
  cls.def(
      "__init__",
      [](PyHttpClientConfig* self, nb::kwargs kw) {
        HttpConfigFields f;
        nb::handle rt_v, ct_v, ua_v;
        // The loop only sorts the values; conversion follows afterwards in a fixed order. An
        // unknown keyword is thus reported before a bad value, whatever order the caller wrote
        // them in. The handles are borrowed and stay valid because `kw` holds the values during
        // the call.
        for (auto [k, v] : kw) {
          std::string key = str_utf8(k);
          if (key == "request_timeout") rt_v = v;
          else if (key == "connect_timeout") ct_v = v;
          else if (key == "user_agent") ua_v = v;
          else throw nb::type_error(("HttpClientConfig() got an unexpected keyword argument '" + key + "'").c_str());
        }
        f.request_timeout = timeout_arg(rt_v, "request_timeout", f.request_timeout);
        f.connect_timeout = timeout_arg(ct_v, "connect_timeout", f.connect_timeout);
        if (ua_v.is_valid()) f.user_agent = opt_str_arg(ua_v, "user_agent");
        // Construction comes last, so an argument error leaves `self` unconstructed and not half
        // filled.
        new (self) PyHttpClientConfig{std::move(f)};
      },
      nb::arg("kwargs"));
  // Starts from the default fields and clears both limits, which leaves `user_agent` unset. It
  // equals passing None for both timeouts.
  cls.def_static(
      "unlimited",
      []() {
        HttpConfigFields f;
        f.request_timeout.reset();
        f.connect_timeout.reset();
        return make_instance<PyHttpClientConfig>(PyHttpClientConfig{std::move(f)});
      },
      DROVIK_DOC("unlimited()",
                 "Construct a config with neither request nor connect timeout.\n\nSuits long-polling endpoints "
                 "that hold the connection open indefinitely."));
  cls.def_prop_ro(
      "request_timeout", [](const PyHttpClientConfig& s) { return seconds_to_py(s.f.request_timeout); },
      "Maximum wall-clock duration of a single request (seconds).");
  cls.def_prop_ro(
      "connect_timeout", [](const PyHttpClientConfig& s) { return seconds_to_py(s.f.connect_timeout); },
      "Maximum duration of the connection-establishment phase (seconds).");
  cls.def_prop_ro(
      "user_agent", [](const PyHttpClientConfig& s) { return s.f.user_agent; }, "User-Agent header, when set.");
  cls.def("__repr__", [](const PyHttpClientConfig& s) {
    return "HttpClientConfig(request_timeout=" + seconds_text(s.f.request_timeout) +
           ", connect_timeout=" + seconds_text(s.f.connect_timeout) + ", user_agent=" + some_text(s.f.user_agent) +
           ")";
  });
}

constexpr ClassDef<PyHttpClientConfig> kHttpClientConfigDef{
    .doc = DROVIK_DOC("HttpClientConfig(*, request_timeout=..., connect_timeout=..., user_agent=None)",
                      "Configuration knobs applied when constructing an HTTP client."),
    .subclassable = false,
    .define = &define_http_client_config};
DROVIK_PY_CLASS(PyHttpClientConfig, kHttpClientConfigDef);

// ---- RetryHttpClient ----------------------------------------------------------------------------------------

struct PyRetryHttpClient {
  llm::RetryConfig cfg;
};

}  // namespace

template <>
struct ClassInfo<PyRetryHttpClient> : ClassInfoDefaults {
  static constexpr const char* name = "RetryHttpClient";
};

namespace {

void define_retry_http_client(nb_class_t<PyRetryHttpClient>& cls) {
  cls.def(
      "__init__",
      [](PyRetryHttpClient* self, nb::handle config) {
        // Where `read_retry_config` yields no configuration, the C++ defaults of `RetryConfig`
        // apply. The result is stored in the object by value.
        llm::RetryConfig cfg = read_retry_config(config, "config").value_or(llm::RetryConfig{});
        new (self) PyRetryHttpClient{cfg};
      },
      nb::arg("config").none() = nb::none());
  // The Python object is made from the stored value through `retry_config_to_py` on each read.
  cls.def_prop_ro(
      "config", [](const PyRetryHttpClient& s) { return retry_config_to_py(s.cfg); },
      "The captured retry configuration.");
  cls.def("__repr__", [](const PyRetryHttpClient& s) {
    return "RetryHttpClient(max_retries=" + std::to_string(s.cfg.max_retries) +
           ", initial_delay_ms=" + std::to_string(s.cfg.initial_delay_ms) + ")";
  });
}

constexpr ClassDef<PyRetryHttpClient> kRetryHttpClientDef{
    .doc = DROVIK_DOC("RetryHttpClient(config=None)",
                      "A handle that captures a retry configuration for providers that accept one."),
    .subclassable = false,
    .define = &define_retry_http_client};
DROVIK_PY_CLASS(PyRetryHttpClient, kRetryHttpClientDef);

// ---- HttpClientHandle ---------------------------------------------------------------------------------------

void define_http_client_handle(nb_class_t<PyHttpClientHandle>& cls) {
  // A handle may hold a null pointer; its repr is then `HttpClientHandle(None)`.
  cls.def("__repr__", [](const PyHttpClientHandle& s) {
    return "HttpClientHandle(" + (s.client ? s.client->config().debug() : std::string("None")) + ")";
  });
}

constexpr ClassDef<PyHttpClientHandle> kHttpClientHandleDef{
    .doc = "An opaque handle around the shared HTTP transport returned by a provider's `http_client()`.\n\n"
           "Use it to inspect the transport's configuration. This class cannot be constructed directly from "
           "Python: instances come from the `http_client()` accessor of each provider class.",
    .module = "drovik",
    .subclassable = false,
    .define = &define_http_client_handle};
DROVIK_PY_CLASS(PyHttpClientHandle, kHttpClientHandleDef);

// These are constexpr function pointers because the stub helpers take them as template arguments,
// as in `stub_optional<kHttpRetryStub>`.
constexpr StubTypeFn kHttpRetryStub = &stub_class_type<PyRetryConfig>;
constexpr StubTypeFn kConfigStub = &stub_class_type<PyHttpClientConfig>;

constexpr ParameterStub kRequestParam[] = {{"request", ParamKind::PositionalOrKeyword, stub_any}};
// The constructor entry has a null return type. The two methods are declared as coroutines,
// matching how a subclass writes them, although the base class returns a ready-made awaitable.
constexpr MethodStub kHttpClientMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"send", kRequestParam, &stub_coroutine<stub_dict_any>, "Send a request and return a fully-buffered response."},
    {"send_streaming", kRequestParam, &stub_coroutine<stub_any>, "Send a request and return a streaming response."}};
DROVIK_STUB_METHOD_BLOCK(PyHttpClient, .methods = kHttpClientMethods);

// Spells out the keywords that the binding hides behind `kwargs`. A setting added to the parsing
// loop needs an entry here and in the getters below.
constexpr ParameterStub kConfigParams[] = {
    {"request_timeout", ParamKind::KeywordOnly, &stub_optional<stub_float>, &stub_default_float<60.0>},
    {"connect_timeout", ParamKind::KeywordOnly, &stub_optional<stub_float>, &stub_default_float<10.0>},
    {"user_agent", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr MemberStub kHttpConfigGetters[] = {
    {"request_timeout", &stub_optional<stub_float>, "Maximum wall-clock duration of a single request (seconds)."},
    {"connect_timeout", &stub_optional<stub_float>, "Maximum duration of the connection-establishment phase (seconds)."},
    {"user_agent", &stub_optional<stub_str>, "User-Agent header, when set."}};
constexpr MethodStub kConfigMethods[] = {
    {"__init__", kConfigParams, stub_none, ""},
    {"unlimited", {}, kConfigStub, "Construct a config with neither request nor connect timeout.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyHttpClientConfig, .getters = kHttpConfigGetters, .methods = kConfigMethods);

constexpr ParameterStub kHttpRetryParams[] = {
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kHttpRetryStub>, &stub_default_none}};
constexpr MemberStub kRetryGetters[] = {{"config", kHttpRetryStub, "The captured retry configuration."}};
constexpr MethodStub kRetryMethods[] = {{"__init__", kHttpRetryParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyRetryHttpClient, .getters = kRetryGetters, .methods = kRetryMethods);

}  // namespace

// Stands outside the unnamed namespace because the header declares it. The handle takes a share in
// the transport, which therefore lives at least as long as the Python object.
nb::object make_http_client_handle(std::shared_ptr<llm::HttpClient> client) {
  return make_instance<PyHttpClientHandle>(PyHttpClientHandle{std::move(client)});
}

}  // namespace drovik::py
