// The OpenAI-format server-sent-event reader: turns the byte stream of a streamed chat reply into
// StreamChunk items.
//
// Beyond reading line by line, the stream reader
//  - keeps a multi-byte UTF-8 character whose bytes arrive in two network chunks intact;
//  - joins tool-call fragments (by their index, else to the latest call, unless they begin another
//    call: a new id, or another tool's name) into whole calls with their complete arguments, delivered
//    with the chunk that carries the finish reason;
//  - gives one finish reason per stream: the service's, or "stop"/"tool_calls" from the "[DONE]"
//    marker only when the service sent none;
//  - records the usage of the call from the stream's usage chunk (usage(), cost(), span fields), reading on to
//    it before it hands out the finish reason that comes before it;
//  - reports a body that ends before any finish reason or "[DONE]" as a stream error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http/http.hpp"
#include "llm/model.hpp"
#include "llm/openai/wire.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

// One step over the front of `buffer`: consumes complete lines and returns the first item one of
// them yields, each data line on its own (no joining); none when no complete line yields one.
std::optional<LlmResult<StreamChunk>> parse_openai_sse_chunk(std::string& buffer);

class SseChunkStream final : public ChunkStream {
 public:
  // `span` (may be none) receives chunk_count at the end and the token counts of the usage chunk;
  // `pricing_model` names the model whose price gives cost() when the chunks name none.
  explicit SseChunkStream(HttpByteStreamPtr body, log::Span span = {}, std::string pricing_model = {});
  ~SseChunkStream() override;

  rt::Task<std::optional<LlmResult<StreamChunk>>> next() override;
  std::optional<TokenUsage> usage() const override { return usage_; }
  std::optional<double> cost() const override { return cost_; }

  // A line longer than this (no line feed) is refused with a stream error.
  static constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

 private:
  struct PendingCall {
    std::optional<std::uint32_t> index;
    std::string id;
    std::string name;
    std::string arguments;
  };

  // What a read gives: an item, or none at the end of the stream.
  using Item = std::optional<LlmResult<StreamChunk>>;
  // The next item; with `until_usage`, also nothing (no Item at all) once the usage chunk or the end marker has
  // been read with no item after it yet.
  rt::Task<std::optional<Item>> read_item(bool until_usage);
  std::optional<LlmResult<StreamChunk>> take_buffered();
  std::optional<StreamChunk> on_chunk(OaiStreamChunk chunk);
  std::optional<StreamChunk> on_done();
  static bool starts_another_call(const PendingCall& latest, const OaiStreamToolCall& f);
  void add_fragment(const OaiStreamToolCall& f);
  std::vector<ToolCall> flush_calls();
  void append_bytes(std::string_view bytes, bool last);

  std::string buffer_;
  std::size_t read_pos_ = 0;  // bytes of buffer_ already read
  std::size_t scanned_ = 0;   // buffer_ holds no line feed between read_pos_ and here
  std::string utf8_tail_;  // an incomplete character waiting for its remaining bytes
  HttpByteStreamPtr body_;
  log::Span span_;
  std::string pricing_model_;
  std::vector<PendingCall> calls_;
  bool finish_seen_ = false;
  bool done_seen_ = false;
  bool body_ended_ = false;
  bool transport_failed_ = false;
  bool ended_ = false;
  std::uint64_t chunk_count_ = 0;
  std::optional<TokenUsage> usage_;
  std::optional<double> cost_;
  std::optional<Item> finish_held_;   // the finish chunk while the read goes on to the usage chunk
  std::optional<Item> after_finish_;  // what that read found beyond the usage chunk
};

}  // namespace drovik::llm
