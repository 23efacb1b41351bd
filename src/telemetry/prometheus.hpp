// The Prometheus scrape endpoint: a small HTTP/1.1 listener on the async run time that answers
// "GET /metrics" with the text exposition of the process-wide metrics registry.
#pragma once

#include <chrono>
#include <cstddef>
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

// What the listener allows one scraper: a connection that has not sent a complete request head within
// `head_timeout` is closed, as is one whose reply is not taken within `write_timeout`; at most
// `max_connections` are held at once, and a connection accepted beyond them is closed at once. Idle or slow
// clients therefore cannot hold the endpoint, nor its descriptors.
struct PrometheusLimits {
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_connections = 64;
};
// The limits a listener applies to the connections it accepts from now on (tests shorten them).
void set_prometheus_limits(PrometheusLimits limits);
PrometheusLimits prometheus_limits();

// Binds `host:port` and serves scrapes on `runtime` until the process ends. Only one exporter per
// process: a second call fails on the bind when the port is taken (by the first one too), else with
// kRecorderInstalledText, and keeps nothing bound.
drovik::Result<PrometheusListener, std::string> start_prometheus(rt::Runtime& runtime, const std::string& host,
                                                                 std::uint16_t port);

}  // namespace drovik::telemetry
