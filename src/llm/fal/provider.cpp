/*
 * Runs jobs on the fal.ai queue and builds the provider objects that do it. A submission posts a
 * JSON body and yields a request id; a polling loop then fetches the status until the job ends,
 * and a last request fetches the output. The requests of that path go through send_checked, which
 * adds the key and turns HTTP failures into typed errors, while cancel talks to the client itself.
 * The providers are handled as immutable values: the with_ methods return altered copies, and the
 * operations are const. Replies are decoded by small record readers, and URLs named in a reply
 * must pass an origin comparison before they are used.
 */
#include "llm/fal/provider.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "llm/gemini/provider.hpp"
#include "llm/http/curl_client.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/record_reader.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for a negative char, which a
  // byte above 0x7F is where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Origin {
  std::string scheme, host;
  int port = -1;
};

// Gives the scheme, host and port of a URL, or nothing when they cannot be read with certainty.
// Path, query and fragment are cut off first and play no part. Callers treat an empty result as
// "no match", so rejecting an odd URL is the cautious outcome.
std::optional<Origin> origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info, backslashes and control or space characters are read differently by different URL parsers;
  // a URL carrying any of them is not taken to name the queue.
  for (unsigned char c : authority)
    if (c == '@' || c == '\\' || c <= 0x20 || c == 0x7f) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal holds colons itself, so it is split at the bracket and not at the last colon.
  // "[::1]:8080" gives host "[::1]" and port "8080"; anything but a colon after the bracket is
  // refused.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = lower(host);
  // Covers both "host" and "host:", since an empty port means the scheme's default. A scheme other
  // than http or https has no default here and needs an explicit port.
  if (port.empty()) {
    if (o.scheme == "https") o.port = 443;
    else if (o.scheme == "http") o.port = 80;
    else return std::nullopt;
  } else {
    int p = 0;
    for (char c : port) {
      // The range test runs before the next digit is added, so p never exceeds 655359 and a long
      // run of digits cannot overflow the int.
      if (!std::isdigit(static_cast<unsigned char>(c)) || p > 65535) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    // The loop tests only the value before each digit, so the last digit needs this check: "70000"
    // leaves the loop as 70000 and is refused here.
    if (p > 65535) return std::nullopt;
    o.port = p;
  }
  return o;
}

std::string join(std::string_view base, std::string_view path) { return join_url(base, "/" + std::string(path)); }

// Whole milliseconds, rounded down. A negative duration becomes 0, because a plain cast to
// unsigned would turn it into a huge number.
std::uint64_t saturating_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- reply decoders ----

Decoded<FalSubmitReply> read_submit(ValueRef v) {
  static constexpr FieldSpec f[] = {{"request_id", Presence::Required},
                                    {"response_url", Presence::Optional},
                                    {"status_url", Presence::Optional},
                                    {"cancel_url", Presence::Optional}};
  FalSubmitReply r;
  auto st = read_record(v, RecordName::structure("FalQueueSubmitResponse"), f,
                        [&](std::size_t i, ValueRef x) -> DecodeStatus {
                          // The index is the position in the field table above, so the table and
                          // these cases must be reordered together; default stands for the last
                          // entry.
                          switch (i) {
                            case 0: return read_into(x, r.request_id);
                            case 1: return read_into(x, r.response_url);
                            case 2: return read_into(x, r.status_url);
                            default: return read_into(x, r.cancel_url);
                          }
                        });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

Decoded<FalStatusReply> read_status(ValueRef v) {
  static constexpr FieldSpec f[] = {{"status", Presence::Required},
                                    {"metrics", Presence::Optional},
                                    {"response_url", Presence::Optional},
                                    {"error", Presence::Optional},
                                    {"queue_position", Presence::Optional}};
  static constexpr FieldSpec mf[] = {{"inference_time", Presence::Optional}};
  FalStatusReply r;
  auto st = read_record(v, RecordName::structure("FalStatusResponse"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return read_into(x, r.status);
      case 1:
        // A null "metrics" counts as absent. An object sets has_metrics even when it lacks
        // "inference_time", and metadata_of shows the two cases differently: null against an
        // object holding a null.
        if (x.is_null()) return {};
        r.has_metrics = true;
        return read_record(x, RecordName::structure("FalMetrics"), mf,
                           [&](std::size_t, ValueRef m) { return read_into(m, r.inference_time); });
      case 2: return read_into(x, r.response_url);
      case 3: return read_into(x, r.error);
      default: return read_into(x, r.queue_position);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

Decoded<json> provider_read_any(ValueRef v) {
  json out;
  auto st = read_into(v, out);
  if (!st) return drovik::unexpected(std::move(st).error());
  return out;
}

// A status or result reply that does not decode: its Serialization error's display text as the message.
DrovikError nested_serialization(const DecodeError& e) {
  return DrovikError::serialization(DrovikError::serialization(e.message).to_string());
}

// Builds the metadata of a finished job. It is called only after poll_loop has ruled out an error
// in the reply, which is why "error" can be a fixed null.
json metadata_of(const FalStatusReply& s) {
  json metrics = nullptr;
  if (s.has_metrics) {
    metrics = json::object();
    // JSON has no form for NaN or infinity, so a value that is not finite is written as null.
    metrics["inference_time"] =
        s.inference_time && std::isfinite(*s.inference_time) ? json(*s.inference_time) : json(nullptr);
  }
  return json{{"status", s.status},
              {"error", nullptr},
              {"metrics", metrics},
              {"queue_position", s.queue_position ? json(*s.queue_position) : json(nullptr)},
              {"response_url", s.response_url ? json(*s.response_url) : json(nullptr)}};
}

}  // namespace

// Only a segment that consists wholly of one or two dots is special; a name such as "v1.5" takes
// the ordinary encoding.
std::string fal_path_segment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return percent_encode_segment(s);
}

// Encodes piece by piece so that the separators survive: "a/../b" becomes "a/%2E%2E/b". After a
// trailing slash, start equals the length, where substr still gives a valid empty piece, so the
// slash is kept.
std::string percent_encode_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += fal_path_segment(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// If either URL cannot be parsed the answer is false. A queue base that origin_of rejects
// therefore means that URLs from replies are not followed at all.
bool same_origin(std::string_view url, std::string_view base) {
  auto a = origin_of(url);
  auto b = origin_of(base);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

void merge_json_object(json& body, const json& parameters) {
  if (!parameters.is_object() || !body.is_object()) return;
  // The merge is shallow: a body {"a":{"x":1}} with parameters {"a":{"y":2}} ends as
  // {"a":{"y":2}}, and x is lost.
  for (auto it = parameters.begin(); it != parameters.end(); ++it) body[it.key()] = it.value();
}

LlmResult<std::shared_ptr<FalProvider>> FalProvider::from_options(FalOptions options, HttpClientHandle client) {
  auto key = resolve_provider_api_key("fal", options.api_key);
  if (!key) return drovik::unexpected(std::move(key).error());
  // The constructor is private, so std::make_shared cannot reach it. The object must still be
  // owned by a shared_ptr, because poll_until_complete calls shared_from_this.
  std::shared_ptr<FalProvider> p(new FalProvider());
  p->api_key_ = std::move(key).value();
  // A client passed in is used as it is; the timeouts below apply only to the default client. They
  // concern single requests, while the length of a queue wait is governed by the poll count and
  // interval.
  if (client) {
    p->client_ = std::move(client);
  } else {
    HttpClientConfig cfg;
    cfg.request_timeout = std::chrono::seconds(60);
    cfg.connect_timeout = std::chrono::seconds(10);
    auto c = DefaultHttpClient::with_config(cfg);
    if (!c) return drovik::unexpected(std::move(c).error());
    p->client_ = std::move(c).value();
  }
  p->queue_base_url_ = options.base_url ? *options.base_url : std::string(kFalQueueBaseUrl);
  p->run_base_url_ = std::string(kFalRunBaseUrl);
  p->model_ = options.model ? *options.model : std::string(kFalDefaultModel);
  p->auto_route_modality_ = options.auto_route_modality;
  using K = FalLlmEndpointKind;
  using E = FalLlmEndpoint::Kind;
  const bool ent = options.enterprise;
  FalLlmEndpoint ep;
  // With no endpoint chosen, ep is the OpenAI-compatible chat kind. The enterprise option then
  // turns it into AnyLlm, which also moves execution from a direct call to the queue.
  if (!options.endpoint) {
    if (ent) ep = promote_enterprise(ep);
  } else {
    // An explicit choice is not promoted: the enterprise flag reaches only OpenRouter and AnyLlm,
    // and the three OpenAI-compatible kinds stay as chosen.
    switch (*options.endpoint) {
      case K::OpenAiChat: ep.kind = E::OpenAiChat; break;
      case K::OpenAiResponses: ep.kind = E::OpenAiResponses; break;
      case K::OpenAiEmbeddings: ep.kind = E::OpenAiEmbeddings; break;
      case K::OpenRouter: ep = {E::OpenRouter, ent}; break;
      case K::AnyLlm: ep = {E::AnyLlm, ent}; break;
    }
  }
  p->endpoint_ = std::move(ep);
  // Reads the stored endpoint because ep has been moved from, so this has to follow the assignment
  // above.
  p->execution_.kind = p->endpoint_.openai_compatible() ? FalExecution::Kind::Sync : FalExecution::Kind::Queue;
  return p;
}

FalLlmEndpoint FalProvider::promote_enterprise(FalLlmEndpoint ep) {
  using E = FalLlmEndpoint::Kind;
  switch (ep.kind) {
    case E::OpenAiChat:
    case E::OpenAiResponses:
      DROVIK_WARN(kFalLogTarget,
                  "fal: OpenAI-compat endpoints have no enterprise variant; promoting to AnyLlm{enterprise:true}, "
                  "body format will switch to prompt+system_prompt");
      return {E::AnyLlm, true};
    case E::OpenAiEmbeddings:
    case E::Custom: return ep;
    default: ep.enterprise = true; return ep;
  }
}

FalLlmEndpoint FalProvider::route_modality(const std::vector<ChatMessage>& messages) const {
  using E = FalLlmEndpoint::Kind;
  if (!auto_route_modality_ || (endpoint_.kind != E::OpenRouter && endpoint_.kind != E::AnyLlm)) return endpoint_;
  bool video = false, audio = false, image = false;
  for (const auto& m : messages) {
    // An image can be the entire content of a message or one part of a list; video and audio are
    // looked for only among the parts.
    if (std::holds_alternative<ImageContent>(m.content.v)) image = true;
    if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content.v)) {
      for (const auto& part : *parts) {
        video = video || std::holds_alternative<VideoContent>(part.v);
        audio = audio || std::holds_alternative<AudioContent>(part.v);
        image = image || std::holds_alternative<ImageContent>(part.v);
      }
    }
  }
  if (!video && !audio && !image) return endpoint_;
  // The third value records the family, taken from the kind because AnyLlm endpoints built here
  // leave any_llm false. AnyLlm with an image and a video becomes Video with any_llm true, whose
  // path starts with "fal-ai/any-llm/video".
  FalLlmEndpoint routed{video ? E::Video : audio ? E::Audio : E::Vision, endpoint_.enterprise,
                        endpoint_.kind == E::AnyLlm};
  return routed;
}

// The enterprise suffix comes after the modality: Vision with any_llm and enterprise set gives
// "fal-ai/any-llm/vision/enterprise". The OpenAI-compatible kinds ignore the flag, and Custom
// returns its path unchanged.
std::string FalProvider::resolve_llm_endpoint(const FalLlmEndpoint& ep) {
  using E = FalLlmEndpoint::Kind;
  const std::string suffix = ep.enterprise ? "/enterprise" : "";
  const std::string family = ep.any_llm ? "fal-ai/any-llm" : "openrouter/router";
  switch (ep.kind) {
    case E::OpenAiChat: return "openrouter/router/openai/v1/chat/completions";
    case E::OpenAiResponses: return "openrouter/router/openai/v1/responses";
    case E::OpenAiEmbeddings: return "openrouter/router/openai/v1/embeddings";
    case E::OpenRouter: return "openrouter/router" + suffix;
    case E::AnyLlm: return "fal-ai/any-llm" + suffix;
    case E::Vision: return family + "/vision" + suffix;
    case E::Audio: return family + "/audio" + suffix;
    case E::Video: return family + "/video" + suffix;
    case E::Custom: return ep.path;
  }
  return ep.path;
}

std::shared_ptr<FalProvider> FalProvider::with_endpoint(FalLlmEndpoint endpoint) const {
  // Copying does not copy the shared_from_this link; the new shared_ptr sets up its own, so the
  // copy lives independently of the original.
  std::shared_ptr<FalProvider> p(new FalProvider(*this));
  p->endpoint_ = std::move(endpoint);
  // Replaces the whole execution, including a webhook set earlier. To have both, call
  // with_endpoint first and with_webhook on its result.
  p->execution_ = {p->endpoint_.openai_compatible() ? FalExecution::Kind::Sync : FalExecution::Kind::Queue, {}};
  return p;
}

std::shared_ptr<FalProvider> FalProvider::with_webhook(std::string url) const {
  std::shared_ptr<FalProvider> p(new FalProvider(*this));
  p->execution_ = {FalExecution::Kind::Webhook, std::move(url)};
  return p;
}

std::shared_ptr<FalProvider> FalProvider::with_poll_interval(std::chrono::milliseconds interval) const {
  std::shared_ptr<FalProvider> p(new FalProvider(*this));
  p->poll_interval_ = interval;
  return p;
}

std::shared_ptr<FalProvider> FalProvider::with_retry_config(std::shared_ptr<const RetryConfig> retry) const {
  std::shared_ptr<FalProvider> p(new FalProvider(*this));
  p->retry_ = std::move(retry);
  return p;
}

std::shared_ptr<FalProvider> FalProvider::with_run_base_url(std::string url) const {
  std::shared_ptr<FalProvider> p(new FalProvider(*this));
  p->run_base_url_ = std::move(url);
  return p;
}

std::string FalProvider::request_url(std::string_view model, std::string_view request_id,
                                     std::string_view tail) const {
  return join(queue_base_url_,
              percent_encode_path(model) + "/requests/" + fal_path_segment(request_id) + std::string(tail));
}

// Appends the header without looking for an existing one. Since send_checked calls this itself,
// requests handed to send_checked must not be authorized beforehand.
HttpRequest FalProvider::authorized(HttpRequest request) const {
  request.headers.emplace_back("Authorization", "Key " + api_key_);
  return request;
}

// The request is taken by value so that the coroutine frame owns it across suspension.
rt::Task<LlmResult<HttpResponse>> FalProvider::send_checked(HttpRequest request) const {
  request = authorized(std::move(request));
  // Copied before the request is moved into the client, because the error at the end still has to
  // name the URL.
  const std::string url = request.url;
  auto send = client_->send(std::move(request));
  auto r = co_await std::move(send);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  const HttpResponse& reply = *r;
  if (reply.status >= 200 && reply.status < 300) co_return std::move(r).value();
  if (reply.status == 401) co_return drovik::unexpected(DrovikError::auth("authentication failed"));
  if (reply.status == 429) co_return drovik::unexpected(DrovikError::rate_limit(parse_retry_after_ms(reply.headers)));
  co_return drovik::unexpected(provider_http_error("fal", url, reply));
}

std::string FalProvider::submit_url(std::string_view path, const std::optional<std::string>& webhook) const {
  std::string tail = percent_encode_path(path);
  if (webhook) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string& url = tail;
    url += "?fal_webhook=";
    // Everything outside the unreserved set is escaped, so the webhook stays a single query value:
    // "x/y?z=1" becomes "x%2Fy%3Fz%3D1". The loop variable must be unsigned, as a negative char
    // would index outside hex; '/' is 0x2F and gives digits 2 and F.
    for (unsigned char c : *webhook) {
      if (unreserved(c)) {
        url += static_cast<char>(c);
      } else {
        url += '%';
        url += hex[c >> 4];
        url += hex[c & 15];
      }
    }
  }
  return join(queue_base_url_, tail);
}

rt::Task<LlmResult<FalSubmitReply>> FalProvider::queue_submit(std::string model, json body,
                                                              std::optional<std::string> webhook) const {
  std::string url = submit_url(model, webhook);
  auto req = HttpRequest::post(std::move(url)).json(body);
  if (!req) co_return drovik::unexpected(std::move(req).error());
  auto send = send_checked(std::move(req).value());
  auto r = co_await std::move(send);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  auto decoded = read_json_text<FalSubmitReply>(r->body, &read_submit);
  // The decoder's message is wrapped once here, whereas status and result replies go through
  // nested_serialization and are wrapped twice.
  if (!decoded) co_return drovik::unexpected(DrovikError::serialization(std::move(decoded).error().message));
  co_return std::move(decoded).value();
}

// Uses the URL exactly as given and sends the key to it, so the caller must have built it from the
// queue base or checked its origin.
rt::Task<LlmResult<FalStatusReply>> FalProvider::fetch_status(std::string url) const {
  auto send = send_checked(HttpRequest::get(std::move(url)));
  auto r = co_await std::move(send);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  auto decoded = read_json_text<FalStatusReply>(r->body, &read_status);
  if (!decoded) co_return drovik::unexpected(nested_serialization(decoded.error()));
  co_return std::move(decoded).value();
}

rt::Task<LlmResult<FalStatusReply>> FalProvider::get_queue_status(std::string model, std::string request_id) const {
  auto fetch = fetch_status(request_url(model, request_id, "/status"));
  co_return co_await std::move(fetch);
}

rt::Task<LlmResult<QueueResult>> FalProvider::poll_until_complete(std::string model, std::string request_id,
                                                                  std::optional<std::string> status_url,
                                                                  std::optional<std::string> response_url,
                                                                  std::uint32_t max_polls) const {
  // Dropping the wait only stops the polling: the job runs on at fal.ai until `cancel` is called for it.
  auto self = shared_from_this();
  auto wait = poll_loop(std::move(model), std::move(request_id), std::move(status_url), std::move(response_url),
                        max_polls);
  co_return co_await std::move(wait);
}

rt::Task<LlmResult<QueueResult>> FalProvider::poll_loop(std::string model, std::string request_id,
                                                        std::optional<std::string> status_url,
                                                        std::optional<std::string> response_url,
                                                        std::uint32_t max_polls) const {
  using clock = std::chrono::steady_clock;
  // A URL from the reply is followed (with the key) only when it points at the configured queue.
  if (status_url && !same_origin(*status_url, queue_base_url_)) status_url.reset();
  if (response_url && !same_origin(*response_url, queue_base_url_)) response_url.reset();
  const std::string status_target = status_url ? *status_url : request_url(model, request_id, "/status");
  // Timing starts with the wait and not with the submission, so for a job picked up later through
  // result() the figures cover only this wait.
  const auto start = clock::now();
  std::optional<clock::time_point> running;
  std::string last_status;
  std::uint32_t polls = 0;
  while (true) {
    if (polls >= max_polls) {
      const std::uint64_t elapsed = saturating_ms(clock::now() - start);
      std::string text = "poll timeout after " + std::to_string(max_polls) + " iterations (" + std::to_string(elapsed) +
                         "ms), last seen status: " + (last_status.empty() ? std::string("<none received>") : last_status) +
                         ", model: " + model + ", request_id: " + request_id;
      // The job may still be running at fal: a failed wait, not a transient outage that a retry would cure
      // (a retry would submit and pay for the job again).
      co_return drovik::unexpected(DrovikError::job_failed(std::move(text), request_id, false));
    }
    ++polls;
    // The pause comes before each request, the first included, so even a job that is already
    // finished costs one interval.
    auto nap = rt::sleep_for(poll_interval_);
    co_await std::move(nap);
    auto fetch = fetch_status(status_target);
    auto reply = co_await std::move(fetch);
    // One failed status request ends the wait, a rate limit included; there is no second try
    // inside the loop.
    if (!reply) co_return drovik::unexpected(std::move(reply).error());
    last_status = reply->status;
    const std::uint64_t elapsed = saturating_ms(clock::now() - start);
    DROVIK_DEBUG(kFalLogTarget, "fal poll", {"model", model}, {"request_id", request_id}, {"status", last_status},
                 {"elapsed_ms", elapsed});
    const std::string& st = reply->status;
    if (st == "IN_QUEUE") continue;
    if (st == "IN_PROGRESS") {
      // Only the first sighting is kept, as it marks the end of queueing. Its precision is that of
      // the poll interval, and a job that starts and finishes between two polls leaves it unset.
      if (!running) running = clock::now();
      continue;
    }
    if (st == "CANCELLED" || st == "CANCELED") co_return drovik::unexpected(DrovikError::job_cancelled());
    if (st == "FAILED" || st == "ERROR") {
      std::string why = reply->error ? *reply->error : "fal job ended with status " + st;
      co_return drovik::unexpected(DrovikError::job_failed(std::move(why), request_id));
    }
    // An unknown status is logged and polling goes on. It still uses up a poll, so max_polls
    // bounds the wait even if the status never changes.
    if (st != "COMPLETED") {
      DROVIK_WARN(kFalLogTarget, "fal returned unexpected status", {"model", model}, {"request_id", request_id},
                  {"status", st});
      continue;
    }
    // A completed job can still carry an error; it is reported as a failure and the output is not
    // fetched.
    if (reply->error) co_return drovik::unexpected(DrovikError::job_failed(*reply->error, request_id));
    // Taken before the output is requested, so the download does not count towards the total.
    const auto now = clock::now();
    RequestTiming timing;
    timing.total_ms = saturating_ms(now - start);
    if (running) timing.queue_ms = saturating_ms(*running - start);
    if (reply->inference_time) {
      const double ms = *reply->inference_time * 1000.0;
      // Converting a NaN, negative or too large double to an integer is undefined, so these are
      // handled first. The limit as a double is 2^64, hence >=. An inference time of 1.25 seconds
      // gives 1250.
      if (std::isnan(ms) || ms < 0) timing.execution_ms = 0;
      else if (ms >= 18446744073709551615.0) timing.execution_ms = std::numeric_limits<std::uint64_t>::max();
      else timing.execution_ms = static_cast<std::uint64_t>(ms);
    } else if (timing.queue_ms) {
      // Without a reported time, execution is what remains after queueing: a total of 8000 ms with
      // the job first seen running at 3000 ms gives 5000. If it was never seen running,
      // execution_ms is not set here.
      timing.execution_ms = *timing.total_ms > *timing.queue_ms ? *timing.total_ms - *timing.queue_ms : 0;
    }
    json metadata = metadata_of(*reply);
    // The address comes from the submission reply or is built from the id; a response_url in the
    // status reply goes only into the metadata.
    std::string result_target = response_url ? *response_url : request_url(model, request_id, "");
    auto send = send_checked(HttpRequest::get(std::move(result_target)));
    auto out = co_await std::move(send);
    if (!out) co_return drovik::unexpected(std::move(out).error());
    auto decoded = read_json_text<json>(out->body, &provider_read_any);
    if (!decoded) co_return drovik::unexpected(nested_serialization(decoded.error()));
    co_return QueueResult{std::move(decoded).value(), timing, std::move(metadata)};
  }
}

rt::Task<LlmResult<QueueResult>> FalProvider::queue_run(std::string path, json body, std::uint32_t max_polls) const {
  // The path is copied here and moved only in the later wait, which needs it to build the job's
  // URLs.
  auto submit = queue_submit(path, std::move(body), std::nullopt);
  auto sub = co_await std::move(submit);
  if (!sub) co_return drovik::unexpected(std::move(sub).error());
  auto wait = poll_until_complete(std::move(path), sub->request_id, sub->status_url, sub->response_url, max_polls);
  co_return co_await std::move(wait);
}

rt::Task<LlmResult<ComputeResult>> FalProvider::submit_and_wait(std::string model, json body,
                                                                std::optional<std::string> webhook,
                                                                std::uint32_t max_polls) const {
  // A webhook does not replace the wait: it is attached to the submission and the job is polled as
  // well.
  auto submit = queue_submit(model, std::move(body), std::move(webhook));
  auto sub = co_await std::move(submit);
  if (!sub) co_return drovik::unexpected(std::move(sub).error());
  DROVIK_DEBUG(kFalLogTarget, "fal.ai compute job submitted (via run)", {"request_id", sub->request_id},
               {"model", model});
  // Made straight after the submission, so its time is that of submitting and not of completion.
  JobHandle job{sub->request_id, "fal", model, std::chrono::system_clock::now()};
  auto wait = poll_until_complete(model, sub->request_id, sub->status_url, sub->response_url, max_polls);
  auto done = co_await std::move(wait);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  co_return ComputeResult{std::move(job), std::move(done->output), done->timing, std::nullopt, std::move(done->metadata)};
}

rt::Task<LlmResult<JobHandle>> FalProvider::submit(ComputeRequest request) const {
  auto s = queue_submit(request.model, std::move(request.input), std::move(request.webhook));
  auto sub = co_await std::move(s);
  if (!sub) co_return drovik::unexpected(std::move(sub).error());
  DROVIK_DEBUG(kFalLogTarget, "fal.ai compute job submitted", {"request_id", sub->request_id},
               {"model", request.model});
  co_return JobHandle{sub->request_id, "fal", request.model, std::chrono::system_clock::now()};
}

// Makes one status request and maps its text with the same names as poll_loop, so a new status has
// to be added in both. A completed job with an error is reported as failed, and an unknown status
// as queued.
rt::Task<LlmResult<JobStatus>> FalProvider::status(JobHandle job) const {
  auto s = get_queue_status(job.model, job.id);
  auto r = co_await std::move(s);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  const std::string& st = r->status;
  if (st == "IN_QUEUE") co_return JobStatus{};
  if (st == "IN_PROGRESS") co_return JobStatus{JobStatus::Kind::Running, {}};
  if (st == "COMPLETED") {
    if (r->error) co_return JobStatus::failed(*r->error);
    co_return JobStatus{JobStatus::Kind::Completed, {}};
  }
  if (st == "CANCELLED" || st == "CANCELED") co_return JobStatus{JobStatus::Kind::Cancelled, {}};
  if (st == "FAILED" || st == "ERROR") co_return JobStatus::failed(r->error ? *r->error : "fal job ended with status " + st);
  DROVIK_WARN(kFalLogTarget, "unknown fal.ai queue status, treating as Queued", {"status", st});
  co_return JobStatus{};
}

rt::Task<LlmResult<ComputeResult>> FalProvider::result(JobHandle job) const {
  // A JobHandle carries no reply URLs, so both are built from the queue base, the model and the
  // id. At the default interval of 1000 ms, 300 polls mean at least five minutes before a timeout.
  auto wait = poll_until_complete(job.model, job.id, std::nullopt, std::nullopt, 300);
  auto done = co_await std::move(wait);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  co_return ComputeResult{std::move(job), std::move(done->output), done->timing, std::nullopt, std::move(done->metadata)};
}

// Bypasses send_checked, which would turn a 400 into an error, and so adds the key itself. Success
// means that the request was accepted or that the job had already ended, not that the job has
// stopped.
rt::Task<LlmResult<void>> FalProvider::cancel(JobHandle job) const {
  HttpRequest req{HttpMethod::Put, request_url(job.model, job.id, "/cancel"), {}, {}, {}};
  req.headers.emplace_back("Authorization", "Key " + api_key_);
  const std::string url = req.url;
  auto send = client_->send(std::move(req));
  auto r = co_await std::move(send);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  if (r->status >= 200 && r->status < 300) {
    DROVIK_DEBUG(kFalLogTarget, "fal.ai job cancellation requested", {"request_id", job.id});
    co_return LlmResult<void>{};
  }
  if (r->status == 400) {
    DROVIK_DEBUG(kFalLogTarget, "fal.ai job already completed, cancel is a no-op", {"request_id", job.id});
    co_return LlmResult<void>{};
  }
  // Other statuses end here, 401 and 429 included, without the separate auth and rate limit errors
  // that send_checked gives.
  co_return drovik::unexpected(provider_http_error("fal", url, *r));
}

rt::Task<LlmResult<ComputeResult>> FalProvider::run(ComputeRequest request) const {
  auto w = submit_and_wait(std::move(request.model), std::move(request.input), std::move(request.webhook), 300);
  co_return co_await std::move(w);
}

}  // namespace drovik::llm
