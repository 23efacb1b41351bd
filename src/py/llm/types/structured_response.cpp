// StructuredResponse: a value extracted by structured output, with the call's model, usage, cost, timing and
// metadata. Python code (an extractor written in Python, say) builds it and reads it back; it never changes.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "llm/reasoning.hpp"
#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

namespace {

// Plain storage for one extraction result. The optionals tell "not given" apart from a real value
// such as a cost of 0.0. Reasoning, citations and artifacts are not constructor arguments, so they
// stay empty on an object built from Python.
struct StructuredRecord {
  // Holds a converted JSON value rather than the caller's Python object, so later changes to that
  // object do not show up here.
  drovik::Json data;
  std::string model;
  std::optional<llm::TokenUsage> usage;
  std::optional<double> cost;
  std::optional<llm::RequestTiming> timing;
  drovik::Json metadata;  // null when not given
  std::optional<llm::ReasoningTrace> reasoning;
  std::vector<llm::Citation> citations;
  std::vector<llm::Artifact> artifacts;
};

}  // namespace

// Owns its record directly. Only read-only properties are bound, which is what keeps the value
// fixed from Python's point of view after construction.
struct PyStructuredResponse {
  StructuredRecord rec;
};
template <>
struct ClassInfo<PyStructuredResponse> : ClassInfoDefaults {
  static constexpr const char* name = "StructuredResponse";
};

namespace {

using namespace llmtypes;

// Binds a keyword-only constructor and the getters. Only data and model are required, though data
// may be None, which is stored as JSON null and read back as None.
void define_structured_response(nb_class_t<PyStructuredResponse>& cls) {
  cls.def(
      "__init__",
      [](PyStructuredResponse* self, nb::handle data, nb::handle model, nb::handle usage, nb::handle cost,
         nb::handle timing, nb::handle metadata) {
        // Everything is gathered in a local record, so an argument error leaves self
        // unconstructed. The cheap type checks come first and the JSON conversions last; a wrong
        // model type is reported before data is walked.
        StructuredRecord r;
        r.model = arg_str(model, "model");
        if (!usage.is_none()) {
          // inst_ptr does not check the type of its argument, so this test has to come before it.
          // Passing a dict, for example, raises a TypeError reading "argument 'usage': 'dict'
          // object is not an instance of 'TokenUsage'".
          if (!is_instance<PyTokenUsage>(usage)) throw_arg_mismatch("usage", usage, "TokenUsage");
          // Stores the usage value in the record instead of a pointer to the Python object, so the
          // response does not depend on that object staying alive.
          r.usage = nb::inst_ptr<PyTokenUsage>(usage)->usage;
        }
        // Integers are accepted here too: a cost of 2 is stored as 2.0. None leaves the optional
        // empty.
        r.cost = arg_opt_f64(cost, "cost");
        if (!timing.is_none()) {
          if (!is_instance<PyRequestTiming>(timing)) throw_arg_mismatch("timing", timing, "RequestTiming");
          r.timing = nb::inst_ptr<PyRequestTiming>(timing)->timing;
        }
        r.data = py_to_json(data);
        // Skipping the conversion leaves metadata as the default JSON null, which the getter turns
        // back into None.
        if (!metadata.is_none()) r.metadata = py_to_json(metadata);
        // self refers to raw storage, hence placement new with the finished record.
        new (self) PyStructuredResponse{std::move(r)};
      },
      nb::kw_only(), nb::arg("data").none(), nb::arg("model").none(), nb::arg("usage").none() = nb::none(),
      nb::arg("cost").none() = nb::none(), nb::arg("timing").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  using R = PyStructuredResponse;
  // The Python value is rebuilt from the JSON on each read, so changing a returned dict or list
  // does not alter the response, and reading a large value repeatedly costs a conversion each
  // time.
  cls.def_prop_ro("data", [](const R& r) { return json_of(r.rec.data); }, "The extracted value.");
  cls.def_prop_ro("model", [](const R& r) { return r.rec.model; }, "The model that produced the value.");
  // The optional is tested before it is dereferenced; an empty one must go to Python as None and
  // never reach token_usage_to_py.
  cls.def_prop_ro(
      "usage", [](const R& r) { return r.rec.usage ? token_usage_to_py(*r.rec.usage) : nb::none(); },
      "Token usage of the call, or None.");
  cls.def_prop_ro("cost", [](const R& r) { return r.rec.cost; }, "Cost in USD, or None.");
  cls.def_prop_ro(
      "timing", [](const R& r) { return r.rec.timing ? request_timing_to_py(*r.rec.timing) : nb::none(); },
      "Timing of the call, or None.");
  cls.def_prop_ro("metadata", [](const R& r) { return json_of(r.rec.metadata); },
                  "Provider-specific metadata (None when not given).");
  cls.def_prop_ro(
      "reasoning",
      [](const R& r) {
        return r.rec.reasoning ? make_instance<PyReasoningTrace>(PyReasoningTrace{*r.rec.reasoning}) : nb::none();
      },
      "The reasoning trace, or None.");
  cls.def_prop_ro(
      "citations",
      [](const R& r) {
        // An empty vector gives an empty list, not None, so callers can iterate without a check.
        nb::list out;
        for (const auto& c : r.rec.citations) out.append(make_instance<PyCitation>(PyCitation{c}));
        return out;
      },
      "The sources the value cites.");
  cls.def_prop_ro(
      "artifacts",
      [](const R& r) {
        nb::list out;
        for (const auto& a : r.rec.artifacts) out.append(artifact_to_py(a));
        return out;
      },
      "Artifacts that came with the value.");
  cls.def("__repr__", [](const R& r) { return "StructuredResponse(model=" + debug_quoted(r.rec.model) + ")"; });
}

constexpr ClassDef<PyStructuredResponse> kStructuredResponseDef{
    .doc = DROVIK_DOC("StructuredResponse(*, data, model, usage=None, cost=None, timing=None, metadata=None)",
                      "The result of a structured-output extraction: the extracted value plus the model, usage, "
                      "cost, timing and metadata of the call."),
    .define = &define_structured_response,
};

}  // namespace

DROVIK_PY_CLASS(PyStructuredResponse, kStructuredResponseDef);

namespace {

constexpr StubTypeFn kStructuredResponseOptStr = &stub_optional<stub_str>;
// Shared by the constructor parameters and the getters, so the stub type accepted for usage and
// the one returned cannot drift apart.
constexpr StubTypeFn kUsageT = &stub_optional<&stub_class_type<PyTokenUsage>>;
constexpr StubTypeFn kTimingT = &stub_optional<&stub_class_type<PyRequestTiming>>;
constexpr StubTypeFn kStructuredResponseOptFloat = &stub_optional<stub_float>;
// The first two entries have no default function, which marks data and model as required; the
// remaining four default to None, as in the binding.
constexpr ParameterStub kStructuredResponseParams[] = {{"data", ParamKind::KeywordOnly, stub_any},
                                     {"model", ParamKind::KeywordOnly, stub_str},
                                     {"usage", ParamKind::KeywordOnly, kUsageT, &stub_default_none},
                                     {"cost", ParamKind::KeywordOnly, kStructuredResponseOptFloat, &stub_default_none},
                                     {"timing", ParamKind::KeywordOnly, kTimingT, &stub_default_none},
                                     {"metadata", ParamKind::KeywordOnly, stub_any, &stub_default_none}};
constexpr MethodStub kStructuredResponseMethods[] = {{"__new__", kStructuredResponseParams, nullptr, "", MethodKind::Constructor}};
// Includes reasoning, citations and artifacts, which can be read but have no matching constructor
// parameter above.
constexpr MemberStub kStructuredResponseGetters[] = {{"data", stub_any},
                                   {"model", stub_str},
                                   {"usage", kUsageT},
                                   {"cost", kStructuredResponseOptFloat},
                                   {"timing", kTimingT},
                                   {"metadata", stub_any},
                                   {"reasoning", &stub_optional<&stub_class_type<PyReasoningTrace>>},
                                   {"citations", &stub_list<&stub_class_type<PyCitation>>},
                                   {"artifacts", &stub_list<&stub_class_type<PyArtifact>>}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyStructuredResponse, .getters = kStructuredResponseGetters, .methods = kStructuredResponseMethods);

}  // namespace drovik::py
