/*
 * Runs chat completions against fal.ai, either for a whole reply or as a stream of chunks. Both
 * calls choose the endpoint from the messages, build the body for it and send it. A whole reply
 * comes from the queue or from one direct request, and is then parsed and given its timing, cost
 * and model. A stream is handed back once the status is good; where the events repeat the whole
 * answer, FalEventStream feeds network bytes into a FalEventState and parse_fal_stream_event cuts
 * them into deltas.
 */
#include "llm/fal/chat.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <chrono>

#include "llm/fal/bodies.hpp"
#include "llm/fal/replies.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/openai/sse.hpp"
#include "llm/pricing.hpp"
#include "llm/record_reader.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;
using clock_type = std::chrono::steady_clock;

// Passed on only when complete() goes through the queue; direct and webhook requests do not use
// it.
constexpr std::uint32_t kChatMaxPolls = 180;

// Whole milliseconds, rounded down: 1234.9 ms gives 1234. The sign is checked because a negative
// count would turn into a huge number in the unsigned cast.
std::uint64_t ms_since(clock_type::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Accepts whatever JSON value arrives, so the shape is checked by the callers' later steps.
Decoded<json> chat_read_any(ValueRef v) { return v.to_json(); }

// The result is a view into the caller's characters and is valid only as long as they are.
std::string_view chat_trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The direct reply of the run endpoint (or the queue's immediate reply to a webhook submission) as one JSON
// value; a body that is not JSON is an invalid response carrying the decoder's text.
LlmResult<json> direct_reply(const HttpResponse& reply) {
  auto decoded = read_json_text<json>(reply.body, &chat_read_any);
  if (!decoded) return drovik::unexpected(DrovikError::invalid_response(DrovikError::serialization(decoded.error().message).to_string()));
  return std::move(decoded).value();
}

}  // namespace

std::shared_ptr<CompletionModel> fal_chat_model(std::shared_ptr<const FalProvider> provider) {
  return std::make_shared<FalChatModel>(std::move(provider));
}

rt::Task<LlmResult<CompletionResponse>> FalChatModel::complete(CompletionRequest request) {
  // The coroutine holds its own reference, so the provider stays alive across each co_await even
  // if the model object is destroyed meanwhile.
  std::shared_ptr<const FalProvider> p = provider_;
  const std::string model = request.model.value_or(p->model());
  auto span = DROVIK_SPAN(log::Level::Info, kFalLogTarget, "llm.complete", {"provider", "fal"}, {"model", model},
                          {"prompt_tokens", log::empty}, {"completion_tokens", log::empty},
                          {"total_tokens", log::empty}, {"duration_ms", log::empty}, {"finish_reason", log::empty});
  const auto start = clock_type::now();
  const FalLlmEndpoint endpoint = p->route_modality(request.messages);
  const std::string path = FalProvider::resolve_llm_endpoint(endpoint);
  json body = fal_request_body(p->model(), request, endpoint);
  DROVIK_EVENT_IN(span, log::Level::Debug, kFalLogTarget, "fal.ai completion request", {"endpoint", path});
  json reply;
  RequestTiming timing;
  const FalExecution& exec = p->execution();
  if (exec.kind == FalExecution::Kind::Queue) {
    auto run = p->queue_run(path, std::move(body), kChatMaxPolls);
    auto done = co_await std::move(run);
    if (!done) co_return drovik::unexpected(std::move(done).error());
    reply = std::move(done->output);
    timing = done->timing;
  } else {
    // A webhook request goes to the submit URL with the webhook address; otherwise the endpoint is
    // called at the run URL and answers directly. Both replies are then read the same way.
    std::string url = exec.kind == FalExecution::Kind::Webhook
                          ? p->submit_url(path, exec.webhook_url)
                          : join_url(p->run_base_url(), "/" + path);
    auto req = HttpRequest::post(std::move(url)).json(body);
    if (!req) co_return drovik::unexpected(std::move(req).error());
    auto send = p->send_checked(std::move(req).value());
    auto sent = co_await std::move(send);
    if (!sent) co_return drovik::unexpected(std::move(sent).error());
    auto decoded = direct_reply(*sent);
    if (!decoded) co_return drovik::unexpected(std::move(decoded).error());
    reply = std::move(decoded).value();
    timing.total_ms = ms_since(start);
  }
  auto parsed = parse_fal_llm_response(model, endpoint, reply);
  if (!parsed) co_return parsed;
  CompletionResponse& r = *parsed;
  // A queued run may bring no total of its own. It has to be filled in before the span reads it
  // below, since that dereferences the value.
  if (!timing.total_ms) timing.total_ms = ms_since(start);
  r.timing = timing;
  span.record("duration_ms", *timing.total_ms);
  if (r.finish_reason) span.record("finish_reason", *r.finish_reason);
  r.cost = usage_cost(model, r.usage);
  // The name that was asked for replaces whatever the parser set, and it is also the name the cost
  // was computed with.
  r.model = model;
  co_return parsed;
}

rt::Task<LlmResult<ChunkStreamPtr>> FalChatModel::stream(CompletionRequest request) {
  std::shared_ptr<const FalProvider> p = provider_;
  const std::string model = request.model.value_or(p->model());
  auto span = DROVIK_SPAN(log::Level::Info, kFalLogTarget, "llm.stream", {"provider", "fal"}, {"model", model},
                          {"duration_ms", log::empty}, {"chunk_count", log::empty});
  const FalLlmEndpoint endpoint = p->route_modality(request.messages);
  const std::string path = FalProvider::resolve_llm_endpoint(endpoint);
  const bool inline_sse = endpoint.openai_compatible();
  DROVIK_EVENT_IN(span, log::Level::Debug, kFalLogTarget, "fal.ai streaming request", {"endpoint", path},
                  {"strategy", inline_sse ? "SseInline" : "StreamSuffix"});
  json body;
  std::string url = join_url(p->run_base_url(), "/" + path);
  if (inline_sse) {
    body = fal_chat_body(p->model(), request);
    body["stream"] = true;
  } else {
    body = fal_request_body(p->model(), request, endpoint);
    url += "/stream";
  }
  auto req = HttpRequest::post(url).json(body);
  if (!req) co_return drovik::unexpected(std::move(req).error());
  // This goes straight to the client instead of through send_checked as in complete(), so the
  // status is examined by hand below.
  auto send = p->client()->send_streaming(p->authorized(std::move(req).value()));
  auto reply = co_await std::move(send);
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  const auto status = reply->status;
  // These two statuses come before the range test, which would otherwise report them as general
  // HTTP errors.
  if (status == 401) co_return drovik::unexpected(DrovikError::auth("authentication failed"));
  if (status == 429) co_return drovik::unexpected(DrovikError::rate_limit(parse_retry_after_ms(reply->headers)));
  if (status < 200 || status > 299)
    co_return drovik::unexpected(provider_http_error_streaming("fal", url, status, reply->headers));
  if (inline_sse) co_return ChunkStreamPtr(std::make_unique<SseChunkStream>(std::move(reply->body), log::Span{}, model));
  co_return ChunkStreamPtr(std::make_unique<FalEventStream>(std::move(reply->body)));
}

std::optional<LlmResult<StreamChunk>> parse_fal_stream_event(FalEventState& st) {
  while (!st.done) {
    // The blank line that ends the event: a line feed followed by one more, or by a carriage return and one.
    std::size_t end = std::string::npos;
    // Bytes to drop after the event's text: 2 for LF LF, 3 for LF CR LF. In "data: {}\r\n\r\n" the
    // line feed is at 9, so 12 bytes go, and the carriage return at 8 stays in the event until its
    // line is trimmed.
    std::size_t skip = 0;
    for (std::size_t nl = st.buffer.find('\n', st.scanned); nl != std::string::npos; nl = st.buffer.find('\n', nl + 1)) {
      if (nl + 1 < st.buffer.size() && st.buffer[nl + 1] == '\n') {
        end = nl, skip = 2;
        break;
      }
      if (nl + 2 < st.buffer.size() && st.buffer[nl + 1] == '\r' && st.buffer[nl + 2] == '\n') {
        end = nl, skip = 3;
        break;
      }
    }
    if (end == std::string::npos) {
      // Only bytes that arrive later can end this event: the last two may start its blank line.
      st.scanned = st.buffer.size() < 2 ? 0 : st.buffer.size() - 2;
      if (st.buffer.size() > kFalMaxEventBytes) {
        st.buffer.clear();
        st.done = true;
        return LlmResult<StreamChunk>(drovik::unexpected(
            DrovikError::stream("SSE event longer than " + std::to_string(kFalMaxEventBytes) + " bytes")));
      }
      return std::nullopt;
    }
    // Positions shift once the event is erased, so the search has to start from the front again.
    st.scanned = 0;
    // Bytes stay undecoded until their event is complete, so a character split between two network
    // chunks is decoded whole.
    const std::string event = utf8_lossy(std::string_view(st.buffer).substr(0, end));
    // Erased before the event is read, because the returns below leave midway and the next call
    // must not see it again. The lines are views into event, a separate string, and are not
    // affected.
    st.buffer.erase(0, end + skip);
    // The last line has no line feed, so pos is then set one past the size to end the loop.
    for (std::size_t pos = 0; pos <= event.size();) {
      const auto nl = event.find('\n', pos);
      std::string_view line = std::string_view(event).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? event.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view payload;
      if (line.starts_with("data: ")) payload = line.substr(6);
      else if (line.starts_with("data:")) payload = line.substr(5);
      else continue;
      payload = chat_trim(payload);
      // Only notes that the reply is complete. Reading goes on until the body ends, and next()
      // then ends quietly instead of reporting a cut-off stream.
      if (payload == "[DONE]") st.finished = true;
      if (!payload.empty() && payload != "[DONE]") {
        auto parsed = read_json_text<json>(payload, &chat_read_any);
        if (parsed && parsed->is_object()) {
          const json& v = *parsed;
          if (auto e = v.find("error"); e != v.end() && e->is_string()) {
            st.done = true;
            return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::request("fal: " + e->get<std::string>())));
          }
          std::string output;
          if (auto o = v.find("output"); o != v.end() && o->is_string()) output = o->get<std::string>();
          // An event without a boolean "partial" counts as unfinished.
          bool partial = true;
          if (auto pa = v.find("partial"); pa != v.end() && pa->is_boolean()) partial = pa->get<bool>();
          // Each event repeats the answer so far, so only the bytes beyond emitted are new: "Hel"
          // then "Hello" yields "Hel" and "lo", and emitted goes from 3 to 5. An output that is no
          // longer than before yields no text.
          if (output.size() > st.emitted) {
            std::size_t from = st.emitted;
            // An answer that no longer extends the emitted text at a character boundary resumes at the next
            // boundary rather than handing out half a character.
            while (from < output.size() && (static_cast<unsigned char>(output[from]) & 0xC0) == 0x80) ++from;
            StreamChunk c;
            c.delta = output.substr(from);
            st.emitted = output.size();
            if (!partial) {
              st.done = st.finished = true;
              c.finish_reason = "stop";
            }
            return LlmResult<StreamChunk>(std::move(c));
          }
          // The last event may add no text; a chunk is still returned so that the reader receives
          // the finish reason.
          if (!partial) {
            st.done = st.finished = true;
            StreamChunk c;
            c.finish_reason = "stop";
            return LlmResult<StreamChunk>(std::move(c));
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Events already in the buffer are handed out one per call before more bytes are pulled. An empty
// body_ marks the end of the network data, and once done is set each further call returns none.
rt::Task<std::optional<LlmResult<StreamChunk>>> FalEventStream::next() {
  while (true) {
    if (state_.done) co_return std::nullopt;
    if (auto item = parse_fal_stream_event(state_)) co_return item;
    if (state_.done) co_return std::nullopt;
    if (!body_) {
      // The end of the body: its complete events were read above; a last event without its blank line is
      // dropped. A body that ends before the service's last event (a connection closed early, a reply that
      // was no event stream) is no success.
      state_.done = true;
      if (!state_.finished)
        co_return LlmResult<StreamChunk>(
            drovik::unexpected(DrovikError::stream("stream ended before the reply was complete")));
      co_return std::nullopt;
    }
    auto pull = body_->next();
    std::optional<HttpByteItem> bytes = co_await std::move(pull);
    if (!bytes) {
      // Going round once more lets the end of the body be handled in one place above.
      body_.reset();
      continue;
    }
    if (!*bytes) {
      state_.done = true;
      co_return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::request(bytes->error().message)));
    }
    state_.buffer += **bytes;
  }
}

}  // namespace drovik::llm
