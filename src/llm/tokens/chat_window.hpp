// A conversation kept within a token budget: adding a message evicts the
// oldest non-system messages until the estimate (ratio 3.5) fits again.
// System messages are never evicted, so a window whose system messages alone
// exceed the budget stays over it.
#pragma once

#include <cstddef>
#include <vector>

#include "llm/message.hpp"

namespace drovik::llm {

class ChatWindow {
 public:
  explicit ChatWindow(std::size_t max_tokens) : max_tokens_(max_tokens) {}

  void add(ChatMessage message);
  // Copies, oldest first.
  std::vector<ChatMessage> messages() const { return messages_; }
  // The message estimate of the window (3 when empty).
  std::size_t token_count() const;
  // max_tokens minus token_count, or 0 when the estimate is larger.
  std::size_t remaining_tokens() const;
  void clear();
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  std::size_t max_tokens() const { return max_tokens_; }

 private:
  std::size_t max_tokens_;
  std::vector<ChatMessage> messages_;
  std::vector<std::size_t> costs_;  // estimate of each message, 4 included
  std::size_t total_ = 3;
};

}  // namespace drovik::llm
