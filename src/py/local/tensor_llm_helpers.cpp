// Private helper of the tensor-library chat engine's tests: the logits of a forward pass sequence, so that the
// tests can hold the graph against a reference computed over the same weights.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "local/tensor_llm/llama_model.hpp"
#include "py/helper_module.hpp"

namespace drovik::py {
namespace {

namespace nb = nanobind;

// tensor_llm_logits(path, steps, context_length): loads the GGUF file and runs each list of ids of `steps` in
// turn, the first at position 0 and each next one after the positions run before (the key/value cache carries
// the earlier ones); answers the last position's logits of every step. Failures raise ValueError with the text.
std::vector<std::vector<float>> helper_tensor_llm_logits(const std::string& path,
                                                         const std::vector<std::vector<std::int32_t>>& steps,
                                                         std::size_t context_length) {
  std::vector<std::vector<float>> out;
  std::string error;
  {
    nb::gil_scoped_release released;
    auto model = drovik::local::tensor_llm::LlamaModel::load(path, context_length);
    if (!model) {
      error = model.error().text;
    } else {
      std::size_t pos = 0;
      for (const auto& ids : steps) {
        auto logits = (*model)->forward(ids, pos);
        if (!logits) {
          error = logits.error();
          break;
        }
        pos += ids.size();
        out.push_back(std::move(logits).value());
      }
    }
  }
  if (!error.empty()) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    throw nb::python_error();
  }
  return out;
}

int add_tensor_llm_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("tensor_llm_logits", &helper_tensor_llm_logits, nb::arg("path"), nb::arg("steps"),
            nb::arg("context_length"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("tensor_llm_helpers", &add_tensor_llm_helpers);

}  // namespace
}  // namespace drovik::py
