// The model layer's one error value. Every completion, stream, embedding, media job, tool call and
// token count either gives its result or one of these; each variant renders a fixed display text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/result.hpp"

namespace drovik::llm {

// A failing HTTP call to a provider that answered with a non-success status.
struct ProviderHttpDetails {
  std::string provider;
  std::uint16_t status = 0;
  std::string endpoint;
  std::optional<std::string> request_id;
  std::optional<std::string> detail;
  std::string raw_body;
  std::optional<std::uint64_t> retry_after_ms;

  bool operator==(const ProviderHttpDetails&) const = default;
};

struct CompletionErrorKind {
  enum class Tag : std::uint8_t { NoContent, ModelNotFound, InvalidResponse, Stream };
  Tag tag = Tag::NoContent;
  std::string text;  // unused for NoContent

  bool operator==(const CompletionErrorKind&) const = default;
};

struct ComputeErrorKind {
  enum class Tag : std::uint8_t { JobFailed, Cancelled, QuotaExceeded };
  Tag tag = Tag::Cancelled;
  std::string message;                // JobFailed message, QuotaExceeded text
  std::optional<std::string> detail;  // JobFailed: provider's job id or raw status; never displayed
  bool retryable = false;             // JobFailed: the retry decorator may try again; never displayed

  bool operator==(const ComputeErrorKind&) const = default;
};

struct MediaErrorKind {
  enum class Tag : std::uint8_t { Invalid, TooLarge };
  Tag tag = Tag::Invalid;
  std::string message;                // Invalid
  std::optional<std::string> detail;  // Invalid: the offending input (kind, field); never displayed
  std::uint64_t size = 0;             // TooLarge
  std::uint64_t max = 0;              // TooLarge

  bool operator==(const MediaErrorKind&) const = default;
};

// The underlying failure kept by a Request error for chaining; immutable, so it can be shared
// across threads freely.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string message() const = 0;
};

class DrovikError {
 public:
  struct Auth { std::string message; };
  struct RateLimit { std::optional<std::uint64_t> retry_after_ms; };
  struct Timeout { std::uint64_t elapsed_ms = 0; };
  struct Provider {
    std::string provider;
    std::string message;
    std::optional<std::uint16_t> status;
  };
  struct ProviderHttp {
    std::shared_ptr<const ProviderHttpDetails> details;  // never null; immutable once built
  };
  struct Validation {
    std::optional<std::string> context;  // the offending field or argument; never displayed
    std::string message;
  };
  struct ContentPolicy { std::string message; };
  struct Unsupported { std::string message; };
  struct Serialization { std::string message; };
  struct Request {
    std::string message;
    std::shared_ptr<const ErrorSource> source;  // may be null; never displayed
  };
  struct Completion { CompletionErrorKind kind; };
  struct Compute { ComputeErrorKind kind; };
  struct Media { MediaErrorKind kind; };
  struct Tool {
    std::optional<std::string> context;  // the tool's name; never displayed
    std::string message;
  };

  // Index order of the variants.
  enum class Kind : std::uint8_t {
    Auth, RateLimit, Timeout, Provider, ProviderHttp, Validation, ContentPolicy, Unsupported,
    Serialization, Request, Completion, Compute, Media, Tool
  };

  using Variant = std::variant<Auth, RateLimit, Timeout, Provider, ProviderHttp, Validation, ContentPolicy,
                               Unsupported, Serialization, Request, Completion, Compute, Media, Tool>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DrovikError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(implicit)

  // Builders, one per variant.
  static DrovikError auth(std::string message) { return Auth{std::move(message)}; }
  static DrovikError rate_limit(std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
    return RateLimit{retry_after_ms};
  }
  static DrovikError timeout(std::uint64_t elapsed_ms) { return Timeout{elapsed_ms}; }
  static DrovikError provider(std::string provider, std::string message,
                              std::optional<std::uint16_t> status = std::nullopt) {
    return Provider{std::move(provider), std::move(message), status};
  }
  // The endpoint is stored with its credentials removed (redact_url).
  static DrovikError provider_http(ProviderHttpDetails details);
  static DrovikError validation(std::string message, std::optional<std::string> context = std::nullopt) {
    return Validation{std::move(context), std::move(message)};
  }
  static DrovikError content_policy(std::string message) { return ContentPolicy{std::move(message)}; }
  static DrovikError unsupported(std::string message) { return Unsupported{std::move(message)}; }
  static DrovikError serialization(std::string message) { return Serialization{std::move(message)}; }
  static DrovikError request(std::string message, std::shared_ptr<const ErrorSource> source = nullptr) {
    return Request{std::move(message), std::move(source)};
  }
  static DrovikError no_content() { return Completion{{CompletionErrorKind::Tag::NoContent, {}}}; }
  static DrovikError model_not_found(std::string text) {
    return Completion{{CompletionErrorKind::Tag::ModelNotFound, std::move(text)}};
  }
  static DrovikError invalid_response(std::string text) {
    return Completion{{CompletionErrorKind::Tag::InvalidResponse, std::move(text)}};
  }
  static DrovikError stream(std::string text) { return Completion{{CompletionErrorKind::Tag::Stream, std::move(text)}}; }
  static DrovikError job_failed(std::string message, std::optional<std::string> detail = std::nullopt,
                                bool retryable = false) {
    return Compute{{ComputeErrorKind::Tag::JobFailed, std::move(message), std::move(detail), retryable}};
  }
  static DrovikError job_cancelled() { return Compute{{ComputeErrorKind::Tag::Cancelled, {}, {}}}; }
  static DrovikError quota_exceeded(std::string text) {
    return Compute{{ComputeErrorKind::Tag::QuotaExceeded, std::move(text), {}}};
  }
  static DrovikError media_invalid(std::string message, std::optional<std::string> detail = std::nullopt) {
    return Media{{MediaErrorKind::Tag::Invalid, std::move(message), std::move(detail), 0, 0}};
  }
  static DrovikError media_too_large(std::uint64_t size, std::uint64_t max) {
    return Media{{MediaErrorKind::Tag::TooLarge, {}, {}, size, max}};
  }
  static DrovikError tool(std::string message, std::optional<std::string> context = std::nullopt) {
    return Tool{std::move(context), std::move(message)};
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }

  // The fixed display text. Any URL inside it is shown with its credentials removed.
  std::string to_string() const;
  // The variant's own message without the display prefix, for the variants whose Python exception
  // carries it bare (Auth, ContentPolicy, Unsupported); the display text for every other variant.
  std::string bare_message() const;

  friend std::ostream& operator<<(std::ostream& os, const DrovikError& e) { return os << e.to_string(); }

 private:
  Variant v_;
};

// Result type of every model-layer operation.
template <class T>
using LlmResult = drovik::Result<T, DrovikError>;

// The tail of a ProviderHttp display text: the detail when present, otherwise the first 200
// characters (code points) of the raw body; then " (request-id=<id>)" when an id is present.
std::string provider_http_tail(const std::optional<std::string>& detail, std::string_view raw_body,
                               const std::optional<std::string>& request_id);

}  // namespace drovik::llm
