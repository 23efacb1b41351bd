// Conversions of owned results into Python values: lists of records into lists of new class instances (or of
// floats, for embeddings), optional records into None or an instance, optional paths into None or a
// pathlib.Path; and the copy routines that prepare such lists.
//
// Every conversion runs with the interpreter lock held, takes its input by value and releases whatever it did
// not hand to Python, on success and on failure alike. A getter copies the record list out of the borrowed
// object first, so every read gives a new list of new objects.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/class_registry.hpp"

namespace drovik::py {

// A Python list whose item i is a new instance of class T made from (moving) record i.
template <class T, class Record>
nb::list to_py_list(std::vector<Record> records) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (!list) throw nb::python_error();
  nb::list out = nb::steal<nb::list>(list);
  for (std::size_t i = 0; i < records.size(); ++i) {
    nb::object item = make_instance<T>(std::move(records[i]));
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return out;
}

// Embedding vectors: a list of lists of float, each 32-bit value widened to a double.
nb::list to_py_list(std::vector<std::vector<float>> vectors);

// None, or a new instance of class T holding the record.
template <class T, class Record>
nb::object optional_to_py(std::optional<Record> record) {
  if (!record) return nb::none();
  return make_instance<T>(std::move(*record));
}

// None, or a pathlib.Path of the path's text: its bytes as UTF-8 when valid, otherwise decoded with the
// interpreter's file-system encoding and error handler (undecodable bytes become surrogate escapes).
nb::object path_to_py(std::optional<std::filesystem::path> path);

// Owned copies of borrowed texts, in order.
std::vector<std::string> clone_string_list(std::vector<std::string_view> texts);

// The texts of a set in its iteration order; room for at least 4.
std::vector<std::string> collect_set_entries(std::unordered_set<std::string> set);

// Copies of a list of records (the tool-call lists of local inference results).
template <class Record>
std::vector<Record> clone_records(const std::vector<Record>& records) {
  std::vector<Record> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(r);
  return out;
}

}  // namespace drovik::py
