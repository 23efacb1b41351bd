// A span layer that turns closed run, stage, step and model-call spans into Langfuse ingestion
// events (trace-create, span-create, generation-create) and hands them to an event sink, which
// never waits (the exporter's bounded queue). Spans are recognised by name alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::telemetry {

struct LangfuseSpanData {
  std::string name;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_observation_id;
  drovik::Json fields = drovik::Json::object();  // recorded values plus "_langfuse_id"
  std::chrono::system_clock::time_point start_time;
  // A run span opened inside another trace (a pipeline stage's workflow, a sub-workflow's run): it is an
  // observation of that trace, not a trace of its own.
  bool nested_root = false;
};

// "2025-01-02T03:04:05.678Z".
std::string langfuse_time(std::chrono::system_clock::time_point t);
drovik::Json langfuse_metadata(const drovik::Json& fields, std::initializer_list<std::string_view> excluded);
drovik::Json langfuse_trace_create(const LangfuseSpanData& d, const std::string& start);
// Also the event of a nested run span, named after its workflow or pipeline.
drovik::Json langfuse_span_create(const LangfuseSpanData& d, const std::string& start, const std::string& end);
drovik::Json langfuse_generation_create(const LangfuseSpanData& d, const std::string& start, const std::string& end);

class LangfuseLayer final : public log::Layer {
 public:
  using Sink = std::function<void(drovik::Json event)>;
  explicit LangfuseLayer(Sink sink) : sink_(std::move(sink)) {}

  void on_span_new(const log::SpanInfo& span) override;
  void on_span_record(const log::SpanInfo& span, const log::Field& field) override;
  void on_span_close(const log::SpanInfo& span, std::chrono::nanoseconds duration) override;

 private:
  Sink sink_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, LangfuseSpanData> spans_;
};

}  // namespace drovik::telemetry
