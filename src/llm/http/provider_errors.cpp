/*
 * Turns failed HTTP replies from model providers into DrovikError values and picks the API key a
 * provider is called with. A buffered reply goes through check_status and a streamed one through
 * check_stream_status; both let 2xx pass, give 401, 404 and 429 their own error types and hand
 * other statuses to a builder that fills ProviderHttpDetails. The buffered path masks secrets in
 * the body before anything is taken from it, while the streamed path has status and headers alone
 * to work with. Key lookup calls remember_secret on the key before returning it.
 */
#include "llm/http/provider_errors.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>

#include "llm/record_reader.hpp"
#include "llm/redact.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

namespace {
// Names are matched exactly and case-sensitively. The views handed out by the lookups point at
// this constant table, so they stay valid for the life of the program.
constexpr std::array<ProviderEnvVar, 15> kEnvVars{{
    {"openai", "OPENAI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},
    {"azure", "AZURE_OPENAI_API_KEY"},
    {"fal", "FAL_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"bedrock", "AWS_BEARER_TOKEN_BEDROCK"},  // a Bedrock API key, sent as the bearer token
}};

// Text counts as valid when utf8_lossy gives it back unchanged.
bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }
}  // namespace

std::string ProviderOptions::debug() const {
  auto text = [](const std::optional<std::string>& v) { return v ? "Some(" + rt::debug_quote(*v) + ")" : std::string("None"); };
  // An empty key prints as None, in line with resolve_provider_api_key, which also treats it as
  // absent. The base URL goes through redact_url before it is quoted; the model is printed as
  // given.
  return "ProviderOptions(api_key=" + std::string(api_key && !api_key->empty() ? "Some(<redacted>)" : "None") +
         ", model=" + text(model) + ", base_url=" + text(base_url ? std::optional<std::string>(redact_url(*base_url)) : std::nullopt) + ")";
}

std::span<const ProviderEnvVar> provider_env_vars() { return kEnvVars; }

std::optional<std::string_view> provider_env_var(std::string_view provider) {
  for (const auto& e : kEnvVars)
    if (e.provider == provider) return e.variable;
  return std::nullopt;
}

LlmResult<std::string> resolve_provider_api_key(std::string_view provider, std::optional<std::string> explicit_key) {
  if (explicit_key && !explicit_key->empty()) {
    // The key must be registered before the move on the next line empties it.
    remember_secret(*explicit_key);
    return std::move(*explicit_key);
  }
  auto var = provider_env_var(provider);
  if (var) {
    // The view is copied into a std::string because getenv needs a null-terminated name.
    const char* v = std::getenv(std::string(*var).c_str());
    // An unset, empty or non-UTF-8 variable falls through to the same error, so a badly encoded
    // key is reported as no key.
    if (v && *v && valid_utf8(v)) {
      remember_secret(v);
      return std::string(v);
    }
    return drovik::unexpected(DrovikError::auth("no API key for " + std::string(provider) + ": set the " +
                                                std::string(*var) +
                                                " environment variable or pass api_key in options"));
  }
  return drovik::unexpected(DrovikError::auth("no API key for " + std::string(provider) +
                                              ": pass api_key in options (no known environment variable for "
                                              "this provider)"));
}

// Looks for a readable message in this order: top-level "detail", top-level "message", "error" as
// a string, then "message" inside an "error" object. For example {"detail": null, "error":
// {"message": "bad model"}} yields "bad model". The strings are copied out because the values
// refer to the parsed document, which dies on return.
std::optional<std::string> parse_error_detail(std::string_view body) {
  auto parsed = parse_json_text(body);
  if (!parsed) return std::nullopt;
  ValueRef v(*parsed);
  if (v.kind() != ValueKind::Object) return std::nullopt;
  std::optional<ValueRef> detail, message, error;
  for (const auto& m : v.members()) {
    std::optional<ValueRef>* slot = m.key == "detail" ? &detail : m.key == "message" ? &message : m.key == "error" ? &error : nullptr;
    if (!slot) continue;
    // A null value still fills its slot, so "detail": null followed by a second "detail" is
    // refused as a duplicate too.
    if (*slot) return std::nullopt;  // a key given twice
    // "detail" and "message" may be null or a string; another type, such as an array, rejects the
    // whole body even if a different key holds usable text. "error" may have any type here and is
    // sorted out below.
    if (slot != &error && !(m.value.is_null() || m.value.kind() == ValueKind::String)) return std::nullopt;
    *slot = m.value;
  }
  if (detail && detail->kind() == ValueKind::String) return std::string(detail->as_string());
  if (message && message->kind() == ValueKind::String) return std::string(message->as_string());
  if (error && error->kind() == ValueKind::String) return std::string(error->as_string());
  if (error && error->kind() == ValueKind::Object) {
    for (const auto& m : error->members())
      if (m.key == "message" && m.value.kind() == ValueKind::String) return std::string(m.value.as_string());
  }
  return std::nullopt;
}

std::optional<std::string> extract_request_id(const HeaderPairs& headers) {
  // The order is the priority: when several of these headers are present, the first name in the
  // list wins.
  for (std::string_view name : {"x-fal-request-id", "x-request-id", "request-id"})
    if (const std::string* v = find_header(headers, name)) return *v;
  return std::nullopt;
}

// Reads the delay in seconds and returns whole milliseconds, dropping any fraction: "1.5" gives
// 1500. The syntax is checked by hand first because strtod alone would also take leading spaces,
// hex, "inf" and trailing text. The date form of the header has no leading digit and gives
// nullopt.
std::optional<std::uint64_t> parse_retry_after_ms(const HeaderPairs& headers) {
  const std::string* v = find_header(headers, "retry-after");
  if (!v || v->empty()) return std::nullopt;
  const std::string& s = *v;
  // A decimal number of seconds: optional sign, digits, fraction, exponent; nothing around it.
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  const std::size_t digits_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  std::size_t int_digits = i - digits_start, frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t f0 = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    frac_digits = i - f0;
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "." and "+" do
  // not.
  if (int_digits + frac_digits == 0) {
    // "inf", "infinity", "nan" parse as numbers but are refused below anyway.
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t e0 = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // An exponent mark needs at least one digit after it; "1e" and "1e+" are refused.
    if (i == e0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const double secs = std::strtod(s.c_str(), nullptr);
  // A value too large for a double, such as "1e999", becomes infinity and is refused here, unlike
  // a finite but huge one, which is capped below.
  if (!std::isfinite(secs) || secs < 0) return std::nullopt;
  const double ms = secs * 1000.0;
  // The bound is 2^64. Converting a double that does not fit in uint64_t is undefined behaviour,
  // so "1e300" is capped at the largest value. The negated test also catches a product that
  // overflowed to infinity.
  if (!(ms < 18446744073709551616.0)) return 18446744073709551615ull;
  return static_cast<std::uint64_t>(ms);
}

std::string truncate_error_body(std::string text) {
  const std::size_t n = text.size();
  if (n <= kMaxKeptErrorBody) return text;
  // text[i] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
  // split a character, so i moves back to that character's lead byte, which is dropped as well.
  // With 5000 bytes and a three-byte character at 4095 to 4097, i ends at 4095 and the note
  // reports 905 bytes. The note comes on top of the limit, so the result can exceed 4096 bytes.
  std::size_t i = kMaxKeptErrorBody;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.resize(i);
  return text + " ... [truncated " + std::to_string(n - i) + " bytes]";
}

DrovikError provider_http_error(std::string_view provider, std::string_view endpoint, const HttpResponse& reply) {
  std::string text = mask_secrets(reply.text());  // before the cut, so that no piece of a key is left
  ProviderHttpDetails d;
  d.provider = std::string(provider);
  d.status = reply.status;
  d.endpoint = std::string(endpoint);
  // Must run before the next use of text: a body cut by truncate_error_body would no longer parse
  // as JSON, and the move there leaves text unusable.
  d.detail = parse_error_detail(text);
  d.request_id = extract_request_id(reply.headers);
  d.raw_body = truncate_error_body(std::move(text));
  d.retry_after_ms = parse_retry_after_ms(reply.headers);
  return DrovikError::provider_http(std::move(d));
}

DrovikError provider_http_error_streaming(std::string_view provider, std::string_view endpoint,
                                          std::uint16_t status, const HeaderPairs& headers) {
  ProviderHttpDetails d;
  d.provider = std::string(provider);
  d.status = status;
  d.endpoint = std::string(endpoint);
  d.request_id = extract_request_id(headers);
  d.retry_after_ms = parse_retry_after_ms(headers);
  return DrovikError::provider_http(std::move(d));
}

DrovikError model_not_found_error() { return DrovikError::model_not_found("model not found"); }

std::optional<DrovikError> check_status(std::string_view provider, std::string_view endpoint,
                                        const HttpResponse& reply) {
  const auto s = reply.status;
  if (s >= 200 && s <= 299) return std::nullopt;
  if (s == 401) return DrovikError::auth("authentication failed");
  // The masked body becomes the error's message here; the streamed variant has no body and uses a
  // fixed text instead.
  if (s == 404) return DrovikError::model_not_found(mask_secrets(reply.text()));
  if (s == 429) return DrovikError::rate_limit(parse_retry_after_ms(reply.headers));
  return provider_http_error(provider, endpoint, reply);
}

std::optional<DrovikError> check_stream_status(std::string_view provider, std::string_view endpoint,
                                               std::uint16_t status, const HeaderPairs& headers) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return DrovikError::auth("authentication failed");
  if (status == 404) return model_not_found_error();
  if (status == 429) return DrovikError::rate_limit(parse_retry_after_ms(headers));
  return provider_http_error_streaming(provider, endpoint, status, headers);
}

}  // namespace drovik::llm
