// The OTLP bridge, batch processor and gRPC exporter against a loopback TraceService collector.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "otlp/exporter.hpp"
#include "otlp/layer.hpp"
#include "otlp/processor.hpp"
#include "otlp/settings.hpp"
#include "runtime/log.hpp"

namespace {

using namespace drovik;
using namespace std::chrono_literals;
namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

class Collector final : public collector::TraceService::Service {
 public:
  Collector() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~Collector() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext* ctx, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    std::lock_guard lk(mu_);
    requests_.push_back(*req);
    std::multimap<std::string, std::string> md;
    for (const auto& [k, v] : ctx->client_metadata()) md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    metadata_.push_back(std::move(md));
    return grpc::Status::OK;
  }

  std::vector<collector::ExportTraceServiceRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::multimap<std::string, std::string>> metadata() const {
    std::lock_guard lk(mu_);
    return metadata_;
  }
  std::vector<trace::Span> spans() const {
    std::vector<trace::Span> out;
    for (const auto& r : requests())
      for (const auto& rs : r.resource_spans())
        for (const auto& ss : rs.scope_spans())
          for (const auto& s : ss.spans()) out.push_back(s);
    return out;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::vector<collector::ExportTraceServiceRequest> requests_;
  std::vector<std::multimap<std::string, std::string>> metadata_;
};

otlp::GetEnv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

std::shared_ptr<otlp::BatchSpanProcessor> grpc_processor(const std::string& endpoint, otlp::BatchSettings b = {},
                                                         otlp::ExporterSettings e = {}) {
  auto ex = otlp::GrpcSpanExporter::create(endpoint, std::move(e), otlp::resource_attributes(env_of({}), "svc-a"));
  EXPECT_TRUE(ex) << (ex ? "" : ex.error());
  return std::make_shared<otlp::BatchSpanProcessor>(std::move(*ex), b);
}

const common::AnyValue* attr(const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs, std::string_view key) {
  for (const auto& kv : kvs)
    if (kv.key() == key) return &kv.value();
  return nullptr;
}

struct Traced {
  std::shared_ptr<otlp::OtlpLayer> layer = std::make_shared<otlp::OtlpLayer>();
  std::shared_ptr<log::Subscriber> sub = log::Subscriber::create(log::Filter::parse("info").value());
  Traced() { sub->add_layer(layer); }
};

TEST(OtlpExport, NestedSpansKeepTheirTraceParentFieldsEventsAndStatus) {
  Collector col;
  Traced t;
  t.layer->set_processor(grpc_processor(col.endpoint()));
  {
    log::ScopedSubscriber scoped(t.sub);
    auto root = log::Span("drovik_core::event_loop", log::Level::Info, "workflow.run",
                          {{"workflow_name", "wf"}, {"count", int64_t{-3}}, {"ratio", 0.5}, {"flag", true},
                           {"big", uint64_t{18446744073709551615ull}}, {"later", log::empty}});
    root.record("later", "filled");
    {
      auto entered = root.enter();
      auto child = log::Span("drovik_core::event_loop", log::Level::Info, "workflow.step",
                             {{"step_name", "s1"}, {"otel.status_code", log::empty}});
      auto in_child = child.enter();
      DROVIK_WARN("drovik_core::step", "step said something", {"n", 7});
      child.record("otel.status_code", "ERROR");
      child.record("otel.status_message", "boom");
      auto hidden = log::Span("drovik_core::event_loop", log::Level::Debug, "too.verbose");  // filtered out
    }
    auto other_root = log::Span("x", log::Level::Info, "another.run");
  }
  ASSERT_TRUE(t.layer->processor()->force_flush(10s));
  auto reqs = col.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& rs = reqs[0].resource_spans(0);
  ASSERT_NE(attr(rs.resource().attributes(), "service.name"), nullptr);
  EXPECT_EQ(attr(rs.resource().attributes(), "service.name")->string_value(), "svc-a");
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "drovik");

  std::map<std::string, trace::Span> by_name;
  for (const auto& s : col.spans()) by_name[s.name()] = s;
  ASSERT_EQ(by_name.size(), 3u);
  const auto& run = by_name.at("workflow.run");
  const auto& step = by_name.at("workflow.step");
  const auto& other = by_name.at("another.run");
  EXPECT_EQ(run.trace_id().size(), 16u);
  EXPECT_EQ(run.span_id().size(), 8u);
  EXPECT_TRUE(run.parent_span_id().empty());
  EXPECT_EQ(step.trace_id(), run.trace_id());
  EXPECT_EQ(step.parent_span_id(), run.span_id());
  EXPECT_NE(other.trace_id(), run.trace_id());
  EXPECT_TRUE(other.parent_span_id().empty());
  EXPECT_EQ(run.kind(), trace::Span::SPAN_KIND_INTERNAL);
  EXPECT_LE(run.start_time_unix_nano(), step.start_time_unix_nano());
  EXPECT_LE(step.end_time_unix_nano(), run.end_time_unix_nano());

  EXPECT_EQ(attr(run.attributes(), "workflow_name")->string_value(), "wf");
  EXPECT_EQ(attr(run.attributes(), "count")->int_value(), -3);
  EXPECT_EQ(attr(run.attributes(), "ratio")->double_value(), 0.5);
  EXPECT_TRUE(attr(run.attributes(), "flag")->bool_value());
  EXPECT_EQ(attr(run.attributes(), "big")->string_value(), "18446744073709551615");
  EXPECT_EQ(attr(run.attributes(), "later")->string_value(), "filled");
  EXPECT_EQ(attr(run.attributes(), "code.namespace")->string_value(), "drovik_core::event_loop");
  EXPECT_EQ(run.status().code(), trace::Status::STATUS_CODE_UNSET);

  EXPECT_EQ(step.status().code(), trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(step.status().message(), "boom");
  EXPECT_EQ(attr(step.attributes(), "otel.status_code"), nullptr);
  ASSERT_EQ(step.events_size(), 1);
  EXPECT_EQ(step.events(0).name(), "step said something");
  EXPECT_EQ(attr(step.events(0).attributes(), "level")->string_value(), "WARN");
  EXPECT_EQ(attr(step.events(0).attributes(), "n")->int_value(), 7);
}

TEST(OtlpExport, SpanNameAndKindComeFromOtelFields) {
  Collector col;
  Traced t;
  t.layer->set_processor(grpc_processor(col.endpoint()));
  {
    log::ScopedSubscriber scoped(t.sub);
    auto s = log::Span("t", log::Level::Info, "plain", {{"otel.name", "renamed"}, {"otel.kind", "Client"}});
  }
  ASSERT_TRUE(t.layer->processor()->force_flush(10s));
  auto spans = col.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name(), "renamed");
  EXPECT_EQ(spans[0].kind(), trace::Span::SPAN_KIND_CLIENT);
}

TEST(OtlpExport, HeadersAndCompressionFromTheEnvironmentReachTheCollector) {
  Collector col;
  auto settings = otlp::exporter_settings(env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20tok-1,x-tenant=t1"},
                                                  {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip"}}));
  ASSERT_TRUE(settings);
  Traced t;
  t.layer->set_processor(grpc_processor(col.endpoint(), {}, *settings));
  {
    log::ScopedSubscriber scoped(t.sub);
    auto s = log::Span("t", log::Level::Info, "one");
  }
  ASSERT_TRUE(t.layer->processor()->force_flush(10s));
  auto md = col.metadata();
  ASSERT_EQ(md.size(), 1u);
  ASSERT_EQ(md[0].count("authorization"), 1u);
  EXPECT_EQ(md[0].find("authorization")->second, "Bearer tok-1");
  EXPECT_EQ(md[0].find("x-tenant")->second, "t1");
  EXPECT_EQ(col.spans().size(), 1u);
}

TEST(OtlpExport, BatchesAreCutAtTheBatchSizeAndAReplacedProcessorGetsTheLaterSpans) {
  Collector col_a, col_b;
  Traced t;
  otlp::BatchSettings b;
  b.max_export_batch_size = 2;
  b.schedule_delay = 60s;  // only full batches and flushes go out
  auto first = grpc_processor(col_a.endpoint(), b);
  t.layer->set_processor(first);
  log::ScopedSubscriber scoped(t.sub);
  for (int i = 0; i < 5; ++i) log::Span("t", log::Level::Info, "s" + std::to_string(i));
  ASSERT_TRUE(first->force_flush(10s));
  std::vector<int> sizes;
  for (const auto& r : col_a.requests()) sizes.push_back(r.resource_spans(0).scope_spans(0).spans_size());
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(first->stats().exported, 5u);

  auto second = grpc_processor(col_b.endpoint(), b);
  t.layer->set_processor(second);
  first->shutdown(5s);
  log::Span("t", log::Level::Info, "after");
  ASSERT_TRUE(second->force_flush(10s));
  ASSERT_EQ(col_b.spans().size(), 1u);
  EXPECT_EQ(col_b.spans()[0].name(), "after");
  EXPECT_EQ(col_a.spans().size(), 5u);
}

// Holds every export until released, so the queue can be filled.
class GatedExporter final : public otlp::SpanExporter {
 public:
  bool export_batch(const std::vector<otlp::SpanRecord>& spans, std::chrono::milliseconds) override {
    std::unique_lock lk(mu);
    ++calls;
    entered.notify_all();
    open_cv.wait(lk, [&] { return open; });
    received += spans.size();
    return ok;
  }
  std::mutex mu;
  std::condition_variable entered, open_cv;
  bool open = false;
  bool ok = true;
  int calls = 0;
  size_t received = 0;
};

TEST(OtlpProcessor, AFullQueueDropsAndCountsInsteadOfWaiting) {
  auto gated = std::make_unique<GatedExporter>();
  GatedExporter* g = gated.get();
  otlp::BatchSettings b;
  b.max_queue_size = 3;
  b.max_export_batch_size = 1;
  otlp::BatchSpanProcessor p(std::move(gated), b);
  p.on_end({});
  {
    std::unique_lock lk(g->mu);
    g->entered.wait(lk, [&] { return g->calls == 1; });  // the first span is being exported
  }
  for (int i = 0; i < 5; ++i) p.on_end({});  // three fit in the queue, two do not
  EXPECT_EQ(p.stats().dropped, 2u);
  {
    std::lock_guard lk(g->mu);
    g->open = true;
    g->ok = false;
  }
  g->open_cv.notify_all();
  EXPECT_TRUE(p.force_flush(10s));
  auto st = p.stats();
  EXPECT_EQ(st.failed + st.exported, 4u);
  EXPECT_EQ(g->received, 4u);
  p.shutdown(5s);
  p.on_end({});
  EXPECT_EQ(p.stats().dropped, 3u);  // after shut-down nothing is taken
}

TEST(OtlpProcessor, AnUnreachableCollectorFailsTheBatchWithoutHoldingTheCaller) {
  int port = 0;
  {
    Collector gone;  // a port that was just free: nothing listens there any more
    port = std::stoi(gone.endpoint().substr(gone.endpoint().rfind(':') + 1));
  }
  otlp::ExporterSettings e;
  e.timeout = 300ms;
  auto p = grpc_processor("http://127.0.0.1:" + std::to_string(port), {}, e);
  otlp::SpanRecord r;
  r.name = "lost";
  p->on_end(r);
  EXPECT_TRUE(p->force_flush(30s));
  EXPECT_EQ(p->stats().failed, 1u);
  EXPECT_EQ(p->stats().exported, 0u);
}

TEST(OtlpSettings, Endpoints) {
  struct Case {
    std::string endpoint;
    std::string authority;  // empty: refused with `error`
    bool tls;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317", "127.0.0.1:4317", false, ""},
      {"https://collector.example:443/v1/traces", "collector.example:443", true, ""},
      {"HTTP://host", "host:80", false, ""},
      {"https://user:pw@host:9", "host:9", true, ""},
      {"http://[::1]:4317", "[::1]:4317", false, ""},
      {"", "", false, "invalid URI . Reason empty string"},
      {"not a uri", "", false, "invalid URI not a uri. Reason invalid uri character"},
      {"localhost:4317", "", false, "invalid URI localhost:4317. Reason invalid format"},
      {"ftp://host:21", "", false, "invalid URI ftp://host:21. Reason invalid scheme (http or https expected)"},
      {"http://", "", false, "invalid URI http://. Reason invalid authority"},
      {"http://host:99999", "", false, "invalid URI http://host:99999. Reason invalid port"},
      {"http://host:4x", "", false, "invalid URI http://host:4x. Reason invalid port"},
      {"http://user:secret@host:bad", "", false, "invalid URI http://host:bad. Reason invalid port"},
  };
  for (const auto& c : cases) {
    auto r = otlp::parse_endpoint(c.endpoint);
    if (c.authority.empty()) {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.endpoint << ": " << r.error();
      EXPECT_EQ(r->authority, c.authority);
      EXPECT_EQ(r->tls, c.tls) << c.endpoint;
    }
  }
}

TEST(OtlpSettings, ExporterEnvironment) {
  auto s = otlp::exporter_settings(env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                           {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"},
                                           {"OTEL_EXPORTER_OTLP_HEADERS", " a = 1 , ,B=x%3Dy "}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timeout, 700ms);  // the traces-specific variable wins
  EXPECT_EQ(s->headers, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x=y"}}));
  EXPECT_FALSE(s->gzip);
  EXPECT_EQ(otlp::exporter_settings(env_of({}))->timeout, 10000ms);

  struct Bad {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Bad bad[] = {
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}, "invalid value of OTEL_EXPORTER_OTLP_TIMEOUT: soon"},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "authorization"}}, "invalid header list in OTEL_EXPORTER_OTLP_HEADERS"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "bad key=secret-value"}},
       "invalid header in OTEL_EXPORTER_OTLP_TRACES_HEADERS: bad key"},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "k=line%0Abreak"}}, "invalid header in OTEL_EXPORTER_OTLP_HEADERS: k"},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}},
       "unsupported compression algorithm 'zstd' in OTEL_EXPORTER_OTLP_COMPRESSION"},
  };
  for (const auto& b : bad) {
    auto r = otlp::exporter_settings(env_of(b.env));
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error(), b.error);
    EXPECT_EQ(r.error().find("secret-value"), std::string::npos);
  }
}

TEST(OtlpSettings, BatchAndResourceEnvironment) {
  auto b = otlp::batch_settings(env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                        {"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1000"},
                                        {"OTEL_BSP_EXPORT_TIMEOUT", "-5"}}));
  EXPECT_EQ(b.max_queue_size, 100u);
  EXPECT_EQ(b.schedule_delay, 250ms);
  EXPECT_EQ(b.max_export_batch_size, 100u);  // never more than the queue holds
  EXPECT_EQ(b.export_timeout, 30000ms);      // unusable: the default stays

  auto attrs = otlp::resource_attributes(
      env_of({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-env,deployment.environment=prod%20eu"}}), "svc");
  std::map<std::string, std::string> m(attrs.begin(), attrs.end());
  EXPECT_EQ(m.at("service.name"), "svc");
  EXPECT_EQ(m.at("deployment.environment"), "prod eu");
  EXPECT_EQ(m.at("telemetry.sdk.language"), "cpp");
}

}  // namespace
