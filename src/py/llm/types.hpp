// Python classes of the model records and the conversions between those records and Python values.
//
// Every binding object holds its record by value; reading a record out of an object copies it (under the
// object's shared borrow where the class has one), so nothing handed to the engine keeps a link to Python.
//
// All functions need the interpreter lock. Failures are raised as Python exceptions (nb::python_error, or a
// std::exception that nanobind translates: nb::type_error / nb::value_error).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/generated.hpp"
#include "llm/media.hpp"
#include "llm/message.hpp"
#include "llm/pricing.hpp"
#include "llm/response.hpp"
#include "llm/stream.hpp"
#include "llm/tool.hpp"
#include "llm/usage.hpp"
#include "py/borrow.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/enum.hpp"
#include "py/gil.hpp"
#include "runtime/json.hpp"

// ---- description records the Python classes hold field for field ------------------------------------------

namespace drovik::llm {

struct ModelPricing {
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> per_image;
  std::optional<double> per_second;

  bool operator==(const ModelPricing&) const = default;
  bool empty() const noexcept { return !input_per_million && !output_per_million && !per_image && !per_second; }
};

struct ModelCapabilities {
  bool chat = false;
  bool streaming = false;
  bool tool_use = false;
  bool structured_output = false;
  bool vision = false;
  bool image_generation = false;
  bool embeddings = false;
  bool video_generation = false;
  bool text_to_speech = false;
  bool speech_to_text = false;
  bool audio_generation = false;
  bool three_d_generation = false;

  bool operator==(const ModelCapabilities&) const = default;
};

struct ProviderCapabilities {
  bool streaming = false;
  bool tool_calling = false;
  bool structured_output = false;
  bool vision = false;
  bool model_listing = false;
  bool embeddings = false;

  bool operator==(const ProviderCapabilities&) const = default;
};

struct ModelInfo {
  std::string id;
  std::string provider;
  std::optional<std::string> name;
  std::optional<std::uint64_t> context_length;
  std::optional<ModelPricing> pricing;
  ModelCapabilities capabilities;

  bool operator==(const ModelInfo&) const = default;
};

struct ProviderConfig {
  std::optional<std::string> name;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> vram_estimate_bytes;
  std::optional<ModelPricing> pricing;
  std::optional<ModelCapabilities> capabilities;

  bool operator==(const ProviderConfig&) const = default;
};

}  // namespace drovik::llm

namespace drovik::py {

namespace nb = nanobind;

// ---- binding objects ----------------------------------------------------------------------------------------

struct PyChatMessage {
  Borrowed<llm::ChatMessage> msg;
  explicit PyChatMessage(llm::ChatMessage m) : msg(std::move(m)) {}
};
template <>
struct ClassInfo<PyChatMessage> : ClassInfoDefaults {
  static constexpr const char* name = "ChatMessage";
};

// One content part (the building block of multimodal messages).
struct PyContentPart {
  Borrowed<llm::ContentPart> part;
  explicit PyContentPart(llm::ContentPart p) : part(std::move(p)) {}
};
template <>
struct ClassInfo<PyContentPart> : ClassInfoDefaults {
  static constexpr const char* name = "ContentPart";
};

// The two-channel output of a tool and its model-facing override.
struct PyToolOutput {
  Borrowed<llm::ToolOutput> out;
  explicit PyToolOutput(llm::ToolOutput o) : out(std::move(o)) {}
};
template <>
struct ClassInfo<PyToolOutput> : ClassInfoDefaults {
  static constexpr const char* name = "ToolOutput";
};
struct PyLlmPayload {
  Borrowed<llm::LlmPayload> payload;
  explicit PyLlmPayload(llm::LlmPayload p) : payload(std::move(p)) {}
};
template <>
struct ClassInfo<PyLlmPayload> : ClassInfoDefaults {
  static constexpr const char* name = "LlmPayload";
};

// Constant class of the four role names.
struct PyRole {};
template <>
struct ClassInfo<PyRole> : ClassInfoDefaults {
  static constexpr const char* name = "Role";
};

// Immutable accounting records.
struct PyTokenUsage {
  llm::TokenUsage usage;
};
template <>
struct ClassInfo<PyTokenUsage> : ClassInfoDefaults {
  static constexpr const char* name = "TokenUsage";
};
struct PyRequestTiming {
  llm::RequestTiming timing;
};
template <>
struct ClassInfo<PyRequestTiming> : ClassInfoDefaults {
  static constexpr const char* name = "RequestTiming";
};

// Immutable records of what travels with a completion.
struct PyFinishReason {
  llm::FinishReason reason;
};
template <>
struct ClassInfo<PyFinishReason> : ClassInfoDefaults {
  static constexpr const char* name = "FinishReason";
};
struct PyReasoningTrace {
  llm::ReasoningTrace trace;
};
template <>
struct ClassInfo<PyReasoningTrace> : ClassInfoDefaults {
  static constexpr const char* name = "ReasoningTrace";
};
struct PyCitation {
  llm::Citation citation;
};
template <>
struct ClassInfo<PyCitation> : ClassInfoDefaults {
  static constexpr const char* name = "Citation";
};

struct PyArtifact {
  llm::Artifact artifact;
};
template <>
struct ClassInfo<PyArtifact> : ClassInfoDefaults {
  static constexpr const char* name = "Artifact";
};

// Generated media handed to Python (output only).
struct PyMediaOutput {
  llm::MediaOutput media;
};
template <>
struct ClassInfo<PyMediaOutput> : ClassInfoDefaults {
  static constexpr const char* name = "MediaOutput";
};
struct PyGeneratedImage {
  llm::GeneratedImage image;
};
template <>
struct ClassInfo<PyGeneratedImage> : ClassInfoDefaults {
  static constexpr const char* name = "GeneratedImage";
};
struct PyGeneratedAudio {
  llm::GeneratedAudio audio;
};
template <>
struct ClassInfo<PyGeneratedAudio> : ClassInfoDefaults {
  static constexpr const char* name = "GeneratedAudio";
};
struct PyGeneratedVideo {
  llm::GeneratedVideo video;
};
template <>
struct ClassInfo<PyGeneratedVideo> : ClassInfoDefaults {
  static constexpr const char* name = "GeneratedVideo";
};
struct PyGenerated3DModel {
  llm::Generated3DModel model;
};
template <>
struct ClassInfo<PyGenerated3DModel> : ClassInfoDefaults {
  static constexpr const char* name = "Generated3DModel";
};

struct PyCompletionResponse {
  Borrowed<llm::CompletionResponse> resp;
  explicit PyCompletionResponse(llm::CompletionResponse r) : resp(std::move(r)) {}
};
template <>
struct ClassInfo<PyCompletionResponse> : ClassInfoDefaults {
  static constexpr const char* name = "CompletionResponse";
};

// Final; embedding_response_from_py accepts it by a type test (subclasses included, should one ever exist).
struct PyEmbeddingResponse {
  Borrowed<llm::EmbeddingResponse> resp;
  explicit PyEmbeddingResponse(llm::EmbeddingResponse r) : resp(std::move(r)) {}
};
template <>
struct ClassInfo<PyEmbeddingResponse> : ClassInfoDefaults {
  static constexpr const char* name = "EmbeddingResponse";
};

struct PyModelPricing {
  Borrowed<llm::ModelPricing> pricing;
  explicit PyModelPricing(llm::ModelPricing p) : pricing(std::move(p)) {}
};
template <>
struct ClassInfo<PyModelPricing> : ClassInfoDefaults {
  static constexpr const char* name = "ModelPricing";
};

// Immutable records: read without a borrow.
struct PyToolDefinition {
  llm::ToolDefinition def;
};
template <>
struct ClassInfo<PyToolDefinition> : ClassInfoDefaults {
  static constexpr const char* name = "ToolDefinition";
};
struct PyToolCall {
  llm::ToolCall call;
};
template <>
struct ClassInfo<PyToolCall> : ClassInfoDefaults {
  static constexpr const char* name = "ToolCall";
};

// The agent's tool: what a model is offered plus the Python handler. Subclassable; completion options keep
// references to the objects themselves.
struct ToolDefFields {
  std::string name;
  std::string description;
  drovik::Json parameters;
  PyRef handler;  // None is kept as a null reference
  bool is_exit = false;
};
struct PyToolDef {
  Borrowed<ToolDefFields> fields;
  explicit PyToolDef(ToolDefFields f) : fields(std::move(f)) {}
};
template <>
struct ClassInfo<PyToolDef> : ClassInfoDefaults {
  static constexpr const char* name = "ToolDef";
};

// Collector slots of a class holding ToolDefFields in `fields`: the handler may refer back to the tool (a closure,
// a bound method), so the collector must see the reference and be able to break the cycle.
template <class T>
int tool_fields_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  // The handler reference changes only in tool_fields_clear, under the interpreter lock the collector holds.
  Py_VISIT(nb::inst_ptr<T>(self)->fields.unchecked().handler.get());
  return 0;
}
template <class T>
int tool_fields_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyRef old;
  try {
    old = std::move(nb::inst_ptr<T>(self)->fields.borrow_mut()->handler);
  } catch (const BorrowError&) {
    // In use right now: the collector tries again later.
  }
  return 0;
}
template <class T>
inline const PyType_Slot kToolFieldsSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&tool_fields_traverse<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(&tool_fields_clear<T>)},
    {0, nullptr}};

struct PyModelCapabilities {
  llm::ModelCapabilities caps;
};
template <>
struct ClassInfo<PyModelCapabilities> : ClassInfoDefaults {
  static constexpr const char* name = "ModelCapabilities";
};
struct PyProviderCapabilities {
  llm::ProviderCapabilities caps;
};
template <>
struct ClassInfo<PyProviderCapabilities> : ClassInfoDefaults {
  static constexpr const char* name = "ProviderCapabilities";
};
struct PyModelInfo {
  Borrowed<llm::ModelInfo> info;
  explicit PyModelInfo(llm::ModelInfo i) : info(std::move(i)) {}
};
template <>
struct ClassInfo<PyModelInfo> : ClassInfoDefaults {
  static constexpr const char* name = "ModelInfo";
};
struct PyProviderConfig {
  llm::ProviderConfig cfg;
};
template <>
struct ClassInfo<PyProviderConfig> : ClassInfoDefaults {
  static constexpr const char* name = "ProviderConfig";
};

// TypeErrors naming an argument are raised with llmtypes::throw_arg_type_error (types/support.hpp).

// ---- chat messages ------------------------------------------------------------------------------------------

// A copy of the record of a ChatMessage object; TypeError naming `param` for anything else.
llm::ChatMessage chat_message_from_py(nb::handle obj, std::string_view param = "message");
// The `messages` argument: a sequence (not a str) of ChatMessage objects, copied in order. TypeError naming
// `param` for a str, a non-sequence or an item that is not a ChatMessage.
std::vector<llm::ChatMessage> chat_messages_from_py(nb::handle obj, std::string_view param = "messages");
nb::object chat_message_to_py(llm::ChatMessage msg);
// A copy of the content of a MessageContent object; none when `obj` is not one.
std::optional<llm::MessageContent> message_content_of_py(nb::handle obj);
nb::list chat_messages_to_py(const std::vector<llm::ChatMessage>& msgs);

// ---- completion responses -----------------------------------------------------------------------------------

nb::object completion_response_to_py(llm::CompletionResponse resp);
// An instance of CompletionResponse (its record copied), or a mapping with the response fields. A mapping that
// does not decode raises TypeError with the decoder's text; any other object raises TypeError.
llm::CompletionResponse completion_response_from_py(nb::handle obj);
// The mapping decoder alone ("missing field `model`" and the other record-reader texts on failure).
llm::Decoded<llm::CompletionResponse> completion_response_from_mapping(nb::handle obj);

// ---- embedding responses ------------------------------------------------------------------------------------

nb::object embedding_response_to_py(llm::EmbeddingResponse resp);
// An instance of EmbeddingResponse or of a subclass: its record copied. None for any other object (the caller
// then tries the mapping decoder).
std::optional<llm::EmbeddingResponse> embedding_response_from_py(nb::handle obj);
// The mapping decoder: reads embeddings, model, usage, cost, timing, metadata; embeddings, model and metadata
// required ("missing field `<name>`"); other keys ignored.
llm::Decoded<llm::EmbeddingResponse> embedding_response_from_mapping(nb::handle obj);

// ---- stream chunks ------------------------------------------------------------------------------------------

// A new dict with the keys "delta" (only when the chunk has one), "tool_calls", "finish_reason" and
// "reasoning_delta" (each only when present), "citations", "artifacts", in that order.
nb::dict stream_chunk_to_py_dict(const llm::StreamChunk& chunk);
// The "citations" and "artifacts" lists of such a dict, read back: a list of citation dicts (the form the
// dict and CompletionResponse.citations show) or of artifact dicts tagged by "kind"; record-reader texts on
// failure.
llm::Decoded<std::vector<llm::Citation>> citations_from_py(nb::handle obj);
llm::Decoded<std::vector<llm::Artifact>> artifacts_from_py(nb::handle obj);

// Immutable: one streamed increment, built by Python code (the stream itself hands out dicts).
struct PyStreamChunk {
  llm::StreamChunk chunk;
};
template <>
struct ClassInfo<PyStreamChunk> : ClassInfoDefaults {
  static constexpr const char* name = "StreamChunk";
};

// ---- pricing ------------------------------------------------------------------------------------------------

// A copy of the record of a ModelPricing object (shared borrow); TypeError naming `param` otherwise.
llm::ModelPricing model_pricing_from_py(nb::handle obj, std::string_view param = "pricing");
// None stays none.
std::optional<llm::ModelPricing> optional_model_pricing_from_py(nb::handle obj, std::string_view param = "pricing");
nb::object model_pricing_to_py(const llm::ModelPricing& pricing);
// The registry entry of a price (absent input/output prices as 0.0).
llm::PricingEntry pricing_entry_of(const llm::ModelPricing& pricing);

// ---- tools --------------------------------------------------------------------------------------------------

// None gives none; else the ToolDef objects of a sequence, in order (new references to the objects themselves).
// TypeError naming `tools` for a str, a non-sequence or an element that is not a ToolDef.
std::optional<std::vector<nb::object>> extract_tool_def_objects(nb::handle obj);
// The same, each object read under its shared borrow into a tool definition (name, description, a deep copy of
// parameters; the handler and the exit flag are not carried).
std::optional<std::vector<llm::ToolDefinition>> extract_tool_defs(nb::handle obj);
// One ToolDef object's definition (shared borrow; "Already mutably borrowed" while it is being changed).
llm::ToolDefinition tool_def_definition(nb::handle tool_def);
// A new ToolDef object with the definition's fields, no handler and is_exit false.
nb::object tool_def_to_py(const llm::ToolDefinition& def);
// The handler of a ToolDef object (None when it has none) and its exit flag.
nb::object tool_def_handler(nb::handle tool_def);
bool tool_def_is_exit(nb::handle tool_def);

nb::object tool_definition_to_py(llm::ToolDefinition def);
nb::object artifact_to_py(llm::Artifact a);
nb::object generated_image_to_py(llm::GeneratedImage v);
nb::object generated_audio_to_py(llm::GeneratedAudio v);
nb::object generated_video_to_py(llm::GeneratedVideo v);
nb::object generated_3d_model_to_py(llm::Generated3DModel v);
nb::object tool_call_to_py(llm::ToolCall call);
// A keyword-only `tool_calls` argument: None (no calls) or a sequence (not a str) of ToolCall objects, copied in
// order; TypeError naming `tool_calls` otherwise.
std::vector<llm::ToolCall> tool_calls_from_py(nb::handle v);

// ---- usage and timing ---------------------------------------------------------------------------------------

// None gives none. A mapping (prompt_tokens, completion_tokens and total_tokens required; the other four
// counters default to 0) or a TokenUsage-shaped sequence; record-reader texts on failure.
llm::Decoded<std::optional<llm::TokenUsage>> token_usage_from_py(nb::handle obj);
// None gives a timing with every field absent; a mapping with optional queue_ms, execution_ms, total_ms.
llm::Decoded<llm::RequestTiming> request_timing_from_py(nb::handle obj);
// None gives none.
llm::Decoded<std::optional<llm::RequestTiming>> optional_request_timing_from_py(nb::handle obj);
nb::dict token_usage_to_py_dict(const llm::TokenUsage& usage);
nb::object token_usage_to_py(const llm::TokenUsage& usage);
nb::object request_timing_to_py(const llm::RequestTiming& timing);
nb::dict request_timing_to_py_dict(const llm::RequestTiming& timing);

// ---- description records ------------------------------------------------------------------------------------

llm::ModelCapabilities model_capabilities_from_py(nb::handle obj, std::string_view param = "capabilities");
llm::ProviderCapabilities provider_capabilities_from_py(nb::handle obj,
                                                        std::string_view param = "capabilities");
llm::ModelInfo model_info_from_py(nb::handle obj, std::string_view param = "info");
llm::ProviderConfig provider_config_from_py(nb::handle obj, std::string_view param = "config");
nb::object model_capabilities_to_py(const llm::ModelCapabilities& caps);
nb::object provider_capabilities_to_py(const llm::ProviderCapabilities& caps);
nb::object model_info_to_py(llm::ModelInfo info);
nb::object provider_config_to_py(llm::ProviderConfig cfg);

// ---- provider ids ------------------------------------------------------------------------------------------

// ProviderId: the wire formats the model layer addresses; repr and str "ProviderId.<wire name>".
struct ProviderIdEnum {
  static constexpr char name[] = "ProviderId";
  static constexpr const char* doc =
      "Identifies the underlying provider (wire format) for `LlmPayload.provider_raw(...)` targeting and other "
      "provider-specific routing decisions.";
  static constexpr std::array<const char*, 7> members{"OpenAi",  "OpenAiCompat", "Azure", "Anthropic",
                                                      "Gemini", "Responses",    "Fal"};
};
nb::object provider_id_to_py(llm::ProviderId p);
// The provider of a ProviderId object; nullopt for anything else.
std::optional<llm::ProviderId> provider_id_of_py(nb::handle obj);

// ---- content handed to Python content stores -----------------------------------------------------------------

// The body of a content registration in the forms handed to Python; a byte-stream body arrives as an
// AsyncByteIter made by the content-store classes.
struct ContentBodyView {
  enum class Kind : std::uint8_t { Bytes, Url, LocalPath, ProviderFile, Stream };
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> data;  // Bytes
  std::string url;                 // Url
  std::filesystem::path path;      // LocalPath
  llm::ProviderId provider = llm::ProviderId::OpenAi;  // ProviderFile
  std::string file_id;                                 // ProviderFile
  PyRef stream;                                        // Stream: the AsyncByteIter object
  std::optional<std::uint64_t> size_hint;              // Stream
};
struct ContentHintView {
  std::optional<std::string> mime_type;
  std::optional<llm::ContentKind> kind_hint;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> byte_size;
};

// {"type": "bytes", "data": [ints]}, {"type": "url", "url"}, {"type": "local_path", "path"},
// {"type": "provider_file", "provider": wire name, "id"}, {"type": "stream", "stream", "size_hint"}. A path that is not valid UTF-8 raises ValueError
// "content body could not be converted: path contains invalid UTF-8 characters".
nb::dict content_body_to_py(const ContentBodyView& body);
// Only the hints that are set, in the order mime_type, kind_hint (wire name), display_name, byte_size.
nb::dict content_hint_to_py(const ContentHintView& hint);
// Calls `put(body, hint)` and runs the awaitable it returns on the event loop of the operation that started the
// current engine work (else the calling thread's running loop); the outcome is the awaitable's result or the
// Python error (a conversion failure, `put` raising, no loop, a non-awaitable result). Takes the interpreter lock
// for the call itself.
rt::Task<PyOutcome> content_put_dispatch(PyRef put, ContentBodyView body, ContentHintView hint);

// ---- Python values as record-reader input -------------------------------------------------------------------

// A Python value as a JSON value by the record readers' rules (no session-reference markers; sequences and sets
// as arrays, mappings and dataclass instances as objects with str keys). TypeError with the reader's text
// ("dict keys must have type str", "JSON number out of range", "unsupported type <type>") otherwise.
drovik::Json py_record_value(nb::handle obj);

}  // namespace drovik::py
