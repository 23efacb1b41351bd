/*
 * Keeps a running token estimate beside the stored messages, so eviction never has to measure a
 * message again. messages_ and costs_ run in parallel, index for index, and total_ is the sum of
 * costs_ plus a fixed 3. Code that changes one of them must change all three.
 */
#include "llm/tokens/chat_window.hpp"

#include <algorithm>

#include "llm/tokens/counter.hpp"

namespace drovik::llm {

namespace {
// One message's share of the message estimate.
std::size_t message_cost(const ChatMessage& m) {
  const auto text = m.content.text_content();
  return 4 + (text ? estimate_tokens(*text) : 0);
}
}  // namespace

void ChatWindow::add(ChatMessage message) {
  const std::size_t cost = message_cost(message);
  messages_.push_back(std::move(message));
  costs_.push_back(cost);
  total_ += cost;
  // A non-system message too large to fit alone pushes out the older ones and then itself.
  while (total_ > max_tokens_) {
    auto it = std::find_if(messages_.begin(), messages_.end(),
                           [](const ChatMessage& m) { return m.role != Role::System; });
    if (it == messages_.end()) break;
    const auto k = static_cast<std::size_t>(it - messages_.begin());
    total_ -= costs_[k];
    messages_.erase(it);
    costs_.erase(costs_.begin() + static_cast<std::ptrdiff_t>(k));
    if (messages_.empty()) break;
  }
}

std::size_t ChatWindow::token_count() const { return total_; }

std::size_t ChatWindow::remaining_tokens() const { return max_tokens_ > total_ ? max_tokens_ - total_ : 0; }

void ChatWindow::clear() {
  messages_.clear();
  costs_.clear();
  total_ = 3;
}

}  // namespace drovik::llm
