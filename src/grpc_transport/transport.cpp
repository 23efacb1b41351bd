// libdrovik_grpc.so: gRPC, protobuf and the generated messages behind rpc::Transport. It logs nothing and
// runs nothing of the module's: every outcome goes back to the caller.
#include "rpc/transport.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/byte_buffer.h>

#include <grpc/support/log.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "otlp/span.hpp"
#include "peer.grpc.pb.h"
#include "peer.pb.h"

namespace drovik::rpc {

namespace {

// gRPC writes its own lines (a refused handshake, a lost connection) to standard error; every outcome goes
// back to the caller instead, who tells it in its own words. Someone who asks gRPC for its log (GRPC_TRACE
// or GRPC_VERBOSITY in the environment) keeps it.
void drop_grpc_log(gpr_log_func_args*) {}

void quiet_grpc_log() {
  static const bool once = [] {
    if (!std::getenv("GRPC_TRACE") && !std::getenv("GRPC_VERBOSITY")) gpr_set_log_function(&drop_grpc_log);
    return true;
  }();
  (void)once;
}

// gRPC tears its library and its shared callback queue down when the last channel that used them goes,
// and brings them up again for the next one; a callback thread of the old queue can then still be winding
// down and abort the process. Kept initialised from first use, with one channel that has made a callback
// call held for the rest of the process, neither is ever torn down.
std::shared_ptr<grpc::Channel>* g_anchor = nullptr;  // never freed

void keep_grpc_initialised() {
  static const bool once = [] {
    quiet_grpc_log();
    grpc_init();
    g_anchor = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/nonexistent/drovik-peer-anchor", grpc::InsecureChannelCredentials()));
    grpc::GenericStub stub(*g_anchor);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now());
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1);
    grpc::ByteBuffer resp;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/drovik.peer.v1.Anchor/None", grpc::StubOptions(), &req, &resp,
                   [&done](grpc::Status) { done.set_value(); });
    done.get_future().wait();
    return true;
  }();
  (void)once;
}

CallStatus status_of(const grpc::Status& s) {
  return CallStatus{static_cast<int>(s.error_code()), s.error_message(), s.error_details().size()};
}

std::string buffer_bytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string metadata_value(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const std::string& key) {
  auto it = md.find(key);
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// ---- server ---------------------------------------------------------------------------------------------

struct ServerShared {
  std::shared_ptr<CallHandler> handler;
  std::size_t max_request_bytes = 0;
  std::string node_id_metadata;
};

class CallReactor;

// The responder of one call. It outlives the reactor, which gRPC deletes once the call is done: a handler that
// answers after its caller has gone finds the call ended and its answer goes nowhere. Exactly one of the call's
// ends (the reactor refusing it, the handler answering it, the caller going away) calls Finish.
class CallEnd final : public Responder {
 public:
  explicit CallEnd(CallReactor* reactor) : reactor_(reactor) {}

  void finish(CallStatus status, std::string payload) override;

  void on_gone(std::function<void()> f) override {
    {
      std::lock_guard lk(mu_);
      if (!gone_) {
        if (!claimed_) on_gone_ = std::move(f);
        return;
      }
    }
    f();
  }

  // The one Finish of the call: the reactor for the first claimant, nullptr for every later one. The reactor
  // stays valid for the claimant, since gRPC ends the call only after Finish.
  CallReactor* claim() {
    std::lock_guard lk(mu_);
    if (claimed_) return nullptr;
    claimed_ = true;
    return reactor_;
  }

  // OnCancel: the caller cancelled, its connection went or the server is shutting down.
  void caller_gone();

 private:
  std::mutex mu_;
  CallReactor* reactor_;
  bool claimed_ = false;
  bool gone_ = false;  // the call was ended because its caller went
  std::function<void()> on_gone_;
};

class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<ServerShared> shared)
      : shared_(std::move(shared)), method_(ctx->method()), end_(std::make_shared<CallEnd>(this)) {
    const auto& md = ctx->client_metadata();
    std::optional<std::string> authorization;
    if (auto it = md.find("authorization"); it != md.end())
      authorization.emplace(it->second.data(), it->second.size());
    CallStatus admitted = shared_->handler->admit(method_, authorization ? &*authorization : nullptr);
    if (!admitted.ok()) {
      end(grpc::Status(static_cast<grpc::StatusCode>(admitted.code), admitted.message));
      return;
    }
    peer_ = metadata_value(md, shared_->node_id_metadata);
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      end(grpc::Status(grpc::StatusCode::INTERNAL, "request message missing"));
      return;
    }
    if (in_.Length() > shared_->max_request_bytes) {
      end(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "Received message larger than max (" +
                                                           std::to_string(in_.Length()) + " vs. " +
                                                           std::to_string(shared_->max_request_bytes) + ")"));
      return;
    }
    drovik::peer::v1::PostcardRequest req;
    if (!req.ParseFromString(buffer_bytes(in_))) {
      end(grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode PostcardRequest: not a valid protobuf message"));
      return;
    }
    in_.Clear();
    shared_->handler->handle(method_, std::move(peer_), std::move(*req.mutable_postcard_payload()), end_);
  }

  // Without this the call would stay open until the handler answers, however long after its caller went.
  void OnCancel() override { end_->caller_gone(); }

  void OnDone() override { delete this; }

  // Called by the claimant of the call's one Finish only.
  void reply(CallStatus status, std::string payload) {
    if (!status.ok()) {
      Finish(grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message));
      return;
    }
    drovik::peer::v1::PostcardResponse resp;
    resp.set_postcard_payload(std::move(payload));
    std::string bytes = resp.SerializeAsString();
    grpc::Slice slice(bytes);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void cancelled() { Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled")); }

 private:
  void end(const grpc::Status& status) {
    if (end_->claim()) Finish(status);
  }

  std::shared_ptr<ServerShared> shared_;
  std::string method_;
  std::shared_ptr<CallEnd> end_;
  std::string peer_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

void CallEnd::finish(CallStatus status, std::string payload) {
  if (CallReactor* r = claim()) r->reply(std::move(status), std::move(payload));
}

void CallEnd::caller_gone() {
  CallReactor* r = nullptr;
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    if (claimed_) return;
    claimed_ = gone_ = true;
    r = reactor_;
    f = std::move(on_gone_);
  }
  r->cancelled();
  if (f) f();
}

class PeerGenericService final : public grpc::CallbackGenericService {
 public:
  explicit PeerGenericService(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(ctx, shared_);
  }

 private:
  std::shared_ptr<ServerShared> shared_;
};

class RunningServer final : public Server {
 public:
  std::unique_ptr<PeerGenericService> service;
  std::unique_ptr<grpc::Server> server;

  // Shutting down waits for the calls in progress, which may need the caller's run time: it happens on a
  // thread of its own, never on a worker.
  ~RunningServer() override {
    if (!server) return;
    std::thread([service = std::move(service), server = std::move(server)]() mutable {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      server.reset();
      service.reset();
    }).detach();
  }
};

// ---- client ---------------------------------------------------------------------------------------------

// One call as a reactor: gRPC is done with the call, its context and its messages only in OnDone, so the
// state goes no earlier than that (its last holder may be OnDone itself, which gRPC allows).
struct PeerCall final : grpc::ClientUnaryReactor, ClientCall {
  grpc::ClientContext ctx;
  drovik::peer::v1::PostcardRequest req;
  drovik::peer::v1::PostcardResponse resp;
  std::function<void(CallStatus, std::string)> done;
  std::shared_ptr<PeerCall> self;  // set while gRPC holds the call

  void cancel() override { ctx.TryCancel(); }

  void OnDone(const grpc::Status& s) override {
    auto keep = std::move(self);
    auto finish = std::move(done);
    finish(status_of(s), std::move(*resp.mutable_postcard_payload()));
  }
};

// A channel let go of while it is connecting keeps the connection it was making once that is made: nothing
// owns it any more, and its socket and event descriptors stay open for good. Such a channel is parked here
// until its attempt has ended one way or the other (at the latest at the attempt's deadline, which the
// channel was opened with; or a bound of time has passed, for one that never started), and only then let go
// of, which closes what the attempt opened. One thread, started on first use, watches the parked channels;
// it is never torn down.
class ChannelReaper {
 public:
  static ChannelReaper& get() {
    static ChannelReaper* reaper = new ChannelReaper();  // never freed: it may be busy while the process exits
    return *reaper;
  }

  void park(std::shared_ptr<grpc::Channel> channel) {
    std::lock_guard lk(mu_);
    parked_.push_back({std::move(channel), std::chrono::steady_clock::now() + kBound});
    if (!started_) {
      started_ = true;
      std::thread([this] { watch(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  static constexpr auto kBound = std::chrono::seconds(60);
  static constexpr auto kPoll = std::chrono::milliseconds(20);
  struct Parked {
    std::shared_ptr<grpc::Channel> channel;
    std::chrono::steady_clock::time_point until;
  };

  static bool settled(grpc::Channel& ch) {
    const auto state = ch.GetState(false);
    return state != GRPC_CHANNEL_CONNECTING && state != GRPC_CHANNEL_IDLE;
  }

  void watch() {
    std::vector<Parked> mine;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (mine.empty()) cv_.wait(lk, [this] { return !parked_.empty(); });
        for (auto& p : parked_) mine.push_back(std::move(p));
        parked_.clear();
      }
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(mine, [&](const Parked& p) { return now >= p.until || settled(*p.channel); });
      if (!mine.empty()) std::this_thread::sleep_for(kPoll);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Parked> parked_;
  bool started_ = false;
};

class PeerChannel final : public Channel {
 public:
  PeerChannel(const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds,
              std::chrono::milliseconds attempt_deadline, std::size_t memory_quota_bytes) {
    // A channel of its own: its connection is not shared with other channels to the same target, so a new
    // channel really makes a new attempt.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // gRPC's least time for a connection attempt (20 s unless set) is the attempt's deadline: an attempt to a
    // peer that never answers ends then, and with it whatever a parked channel still holds.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(attempt_deadline.count(), 100,
                                                               std::numeric_limits<int>::max());
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(ms));
    if (memory_quota_bytes != 0) {
      // gRPC takes a reply in whole before it compares it with its size limit; the quota bounds what a reply
      // still arriving may hold (the arguments keep a reference of their own to it).
      grpc::ResourceQuota quota("drovik-peer-channel");
      quota.Resize(memory_quota_bytes);
      args.SetResourceQuota(quota);
    }
    channel_ = grpc::CreateCustomChannel(target, std::move(creds), args);
    stub_ = drovik::peer::v1::DrovikPeer::NewStub(channel_);
  }

  ~PeerChannel() override {
    stub_.reset();
    const auto state = channel_->GetState(false);
    if (state == GRPC_CHANNEL_CONNECTING || state == GRPC_CHANNEL_IDLE) ChannelReaper::get().park(std::move(channel_));
  }

  ChannelState state(bool try_to_connect) override {
    switch (channel_->GetState(try_to_connect)) {
      case GRPC_CHANNEL_IDLE: return ChannelState::Idle;
      case GRPC_CHANNEL_CONNECTING: return ChannelState::Connecting;
      case GRPC_CHANNEL_READY: return ChannelState::Ready;
      case GRPC_CHANNEL_TRANSIENT_FAILURE: return ChannelState::TransientFailure;
      case GRPC_CHANNEL_SHUTDOWN: break;
    }
    return ChannelState::Shutdown;
  }

  std::shared_ptr<ClientCall> call(std::string_view method, std::string payload, Metadata metadata,
                                   std::function<void(CallStatus, std::string)> done) override {
    auto st = std::make_shared<PeerCall>();
    st->req.set_postcard_payload(std::move(payload));
    for (auto& [k, v] : metadata) st->ctx.AddMetadata(k, v);
    st->done = std::move(done);
    st->self = st;
    auto* async = stub_->async();
    const std::string_view service = "/drovik.peer.v1.DrovikPeer/";
    std::string_view name = method.substr(std::min(method.size(), service.size()));
    if (name == "InvokeSubWorkflow") {
      async->InvokeSubWorkflow(&st->ctx, &st->req, &st->resp, st.get());
    } else if (name == "DerefSessionRef") {
      async->DerefSessionRef(&st->ctx, &st->req, &st->resp, st.get());
    } else {
      async->ReleaseSessionRef(&st->ctx, &st->req, &st->resp, st.get());
    }
    st->StartCall();
    return st;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<drovik::peer::v1::DrovikPeer::Stub> stub_;
};

// ---- OTLP ----------------------------------------------------------------------------------------------

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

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

void fill_span(trace::Span* out, const otlp::SpanRecord& s) {
  out->set_trace_id(s.trace_id.data(), s.trace_id.size());
  out->set_span_id(s.span_id.data(), s.span_id.size());
  bool has_parent = std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](auto b) { return b != 0; });
  if (has_parent) out->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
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
  if (s.status != otlp::StatusCode::Unset) {
    auto* st = out->mutable_status();
    st->set_code(s.status == otlp::StatusCode::Ok ? trace::Status::STATUS_CODE_OK : trace::Status::STATUS_CODE_ERROR);
    if (s.status == otlp::StatusCode::Error && !s.status_message.empty()) st->set_message(s.status_message);
  }
}

class OtlpTraceClient final : public TraceClient {
 public:
  OtlpTraceClient(const std::string& authority, bool tls, bool gzip) : gzip_(gzip) {
    std::shared_ptr<grpc::ChannelCredentials> creds =
        tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args;
    if (gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    channel_ = grpc::CreateCustomChannel(authority, creds, args);
    if (channel_) stub_ = collector::TraceService::NewStub(channel_);
  }

  bool usable() const { return stub_ != nullptr; }

  TraceExport export_spans(const std::vector<std::pair<std::string, std::string>>& resource,
                           const std::vector<otlp::SpanRecord>& spans, std::chrono::milliseconds timeout,
                           const Metadata& headers) override {
    collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    for (const auto& [k, v] : resource) {
      auto* kv = rs->mutable_resource()->add_attributes();
      kv->set_key(k);
      kv->mutable_value()->set_string_value(v);
    }
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name("drovik");
    for (const auto& s : spans) fill_span(ss->add_spans(), s);

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    for (const auto& [k, v] : headers) ctx.AddMetadata(k, v);
    if (gzip_) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    collector::ExportTraceServiceResponse resp;
    TraceExport out;
    out.status = status_of(stub_->Export(&ctx, req, &resp));
    if (out.status.ok() && resp.has_partial_success()) {
      out.rejected_spans = resp.partial_success().rejected_spans();
      out.rejection = resp.partial_success().error_message();
    }
    return out;
  }

 private:
  bool gzip_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
};

// ---- the library ----------------------------------------------------------------------------------------

class GrpcTransport final : public Transport {
 public:
  std::unique_ptr<Server> serve(ServerOptions options, std::shared_ptr<CallHandler> handler) override {
    keep_grpc_initialised();
    auto shared = std::make_shared<ServerShared>();
    shared->handler = std::move(handler);
    shared->max_request_bytes = options.max_request_bytes;
    shared->node_id_metadata = std::move(options.node_id_metadata);

    std::shared_ptr<grpc::ServerCredentials> creds;
    if (options.tls) {
      grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      ssl.pem_root_certs = options.tls->ca_pem;
      ssl.pem_key_cert_pairs.push_back({options.tls->private_key_pem, options.tls->cert_chain_pem});
      creds = grpc::SslServerCredentials(ssl);
    } else {
      creds = grpc::InsecureServerCredentials();
    }

    auto running = std::make_unique<RunningServer>();
    running->service = std::make_unique<PeerGenericService>(shared);
    int bound_port = 0;
    {
      grpc::ServerBuilder builder;
      builder.AddListeningPort(options.address, creds, &bound_port);
      // A port that another process holds must fail the bind, not be shared with it.
      builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
      builder.SetMaxReceiveMessageSize(options.max_receive_bytes);
      if (options.memory_quota_bytes != 0) {
        // The builder keeps a reference of its own to the quota.
        grpc::ResourceQuota quota("drovik-peer-server");
        quota.Resize(options.memory_quota_bytes);
        builder.SetResourceQuota(quota);
      }
      builder.RegisterCallbackGenericService(running->service.get());
      running->server = builder.BuildAndStart();
    }
    if (!running->server || bound_port == 0) return nullptr;
    return running;
  }

  std::unique_ptr<Channel> open_channel(std::string target, std::optional<TlsIdentity> tls,
                                        std::chrono::milliseconds attempt_deadline,
                                        std::size_t memory_quota_bytes) override {
    keep_grpc_initialised();
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (tls) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = tls->ca_pem;
      ssl.pem_private_key = tls->private_key_pem;
      ssl.pem_cert_chain = tls->cert_chain_pem;
      creds = grpc::SslCredentials(ssl);
    } else {
      creds = grpc::InsecureChannelCredentials();
    }
    return std::make_unique<PeerChannel>(target, std::move(creds), attempt_deadline, memory_quota_bytes);
  }

  std::unique_ptr<TraceClient> open_trace_client(std::string authority, bool tls, bool gzip) override {
    auto client = std::make_unique<OtlpTraceClient>(authority, tls, gzip);
    if (!client->usable()) return nullptr;
    return client;
  }
};

}  // namespace

}  // namespace drovik::rpc

extern "C" __attribute__((visibility("default"))) drovik::rpc::Transport* drovik_grpc_transport(int version) {
  drovik::rpc::quiet_grpc_log();
  static drovik::rpc::GrpcTransport transport;
  return version == drovik::rpc::kTransportVersion ? &transport : nullptr;
}
