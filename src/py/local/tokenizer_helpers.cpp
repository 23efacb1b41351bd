// Private test entry point of the tokenizer.json reader (helper module).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>
#include <vector>

#include "local/tokenizer/tokenizer.hpp"
#include "py/gil.hpp"
#include "py/helper_module.hpp"

namespace drovik::py {
namespace {

namespace nb = nanobind;

// tokenizer_encode(path, texts): [(ids, type_ids, attention_mask)] of the batch; a file that cannot be read
// raises ValueError with the reader's message. The interpreter lock is released while encoding.
nb::list helper_tokenizer_encode(const std::string& path, const std::vector<std::string>& texts) {
  std::vector<drovik::local::tok::Encoding> encoded;
  std::string error;
  {
    nb::gil_scoped_release released;
    auto t = drovik::local::tok::Tokenizer::from_file(path);
    if (t) encoded = t->encode_batch(texts);
    else error = t.error().message;
  }
  if (!error.empty()) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    throw nb::python_error();
  }
  nb::list out;
  for (auto& e : encoded) {
    std::vector<unsigned> mask(e.attention_mask.begin(), e.attention_mask.end());
    out.append(nb::make_tuple(e.ids, e.type_ids, mask));
  }
  return out;
}

int add_tokenizer_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("tokenizer_encode", &helper_tokenizer_encode, nb::arg("path"), nb::arg("texts"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("tokenizer_helpers", &add_tokenizer_helpers);

}  // namespace
}  // namespace drovik::py
