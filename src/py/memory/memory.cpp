// The Python classes of the memory store: Memory, the built-in backend classes, the record classes
// StoredEntry and MemoryResult, and the similarity functions. Every engine failure is raised as MemoryError.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/backend.hpp"
#include "memory/hash.hpp"
#include "memory/memory.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/embedding_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace mem = drovik::memory;

struct PyInMemoryBackend {
  std::shared_ptr<mem::InMemoryBackend> backend;
};
struct PyJsonlBackend {
  std::shared_ptr<mem::JsonlBackend> backend;
};
struct PyRetryMemoryBackend {
  std::shared_ptr<mem::RetryMemoryBackend> backend;
};
struct PyMemory {
  std::shared_ptr<mem::Memory> memory;
};
struct PyStoredEntry {
  mem::StoredEntry entry;
};
struct PyMemoryResult {
  mem::MemoryResult result;
};

template <>
struct ClassInfo<PyInMemoryBackend> : ClassInfoDefaults {
  static constexpr const char* name = "InMemoryBackend";
};
template <>
struct ClassInfo<PyJsonlBackend> : ClassInfoDefaults {
  static constexpr const char* name = "JsonlBackend";
};
template <>
struct ClassInfo<PyRetryMemoryBackend> : ClassInfoDefaults {
  static constexpr const char* name = "RetryMemoryBackend";
};
template <>
struct ClassInfo<PyMemory> : ClassInfoDefaults {
  static constexpr const char* name = "Memory";
};
template <>
struct ClassInfo<PyStoredEntry> : ClassInfoDefaults {
  static constexpr const char* name = "StoredEntry";
};
template <>
struct ClassInfo<PyMemoryResult> : ClassInfoDefaults {
  static constexpr const char* name = "MemoryResult";
};

namespace {

constexpr const char* kBackendTypeError =
    "expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, or MemoryBackend "
    "subclass";

PyErrValue memory_error_to_py(const mem::MemoryError& e) { return area_error(ExcClass::MemoryError, e.to_string()); }

std::string str_arg(nb::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr())) throw nb::type_error((std::string("argument '") + name + "' must be str").c_str());
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

std::optional<std::string> opt_str_arg(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return str_arg(v, name);
}

// An integer (or integer-index object) from 0 to 2^64 - 1; OverflowError outside that range.
std::uint64_t u64_arg(nb::handle v, const char* name) {
  if (v.is_none() || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw nb::type_error((std::string("argument '") + name + "' must be int").c_str());
  PyObject* idx = PyNumber_Index(v.ptr());
  if (!idx) throw nb::python_error();
  unsigned long long x = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return x;
}

// An integer from 0 to 2^128 - 1.
mem::u128 u128_arg(nb::handle v, const char* name) {
  if (v.is_none() || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw nb::type_error((std::string("argument '") + name + "' must be int").c_str());
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  if (PyObject_RichCompareBool(idx.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
  {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    throw nb::python_error();
  }
  nb::object bits = nb::steal(PyObject_CallMethod(idx.ptr(), "bit_length", nullptr));
  if (!bits.is_valid()) throw nb::python_error();
  if (PyLong_AsLong(bits.ptr()) > 128) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    throw nb::python_error();
  }
  nb::object lo = nb::steal(PyNumber_And(idx.ptr(), nb::int_(~0ull).ptr()));
  nb::object shift = nb::steal(PyNumber_Rshift(idx.ptr(), nb::int_(64).ptr()));
  if (!lo.is_valid() || !shift.is_valid()) throw nb::python_error();
  mem::u128 r = static_cast<mem::u128>(PyLong_AsUnsignedLongLong(shift.ptr())) << 64;
  r |= PyLong_AsUnsignedLongLong(lo.ptr());
  return r;
}

nb::object u128_to_py(mem::u128 v) {
  nb::object hi = nb::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v >> 64)));
  nb::object lo = nb::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  nb::object sh = nb::steal(PyNumber_Lshift(hi.ptr(), nb::int_(64).ptr()));
  return nb::steal(PyNumber_Or(sh.ptr(), lo.ptr()));
}

// The text quoted for an error message: double quotes, escapes for quotes, backslashes and control characters.
std::string error_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

mem::u128 simhash_hex_arg(nb::handle v, const char* name) {
  std::string s = str_arg(v, name);
  std::string_view t(s);
  bool bad = t.empty() || t == "+" || t == "-";
  std::optional<mem::u128> r;
  if (!bad) r = mem::parse_u128_hex(t);
  if (!r) throw nb::value_error(("invalid 128-bit hex SimHash: " + error_quote(s)).c_str());
  return *r;
}

// Python value -> shared backend handle.
mem::BackendHandle backend_arg(nb::handle obj) {
  if (is_instance<PyInMemoryBackend>(obj)) return nb::cast<const PyInMemoryBackend&>(obj).backend;
  if (is_instance<PyJsonlBackend>(obj)) return nb::cast<const PyJsonlBackend&>(obj).backend;
  if (is_instance<PyRetryMemoryBackend>(obj)) return nb::cast<const PyRetryMemoryBackend&>(obj).backend;
  throw nb::type_error(kBackendTypeError);
}

Json json_arg(nb::handle v) {
  if (v.is_none()) return Json();
  return py_to_json(v);
}

// The text cut to at most `n` bytes on a character boundary, with "..." when cut.
std::string preview(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "...";
}

// The caller's loop is recorded for the whole operation, so that a Python-coded embedding model or backend
// is called back on it.
template <class T, class ToPy>
nb::object awaitable(rt::Task<T> body, ToPy to_py) {
  SharedLocals locals = locals_or_throw();
  auto wrapped = with_task_locals(locals, std::move(body));
  return future_or_throw(future_into_py(std::move(locals), std::move(wrapped), std::move(to_py)));
}

template <class F>
PyOutcome guarded(F f) {
  try {
    return PyRef::steal(f().release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

// ---- backends ----------------------------------------------------------------------------------------------

void define_in_memory(nb_class_t<PyInMemoryBackend>& cls) {
  cls.def("__init__", [](PyInMemoryBackend* self) { new (self) PyInMemoryBackend{std::make_shared<mem::InMemoryBackend>()}; });
  cls.def("__repr__", [](const PyInMemoryBackend&) { return "InMemoryBackend()"; });
}
constexpr ClassDef<PyInMemoryBackend> kInMemoryDef{
    .doc = DROVIK_DOC("InMemoryBackend()", "A process-local storage backend for Memory; nothing is persisted."),
    .subclassable = false,
    .define = &define_in_memory};

rt::Task<mem::MemResult<std::shared_ptr<mem::JsonlBackend>>> open_jsonl(std::string path) {
  auto t = mem::JsonlBackend::open(std::move(path));
  co_return co_await std::move(t);
}

void define_jsonl(nb_class_t<PyJsonlBackend>& cls) {
  cls.def_static(
      "create",
      [](nb::handle path) {
        std::string p = str_arg(path, "path");
        return awaitable(open_jsonl(std::move(p)), [](mem::MemResult<std::shared_ptr<mem::JsonlBackend>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return guarded([&] { return make_instance<PyJsonlBackend>(PyJsonlBackend{std::move(*r)}); });
        });
      },
      nb::arg("path").none(),
      DROVIK_DOC("create(path)",
                 "Create a new JSONL backend at the given file path.\n\n"
                 "path: the path of the JSONL file. Existing entries are loaded; a missing file comes into being "
                 "with the first write. The file is created readable by its owner only, and rewrites replace it "
                 "atomically."));
  cls.def("__repr__", [](const PyJsonlBackend&) { return "JsonlBackend(...)"; });
}
constexpr ClassDef<PyJsonlBackend> kJsonlDef{
    .doc = "A JSONL file-backed storage backend for Memory. Made by the awaitable JsonlBackend.create(path).",
    .subclassable = false,
    .define = &define_jsonl};

void define_retry(nb_class_t<PyRetryMemoryBackend>& cls) {
  cls.def(
      "__init__",
      [](PyRetryMemoryBackend* self, nb::handle backend, nb::handle config) {
        mem::BackendHandle inner = backend_arg(backend);
        llm::RetryConfig cfg = read_retry_config(config, "config").value_or(llm::RetryConfig{});
        new (self) PyRetryMemoryBackend{std::make_shared<mem::RetryMemoryBackend>(std::move(inner), cfg)};
      },
      nb::arg("backend").none(), nb::arg("config").none() = nb::none());
  cls.def("__repr__", [](const PyRetryMemoryBackend&) { return "RetryMemoryBackend(...)"; });
}
constexpr ClassDef<PyRetryMemoryBackend> kRetryDef{
    .doc = DROVIK_DOC("RetryMemoryBackend(backend, config=None)",
                      "Wraps a memory backend and re-issues a failed operation after a growing pause "
                      "(RetryConfig: max_retries, initial_delay_ms, max_delay_ms)."),
    .subclassable = false,
    .define = &define_retry};

// ---- records -----------------------------------------------------------------------------------------------

void define_stored_entry(nb_class_t<PyStoredEntry>& cls) {
  cls.def(
      "__init__",
      [](PyStoredEntry* self, nb::handle id, nb::handle text, nb::handle text_simhash, nb::handle elid,
         nb::handle simhash_hex, nb::handle bands, nb::handle metadata) {
        mem::StoredEntry e;
        e.id = str_arg(id, "id");
        e.text = str_arg(text, "text");
        e.text_simhash = u64_arg(text_simhash, "text_simhash");
        e.elid = opt_str_arg(elid, "elid");
        e.simhash_hex = opt_str_arg(simhash_hex, "simhash_hex");
        if (!bands.is_none()) {
          if (PyUnicode_Check(bands.ptr()) || !PySequence_Check(bands.ptr()))
            throw nb::type_error("argument 'bands' must be a sequence of str");
          for (nb::handle b : nb::borrow<nb::sequence>(bands)) e.bands.push_back(str_arg(b, "bands"));
        }
        e.metadata = json_arg(metadata);
        new (self) PyStoredEntry{std::move(e)};
      },
      nb::kw_only(), nb::arg("id").none(), nb::arg("text").none(), nb::arg("text_simhash").none() = nb::int_(0),
      nb::arg("elid").none() = nb::none(), nb::arg("simhash_hex").none() = nb::none(),
      nb::arg("bands").none() = nb::none(), nb::arg("metadata").none() = nb::none());
  cls.def_prop_ro("id", [](const PyStoredEntry& s) { return s.entry.id; }, "Unique identifier for this entry.");
  cls.def_prop_ro("text", [](const PyStoredEntry& s) { return s.entry.text; }, "The original text content.");
  cls.def_prop_ro("elid", [](const PyStoredEntry& s) -> nb::object {
    return s.entry.elid ? nb::object(nb::str(s.entry.elid->c_str())) : nb::none();
  }, "ELID-encoded embedding string (None when running in local-only mode).");
  cls.def_prop_ro("simhash_hex", [](const PyStoredEntry& s) -> nb::object {
    return s.entry.simhash_hex ? nb::object(nb::str(s.entry.simhash_hex->c_str())) : nb::none();
  }, "128-bit `SimHash` of the embedding, as a 32-char hex string.");
  cls.def_prop_ro("text_simhash", [](const PyStoredEntry& s) {
    return nb::steal(PyLong_FromUnsignedLongLong(s.entry.text_simhash));
  }, "String-level `SimHash` of the raw text (always available, for local search).");
  cls.def_prop_ro("bands", [](const PyStoredEntry& s) {
    nb::list l;
    for (const auto& b : s.entry.bands) l.append(nb::str(b.data(), b.size()));
    return l;
  }, "LSH band strings derived from the embedding `SimHash`.");
  cls.def_prop_ro("metadata", [](const PyStoredEntry& s) { return json_to_py_object(s.entry.metadata); },
                  "Arbitrary user metadata (returned as a Python dict / value).");
  cls.def("__repr__", [](const PyStoredEntry& s) {
    return "StoredEntry(id='" + s.entry.id + "', text='" + preview(s.entry.text, 40) +
           "', text_simhash=" + std::to_string(s.entry.text_simhash) + ", bands=" + std::to_string(s.entry.bands.size()) +
           " entries)";
  });
}
constexpr ClassDef<PyStoredEntry> kStoredEntryDef{
    .doc = DROVIK_DOC("StoredEntry(*, id, text, text_simhash=0, elid=None, simhash_hex=None, bands=..., metadata=None)",
                      "An entry as persisted in a backend, including the locality identifier and the band data: the "
                      "shape that all MemoryBackend implementations store.\n\n"
                      "    StoredEntry(id=\"doc1\", text=\"Paris is the capital of France\", text_simhash=3735928559,\n"
                      "                bands=[\"b0:0001\", \"b1:002a\"], metadata={\"category\": \"geo\"})"),
    .subclassable = false,
    .define = &define_stored_entry};

void define_memory_result(nb_class_t<PyMemoryResult>& cls) {
  cls.def_prop_ro("id", [](const PyMemoryResult& r) { return r.result.id; }, "The entry's unique identifier.");
  cls.def_prop_ro("text", [](const PyMemoryResult& r) { return r.result.text; }, "The original text content.");
  cls.def_prop_ro("score", [](const PyMemoryResult& r) { return r.result.score; },
                  "Similarity score in [0.0, 1.0], higher means more similar.");
  cls.def_prop_ro("metadata", [](const PyMemoryResult& r) { return json_to_py_object(r.result.metadata); },
                  "Arbitrary user metadata (returned as a Python dict/value).");
  cls.def("__repr__", [](const PyMemoryResult& r) {
    char score[64];
    std::snprintf(score, sizeof score, "%.4f", r.result.score);
    return "MemoryResult(id='" + r.result.id + "', score=" + score + ", text='" + preview(r.result.text, 50) + "')";
  });
}
constexpr ClassDef<PyMemoryResult> kMemoryResultDef{
    .doc = "One hit of a memory search: id, text, score and metadata.", .subclassable = false,
    .define = &define_memory_result};

// ---- Memory ------------------------------------------------------------------------------------------------

PyOutcome results_outcome(mem::MemResult<std::vector<mem::MemoryResult>>&& r) {
  if (!r) return unexpected(memory_error_to_py(r.error()));
  return guarded([&] {
    nb::list out;
    for (auto& h : *r) out.append(make_instance<PyMemoryResult>(PyMemoryResult{std::move(h)}));
    return nb::object(out);
  });
}

std::optional<Json> filter_arg(nb::handle f) {
  if (f.is_none()) return std::nullopt;
  return py_to_json(f);
}

std::shared_ptr<mem::Memory> memory_of(nb::handle self) { return nb::cast<const PyMemory&>(self).memory; }

void define_memory(nb_class_t<PyMemory>& cls) {
  cls.def(
      "__init__",
      [](PyMemory* self, nb::handle embedder, nb::handle backend) {
        if (!is_embedding_model(embedder)) throw nb::type_error("argument 'embedder' must be EmbeddingModel");
        auto model = shared_embedding_model(embedder);
        mem::BackendHandle b = backend_arg(backend);
        new (self) PyMemory{mem::Memory::create(std::move(model), std::move(b))};
      },
      nb::arg("embedder").none(), nb::arg("backend").none());
  cls.def_static(
      "local",
      [](nb::handle backend) {
        return make_instance<PyMemory>(PyMemory{mem::Memory::local(backend_arg(backend))});
      },
      nb::arg("backend").none(),
      DROVIK_DOC("local(backend)", "A Memory without embedding model: only search_local() is available; search() raises."));
  cls.def(
      "add",
      [](nb::handle self, nb::handle id, nb::handle text, nb::handle metadata) {
        mem::MemoryEntry e{str_arg(id, "id"), str_arg(text, "text"), json_arg(metadata)};
        std::vector<mem::MemoryEntry> entries;
        entries.push_back(std::move(e));
        return awaitable(memory_of(self)->add(std::move(entries)), [](mem::MemResult<std::vector<std::string>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          std::string id = r->empty() ? std::string() : r->front();
          return guarded([&] { return nb::object(nb::str(id.data(), id.size())); });
        });
      },
      nb::arg("id").none(), nb::arg("text").none(), nb::arg("metadata").none() = nb::none(),
      DROVIK_DOC("add($self, id, text, metadata=None)",
                 "Store one text (awaitable of its id). An empty id makes a UUID; the id of the stored document "
                 "is returned."));
  cls.def(
      "add_many",
      [](nb::handle self, nb::handle entries) {
        if (PyUnicode_Check(entries.ptr()) || !PySequence_Check(entries.ptr()))
          throw nb::type_error("argument 'entries' must be a sequence of dict");
        std::vector<mem::MemoryEntry> list;
        for (nb::handle item : nb::borrow<nb::sequence>(entries)) {
          if (!PyDict_Check(item.ptr())) throw nb::type_error("each entry must be a dict");
          PyObject* text = PyDict_GetItemString(item.ptr(), "text");
          if (!text) throw nb::type_error("each entry must have a 'text' key");
          mem::MemoryEntry e;
          e.text = str_arg(text, "text");
          if (PyObject* id = PyDict_GetItemString(item.ptr(), "id")) e.id = str_arg(id, "id");
          if (PyObject* md = PyDict_GetItemString(item.ptr(), "metadata")) e.metadata = json_arg(md);
          list.push_back(std::move(e));
        }
        return awaitable(memory_of(self)->add(std::move(list)), [](mem::MemResult<std::vector<std::string>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return guarded([&] {
            nb::list out;
            for (const auto& id : *r) out.append(nb::str(id.data(), id.size()));
            return nb::object(out);
          });
        });
      },
      nb::arg("entries").none(),
      DROVIK_DOC("add_many($self, entries)",
                 "Store several texts (awaitable of their ids, in order). Each entry is a dict with \"text\", an "
                 "optional \"id\" (a UUID is made when missing) and optional \"metadata\"."));
  cls.def(
      "search",
      [](nb::handle self, nb::handle query, nb::handle limit, nb::handle filter) {
        std::string q = str_arg(query, "query");
        std::uint64_t n = u64_arg(limit, "limit");
        return awaitable(memory_of(self)->search(std::move(q), n, filter_arg(filter)), &results_outcome);
      },
      nb::arg("query").none(), nb::arg("limit").none() = nb::int_(5), nb::arg("metadata_filter").none() = nb::none(),
      DROVIK_DOC("search($self, query, limit=5, metadata_filter=None)",
                 "Semantic search by embedding (awaitable of a list of MemoryResult, best first); needs an embedding "
                 "model. The default limit is 5. metadata_filter keeps only entries whose metadata is a superset of "
                 "the filter: {\"category\": \"news\"} matches entries that have at least that pair."));
  cls.def(
      "search_local",
      [](nb::handle self, nb::handle query, nb::handle limit, nb::handle filter) {
        std::string q = str_arg(query, "query");
        std::uint64_t n = u64_arg(limit, "limit");
        return awaitable(memory_of(self)->search_local(std::move(q), n, filter_arg(filter)), &results_outcome);
      },
      nb::arg("query").none(), nb::arg("limit").none() = nb::int_(5), nb::arg("metadata_filter").none() = nb::none(),
      DROVIK_DOC("search_local($self, query, limit=5, metadata_filter=None)",
                 "Search by string-level SimHash (awaitable of a list of MemoryResult); works in both modes."));
  cls.def(
      "get",
      [](nb::handle self, nb::handle id) {
        return awaitable(memory_of(self)->get(str_arg(id, "id")), [](mem::MemResult<std::optional<mem::StoredEntry>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          if (!*r) return PyRef::borrow(Py_None);
          return guarded([&] {
            nb::dict d;
            d["id"] = nb::str((*r)->id.data(), (*r)->id.size());
            d["text"] = nb::str((*r)->text.data(), (*r)->text.size());
            d["metadata"] = json_to_py_object((*r)->metadata);
            return nb::object(d);
          });
        });
      },
      nb::arg("id").none(), DROVIK_DOC("get($self, id)", "The stored document as a dict (id, text, metadata), or None (awaitable)."));
  cls.def(
      "delete",
      [](nb::handle self, nb::handle id) {
        return awaitable(memory_of(self)->remove(str_arg(id, "id")), [](mem::MemResult<bool>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return PyRef::borrow(*r ? Py_True : Py_False);
        });
      },
      nb::arg("id").none(), DROVIK_DOC("delete($self, id)", "Remove a document; awaitable of whether it existed."));
  cls.def(
      "count",
      [](nb::handle self) {
        return awaitable(memory_of(self)->len(), [](mem::MemResult<std::uint64_t>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return guarded([&] { return nb::steal(PyLong_FromUnsignedLongLong(*r)); });
        });
      },
      DROVIK_DOC("count($self)", "The number of stored documents (awaitable)."));
  cls.def("__repr__", [](const PyMemory&) { return "Memory(...)"; });
}
constexpr ClassDef<PyMemory> kMemoryDef{
    .doc = DROVIK_DOC("Memory(embedder, backend)",
                      "A memory store. Made with an embedding model it offers search() (semantic) and search_local() "
                      "(SimHash); Memory.local(backend) offers only search_local().\n\n"
                      "    memory = Memory(embedder, InMemoryBackend())\n"
                      "    await memory.add(\"doc1\", \"Paris is the capital of France\")\n"
                      "    hits = await memory.search(\"capital of France\", limit=5)"),
    .subclassable = false,
    .define = &define_memory};

// ---- similarity functions ----------------------------------------------------------------------------------

int add_text_similarity(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle a, nb::handle b) {
        std::uint64_t x = u64_arg(a, "a");
        std::uint64_t y = u64_arg(b, "b");
        return mem::hamming_similarity64(x, y);
      },
      nb::arg("a").none(), nb::arg("b").none(),
      DROVIK_DOC("compute_text_simhash_similarity(a, b)",
                 "Similarity of two 64-bit text SimHashes, 1.0 meaning identical."));
}

int add_embedding_similarity(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle a, nb::handle b) {
        mem::u128 x = simhash_hex_arg(a, "a");
        mem::u128 y = simhash_hex_arg(b, "b");
        return mem::hamming_similarity128(x, y);
      },
      nb::arg("a").none(), nb::arg("b").none(),
      DROVIK_DOC("compute_embedding_simhash_similarity(a, b)",
                 "Similarity of two 128-bit embedding SimHashes, each a 32-character hexadecimal string as in "
                 "StoredEntry.simhash_hex. Raises ValueError for an invalid one."));
}

int add_elid_similarity(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle a, nb::handle b) {
        std::string x = str_arg(a, "a");
        std::string y = str_arg(b, "b");
        auto r = mem::elid_similarity(x, y);
        if (!r) throw_py_err(memory_error_to_py(mem::MemoryError::elid(r.error().text)));
        return *r;
      },
      nb::arg("a").none(), nb::arg("b").none(),
      DROVIK_DOC("compute_elid_similarity(a, b)",
                 "Decodes two ELIDs and normalises the Hamming distance of their 128-bit payloads into [0.0, 1.0]. "
                 "Raises MemoryError for a string that is not a valid ELID of the 128-bit profile."));
}

int add_simhash_from_hex(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name, [](nb::handle h) { return u128_to_py(simhash_hex_arg(h, "hex_str")); }, nb::arg("hex_str").none(),
      DROVIK_DOC("simhash_from_hex(hex_str)",
                 "The 128-bit SimHash of a hexadecimal text as an int (Python integers keep the full 128 bits). "
                 "Raises ValueError for an invalid text."));
}

int add_simhash_to_hex(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle v) {
        std::string s = mem::u128_hex(u128_arg(v, "value"));
        return nb::str(s.data(), s.size());
      },
      nb::arg("value").none(),
      DROVIK_DOC("simhash_to_hex(value)",
                 "A 128-bit SimHash as a zero-padded 32-character lower-case string. Raises OverflowError for a "
                 "value beyond 128 bits."));
}

}  // namespace

DROVIK_PY_CLASS(PyMemory, kMemoryDef);
DROVIK_PY_CLASS(PyInMemoryBackend, kInMemoryDef);
DROVIK_PY_CLASS(PyJsonlBackend, kJsonlDef);
DROVIK_PY_CLASS(PyRetryMemoryBackend, kRetryDef);
DROVIK_PY_CLASS(PyMemoryResult, kMemoryResultDef);
DROVIK_PY_CLASS(PyStoredEntry, kStoredEntryDef);
DROVIK_MODULE_ITEM("compute_text_simhash_similarity", &add_text_similarity);
DROVIK_MODULE_ITEM("compute_embedding_simhash_similarity", &add_embedding_similarity);
DROVIK_MODULE_ITEM("compute_elid_similarity", &add_elid_similarity);
DROVIK_MODULE_ITEM("simhash_from_hex", &add_simhash_from_hex);
DROVIK_MODULE_ITEM("simhash_to_hex", &add_simhash_to_hex);

}  // namespace drovik::py
