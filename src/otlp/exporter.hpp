// Span exporters: the OTLP/gRPC one sends a batch as one TraceService/Export call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "otlp/settings.hpp"
#include "otlp/span.hpp"
#include "runtime/result.hpp"

namespace drovik::otlp {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch within `timeout`; false when the batch was not delivered. Never throws.
  virtual bool export_batch(const std::vector<SpanRecord>& spans, std::chrono::milliseconds timeout) = 0;
};

class GrpcSpanExporter final : public SpanExporter {
 public:
  // Builds the channel (it connects on first use) to the parsed endpoint. The resource attributes go
  // with every batch; the instrumentation scope is named "drovik".
  static Result<std::unique_ptr<GrpcSpanExporter>, std::string> create(
      std::string_view endpoint, ExporterSettings settings,
      std::vector<std::pair<std::string, std::string>> resource);
  ~GrpcSpanExporter() override;

  bool export_batch(const std::vector<SpanRecord>& spans, std::chrono::milliseconds timeout) override;

 private:
  struct Impl;
  explicit GrpcSpanExporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovik::otlp
