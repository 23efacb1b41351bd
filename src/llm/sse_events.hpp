// Server-sent-event framing shared by the providers whose streams carry one JSON event per
// "data: " line (Anthropic, Gemini).
//
// Received bytes are kept undecoded in a buffer; a line is decoded (UTF-8, invalid sequences
// becoming U+FFFD) only once its line feed has arrived, so a character split between two network
// chunks comes out whole. A line counts as a data line when, trimmed, it begins with "data: ";
// other lines (event names, comments, blank lines, "data:" without the space) are skipped. Each
// data line is one event: consecutive data lines are not joined. Bytes after the last line feed
// when the body ends are dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/http/http.hpp"
#include "llm/model.hpp"

namespace drovik::llm {

// The payload of the next data line of `buffer` at or after `pos`, trimmed; `pos` moves past
// every complete line read (the data line included). None when no complete data line is left.
std::optional<std::string> next_sse_data_payload(const std::string& buffer, std::size_t& pos);

// The same over the front of `buffer`, dropping the lines it read.
std::optional<std::string> take_sse_data_payload(std::string& buffer);

// Logs an event payload that did not decode: at WARN its length and a short prefix (payloads may
// be large and carry user content), the full payload at DEBUG.
void log_unparsed_sse_payload(std::string_view target, std::string_view message, std::string_view error,
                              std::string_view payload);

// A chunk stream over a streamed reply body, one decoded event per data line. The subclass turns
// each payload into an item or nothing, and says whether the provider's end of the reply has been
// read: a body that ends before it (a cut connection, a reply that was no event stream at all)
// yields the stream error "stream ended before the reply was complete" as its last item.
class SseEventStream : public ChunkStream {
 public:
  explicit SseEventStream(HttpByteStreamPtr body);
  rt::Task<std::optional<LlmResult<StreamChunk>>> next() final;

  // A line longer than this (no line feed) is refused with a stream error and dropped.
  static constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

 protected:
  virtual std::optional<LlmResult<StreamChunk>> on_payload(std::string_view payload) = 0;
  virtual bool reply_complete() const = 0;

 private:
  std::optional<LlmResult<StreamChunk>> take_buffered();

  std::string buffer_;
  std::size_t read_pos_ = 0;
  std::size_t scan_pos_ = 0;  // buffer_[read_pos_, scan_pos_) is known to hold no line feed
  HttpByteStreamPtr body_;
  bool body_ended_ = false;
  bool ended_ = false;
  bool transport_failed_ = false;
};

}  // namespace drovik::llm
