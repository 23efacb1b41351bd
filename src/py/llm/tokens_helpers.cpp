// Private test entry points of the byte-pair encodings (helper module).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "llm/tokens/bpe.hpp"
#include "py/helper_module.hpp"

namespace drovik::py {
namespace {

namespace nb = nanobind;

const drovik::llm::tokens::BpeEncoding& encoding_named(const std::string& name) {
  std::string error;
  const auto* enc = drovik::llm::tokens::get_encoding(name, &error);
  if (!enc) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    throw nb::python_error();
  }
  return *enc;
}

// bpe_split(encoding, texts, by_pattern): the pieces of each text, as bytes, by the encoding's hand-written
// splitter or (by_pattern) its compiled pattern; the interpreter lock is released while splitting.
nb::list helper_bpe_split(const std::string& name, const std::vector<std::string>& texts, bool by_pattern) {
  const auto& enc = encoding_named(name);
  std::vector<std::vector<std::string_view>> pieces;
  {
    nb::gil_scoped_release released;
    pieces.reserve(texts.size());
    for (const std::string& t : texts) pieces.push_back(enc.split(t, by_pattern));
  }
  nb::list out;
  for (const auto& list : pieces) {
    nb::list one;
    for (std::string_view p : list) one.append(nb::bytes(p.data(), p.size()));
    out.append(one);
  }
  return out;
}

bool helper_bpe_has_splitter(const std::string& name) { return encoding_named(name).has_splitter(); }

int add_tokens_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("bpe_split", &helper_bpe_split, nb::arg("encoding"), nb::arg("texts"), nb::arg("by_pattern") = false);
    mod.def("bpe_has_splitter", &helper_bpe_has_splitter, nb::arg("encoding"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("tokens_helpers", &add_tokens_helpers);

}  // namespace
}  // namespace drovik::py
