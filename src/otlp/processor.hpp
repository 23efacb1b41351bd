// The batch span processor: closed spans go into a bounded queue (a full queue drops and counts them;
// the logging thread never waits) and a thread of its own hands them to the exporter in batches, when
// a batch is full or the schedule delay has passed. Spans that a full queue refused are logged by that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "otlp/exporter.hpp"
#include "otlp/settings.hpp"
#include "otlp/span.hpp"

namespace drovik::otlp {

struct ProcessorStats {
  std::uint64_t exported = 0;      // spans in batches the exporter delivered
  std::uint64_t failed = 0;        // spans in batches it did not deliver
  std::uint64_t dropped = 0;       // spans refused because the queue was full or the processor shut down
};

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings);
  ~BatchSpanProcessor();  // shuts down (bounded by the export timeout)
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void on_end(SpanRecord span);
  // Exports everything queued before the call; false when that did not finish within `timeout`.
  bool force_flush(std::chrono::milliseconds timeout);
  // force_flush in two halves: start_flush asks the thread to export everything queued so far without waiting
  // and returns the mark that wait_flushed waits for; wait_flushed is false when that did not happen in time.
  std::uint64_t start_flush();
  bool wait_flushed(std::uint64_t mark, std::chrono::milliseconds timeout);
  // Exports what is queued, then stops the thread; later spans are dropped. Idempotent.
  void shutdown(std::chrono::milliseconds timeout);
  // Refuses later spans and lets the thread export what is queued and end, without waiting for it.
  void stop_async();
  // Waits until the thread has ended after stop_async() or shutdown(); false when it did not within `timeout`.
  bool wait_stopped(std::chrono::milliseconds timeout);
  ProcessorStats stats() const;
  // Logs how many spans a full queue has refused since it last did; the worker does so after every export.
  void tell_overflow();
  // Spans accepted and not yet handed to the exporter to the end (queued, or in the export in progress).
  std::uint64_t unsent() const;

 private:
  void run();

  std::unique_ptr<SpanExporter> exporter_;
  const BatchSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable wake_;   // the worker waits here
  std::condition_variable done_;   // flushers wait here
  std::deque<SpanRecord> queue_;
  std::uint64_t enqueued_ = 0;     // spans accepted so far
  std::uint64_t handled_ = 0;      // spans taken out and exported (or failed) so far
  std::uint64_t flush_target_ = 0; // the worker exports without waiting until handled_ reaches it
  bool stopping_ = false;
  bool stopped_ = false;
  ProcessorStats stats_;
  std::uint64_t overflowed_ = 0;   // spans refused because the queue was full
  std::uint64_t told_overflowed_ = 0;  // of those, the ones the log has been told of
  std::thread worker_;
};

}  // namespace drovik::otlp
