/*
 * Delivers telemetry events to Langfuse in batches over HTTP, from one background coroutine.
 * Producers put events in a bounded queue under `mu_` and wake the coroutine, which moves them
 * into a private buffer and sends it when it is full, when the flush interval has passed or at
 * shutdown. A batch that fails is counted and logged, not sent again. To shut down, call close()
 * first and then one of the waits, which end once the remaining events have been dealt with.
 */
#include "telemetry/langfuse.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "llm/http/curl_client.hpp"
#include "llm/redact.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"
#include "telemetry/metrics.hpp"

namespace drovik::telemetry {

namespace {

// A zero count returns without touching the registry, so callers can pass counts such as `failed`
// unfiltered.
void count(const char* name, const char* help, std::uint64_t n) {
  if (n > 0) MetricsRegistry::global().counter_add(name, help, static_cast<double>(n));
}

void warn(std::string_view msg, log::Fields fields) {
  log::event(kLangfuseTarget, log::Level::Warn, msg, std::move(fields));
}

}  // namespace

// The secret key is left out of the text altogether, not masked.
std::string LangfuseSettings::debug() const {
  // The host may carry user info or a key parameter: shown redacted.
  return "LangfuseConfig(public_key=" + public_key +
         ", host=" + (host ? "Some(" + rt::debug_quote(llm::redact_url(*host)) + ")" : "None") +
         ", batch_size=" + std::to_string(batch_size) + ", flush_interval_ms=" + std::to_string(flush_interval_ms) +
         ")";
}

// Strips all trailing slashes, so a host ending in "//" still gets exactly one before "api".
std::string langfuse_ingestion_url(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host) + "/api/public/ingestion";
}

// HTTP Basic credentials are the base64 of "user:password": keys "a" and "b" give "Basic YTpi".
std::string langfuse_basic_auth(std::string_view public_key, std::string_view secret_key) {
  std::string creds(public_key);
  creds += ':';
  creds += secret_key;
  return "Basic " + rt::base64_encode(creds);
}

// A code without an entry gives the bare number: 404 becomes "404 Not Found", 418 just "418".
std::string status_with_reason(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 413: reason = "Payload Too Large"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

// `client` and `settings` are held by reference across the suspension, so they must outlive the
// await. `failed` may be null; otherwise it is zeroed first and ends as the number of events not
// accepted.
rt::Task<BatchOutcome> langfuse_send_batch(llm::HttpClient& client, const LangfuseSettings& settings,
                                           std::vector<drovik::Json> batch, std::uint64_t* failed) {
  if (failed) *failed = 0;
  if (batch.empty()) co_return BatchOutcome::Empty;
  // Taken now because `batch` is moved into the body below.
  const std::size_t count = batch.size();
  drovik::Json body = drovik::Json::object();
  body["batch"] = drovik::Json(std::move(batch));
  auto req = llm::HttpRequest::post(langfuse_ingestion_url(settings.host ? *settings.host : kLangfuseCloudHost));
  // Invalid UTF-8 is replaced because dump would otherwise throw, and the exception would end
  // run() before it sets `done_`.
  req.body = body.dump(-1, ' ', false, drovik::Json::error_handler_t::replace);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", langfuse_basic_auth(settings.public_key, settings.secret_key));

  auto resp = co_await client.send(std::move(req));
  if (!resp) {
    if (failed) *failed = count;
    warn("langfuse: failed to send ingestion request", {{"error", resp.error().to_string()}});
    co_return BatchOutcome::TransportFailed;
  }
  if (resp->status < 200 || resp->status > 299) {
    if (failed) *failed = count;
    warn("langfuse: ingestion request returned non-success status",
         {{"status", status_with_reason(resp->status)}, {"body", llm::mask_secrets(resp->text())}});
    co_return BatchOutcome::Refused;
  }
  // A 207 reply lists the events the service refused under "errors".
  std::uint64_t refused = 0;
  // 207 lies inside the 2xx range accepted above, so partial refusals must be looked for here. A
  // body without an "errors" array counts as full acceptance.
  if (resp->status == 207) {
    auto parsed = drovik::parse_json_text_library_bounded(resp->body);
    if (parsed.is_object() && parsed.contains("errors") && parsed["errors"].is_array()) {
      // Capped so that the subtraction in run() cannot wrap: 12 listed errors for 10 events count
      // as 10 refused and 0 sent.
      refused = std::min<std::uint64_t>(parsed["errors"].size(), count);
    }
  }
  if (refused > 0) {
    if (failed) *failed = refused;
    warn("langfuse: ingestion refused some events", {{"count", static_cast<std::uint64_t>(count)}, {"refused", refused}});
    co_return BatchOutcome::Partial;
  }
  log::event(kLangfuseTarget, log::Level::Debug, "langfuse: flushed batch", {{"count", static_cast<std::uint64_t>(count)}});
  co_return BatchOutcome::Sent;
}

LangfuseExporter::LangfuseExporter(llm::HttpClientHandle client, LangfuseSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {
  // A refusing service may quote the request's credentials in its reply, which is logged.
  llm::remember_secret(settings_.secret_key);
  // substr(6) cuts off "Basic ", so the encoded credentials are remembered on their own and can be
  // found without the scheme in front.
  llm::remember_secret(langfuse_basic_auth(settings_.public_key, settings_.secret_key).substr(6));
}

LangfuseExporter::~LangfuseExporter() = default;

std::shared_ptr<LangfuseExporter> LangfuseExporter::start(rt::Runtime& runtime, llm::HttpClientHandle client,
                                                          LangfuseSettings settings) {
  // The shared_ptr must exist before run() starts, since run() calls shared_from_this(). The
  // running coroutine then holds its own reference, so dropping the returned pointer does not stop
  // it; close() does.
  std::shared_ptr<LangfuseExporter> ex(new LangfuseExporter(std::move(client), std::move(settings)));
  runtime.spawn(ex->run());
  return ex;
}

llm::LlmResult<std::shared_ptr<LangfuseExporter>> LangfuseExporter::start(rt::Runtime& runtime,
                                                                          LangfuseSettings settings) {
  llm::HttpClientConfig cfg;
  cfg.request_timeout = settings.request_timeout;
  cfg.connect_timeout = settings.connect_timeout;
  auto client = llm::DefaultHttpClient::with_config(cfg);
  // Nothing has been spawned yet, so a client that cannot be built leaves no coroutine behind.
  if (!client) return drovik::unexpected(std::move(client).error());
  return start(runtime, *client, std::move(settings));
}

// Does not wait for room: when the queue is full or closed the event is lost and the result is
// false. Testing `closed_` under `mu_` ensures that nothing enters the queue after run() has seen
// it closed and empty.
bool LangfuseExporter::enqueue(drovik::Json event) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.size() >= settings_.queue_capacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      // Refusals after close() count as dropped but not as overflow, so they don't trigger the
      // queue-full warning.
      if (!closed_) overflowed_.fetch_add(1, std::memory_order_relaxed);
      count("drovik_langfuse_events_dropped_total", "Langfuse events dropped because the queue was full.", 1);
      return false;
    }
    queue_.push_back(std::move(event));
    accepted_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_->notify();
  return true;
}

// Returns at once; events already queued are still sent. Calling it again is harmless.
void LangfuseExporter::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  wake_->notify();
}

// Blocks the calling thread until run() has finished, which needs close() to have been called. It
// must not occupy a thread that run() needs to make progress.
void LangfuseExporter::wait_closed() {
  std::unique_lock lk(mu_);
  done_cv_.wait(lk, [&] { return done_; });
}

// False means that the time ran out; the coroutine keeps working.
bool LangfuseExporter::wait_closed_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return done_cv_.wait_for(lk, timeout, [&] { return done_; });
}

// Counts events in the queue, in the buffer and in a request under way: 10 accepted, 6 sent and 1
// failed leave 3. The counters are read one by one while others change them, hence the clamp to 0.
std::uint64_t LangfuseExporter::unsent() const {
  const std::uint64_t handled = sent_.load() + failed_.load();
  const std::uint64_t accepted = accepted_.load();
  return accepted > handled ? accepted - handled : 0;
}

LangfuseStats LangfuseExporter::stats() const {
  return {sent_.load(), failed_.load(), dropped_.load(), batches_.load()};
}

rt::Task<void> LangfuseExporter::run() {
  // Keeps the exporter, and so the members used below, alive until the coroutine ends.
  auto self = shared_from_this();
  // With 0, the drain loop would take nothing and the size test would always hold, so the loop
  // would spin.
  const std::size_t batch_size = std::max<std::uint64_t>(settings_.batch_size, 1);
  const auto period = rt::capped_millis(std::max<std::uint64_t>(settings_.flush_interval_ms, 1));  // at least 1 ms
  auto next_tick = rt::Notify::Clock::now() + period;
  std::vector<drovik::Json> buffer;
  // Events refused by a full queue (a service slower than the events come) are lost: the log says how many.
  std::uint64_t told_overflowed = 0;
  // Logs only the increase since the last warning: 5 already reported and 12 now gives 7. Called
  // after a batch, it yields one line instead of one per lost event.
  auto tell_overflow = [&] {
    const std::uint64_t now = overflowed_.load(std::memory_order_relaxed);
    if (now == told_overflowed) return;
    warn("langfuse: event queue full; events dropped",
         {{"dropped", now - told_overflowed}, {"queue_capacity", static_cast<std::uint64_t>(settings_.queue_capacity)}});
    told_overflowed = now;
  };

  // Captures run()'s locals by reference, so it must be awaited inside run(). The batch is taken
  // by value to live in this coroutine's own frame while the request is under way.
  auto flush = [&](std::vector<drovik::Json> batch) -> rt::Task<void> {
    const auto n = batch.size();
    if (n == 0) co_return;
    std::uint64_t failed = 0;
    batches_.fetch_add(1);
    co_await langfuse_send_batch(*client_, settings_, std::move(batch), &failed);
    failed_.fetch_add(failed);
    sent_.fetch_add(n - failed);
    count("drovik_langfuse_events_failed_total", "Langfuse events the service did not accept.", failed);
    count("drovik_langfuse_events_sent_total", "Langfuse events accepted by the service.", n - failed);
    tell_overflow();
  };

  for (;;) {
    bool closed = false;
    {
      // Held only while moving events, not across a co_await, so producers can go on queueing
      // during a request.
      std::lock_guard lk(mu_);
      while (!queue_.empty() && buffer.size() < batch_size) {
        buffer.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Stays false while events remain queued. With 25 left after close() and a batch size of 10,
      // the turns send 10, 10 and then 5 before the loop ends.
      closed = closed_ && queue_.empty();
    }
    if (buffer.size() >= batch_size) {
      // exchange leaves a fresh empty buffer behind. The loop then continues without sleeping, as
      // the queue may already hold another batch.
      co_await flush(std::exchange(buffer, {}));
      continue;
    }
    if (closed) {
      co_await flush(std::exchange(buffer, {}));
      break;
    }
    if (rt::Notify::Clock::now() >= next_tick) {
      co_await flush(std::exchange(buffer, {}));
      // Measured from the end of the request, so a slow one doesn't leave a pile of overdue ticks.
      next_tick = rt::Notify::Clock::now() + period;
      continue;
    }
    co_await wake_->wait_until(next_tick);
  }
  {
    // Set under `mu_` so that a waiter between testing `done_` and going to sleep cannot miss the
    // notification.
    std::lock_guard lk(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

}  // namespace drovik::telemetry
