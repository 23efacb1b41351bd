// Byte conversions shared by the content-store classes and their Python callbacks (interpreter lock held).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

namespace drovik::py {

// A new bytes object. Throws nb::python_error.
nanobind::object bytes_of(std::string_view data);
// The bytes of bytes, a bytearray, another buffer-protocol object, or a list or tuple of integers 0 to 255;
// a str never converts. None (and no error set) for anything else.
std::optional<std::string> byte_sequence_of(nanobind::handle obj);
// Why `obj` is not a byte sequence, e.g. "'str' object cannot be converted to bytes".
std::string byte_sequence_mismatch(nanobind::handle obj);

}  // namespace drovik::py
