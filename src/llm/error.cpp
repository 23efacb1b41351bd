/*
 * Renders model-layer errors as text and keeps secrets out of it. provider_http cleans the details
 * of a failed HTTP call before they are stored, so code reading the fields directly sees the
 * masked form too. to_string builds the display text of the active variant and masks the result
 * once more, which also covers messages that were stored as given. bare_message drops the prefix
 * for three variants and falls back to to_string for the rest.
 */
#include "llm/error.hpp"

#include <cstdint>

#include "llm/redact.hpp"

namespace drovik::llm {
namespace {

// Merges several lambdas into one callable, so std::visit picks the lambda by the variant's type.
// A new variant without a lambda in to_string then fails to compile.
template <class... F>
struct ErrorOverload : F... {
  using F::operator()...;
};
template <class... F>
ErrorOverload(F...) -> ErrorOverload<F...>;

std::string completion_text(const CompletionErrorKind& k) {
  switch (k.tag) {
    case CompletionErrorKind::Tag::NoContent: return "model returned no content";
    case CompletionErrorKind::Tag::ModelNotFound: return "model not found: " + k.text;
    case CompletionErrorKind::Tag::InvalidResponse: return "invalid response: " + k.text;
    case CompletionErrorKind::Tag::Stream: return "stream error: " + k.text;
  }
  // Reached only when the tag holds a value outside the enum; the cases above cover every named
  // one.
  return {};
}

std::string compute_text(const ComputeErrorKind& k) {
  switch (k.tag) {
    case ComputeErrorKind::Tag::JobFailed: return "job failed: " + k.message;
    case ComputeErrorKind::Tag::Cancelled: return "job cancelled";
    case ComputeErrorKind::Tag::QuotaExceeded: return "quota exceeded: " + k.message;
  }
  return {};
}

std::string media_text(const MediaErrorKind& k) {
  switch (k.tag) {
    case MediaErrorKind::Tag::Invalid: return "invalid media: " + k.message;
    case MediaErrorKind::Tag::TooLarge:
      // With size 2048 and max 1024: "media too large: 2048 bytes (max 1024)".
      return "media too large: " + std::to_string(k.size) + " bytes (max " + std::to_string(k.max) + ")";
  }
  return {};
}

// Byte length of the first `n` code points of `s` (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of a UTF-8 sequence: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4
    // is 0xE, so 3; 0xF0 >> 3 is 0x1E, so 4. A stray continuation or invalid byte counts as one
    // character of one byte, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is shortened to what is left, so the result never
    // exceeds s.size().
    if (i + len > s.size()) len = s.size() - i;
    i += len;
    ++count;
  }
  return i;
}

}  // namespace

std::string provider_http_tail(const std::optional<std::string>& detail, std::string_view raw_body,
                               const std::optional<std::string>& request_id) {
  // A present detail wins even when empty. The cut falls between characters, so a multi-byte one
  // is not split.
  std::string out = detail ? *detail : std::string(raw_body.substr(0, prefix_bytes(raw_body, 200)));
  if (request_id) out += " (request-id=" + *request_id + ")";
  return out;
}

// Masking happens here, before the details become const and shared by copies of the error. The
// 200-character cut in provider_http_tail therefore works on text that is already masked.
DrovikError DrovikError::provider_http(ProviderHttpDetails details) {
  details.endpoint = redact_url(details.endpoint);
  // A server may echo the request (its Authorization header included) in its error reply.
  details.raw_body = mask_secrets(details.raw_body);
  if (details.detail) details.detail = mask_secrets(*details.detail);
  if (details.request_id) details.request_id = mask_secrets(*details.request_id);
  return ProviderHttp{std::make_shared<const ProviderHttpDetails>(std::move(details))};
}

std::string DrovikError::to_string() const {
  return mask_secrets(std::visit(
      ErrorOverload{
          [](const Auth& e) { return "authentication failed: " + e.message; },
          [](const RateLimit& e) {
            std::string s = "rate limited";
            // 1500 gives "rate limited: retry after 1500ms"; without a value the text stops at
            // "rate limited".
            if (e.retry_after_ms) s += ": retry after " + std::to_string(*e.retry_after_ms) + "ms";
            return s;
          },
          [](const Timeout& e) { return "timed out after " + std::to_string(e.elapsed_ms) + "ms"; },
          [](const Provider& e) { return e.provider + " error: " + e.message; },
          [](const ProviderHttp& e) {
            // Dereferenced unchecked, so it relies on `details` never being null.
            const ProviderHttpDetails& d = *e.details;
            return d.provider + " HTTP " + std::to_string(d.status) + " at " + d.endpoint + ": " +
                   provider_http_tail(d.detail, d.raw_body, d.request_id);
          },
          [](const Validation& e) { return "invalid input: " + e.message; },
          [](const ContentPolicy& e) { return "content policy violation: " + e.message; },
          [](const Unsupported& e) { return "unsupported: " + e.message; },
          [](const Serialization& e) { return "serialization error: " + e.message; },
          [](const Request& e) { return "request failed: " + e.message; },
          [](const Completion& e) { return "completion error: " + completion_text(e.kind); },
          [](const Compute& e) { return "compute error: " + compute_text(e.kind); },
          [](const Media& e) { return "media error: " + media_text(e.kind); },
          [](const Tool& e) { return "tool error: " + e.message; },
      },
      v_));
}

// These three branches return without passing through to_string, so each must mask its message
// itself.
std::string DrovikError::bare_message() const {
  if (auto* e = get_if<Auth>()) return mask_secrets(e->message);
  if (auto* e = get_if<ContentPolicy>()) return mask_secrets(e->message);
  if (auto* e = get_if<Unsupported>()) return mask_secrets(e->message);
  return to_string();
}

}  // namespace drovik::llm
