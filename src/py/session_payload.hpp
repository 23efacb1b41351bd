// Live Python objects that a snapshot can carry as bytes.
//
// A class opts in with `__drovik_serialize__(self) -> bytes` and `__drovik_deserialize__(cls, data)`. The
// serialised payload is: the type tag's byte length L (unsigned 32-bit, big-endian), the tag's UTF-8 bytes, then
// the bytes that `__drovik_serialize__` returned. The tag is `<type.__module__>.<type.__qualname__>`, each part
// "<unknown>" when it cannot be read as text.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/session_ref.hpp"
#include "py/gil.hpp"

namespace drovik::py {

// A process-wide copy of `tag`; the same text always yields the same stored copy, kept for the process.
std::string_view intern_type_tag(std::string_view tag);

// The type tag of `obj`'s class (interpreter lock held).
std::string type_tag_of(PyObject* obj);

// A Python object together with its type tag and the bytes it serialised itself to when it was stored.
class PySessionRef final : public core::SessionRefSerializable {
 public:
  PySessionRef(std::vector<std::uint8_t> payload, PyRef object, std::string_view interned_tag)
      : payload_(std::move(payload)), object_(std::move(object)), tag_(interned_tag) {}

  // The serialised payload; calls no Python code.
  Result<std::vector<std::uint8_t>, core::SessionRefError> serialize() const override;
  std::string drovik_type_tag() const override { return std::string(tag_); }

  PyObject* object() const noexcept { return object_.get(); }  // borrowed
  const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }
  std::string_view tag() const noexcept { return tag_; }

 private:
  std::vector<std::uint8_t> payload_;
  PyRef object_;
  std::string_view tag_;
};

// Builds the payload layout from a tag and the object's bytes; nothing when the tag is too long.
std::optional<std::vector<std::uint8_t>> encode_session_ref_payload(std::string_view tag,
                                                                    std::span<const std::uint8_t> data);

// Calls `obj.__drovik_serialize__()` and wraps the object (interpreter lock held). nullptr with the Python error
// set: the method's own exception, or TypeError "__drovik_serialize__ on <tag> must return bytes, got <type>".
std::shared_ptr<PySessionRef> serialize_py_session_ref(PyObject* obj);

// Rebuilds the object from a serialised payload: imports the tag's module, finds the class, calls its
// `__drovik_deserialize__` with the bytes after the tag. Takes the interpreter lock itself. Failures are the
// registry's serialisation error (type tag and message).
Result<std::shared_ptr<PySessionRef>, core::SessionRefError> deserialize_py_session_ref(
    std::span<const std::uint8_t> bytes);

// Copies a bytes-like result: bytes and bytearray (and subclasses), or any sequence of integers 0..255 that is
// not a str. False (no Python error left pending) when `value` is none of these.
bool copy_bytes_like(PyObject* value, std::vector<std::uint8_t>& out);

}  // namespace drovik::py
