#include "llm/sse_events.hpp"

#include <algorithm>

#include "llm/redact.hpp"

#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::size_t kLoggedPrefixBytes = 120;

bool sse_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view sse_trim(std::string_view s) {
  while (!s.empty() && sse_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && sse_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The longest prefix of at most `n` bytes that does not end inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::optional<std::string> next_sse_data_payload(const std::string& buffer, std::size_t& pos) {
  while (true) {
    const auto nl = buffer.find('\n', pos);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view raw = std::string_view(buffer).substr(pos, nl - pos);
    pos = nl + 1;
    std::string_view line = sse_trim(raw);
    if (line.size() < 6 || line.substr(0, 6) != "data: ") continue;
    return std::string(sse_trim(utf8_lossy(line.substr(6))));
  }
}

std::optional<std::string> take_sse_data_payload(std::string& buffer) {
  std::size_t pos = 0;
  auto payload = next_sse_data_payload(buffer, pos);
  buffer.erase(0, pos);
  return payload;
}

void log_unparsed_sse_payload(std::string_view target, std::string_view message, std::string_view error,
                              std::string_view payload) {
  // A reply may carry a credential (a service that echoes the request): never log one.
  DROVIK_WARN(target, message, {"error", mask_secrets(error)}, {"length", static_cast<std::uint64_t>(payload.size())},
              {"prefix", mask_secrets(utf8_prefix(payload, kLoggedPrefixBytes))});
  DROVIK_DEBUG(target, message, {"error", mask_secrets(error)}, {"data", mask_secrets(payload)});
}

SseEventStream::SseEventStream(HttpByteStreamPtr body) : body_(std::move(body)) {}

std::optional<LlmResult<StreamChunk>> SseEventStream::take_buffered() {
  while (true) {
    // Only the bytes that arrived since the last look can end the partial line: a long line that comes in
    // many small chunks is scanned once, not once per chunk.
    const bool complete_line = buffer_.find('\n', std::max(scan_pos_, read_pos_)) != std::string::npos;
    auto payload = complete_line ? next_sse_data_payload(buffer_, read_pos_) : std::nullopt;
    if (!payload) {
      buffer_.erase(0, read_pos_);
      read_pos_ = 0;
      scan_pos_ = buffer_.size();
      if (buffer_.size() > kMaxLineBytes) {
        buffer_.clear();
        scan_pos_ = 0;
        return LlmResult<StreamChunk>(drovik::unexpected(
            DrovikError::stream("SSE line longer than " + std::to_string(kMaxLineBytes) + " bytes")));
      }
      return std::nullopt;
    }
    if (auto item = on_payload(*payload)) return item;
  }
}

rt::Task<std::optional<LlmResult<StreamChunk>>> SseEventStream::next() {
  while (true) {
    if (auto item = take_buffered()) co_return item;
    if (ended_) co_return std::nullopt;
    if (body_ended_) {
      buffer_.clear();  // bytes after the last line feed
      scan_pos_ = 0;
      ended_ = true;
      // A failed transport has already been reported as such.
      if (!transport_failed_ && !reply_complete())
        co_return LlmResult<StreamChunk>(
            drovik::unexpected(DrovikError::stream("stream ended before the reply was complete")));
      co_return std::nullopt;
    }
    auto item = co_await body_->next();
    if (!item) {
      body_ended_ = true;
      continue;
    }
    if (!*item) {
      transport_failed_ = true;
      co_return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream(item->error().message)));
    }
    buffer_.append(item->value());
  }
}

}  // namespace drovik::llm
