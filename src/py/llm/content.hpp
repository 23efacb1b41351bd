// The Python face of the content stores: ContentKind, ContentHandle, ContentStore and AsyncByteIter.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <array>
#include <memory>
#include <optional>

#include "llm/content/channel.hpp"
#include "llm/content/store.hpp"
#include "py/class_registry.hpp"
#include "py/enum.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct ContentKindEnum {
  static constexpr char name[] = "ContentKind";
  static constexpr const char* doc =
      "Taxonomy of multimodal content kinds.\n\n"
      "Members compare equal to their integer value; str() gives the wire name (\"image\", \"three_d_model\").";
  static constexpr std::array<const char*, 11> members{"Image",       "Audio", "Video",   "Document",
                                                       "ThreeDModel", "Cad",   "Archive", "Font",
                                                       "Code",        "Data",  "Other"};
};

struct PyContentHandle {
  llm::ContentHandle h;
};

struct PyContentStore {
  llm::ContentStoreHandle store;  // none: a Python subclass brings its own methods
};

struct ByteIterState {
  llm::BoundedReceiver<llm::ByteItem> rx;
  rt::Semaphore turn{1};  // one __anext__ at a time
  // What an __anext__ received when its awaitable was cancelled before Python saw it: the next __anext__ hands
  // it out in its place.
  std::optional<std::optional<llm::ByteItem>> given_back;
};
struct PyAsyncByteIter {
  std::shared_ptr<ByteIterState> st;
};

template <>
struct ClassInfo<PyContentHandle> : ClassInfoDefaults {
  static constexpr const char* name = "ContentHandle";
};
template <>
struct ClassInfo<PyContentStore> : ClassInfoDefaults {
  static constexpr const char* name = "ContentStore";
};
template <>
struct ClassInfo<PyAsyncByteIter> : ClassInfoDefaults {
  static constexpr const char* name = "AsyncByteIter";
};

// The shared member object of a kind (interpreter lock held). Throws nb::python_error.
nb::object content_kind_object(llm::ContentKind k);
std::optional<llm::ContentKind> content_kind_of(nb::handle obj);
// A new ContentHandle object holding a copy of `h`. Throws nb::python_error.
nb::object content_handle_object(llm::ContentHandle h);
// The record of a ContentHandle object (or subclass instance); none for anything else.
std::optional<llm::ContentHandle> content_handle_of(nb::handle obj);
// A new AsyncByteIter whose drain task starts at once. Throws nb::python_error.
nb::object async_byte_iter_object(llm::ByteStreamPtr stream);
// A new ContentStore object over `store`.
nb::object content_store_object(llm::ContentStoreHandle store);

}  // namespace drovik::py

DROVIK_PY_ENUM_CASTER(drovik::llm::ContentKind, drovik::py::ContentKindEnum)
