// Spans as the OTLP exporter sends them: ids, times, attributes, events and status, taken from the
// logging facility's spans by the bridge layer (layer.hpp) and batched by the processor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/log.hpp"

namespace drovik::otlp {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

enum class StatusCode : std::uint8_t { Unset, Ok, Error };
// The values of the protocol's Span.SpanKind.
enum class SpanKind : std::uint8_t { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };

struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  log::Fields attributes;
};

struct SpanRecord {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  log::Fields attributes;  // recorded fields only
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  StatusCode status = StatusCode::Unset;
  std::string status_message;

  bool has_parent() const;
};

// Lower-case hexadecimal, as collectors and trace viewers show ids.
std::string to_hex(const TraceId& id);
std::string to_hex(const SpanId& id);

}  // namespace drovik::otlp
