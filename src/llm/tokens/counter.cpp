/*
 * Counts tokens in two ways: by running the model's byte-pair encoding, or by dividing the byte
 * length by a ratio. Both counters come from a create function, which returns an error when no
 * encoding is found or the ratio is unusable. For a message list, either way adds a fixed overhead
 * per message and 3 for the list as a whole.
 */
#include "llm/tokens/counter.hpp"

#include <cmath>

#include "llm/tokens/bpe.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

// Rounds up, so a non-empty text costs at least one token: at a ratio of 3.5, 7 bytes give 2 and 8
// bytes give 3.
std::size_t ceil_div(std::size_t bytes, double ratio) {
  if (bytes == 0) return 0;
  return static_cast<std::size_t>(std::ceil(static_cast<double>(bytes) / ratio));
}

// Plain unsigned subtraction would wrap to a huge number when b exceeds a.
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Signed 32-bit addition that wraps like the counter's reference arithmetic.
std::int32_t add_i32(std::int32_t a, std::int64_t b) {
  // Adding as unsigned avoids undefined signed overflow: 2147483647 plus 1 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

std::size_t TokenCounter::remaining_tokens(const std::vector<ChatMessage>& messages) const {
  return saturating_sub(context_size(), count_message_tokens(messages));
}

std::size_t get_context_window(std::string_view model) {
  struct Row {
    std::string_view needle;
    std::size_t window;
  };
  static constexpr Row rows[] = {
      {"gpt-4.1", 1048576}, {"gpt-4o", 128000},       {"o3", 200000},         {"o4", 200000},
      {"claude", 200000},   {"gemini-2.5", 1048576}, {"gemini-2.0", 1048576},
  };
  // The needle may sit anywhere in the name, so ft:gpt-4o yields 128000. The first matching row
  // wins, which makes row order matter for names holding two needles.
  for (const Row& r : rows) {
    if (model.find(r.needle) != std::string_view::npos) return r.window;
  }
  return kDefaultContextSize;
}

std::size_t estimate_tokens(std::string_view text) { return ceil_div(text.size(), kDefaultCharsPerToken); }

// Texts of 7 and 8 bytes at ratio 3.5 give 3 + (4 + 2) + (4 + 3) = 16. ChatWindow uses the same 3
// and 4, so change them together.
std::size_t estimate_message_tokens(const std::vector<ChatMessage>& messages, double chars_per_token) {
  std::size_t total = 3;
  for (const ChatMessage& m : messages) {
    total += 4;
    if (auto text = m.content.text_content()) total += ceil_div(text->size(), chars_per_token);
  }
  return total;
}

std::size_t count_message_tokens(const std::vector<ChatMessage>& messages) {
  return estimate_message_tokens(messages, kDefaultCharsPerToken);
}

// ---------------------------------------------------------------------------

TiktokenCounter::TiktokenCounter(std::string model, const tokens::BpeEncoding* encoding)
    : model_(std::move(model)),
      encoding_(encoding),
      context_size_(get_context_window(model_)),
      tokens_per_message_(model_.starts_with("gpt-3.5") ? 4 : 3) {}

LlmResult<TiktokenCounter> TiktokenCounter::create(std::string_view model) {
  auto fail = [&](const std::string& reason) {
    return unexpected(DrovikError::unsupported("Unknown model for token counting: " + std::string(model) + ": " +
                                               reason));
  };
  const auto name = tokens::encoding_name_for_model(model);
  if (!name) return fail("No tokenizer found for model " + std::string(model));
  std::string error;
  // The counter keeps this raw pointer without owning it, which works because built encodings are
  // never freed. The null check below lets the counting methods dereference it unchecked.
  const tokens::BpeEncoding* encoding = tokens::get_encoding(*name, &error);
  if (!encoding) return fail(error);
  return TiktokenCounter(std::string(model), encoding);
}

std::string_view TiktokenCounter::encoding_name() const { return encoding_->name(); }

std::size_t TiktokenCounter::count_tokens(std::string_view text) const { return encoding_->count(text); }

std::size_t TiktokenCounter::count_message_tokens(const std::vector<ChatMessage>& messages) const {
  if (messages.empty()) return 3;
  auto count = [&](std::string_view text) { return static_cast<std::int64_t>(encoding_->count(text)); };
  std::int32_t total = 0;
  for (const ChatMessage& m : messages) {
    total = add_i32(total, tokens_per_message_);
    total = add_i32(total, count(wire_name(m.role)));
    if (auto text = m.content.text_content()) total = add_i32(total, count(*text));
    if (m.name) total = add_i32(total, count(*m.name));
    for (const ToolCall& call : m.tool_calls) {
      total = add_i32(total, count(call.name));
      // Compact JSON; the replace handler substitutes invalid UTF-8, where the default one would
      // throw.
      const std::string args = call.arguments.dump(-1, ' ', false, drovik::Json::error_handler_t::replace);
      total = add_i32(total, count(args));
    }
  }
  total = add_i32(total, 3);
  // A sum that wrapped below zero is reported as 0.
  return total < 0 ? 0 : static_cast<std::size_t>(total);
}

// ---------------------------------------------------------------------------

LlmResult<EstimateCounter> EstimateCounter::create(std::size_t context_size, std::optional<double> chars_per_token) {
  const double ratio = chars_per_token.value_or(kDefaultCharsPerToken);
  // The ratio is a divisor in ceil_div, so zero, negative, infinite and NaN values are refused
  // here.
  if (!std::isfinite(ratio) || ratio <= 0.0) {
    return unexpected(DrovikError::validation("chars_per_token must be a positive finite number", "chars_per_token"));
  }
  return EstimateCounter(context_size, ratio);
}

std::size_t EstimateCounter::count_tokens(std::string_view text) const {
  return ceil_div(text.size(), chars_per_token_);
}

std::size_t EstimateCounter::count_message_tokens(const std::vector<ChatMessage>& messages) const {
  return estimate_message_tokens(messages, chars_per_token_);
}

}  // namespace drovik::llm
