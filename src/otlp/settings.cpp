/*
 * Turns an endpoint URL and environment variables into the settings of a span exporter, its batch
 * processor and its resource attributes. The readers of the environment take each variable through
 * the passed lookup function and share the small text helpers at the top, while the endpoint
 * parser works on its argument alone. They differ in what bad input does: the endpoint and
 * exporter functions return an error text, and the batch and attribute functions carry on with
 * their built-in values.
 */
#include "otlp/settings.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "llm/redact.hpp"
#include "runtime/util.hpp"

namespace drovik::otlp {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `a` is lowered, so `b` must already be in lower case: "GZip" as `a` matches "gzip" as `b`,
// but not the other way round.
bool ascii_lower_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The -1 for other characters lets the caller tell a bad digit from the digit 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as the W3C baggage form of these variables uses it; a stray '%' stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%': "a%2Cb" becomes "a,b" (2 * 16 + 12 = 44), while "50%"
    // and "%zz" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "k=v,k2=v2" pairs; false when a non-empty piece has no '=' or an empty key.
bool parse_pairs(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Doubled and trailing commas are harmless: "a=1,,b=2," gives two pairs.
    if (piece.empty()) continue;
    // The first '=' splits, so "k=a=b" has the value "a=b". Decoding comes after both splits,
    // which makes an encoded comma or '=' part of the data instead of a separator.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = percent_decode(trim(piece.substr(0, eq)));
    if (key.empty()) return false;
    out.emplace_back(std::move(key), percent_decode(trim(piece.substr(eq + 1))));
  }
  return true;
}

// Only a null pointer counts as unset, so a specific variable that is set but empty still hides
// the general one. `which` gets the name looked up last, for the error texts.
const char* first_set(const GetEnv& getenv, const char* specific, const char* general, const char** which) {
  if (const char* v = getenv(specific)) {
    *which = specific;
    return v;
  }
  *which = general;
  return getenv(general);
}

// Takes a whole decimal number with blanks around it. Empty text, a sign, trailing text ("5s"),
// zero and overflow all return false and leave `out` untouched, which is how callers keep a
// default.
template <class T>
bool parse_positive(const char* text, T& out) {
  if (!text) return false;
  std::string_view s = trim(text);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0) return false;
  out = v;
  return true;
}

// Capitals are refused, so the caller lowers the key first.
bool valid_metadata_key(std::string_view k) {
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  return !k.empty();
}

// gRPC carries binary values under keys ending in "-bin", so those are not held to printable
// ASCII.
bool valid_metadata_value(std::string_view key, std::string_view v) {
  if (key.ends_with("-bin")) return true;
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

}  // namespace

GetEnv process_env() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

Result<GrpcTarget, std::string> parse_endpoint(std::string_view endpoint) {
  auto fail = [&](std::string_view reason) -> Result<GrpcTarget, std::string> {
    return unexpected("invalid URI " + llm::redact_url(endpoint) + ". Reason " + std::string(reason));
  };
  if (endpoint.empty()) return fail("empty string");
  // Runs before any splitting, so blanks, control characters and non-ASCII bytes cannot reach the
  // host or port.
  for (unsigned char c : endpoint)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return fail("invalid uri character");
  size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("invalid format");
  std::string_view scheme = endpoint.substr(0, sep);
  GrpcTarget t;
  if (ascii_lower_eq(scheme, "http")) {
    t.tls = false;
  } else if (ascii_lower_eq(scheme, "https")) {
    t.tls = true;
  } else {
    return fail("invalid scheme (http or https expected)");
  }
  std::string_view rest = endpoint.substr(sep + 3);
  // Cutting at the path, query or fragment first keeps an '@' further on from being taken for the
  // end of the user info.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return fail("invalid authority");
  std::string_view host = authority, port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:4317" gives host "[::1]" and port "4317". The `close == 1` test refuses "[]".
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return fail("invalid authority");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid authority");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (port.find(':') != std::string_view::npos) return fail("invalid authority");
  }
  if (host.empty()) return fail("invalid authority");
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return fail("invalid port");
  } else {
    port = t.tls ? "443" : "80";
  }
  t.authority = std::string(host) + ":" + std::string(port);
  return t;
}

Result<ExporterSettings, std::string> exporter_settings(const GetEnv& getenv) {
  ExporterSettings s;
  const char* which = nullptr;
  if (const char* v = first_set(getenv, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT", &which)) {
    std::uint64_t ms = 0;
    // An empty timeout is an error too, since it holds no digits.
    if (!parse_positive(v, ms)) return unexpected(std::string("invalid value of ") + which + ": " + v);
    s.timeout = rt::capped_millis(ms);
  }
  if (const char* v = first_set(getenv, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS", &which)) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!parse_pairs(v, pairs)) return unexpected(std::string("invalid header list in ") + which);
    for (auto& [k, val] : pairs) {
      // Lowering must come before the check, which refuses capitals: "X-Tenant" passes as
      // "x-tenant". Repeated keys are all kept, in their order.
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!valid_metadata_key(k) || !valid_metadata_value(k, val))
        return unexpected(std::string("invalid header in ") + which + ": " + k);
      s.headers.emplace_back(std::move(k), std::move(val));
    }
  }
  if (const char* v = first_set(getenv, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION",
                                &which)) {
    std::string_view c = trim(v);
    if (ascii_lower_eq(c, "gzip")) {
      s.gzip = true;
    } else if (!c.empty() && !ascii_lower_eq(c, "none")) {
      return unexpected(std::string("unsupported compression algorithm '") + std::string(c) + "' in " + which);
    }
  }
  return s;
}

BatchSettings batch_settings(const GetEnv& getenv) {
  BatchSettings b;
  std::size_t n = 0;
  std::uint64_t ms = 0;
  if (parse_positive(getenv("OTEL_BSP_MAX_QUEUE_SIZE"), n)) b.max_queue_size = n;
  if (parse_positive(getenv("OTEL_BSP_SCHEDULE_DELAY"), ms)) b.schedule_delay = rt::capped_millis(ms);
  if (parse_positive(getenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"), n)) b.max_export_batch_size = n;
  if (parse_positive(getenv("OTEL_BSP_EXPORT_TIMEOUT"), ms)) b.export_timeout = rt::capped_millis(ms);
  // Must follow both reads, since either size may have changed: a queue size of 100 alone brings
  // the default batch of 512 down to 100.
  if (b.max_export_batch_size > b.max_queue_size) b.max_export_batch_size = b.max_queue_size;
  return b;
}

std::vector<std::pair<std::string, std::string>> resource_attributes(const GetEnv& getenv,
                                                                     std::string_view service_name) {
  // `service.name` is listed from the start so that it holds its place; its value comes from the
  // last call of `set`.
  std::vector<std::pair<std::string, std::string>> attrs = {
      {"telemetry.sdk.name", "drovik"}, {"telemetry.sdk.language", "cpp"}, {"service.name", ""}};
  // Replaces in place or appends. The argument's service name is set after the environment's
  // pairs, so it wins over one given there.
  auto set = [&](std::string key, std::string value) {
    for (auto& [k, v] : attrs)
      if (k == key) {
        v = std::move(value);
        return;
      }
    attrs.emplace_back(std::move(key), std::move(value));
  };
  if (const char* extra = getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    // parse_pairs can leave the pairs before a bad piece in its output, so it fills a local list
    // that is used only on success.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (parse_pairs(extra, pairs))  // a list that does not parse is ignored as a whole
      for (auto& [k, v] : pairs) set(std::move(k), std::move(v));
  }
  set("service.name", std::string(service_name));
  return attrs;
}

}  // namespace drovik::otlp
