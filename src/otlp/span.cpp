/*
 * Writes ids as hexadecimal text and tells spans with a parent from root spans.
 */
#include "otlp/span.hpp"

namespace drovik::otlp {

namespace {
// The high half of each byte comes first and leading zeros stay: 0x0a gives "0a".
template <size_t N>
std::string hex(const std::array<std::uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (auto b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}
}  // namespace

bool SpanRecord::has_parent() const {
  for (auto b : parent_span_id)
    if (b) return true;
  return false;
}

std::string to_hex(const TraceId& id) { return hex(id); }
std::string to_hex(const SpanId& id) { return hex(id); }

}  // namespace drovik::otlp
