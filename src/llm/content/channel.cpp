/*
 * Connects byte streams and bounded channels in both directions. One side wraps a receiver as a
 * stream; the other spawns a task that pulls from a stream and sends into a new channel, whose
 * receiver the caller gets at once.
 */
#include "llm/content/channel.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace drovik::llm {

namespace {

class ChannelByteStream final : public ByteStream {
 public:
  explicit ChannelByteStream(BoundedReceiver<ByteItem> rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<ByteItem>> next() override {
    auto receiving = rx_.recv();
    co_return co_await std::move(receiving);
  }

 private:
  BoundedReceiver<ByteItem> rx_;
};

rt::Task<void> drain(ByteStreamPtr stream, BoundedSender<ByteItem> tx) {
  using namespace asio::experimental::awaitable_operators;
  while (stream) {
    // Built as a named value first: a temporary inside the co_await expression is unsafe with GCC 12.
    auto race = (stream->next() || tx.receiver_gone());
    auto which = co_await std::move(race);
    if (which.index() != 0) break;  // the reader is gone
    auto item = std::move(std::get<0>(which));
    if (!item) break;
    // Must be read before the send moves the item away. The error itself is still delivered, and
    // only then does the loop end.
    const bool is_error = !item->has_value();
    auto sending = tx.send(std::move(*item));
    if (!co_await std::move(sending)) break;
    if (is_error) break;
  }
}

}  // namespace

ByteStreamPtr channel_byte_stream(BoundedReceiver<ByteItem> rx) {
  return std::make_unique<ChannelByteStream>(std::move(rx));
}

BoundedReceiver<ByteItem> drain_into_channel(ByteStreamPtr stream) {
  auto [tx, rx] = bounded_channel<ByteItem>(kStreamChannelCapacity);
  rt::Runtime::shared().spawn(drain(std::move(stream), std::move(tx)));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

}  // namespace drovik::llm
