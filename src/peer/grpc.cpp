#include "peer/grpc.hpp"

#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "peer.grpc.pb.h"
#include "peer.pb.h"
#include "runtime/log.hpp"

namespace drovik::peer {

namespace {

// gRPC tears its library and its shared callback queue down when the last channel that used them goes,
// and brings them up again for the next one; a callback thread of the old queue can then still be winding
// down and abort the process. Kept initialised from first use, with one channel that has made a callback
// call held for the rest of the process, neither is ever torn down.
std::shared_ptr<grpc::Channel>* g_anchor = nullptr;  // never freed

void keep_grpc_initialised() {
  static const bool once = [] {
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

// Requests above MAX_REQUEST_BYTES are refused by the handler with OUT_OF_RANGE; the transport takes
// messages up to this size so that the handler gets to see them (larger ones are dropped by gRPC itself).
constexpr int kTransportMaxMessage = 16 * 1024 * 1024;

std::string buffer_bytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string metadata_value(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const char* key) {
  auto it = md.find(key);
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

struct ServerShared {
  std::shared_ptr<PeerService> service;
  std::optional<std::string> token;
};

enum class Method : std::uint8_t { Invoke, Deref, Release };

class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<ServerShared> shared)
      : shared_(std::move(shared)) {
    const auto& md = ctx->client_metadata();
    if (shared_->token) {
      auto it = md.find("authorization");
      bool ok = it != md.end() &&
                authorization_matches(std::string_view(it->second.data(), it->second.size()), *shared_->token);
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "peer call refused: missing or wrong peer token"));
        return;
      }
    }
    const std::string& path = ctx->method();
    if (path == kStreamPath) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(kStreamRefusal)));
      return;
    }
    if (path == kInvokePath) {
      method_ = Method::Invoke;
    } else if (path == kDerefPath) {
      method_ = Method::Deref;
    } else if (path == kReleasePath) {
      method_ = Method::Release;
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    peer_ = metadata_value(md, kNodeIdMetadata);
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "request message missing"));
      return;
    }
    if (in_.Length() > MAX_REQUEST_BYTES) {
      Finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "Received message larger than max (" +
                                                              std::to_string(in_.Length()) + " vs. " +
                                                              std::to_string(MAX_REQUEST_BYTES) + ")"));
      return;
    }
    drovik::peer::v1::PostcardRequest req;
    if (!req.ParseFromString(buffer_bytes(in_))) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode PostcardRequest: not a valid protobuf message"));
      return;
    }
    in_.Clear();
    rt::Runtime::shared().spawn(handle(std::move(*req.mutable_postcard_payload())));
  }

  void OnDone() override { delete this; }

 private:
  rt::Task<void> handle(std::string payload) {
    std::shared_ptr<PeerService> svc = shared_->service;
    Reply reply = unexpected(Status{StatusCode::Internal, "request not handled"});
    try {
      switch (method_) {
        case Method::Invoke: reply = co_await svc->invoke_sub_workflow(peer_, std::move(payload)); break;
        case Method::Deref: reply = co_await svc->deref_session_ref(peer_, std::move(payload)); break;
        case Method::Release: reply = co_await svc->release_session_ref(peer_, std::move(payload)); break;
      }
    } catch (const std::exception& e) {
      reply = unexpected(Status{StatusCode::Internal, e.what()});
    }
    if (!reply) {
      Finish(grpc::Status(static_cast<grpc::StatusCode>(reply.error().code), reply.error().message));
      co_return;
    }
    drovik::peer::v1::PostcardResponse resp;
    resp.set_postcard_payload(std::move(*reply));
    std::string bytes = resp.SerializeAsString();
    grpc::Slice slice(bytes);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  std::shared_ptr<ServerShared> shared_;
  Method method_ = Method::Invoke;
  std::string peer_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

class PeerGenericService final : public grpc::CallbackGenericService {
 public:
  explicit PeerGenericService(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(ctx, shared_);
  }

 private:
  std::shared_ptr<ServerShared> shared_;
};

struct RunningServer {
  std::unique_ptr<PeerGenericService> service;
  std::unique_ptr<grpc::Server> server;

  RunningServer() = default;
  RunningServer(RunningServer&&) = default;
  // Shutting down waits for the calls in progress, which may need the run time: it happens on a thread of
  // its own, never on a worker.
  ~RunningServer() {
    if (!server) return;
    std::thread([service = std::move(service), server = std::move(server)]() mutable {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      server.reset();
      service.reset();
    }).detach();
  }
};

}  // namespace

rt::Task<PeerResult<void>> serve_grpc(std::shared_ptr<PeerService> service, SocketAddr addr, ServeOptions options) {
  log::event("drovik_peer::server", log::Level::Info, "starting drovik peer gRPC server",
             {{"node_id", service->node_id()}, {"addr", addr.text()}});
  if (!addr.is_loopback() && (!options.token || !options.tls)) {
    co_return unexpected(PeerError::transport("refusing to serve on the non-loopback address " + addr.text() +
                                              " without both a peer token and TLS"));
  }
  keep_grpc_initialised();
  auto shared = std::make_shared<ServerShared>();
  shared->service = std::move(service);
  shared->token = std::move(options.token);

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = options.tls->ca_pem;
    ssl.pem_key_cert_pairs.push_back({options.tls->private_key_pem, options.tls->cert_chain_pem});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  RunningServer running;
  running.service = std::make_unique<PeerGenericService>(shared);
  int bound_port = 0;
  {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(addr.text(), creds, &bound_port);
    // A port that another process holds must fail the bind, not be shared with it.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.SetMaxReceiveMessageSize(kTransportMaxMessage);
    builder.RegisterCallbackGenericService(running.service.get());
    running.server = builder.BuildAndStart();
  }
  if (!running.server || bound_port == 0) co_return unexpected(PeerError::transport("transport error"));

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return PeerResult<void>{};
}

// ---- client ---------------------------------------------------------------------------------------------

struct GrpcPeerClient::Impl {
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<drovik::peer::v1::DrovikPeer::Stub> stub;
  std::string node_id;
  std::string node_id_metadata;
  std::optional<std::string> token;
};

namespace {

constexpr std::string_view kClientTarget = "drovik_peer::client";

// The node id as a metadata value: printable ASCII kept, every other byte (and '%') as %XX.
std::string metadata_text(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Endpoint {
  std::string scheme;
  std::string host;  // brackets kept for IPv6
  std::string target;
};

PeerResult<Endpoint> parse_endpoint(std::string_view text) {
  if (text.empty()) return unexpected(PeerError::transport("invalid URI: empty string"));
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return unexpected(PeerError::transport("invalid URI: no scheme"));
  }
  Endpoint e;
  e.scheme = std::string(text.substr(0, sep));
  for (char& c : e.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return unexpected(PeerError::transport("invalid URI: user info"));
  if (authority.empty()) return unexpected(PeerError::transport("invalid URI: no host"));
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7F) return unexpected(PeerError::transport("invalid URI: invalid authority character"));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(PeerError::transport("invalid URI: invalid IPv6 host"));
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return unexpected(PeerError::transport("invalid URI: invalid port"));
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return unexpected(PeerError::transport("invalid URI: no host"));
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos) {
    return unexpected(PeerError::transport("invalid URI: invalid port"));
  }
  e.host = std::string(host);
  std::string p = port.empty() ? (e.scheme == "https" ? "443" : "80") : std::string(port);
  e.target = e.host + ":" + p;
  return e;
}

// Waits until the channel can take a call: READY, or false once its connection attempt has failed (refused,
// unreachable, handshake failed) or the channel is shut down. The state is polled on a timer, which keeps
// the wait cancellable.
rt::Task<bool> wait_until_ready(std::shared_ptr<grpc::Channel> channel) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) co_return false;
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    co_await rt::sleep_for(kPoll);
    state = channel->GetState(true);
  }
  co_return true;
}

std::string status_text(const grpc::Status& s) {
  std::string out = "status: " + std::string(status_code_name(static_cast<StatusCode>(s.error_code())));
  if (s.error_code() > 16 || s.error_code() < 0) out = "status: code " + std::to_string(s.error_code());
  if (!s.error_message().empty()) out += ", message: \"" + s.error_message() + "\"";
  if (!s.error_details().empty()) out += ", details: [" + std::to_string(s.error_details().size()) + " bytes]";
  return out;
}

// One call as a reactor: gRPC is done with the call, its context and its messages only in OnDone, so the
// state goes no earlier than that (its last holder may be OnDone itself, which gRPC allows).
struct CallState final : grpc::ClientUnaryReactor {
  grpc::ClientContext ctx;
  drovik::peer::v1::PostcardRequest req;
  drovik::peer::v1::PostcardResponse resp;
  grpc::Status status;
  rt::detail::ErasedHandler<std::error_code> handler;
  std::shared_ptr<CallState> self;  // set while gRPC holds the call

  void OnDone(const grpc::Status& s) override {
    status = s;
    handler.post(std::error_code{});
    auto keep = std::move(self);
  }
};

}  // namespace

namespace {

// A channel of its own: its connection is not shared with other channels to the same target, so a new
// channel really makes a new attempt.
void open_channel(GrpcPeerClient::Impl& impl) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  impl.channel = grpc::CreateCustomChannel(impl.target, impl.creds, args);
  impl.stub = drovik::peer::v1::DrovikPeer::NewStub(impl.channel);
}

}  // namespace

GrpcPeerClient::GrpcPeerClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcPeerClient::~GrpcPeerClient() = default;

rt::Task<PeerResult<std::shared_ptr<GrpcPeerClient>>> GrpcPeerClient::connect(std::string endpoint, std::string node_id,
                                                                              std::optional<std::string> token,
                                                                              std::optional<TlsMaterial> tls) {
  log::event(kClientTarget, log::Level::Debug, "connecting to drovik peer", {{"endpoint", endpoint}, {"node_id", node_id}});
  auto ep = parse_endpoint(endpoint);
  if (!ep) co_return unexpected(ep.error());
  keep_grpc_initialised();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (ep->scheme == "https") {
    if (!tls) co_return unexpected(PeerError::transport("transport error: https endpoint without TLS material"));
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls->ca_pem;
    ssl.pem_private_key = tls->private_key_pem;
    ssl.pem_cert_chain = tls->cert_chain_pem;
    creds = grpc::SslCredentials(ssl);
  } else if (ep->scheme == "http") {
    if (tls) co_return unexpected(PeerError::transport("transport error: TLS material given for a plain http endpoint"));
    if (token && !host_is_loopback(ep->host)) {
      co_return unexpected(PeerError::transport(
          "transport error: the peer token is never sent over a plain connection off loopback; use https with TLS"));
    }
    creds = grpc::InsecureChannelCredentials();
  } else {
    co_return unexpected(PeerError::transport("transport error: unsupported scheme"));
  }
  auto impl = std::make_shared<Impl>();
  impl->target = ep->target;
  impl->creds = std::move(creds);
  open_channel(*impl);
  if (!co_await wait_until_ready(impl->channel)) co_return unexpected(PeerError::transport("transport error"));
  impl->node_id = std::move(node_id);
  impl->node_id_metadata = metadata_text(impl->node_id);
  impl->token = std::move(token);
  co_return std::make_shared<GrpcPeerClient>(std::move(impl));
}

rt::Task<PeerResult<std::string>> GrpcPeerClient::call(std::string_view method, std::string payload) {
  auto st = std::make_shared<CallState>();
  st->req.set_postcard_payload(std::move(payload));
  if (impl_->token) st->ctx.AddMetadata("authorization", bearer(*impl_->token));
  st->ctx.AddMetadata(kNodeIdMetadata, impl_->node_id_metadata);
  // A lost connection is opened again here; when that fails the call is not sent. A channel whose last
  // attempt failed reports that failure until it connects, so a fresh channel makes the new attempt
  // (calls hold the client's permit, so no call of this client uses the old one).
  if (impl_->channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) open_channel(*impl_);
  if (!co_await wait_until_ready(impl_->channel)) {
    co_return unexpected(PeerError::transport(
        status_text(grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error"))));
  }
  auto* async = impl_->stub->async();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<CallState>(st)](asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = w.lock()) s->ctx.TryCancel();
          });
        }
        // The completion is posted to the awaiting coroutine's executor, which orders the status write
        // before the read below.
        st->handler = rt::detail::ErasedHandler<std::error_code>(std::move(handler));
        st->self = st;
        if (method == kInvokePath) {
          async->InvokeSubWorkflow(&st->ctx, &st->req, &st->resp, st.get());
        } else if (method == kDerefPath) {
          async->DerefSessionRef(&st->ctx, &st->req, &st->resp, st.get());
        } else {
          async->ReleaseSessionRef(&st->ctx, &st->req, &st->resp, st.get());
        }
        st->StartCall();
      },
      asio::use_awaitable);
  if (!st->status.ok()) co_return unexpected(PeerError::transport(status_text(st->status)));
  co_return std::move(*st->resp.mutable_postcard_payload());
}

rt::Task<PeerResult<SubWorkflowResponse>> GrpcPeerClient::invoke_sub_workflow(SubWorkflowRequest request) {
  auto permit = co_await mutex_.async_acquire();
  log::event(kClientTarget, log::Level::Debug, "invoking remote sub-workflow",
             {{"node_id", impl_->node_id}, {"workflow", request.workflow_name}});
  auto reply = co_await call(kInvokePath, encode(request));
  if (!reply) co_return unexpected(reply.error());
  auto resp = decode_sub_workflow_response(*reply);
  if (!resp) co_return unexpected(PeerError(PeerError::Encoding{resp.error()}));
  co_return std::move(*resp);
}

rt::Task<PeerResult<std::string>> GrpcPeerClient::deref_session_ref(Uuid key) {
  auto permit = co_await mutex_.async_acquire();
  log::event(kClientTarget, log::Level::Debug, "dereferencing remote session ref",
             {{"node_id", impl_->node_id}, {"key", key.to_string()}});
  auto reply = co_await call(kDerefPath, encode(RefRequest{ENVELOPE_VERSION, key}));
  if (!reply) co_return unexpected(reply.error());
  auto resp = decode_deref_response(*reply);
  if (!resp) co_return unexpected(PeerError(PeerError::Encoding{resp.error()}));
  co_return std::move(resp->payload);
}

rt::Task<PeerResult<bool>> GrpcPeerClient::release_session_ref(Uuid key) {
  auto permit = co_await mutex_.async_acquire();
  log::event(kClientTarget, log::Level::Debug, "releasing remote session ref",
             {{"node_id", impl_->node_id}, {"key", key.to_string()}});
  auto reply = co_await call(kReleasePath, encode(RefRequest{ENVELOPE_VERSION, key}));
  if (!reply) co_return unexpected(reply.error());
  auto resp = decode_release_response(*reply);
  if (!resp) co_return unexpected(PeerError(PeerError::Encoding{resp.error()}));
  co_return resp->released;
}

}  // namespace drovik::peer
