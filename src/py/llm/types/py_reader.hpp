// Reading model records straight from Python values, with the record reader's error texts.
//
// A record is a mapping (a dict, any collections.abc.Mapping, or a dataclass instance read through its declared
// fields): keys must be str ("dict keys must have type str"), unknown keys are skipped, missing required fields
// are reported in declared order ("missing field `name`"). Lists are any sequence (not a str) or a set. A Python
// exception raised while the object is read is carried in the decode error (its text), and cleared.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

namespace drovik::py::llmtypes {

namespace nb = nanobind;
using llm::Decoded;
using llm::DecodeError;
using llm::DecodeStatus;

// The pending Python exception as a decode error (cleared).
DecodeError fetched_error();

bool py_is_mapping(nb::handle v);
bool py_is_sequence_like(nb::handle v);  // a sequence other than str/bytes, or a set

using PyFieldReader = std::function<DecodeStatus(std::size_t field, nb::handle value)>;
// `record` is the record's name for the invalid-type expectation ("struct TokenUsage").
DecodeStatus py_read_record(nb::handle v, std::string_view record, std::span<const llm::FieldSpec> fields,
                            const PyFieldReader& on_field);

// The items of a list field, as new references.
Decoded<std::vector<nb::object>> py_list_items(nb::handle v);

template <class T, class F>
Decoded<std::vector<T>> py_read_list(nb::handle v, F&& read_one) {
  auto items = py_list_items(v);
  if (!items) return drovik::unexpected(std::move(items).error());
  std::vector<T> out;
  out.reserve(items->size());
  for (const nb::object& it : *items) {
    Decoded<T> r = read_one(nb::handle(it));
    if (!r) return drovik::unexpected(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

Decoded<std::string> py_read_str(nb::handle v);
Decoded<std::optional<std::string>> py_read_opt_str(nb::handle v);
// An int (bool counts) in 0..max; a float or other object fails with the interpreter's TypeError text, an
// integer out of range with "out of range integral type conversion attempted".
Decoded<std::uint64_t> py_read_unsigned(nb::handle v, std::uint64_t max);
Decoded<std::optional<std::uint64_t>> py_read_opt_u64(nb::handle v);
Decoded<double> py_read_f64(nb::handle v);
Decoded<std::optional<double>> py_read_opt_f64(nb::handle v);
bool py_truth(nb::handle v, DecodeError& err, bool& ok);
// Any value by the reader's JSON rules: None, bool, int (outside both 64-bit ranges: "JSON number out of range"),
// float (non-finite becomes null), str, sequences and sets as arrays, mappings and dataclasses as objects (str
// keys); anything else "unsupported type <type>". Nesting is bounded.
Decoded<drovik::Json> py_read_json(nb::handle v);

}  // namespace drovik::py::llmtypes
