// A bounded single-consumer channel: a sender waits while `capacity` items are queued. Built on the
// run time's unbounded channel, each queued item carrying one permit of a counting semaphore; the
// permit goes back when the receiver takes the item (or drops it with the channel).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "llm/content/store.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::llm {

// Chunks handed between the engine and Python are queued at most this many at a time.
inline constexpr std::size_t kStreamChannelCapacity = 4;

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  BoundedSender(rt::Sender<std::pair<T, rt::SemaphorePermit>> tx, std::shared_ptr<rt::Semaphore> sem,
                std::shared_ptr<rt::OneShotReceiver<bool>> gone)
      : tx_(std::move(tx)), sem_(std::move(sem)), gone_(std::move(gone)) {}
  // Waits for room; false when the receiver is gone.
  rt::Task<bool> send(T v) {
    if (tx_.is_closed()) co_return false;
    auto awaited1 = sem_->async_acquire();
    rt::SemaphorePermit permit = co_await std::move(awaited1);
    co_return tx_.send({std::move(v), std::move(permit)});
  }
  // Completes once the receiver is gone: a producer races its own wait for the next item against it, so that a
  // reader who walked away does not leave the producer waiting on a source that may never answer.
  rt::Task<void> receiver_gone() const {
    auto gone = gone_;
    if (!gone) co_return;
    auto waiting = gone->recv();
    co_await std::move(waiting);
  }

 private:
  rt::Sender<std::pair<T, rt::SemaphorePermit>> tx_;
  std::shared_ptr<rt::Semaphore> sem_;
  std::shared_ptr<rt::OneShotReceiver<bool>> gone_;  // ready when the receiver is dropped
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  BoundedReceiver(rt::Receiver<std::pair<T, rt::SemaphorePermit>> rx, rt::OneShotSender<bool> alive)
      : rx_(std::move(rx)), alive_(std::move(alive)) {}
  // The next item; none once every sender is gone and the queue is empty.
  rt::Task<std::optional<T>> recv() {
    auto awaited2 = rx_.recv();
    auto v = co_await std::move(awaited2);
    if (!v) co_return std::nullopt;
    co_return std::optional<T>(std::move(v->first));
  }

 private:
  rt::Receiver<std::pair<T, rt::SemaphorePermit>> rx_;
  rt::OneShotSender<bool> alive_;  // never sent: dropping it with the receiver tells the sender it is gone
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto ch = rt::unbounded_channel<std::pair<T, rt::SemaphorePermit>>();
  auto sem = std::make_shared<rt::Semaphore>(capacity);
  auto alive = rt::oneshot_channel<bool>();
  return {BoundedSender<T>(std::move(ch.tx), std::move(sem),
                           std::make_shared<rt::OneShotReceiver<bool>>(std::move(alive.rx))),
          BoundedReceiver<T>(std::move(ch.rx), std::move(alive.tx))};
}

// The receiving end as a ByteStream.
ByteStreamPtr channel_byte_stream(BoundedReceiver<ByteItem> rx);

// Starts a task on the shared run time that moves `stream` into a new channel of capacity 4, one
// item at a time, until the stream ends, an error item has been sent, or the receiver is gone (also while the
// task waits for the stream's next item: that wait is then abandoned and the stream dropped).
BoundedReceiver<ByteItem> drain_into_channel(ByteStreamPtr stream);

}  // namespace drovik::llm
