// The channel between a generation on a blocking-pool thread and the task that reads its items: the generating
// side waits once `capacity` items are unread, and learns that the reader is gone (so that it stops generating)
// as soon as the reading side is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "local/ggml_work.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace drovik::local {

template <class Item>
struct ChunkQueueState {
  explicit ChunkQueueState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  std::mutex mu;
  std::condition_variable room;
  std::size_t in_flight = 0;
  bool reader_gone = false;
  rt::Receiver<Item> rx;

  void taken() {
    {
      std::lock_guard lk(mu);
      --in_flight;
    }
    room.notify_one();
  }
};

// The reading side; dropping it releases a waiting writer and makes every later send fail.
template <class Item>
class ChunkReader {
 public:
  explicit ChunkReader(std::shared_ptr<ChunkQueueState<Item>> s) : s_(std::move(s)) {}
  ChunkReader(ChunkReader&&) noexcept = default;
  ChunkReader& operator=(ChunkReader&&) noexcept = default;
  ~ChunkReader() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->reader_gone = true;
    }
    s_->room.notify_all();
  }

  // None once every writer is gone and nothing is left.
  rt::Task<std::optional<Item>> next() {
    auto s = s_;
    auto receiving = s->rx.recv();
    auto item = co_await std::move(receiving);
    if (item) s->taken();
    co_return item;
  }
  // An item that is already waiting, without suspending.
  std::optional<Item> try_next(Item placeholder) {
    if (s_->rx.try_recv(placeholder) != rt::TryRecv::Value) return std::nullopt;
    s_->taken();
    return placeholder;
  }

 private:
  std::shared_ptr<ChunkQueueState<Item>> s_;
};

// The writing side (copyable); `send` blocks while the queue is full and answers false once the reader is gone.
template <class Item>
struct ChunkWriter {
  std::shared_ptr<ChunkQueueState<Item>> s;
  rt::Sender<Item> tx;
  bool operator()(Item item) const {
    if (!s) return false;
    {
      std::unique_lock lk(s->mu);
      // The process's exit does not wait for a reader that may never come back (one parked at the interpreter's
      // shutdown): a full queue is looked at again now and then.
      while (!s->room.wait_for(lk, std::chrono::milliseconds(50),
                               [&] { return s->in_flight < s->capacity || s->reader_gone; })) {
        if (GgmlWork::stopping()) return false;
      }
      if (s->reader_gone) return false;
      ++s->in_flight;
    }
    return tx.send(std::move(item));
  }
  // Whether the reader is gone (no writer's item would reach it), without sending.
  bool reader_gone() const {
    if (!s) return true;
    std::lock_guard lk(s->mu);
    return s->reader_gone;
  }
};

template <class Item>
struct ChunkQueue {
  ChunkReader<Item> reader;
  ChunkWriter<Item> writer;
};

template <class Item>
ChunkQueue<Item> make_chunk_queue(std::size_t capacity) {
  auto ch = rt::unbounded_channel<Item>();
  auto s = std::make_shared<ChunkQueueState<Item>>(capacity);
  s->rx = std::move(ch.rx);
  return ChunkQueue<Item>{ChunkReader<Item>(s), ChunkWriter<Item>{s, std::move(ch.tx)}};
}

}  // namespace drovik::local
