// Token counting: an exact counter that runs the model family's byte-pair
// encoding, a heuristic counter that needs no data, the context-window sizes
// by model name, and the byte-length estimates that the Python layer exposes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/error.hpp"
#include "llm/message.hpp"

namespace drovik::llm {

namespace tokens {
class BpeEncoding;
}

// The counting interface, implemented by the counters below and by counters
// written in Python.
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  virtual std::size_t count_tokens(std::string_view text) const = 0;
  // The whole conversation, per-message and per-conversation overheads included.
  virtual std::size_t count_message_tokens(const std::vector<ChatMessage>& messages) const = 0;
  virtual std::size_t context_size() const = 0;
  // context_size() minus count_message_tokens(), or 0 when the count is larger.
  virtual std::size_t remaining_tokens(const std::vector<ChatMessage>& messages) const;
};

// Context-window size of a model, by the first of these substrings that the
// name (case-sensitive) contains: "gpt-4.1", "gpt-4o", "o3", "o4", "claude",
// "gemini-2.5", "gemini-2.0"; 128000 when none does.
std::size_t get_context_window(std::string_view model);

inline constexpr double kDefaultCharsPerToken = 3.5;
inline constexpr std::size_t kDefaultContextSize = 128000;

// ceil(bytes / 3.5); 0 for an empty text.
std::size_t estimate_tokens(std::string_view text);
// The message estimate with ratio 3.5: 3, plus for each message 4 and the
// estimate of its text content.
std::size_t count_message_tokens(const std::vector<ChatMessage>& messages);
// The same with another ratio.
std::size_t estimate_message_tokens(const std::vector<ChatMessage>& messages, double chars_per_token);

// The exact counter for one model name.
class TiktokenCounter final : public TokenCounter {
 public:
  // Unsupported "Unknown model for token counting: <model>: <reason>" when the
  // model table knows no encoding for the name or the encoding cannot be built.
  static LlmResult<TiktokenCounter> create(std::string_view model);

  // Tokens of the text, the text of a special token counting as one token.
  std::size_t count_tokens(std::string_view text) const override;
  std::size_t count_message_tokens(const std::vector<ChatMessage>& messages) const override;
  std::size_t context_size() const override { return context_size_; }

  const std::string& model() const { return model_; }
  std::string_view encoding_name() const;
  std::int32_t tokens_per_message() const { return tokens_per_message_; }
  const tokens::BpeEncoding& encoding() const { return *encoding_; }

 private:
  TiktokenCounter(std::string model, const tokens::BpeEncoding* encoding);

  std::string model_;
  const tokens::BpeEncoding* encoding_;
  std::size_t context_size_;
  std::int32_t tokens_per_message_;
};

// The heuristic counter: byte lengths divided by a ratio, rounded up.
class EstimateCounter final : public TokenCounter {
 public:
  EstimateCounter() = default;
  // Validation error for a ratio that is not a positive finite number.
  static LlmResult<EstimateCounter> create(std::size_t context_size = kDefaultContextSize,
                                           std::optional<double> chars_per_token = std::nullopt);

  std::size_t count_tokens(std::string_view text) const override;
  std::size_t count_message_tokens(const std::vector<ChatMessage>& messages) const override;
  std::size_t context_size() const override { return context_size_; }
  double chars_per_token() const { return chars_per_token_; }

 private:
  EstimateCounter(std::size_t context_size, double chars_per_token)
      : chars_per_token_(chars_per_token), context_size_(context_size) {}

  double chars_per_token_ = kDefaultCharsPerToken;
  std::size_t context_size_ = kDefaultContextSize;
};

}  // namespace drovik::llm
