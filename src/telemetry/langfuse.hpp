// Langfuse exporter: collects ingestion events in a bounded queue and posts them in batches to
// "<host>/api/public/ingestion" with HTTP Basic credentials. One dispatcher task per exporter owns
// the HTTP exchange; at most one request is in flight. Nothing is retried: a failed batch is
// logged and counted, and events that do not fit the queue are counted as dropped and logged after the next batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http/http.hpp"
#include "runtime/json.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace drovik::telemetry {

inline constexpr std::string_view kLangfuseCloudHost = "https://cloud.langfuse.com";
inline constexpr std::string_view kLangfuseTarget = "drovik_telemetry::exporters::langfuse";

struct LangfuseSettings {
  std::string public_key;
  std::string secret_key;
  std::optional<std::string> host;  // none: the public cloud endpoint
  std::uint64_t batch_size = 100;   // 0 behaves as 1
  std::uint64_t flush_interval_ms = 5000;  // 0 behaves as 1
  std::size_t queue_capacity = 10000;      // events waiting for the dispatcher
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds connect_timeout{5000};

  // Shows neither key's secret part.
  std::string debug() const;
};

// "<host without trailing slashes>/api/public/ingestion".
std::string langfuse_ingestion_url(std::string_view host);
// "Basic " + Base64(public ":" secret).
std::string langfuse_basic_auth(std::string_view public_key, std::string_view secret_key);
// "404 Not Found"; just the number for a code without a known phrase.
std::string status_with_reason(std::uint16_t status);

struct LangfuseStats {
  std::uint64_t events_sent = 0;     // accepted by the service
  std::uint64_t events_failed = 0;   // in batches that failed, or refused inside a 207 reply
  std::uint64_t events_dropped = 0;  // refused because the queue was full or the exporter closed
  std::uint64_t batches_sent = 0;    // requests made
};

enum class BatchOutcome : std::uint8_t { Empty, Sent, Partial, Refused, TransportFailed };

// Posts one batch; never fails (the outcome is logged and returned). `failed` receives the number
// of events the service refused.
rt::Task<BatchOutcome> langfuse_send_batch(llm::HttpClient& client, const LangfuseSettings& settings,
                                           std::vector<drovik::Json> batch, std::uint64_t* failed = nullptr);

class LangfuseExporter : public std::enable_shared_from_this<LangfuseExporter> {
 public:
  // Starts the dispatcher on `runtime`.
  static std::shared_ptr<LangfuseExporter> start(rt::Runtime& runtime, llm::HttpClientHandle client,
                                                 LangfuseSettings settings);
  // Builds the exporter's own HTTP client with the settings' time limits.
  static llm::LlmResult<std::shared_ptr<LangfuseExporter>> start(rt::Runtime& runtime, LangfuseSettings settings);

  ~LangfuseExporter();
  LangfuseExporter(const LangfuseExporter&) = delete;
  LangfuseExporter& operator=(const LangfuseExporter&) = delete;

  // Never waits; false when the event was dropped.
  bool enqueue(drovik::Json event);
  // Refuses further events; the dispatcher sends what is queued and ends.
  void close();
  // Waits (on a plain thread) until the dispatcher has ended after close().
  void wait_closed();
  // As wait_closed, for at most `timeout`; false when the dispatcher has not ended by then.
  bool wait_closed_for(std::chrono::milliseconds timeout);
  // Events taken into the queue and not yet sent or failed (queued, buffered, or in the request in progress).
  std::uint64_t unsent() const;
  LangfuseStats stats() const;
  const LangfuseSettings& settings() const { return settings_; }

 private:
  LangfuseExporter(llm::HttpClientHandle client, LangfuseSettings settings);
  rt::Task<void> run();

  llm::HttpClientHandle client_;
  LangfuseSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<drovik::Json> queue_;
  bool closed_ = false;
  bool done_ = false;
  std::shared_ptr<rt::Notify> wake_ = std::make_shared<rt::Notify>();
  std::atomic<std::uint64_t> sent_{0}, failed_{0}, dropped_{0}, batches_{0};
  std::atomic<std::uint64_t> overflowed_{0};  // of the dropped, those refused because the queue was full
  std::atomic<std::uint64_t> accepted_{0};    // taken into the queue
};

}  // namespace drovik::telemetry
