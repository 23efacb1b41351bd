/*
 * Converts completion and embedding responses to ordered JSON and decodes them back into records.
 * The writers leave out what is unset, empty or null, except for the members the readers require.
 * Each reader pairs a field table with a switch over positions in that table, fills a local record
 * through `read_record`, and returns it only if the whole read succeeded; otherwise the error goes
 * up and the partly filled record is dropped. The completion reader hands nested reasoning and
 * citations to the two smaller readers here.
 */
#include "llm/response_read.hpp"

#include "llm/artifact.hpp"
#include "llm/generated.hpp"
#include "llm/message_read.hpp"

namespace drovik::llm {

namespace {

// Adapts a reader that gives a plain T to an optional member. A null succeeds without calling
// `read` and leaves `out` as it was, which is empty for a fresh record: "timing": null gives no
// timing. `out` is assigned only after a successful read, so a failure never leaves half a value
// in it.
template <class T, class F>
DecodeStatus read_optional_record(ValueRef x, std::optional<T>& out, F&& read) {
  if (x.is_null()) return {};
  auto r = read(x);
  if (!r) return drovik::unexpected(std::move(r).error());
  out = std::move(r).value();
  return {};
}

}  // namespace

// Optionals are tested for presence, not for their value: content "" and cost 0.0 are written, and
// so stay distinct from unset ones. `served_by`, `usage_counted` and `from_cache` are not written,
// so a record read back has them at their defaults.
nlohmann::ordered_json completion_response_to_json(const CompletionResponse& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (r.content) o["content"] = *r.content;
  if (!r.tool_calls.empty()) o["tool_calls"] = tool_calls_to_json(r.tool_calls);
  if (r.reasoning) o["reasoning"] = r.reasoning->to_json();
  if (!r.citations.empty()) o["citations"] = citations_to_json(r.citations);
  if (!r.artifacts.empty()) o["artifacts"] = artifacts_to_json(r.artifacts);
  if (r.usage) o["usage"] = r.usage->to_json();
  o["model"] = r.model;
  if (r.finish_reason) o["finish_reason"] = *r.finish_reason;
  if (r.cost) o["cost"] = f64_json(*r.cost);
  if (r.timing) o["timing"] = r.timing->to_json();
  if (!r.images.empty()) o["images"] = dynamic_json(generated_images_to_json(r.images));
  if (!r.audio.empty()) o["audio"] = dynamic_json(generated_audio_to_json(r.audio));
  if (!r.videos.empty()) o["videos"] = dynamic_json(generated_videos_to_json(r.videos));
  if (!r.metadata.is_null()) o["metadata"] = dynamic_json(r.metadata);
  return o;
}

Decoded<ReasoningTrace> read_reasoning_trace(ValueRef v) {
  // The order of this table is tied to the switch below, which picks the member by position:
  // "signature" is 1, and "effort", at 3, falls to the default case. A fifth entry without a case
  // of its own would also land in `effort`, so change both together.
  static constexpr FieldSpec f[] = {{"text", Presence::Required},
                                    {"signature", Presence::Defaulted},
                                    {"redacted", Presence::Defaulted},
                                    {"effort", Presence::Defaulted}};
  ReasoningTrace t;
  auto st = read_record(v, RecordName::structure("ReasoningTrace"), f, [&](std::size_t i, ValueRef x) {
    switch (i) {
      case 0: return read_into(x, t.text);
      case 1: return read_into(x, t.signature);
      case 2: return read_into(x, t.redacted);
      default: return read_into(x, t.effort);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return t;
}

Decoded<Citation> read_citation(ValueRef v) {
  // Only "url" must be present. The last entry, "metadata" at position 6, is the one the default
  // case reads.
  static constexpr FieldSpec f[] = {{"url", Presence::Required},         {"title", Presence::Defaulted},
                                    {"snippet", Presence::Defaulted},     {"start", Presence::Defaulted},
                                    {"end", Presence::Defaulted},         {"document_id", Presence::Defaulted},
                                    {"metadata", Presence::Defaulted}};
  Citation c;
  auto st = read_record(v, RecordName::structure("Citation"), f, [&](std::size_t i, ValueRef x) {
    switch (i) {
      case 0: return read_into(x, c.url);
      case 1: return read_into(x, c.title);
      case 2: return read_into(x, c.snippet);
      case 3: return read_into(x, c.start);
      case 4: return read_into(x, c.end);
      case 5: return read_into(x, c.document_id);
      default: return read_into(x, c.metadata);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

Decoded<CompletionResponse> read_completion_response(ValueRef v) {
  // "model" is the one required field because it is the one the writer always emits. Marking
  // "tool_calls" as required, say, would refuse a written reply that had no tool calls.
  static constexpr FieldSpec f[] = {
      {"content", Presence::Defaulted},   {"tool_calls", Presence::Defaulted}, {"reasoning", Presence::Defaulted},
      {"citations", Presence::Defaulted}, {"artifacts", Presence::Defaulted},  {"usage", Presence::Defaulted},
      {"model", Presence::Required},      {"finish_reason", Presence::Defaulted}, {"cost", Presence::Defaulted},
      {"timing", Presence::Defaulted},    {"images", Presence::Defaulted},     {"audio", Presence::Defaulted},
      {"videos", Presence::Defaulted},    {"metadata", Presence::Defaulted}};
  CompletionResponse r;
  // The stated return type lets the cases return results of different helpers, as long as each
  // converts to DecodeStatus.
  auto st = read_record(
      v, RecordName::structure("CompletionResponse"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
        switch (i) {
          case 0: return read_into(x, r.content);
          case 1: return take(read_list<ToolCall>(x, read_tool_call), r.tool_calls);
          case 2: return read_optional_record(x, r.reasoning, read_reasoning_trace);
          case 3: return take(read_list<Citation>(x, read_citation), r.citations);
          case 4: return take(read_list<Artifact>(x, &Artifact::read), r.artifacts);
          // No null check is made here, unlike for "reasoning" and "timing": a null goes to
          // `TokenUsage::deserialize` as it is.
          case 5: return take(TokenUsage::deserialize(x), r.usage);
          case 6: return read_into(x, r.model);
          case 7: return read_into(x, r.finish_reason);
          case 8: return read_into(x, r.cost);
          case 9: return read_optional_record(x, r.timing, &RequestTiming::deserialize);
          case 10: return take(read_generated_images(x), r.images);
          case 11: return take(read_generated_audio(x), r.audio);
          case 12: return take(read_generated_videos(x), r.videos);
          default: return read_into(x, r.metadata);
        }
      });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

nlohmann::ordered_json embedding_response_to_json(const EmbeddingResponse& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  nlohmann::ordered_json vectors = nlohmann::ordered_json::array();
  // A vector without elements still becomes [], so later vectors keep their index and still match
  // their inputs. With no vectors at all, "embeddings" is written as [], since the reader requires
  // the field.
  for (const auto& vec : r.embeddings) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (float f : vec) a.push_back(f32_json(f));
    vectors.push_back(std::move(a));
  }
  o["embeddings"] = std::move(vectors);
  o["model"] = r.model;
  if (r.usage) o["usage"] = r.usage->to_json();
  if (r.cost) o["cost"] = f64_json(*r.cost);
  if (r.timing) o["timing"] = r.timing->to_json();
  if (!r.metadata.is_null()) o["metadata"] = dynamic_json(r.metadata);
  return o;
}

Decoded<EmbeddingResponse> read_embedding_response(ValueRef v) {
  static constexpr FieldSpec f[] = {{"embeddings", Presence::Required}, {"model", Presence::Required},
                                    {"usage", Presence::Defaulted},      {"cost", Presence::Defaulted},
                                    {"timing", Presence::Defaulted},     {"metadata", Presence::Defaulted}};
  EmbeddingResponse r;
  // Reads one inner array; case 0 applies it to each element of the outer one, so [[0.5, 1.0],
  // [0.25, 2.0]] gives two vectors of two floats. The number of vectors is not compared with the
  // inputs here: that takes `check_embedding_count`, which is given the input count.
  auto read_vector = [](ValueRef x) { return read_list<float>(x, [](ValueRef e) { return read_f32(e); }); };
  auto st = read_record(
      v, RecordName::structure("EmbeddingResponse"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
        switch (i) {
          case 0: return take(read_list<std::vector<float>>(x, read_vector), r.embeddings);
          case 1: return read_into(x, r.model);
          case 2: return take(TokenUsage::deserialize(x), r.usage);
          case 3: return read_into(x, r.cost);
          case 4: return read_optional_record(x, r.timing, &RequestTiming::deserialize);
          default: return read_into(x, r.metadata);
        }
      });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

}  // namespace drovik::llm
