#include "py/workflow/context.hpp"

#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/call_guard.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/workflow/events.hpp"
#include "py/workflow/state.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

std::string key_text(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) throw nb::type_error("'key' must be a str");
  return str_utf8(key);
}

nb::object bytes_object(const core::Bytes& b) {
  return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                             static_cast<Py_ssize_t>(b.size())));
}

// The storage forms and the read rules live in state.cpp.
template <class H>
void ctx_set(const H& self, nb::handle key, nb::handle value) {
  state_write(self.ctx, key_text(key), value);
}

template <class H>
nb::object ctx_get(const H& self, nb::handle key, nb::handle dflt) {
  return state_read(self.ctx, key_text(key), dflt);
}

template <class H>
void ctx_set_bytes(const H& self, nb::handle key, nb::handle data) {
  std::string k = key_text(key);
  if (!PyBytes_Check(data.ptr())) throw nb::type_error("'data' must be bytes");
  state_write_bytes(self.ctx, std::move(k), bytes_arg(data, "data"));
}

// What `read` gives under the context's shared lock when that can be had at once (no writer holds it and nobody
// waits for it), taken in place with the interpreter lock kept: `read` enters no Python and waits for nothing.
// Nothing when the lock is not free: the caller then waits for it in the blocking form, with the interpreter lock
// let go. One hold either way, so a call is as atomic in both forms.
template <class F>
auto try_read_context(const core::Context& ctx, F&& read) {
  using R = std::invoke_result_t<F&, const core::ContextInner&>;
  std::optional<R> got;
  ctx.try_with_read([&](const core::ContextInner& in) { got.emplace(read(in)); });
  return got;
}

// The same for an edit under the exclusive lock: whether it was made. The edit moves what it replaces out to the
// caller, so that that is let go of after the lock (and with the interpreter lock held, for a Python object).
template <class F>
bool try_write_context(const core::Context& ctx, F&& edit) {
  return ctx.try_with_write([&](core::ContextInner& in) { edit(in); });
}

template <class H>
nb::object ctx_get_bytes(const H& self, nb::handle key, nb::handle dflt) {
  std::string k = key_text(key);
  std::optional<core::Bytes> fallback;
  if (!dflt.is_none()) fallback = bytes_arg(dflt, "default");
  std::optional<core::Bytes> got;
  auto read = [&k](const core::ContextInner& in) -> std::optional<core::Bytes> {
    auto it = in.state.find(k);
    if (it == in.state.end()) return std::nullopt;
    if (const core::Bytes* b = it->second.as_bytes()) return *b;
    return std::nullopt;
  };
  if (auto now = try_read_context(self.ctx, read)) {
    got = std::move(*now);
  } else {
    GilRelease nogil;
    got = self.ctx.get_bytes_blocking(k);
  }
  if (got) return bytes_object(*got);
  if (fallback) return bytes_object(*fallback);
  return nb::none();
}

void require_event(nb::handle event) {
  if (!is_instance<PyEvent>(event))
    throw nb::type_error(("'event' must be an Event, not '" + std::string(_PyType_Name(Py_TYPE(event.ptr()))) + "'" +
                          event_form_hint(event))
                             .c_str());
}

core::BoxedEvent engine_event_of(nb::handle event) {
  require_event(event);
  // Built from the record in place: the engine's event shares its data.
  auto rec = nb::inst_ptr<PyEvent>(event)->rec.borrow();
  return std::make_unique<core::DynamicEvent>(pooled_event_name(rec->event_type), rec->shared_json());
}

// ---- send_event and write_event_to_stream ------------------------------------------------------------------

// Hands an event to the run: without letting go of the interpreter lock while the context's lock is free. An
// event for the stream carries the Python object with it when nothing else holds that (see stream_event_of).
template <auto Try, auto Blocking, bool Checked = false>
void hand_event(const PyContext& self, nb::handle event) {
  core::BoxedEvent ev;
  if constexpr (Try == &core::Context::try_publish_event) {
    if constexpr (!Checked) require_event(event);
    ev = stream_event_of(event);
  } else {
    ev = engine_event_of(event);
  }
  if ((self.ctx.*Try)(ev)) return;
  GilRelease nogil;
  (self.ctx.*Blocking)(std::move(ev));
}

// A step calls these once per event it makes, so the common call, one Event given by position, is served by a
// plain method entry of the class (no argument conversion by the binding library); any other call, with its
// errors, goes to the method as the library defined it, kept in `Original`.
template <PyObject** Original, auto Try, auto Blocking>
PyObject* fast_event_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 1 || kwnames || !inst_ready_in_header(self) || !is_instance<PyEvent>(nb::handle(args[0]))) {
    const Py_ssize_t total = 1 + nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> stack(static_cast<std::size_t>(total));
    stack[0] = self;
    for (Py_ssize_t i = 1; i < total; ++i) stack[static_cast<std::size_t>(i)] = args[i - 1];
    return PyObject_Vectorcall(*Original, stack.data(), static_cast<std::size_t>(nargs + 1), kwnames);
  }
  return slot_call([&]() -> PyObject* {
    hand_event<Try, Blocking, true>(*static_cast<PyContext*>(inst_ptr_in_header(self)), nb::handle(args[0]));
    Py_RETURN_NONE;
  });
}

PyObject* g_send_event = nullptr;       // the library's methods, kept for the process
PyObject* g_write_event = nullptr;

PyMethodDef g_send_event_def{
    "send_event",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        &fast_event_method<&g_send_event, &core::Context::try_send_event, &core::Context::send_event_blocking>)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef g_write_event_def{
    "write_event_to_stream",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        &fast_event_method<&g_write_event, &core::Context::try_publish_event,
                           &core::Context::publish_event_blocking>)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// Puts the plain entry of `def` in place of the class's method of that name; the method, guarded as the class's
// other methods are, takes every other call. `def` takes its text signature and docstring from the method.
void install_fast_method(nb::handle cls, PyMethodDef& def, PyObject*& original) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* method = PyDict_GetItemString(type->tp_dict, def.ml_name);  // borrowed
  if (!method) throw std::logic_error("install_fast_method: no method to take over");
  original = Py_NewRef(method);
  guard_keywords(original);
  nb::object sig = nb::getattr(nb::handle(original), "__text_signature__", nb::none());
  nb::object doc = nb::getattr(nb::handle(original), "__doc__", nb::none());
  std::string text = std::string(def.ml_name) + (sig.is_none() ? std::string("($self, event)") : str_utf8(sig)) +
                     "\n--\n\n" + (doc.is_none() ? std::string() : str_utf8(doc));
  def.ml_doc = (new std::string(std::move(text)))->c_str();  // kept for the process, like the class
  nb::object descr = nb::steal(PyDescr_NewMethod(type, &def));
  if (!descr.is_valid() || PyDict_SetItemString(type->tp_dict, def.ml_name, descr.ptr()) < 0)
    throw nb::python_error();
  PyType_Modified(type);
}

template <class H>
void define_state_methods(nb_class_t<H>& cls) {
  cls.def("set", &ctx_set<H>, nb::arg("key").none(), nb::arg("value").none(),
          DROVIK_DOC("set($self, key, value)", "Store a value under `key`.\n\n"
          "JSON-shaped values are stored as JSON, bytes as bytes; any other value that pickle accepts is stored "
          "pickled, with an HMAC-SHA256 tag under the state key: the bytes of the environment variable "
          "DROVIK_STATE_KEY, or a random key made for the process when it is unset or empty. get unpickles only "
          "a value whose tag verifies, so a run resumed in the same process, or in one with the same "
          "DROVIK_STATE_KEY, reads its pickled values back; pickled data from anywhere else raises ValueError. "
          "Values that neither convert nor pickle are kept as live objects (never saved in a snapshot)."));
  cls.def("get", &ctx_get<H>, nb::arg("key").none(), nb::arg("default").none() = nb::none(),
          DROVIK_DOC("get($self, key, default=None)", "The value stored under `key`, or `default`.\n\n"
          "A pickled value is unpickled only when its tag verifies under the state key (see set); otherwise "
          "ValueError is raised and nothing is unpickled."));
  cls.def("set_bytes", &ctx_set_bytes<H>, nb::arg("key").none(), nb::arg("data").none(),
          DROVIK_DOC("set_bytes($self, key, data)", "Store raw bytes under `key`."));
  cls.def("get_bytes", &ctx_get_bytes<H>, nb::arg("key").none(), nb::arg("default").none() = nb::none(),
          DROVIK_DOC("get_bytes($self, key, default=None)", "The bytes stored under `key`, or `default`."));
}

void define_context(nb_class_t<PyContext>& cls) {
  define_state_methods<std::remove_cvref_t<decltype(cls)>::Type>(cls);
  cls.def_prop_ro(
      "state", [](const PyContext& self) { return make_instance<PyStateNamespace>(PyStateNamespace{self.ctx}); },
      "Persistable workflow state.");
  cls.def_prop_ro(
      "session",
      [](const PyContext& self) { return make_instance<PySessionNamespace>(PySessionNamespace{self.ctx}); },
      "Live in-process references.");
  cls.def("send_event", &hand_event<&core::Context::try_send_event, &core::Context::send_event_blocking>,
          nb::arg("event").none(), DROVIK_DOC("send_event($self, event)", "Route an event to the steps accepting it."));
  cls.def("write_event_to_stream",
          &hand_event<&core::Context::try_publish_event, &core::Context::publish_event_blocking>,
          nb::arg("event").none(),
          DROVIK_DOC("write_event_to_stream($self, event)", "Publish an event on the run's stream only."));
  install_fast_method(cls, g_send_event_def, g_send_event);
  install_fast_method(cls, g_write_event_def, g_write_event);
  cls.def(
      "run_id",
      [](const PyContext& self) {
        auto id = [&] {
          GilRelease nogil;
          return self.ctx.run_id_blocking();
        }();
        if (!id) throw nb::value_error(id.error().display().c_str());
        return id->to_string();
      },
      DROVIK_DOC("run_id($self)", "The run's id."));
  cls.def("__repr__", [](const PyContext&) { return "Context()"; });
}

constexpr ClassDef<PyContext> kContextDef{
    .doc = "Shared workflow context accessible by all steps.\n\n"
           "Accepts any Python value: JSON-serialisable values, raw bytes, picklable objects, or live "
           "references for unpicklable objects (kept in the run's session-reference registry).",
    .subclassable = false,
    .define = &define_context};

void refuse_deletion() {
  PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
  throw nb::python_error();
}

void define_state_namespace(nb_class_t<PyStateNamespace>& cls) {
  define_state_methods<std::remove_cvref_t<decltype(cls)>::Type>(cls);
  cls.def("__getitem__", [](const PyStateNamespace& self, nb::handle key) {
    nb::object v = ctx_get(self, key, nb::none());
    if (v.is_none()) {
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw nb::python_error();
    }
    return v;
  }, nb::arg("key").none());
  cls.def("__setitem__", [](const PyStateNamespace& self, nb::handle key, nb::handle value) {
    ctx_set(self, key, value);
  }, nb::arg("key").none(), nb::arg("value").none());
  cls.def("__delitem__", [](const PyStateNamespace&, nb::handle) { refuse_deletion(); }, nb::arg("key").none());
  cls.def("__contains__", [](const PyStateNamespace& self, nb::handle key) {
    return !ctx_get(self, key, nb::none()).is_none();
  }, nb::arg("key").none());
  cls.def("__repr__", [](const PyStateNamespace&) { return "StateNamespace()"; });
}

// The stored object, or nothing for an absent key or an entry that is no Python object.
std::optional<nb::object> session_lookup(const PySessionNamespace& self, const std::string& key) {
  std::optional<core::AnyObject> obj;
  auto read = [&key](const core::ContextInner& in) -> std::optional<core::AnyObject> {
    auto it = in.objects.find(key);
    if (it == in.objects.end()) return std::nullopt;
    return it->second;
  };
  if (auto now = try_read_context(self.ctx, read)) {
    obj = std::move(*now);
  } else {
    GilRelease nogil;
    obj = self.ctx.get_any_object_blocking(key);
  }
  if (!obj) return std::nullopt;
  auto box = obj->get<PyObjectBox>();
  if (!box) return std::nullopt;
  return nb::borrow(box->obj.get());
}

void session_set(const PySessionNamespace& self, nb::handle key, nb::handle value) {
  std::string k = key_text(key);
  core::AnyObject obj(std::make_shared<PyObjectBox>(PyObjectBox{PyRef::borrow(value.ptr())}));
  core::AnyObject previous;  // let go of after the lock
  if (try_write_context(self.ctx, [&](core::ContextInner& in) { previous = std::exchange(in.objects[k], std::move(obj)); }))
    return;
  GilRelease nogil;
  self.ctx.set_object_blocking(std::move(k), std::move(obj));
}

bool session_has(const PySessionNamespace& self, nb::handle key) {
  std::string k = key_text(key);
  if (auto now = try_read_context(self.ctx, [&k](const core::ContextInner& in) { return in.objects.contains(k); }))
    return *now;
  GilRelease nogil;
  return self.ctx.has_object_blocking(k);
}

void define_session_namespace(nb_class_t<PySessionNamespace>& cls) {
  cls.def("set", &session_set, nb::arg("key").none(), nb::arg("value").none(),
          DROVIK_DOC("set($self, key, value)", "Keep the object itself under `key`."));
  cls.def("get", [](const PySessionNamespace& self, nb::handle key, nb::handle dflt) {
    auto v = session_lookup(self, key_text(key));
    return v ? *v : nb::borrow(dflt);
  }, nb::arg("key").none(), nb::arg("default").none() = nb::none(),
          DROVIK_DOC("get($self, key, default=None)", "The object kept under `key`, or `default`."));
  cls.def("has", &session_has, nb::arg("key").none(),
          DROVIK_DOC("has($self, key)", "Whether an object is kept under `key`."));
  cls.def("remove", [](const PySessionNamespace& self, nb::handle key) {
    std::string k = key_text(key);
    core::AnyObject previous;  // let go of after the lock
    if (try_write_context(self.ctx, [&](core::ContextInner& in) {
          if (auto it = in.objects.find(k); it != in.objects.end()) {
            previous = std::move(it->second);
            in.objects.erase(it);
          }
        }))
      return;
    GilRelease nogil;
    self.ctx.remove_object_blocking(k);
  }, nb::arg("key").none(), DROVIK_DOC("remove($self, key)", "Drop the object kept under `key`, if any."));
  cls.def("__getitem__", [](const PySessionNamespace& self, nb::handle key) {
    auto v = session_lookup(self, key_text(key));
    if (!v) {
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw nb::python_error();
    }
    return *v;
  }, nb::arg("key").none());
  cls.def("__setitem__", &session_set, nb::arg("key").none(), nb::arg("value").none());
  cls.def("__delitem__", [](const PySessionNamespace&, nb::handle) { refuse_deletion(); }, nb::arg("key").none());
  cls.def("__contains__", &session_has, nb::arg("key").none());
  cls.def("__repr__", [](const PySessionNamespace&) { return "SessionNamespace()"; });
}

constexpr ClassDef<PyStateNamespace> kStateNamespaceDef{
    .doc = "Namespace for persistable workflow state.\n\n"
           "Values are stored in one of four tiers: bytes, JSON, pickle, or a live object. The first three tiers "
           "survive pause, resume and checkpoint stores; the live-object tier is in-process only.",
    .subclassable = false, .define = &define_state_namespace};
constexpr ClassDef<PySessionNamespace> kSessionNamespaceDef{
    .doc = "Namespace for live in-process references.\n\n"
           "Identity is preserved within a single workflow run: `get` returns the very object that was stored. "
           "The entries are not serialised into snapshots.",
    .subclassable = false,
    .define = &define_session_namespace};

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kOptionalBytes = &stub_optional<stub_bytes>;
constexpr ParameterStub kKeyParams[] = {{"key", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kKeyValueParams[] = {{"key", ParamKind::PositionalOrKeyword, stub_str},
                                             {"value", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kKeyDefaultParams[] = {
    {"key", ParamKind::PositionalOrKeyword, stub_str},
    {"default", ParamKind::PositionalOrKeyword, &stub_optional<stub_any>, &stub_default_none}};
constexpr ParameterStub kKeyDataParams[] = {{"key", ParamKind::PositionalOrKeyword, stub_str},
                                            {"data", ParamKind::PositionalOrKeyword, stub_bytes}};
constexpr ParameterStub kKeyBytesDefaultParams[] = {
    {"key", ParamKind::PositionalOrKeyword, stub_str},
    {"default", ParamKind::PositionalOrKeyword, kOptionalBytes, &stub_default_none}};
constexpr ParameterStub kEventParams[] = {{"event", ParamKind::PositionalOrKeyword, &stub_class_type<PyEvent>}};

// The state methods Context and StateNamespace share.
constexpr MethodStub kContextStateMethods[] = {
    {"set", kKeyValueParams, stub_none,
     "Store a value under `key`.\n\n"
     "JSON-shaped values are stored as JSON, bytes as bytes; any other value that pickle accepts is stored "
     "pickled, with an HMAC-SHA256 tag under the state key: the bytes of the environment variable "
     "DROVIK_STATE_KEY, or a random key made for the process when it is unset or empty. get unpickles only "
     "a value whose tag verifies, so a run resumed in the same process, or in one with the same "
     "DROVIK_STATE_KEY, reads its pickled values back; pickled data from anywhere else raises ValueError. "
     "Values that neither convert nor pickle are kept as live objects (never saved in a snapshot)."},
    {"get", kKeyDefaultParams, stub_any,
     "The value stored under `key`, or `default`.\n\n"
     "A pickled value is unpickled only when its tag verifies under the state key (see set); otherwise "
     "ValueError is raised and nothing is unpickled."},
    {"set_bytes", kKeyDataParams, stub_none, "Store raw bytes under `key`."},
    {"get_bytes", kKeyBytesDefaultParams, kOptionalBytes, "The bytes stored under `key`, or `default`."},
};
// The mapping methods of both namespaces.
constexpr MethodStub kMappingMethods[] = {
    {"__getitem__", kKeyParams, stub_any, ""},
    {"__setitem__", kKeyValueParams, stub_none, ""},
    {"__delitem__", kKeyParams, stub_none, ""},
    {"__contains__", kKeyParams, stub_bool, ""},
};

constexpr MemberStub kContextGetters[] = {
    {"state", &stub_class_type<PyStateNamespace>, "Persistable workflow state."},
    {"session", &stub_class_type<PySessionNamespace>, "Live in-process references."}};
constexpr MethodStub kContextMethods[] = {
    {"send_event", kEventParams, stub_none, "Route an event to the steps accepting it."},
    {"write_event_to_stream", kEventParams, stub_none, "Publish an event on the run's stream only."},
    {"run_id", {}, stub_str, "The run's id."},
};
DROVIK_STUB_METHOD_BLOCK(PyContext, .methods = kContextStateMethods);
DROVIK_STUB_METHOD_BLOCK(PyContext, .getters = kContextGetters, .methods = kContextMethods);

DROVIK_STUB_METHOD_BLOCK(PyStateNamespace, .methods = kContextStateMethods);
DROVIK_STUB_METHOD_BLOCK(PyStateNamespace, .methods = kMappingMethods);

constexpr MethodStub kSessionMethods[] = {
    {"set", kKeyValueParams, stub_none, "Keep the object itself under `key`."},
    {"get", kKeyDefaultParams, stub_any, "The object kept under `key`, or `default`."},
    {"has", kKeyParams, stub_bool, "Whether an object is kept under `key`."},
    {"remove", kKeyParams, stub_none, "Drop the object kept under `key`, if any."},
};
DROVIK_STUB_METHOD_BLOCK(PySessionNamespace, .methods = kSessionMethods);
DROVIK_STUB_METHOD_BLOCK(PySessionNamespace, .methods = kMappingMethods);

}  // namespace

DROVIK_PY_CLASS(PyContext, kContextDef);
DROVIK_PY_CLASS(PyStateNamespace, kStateNamespaceDef);
DROVIK_PY_CLASS(PySessionNamespace, kSessionNamespaceDef);

// The object may outlive the step it was handed to (a task or a closure the step leaves behind keeps it), so it
// holds neither the step's span, which closes, with its run's, when the step ends, nor the step's clock. Nothing
// reads the span through it: the step's model calls find it in the step-span context variable.
nb::object make_context_object(const core::Context& ctx) {
  PyContext py{ctx};
  py.ctx.step_span = {};
  py.ctx.step_clock.reset();
  return make_instance<PyContext>(std::move(py));
}

}  // namespace drovik::py
