/*
 * Converts Python session objects to bytes and back. The byte form is a 4-byte big-endian tag
 * length, the tag (module and qualified name of the object's class), then the bytes its
 * `__drovik_serialize__` gave. Saving has two stages: serialize_py_session_ref calls that method
 * and keeps the result, and PySessionRef::serialize later frames it without calling Python.
 * Loading splits the frame, imports the class the tag names and calls its
 * `__drovik_deserialize__`. The first stage reports failure as a pending Python error, framing and
 * loading as a SessionRefError.
 */
#include "py/session_payload.hpp"

#include <limits>
#include <mutex>
#include <unordered_set>

#include "core/error.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace drovik::py {

namespace {

constexpr const char* kUnknown = "<unknown>";

// The text of a `str` attribute of `type`, or "<unknown>".
std::string text_attr(PyObject* type, const char* name) {
  PyObject* v = PyObject_GetAttrString(type, name);
  std::string out = kUnknown;
  if (v && PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(v, &n)) out.assign(u, static_cast<size_t>(n));
  }
  Py_XDECREF(v);
  // Also drops an error that was pending before the call, so pending_error_text fetches its
  // exception before it asks for the type name.
  PyErr_Clear();
  return out;
}

std::string session_payload_type_name_of(PyObject* obj) {
  return text_attr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
}

// "<ExceptionType>: <message>" of the pending exception, which is cleared.
std::string pending_error_text() {
  // Gives "ValueError: bad" for a ValueError with that message, just "ValueError" when the message
  // is empty, and an empty string when there is no exception.
  PyObject* exc = std::move(PyErrValue::fetch()).to_exception();
  std::string text;
  if (exc) {
    text = session_payload_type_name_of(exc);
    if (PyObject* s = PyObject_Str(exc)) {
      if (std::string u = str_utf8_shown(s); !u.empty()) text += ": " + u;
      Py_DECREF(s);
    }
    Py_DECREF(exc);
  }
  PyErr_Clear();
  return text;
}

core::SessionRefError serialization_failed(std::string tag, std::string message) {
  return core::SessionRefError::SerializationFailed{std::move(tag), core::GeneralError::make(std::move(message))};
}

bool is_sequence_abc(PyObject* value) {
  static PyOnceCell cell;
  PyObject* seq = cell.get_or_init([]() -> PyObject* {
    PyObject* mod = PyImport_ImportModule("collections.abc");
    if (!mod) return nullptr;
    PyObject* cls = PyObject_GetAttrString(mod, "Sequence");
    Py_DECREF(mod);
    return cls;
  });
  if (!seq) {
    PyErr_Clear();
    return false;
  }
  // The check can run Python code and raise; a failure counts as "not a sequence".
  int r = PyObject_IsInstance(value, seq);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

}  // namespace

// Gives a view that stays valid for the life of the process, so callers may let their own string
// go. The table is never freed and its entries never erased, and an unordered_set keeps its
// elements in place when it rehashes.
std::string_view intern_type_tag(std::string_view tag) {
  static std::mutex* mu = new std::mutex();
  static auto* table = new std::unordered_set<std::string>();
  std::lock_guard lk(*mu);
  auto it = table->find(std::string(tag));
  if (it == table->end()) it = table->emplace(tag).first;
  return *it;
}

// An instance of class Session in module app.state gives "app.state.Session", which loading splits
// again at the last dot.
std::string type_tag_of(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  return text_attr(type, "__module__") + "." + text_attr(type, "__qualname__");
}

// Tag "a.B" with the single data byte 9 gives 0 0 0 3, the three tag bytes, then 9: 8 bytes in
// all. A tag whose length does not fit in 32 bits gives nullopt.
std::optional<std::vector<std::uint8_t>> encode_session_ref_payload(std::string_view tag,
                                                                    std::span<const std::uint8_t> data) {
  if (tag.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto len = static_cast<std::uint32_t>(tag.size());
  std::vector<std::uint8_t> out;
  out.reserve(4 + tag.size() + data.size());
  out.push_back(static_cast<std::uint8_t>(len >> 24));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<std::uint8_t>, core::SessionRefError> PySessionRef::serialize() const {
  auto bytes = encode_session_ref_payload(tag_, payload_);
  if (!bytes) return unexpected(serialization_failed(std::string(tag_), "type tag longer than u32::MAX bytes"));
  return std::move(*bytes);
}

// Accepts bytes, bytearray, or a sequence of ints from 0 to 255. On false, `out` is unchanged and
// errors met on the way are cleared, so the caller sets its own.
bool copy_bytes_like(PyObject* value, std::vector<std::uint8_t>& out) {
  if (PyBytes_Check(value)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    out.assign(p, p + PyBytes_GET_SIZE(value));
    return true;
  }
  if (PyByteArray_Check(value)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
    out.assign(p, p + PyByteArray_GET_SIZE(value));
    return true;
  }
  // A str is a sequence too, and an empty one would otherwise pass as zero bytes.
  if (PyUnicode_Check(value)) return false;
  if (!PySequence_Check(value) && !is_sequence_abc(value)) return false;
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) {
    PyErr_Clear();
    return false;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(value, i);
    if (!item) {
      PyErr_Clear();
      return false;
    }
    // A non-int gives -1, and so does an int too large for long, with an OverflowError that is
    // cleared below; the one range check thus rejects both, as well as 256 or -5.
    long b = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
    Py_DECREF(item);
    if (b < 0 || b > 255) {
      PyErr_Clear();
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(b));
  }
  out = std::move(bytes);
  return true;
}

// Returns null with a Python error set, either the one the method raised or a TypeError for a
// result that is not byte data.
std::shared_ptr<PySessionRef> serialize_py_session_ref(PyObject* obj) {
  const std::string_view tag = intern_type_tag(type_tag_of(obj));
  PyObject* result = PyObject_CallMethod(obj, "__drovik_serialize__", nullptr);
  if (!result) return nullptr;
  std::vector<std::uint8_t> payload;
  const bool ok = copy_bytes_like(result, payload);
  if (!ok) {
    // The type name is read before the reference is dropped, as that may free the result.
    std::string got = session_payload_type_name_of(result);
    Py_DECREF(result);
    PyErr_Format(PyExc_TypeError, "__drovik_serialize__ on %s must return bytes, got %s", std::string(tag).c_str(),
                 got.c_str());
    return nullptr;
  }
  Py_DECREF(result);
  return std::make_shared<PySessionRef>(std::move(payload), PyRef::borrow(obj), tag);
}

Result<std::shared_ptr<PySessionRef>, core::SessionRefError> deserialize_py_session_ref(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return unexpected(serialization_failed(kUnknown, "payload too short to contain type tag prefix"));
  // Summed in 64 bits so that adding 4 cannot wrap: four 0xFF bytes give 4294967295, and the check
  // below compares with 4294967299.
  const std::uint64_t len = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                            (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
  if (bytes.size() < 4 + len) {
    return unexpected(serialization_failed(kUnknown, "payload shorter than declared type tag length"));
  }
  const auto tag_bytes = bytes.subspan(4, static_cast<size_t>(len));
  const auto data = bytes.subspan(4 + static_cast<size_t>(len));
  const std::string tag(reinterpret_cast<const char*>(tag_bytes.data()), tag_bytes.size());

  // The length checks need no Python, so the lock is taken from here on and held until the
  // function returns.
  GilAcquire gil;
  {
    // Decodes only to validate: the object is dropped and the raw bytes serve as the tag, which
    // later messages can then quote as valid UTF-8.
    PyObject* check = PyUnicode_DecodeUTF8(tag.data(), static_cast<Py_ssize_t>(tag.size()), "strict");
    if (!check) return unexpected(serialization_failed(kUnknown, pending_error_text()));
    Py_DECREF(check);
  }
  // "app.state.Session" splits into module "app.state" and attribute "Session". Without a dot the
  // module name is empty and the import below fails.
  const auto dot = tag.rfind('.');
  const std::string module_name = dot == std::string::npos ? std::string() : tag.substr(0, dot);
  const std::string attr_name = dot == std::string::npos ? tag : tag.substr(dot + 1);

  PyObject* module = PyImport_ImportModule(module_name.c_str());
  if (!module) return unexpected(serialization_failed(tag, pending_error_text()));
  PyObject* cls = PyObject_GetAttrString(module, attr_name.c_str());
  Py_DECREF(module);
  if (!cls) {
    return unexpected(serialization_failed(
        tag, "failed to resolve `" + attr_name + "` while looking up " + tag + ": " + pending_error_text()));
  }
  PyObject* arg = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                            static_cast<Py_ssize_t>(data.size()));
  // Each step runs only if the one before succeeded, so the first error is still pending when the
  // message is built. The method is looked up on the class, as no instance exists yet.
  PyObject* method = arg ? PyObject_GetAttrString(cls, "__drovik_deserialize__") : nullptr;
  PyObject* obj = method ? PyObject_CallOneArg(method, arg) : nullptr;
  Py_XDECREF(method);
  Py_XDECREF(arg);
  Py_DECREF(cls);
  if (!obj) {
    return unexpected(serialization_failed(
        tag, "__drovik_deserialize__ raised while reconstructing " + tag + ": " + pending_error_text()));
  }
  // The new reference keeps the data bytes it was loaded from and takes over the reference to
  // `obj`.
  return std::make_shared<PySessionRef>(std::vector<std::uint8_t>(data.begin(), data.end()), PyRef::steal(obj),
                                        intern_type_tag(tag));
}

}  // namespace drovik::py
