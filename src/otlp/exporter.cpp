/*
 * Sends span batches over gRPC and reports the outcome as a bool. create checks the endpoint,
 * obtains the transport and registers the header values for masking before it opens the client, so
 * a finished exporter has a client for its whole life. export_batch sends the stored resource and
 * headers with each batch and masks the collector's text before logging it.
 */
#include "otlp/exporter.hpp"

#include "llm/redact.hpp"
#include "rpc/transport.hpp"
#include "runtime/log.hpp"

namespace drovik::otlp {

namespace {

constexpr std::string_view kTarget = "drovik_otlp::export";

}  // namespace

struct GrpcSpanExporter::Impl {
  ExporterSettings settings;
  std::vector<std::pair<std::string, std::string>> resource;
  std::unique_ptr<rpc::TraceClient> client;
};

GrpcSpanExporter::GrpcSpanExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
GrpcSpanExporter::~GrpcSpanExporter() = default;

Result<std::unique_ptr<GrpcSpanExporter>, std::string> GrpcSpanExporter::create(
    std::string_view endpoint, ExporterSettings settings, std::vector<std::pair<std::string, std::string>> resource) {
  auto target = parse_endpoint(endpoint);
  if (!target) return unexpected(std::move(target).error());
  auto transport = rpc::transport();
  if (!transport) return unexpected(std::move(transport).error());
  auto impl = std::make_unique<Impl>();
  // The collector's refusals are logged and may quote the request's metadata: its configured values (API keys,
  // bearer tokens) are masked there.
  for (const auto& [key, value] : settings.headers) {
    llm::remember_secret(value);
    // "Bearer abc" is remembered whole and as "abc", so a message that quotes the token alone is
    // masked too.
    if (auto blank = value.find(' '); blank != std::string::npos) llm::remember_secret(value.substr(blank + 1));
  }
  // Moved only after the loop has read the headers; from here on the settings are read through
  // impl.
  impl->settings = std::move(settings);
  impl->resource = std::move(resource);
  impl->client = (*transport)->open_trace_client(target->authority, target->tls, impl->settings.gzip);
  if (!impl->client) return unexpected(std::string("failed to create the gRPC channel"));
  return std::unique_ptr<GrpcSpanExporter>(new GrpcSpanExporter(std::move(impl)));
}

bool GrpcSpanExporter::export_batch(const std::vector<SpanRecord>& spans, std::chrono::milliseconds timeout) {
  if (spans.empty()) return true;
  // The shorter limit wins: 30 s asked for and 10 s configured gives 10 s.
  rpc::TraceExport sent = impl_->client->export_spans(impl_->resource, spans, std::min(timeout, impl_->settings.timeout),
                                                      impl_->settings.headers);
  if (!sent.status.ok()) {
    DROVIK_WARN(kTarget, "OTLP export failed", {"code", static_cast<int64_t>(sent.status.code)},
                {"error", llm::mask_secrets(sent.status.message)}, {"spans", static_cast<uint64_t>(spans.size())});
    return false;
  }
  // A partial refusal still returns true, so BatchSpanProcessor counts the whole batch as
  // exported.
  if (sent.rejected_spans > 0)
    DROVIK_WARN(kTarget, "OTLP collector rejected some spans", {"rejected", sent.rejected_spans},
                {"error", llm::mask_secrets(sent.rejection)});
  return true;
}

}  // namespace drovik::otlp
