// Private test entry point of the tokenizer.json reader (helper module).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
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
  // Both variables are declared outside the inner block so that they outlive it: the block fills
  // one or the other without touching Python, and the code after it, holding the lock again,
  // builds the list or the exception.
  std::vector<drovik::local::tok::Encoding> encoded;
  std::string error;
  {
    nb::gil_scoped_release released;
    auto t = drovik::local::tok::Tokenizer::from_file(path);
    if (!t) {
      error = t.error().message;
    } else if (auto e = t->encode_batch(texts)) {
      encoded = std::move(*e);
    } else {
      error = e.error().message;
    }
  }
  // Setting a Python error needs the interpreter lock, so the message is carried out of the block
  // as a plain string and an empty string stands for success.
  if (!error.empty()) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    throw nb::python_error();
  }
  nb::list out;
  for (auto& e : encoded) {
    // The mask is copied into a vector of `unsigned`, which the included vector caster turns into
    // a Python list of ints whatever the element type of the encoding's own mask.
    std::vector<unsigned> mask(e.attention_mask.begin(), e.attention_mask.end());
    out.append(nb::make_tuple(e.ids, e.type_ids, mask));
  }
  return out;
}

// The reader of the file, or ValueError with its message.
drovik::local::tok::Tokenizer load(const std::string& path) {
  // The optional lets the tokenizer be built inside the released block and used after it. Whether
  // it holds a value, not the text of `error`, decides between the return and the ValueError.
  std::optional<drovik::local::tok::Tokenizer> t;
  std::string error;
  {
    nb::gil_scoped_release released;
    auto r = drovik::local::tok::Tokenizer::from_file(path);
    if (r) t = std::move(*r);
    else error = r.error().message;
  }
  if (!t) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    throw nb::python_error();
  }
  // `*t` names an object inside a local optional, so without the move the return would copy the
  // tokenizer.
  return std::move(*t);
}

// tokenizer_ids(path, texts, add_special_tokens, match_special): the ids of each text, unpadded.
std::vector<std::vector<std::uint32_t>> helper_tokenizer_ids(const std::string& path,
                                                             const std::vector<std::string>& texts,
                                                             bool add_special_tokens, bool match_special) {
  // load() releases and retakes the lock itself and may raise, so it has to run before this
  // function's own release.
  drovik::local::tok::Tokenizer t = load(path);
  std::vector<std::vector<std::uint32_t>> out;
  std::string error;
  {
    nb::gil_scoped_release released;
    for (const std::string& text : texts) {
      // With `match_special` false each text goes through encode_plain and the value of
      // `add_special_tokens` has no effect.
      if (!match_special) {
        auto ids = t.encode_plain(text, false);
        if (!ids) {
          error = ids.error().message;
          // The first text that fails ends the loop. The ids collected so far are dropped, because
          // the call then raises and returns no partial list.
          break;
        }
        out.push_back(std::move(*ids));
      } else if (auto e = t.encode(text, add_special_tokens)) {
        out.push_back(std::move(e->ids));
      } else {
        error = e.error().message;
        break;
      }
    }
  }
  if (!error.empty()) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    throw nb::python_error();
  }
  return out;
}

// tokenizer_decode(path, batches, skip_special): the text of each list of ids.
std::vector<std::string> helper_tokenizer_decode(const std::string& path,
                                                 const std::vector<std::vector<std::uint32_t>>& batches,
                                                 bool skip_special) {
  drovik::local::tok::Tokenizer t = load(path);
  // The lock stays released until the function returns, which works because the loop handles C++
  // values only. The result becomes a Python list after the guard has taken the lock back.
  nb::gil_scoped_release released;
  std::vector<std::string> out;
  for (const auto& ids : batches) out.push_back(t.decode(ids, skip_special));
  return out;
}

// tokenizer_token_to_id(path, tokens): the id of each token text, None when unknown.
std::vector<std::optional<std::uint32_t>> helper_tokenizer_token_to_id(const std::string& path,
                                                                       const std::vector<std::string>& tokens) {
  drovik::local::tok::Tokenizer t = load(path);
  std::vector<std::optional<std::uint32_t>> out;
  // One entry per token in the order given, duplicates included, so a caller can match results to
  // tokens by position.
  for (const std::string& tok : tokens) out.push_back(t.token_to_id(tok));
  return out;
}

// The capsule's name acts as its type tag. PyCapsule_GetPointer compares it, so a capsule made
// elsewhere under another name raises an error and is not read as a tokenizer. The string must
// outlive the capsules, which a literal does.
constexpr const char* kLoadedName = "drovik.loaded_tokenizer";

// tokenizer_load(path): a handle on the read file for tokenizer_encode_loaded (so that a benchmark times the
// encoding alone).
nb::capsule helper_tokenizer_load(const std::string& path) {
  // The capsule owns this heap object, and its cleanup function deletes the tokenizer when the
  // Python handle is collected.
  auto* t = new drovik::local::tok::Tokenizer(load(path));
  return nb::capsule(t, kLoadedName, [](void* p) noexcept { delete static_cast<drovik::local::tok::Tokenizer*>(p); });
}

// tokenizer_encode_loaded(handle, texts): the ids of each text of the batch, through encode_batch.
std::vector<std::vector<std::uint32_t>> helper_tokenizer_encode_loaded(nb::capsule handle,
                                                                       const std::vector<std::string>& texts) {
  void* p = PyCapsule_GetPointer(handle.ptr(), kLoadedName);
  // PyCapsule_GetPointer has already set the Python error when it returns null, so python_error
  // only has to pick it up.
  if (!p) throw nb::python_error();
  // The tokenizer still belongs to the capsule. The by-value `handle` parameter holds a reference
  // for the whole call, so another thread dropping its handle while the lock is released cannot
  // free it.
  const auto& t = *static_cast<const drovik::local::tok::Tokenizer*>(p);
  std::vector<drovik::local::tok::Encoding> encoded;
  std::string error;
  {
    nb::gil_scoped_release released;
    if (auto e = t.encode_batch(texts)) encoded = std::move(*e);
    else error = e.error().message;
  }
  if (!error.empty()) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    throw nb::python_error();
  }
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(encoded.size());
  for (auto& e : encoded) out.push_back(std::move(e.ids));
  return out;
}

int add_tokenizer_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    // `m` is borrowed: the module object takes its own reference and drops it at the end, leaving
    // the caller's count unchanged.
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("tokenizer_encode", &helper_tokenizer_encode, nb::arg("path"), nb::arg("texts"));
    // With both defaults a call that gives only `path` and `texts` takes the encode() branch with
    // special tokens added.
    mod.def("tokenizer_ids", &helper_tokenizer_ids, nb::arg("path"), nb::arg("texts"),
            nb::arg("add_special_tokens") = true, nb::arg("match_special") = true);
    mod.def("tokenizer_decode", &helper_tokenizer_decode, nb::arg("path"), nb::arg("batches"),
            nb::arg("skip_special") = true);
    mod.def("tokenizer_load", &helper_tokenizer_load, nb::arg("path"));
    mod.def("tokenizer_encode_loaded", &helper_tokenizer_encode_loaded, nb::arg("handle"), nb::arg("texts"));
    mod.def("tokenizer_token_to_id", &helper_tokenizer_token_to_id, nb::arg("path"), nb::arg("tokens"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("tokenizer_helpers", &add_tokenizer_helpers);

}  // namespace
}  // namespace drovik::py
