#include "otlp/processor.hpp"

#include <pthread.h>

#include <utility>
#include <vector>

#include "runtime/log.hpp"

namespace drovik::otlp {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings)
    : exporter_(std::move(exporter)), settings_(settings) {
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "drovik-otlp");
    run();
  });
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(settings_.export_timeout); }

void BatchSpanProcessor::on_end(SpanRecord span) {
  std::lock_guard lk(mu_);
  if (stopping_ || queue_.size() >= settings_.max_queue_size) {
    ++stats_.dropped;
    if (!stopping_) ++overflowed_;
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  if (queue_.size() >= settings_.max_export_batch_size) wake_.notify_one();
}

void BatchSpanProcessor::run() {
  std::unique_lock lk(mu_);
  auto next = std::chrono::steady_clock::now() + settings_.schedule_delay;
  for (;;) {
    wake_.wait_until(lk, next, [&] {
      return stopping_ || queue_.size() >= settings_.max_export_batch_size || handled_ < flush_target_;
    });
    if (queue_.empty()) {
      if (stopping_) break;
      next = std::chrono::steady_clock::now() + settings_.schedule_delay;
      continue;
    }
    std::vector<SpanRecord> batch;
    const size_t n = std::min(queue_.size(), settings_.max_export_batch_size);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lk.unlock();
    const bool ok = exporter_->export_batch(batch, settings_.export_timeout);
    lk.lock();
    (ok ? stats_.exported : stats_.failed) += n;
    handled_ += n;
    done_.notify_all();
    lk.unlock();
    tell_overflow();
    lk.lock();
    // More of a full queue, a flush or a shut-down goes out at once; otherwise wait for the next delay.
    if (queue_.size() < settings_.max_export_batch_size && handled_ >= flush_target_ && !stopping_)
      next = std::chrono::steady_clock::now() + settings_.schedule_delay;
  }
  stopped_ = true;
  done_.notify_all();
}

bool BatchSpanProcessor::force_flush(std::chrono::milliseconds timeout) {
  return wait_flushed(start_flush(), timeout);
}

std::uint64_t BatchSpanProcessor::start_flush() {
  std::lock_guard lk(mu_);
  const std::uint64_t target = enqueued_;
  if (handled_ >= target) return target;
  if (target > flush_target_) flush_target_ = target;
  wake_.notify_one();
  return target;
}

bool BatchSpanProcessor::wait_flushed(std::uint64_t mark, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return done_.wait_for(lk, timeout, [&] { return handled_ >= mark || stopped_; }) && handled_ >= mark;
}

void BatchSpanProcessor::shutdown(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lk(mu_);
    if (!worker_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
    // The export in progress is bounded by its own deadline; after that the queue goes out batch by
    // batch, so waiting here is bounded too.
    if (!done_.wait_for(lk, timeout, [&] { return stopped_; })) {
      // Out of time: what is still queued is given up, so the join waits for the export in progress only.
      stats_.dropped += queue_.size();
      queue_.clear();
    }
  }
  worker_.join();
}

void BatchSpanProcessor::stop_async() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  wake_.notify_one();
}

bool BatchSpanProcessor::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return done_.wait_for(lk, timeout, [&] { return stopped_; });
}

std::uint64_t BatchSpanProcessor::unsent() const {
  std::lock_guard lk(mu_);
  return enqueued_ - handled_;
}

// Spans refused by a full queue (a collector slower than the spans come) are lost: the log says how many.
void BatchSpanProcessor::tell_overflow() {
  std::uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    n = overflowed_ - told_overflowed_;
    told_overflowed_ = overflowed_;
  }
  if (n == 0) return;
  DROVIK_WARN("drovik_otlp::export", "OTLP span queue full; spans dropped", {"dropped", n},
              {"max_queue_size", static_cast<std::uint64_t>(settings_.max_queue_size)});
}

ProcessorStats BatchSpanProcessor::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

}  // namespace drovik::otlp
