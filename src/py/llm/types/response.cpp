// CompletionResponse, EmbeddingResponse, TokenUsage, RequestTiming, and the readers of responses handed back by
// Python code.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <limits>

#include "llm/artifact.hpp"
#include "llm/generated.hpp"
#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/py_reader.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "llm/response_read.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// Lets a field callback read and store in one expression. On failure the error moves on and out
// keeps its old value; on success the value moves into out and the empty status means done.
template <class T>
DecodeStatus assign(Decoded<T> r, T& out) {
  if (!r) return drovik::unexpected(std::move(r).error());
  out = std::move(r).value();
  return {};
}

// ---- element readers ------------------------------------------------------------------------------------------

constexpr llm::FieldSpec kUsageFields[] = {
    {"prompt_tokens", llm::Presence::Required},         {"completion_tokens", llm::Presence::Required},
    {"total_tokens", llm::Presence::Required},          {"reasoning_tokens", llm::Presence::Defaulted},
    {"cached_input_tokens", llm::Presence::Defaulted},  {"audio_input_tokens", llm::Presence::Defaulted},
    {"audio_output_tokens", llm::Presence::Defaulted},
};

// Reads the record by position: py_read_record hands the callback an index into kUsageFields, and
// the same index picks the counter in slots.
Decoded<llm::TokenUsage> read_usage(nb::handle v) {
  llm::TokenUsage u;
  // The order must match kUsageFields entry for entry. All seven pointers have the same type, so a
  // swapped pair would still compile and would store, say, prompt tokens as completion tokens.
  std::uint32_t* slots[] = {&u.prompt_tokens,      &u.completion_tokens,  &u.total_tokens,       &u.reasoning_tokens,
                            &u.cached_input_tokens, &u.audio_input_tokens, &u.audio_output_tokens};
  auto st = py_read_record(v, "struct TokenUsage", kUsageFields, [&](std::size_t i, nb::handle f) -> DecodeStatus {
    // The limit is the largest uint32, 4294967295, so the narrowing cast below cannot lose bits. A
    // reading error leaves the callback at once and ends up as the result of read_usage.
    auto r = py_read_unsigned(f, std::numeric_limits<std::uint32_t>::max());
    if (!r) return drovik::unexpected(std::move(r).error());
    *slots[i] = static_cast<std::uint32_t>(*r);
    return {};
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return u;
}

constexpr llm::FieldSpec kTimingFields[] = {
    {"queue_ms", llm::Presence::Optional},
    {"execution_ms", llm::Presence::Optional},
    {"total_ms", llm::Presence::Optional},
};

// Works like read_usage, but the slots point at optionals, so a duration that is not known stays
// apart from one of 0 ms. The slot order must follow kTimingFields.
Decoded<llm::RequestTiming> read_timing(nb::handle v) {
  llm::RequestTiming t;
  std::optional<std::uint64_t>* slots[] = {&t.queue_ms, &t.execution_ms, &t.total_ms};
  auto st = py_read_record(v, "struct RequestTiming", kTimingFields,
                           [&](std::size_t i, nb::handle f) { return assign(py_read_opt_u64(f), *slots[i]); });
  if (!st) return drovik::unexpected(std::move(st).error());
  return t;
}

constexpr llm::FieldSpec kToolCallFields[] = {
    {"id", llm::Presence::Required}, {"name", llm::Presence::Required}, {"arguments", llm::Presence::Required}};

// Accepts either an instance of the bound tool call class or a record with the three fields of
// kToolCallFields.
Decoded<llm::ToolCall> read_tool_call(nb::handle v) {
  // The call is copied out of the wrapper, so the result does not depend on the Python object and
  // the arguments are not read a second time.
  if (is_instance<PyToolCall>(v)) return nb::inst_ptr<PyToolCall>(v)->call;
  llm::ToolCall c;
  auto st = py_read_record(v, "struct ToolCall", kToolCallFields, [&](std::size_t i, nb::handle f) -> DecodeStatus {
    if (i == 0) return assign(py_read_str(f), c.id);
    if (i == 1) return assign(py_read_str(f), c.name);
    // Only index 2, the arguments, gets here. They can be any value py_read_json accepts, while
    // the id and name must be read as strings.
    return assign(py_read_json(f), c.arguments);
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

// The callback in read_reasoning tests these positions by number, so an entry inserted in the
// middle means renumbering its checks.
constexpr llm::FieldSpec kReasoningFields[] = {{"text", llm::Presence::Required},
                                               {"signature", llm::Presence::Optional},
                                               {"redacted", llm::Presence::Required},
                                               {"effort", llm::Presence::Optional}};

// There are three outcomes: None gives a successful but empty optional, a readable record gives a
// filled one, and anything else gives an error. Callers must test the Decoded before the optional
// inside it.
Decoded<std::optional<llm::ReasoningTrace>> read_reasoning(nb::handle v) {
  if (v.is_none()) return std::optional<llm::ReasoningTrace>();
  llm::ReasoningTrace r;
  auto st = py_read_record(v, "struct ReasoningTrace", kReasoningFields,
                           [&](std::size_t i, nb::handle f) -> DecodeStatus {
                             if (i == 0) return assign(py_read_str(f), r.text);
                             if (i == 1) return assign(py_read_opt_str(f), r.signature);
                             // Index 3 is handled before index 2 so that the longer path for
                             // redacted can stand last without a test of its own.
                             if (i == 3) return assign(py_read_opt_str(f), r.effort);
                             // py_truth returns a plain bool and reports failure through ok and
                             // err, so its result counts only after ok has been checked. On
                             // failure the whole trace is dropped, including the value just stored
                             // in redacted.
                             DecodeError err;
                             bool ok = true;
                             r.redacted = py_truth(f, err, ok);
                             if (!ok) return drovik::unexpected(std::move(err));
                             return {};
                           });
  if (!st) return drovik::unexpected(std::move(st).error());
  return std::optional<llm::ReasoningTrace>(std::move(r));
}

constexpr llm::FieldSpec kCitationFields[] = {
    {"url", llm::Presence::Required},         {"title", llm::Presence::Optional},
    {"snippet", llm::Presence::Optional},     {"start", llm::Presence::Optional},
    {"end", llm::Presence::Optional},         {"document_id", llm::Presence::Optional},
    {"metadata", llm::Presence::Defaulted},
};

// The case numbers are positions in kCitationFields. Title, snippet and document_id share one
// type, as do start and end, so the compiler would not notice if two of them changed places.
Decoded<llm::Citation> read_citation(nb::handle v) {
  llm::Citation c;
  auto st = py_read_record(v, "struct Citation", kCitationFields, [&](std::size_t i, nb::handle f) -> DecodeStatus {
    switch (i) {
      case 0: return assign(py_read_str(f), c.url);
      case 1: return assign(py_read_opt_str(f), c.title);
      case 2: return assign(py_read_opt_str(f), c.snippet);
      case 3: return assign(py_read_opt_u64(f), c.start);
      case 4: return assign(py_read_opt_u64(f), c.end);
      case 5: return assign(py_read_opt_str(f), c.document_id);
      // Index 6, metadata, is the one position without its own case. A new entry in
      // kCitationFields needs a case, or its value would be written over metadata.
      default: return assign(py_read_json(f), c.metadata);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

// Records whose JSON readers already follow the shared rules: the Python value is read through the JSON form.
template <class T>
Decoded<T> read_via_json(nb::handle v) {
  // A failed conversion to JSON is returned before T::read runs, so T sees only complete JSON
  // values. T must offer a static read that takes a ValueRef and returns something convertible to
  // Decoded<T>.
  auto j = py_read_json(v);
  if (!j) return drovik::unexpected(std::move(j).error());
  // The ValueRef is made from the local j, which is destroyed when this function returns, so it
  // must not be kept beyond the call.
  return T::read(llm::ValueRef(*j));
}

// Positions 0 to 13 are the case numbers in completion_response_from_mapping. Model is the only
// required entry. The names are also those of kResponseKeys, so what the item view lists can be
// read back by name.
constexpr llm::FieldSpec kResponseFields[] = {
    {"content", llm::Presence::Defaulted},   {"model", llm::Presence::Required},
    {"finish_reason", llm::Presence::Defaulted}, {"tool_calls", llm::Presence::Defaulted},
    {"usage", llm::Presence::Defaulted},     {"cost", llm::Presence::Defaulted},
    {"timing", llm::Presence::Defaulted},    {"images", llm::Presence::Defaulted},
    {"audio", llm::Presence::Defaulted},     {"videos", llm::Presence::Defaulted},
    {"metadata", llm::Presence::Defaulted},  {"reasoning", llm::Presence::Defaulted},
    {"citations", llm::Presence::Defaulted}, {"artifacts", llm::Presence::Defaulted},
};

// Positions 0 to 5 are the case numbers in embedding_response_from_mapping. Unlike in
// kResponseFields, metadata is required here.
constexpr llm::FieldSpec kEmbeddingFields[] = {
    {"embeddings", llm::Presence::Required}, {"model", llm::Presence::Required},
    {"usage", llm::Presence::Defaulted},     {"cost", llm::Presence::Defaulted},
    {"timing", llm::Presence::Defaulted},    {"metadata", llm::Presence::Required},
};

// Reads one embedding. Each number is read as a double first, and an element that fails hands its
// error to py_read_list.
Decoded<std::vector<float>> read_vector(nb::handle v) {
  return py_read_list<float>(v, [](nb::handle x) -> Decoded<float> {
    auto d = py_read_f64(x);
    if (!d) return drovik::unexpected(std::move(d).error());
    // Narrowing to float drops digits: 0.1 is stored as about 0.10000000149, and the embeddings
    // getter later shows that value.
    return static_cast<float>(*d);
  });
}

// ---- dict forms -----------------------------------------------------------------------------------------------

drovik::Json reasoning_json(const llm::ReasoningTrace& r) {
  // Text and redacted are written in every case, while signature and effort appear only when set.
  // A reader of this form must treat a missing key as absent and not expect a null.
  drovik::Json j = drovik::Json::object();
  j["text"] = r.text;
  j["redacted"] = r.redacted;
  if (r.signature) j["signature"] = *r.signature;
  if (r.effort) j["effort"] = *r.effort;
  return j;
}

// Optional parts that are not set leave no key behind, so a citation with only a url gives just
// url and metadata. Metadata is written whatever it holds.
drovik::Json citation_json(const llm::Citation& c) {
  drovik::Json j = drovik::Json::object();
  j["url"] = c.url;
  if (c.title) j["title"] = *c.title;
  if (c.snippet) j["snippet"] = *c.snippet;
  if (c.start) j["start"] = *c.start;
  if (c.end) j["end"] = *c.end;
  if (c.document_id) j["document_id"] = *c.document_id;
  j["metadata"] = c.metadata;
  return j;
}

// Moves from the ordered JSON type to drovik::Json by writing the text and parsing it again, so
// key order afterwards is whatever drovik::Json uses. The cost grows with the size of the whole
// value, and dump throws if a string is not valid UTF-8.
drovik::Json sorted(const nlohmann::ordered_json& j) { return drovik::parse_json_text_library(j.dump()); }

// The order here is the order keys() reports. Each name needs a branch in response_item; without
// one, a caller looping over keys() would get a KeyError for a name it was just given.
constexpr const char* kResponseKeys[] = {"content", "model",  "finish_reason", "tool_calls", "usage",
                                         "cost",    "timing", "images",        "audio",      "videos",
                                         "metadata", "reasoning", "citations", "artifacts"};

// Backs item access on a response. It compares the key with each name in turn and builds the value
// anew on every call, so a caller who changes a returned list or dict does not change the
// response.
nb::object response_item(const llm::CompletionResponse& r, const std::string& key) {
  if (key == "content") return opt_str_of(r.content);
  if (key == "model") return str_of(r.model);
  if (key == "finish_reason") return opt_str_of(r.finish_reason);
  if (key == "tool_calls") {
    drovik::Json a = drovik::Json::array();
    // The nested braces become a JSON object because each inner pair starts with a string. The
    // array must be created with Json::array() first, so that a response without tool calls gives
    // an empty list and not null.
    for (const auto& c : r.tool_calls) a.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    return json_of(a);
  }
  if (key == "usage") {
    if (!r.usage) return nb::none();
    // This view carries three counters. The usage attribute wraps the full record, so reasoning,
    // cached and audio counts have to be read there.
    return json_of(drovik::Json{{"prompt_tokens", r.usage->prompt_tokens},
                                  {"completion_tokens", r.usage->completion_tokens},
                                  {"total_tokens", r.usage->total_tokens}});
  }
  // The explicit nb::object gives both arms of the conditional the same type. A cost of 0.0 is
  // still a set value and comes back as a float, not as None.
  if (key == "cost") return r.cost ? nb::object(nb::float_(*r.cost)) : nb::none();
  // Uses the same conversion as the timing attribute, so both ways of access return a
  // RequestTiming object.
  if (key == "timing") return r.timing ? request_timing_to_py(*r.timing) : nb::none();
  if (key == "images") return json_of(llm::generated_images_to_json(r.images));
  if (key == "audio") return json_of(llm::generated_audio_to_json(r.audio));
  if (key == "videos") return json_of(llm::generated_videos_to_json(r.videos));
  if (key == "metadata") return json_of(r.metadata);
  if (key == "reasoning") return r.reasoning ? json_of(reasoning_json(*r.reasoning)) : nb::none();
  if (key == "citations") {
    drovik::Json a = drovik::Json::array();
    for (const auto& c : r.citations) a.push_back(citation_json(c));
    return json_of(a);
  }
  // artifacts_to_json gives ordered JSON, so it goes through sorted before json_of.
  if (key == "artifacts") return json_of(sorted(llm::artifacts_to_json(r.artifacts)));
  // The Python error must be set before python_error is thrown, because that exception picks up
  // the error currently pending. The key itself becomes the argument of the KeyError, as with a
  // dict.
  PyErr_SetObject(PyExc_KeyError, str_of(key).ptr());
  throw nb::python_error();
}

// ---- CompletionResponse ----------------------------------------------------------------------------------------

void define_completion_response(nb_class_t<PyCompletionResponse>& cls) {
  using R = PyCompletionResponse;
  cls.def_prop_ro("content", [](const R& r) { return opt_str_of(r.resp.borrow()->content); },
                  "The assistant's text, or None.");
  // The lambda returns the string by value, so nothing handed to Python refers to the borrowed
  // response after the call.
  cls.def_prop_ro("model", [](const R& r) { return r.resp.borrow()->model; }, "The model that answered.");
  cls.def_prop_ro("finish_reason", [](const R& r) { return opt_str_of(r.resp.borrow()->finish_reason); },
                  "The provider's finish reason as received, or None.");
  cls.def_prop_ro(
      "tool_calls",
      [](const R& r) {
        // A new list is made on each read. Appending to it in Python does not add a tool call to
        // the response, and two reads give two separate lists.
        nb::list out;
        for (const auto& c : r.resp.borrow()->tool_calls) out.append(tool_call_to_py(c));
        return out;
      },
      "The tool calls the model asked for.");
  cls.def_prop_ro(
      "usage",
      [](const R& r) -> nb::object {
        // The borrow is kept in a local so that the test and the dereference below work on the
        // same one. The other getters for optional parts follow this pattern.
        auto v = r.resp.borrow();
        return v->usage ? token_usage_to_py(*v->usage) : nb::none();
      },
      "The token usage, or None.");
  cls.def_prop_ro(
      "cost",
      [](const R& r) -> nb::object {
        auto v = r.resp.borrow();
        return v->cost ? nb::object(nb::float_(*v->cost)) : nb::none();
      },
      "The cost in US dollars, or None.");
  cls.def_prop_ro(
      "timing",
      [](const R& r) -> nb::object {
        auto v = r.resp.borrow();
        return v->timing ? request_timing_to_py(*v->timing) : nb::none();
      },
      "The request's durations, or None.");
  // The attribute is called metadata_extra, but the item key for the same field is metadata. A
  // caller moving between the two views has to change the name.
  cls.def_prop_ro("metadata_extra", [](const R& r) { return json_of(r.resp.borrow()->metadata); },
                  "Provider-specific extras.");
  cls.def_prop_ro(
      "reasoning",
      [](const R& r) -> nb::object {
        auto v = r.resp.borrow();
        if (!v->reasoning) return nb::none();
        // The trace is copied into its own wrapper, so the returned object stays usable after the
        // response is gone.
        return make_instance<PyReasoningTrace>(PyReasoningTrace{*v->reasoning});
      },
      "The reasoning trace, or None.");
  cls.def_prop_ro(
      "citations",
      [](const R& r) {
        nb::list out;
        // Each citation is copied into a wrapper of its own, and an answer without citations gives
        // an empty list, not None.
        for (const auto& c : r.resp.borrow()->citations) out.append(make_instance<PyCitation>(PyCitation{c}));
        return out;
      },
      "The sources the answer cites.");
  cls.def_prop_ro(
      "artifacts",
      [](const R& r) {
        nb::list out;
        for (const auto& a : r.resp.borrow()->artifacts) out.append(artifact_to_py(a));
        return out;
      },
      "Typed content that came with the answer.");
  cls.def_prop_ro(
      "images",
      [](const R& r) {
        nb::list out;
        for (const auto& v : r.resp.borrow()->images) out.append(generated_image_to_py(v));
        return out;
      },
      "Images that came with the answer.");
  cls.def_prop_ro(
      "audio",
      [](const R& r) {
        nb::list out;
        for (const auto& v : r.resp.borrow()->audio) out.append(generated_audio_to_py(v));
        return out;
      },
      "Audio clips that came with the answer.");
  cls.def_prop_ro(
      "videos",
      [](const R& r) {
        nb::list out;
        for (const auto& v : r.resp.borrow()->videos) out.append(generated_video_to_py(v));
        return out;
      },
      "Videos that came with the answer.");
  cls.def(
      "finish_reason_normalized",
      [](const R& r) -> nb::object {
        // The normalized reason is worked out from the provider's string on each call and is not
        // stored. The finish_reason attribute keeps returning the string as received.
        auto v = r.resp.borrow();
        if (!v->finish_reason) return nb::none();
        return make_instance<PyFinishReason>(PyFinishReason{llm::FinishReason::from_provider_string(*v->finish_reason)});
      },
      DROVIK_DOC("finish_reason_normalized($self)", "The finish reason as a FinishReason, or None."));
  cls.def(
      "keys",
      [](const R&) {
        // The list does not depend on the response. Names whose value is not set are included too,
        // and item access gives None for an unset optional such as usage or cost.
        nb::list out;
        for (const char* k : kResponseKeys) out.append(nb::str(k));
        return out;
      },
      DROVIK_DOC("keys($self)", "The names of the dict-style view, in order."));
  cls.def(
      "__getitem__",
      [](const R& r, nb::handle key) {
        // The argument is declared with none(), so a key of None gets this far and fails with the
        // same kind of message as any other wrong type. The check must come before utf8_of, which
        // needs a str.
        if (!PyUnicode_Check(key.ptr())) throw_arg_mismatch("key", key, "str");
        return response_item(*r.resp.borrow(), utf8_of(key));
      },
      nb::arg("key").none());
  // Missing content prints as an empty string, so None and '' look the same here. Pickling is
  // registered right after this from three parts: a lambda that copies the response out of the
  // borrow, a JSON writer and a JSON reader. Writer and reader must agree on the form, or a
  // pickled response could not be loaded again.
  cls.def("__repr__", [](const R& r) {
    auto v = r.resp.borrow();
    return "CompletionResponse(model='" + v->model + "', content='" + v->content.value_or("") + "')";
  });  def_json_pickle<R, [](const R& r) { return *r.resp.borrow(); }, &llm::completion_response_to_json,
                  &llm::read_completion_response>(cls);
}

constexpr ClassDef<PyCompletionResponse> kCompletionResponseDef{
    .doc = "The result of a chat completion.\n\nSupports both attribute access and dict-style access for backwards "
           "compatibility: attributes give typed objects; item access by key name (and `keys`) gives plain "
           "Python values shaped like JSON.",
    .define = &define_completion_response,
};
DROVIK_PY_CLASS(PyCompletionResponse, kCompletionResponseDef);

// stub_list and stub_optional take a stub function as a template argument, and these named
// constants supply it. A getter that returns a list or optional of another bound class needs its
// own constant here.
constexpr StubTypeFn kResponseToolCallStub = &stub_class_type<PyToolCall>;
constexpr StubTypeFn kTokenUsageStub = &stub_class_type<PyTokenUsage>;
constexpr StubTypeFn kTimingStub = &stub_class_type<PyRequestTiming>;
constexpr StubTypeFn kReasoningStub = &stub_class_type<PyReasoningTrace>;
constexpr StubTypeFn kCitationStub = &stub_class_type<PyCitation>;
constexpr StubTypeFn kResponseFinishReasonStub = &stub_class_type<PyFinishReason>;
constexpr StubTypeFn kResponseArtifactStub = &stub_class_type<PyArtifact>;
constexpr StubTypeFn kImageStub = &stub_class_type<PyGeneratedImage>;
constexpr StubTypeFn kAudioStub = &stub_class_type<PyGeneratedAudio>;
constexpr StubTypeFn kVideoStub = &stub_class_type<PyGeneratedVideo>;
// Describes by hand the properties registered in define_completion_response. Nothing in the code
// ties the two together, so adding, renaming or retyping a property means editing both.
constexpr MemberStub kCompletionResponseGetters[] = {
    {"content", &stub_optional<stub_str>},    {"model", stub_str},
    {"finish_reason", &stub_optional<stub_str>}, {"tool_calls", &stub_list<kResponseToolCallStub>},
    {"usage", &stub_optional<kTokenUsageStub>}, {"cost", &stub_optional<stub_float>},
    {"timing", &stub_optional<kTimingStub>},  {"metadata_extra", stub_any},
    {"reasoning", &stub_optional<kReasoningStub>}, {"citations", &stub_list<kCitationStub>},
    {"artifacts", &stub_list<kResponseArtifactStub>},       {"images", &stub_list<kImageStub>},
    {"audio", &stub_list<kAudioStub>},              {"videos", &stub_list<kVideoStub>},
};
constexpr ParameterStub kResponseKeyParam[] = {{"key", ParamKind::PositionalOrKeyword, stub_str}};
// The documentation strings repeat those given at registration and have to be changed along with
// them. __getitem__ is typed as any because its result depends on the key.
constexpr MethodStub kCompletionResponseMethods[] = {
    {"keys", {}, &stub_list<stub_str>, "The names of the dict-style view, in order."},
    {"finish_reason_normalized", {}, &stub_optional<kResponseFinishReasonStub>,
     "The finish reason as a FinishReason, or None."},
    {"__getitem__", kResponseKeyParam, stub_any, ""},
};
DROVIK_STUB_METHOD_BLOCK(PyCompletionResponse, .getters = kCompletionResponseGetters,
                         .methods = kCompletionResponseMethods);

// ---- EmbeddingResponse -----------------------------------------------------------------------------------------

void define_embedding_response(nb_class_t<PyEmbeddingResponse>& cls) {
  using E = PyEmbeddingResponse;
  cls.def_prop_ro(
      "embeddings",
      [](const E& e) {
        // Builds the full nested list on every read, one Python float for each component. With 100
        // vectors of 1000 numbers that is 100000 objects, so code that loops over the vectors
        // should read the property once and keep the result.
        nb::list out;
        for (const auto& vec : e.resp.borrow()->embeddings) {
          nb::list row;
          // Widening from float to double is exact, but it makes the earlier rounding visible: an
          // input of 0.1 reads back as 0.10000000149011612.
          for (float f : vec) row.append(nb::float_(static_cast<double>(f)));
          out.append(row);
        }
        return out;
      },
      "One vector per input text.");
  cls.def_prop_ro("model", [](const E& e) { return e.resp.borrow()->model; }, "The model that answered.");
  cls.def_prop_ro(
      "usage",
      [](const E& e) -> nb::object {
        auto v = e.resp.borrow();
        // Here usage is a plain dict with all seven counters, whereas a completion response
        // returns a TokenUsage object. stub_usage_dict describes this dict form.
        return v->usage ? nb::object(token_usage_to_py_dict(*v->usage)) : nb::none();
      },
      "The seven token counters as a dict, or None.");
  cls.def_prop_ro(
      "cost",
      [](const E& e) -> nb::object {
        auto v = e.resp.borrow();
        return v->cost ? nb::object(nb::float_(*v->cost)) : nb::none();
      },
      "The cost in US dollars, or None.");
  cls.def_prop_ro(
      "timing",
      [](const E& e) -> nb::object {
        auto v = e.resp.borrow();
        return v->timing ? request_timing_to_py(*v->timing) : nb::none();
      },
      "The request's durations, or None.");
  cls.def_prop_ro("metadata", [](const E& e) { return json_of(e.resp.borrow()->metadata); },
                  "Provider-specific extras.");
  // Shows how many vectors there are and not their contents, which keeps the text short: two
  // vectors print as embeddings=2.
  cls.def("__repr__", [](const E& e) {
    auto v = e.resp.borrow();
    return "EmbeddingResponse(model='" + v->model + "', embeddings=" + std::to_string(v->embeddings.size()) + ")";
  });  def_json_pickle<E, [](const E& e) { return *e.resp.borrow(); }, &llm::embedding_response_to_json,
                  &llm::read_embedding_response>(cls);
}

constexpr ClassDef<PyEmbeddingResponse> kEmbeddingResponseDef{
    .doc = "The result of an embedding call: one vector per input text.",
    .define = &define_embedding_response,
};
DROVIK_PY_CLASS(PyEmbeddingResponse, kEmbeddingResponseDef);

// Spells the type out by hand. Each module named in the text must also be in imports, or the stub
// would use a name it does not import.
StubTypeInfo stub_vectors() {
  StubTypeInfo t;
  t.text = "list[list[builtins.float]]";
  t.imports.insert("builtins");
  return t;
}
// Matches the usage getter: the Optional covers a response without usage, and the dict maps each
// counter name to its count.
StubTypeInfo stub_usage_dict() {
  StubTypeInfo t;
  t.text = "typing.Optional[dict[str, builtins.int]]";
  t.imports.insert("typing");
  t.imports.insert("builtins");
  return t;
}
constexpr MemberStub kEmbeddingResponseGetters[] = {
    {"embeddings", &stub_vectors},           {"model", stub_str},
    {"usage", &stub_usage_dict},             {"cost", &stub_optional<stub_float>},
    {"timing", &stub_optional<kTimingStub>}, {"metadata", stub_any},
};
DROVIK_STUB_METHOD_BLOCK(PyEmbeddingResponse, .getters = kEmbeddingResponseGetters);

// ---- TokenUsage and RequestTiming -------------------------------------------------------------------------------

// The usage record itself: null is no usage.
llm::Decoded<llm::TokenUsage> read_usage_record(llm::ValueRef v) {
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a record at all. Both are tested before the double dereference at the end, which
  // removes one layer each.
  auto u = llm::TokenUsage::deserialize(v);
  if (!u) return drovik::unexpected(std::move(u).error());
  // An absent usage is fine inside a response, but an unpickled TokenUsage must hold a record, so
  // the empty case is turned into an error here.
  if (!*u) return drovik::unexpected(llm::invalid_type(v, "struct TokenUsage"));
  return **u;
}

void define_token_usage(nb_class_t<PyTokenUsage>& cls) {
  // The arguments arrive as raw handles and not as integers, so that arg_u32 does the conversion
  // and knows the name of the argument it is checking. The parameter order must match that of the
  // nb::arg list below.
  cls.def(
      "__init__",
      [](PyTokenUsage* self, nb::handle p, nb::handle c, nb::handle t, nb::handle r, nb::handle ci, nb::handle ai,
         nb::handle ao) {
        llm::TokenUsage u;
        u.prompt_tokens = arg_u32(p, "prompt_tokens");
        u.completion_tokens = arg_u32(c, "completion_tokens");
        u.total_tokens = arg_u32(t, "total_tokens");
        u.reasoning_tokens = arg_u32(r, "reasoning_tokens");
        u.cached_input_tokens = arg_u32(ci, "cached_input_tokens");
        u.audio_input_tokens = arg_u32(ai, "audio_input_tokens");
        u.audio_output_tokens = arg_u32(ao, "audio_output_tokens");
        // nanobind passes storage that holds no object yet, hence the placement new. It comes
        // last, so if a conversion above throws, no half-built object is left in that storage.
        new (self) PyTokenUsage{u};
      },
      nb::kw_only(), nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0,
      nb::arg("total_tokens").none() = 0, nb::arg("reasoning_tokens").none() = 0,
      nb::arg("cached_input_tokens").none() = 0, nb::arg("audio_input_tokens").none() = 0,
      nb::arg("audio_output_tokens").none() = 0);
// The one argument serves both as the Python name and as the C++ member, so the two cannot drift
// apart.
#define DROVIK_USAGE_COUNTER(F) cls.def_prop_ro(#F, [](const PyTokenUsage& u) { return u.usage.F; })
  DROVIK_USAGE_COUNTER(prompt_tokens);
  DROVIK_USAGE_COUNTER(completion_tokens);
  DROVIK_USAGE_COUNTER(total_tokens);
  DROVIK_USAGE_COUNTER(reasoning_tokens);
  DROVIK_USAGE_COUNTER(cached_input_tokens);
  DROVIK_USAGE_COUNTER(audio_input_tokens);
  DROVIK_USAGE_COUNTER(audio_output_tokens);
#undef DROVIK_USAGE_COUNTER
  cls.def(
      "add",
      [](const PyTokenUsage& self, nb::handle other) {
        // inst_ptr does not check the type itself, so this test has to come first. Because the
        // argument allows None, None is rejected here as well.
        if (!is_instance<PyTokenUsage>(other)) throw_arg_mismatch("other", other, "TokenUsage");
        // Returns a new object and leaves both operands as they were. A counter at 4294967290 plus
        // one at 10 gives 4294967295, where plain uint32 addition would wrap to 4.
        return make_instance<PyTokenUsage>(
            PyTokenUsage{llm::TokenUsage::saturating_add(self.usage, nb::inst_ptr<PyTokenUsage>(other)->usage)});
      },
      nb::arg("other").none(), DROVIK_DOC("add($self, other)", "Counter-wise sum, held at 4294967295."));
  cls.def_static(
      "zero", []() { return make_instance<PyTokenUsage>(PyTokenUsage{}); },
      DROVIK_DOC("zero()", "A usage with every counter 0."));
  // The reader is read_usage_record and not TokenUsage::deserialize, because the latter gives an
  // optional and a pickle needs the record itself.
  def_json_pickle<PyTokenUsage, [](const PyTokenUsage& u) { return u.usage; },
                  [](const llm::TokenUsage& r) { return r.to_json(); }, &read_usage_record>(cls);
  // Prints four of the seven counters. Two usages that differ only in cached or audio tokens have
  // the same text, so it should not be used to compare them.
  cls.def("__repr__", [](const PyTokenUsage& u) {
    return "TokenUsage(prompt=" + std::to_string(u.usage.prompt_tokens) +
           ", completion=" + std::to_string(u.usage.completion_tokens) +
           ", total=" + std::to_string(u.usage.total_tokens) +
           ", reasoning=" + std::to_string(u.usage.reasoning_tokens) + ")";
  });
}

constexpr ClassDef<PyTokenUsage> kTokenUsageDef{
    .doc = DROVIK_DOC("TokenUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, reasoning_tokens=0, "
                      "cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0)",
                      "The token counters of one model call."),
    .define = &define_token_usage,
};
DROVIK_PY_CLASS(PyTokenUsage, kTokenUsageDef);

// Repeats the keyword names and zero defaults of __init__ in the same order. The signature in the
// class documentation is a third copy, so a new counter has to be added to all three.
constexpr ParameterStub kTokenUsageParams[] = {
    {"prompt_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"completion_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"total_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"reasoning_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"cached_input_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"audio_input_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"audio_output_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
};
constexpr ParameterStub kTokenUsageAddParams[] = {{"other", ParamKind::PositionalOrKeyword, kTokenUsageStub}};
// The constructor is listed as __new__ although it is registered as __init__, and MethodKind tells
// it apart from the static zero and the ordinary method add.
constexpr MethodStub kTokenUsageMethods[] = {
    {"__new__", kTokenUsageParams, nullptr, "", MethodKind::Constructor},
    {"add", kTokenUsageAddParams, kTokenUsageStub, "Counter-wise sum, held at 4294967295."},
    {"zero", {}, kTokenUsageStub, "A usage with every counter 0.", MethodKind::Static},
};
constexpr MemberStub kTokenUsageGetters[] = {
    {"prompt_tokens", stub_int},      {"completion_tokens", stub_int},   {"total_tokens", stub_int},
    {"reasoning_tokens", stub_int},   {"cached_input_tokens", stub_int}, {"audio_input_tokens", stub_int},
    {"audio_output_tokens", stub_int},
};
DROVIK_STUB_METHOD_BLOCK(PyTokenUsage, .getters = kTokenUsageGetters, .methods = kTokenUsageMethods);

void define_request_timing(nb_class_t<PyRequestTiming>& cls) {
  // The getters return the optional itself, and nanobind's optional support turns an empty one
  // into None. That depends on the stl/optional include at the top.
  cls.def_prop_ro("queue_ms", [](const PyRequestTiming& t) { return t.timing.queue_ms; }, "Time spent queued.");
  cls.def_prop_ro("execution_ms", [](const PyRequestTiming& t) { return t.timing.execution_ms; },
                  "Time spent executing.");
  cls.def_prop_ro("total_ms", [](const PyRequestTiming& t) { return t.timing.total_ms; }, "Total time.");
  def_json_pickle<PyRequestTiming, [](const PyRequestTiming& t) { return t.timing; },
                  [](const llm::RequestTiming& r) { return r.to_json(); }, &llm::RequestTiming::deserialize>(cls);
  // All three durations pass through opt_number because any of them may be unset.
  cls.def("__repr__", [](const PyRequestTiming& t) {
    return "RequestTiming(queue_ms=" + opt_number(t.timing.queue_ms) +
           ", execution_ms=" + opt_number(t.timing.execution_ms) + ", total_ms=" + opt_number(t.timing.total_ms) +
           ")";
  });
}

constexpr ClassDef<PyRequestTiming> kRequestTimingDef{
    .doc = "How long a request spent queued, executing and in total (milliseconds).",
    .define = &define_request_timing,
};
DROVIK_PY_CLASS(PyRequestTiming, kRequestTimingDef);

constexpr MemberStub kRequestTimingGetters[] = {{"queue_ms", &stub_optional<stub_int>},
                                                {"execution_ms", &stub_optional<stub_int>},
                                                {"total_ms", &stub_optional<stub_int>}};
DROVIK_STUB_METHOD_BLOCK(PyRequestTiming, .getters = kRequestTimingGetters);

}  // namespace

// ---- conversions ------------------------------------------------------------------------------------------------

llm::Decoded<std::optional<llm::TokenUsage>> token_usage_from_py(nb::handle obj) {
  // None means no usage was reported and is a success with an empty optional. It differs from a
  // record full of zeros, which gives a filled one.
  if (obj.is_none()) return std::optional<llm::TokenUsage>();
  auto u = read_usage(obj);
  if (!u) return drovik::unexpected(std::move(u).error());
  return std::optional<llm::TokenUsage>(*u);
}

llm::Decoded<llm::RequestTiming> request_timing_from_py(nb::handle obj) {
  // None gives a default-built record here, so the caller can no longer tell it from a record with
  // nothing set. Where that difference matters, optional_request_timing_from_py keeps it.
  if (obj.is_none()) return llm::RequestTiming{};
  return read_timing(obj);
}

// Keeps no timing apart from a timing whose fields are all unset: the first is an empty optional,
// the second a filled one.
llm::Decoded<std::optional<llm::RequestTiming>> optional_request_timing_from_py(nb::handle obj) {
  if (obj.is_none()) return std::optional<llm::RequestTiming>();
  auto t = read_timing(obj);
  if (!t) return drovik::unexpected(std::move(t).error());
  return std::optional<llm::RequestTiming>(*t);
}

// Writes all seven counters, zeros included, so readers can index any of them without testing for
// the key first.
nb::dict token_usage_to_py_dict(const llm::TokenUsage& u) {
  nb::dict d;
  d["prompt_tokens"] = u.prompt_tokens;
  d["completion_tokens"] = u.completion_tokens;
  d["total_tokens"] = u.total_tokens;
  d["reasoning_tokens"] = u.reasoning_tokens;
  d["cached_input_tokens"] = u.cached_input_tokens;
  d["audio_input_tokens"] = u.audio_input_tokens;
  d["audio_output_tokens"] = u.audio_output_tokens;
  return d;
}

nb::dict request_timing_to_py_dict(const llm::RequestTiming& t) {
  nb::dict d;
  // Each key is written even when its duration is unset, with None as the value, so the dict has
  // the same three keys every time.
  auto put = [&](const char* k, const std::optional<std::uint64_t>& v) {
    // PyLong_FromUnsignedLongLong returns a new reference, and steal takes it over without adding
    // another; borrowing it would leak the integer. The unsigned call also covers the full 64-bit
    // range.
    d[k] = v ? nb::object(nb::steal(PyLong_FromUnsignedLongLong(*v))) : nb::none();
  };
  put("queue_ms", t.queue_ms);
  put("execution_ms", t.execution_ms);
  put("total_ms", t.total_ms);
  return d;
}

nb::object token_usage_to_py(const llm::TokenUsage& usage) { return make_instance<PyTokenUsage>(PyTokenUsage{usage}); }

nb::object request_timing_to_py(const llm::RequestTiming& timing) {
  return make_instance<PyRequestTiming>(PyRequestTiming{timing});
}

// Takes the response by value and moves it into the wrapper, so a caller that passes an rvalue
// avoids copying the content and media lists.
nb::object completion_response_to_py(llm::CompletionResponse resp) {
  return make_instance<PyCompletionResponse>(std::move(resp));
}

llm::Decoded<llm::CompletionResponse> completion_response_from_mapping(nb::handle obj) {
  // Checked before any field is read, so an argument of the wrong kind is reported as such and not
  // as a problem with one of its fields.
  if (!py_is_mapping(obj)) {
    return drovik::unexpected(DecodeError{"unexpected type: " + mismatch_message(obj, "Mapping")});
  }
  llm::CompletionResponse r;
  auto st = py_read_record(obj, "struct CompletionResponse", kResponseFields,
                           [&](std::size_t i, nb::handle f) -> DecodeStatus {
                             // The numbers are positions in kResponseFields. The compiler would
                             // catch some mix-ups by type, but content and finish_reason are both
                             // optional strings and would swap silently if the table were
                             // reordered.
                             switch (i) {
                               case 0: return assign(py_read_opt_str(f), r.content);
                               case 1: return assign(py_read_str(f), r.model);
                               case 2: return assign(py_read_opt_str(f), r.finish_reason);
                               // The elements go through read_tool_call, so one list may mix
                               // ToolCall objects and plain records.
                               case 3: return assign(py_read_list<llm::ToolCall>(f, &read_tool_call), r.tool_calls);
                               case 4: return assign(token_usage_from_py(f), r.usage);
                               case 5: return assign(py_read_opt_f64(f), r.cost);
                               case 6: return assign(optional_request_timing_from_py(f), r.timing);
                               case 7:
                                 // Images, audio, videos and artifacts are turned into JSON first
                                 // and read by each type's own reader, so they have no field table
                                 // here.
                                 return assign(py_read_list<llm::GeneratedImage>(f, &read_via_json<llm::GeneratedImage>),
                                               r.images);
                               case 8:
                                 return assign(py_read_list<llm::GeneratedAudio>(f, &read_via_json<llm::GeneratedAudio>),
                                               r.audio);
                               case 9:
                                 return assign(py_read_list<llm::GeneratedVideo>(f, &read_via_json<llm::GeneratedVideo>),
                                               r.videos);
                               case 10: return assign(py_read_json(f), r.metadata);
                               case 11: return assign(read_reasoning(f), r.reasoning);
                               case 12: return assign(py_read_list<llm::Citation>(f, &read_citation), r.citations);
                               // Stands for index 13, artifacts. A new entry at the end of
                               // kResponseFields without a case of its own would be read as
                               // artifacts too.
                               default:
                                 return assign(py_read_list<llm::Artifact>(f, &read_via_json<llm::Artifact>),
                                               r.artifacts);
                             }
                           });
  // On failure the partly filled r is dropped, so a caller gets either a complete response or an
  // error.
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

llm::CompletionResponse completion_response_from_py(nb::handle obj) {
  // A response object is copied out of its borrow, which skips the field-by-field reading and
  // leaves the result independent of the Python object.
  if (is_instance<PyCompletionResponse>(obj)) return *nb::inst_ptr<PyCompletionResponse>(obj)->resp.borrow();
  auto r = completion_response_from_mapping(obj);
  if (!r) {
    // completion_response_from_mapping returns its failure as a value, and this is where it
    // becomes a Python TypeError. The error has to be set before python_error is thrown, since the
    // exception takes over the pending one.
    PyErr_SetString(PyExc_TypeError, r.error().message.c_str());
    throw nb::python_error();
  }
  return std::move(r).value();
}

nb::object embedding_response_to_py(llm::EmbeddingResponse resp) {
  return make_instance<PyEmbeddingResponse>(std::move(resp));
}

std::optional<llm::EmbeddingResponse> embedding_response_from_py(nb::handle obj) {
  // An empty result means only that obj is not an EmbeddingResponse. No Python error is set, so
  // the caller is free to try embedding_response_from_mapping next.
  if (!is_instance<PyEmbeddingResponse>(obj)) return std::nullopt;
  return *nb::inst_ptr<PyEmbeddingResponse>(obj)->resp.borrow();
}

llm::Decoded<llm::EmbeddingResponse> embedding_response_from_mapping(nb::handle obj) {
  if (!py_is_mapping(obj)) {
    return drovik::unexpected(DecodeError{"unexpected type: " + mismatch_message(obj, "Mapping")});
  }
  llm::EmbeddingResponse r;
  auto st = py_read_record(obj, "struct EmbeddingResponse", kEmbeddingFields,
                           [&](std::size_t i, nb::handle f) -> DecodeStatus {
                             switch (i) {
                               // Two levels of lists: the outer read calls read_vector for each
                               // element, and that in turn reads the numbers of one vector.
                               case 0: return assign(py_read_list<std::vector<float>>(f, &read_vector), r.embeddings);
                               case 1: return assign(py_read_str(f), r.model);
                               case 2: return assign(token_usage_from_py(f), r.usage);
                               case 3: return assign(py_read_opt_f64(f), r.cost);
                               case 4: return assign(optional_request_timing_from_py(f), r.timing);
                               // Stands for index 5, metadata. As in the completion reader, a new
                               // table entry needs its own case before this one.
                               default: return assign(py_read_json(f), r.metadata);
                             }
                           });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

// Uses the same element reader as the citations of a whole response, so a change to read_citation
// affects both.
llm::Decoded<std::vector<llm::Citation>> citations_from_py(nb::handle obj) {
  return py_read_list<llm::Citation>(obj, &read_citation);
}

llm::Decoded<std::vector<llm::Artifact>> artifacts_from_py(nb::handle obj) {
  return py_read_list<llm::Artifact>(obj, &read_via_json<llm::Artifact>);
}

nb::dict stream_chunk_to_py_dict(const llm::StreamChunk& chunk) {
  nb::dict d;
  // The key appears only when the chunk carries a delta, so consumers must test for it. An empty
  // string that is set still gives a key, which keeps it apart from no delta. The finish reason
  // and reasoning delta follow the same rule.
  if (chunk.delta) d["delta"] = str_of(*chunk.delta);
  // The three list entries are written for every chunk, whether or not it brought anything, so
  // they can be read without testing for the key.
  d["tool_calls"] = ordered_json_of(llm::tool_calls_to_json(chunk.tool_calls));
  if (chunk.finish_reason) d["finish_reason"] = str_of(*chunk.finish_reason);
  if (chunk.reasoning_delta) d["reasoning_delta"] = str_of(*chunk.reasoning_delta);
  d["citations"] = ordered_json_of(llm::citations_to_json(chunk.citations));
  // The ordered JSON goes straight to Python here, whereas response_item first passes artifacts
  // through sorted, so the key order may differ between a chunk and a full response.
  d["artifacts"] = ordered_json_of(llm::artifacts_to_json(chunk.artifacts));
  return d;
}

}  // namespace drovik::py
