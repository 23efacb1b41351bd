#include "otlp/exporter.hpp"

#include <grpcpp/grpcpp.h>

#include <limits>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "runtime/log.hpp"

namespace drovik::otlp {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

namespace {

constexpr std::string_view kTarget = "drovik_otlp::export";

void set_value(common::AnyValue* out, const log::FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // The protocol's integers are signed: a count beyond that range goes as its decimal text.
          if (x <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            out->set_int_value(static_cast<int64_t>(x));
          else
            out->set_string_value(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        }
      },
      v);
}

template <class Repeated>
void add_attributes(Repeated* out, const log::Fields& fields) {
  for (const auto& f : fields) {
    if (std::holds_alternative<std::monostate>(f.value)) continue;
    auto* kv = out->Add();
    kv->set_key(f.name);
    set_value(kv->mutable_value(), f.value);
  }
}

void fill_span(trace::Span* out, const SpanRecord& s) {
  out->set_trace_id(s.trace_id.data(), s.trace_id.size());
  out->set_span_id(s.span_id.data(), s.span_id.size());
  if (s.has_parent()) out->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
  out->set_name(s.name);
  out->set_kind(static_cast<trace::Span::SpanKind>(s.kind));
  out->set_start_time_unix_nano(s.start_unix_nano);
  out->set_end_time_unix_nano(s.end_unix_nano);
  add_attributes(out->mutable_attributes(), s.attributes);
  for (const auto& e : s.events) {
    auto* ev = out->add_events();
    ev->set_time_unix_nano(e.time_unix_nano);
    ev->set_name(e.name);
    add_attributes(ev->mutable_attributes(), e.attributes);
  }
  out->set_dropped_events_count(s.dropped_events);
  if (s.status != StatusCode::Unset) {
    auto* st = out->mutable_status();
    st->set_code(s.status == StatusCode::Ok ? trace::Status::STATUS_CODE_OK : trace::Status::STATUS_CODE_ERROR);
    if (s.status == StatusCode::Error && !s.status_message.empty()) st->set_message(s.status_message);
  }
}

}  // namespace

struct GrpcSpanExporter::Impl {
  ExporterSettings settings;
  std::vector<std::pair<std::string, std::string>> resource;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<collector::TraceService::Stub> stub;
};

GrpcSpanExporter::GrpcSpanExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcSpanExporter::~GrpcSpanExporter() = default;

Result<std::unique_ptr<GrpcSpanExporter>, std::string> GrpcSpanExporter::create(
    std::string_view endpoint, ExporterSettings settings, std::vector<std::pair<std::string, std::string>> resource) {
  auto target = parse_endpoint(endpoint);
  if (!target) return unexpected(std::move(target).error());
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->resource = std::move(resource);
  std::shared_ptr<grpc::ChannelCredentials> creds =
      target->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  if (impl->settings.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  impl->channel = grpc::CreateCustomChannel(target->authority, creds, args);
  if (!impl->channel) return unexpected(std::string("failed to create the gRPC channel"));
  impl->stub = collector::TraceService::NewStub(impl->channel);
  return std::unique_ptr<GrpcSpanExporter>(new GrpcSpanExporter(std::move(impl)));
}

bool GrpcSpanExporter::export_batch(const std::vector<SpanRecord>& spans, std::chrono::milliseconds timeout) {
  if (spans.empty()) return true;
  collector::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  for (const auto& [k, v] : impl_->resource) {
    auto* kv = rs->mutable_resource()->add_attributes();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("drovik");
  for (const auto& s : spans) fill_span(ss->add_spans(), s);

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::min(timeout, impl_->settings.timeout));
  for (const auto& [k, v] : impl_->settings.headers) ctx.AddMetadata(k, v);
  if (impl_->settings.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  collector::ExportTraceServiceResponse resp;
  grpc::Status status = impl_->stub->Export(&ctx, req, &resp);
  if (!status.ok()) {
    DROVIK_WARN(kTarget, "OTLP export failed", {"code", static_cast<int64_t>(status.error_code())},
                {"error", status.error_message()}, {"spans", static_cast<uint64_t>(spans.size())});
    return false;
  }
  if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0)
    DROVIK_WARN(kTarget, "OTLP collector rejected some spans",
                {"rejected", static_cast<int64_t>(resp.partial_success().rejected_spans())},
                {"error", resp.partial_success().error_message()});
  return true;
}

}  // namespace drovik::otlp
