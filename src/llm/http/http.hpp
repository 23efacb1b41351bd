// The model layer's HTTP transport interface. Providers build an HttpRequest, hand it to `send`
// (whole reply buffered) or `send_streaming` (reply body pulled chunk by chunk) and interpret the
// status themselves: the transport never turns an HTTP status into an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "llm/error.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch };
std::string_view method_token(HttpMethod m);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;                  // absolute; may already carry a query string
  HeaderPairs headers;              // sent in order, duplicates as separate lines
  std::optional<std::string> body;  // absent: no body
  HeaderPairs query;                // appended to the URL's query, form-urlencoded
  // Sent on a connection of its own, never on one kept open from an earlier exchange. A request on a kept
  // connection that turns out closed before any reply came is sent again, on a new one; a request that must not
  // run twice (one whose lost reply its caller could not tell from a refusal) asks for this, and a lost reply then
  // fails the call.
  bool fresh_connection = false;

  static HttpRequest post(std::string url) { return {HttpMethod::Post, std::move(url), {}, {}, {}}; }
  static HttpRequest get(std::string url) { return {HttpMethod::Get, std::move(url), {}, {}, {}}; }

  // Serialises `body` as compact JSON (keys in ascending byte order, non-finite numbers as null),
  // makes it the body and appends ("Content-Type", "application/json").
  LlmResult<HttpRequest> json(const drovik::Json& value) &&;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;  // lower-case names; see response_header_pairs
  std::string body;

  // The body as UTF-8, every invalid sequence replaced by U+FFFD.
  std::string text() const;
};

struct HttpStreamError {
  std::string message;
};
using HttpByteItem = drovik::Result<std::string, HttpStreamError>;

// The body of a streamed reply. Items are byte chunks as the network delivered them, or a
// transport error. Dropping the stream abandons the reply and releases the connection. A reader
// that stops pulling pauses the transfer: the transport keeps only a bounded amount unread.
class HttpByteStream {
 public:
  virtual ~HttpByteStream() = default;
  // None at the end of the body (after an error item, the stream has ended as well).
  virtual rt::Task<std::optional<HttpByteItem>> next() = 0;
};
using HttpByteStreamPtr = std::unique_ptr<HttpByteStream>;

struct HttpStreamResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;
  HttpByteStreamPtr body;
};

struct HttpClientConfig {
  std::optional<std::chrono::milliseconds> request_timeout = std::chrono::seconds(60);
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(10);
  std::optional<std::string> user_agent;
  // The largest body a buffered (non-streamed) reply may have; a longer one fails the call with an
  // invalid-response error instead of growing without bound. Streamed bodies are not limited (they
  // are never held whole). Not part of the debug text.
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;

  static constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{256} << 20;  // 256 MiB

  // HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }
  std::string debug() const;
  bool operator==(const HttpClientConfig&) const = default;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual std::string debug() const = 0;
  // Resolves once the whole body has been read; any status is a response. Cancelling the awaiting
  // coroutine abandons the exchange (the await ends with operation_aborted).
  virtual rt::Task<LlmResult<HttpResponse>> send(HttpRequest request) = 0;
  // Resolves as soon as the status line and headers of the final response have arrived.
  virtual rt::Task<LlmResult<HttpStreamResponse>> send_streaming(HttpRequest request) = 0;
  virtual const HttpClientConfig& config() const = 0;
};
using HttpClientHandle = std::shared_ptr<HttpClient>;

// ---- helpers shared by transports --------------------------------------------------------------

// An HTTP token (RFC 9110 tchar+).
bool valid_header_name(std::string_view name);
// Every byte a tab, 0x20..0x7E, or 0x80 and above.
bool valid_header_value(std::string_view value);
// application/x-www-form-urlencoded: alphanumerics and *-._ kept, space as '+', other bytes %XX.
std::string form_urlencode(std::string_view text);
// A request URL made of a base URL and a path that may carry its own query: the path goes after the
// base's path, before the base's query and fragment, and the two queries are joined with '&'
// ("http://h/v1?k=1" + "/models/m?alt=sse" gives "http://h/v1/models/m?k=1&alt=sse"). Without a query
// or fragment in the base this is plain concatenation.
std::string join_url(std::string_view base, std::string_view path);
// `url` with the pairs appended to its query string ("y=1" + (q, "a b") gives "y=1&q=a+b").
std::string append_query(std::string_view url, const HeaderPairs& query);
// Groups raw header lines the way the reply header map iterates: each distinct name (lower-cased)
// in order of first arrival, all its values one after another; a value with a byte outside tab
// and 0x20..0x7E reads as empty.
HeaderPairs response_header_pairs(const HeaderPairs& raw);
// UTF-8 decoding that replaces each invalid sequence (maximal subpart) by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Case-insensitive lookup of the first header with `name`.
const std::string* find_header(const HeaderPairs& headers, std::string_view name);

// The async run time's timer (cancelled by cancelling the awaiter).
rt::Task<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace drovik::llm
