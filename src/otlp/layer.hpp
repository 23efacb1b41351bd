// The bridge from the logging facility to OpenTelemetry: every span the layer sees becomes an OTLP span
// when it closes, with the trace and parent of its nearest enclosing span, its recorded fields as
// attributes and the events logged inside it as span events. The fields "otel.name", "otel.kind",
// "otel.status_code" and "otel.status_message" set the span's name, kind and status instead.
//
// The processor can be replaced at any time (a later set-up); spans closing meanwhile go to whichever
// processor is current, and with none they are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "otlp/processor.hpp"
#include "otlp/span.hpp"
#include "runtime/log.hpp"

namespace drovik::otlp {

class OtlpLayer final : public log::Layer {
 public:
  static constexpr std::size_t kMaxEventsPerSpan = 128;

  void set_processor(std::shared_ptr<BatchSpanProcessor> p);
  std::shared_ptr<BatchSpanProcessor> processor() const;

  void on_span_new(const log::SpanInfo& span) override;
  void on_span_record(const log::SpanInfo& span, const log::Field& field) override;
  void on_event(const log::EventInfo& event) override;
  void on_span_close(const log::SpanInfo& span, std::chrono::nanoseconds duration) override;

 private:
  struct Open {
    SpanRecord rec;
    std::string target;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Open> open_;
  std::shared_ptr<BatchSpanProcessor> processor_;
};

}  // namespace drovik::otlp
