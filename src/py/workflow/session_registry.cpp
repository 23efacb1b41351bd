/*
 * Exposes a run's session registry to Python: the registry, its UUID keys, descriptors of objects
 * on other nodes, and an opaque handle that bundles registry, run id and usage sink for a running
 * step. Registry methods check their arguments under the interpreter lock, drop it for the
 * blocking core call, and take it back to build the result. The handle travels in a context
 * variable that a small Python wrapper sets before awaiting the step's coroutine, and the handle
 * readers near the end unpack it again. The stub tables restate the bindings' signatures and doc
 * text, so the two have to be edited together.
 */
#include "py/workflow/session_registry.hpp"

#include <nanobind/stl/string.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "py/convert.hpp"
#include "py/run_usage.hpp"
#include "py/core_enums.hpp"
#include "py/gil.hpp"
#include "py/helper_module.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// ---- arguments ----------------------------------------------------------------------------------------------

core::RegistryKey key_arg(nb::handle key) {
  // `inst_ptr` does no type check of its own, so this test has to come first. The bindings accept
  // None and any other object through a plain handle, which lets the error raised here name the
  // argument.
  if (!is_instance<PyRegistryKey>(key)) throw nb::type_error("'key' must be a RegistryKey");
  return nb::inst_ptr<PyRegistryKey>(key)->key;
}

// Compares the type's name so that numpy need not be imported or linked. Two spellings are
// accepted because numpy renamed its scalar bool type between major releases.
bool session_registry_is_numpy_bool(PyObject* obj) {
  const char* n = Py_TYPE(obj)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

// Takes a real bool or a numpy bool and nothing else: 1, 0 or None raises TypeError instead of
// being judged by truthiness. A negative result from the truth test means a Python exception is
// already pending, so it is passed on as it is.
bool owns_arg(nb::handle v) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  if (session_registry_is_numpy_bool(v.ptr())) {
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  throw nb::type_error("'owns_registry' must be a bool");
}

// Copies a str into UTF-8 bytes owned by the caller, because the buffer returned by Python belongs
// to the str object. The explicit length keeps embedded NUL characters, and a str with lone
// surrogates cannot be encoded, so that case surfaces as Python's own error.
std::string session_registry_text_arg(nb::handle v, const char* what) {
  if (!PyUnicode_Check(v.ptr())) throw nb::type_error((std::string("'") + what + "' must be a str").c_str());
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<std::size_t>(n));
}

// ---- SessionRefRegistry ----------------------------------------------------------------------------------

// Each query copies what it needs while the interpreter lock is away; Python objects are built afterwards.
template <class F>
auto without_gil(F&& f) {
  // The result of `f` is built before this guard is destroyed, so the lock is held again by the
  // time the caller sees the value, and also when `f` throws. Code inside `f` must not touch
  // Python objects or their reference counts.
  GilRelease nogil;
  return f();
}

nb::object descriptor_object(core::RemoteRefDescriptor d) {
  return make_instance<PyRemoteRefDescriptor>(PyRemoteRefDescriptor{std::move(d)});
}

void define_registry(nb_class_t<PySessionRefRegistry>& cls) {
  // nanobind passes `__init__` raw storage, so the object is constructed in place. Each call from
  // Python creates a registry of its own; wrapping an existing one goes through
  // make_registry_object.
  cls.def("__init__", [](PySessionRefRegistry* self) { new (self) PySessionRefRegistry{core::SessionRefRegistry::create()}; });
  cls.def(
      "len", [](const PySessionRefRegistry& s) { return without_gil([&] { return s.reg->len_blocking(); }); },
      DROVIK_DOC("len($self)", "Number of live entries."));
  cls.def(
      "is_empty",
      [](const PySessionRefRegistry& s) { return without_gil([&] { return s.reg->is_empty_blocking(); }); },
      DROVIK_DOC("is_empty($self)", "Whether the registry holds no live entry."));
  cls.def(
      "keys",
      [](const PySessionRefRegistry& s) {
        // The list is built from a copy of the keys, so another thread may add or remove entries
        // before the caller looks at it.
        std::vector<core::RegistryKey> keys = without_gil([&] { return s.reg->keys_blocking(); });
        nb::list out;
        for (const auto& k : keys) out.append(make_registry_key_object(k));
        return out;
      },
      DROVIK_DOC("keys($self)", "The keys of every live entry, in no particular order."));
  cls.def(
      "lifetime_of",
      [](const PySessionRefRegistry& s, nb::handle key) -> nb::object {
        core::RegistryKey k = key_arg(key);
        auto lt = without_gil([&] { return s.reg->lifetime_of_blocking(k); });
        if (!lt) return nb::none();
        // The lifetime crosses over by its number, so the numbering of the core enum and of
        // RefLifetimeEnum has to agree.
        return enum_member<RefLifetimeEnum>(static_cast<std::uint8_t>(*lt));
      },
      nb::arg("key").none(), DROVIK_DOC("lifetime_of($self, key)", "The lifetime recorded for `key`, or None."));
  cls.def(
      "get_remote",
      [](const PySessionRefRegistry& s, nb::handle key) -> nb::object {
        core::RegistryKey k = key_arg(key);
        auto d = without_gil([&] { return s.reg->get_remote_blocking(k); });
        if (!d) return nb::none();
        return descriptor_object(std::move(*d));
      },
      nb::arg("key").none(),
      DROVIK_DOC("get_remote($self, key)", "The descriptor of `key` when another node holds its object, else None."));
  cls.def(
      "is_remote",
      [](const PySessionRefRegistry& s, nb::handle key) {
        core::RegistryKey k = key_arg(key);
        return without_gil([&] { return s.reg->is_remote_blocking(k); });
      },
      nb::arg("key").none(), DROVIK_DOC("is_remote($self, key)", "Whether another node holds the object of `key`."));
  cls.def(
      "remote_entries",
      [](const PySessionRefRegistry& s) {
        auto entries = without_gil([&] { return s.reg->remote_entries_blocking(); });
        nb::list out;
        for (auto& [k, d] : entries) out.append(nb::make_tuple(make_registry_key_object(k), descriptor_object(d)));
        return out;
      },
      DROVIK_DOC("remote_entries($self)", "Every (key, descriptor) pair of objects held by other nodes."));
  cls.def(
      "remove",
      [](const PySessionRefRegistry& s, nb::handle key) {
        // The key is copied out of its Python object before the lock is dropped; the lambda then
        // works on plain C++ data only.
        core::RegistryKey k = key_arg(key);
        // The removed object is released here, with the interpreter lock held again.
        std::optional<core::AnyObject> removed = without_gil([&] { return s.reg->remove_blocking(k); });
        // An empty optional becomes False rather than an exception, so a caller can tell from the
        // result whether a live value was there.
        return removed.has_value();
      },
      nb::arg("key").none(),
      DROVIK_DOC("remove($self, key)", "Remove `key` from the registry; True when it held a live value."));
  cls.def(
      "drain", [](const PySessionRefRegistry& s) { return without_gil([&] { return s.reg->drain_blocking(); }); },
      DROVIK_DOC("drain($self)", "Remove every entry; the number of live values removed."));
  cls.def(
      "clear_on_context_drop",
      [](const PySessionRefRegistry& s, nb::handle owns) {
        // Converted before the lock is released, since the check reads Python objects and may
        // raise.
        bool o = owns_arg(owns);
        return without_gil([&] { return s.reg->clear_on_context_drop_blocking(o); });
      },
      nb::arg("owns_registry").none(),
      DROVIK_DOC("clear_on_context_drop($self, owns_registry)",
                 "Purge the entries that end with the owning context (UntilContextDrop, UntilParentFinish) when "
                 "`owns_registry` is True; the number of live values removed."));
  cls.def("__repr__", [](const PySessionRefRegistry& s) {
    std::size_t n = without_gil([&] { return s.reg->len_blocking(); });
    return "SessionRefRegistry(len=" + std::to_string(n) + ")";
  });
}

constexpr ClassDef<PySessionRefRegistry> kSessionRegistryRegistryDef{
    .doc = DROVIK_DOC("SessionRefRegistry()", "The live objects of a run, held by key."),
    .subclassable = false,
    .define = &define_registry};

// ---- RegistryKey ------------------------------------------------------------------------------------------

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with both keys zero: the same value for the same bytes in every process.
std::uint64_t siphash13(const std::uint8_t* in, std::size_t len) {
  // SipHash's standard starting state. Changing a constant, a rotation or a number of rounds
  // changes the hash of every key.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // One SipHash round, updating the four state words in place. The order of the steps matters
  // because each uses the results of those before it.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Splits the input into full 8-byte words and a tail of 0 to 7 bytes. A 16-byte UUID gives whole
  // = 16, so the loop runs twice and no tail is left.
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Assembles the word with byte j at bits 8j and up, which gives the same number on
    // little-endian and big-endian machines.
    for (int j = 0; j < 8; ++j) m |= std::uint64_t{in[i + j]} << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the length modulo 256 in its top byte and the tail bytes below it, so
  // inputs that differ only in trailing zero bytes do not feed the same words. For 16 bytes
  // without a tail it is 0x10 shifted left by 56.
  std::uint64_t b = std::uint64_t{len & 0xff} << 56;
  for (std::size_t j = 0; j < len % 8; ++j) b |= std::uint64_t{in[whole + j]} << (8 * j);
  v3 ^= b;
  round();
  v0 ^= b;
  // Finalisation: this marker separates it from the message words, and the three rounds that
  // follow are the 3 in SipHash-1-3, against one round per word above.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

void define_key(nb_class_t<PyRegistryKey>& cls) {
  cls.def(
      "__init__",
      [](PyRegistryKey* self, nb::handle text) {
        // Everything that can fail runs before the placement new, so an argument that is not a str
        // or not a UUID raises while nothing has been constructed in `self`.
        std::string s = session_registry_text_arg(text, "uuid_str");
        auto parsed = rt::parse_uuid(s);
        if (!parsed) throw nb::value_error(("invalid UUID: " + parsed.error().message()).c_str());
        new (self) PyRegistryKey{*parsed};
      },
      nb::arg("uuid_str").none());
  cls.def_static(
      "new_random", [] { return make_registry_key_object(rt::Uuid::new_v4()); },
      DROVIK_DOC("new_random()", "A key with a fresh random (version 4) UUID."));
  cls.def("__str__", [](const PyRegistryKey& k) { return k.key.to_string(); });
  cls.def("__repr__", [](const PyRegistryKey& k) { return "RegistryKey(" + k.key.to_string() + ")"; });
  cls.def("__hash__", [](const PyRegistryKey& k) {
    // Hashes the same bytes that `__eq__` compares, which keeps equal keys on equal hashes as
    // dicts and sets require.
    auto h = static_cast<Py_hash_t>(siphash13(k.key.bytes.data(), k.key.bytes.size()));
    // CPython reserves -1 as the error result of a hash function, so that value is moved to -2, as
    // Python itself does for hash(-1).
    return h == -1 ? Py_hash_t{-2} : h;
  });
  cls.def(
      "__eq__",
      [](const PyRegistryKey& a, nb::handle b) -> nb::object {
        // NotImplemented lets Python try the other operand and then fall back to identity, so
        // comparing a key with a str gives False instead of raising.
        if (!is_instance<PyRegistryKey>(b)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(a.key.bytes == nb::inst_ptr<PyRegistryKey>(b)->key.bytes);
      },
      nb::arg("other").none());
  cls.def(
      "__ne__",
      [](const PyRegistryKey& a, nb::handle b) -> nb::object {
        // Must stay the exact opposite of `__eq__`; through the same fallback a key and a str
        // compare as unequal.
        if (!is_instance<PyRegistryKey>(b)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(a.key.bytes != nb::inst_ptr<PyRegistryKey>(b)->key.bytes);
      },
      nb::arg("other").none());
}

constexpr ClassDef<PyRegistryKey> kKeyDef{
    .doc = DROVIK_DOC("RegistryKey(uuid_str)",
                      "The key of one session-reference entry (a UUID).\n\n"
                      "Built from a UUID string, or fresh and random from `RegistryKey.new_random()`."),
    .subclassable = false,
    .define = &define_key,
    .stub_eq = true};

// ---- RemoteRefDescriptor ----------------------------------------------------------------------------------

void define_descriptor(nb_class_t<PyRemoteRefDescriptor>& cls) {
  cls.def(
      "__init__",
      [](PyRemoteRefDescriptor* self, nb::handle origin, nb::handle tag, nb::handle created) {
        std::string o = session_registry_text_arg(origin, "origin_node_id");
        std::string t = session_registry_text_arg(tag, "type_tag");
        // bool is a subclass of int and passes this test, so True is stored as 1.
        if (!PyLong_Check(created.ptr())) throw nb::type_error("'created_at_epoch_ms' must be an int");
        unsigned long long ms = PyLong_AsUnsignedLongLong(created.ptr());
        // The all-ones value is both the error result and a valid input, 18446744073709551615, so
        // only a pending exception tells them apart. Negative or larger numbers end here as
        // OverflowError.
        if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
        // The core struct is filled in the order tag, time, origin, while the Python arguments
        // come as origin, tag, time. Both texts are strings, so swapping them would still compile.
        new (self) PyRemoteRefDescriptor{core::RemoteRefDescriptor{std::move(t), ms, std::move(o)}};
      },
      nb::arg("origin_node_id").none(), nb::arg("type_tag").none(), nb::arg("created_at_epoch_ms").none());
  cls.def_prop_ro("origin_node_id", [](const PyRemoteRefDescriptor& d) { return d.desc.origin_node_id; });
  cls.def_prop_ro("type_tag", [](const PyRemoteRefDescriptor& d) { return d.desc.type_tag; });
  cls.def_prop_ro("created_at_epoch_ms", [](const PyRemoteRefDescriptor& d) { return d.desc.created_at_epoch_ms; });
  cls.def("__repr__", [](const PyRemoteRefDescriptor& d) {
    return "RemoteRefDescriptor(origin_node_id=" + core::debug_quote(d.desc.origin_node_id) +
           ", type_tag=" + core::debug_quote(d.desc.type_tag) +
           ", created_at_epoch_ms=" + std::to_string(d.desc.created_at_epoch_ms) + ")";
  });
}

constexpr ClassDef<PyRemoteRefDescriptor> kSessionRegistryDescriptorDef{
    .doc = DROVIK_DOC("RemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)",
                      "Where the object of a session reference held by another node lives."),
    .subclassable = false,
    .define = &define_descriptor};

// ---- _SessionRegistryHandle -------------------------------------------------------------------------------

constexpr ClassDef<PySessionRegistryHandle> kHandleDef{
    .doc = "The session-reference registry of the run whose step is running (opaque).",
    .subclassable = false};

// The reader that make_registry_handle installs. A context value that is not a handle gives null,
// because registry_of_handle checks the type.
core::SharedRegistry read_context_value(PyObject* value) { return registry_of_handle(value); }

// ---- the helper coroutine ---------------------------------------------------------------------------------

// `_drovik_wrap_step(handle, span, coro)` wraps a coroutine step's own coroutine into `_drovik_run_step`. A wrapper
// that is closed, or cancelled, before it ran never awaits `coro`; once the wrapper is gone `coro` is closed
// too, so that Python does not report it as never awaited (closing a finished coroutine does nothing).
constexpr const char* kRunStepSource =
    "import weakref\n"
    "async def _drovik_run_step(handle, span, coro):\n"
    "    if handle is not None:\n"
    "        _drovik_session_registry.set(handle)\n"
    "    if span is not None:\n"
    "        _drovik_step_span.set(span)\n"
    "    return await coro\n"
    "def _drovik_wrap_step(handle, span, coro):\n"
    "    wrapper = _drovik_run_step(handle, span, coro)\n"
    "    close = getattr(coro, 'close', None)\n"
    "    if close is not None:\n"
    "        weakref.finalize(wrapper, close).atexit = False\n"
    "    return wrapper\n";

// Runs the Python source above and returns a new reference to `_drovik_wrap_step`, or null on
// failure. The context variables are set inside the coroutine's body, so they take effect in the
// context that runs the wrapper, not in the one that created it. The finalizer holds only the
// bound `close` of `coro`; a reference to the wrapper there would keep it alive and the finalizer
// would never fire. With `atexit` false it is not run at interpreter exit either.
PyObject* compile_run_step_helper() {
  PyObject* var = session_registry_contextvar();
  if (!var) return nullptr;
  PyObject* span_var = step_span_contextvar();
  if (!span_var) return nullptr;
  PyObject* globals = PyDict_New();
  PyObject* fn = nullptr;
  // One namespace for globals and locals: the factory finds the wrapper among the globals.
  if (globals && PyDict_SetItemString(globals, "_drovik_session_registry", var) == 0 &&
      PyDict_SetItemString(globals, "_drovik_step_span", span_var) == 0) {
    // File-input mode allows several statements and returns None on success, so the result only
    // signals that the source ran.
    if (PyObject* r = PyRun_String(kRunStepSource, Py_file_input, globals, globals)) {
      Py_DECREF(r);
      fn = PyDict_GetItemString(globals, "_drovik_wrap_step");
      if (fn) {
        // The dict lookup returned a borrowed reference, so one is taken here before `globals` is
        // released below. The function keeps the namespace alive through its own `__globals__`.
        Py_INCREF(fn);
      } else {
        // This lookup sets no exception for a missing name, so one is raised here to keep null
        // from being returned without an error.
        PyErr_SetString(PyExc_RuntimeError, "failed to compile _drovik_run_step helper");
      }
    }
  }
  Py_XDECREF(globals);
  return fn;
}

// ---- private helpers for tests: registries with entries Python cannot insert ------------------------------

struct Marker {
  // Holds the loop index of the lifetime, 0 to 3, in a payload that involves no Python object.
  int value = 0;
};

// A registry holding one live entry per lifetime (in the order of RefLifetime) and one remote entry;
// returns (registry, [keys by lifetime], remote key).
nb::object helper_sample_registry() {
  auto reg = core::SessionRefRegistry::create();
  nb::list keys;
  // The index is cast straight to RefLifetime, so the bound of 4 has to match the enumerators: 0
  // to 3 each yield one entry, and `keys` ends up indexed by lifetime.
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto k = without_gil([&] {
      return reg->insert_with_lifetime_blocking(core::AnyObject::make<Marker>(Marker{i}),
                                                static_cast<core::RefLifetime>(i));
    });
    if (!k) throw std::runtime_error(k.error().display());
    keys.append(make_registry_key_object(*k));
  }
  // Live entries get their key from the insert call; a remote entry is added under a key chosen by
  // the caller, so one is generated here.
  core::RegistryKey remote = rt::Uuid::new_v4();
  without_gil([&] {
    reg->add_remote_blocking(remote, core::RemoteRefDescriptor{"app.Thing", 1700000000000ULL, "node-7"});
    return 0;
  });
  return nb::make_tuple(make_registry_object(reg), keys, make_registry_key_object(remote));
}

// Rebuilds an object from a serialised payload the way a resume does; the error's display text on failure.
nb::object helper_rebuild_session_ref(nb::bytes data) {
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  auto ref = deserialize_session_ref_checked(std::span<const std::uint8_t>(p, data.size()));
  if (!ref) throw std::runtime_error(ref.error().display());
  // Takes a reference of its own, because `ref` is destroyed when this function returns.
  return nb::borrow((*ref)->object());
}

// Inserts a live object into a registry (as step code would) and returns its key.
nb::object helper_insert_live(nb::handle registry, nb::handle obj) {
  core::SharedRegistry reg = registry_of(registry);
  if (!reg) throw nb::type_error("'registry' must be a SessionRefRegistry");
  // The reference to the Python object is taken while the lock is held; the lambda below then only
  // has to move the shared pointer into the registry.
  auto live = std::make_shared<PyRef>(PyRef::borrow(obj.ptr()));
  auto k = without_gil([&] { return reg->insert_blocking(core::AnyObject(std::move(live))); });
  if (!k) throw std::runtime_error(k.error().display());
  return make_registry_key_object(*k);
}

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kKeyStub = &stub_class_type<PyRegistryKey>;
// These aliases are passed as template arguments to `stub_list` and `stub_optional`, so they have
// to remain constant expressions.
constexpr StubTypeFn kLifetimeStub = &stub_class_type<EnumObject<RefLifetimeEnum>>;
constexpr StubTypeFn kDescriptorStub = &stub_class_type<PyRemoteRefDescriptor>;

// Joins the key and descriptor stubs into one tuple type, which the `remote_entries` row wraps in
// a list.
StubTypeInfo remote_entry_stub() { return detail::stub_join("tuple[", {kKeyStub(), kDescriptorStub()}, "]"); }

// Parameter names here have to equal the `nb::arg` names of the bindings, since callers may pass
// them by keyword.
constexpr ParameterStub kSessionRegistryKeyParams[] = {{"key", ParamKind::PositionalOrKeyword, kKeyStub}};
constexpr ParameterStub kOwnsParams[] = {{"owns_registry", ParamKind::PositionalOrKeyword, stub_bool}};
constexpr MethodStub kSessionRegistryRegistryMethods[] = {
    {"__init__", {}, stub_none, ""},
    {"len", {}, stub_int, "Number of live entries."},
    {"is_empty", {}, stub_bool, "Whether the registry holds no live entry."},
    {"keys", {}, &stub_list<kKeyStub>, "The keys of every live entry, in no particular order."},
    {"lifetime_of", kSessionRegistryKeyParams, &stub_optional<kLifetimeStub>, "The lifetime recorded for `key`, or None."},
    {"get_remote", kSessionRegistryKeyParams, &stub_optional<kDescriptorStub>,
     "The descriptor of `key` when another node holds its object, else None."},
    {"is_remote", kSessionRegistryKeyParams, stub_bool, "Whether another node holds the object of `key`."},
    {"remote_entries", {}, &stub_list<&remote_entry_stub>,
     "Every (key, descriptor) pair of objects held by other nodes."},
    {"remove", kSessionRegistryKeyParams, stub_bool, "Remove `key` from the registry; True when it held a live value."},
    {"drain", {}, stub_int, "Remove every entry; the number of live values removed."},
    {"clear_on_context_drop", kOwnsParams, stub_int,
     "Purge the entries that end with the owning context (UntilContextDrop, UntilParentFinish) when "
     "`owns_registry` is True; the number of live values removed."},
};
DROVIK_STUB_METHOD_BLOCK(PySessionRefRegistry, .methods = kSessionRegistryRegistryMethods);

constexpr ParameterStub kUuidParams[] = {{"uuid_str", ParamKind::PositionalOrKeyword, stub_str}};
// Typed as object because a comparison accepts any operand and answers NotImplemented for foreign
// ones.
constexpr ParameterStub kSessionRegistryOtherParams[] = {
    {"other", ParamKind::PositionalOrKeyword, &stub_text<"builtins.object", "builtins">}};
// `__eq__` has no row here; kKeyDef carries the stub_eq flag.
constexpr MethodStub kKeyMethods[] = {
    {"__init__", kUuidParams, stub_none, ""},
    {"new_random", {}, kKeyStub, "A key with a fresh random (version 4) UUID.", MethodKind::Static},
    {"__str__", {}, stub_str, ""},
    {"__hash__", {}, stub_int, ""},
    {"__ne__", kSessionRegistryOtherParams, stub_bool, ""},
};
DROVIK_STUB_METHOD_BLOCK(PyRegistryKey, .methods = kKeyMethods);

// Follows the order of the Python constructor, not that of the core struct.
constexpr ParameterStub kSessionRegistryDescriptorParams[] = {
    {"origin_node_id", ParamKind::PositionalOrKeyword, stub_str},
    {"type_tag", ParamKind::PositionalOrKeyword, stub_str},
    {"created_at_epoch_ms", ParamKind::PositionalOrKeyword, stub_int}};
constexpr MemberStub kSessionRegistryDescriptorGetters[] = {
    {"origin_node_id", stub_str}, {"type_tag", stub_str}, {"created_at_epoch_ms", stub_int}};
constexpr MethodStub kSessionRegistryDescriptorMethods[] = {{"__init__", kSessionRegistryDescriptorParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyRemoteRefDescriptor, .getters = kSessionRegistryDescriptorGetters, .methods = kSessionRegistryDescriptorMethods);

}  // namespace

DROVIK_PY_CLASS(PySessionRefRegistry, kSessionRegistryRegistryDef);
DROVIK_PY_CLASS(PyRegistryKey, kKeyDef);
DROVIK_PY_CLASS(PyRemoteRefDescriptor, kSessionRegistryDescriptorDef);
DROVIK_PY_CLASS_UNLISTED(PySessionRegistryHandle, kHandleDef);

DROVIK_HELPER_ITEM("sample_registry", &add_helper_function<&helper_sample_registry>);
DROVIK_HELPER_ITEM("rebuild_session_ref", &add_helper_function<&helper_rebuild_session_ref>);
DROVIK_HELPER_ITEM("insert_live", &add_helper_function<&helper_insert_live>);

// Wraps an existing registry without creating one, so the Python object and the other holders of
// `reg` see the same entries.
nb::object make_registry_object(core::SharedRegistry reg) {
  return make_instance<PySessionRefRegistry>(PySessionRefRegistry{std::move(reg)});
}

// Returns null, with no Python exception set, for an invalid handle, a foreign object, or when the
// type has not been created yet and so has no instances. Callers raise their own error, as
// helper_insert_live does.
core::SharedRegistry registry_of(nb::handle obj) noexcept {
  PyTypeObject* tp = g_type_cell<PySessionRefRegistry>.created.load(std::memory_order_acquire);
  if (!tp || !obj.is_valid() || !PyObject_TypeCheck(obj.ptr(), tp)) return nullptr;
  return nb::inst_ptr<PySessionRefRegistry>(obj)->reg;
}

nb::object make_registry_handle(core::SharedRegistry reg, std::optional<rt::Uuid> run_id, llm::UsageSinkHandle usage) {
  // The context variable's reader recognises these handles; it is installed before the first one exists.
  static const bool installed = [] {
    // The initialiser of a function-local static runs once, on the first call, and concurrent
    // first calls wait for it, so creating many handles does not add the reader again.
    add_context_registry_reader(&read_context_value);
    return true;
  }();
  (void)installed;
  return make_instance<PySessionRegistryHandle>(PySessionRegistryHandle{std::move(reg), run_id, std::move(usage)});
}

// Comparing the exact type is enough because the handle class cannot be subclassed. Null, foreign
// objects and a type not yet created all give null without a Python exception, so any context
// value may be passed in. The two readers below repeat this guard and have to change with it.
core::SharedRegistry registry_of_handle(PyObject* obj) noexcept {
  PyTypeObject* tp = g_type_cell<PySessionRegistryHandle>.created.load(std::memory_order_acquire);
  if (!tp || !obj || Py_TYPE(obj) != tp) return nullptr;
  return nb::inst_ptr<PySessionRegistryHandle>(nb::handle(obj))->reg;
}

// An empty result means either that the object is not a handle or that the handle was made without
// a run id; the caller cannot tell the two apart.
std::optional<rt::Uuid> run_id_of_handle(PyObject* obj) noexcept {
  PyTypeObject* tp = g_type_cell<PySessionRegistryHandle>.created.load(std::memory_order_acquire);
  if (!tp || !obj || Py_TYPE(obj) != tp) return std::nullopt;
  return nb::inst_ptr<PySessionRegistryHandle>(nb::handle(obj))->run_id;
}

// Null likewise covers both a foreign object and a handle whose sink is empty.
llm::UsageSinkHandle usage_sink_of_handle(PyObject* obj) noexcept {
  PyTypeObject* tp = g_type_cell<PySessionRegistryHandle>.created.load(std::memory_order_acquire);
  if (!tp || !obj || Py_TYPE(obj) != tp) return nullptr;
  return nb::inst_ptr<PySessionRegistryHandle>(nb::handle(obj))->usage;
}

nb::object make_registry_key_object(const core::RegistryKey& key) {
  return make_instance<PyRegistryKey>(PyRegistryKey{key});
}

// Compiles the helper on first use and serves it from the cell afterwards. The interpreter lock
// must be held, since compiling goes through the Python C API.
PyObject* run_step_helper() {
  static PyOnceCell cell;
  return cell.get_or_init(&compile_run_step_helper);
}

// Checks the class named by the payload before the actual rebuild, so that a tag resolving to
// something without `__drovik_deserialize__` gets a precise error. The payload starts with a
// 4-byte big-endian tag length followed by the tag. Only two cases are rejected here, a stopped
// interpreter and an unsuitable target; everything else goes on to deserialize_py_session_ref.
Result<std::shared_ptr<PySessionRef>, core::SessionRefError> deserialize_session_ref_checked(
    std::span<const std::uint8_t> payload) {
  auto fail = [](std::string tag, std::string message) {
    return unexpected(core::SessionRefError(
        core::SessionRefError::SerializationFailed{std::move(tag), core::GeneralError::make(std::move(message))}));
  };
  // Framing faults are reported by the rebuild itself; only a well-framed tag is resolved here.
  if (payload.size() >= 4) {
    // The bytes 0, 0, 0, 9 give len = 9, so a tag such as app.Thing needs a payload of at least 13
    // bytes. Widening to 64 bits before shifting also keeps 4 + len from wrapping at the largest
    // 32-bit length.
    const std::uint64_t len = (std::uint64_t{payload[0]} << 24) | (std::uint64_t{payload[1]} << 16) |
                              (std::uint64_t{payload[2]} << 8) | std::uint64_t{payload[3]};
    if (payload.size() >= 4 + len) {
      std::string tag(reinterpret_cast<const char*>(payload.data() + 4), static_cast<std::size_t>(len));
      // Has to precede the lock acquisition, because a thread cannot take the interpreter lock
      // once the interpreter is gone.
      if (!interpreter_alive()) return fail(tag, "the interpreter has shut down");
      GilAcquire gil;
      // The decoded string is thrown away; it only proves that the tag is valid UTF-8. If not, the
      // error is cleared and the rebuild deals with the payload.
      PyObject* check = PyUnicode_DecodeUTF8(tag.data(), static_cast<Py_ssize_t>(tag.size()), "strict");
      if (check) {
        Py_DECREF(check);
        // Splits at the last dot: app.models.Thing becomes module app.models and attribute Thing.
        // A tag without a dot skips the check.
        const auto dot = tag.rfind('.');
        if (dot != std::string::npos) {
          const std::string module_name = tag.substr(0, dot);
          const std::string attr = tag.substr(dot + 1);
          PyObject* module = PyImport_ImportModule(module_name.c_str());
          PyObject* cls = module ? PyObject_GetAttrString(module, attr.c_str()) : nullptr;
          Py_XDECREF(module);
          bool ok = false;
          if (cls && PyType_Check(cls)) {
            // Looked up on the class, so an inherited method counts too.
            PyObject* method = PyObject_GetAttrString(cls, "__drovik_deserialize__");
            ok = method && PyCallable_Check(method);
            Py_XDECREF(method);
          }
          // Recorded before the reference is dropped. It separates a name that could not be found,
          // which is left to the rebuild, from one that was found but is no class or lacks the
          // method.
          const bool resolved = cls != nullptr;
          Py_XDECREF(cls);
          if (resolved && !ok) {
            // A failed method lookup leaves an AttributeError pending, which must not linger once
            // the failure is returned as a C++ error.
            PyErr_Clear();
            return fail(tag, "`" + tag + "` is not a class that defines __drovik_deserialize__");
          }
          // A failed import or lookup is left to the rebuild, which reports it in its own words.
          PyErr_Clear();
        }
      } else {
        PyErr_Clear();
      }
    }
  }
  // Reached by short or badly framed payloads, undotted tags and failed lookups as well as by tags
  // that passed. The lock taken above has been given back by this point, as its guard ended with
  // the block.
  return deserialize_py_session_ref(payload);
}

}  // namespace drovik::py
