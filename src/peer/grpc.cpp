#include "peer/grpc.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "llm/redact.hpp"
#include "peer/tls_probe.hpp"
#include "rpc/transport.hpp"
#include "runtime/log.hpp"

namespace drovik::peer {

namespace {

// Requests above MAX_REQUEST_BYTES are refused by the handler with OUT_OF_RANGE, whatever their size. A limit
// of gRPC's own would bound nothing: gRPC takes in the whole message before it compares its size with the
// limit (a 600 MiB request is held whole either way), and then answers RESOURCE_EXHAUSTED in place of the
// handler's OUT_OF_RANGE. The transport therefore hands every message on, and the handler refuses it before
// it copies or decodes a byte of it.
constexpr int kTransportMaxMessage = -1;

// What does bound it is the memory that the server's connections may hold in messages still arriving, all
// calls together: a message whose frame header announces more (up to 4 GiB) has its call reset (gRPC's
// RESOURCE_EXHAUSTED) once that is spent, instead of being taken in whole. Many times the largest request
// served, so that calls a peer means to make are never cut short; a message handed on no longer counts.
// A client's channel has the same bound for replies: gRPC refuses one over its 4 MiB limit only once it is in.
constexpr std::size_t kTransportMemoryQuota = 16 * MAX_REQUEST_BYTES;

// The token is not quoted: it is a secret.
constexpr const char* kTokenNotCarried =
    "the peer token holds a character that gRPC metadata cannot carry (only printable ASCII, 0x20 to 0x7E)";

rt::Task<void> answer_peer_call(std::shared_ptr<PeerService> svc, std::string method, std::string peer,
                                std::string payload, std::shared_ptr<rpc::Responder> responder) {
  Reply reply = unexpected(Status{StatusCode::Internal, "request not handled"});
  try {
    if (method == kInvokePath) {
      reply = co_await svc->invoke_sub_workflow(peer, std::move(payload));
    } else if (method == kDerefPath) {
      reply = co_await svc->deref_session_ref(peer, std::move(payload));
    } else {
      reply = co_await svc->release_session_ref(peer, std::move(payload));
    }
  } catch (const std::exception& e) {
    reply = unexpected(Status{StatusCode::Internal, e.what()});
  }
  if (!reply) {
    // A status message goes to another node, masked as the failure texts of runs are.
    responder->finish(rpc::CallStatus{static_cast<int>(reply.error().code), llm::mask_secrets(reply.error().message)}, {});
    co_return;
  }
  responder->finish(rpc::CallStatus{}, std::move(*reply));
}

// Checks the token and the method of each call, then answers it on the run time.
class PeerCallHandler final : public rpc::CallHandler {
 public:
  PeerCallHandler(std::shared_ptr<PeerService> service, std::optional<std::string> token)
      : service_(std::move(service)), token_(std::move(token)) {}

  rpc::CallStatus admit(std::string_view method, const std::string* authorization) override {
    if (token_ && !(authorization && authorization_matches(*authorization, *token_)))
      return {static_cast<int>(StatusCode::Unauthenticated), "peer call refused: missing or wrong peer token"};
    if (method == kStreamPath) return {static_cast<int>(StatusCode::Unimplemented), std::string(kStreamRefusal)};
    if (method != kInvokePath && method != kDerefPath && method != kReleasePath)
      return {static_cast<int>(StatusCode::Unimplemented), ""};
    return {};
  }

  // A caller that goes (it cancelled the call, its connection went, the server stops) cancels the call's task
  // where it stands: nothing more is sent, and a run it started is let go of as after a time-out.
  void handle(std::string_view method, std::string node_id, std::string payload,
              std::shared_ptr<rpc::Responder> responder) override {
    auto strand = rt::make_strand(rt::Runtime::shared().fork_executor());
    auto gone = std::make_shared<asio::cancellation_signal>();  // emitted on the strand only
    asio::co_spawn(strand,
                   answer_peer_call(service_, std::string(method), std::move(node_id), std::move(payload), responder),
                   asio::bind_cancellation_slot(gone->slot(), [gone](std::exception_ptr e) {
                     if (e && !rt::detail::is_cancellation(e)) rt::detail::report_task_exception("peer call", e);
                   }));
    responder->on_gone([strand, gone] {
      asio::post(strand, [gone] { gone->emit(asio::cancellation_type::all); });
    });
  }

 private:
  std::shared_ptr<PeerService> service_;
  std::optional<std::string> token_;
};

std::optional<rpc::TlsIdentity> tls_identity(const std::optional<TlsMaterial>& tls) {
  if (!tls) return std::nullopt;
  return rpc::TlsIdentity{tls->ca_pem, tls->cert_chain_pem, tls->private_key_pem};
}

}  // namespace

rt::Task<PeerResult<void>> serve_grpc(std::shared_ptr<PeerService> service, SocketAddr addr, ServeOptions options) {
  // A step's failure that quotes the token reaches the calling peer, this node's log lines and its spans masked,
  // as it does in a process that also calls peers with it.
  if (options.token) llm::remember_secret(*options.token);
  log::event("drovik_peer::server", log::Level::Info, "starting drovik peer gRPC server",
             {{"node_id", service->node_id()}, {"addr", addr.text()}});
  // No client could send such a token: every call would be refused.
  if (options.token && !token_fits_grpc(*options.token))
    co_return unexpected(PeerError::transport(std::string("refusing to serve: ") + kTokenNotCarried));
  if (!addr.is_loopback() && (!options.token || !options.tls)) {
    co_return unexpected(PeerError::transport("refusing to serve on the non-loopback address " + addr.text() +
                                              " without both a peer token and TLS"));
  }
  auto transport = rpc::transport();
  if (!transport) co_return unexpected(PeerError::transport(transport.error()));
  rpc::ServerOptions server_options;
  server_options.address = addr.text();
  server_options.tls = tls_identity(options.tls);
  server_options.max_receive_bytes = kTransportMaxMessage;
  server_options.max_request_bytes = MAX_REQUEST_BYTES;
  server_options.memory_quota_bytes = kTransportMemoryQuota;
  server_options.node_id_metadata = kNodeIdMetadata;
  std::unique_ptr<rpc::Server> running = (*transport)->serve(
      std::move(server_options), std::make_shared<PeerCallHandler>(std::move(service), std::move(options.token)));
  if (!running) co_return unexpected(PeerError::transport("transport error"));

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return PeerResult<void>{};
}

// ---- client ---------------------------------------------------------------------------------------------

struct GrpcPeerClient::Impl {
  rpc::Transport* transport = nullptr;
  std::string target;
  std::string host;  // of the target, brackets kept for IPv6
  std::string port;
  std::optional<rpc::TlsIdentity> tls;
  std::unique_ptr<rpc::Channel> channel;
  std::size_t attempt = 0;  // the channel's place in kAttemptDeadlines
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
  std::string port;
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
  e.port = p;
  e.target = e.host + ":" + p;
  return e;
}

std::string status_text(const rpc::CallStatus& s) {
  std::string out = "status: " + std::string(status_code_name(static_cast<StatusCode>(s.code)));
  if (s.code > 16 || s.code < 0) out = "status: code " + std::to_string(s.code);
  // The message comes from the peer (or whatever answers in its place) and may quote the request's
  // metadata, the peer token included.
  if (!s.message.empty()) out += ", message: \"" + llm::mask_secrets(s.message) + "\"";
  if (s.details_size != 0) out += ", details: [" + std::to_string(s.details_size) + " bytes]";
  return out;
}

// One call: the transport holds its own state until it has ended; this is what the awaiting coroutine
// reads once the completion has been posted to it.
struct CallState {
  rpc::CallStatus status;
  std::string reply;
  rt::detail::ErasedHandler<std::error_code> handler;
  std::weak_ptr<rpc::ClientCall> call;
};

}  // namespace

namespace {

// The deadlines of one connect's attempts, each on a channel of its own. A connect or call that its caller gives
// up on lets go of its channel, which keeps the attempt's socket until the attempt ends (see the transport): a
// short first deadline has that socket closed within about a second, where gRPC's own least of 20 s held it
// that long. A peer that is merely slow to answer is still reached by a later, longer attempt.
constexpr std::chrono::milliseconds kAttemptDeadlines[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                           std::chrono::seconds(4), std::chrono::seconds(8),
                                                           std::chrono::seconds(16)};
constexpr std::size_t kAttempts = std::size(kAttemptDeadlines);

void open_channel(GrpcPeerClient::Impl& impl, std::size_t attempt) {
  impl.channel.reset();
  impl.attempt = attempt;
  impl.channel =
      impl.transport->open_channel(impl.target, impl.tls, kAttemptDeadlines[attempt], kTransportMemoryQuota);
}

// Waits until the client's channel can take a call: READY, or false once a connection attempt has failed
// (refused, unreachable, handshake failed) or the channel is shut down. An attempt that ran into its deadline
// is made again on a fresh channel with the next, longer one. The state is polled on a timer, which keeps the
// wait cancellable.
rt::Task<bool> wait_until_ready(GrpcPeerClient::Impl& impl) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    rpc::ChannelState state = impl.channel->state(true);
    while (state != rpc::ChannelState::Ready && state != rpc::ChannelState::TransientFailure &&
           state != rpc::ChannelState::Shutdown) {
      if (std::chrono::steady_clock::now() >= give_up) co_return false;
      co_await rt::sleep_for(kPoll);
      state = impl.channel->state(true);
    }
    if (state == rpc::ChannelState::Ready) co_return true;
    if (state == rpc::ChannelState::Shutdown) co_return false;
    // Failed before its deadline: refused, unreachable or turned down, which a longer attempt does not change.
    if (std::chrono::steady_clock::now() - started < kAttemptDeadlines[impl.attempt]) co_return false;
    if (impl.attempt + 1 >= kAttempts) co_return false;
    open_channel(impl, impl.attempt + 1);
  }
}

// What keeps the channel from connecting, for the error text: over TLS, what the handshake refused when it
// was that; otherwise gRPC's own short description.
rt::Task<std::string> channel_failure(const GrpcPeerClient::Impl& impl) {
  if (impl.tls) {
    std::string refusal = co_await tls_refusal(impl.host, impl.port, *impl.tls);
    if (!refusal.empty()) co_return "TLS handshake with " + impl.target + " failed: " + refusal;
  }
  co_return std::string("transport error");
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
  // gRPC aborts the process on a metadata value that it cannot carry: such a token is refused before any call.
  if (token && !token_fits_grpc(*token))
    co_return unexpected(PeerError::transport(std::string("transport error: ") + kTokenNotCarried));
  if (ep->scheme == "https") {
    if (!tls) co_return unexpected(PeerError::transport("transport error: https endpoint without TLS material"));
  } else if (ep->scheme == "http") {
    if (tls) co_return unexpected(PeerError::transport("transport error: TLS material given for a plain http endpoint"));
    if (token && !host_is_loopback(ep->host)) {
      co_return unexpected(PeerError::transport(
          "transport error: the peer token is never sent over a plain connection off loopback; use https with TLS"));
    }
  } else {
    co_return unexpected(PeerError::transport("transport error: unsupported scheme"));
  }
  auto transport = rpc::transport();
  if (!transport) co_return unexpected(PeerError::transport(transport.error()));
  auto impl = std::make_shared<Impl>();
  impl->transport = *transport;
  impl->target = ep->target;
  impl->host = ep->host;
  impl->port = ep->port;
  impl->tls = tls_identity(tls);
  open_channel(*impl, 0);
  if (!co_await wait_until_ready(*impl)) {
    // Awaited in a statement of its own: GCC 12 destroys temporaries of a full-expression around a co_await twice.
    std::string why = co_await channel_failure(*impl);
    co_return unexpected(PeerError::transport(std::move(why)));
  }
  impl->node_id = std::move(node_id);
  impl->node_id_metadata = metadata_text(impl->node_id);
  if (token) llm::remember_secret(*token);
  impl->token = std::move(token);
  co_return std::make_shared<GrpcPeerClient>(std::move(impl));
}

rt::Task<PeerResult<std::string>> GrpcPeerClient::call(std::string_view method, std::string payload) {
  rpc::Metadata metadata;
  if (impl_->token) metadata.emplace_back("authorization", bearer(*impl_->token));
  metadata.emplace_back(kNodeIdMetadata, impl_->node_id_metadata);
  // A lost connection is opened again here; when that fails the call is not sent. A channel whose last
  // attempt failed reports that failure until it connects, so a fresh channel makes the new attempt
  // (calls hold the client's permit, so no call of this client uses the old one). So does one whose attempts
  // were given longer deadlines than the first: a call given up on holds the socket of a new attempt no longer
  // than a connect given up on does.
  const rpc::ChannelState now = impl_->channel->state(false);
  if (now == rpc::ChannelState::TransientFailure || (now != rpc::ChannelState::Ready && impl_->attempt != 0))
    open_channel(*impl_, 0);
  if (!co_await wait_until_ready(*impl_)) {
    std::string why = co_await channel_failure(*impl_);
    co_return unexpected(PeerError::transport(
        status_text(rpc::CallStatus{static_cast<int>(StatusCode::Unknown), "Service was not ready: " + why})));
  }
  auto st = std::make_shared<CallState>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<CallState>(st)](asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = w.lock())
              if (auto c = s->call.lock()) c->cancel();
          });
        }
        // The completion is posted to the awaiting coroutine's executor, which orders the status write
        // before the read below.
        // The call may complete, and the coroutine resume, before call() returns: what follows holds
        // the state itself.
        std::shared_ptr<CallState> state = st;
        state->handler = rt::detail::ErasedHandler<std::error_code>(std::move(handler));
        auto started = impl_->channel->call(method, std::move(payload), std::move(metadata),
                                            [state](rpc::CallStatus status, std::string reply) {
                                              state->status = std::move(status);
                                              state->reply = std::move(reply);
                                              state->handler.post(std::error_code{});
                                            });
        state->call = started;
      },
      asio::use_awaitable);
  if (!st->status.ok()) co_return unexpected(PeerError::transport(status_text(st->status)));
  co_return std::move(st->reply);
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
