#include "llm/openai/sse.hpp"

#include <algorithm>

#include "llm/pricing.hpp"
#include "llm/sse_events.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kSseTarget = "drovik_llm::providers::sse";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct SseEvent {
  enum Kind { None, Done, Error, Chunk } kind = None;
  std::string error;
  OaiStreamChunk chunk;
};

// Reads lines of `buffer` from `pos` on until one means something; `pos` moves past what was read (the
// caller drops the read front of the buffer when it suits it, so many events in one piece cost linear time).
// `scanned` is how far the buffer is known to hold no line feed after `pos`: a line that arrives in many
// small pieces is searched once, not once per piece.
SseEvent next_event(const std::string& buffer, std::size_t& pos, std::size_t scanned = 0) {
  std::size_t consumed = pos;
  SseEvent ev;
  while (true) {
    const auto nl = buffer.find('\n', std::max(consumed, scanned));
    if (nl == std::string::npos) break;
    std::string_view line = trim(std::string_view(buffer).substr(consumed, nl - consumed));
    consumed = nl + 1;
    if (line.empty() || line.front() == ':') continue;
    if (line.size() < 6 || line.substr(0, 6) != "data: ") continue;
    std::string_view payload = trim(line.substr(6));
    if (payload == "[DONE]") {
      ev.kind = SseEvent::Done;
      break;
    }
    auto decoded = parse_oai_stream_chunk(payload);
    if (!decoded) {
      log_unparsed_sse_payload(kSseTarget, "failed to parse OpenAI SSE chunk", decoded.error().message, payload);
      ev.kind = SseEvent::Error;
      ev.error = "failed to parse SSE chunk: " + decoded.error().message;
      break;
    }
    ev.kind = SseEvent::Chunk;
    ev.chunk = std::move(decoded).value();
    break;
  }
  pos = consumed;
  return ev;
}

drovik::Json sse_parse_arguments(std::string_view text) {
  if (text.empty()) return nullptr;
  auto j = drovik::parse_json_text_library_bounded(text);
  if (j.is_discarded()) return nullptr;
  return j;
}

StreamChunk base_chunk(const OaiStreamChoice& c) {
  StreamChunk out;
  out.delta = c.delta.content;
  out.finish_reason = c.finish_reason;
  if (c.delta.reasoning_content) out.reasoning_delta = c.delta.reasoning_content;
  else if (c.delta.reasoning) out.reasoning_delta = c.delta.reasoning;
  for (const auto& e : c.delta.citations) out.citations.push_back(citation_from_json(e));
  return out;
}

// How many bytes at the end of `s` start a character that is not complete yet.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[n - k]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
    return k < len ? k : 0;
  }
  return 0;
}

}  // namespace

std::optional<LlmResult<StreamChunk>> parse_openai_sse_chunk(std::string& buffer) {
  std::size_t pos = 0;
  struct DropRead {
    std::string& b;
    std::size_t& p;
    ~DropRead() { b.erase(0, p); }
  } drop{buffer, pos};
  while (true) {
    SseEvent ev = next_event(buffer, pos);
    switch (ev.kind) {
      case SseEvent::None: return std::nullopt;
      case SseEvent::Done: {
        StreamChunk c;
        c.finish_reason = "stop";
        return LlmResult<StreamChunk>(std::move(c));
      }
      case SseEvent::Error: return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream(ev.error)));
      case SseEvent::Chunk: {
        if (ev.chunk.choices.empty()) continue;
        const auto& choice = ev.chunk.choices.front();
        StreamChunk c = base_chunk(choice);
        for (const auto& f : choice.delta.tool_calls) {
          if (!f.function || !f.function->name) continue;
          c.tool_calls.push_back(
              ToolCall{f.id.value_or(""), *f.function->name, sse_parse_arguments(f.function->arguments.value_or(""))});
        }
        return LlmResult<StreamChunk>(std::move(c));
      }
    }
  }
}

SseChunkStream::SseChunkStream(HttpByteStreamPtr body, log::Span span, std::string pricing_model)
    : body_(std::move(body)), span_(std::move(span)), pricing_model_(std::move(pricing_model)) {}

SseChunkStream::~SseChunkStream() { span_.record("chunk_count", chunk_count_); }

void SseChunkStream::append_bytes(std::string_view bytes, bool last) {
  if (utf8_tail_.empty() && std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; })) {
    buffer_.append(bytes);  // plain ASCII: nothing to check or hold back
    return;
  }
  std::string data = std::move(utf8_tail_);
  utf8_tail_.clear();
  data.append(bytes);
  if (!last) {
    const std::size_t keep = incomplete_tail(data);
    utf8_tail_.assign(data, data.size() - keep, keep);
    data.resize(data.size() - keep);
  }
  buffer_ += utf8_lossy(data);
}

// Whether fragment `f` begins a new call instead of continuing `latest`, the call it would otherwise join (the
// latest one under its index, or without an index the latest one). It does when it names another id, or when
// it names a tool while `latest` has its name already and is another tool or holds whole arguments: services
// that send each call whole (several in one chunk, one per chunk, or all under index 0) then give every call,
// not one call with their arguments run together.
bool SseChunkStream::starts_another_call(const PendingCall& latest, const OaiStreamToolCall& f) {
  if (f.id && !f.id->empty() && latest.id != *f.id && (!f.index || !latest.id.empty())) return true;
  if (!f.function || !f.function->name || f.function->name->empty() || latest.name.empty()) return false;
  if (*f.function->name != latest.name) return true;
  // Whole arguments are a JSON object (or array): only text that ends like one is worth reading.
  const std::string_view args = trim(latest.arguments);
  if (args.empty() || (args.back() != '}' && args.back() != ']')) return false;
  return !sse_parse_arguments(args).is_null();
}

void SseChunkStream::add_fragment(const OaiStreamToolCall& f) {
  PendingCall* call = nullptr;
  if (f.index) {
    for (auto& c : calls_)
      if (c.index == f.index) call = &c;
  } else if (!calls_.empty()) {
    call = &calls_.back();
  }
  if (call && starts_another_call(*call, f)) call = nullptr;
  if (!call) {
    calls_.push_back(PendingCall{f.index, {}, {}, {}});
    call = &calls_.back();
  }
  if (f.id && call->id.empty()) call->id = *f.id;
  if (f.function) {
    if (f.function->name && call->name.empty()) call->name = *f.function->name;
    if (f.function->arguments) call->arguments += *f.function->arguments;
  }
}

std::vector<ToolCall> SseChunkStream::flush_calls() {
  std::vector<ToolCall> out;
  for (auto& c : calls_) {
    if (c.name.empty()) continue;
    drovik::Json args = sse_parse_arguments(c.arguments);
    if (args.is_null() && !trim(c.arguments).empty())
      DROVIK_WARN(kSseTarget, "streamed tool call arguments are not valid JSON", {"tool", c.name});
    out.push_back(ToolCall{std::move(c.id), std::move(c.name), std::move(args)});
  }
  calls_.clear();
  return out;
}

std::optional<StreamChunk> SseChunkStream::on_chunk(OaiStreamChunk chunk) {
  if (chunk.usage) {
    const auto& u = *chunk.usage;
    usage_ = TokenUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens, u.reasoning_tokens, u.cached_tokens, 0, 0};
    const std::string& model = chunk.model ? *chunk.model : pricing_model_;
    cost_ = usage_cost(model, usage_);
    span_.record("prompt_tokens", u.prompt_tokens);
    span_.record("completion_tokens", u.completion_tokens);
    span_.record("total_tokens", u.total_tokens);
  }
  if (chunk.choices.empty()) return std::nullopt;
  const auto& choice = chunk.choices.front();
  StreamChunk out = base_chunk(choice);
  for (const auto& f : choice.delta.tool_calls) add_fragment(f);
  if (out.finish_reason) {
    if (finish_seen_) {
      out.finish_reason.reset();
    } else {
      finish_seen_ = true;
      span_.record("finish_reason", *out.finish_reason);
      out.tool_calls = flush_calls();
    }
  }
  const bool only_fragments = !choice.delta.tool_calls.empty() && !out.delta && !out.reasoning_delta &&
                              out.citations.empty() && !out.finish_reason;
  if (only_fragments) return std::nullopt;
  return out;
}

std::optional<StreamChunk> SseChunkStream::on_done() {
  done_seen_ = true;
  if (finish_seen_) return std::nullopt;
  finish_seen_ = true;
  StreamChunk out;
  out.tool_calls = flush_calls();
  out.finish_reason = out.tool_calls.empty() ? "stop" : "tool_calls";
  span_.record("finish_reason", *out.finish_reason);
  return out;
}

std::optional<LlmResult<StreamChunk>> SseChunkStream::take_buffered() {
  while (true) {
    SseEvent ev = next_event(buffer_, read_pos_, scanned_);
    switch (ev.kind) {
      case SseEvent::None:
        buffer_.erase(0, read_pos_);
        read_pos_ = 0;
        scanned_ = buffer_.size();
        if (buffer_.size() > kMaxLineBytes) {
          buffer_.clear();
          scanned_ = 0;
          return LlmResult<StreamChunk>(drovik::unexpected(
              DrovikError::stream("SSE line longer than " + std::to_string(kMaxLineBytes) + " bytes")));
        }
        return std::nullopt;
      case SseEvent::Error: return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream(ev.error)));
      case SseEvent::Done:
        if (auto c = on_done()) return LlmResult<StreamChunk>(std::move(*c));
        continue;
      case SseEvent::Chunk:
        if (auto c = on_chunk(std::move(ev.chunk))) return LlmResult<StreamChunk>(std::move(*c));
        continue;
    }
  }
}

rt::Task<std::optional<LlmResult<StreamChunk>>> SseChunkStream::next() {
  if (finish_held_) {  // a read past the finish reason that was given up: the finish reason comes first
    Item out = std::move(*finish_held_);
    finish_held_.reset();
    co_return out;
  }
  if (after_finish_) {
    Item out = std::move(*after_finish_);
    after_finish_.reset();
    co_return out;
  }
  auto t = read_item(false);
  std::optional<Item> item = co_await std::move(t);
  if (item && *item && **item && (**item)->finish_reason && !usage_) {
    // A service reports a streamed call's usage in a chunk of its own after the one with the finish reason. Read
    // on to it (or to the end marker, or the next item) before handing the finish reason out, so that a reader
    // that stops at the finish reason still has the call's usage and cost counted.
    finish_held_ = std::move(*item);
    auto ahead = read_item(true);
    std::optional<Item> after = co_await std::move(ahead);
    if (after) after_finish_ = std::move(*after);
    Item out = std::move(*finish_held_);
    finish_held_.reset();
    co_return out;
  }
  co_return item ? std::move(*item) : Item{};
}

rt::Task<std::optional<SseChunkStream::Item>> SseChunkStream::read_item(bool until_usage) {
  while (true) {
    if (auto item = take_buffered()) {
      if (*item) ++chunk_count_;
      co_return Item(std::move(item));
    }
    if (until_usage && (usage_ || done_seen_)) co_return std::nullopt;
    if (ended_) co_return Item{};
    if (body_ended_) {
      ended_ = true;
      if (!finish_seen_ && !done_seen_ && !transport_failed_)
        co_return Item(LlmResult<StreamChunk>(
            drovik::unexpected(DrovikError::stream("stream ended before the reply was complete"))));
      co_return Item{};
    }
    auto item = co_await body_->next();
    if (!item) {
      body_ended_ = true;
      append_bytes({}, true);
      // A last line without its line feed still counts, unless the body broke off mid-line.
      if (!transport_failed_ && !buffer_.empty() && buffer_.back() != '\n') buffer_ += '\n';
      continue;
    }
    if (!*item) {
      transport_failed_ = true;
      co_return Item(LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream(item->error().message))));
    }
    append_bytes(item->value(), false);
  }
}

}  // namespace drovik::llm
