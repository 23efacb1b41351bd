// The Prometheus scrape endpoint: a small HTTP/1.1 listener on the async run time that answers
// "GET /metrics" with the text exposition of the process-wide metrics registry.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace drovik::telemetry {

inline constexpr std::string_view kRecorderInstalledText =
    "failed to install exporter as global recorder: attempted to set a recorder after the metrics system was "
    "already initialized";

struct PrometheusListener {
  std::uint16_t port = 0;  // the bound port (the ephemeral one for port 0)
};

// Binds `host:port` and serves scrapes on `runtime` until the process ends. Only one exporter per
// process: a second call fails with kRecorderInstalledText and binds nothing.
drovik::Result<PrometheusListener, std::string> start_prometheus(rt::Runtime& runtime, const std::string& host,
                                                                 std::uint16_t port);

}  // namespace drovik::telemetry
