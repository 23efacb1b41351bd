// Endpoint and settings of the OTLP/gRPC exporter and its batch processor, read from the standard
// OpenTelemetry environment variables (the `getenv` parameter lets tests give their own values).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace drovik::otlp {

using GetEnv = std::function<const char*(const char*)>;
GetEnv process_env();

// Where the gRPC channel connects: "host:port" and whether it speaks TLS. The endpoint is an
// absolute http or https URL (user info and path are not part of the target; a missing port is the
// scheme's default).
struct GrpcTarget {
  std::string authority;
  bool tls = false;
};
// Fails with "invalid URI <endpoint>. Reason <reason>" (the endpoint with its user info removed).
Result<GrpcTarget, std::string> parse_endpoint(std::string_view endpoint);

struct ExporterSettings {
  std::chrono::milliseconds timeout{10000};
  std::vector<std::pair<std::string, std::string>> headers;  // gRPC metadata, keys in lower case
  bool gzip = false;
};
// OTEL_EXPORTER_OTLP_TRACES_* before OTEL_EXPORTER_OTLP_*: TIMEOUT (milliseconds), HEADERS
// ("k=v,k2=v2", percent-encoded), COMPRESSION ("gzip" or "none"). An unusable value is an error
// that names the variable; a header's value never appears in it.
Result<ExporterSettings, std::string> exporter_settings(const GetEnv& getenv);

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};
};
// OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY, OTEL_BSP_MAX_EXPORT_BATCH_SIZE,
// OTEL_BSP_EXPORT_TIMEOUT; a value that is not a positive integer keeps the default, and the batch
// size never exceeds the queue size.
BatchSettings batch_settings(const GetEnv& getenv);

// The default resource's attributes plus OTEL_RESOURCE_ATTRIBUTES ("k=v,...", percent-encoded),
// with `service.name` set to `service_name`. Keys in first-seen order, a later value replacing an
// earlier one.
std::vector<std::pair<std::string, std::string>> resource_attributes(const GetEnv& getenv,
                                                                     std::string_view service_name);

}  // namespace drovik::otlp
