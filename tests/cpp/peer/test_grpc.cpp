// The peer service over real gRPC on loopback: the system's client, and raw calls for what it never sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../core/engine_test_util.hpp"
#include "core/step_registry.hpp"
#include "peer/grpc.hpp"

namespace drovik::peer {
namespace {

using core::testing::block;
using namespace std::chrono_literals;

// The step stops the workflow on the start event, so a run of this one step ends with the text as
// its result. Callers see it as JSON, with the quotes around it.
core::StepRegistration grpc_answer() {
  return core::testing::stopper("s", core::START_EVENT_TYPE, "over grpc");
}

// Binds to port 0, which makes the kernel pick an unused port, and asks getsockname which one it
// was. The socket is closed before returning because the server under test has to bind the same
// port itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes a real TCP connection and drops it at once, so true means that something listens on the
// port, whichever server that is.
bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A serving task on the shared run time, cancelled when the object goes.
class Serving {
 public:
  // Starts the serving coroutine on the strand, then blocks until the port answers or the task has
  // ended, so a test can call the server as soon as the object exists.
  Serving(std::uint16_t port, ServeOptions options, std::string host = "127.0.0.1") {
    auto addr = parse_socket_addr(host + ":" + std::to_string(port));
    auto svc = std::make_shared<PeerService>("node-g");
    asio::co_spawn(strand_, serve_grpc(svc, *addr, std::move(options)),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e, PeerResult<void> r) {
                     // Runs when the serving task ends, whatever the reason. An exception is
                     // recorded as cancelled, a normal end as ended, and an error result as its
                     // display text, which the tests compare.
                     finished_ = true;
                     if (e) {
                       done_.set_value("cancelled");
                     } else {
                       done_.set_value(r ? "ended" : r.error().display());
                     }
                   }));
    // Taking the future after the spawn is fine even if the task has already ended, since the
    // promise keeps the value until it is asked for.
    outcome_ = done_.get_future().share();
    // The early break matters for servers that refuse to start: their port may never answer, and
    // without it the loop would use up its 1000 rounds of 10 ms.
    for (int i = 0; i < 1000 && !accepts_connections(port); ++i) {  // up to 10 s on a loaded machine
      if (outcome_.wait_for(0ms) == std::future_status::ready) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // A cancellation signal must not be used from two threads at once, so the emit is posted to the
  // strand on which the task runs. The first wait keeps the local promise alive until the posted
  // handler has used it; the second keeps the members alive until the completion handler, which
  // holds this, has run. Must not be called on the strand itself, where the waits would block the
  // very handlers they wait for.
  ~Serving() {
    std::promise<void> posted;
    asio::post(strand_, [this, &posted] {
      if (!finished_) signal_.emit(asio::cancellation_type::terminal);
      posted.set_value();
    });
    posted.get_future().wait();
    outcome_.wait();
  }
  // The serving task's end, when it has ended by itself.
  std::optional<std::string> ended(std::chrono::milliseconds within = 0ms) {
    // An empty optional means that the server is still running after the wait.
    if (outcome_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }

 private:
  asio::strand<asio::any_io_executor> strand_{asio::make_strand(rt::Runtime::shared().executor())};
  asio::cancellation_signal signal_;
  bool finished_ = false;  // on the strand
  std::promise<std::string> done_;
  // Shared because ended() may read it several times and the destructor waits on it afterwards; a
  // plain future is spent after one get().
  std::shared_future<std::string> outcome_;
};

struct RawReply {
  grpc::StatusCode code;
  std::string message;
};

// Sends the body as it is under any method path, so a test can send what a typed client would not.
// The authorization value is the whole header, scheme included, which lets malformed ones through.
RawReply raw_call(std::uint16_t port, const std::string& method, const std::string& body,
                  std::optional<std::string> authorization = std::nullopt) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  if (authorization) ctx.AddMetadata("authorization", *authorization);
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  std::promise<grpc::Status> p;
  // The call returns at once and the callback sets the promise. Blocking on the future keeps the
  // context, both buffers and the promise on this stack alive until gRPC is done with them.
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { p.set_value(s); });
  auto s = p.get_future().get();
  return {s.error_code(), s.error_message()};
}

// A PostcardRequest carrying `payload`, written by hand (field 1, length-delimited).
std::string postcard(const std::string& payload) {
  // The tag byte is field 1 shifted left by three plus wire type 2, which gives 10. The length
  // follows as a varint, lowest seven bits first: 300 gives 0xAC (44 with the high bit set) and
  // then 0x02.
  std::string out = "\x0a";
  std::size_t n = payload.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + payload;
}

std::string endpoint(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(PeerGrpc, ClientRunsRemoteStepsAndMapsStatusesToTransportErrors) {
  core::register_step_builder("peer-grpc-answer", &grpc_answer);
  auto port = free_port();
  Serving serving(port, {});
  auto client = block(GrpcPeerClient::connect(endpoint(port), "node-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(client) << client.error().display();
  auto resp = block((*client)->invoke_sub_workflow({1, "remote", {"peer-grpc-answer"}, "{}", 30}));
  ASSERT_TRUE(resp) << resp.error().display();
  EXPECT_EQ(resp->result_json, "\"over grpc\"");

  // A random uuid is held by nobody. Deref reports that as an error, while release succeeds with
  // false.
  auto missing = block((*client)->deref_session_ref(Uuid::new_v4()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("grpc transport error: status: NOT_FOUND", 0), 0u)
      << missing.error().display();
  auto released = block((*client)->release_session_ref(Uuid::new_v4()));
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
}

TEST(PeerGrpc, ServerAnswersWhatNoClientOfTheSystemSends) {
  auto port = free_port();
  Serving serving(port, {});
  const std::string svc = "/drovik.peer.v1.DrovikPeer/";
  // The calls are made while the array is being built, so all replies are in before the first
  // check. An empty body is a valid message with an empty payload, so it gets past protobuf and
  // fails in the envelope decoder, hence INVALID_ARGUMENT and not INTERNAL. The payload of
  // MAX_REQUEST_BYTES goes over the limit through its tag and length bytes.
  struct Case {
    const char* what;
    RawReply reply;
    grpc::StatusCode code;
    std::string message_prefix;
  } cases[] = {
      {"unknown method", raw_call(port, svc + "Nope", postcard("x")), grpc::StatusCode::UNIMPLEMENTED, ""},
      {"other service", raw_call(port, "/other.Service/Call", postcard("x")), grpc::StatusCode::UNIMPLEMENTED, ""},
      {"stream method", raw_call(port, svc + "StreamSubWorkflowEvents", postcard("x")),
       grpc::StatusCode::UNIMPLEMENTED, "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)"},
      {"not protobuf", raw_call(port, svc + "DerefSessionRef", "\xff\xff"), grpc::StatusCode::INTERNAL, ""},
      {"no payload field", raw_call(port, svc + "DerefSessionRef", ""), grpc::StatusCode::INVALID_ARGUMENT,
       "envelope decode failed: Hit the end of buffer, expected more data"},
      {"over 4 MiB", raw_call(port, svc + "InvokeSubWorkflow", postcard(std::string(MAX_REQUEST_BYTES, 'x'))),
       grpc::StatusCode::OUT_OF_RANGE, "Received message larger than max ("},
      // Past any limit of gRPC's own as well: the same refusal.
      {"over 16 MiB", raw_call(port, svc + "DerefSessionRef", postcard(std::string(17 << 20, 'x'))),
       grpc::StatusCode::OUT_OF_RANGE, "Received message larger than max ("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.code, c.code) << c.what << ": " << c.reply.message;
    // rfind from position 0 matches at the start or not at all; an empty prefix matches every
    // message.
    EXPECT_EQ(c.reply.message.rfind(c.message_prefix, 0), 0u) << c.what << ": " << c.reply.message;
  }
  // The table's empty prefix says nothing about the text, so the exact empty message is checked
  // here.
  EXPECT_EQ(raw_call(port, svc + "Nope", "").message, "");
}

TEST(PeerGrpc, ConfiguredTokenIsRequiredOnEveryCall) {
  auto port = free_port();
  Serving serving(port, ServeOptions{"s3cret-token", std::nullopt});
  const std::string deref = "/drovik.peer.v1.DrovikPeer/DerefSessionRef";
  const std::string body = postcard(encode(RefRequest{1, Uuid::new_v4()}));
  // No header, a wrong token, the right token without its scheme, and the right header with a
  // space after it: the comparison has to be exact.
  for (auto auth : {std::optional<std::string>{}, std::optional<std::string>{"Bearer wrong"},
                    std::optional<std::string>{"s3cret-token"}, std::optional<std::string>{"Bearer s3cret-token "}}) {
    auto r = raw_call(port, deref, body, auth);
    EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED) << auth.value_or("<none>");
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos);
  }
  // A refused call is refused before its payload is read: even the stream method says nothing else.
  EXPECT_EQ(raw_call(port, "/drovik.peer.v1.DrovikPeer/StreamSubWorkflowEvents", body).code,
            grpc::StatusCode::UNAUTHENTICATED);
  // NOT_FOUND shows that the call got past the token check and as far as looking up the uuid,
  // which nobody holds.
  EXPECT_EQ(raw_call(port, deref, body, "Bearer s3cret-token").code, grpc::StatusCode::NOT_FOUND);

  auto client = block(GrpcPeerClient::connect(endpoint(port), "node-a", std::string("s3cret-token"), std::nullopt));
  ASSERT_TRUE(client);
  // Checks that the call succeeded, not that anything was released: the result is tested, not the
  // bool inside it. The client is given the bare token and adds the scheme itself.
  EXPECT_TRUE(block((*client)->release_session_ref(Uuid::new_v4())));
}

TEST(PeerGrpc, PlainServingAndTokenSendingStayOnLoopback) {
  auto port = free_port();
  // The wildcard address is not loopback, so with neither token nor TLS the serving task ends with
  // an error instead of listening.
  Serving open_server(port, {}, "0.0.0.0");
  auto ended = open_server.ended(10s);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->find("without both a peer token and TLS"), std::string::npos) << *ended;
  EXPECT_FALSE(accepts_connections(port));

  // The address is from a block reserved for documentation.
  auto leak = block(GrpcPeerClient::connect("http://192.0.2.1:9", "a", std::string("tok"), std::nullopt));
  ASSERT_FALSE(leak);
  EXPECT_NE(leak.error().display().find("never sent over a plain connection"), std::string::npos);
  // The closing quote in the pattern keeps it from matching the ordinary word token in the
  // message.
  EXPECT_EQ(leak.error().display().find("tok\""), std::string::npos);
}

TEST(PeerGrpc, ConnectFailuresAreTransportErrors) {
  // Nothing binds this port afterwards, so the last endpoint is well formed but has no listener.
  // Its failure shows that connect really tries the connection and does not leave that to the
  // first call.
  auto closed = free_port();
  for (std::string ep : {std::string(""), std::string("127.0.0.1:1"), std::string("https://127.0.0.1:1"),
                         endpoint(closed)}) {
    auto c = block(GrpcPeerClient::connect(ep, "a", std::nullopt, std::nullopt));
    ASSERT_FALSE(c) << ep;
    EXPECT_EQ(c.error().display().rfind("grpc transport error: ", 0), 0u) << ep;
  }
}

TEST(PeerGrpc, CallsWhileTheServerIsDownAreNotSentAndTheNextOneReconnects) {
  core::register_step_builder("peer-grpc-answer", &grpc_answer);
  auto port = free_port();
  // Optional so that the server can be stopped and started again on the same port while the one
  // client lives on.
  std::optional<Serving> serving(std::in_place, port, ServeOptions{});
  auto client = block(GrpcPeerClient::connect(endpoint(port), "node-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(block((*client)->release_session_ref(Uuid::new_v4())));

  serving.reset();
  for (int i = 0; i < 500 && accepts_connections(port); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // lets the client's connection see the close
  const std::string not_ready =
      "grpc transport error: status: UNKNOWN, message: \"Service was not ready: transport error\"";
  for (int round = 0; round < 2; ++round) {  // the second finds the channel already failed
    auto down = block((*client)->invoke_sub_workflow({1, "remote", {"peer-grpc-answer"}, "{}", std::nullopt}));
    ASSERT_FALSE(down) << round;
    EXPECT_EQ(down.error().display(), not_ready) << round;
  }

  // Returns once the port answers again, so the call below tests the old client's own reconnecting
  // and not the server's start-up time.
  serving.emplace(port, ServeOptions{});
  auto back = block((*client)->invoke_sub_workflow({1, "remote", {"peer-grpc-answer"}, "{}", std::nullopt}));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->result_json, "\"over grpc\"");
}

// A gRPC server that answers each call with the next scripted reply and writes down what it saw, for what
// the system's own server never answers.
class ScriptedPeer {
 public:
  struct Reply {
    grpc::Status status;
    std::string payload;  // the PostcardResponse bytes (when the status is OK)
    // Time between the arrival of the request and the sending of its reply.
    std::chrono::milliseconds delay{0};
  };

  // Port 0 lets the system choose, and BuildAndStart writes the chosen port to port_. The service
  // merely stores this pointer, so passing it before the other members are built does no harm.
  explicit ScriptedPeer(std::vector<Reply> replies) : service_(this), replies_(std::move(replies)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Calls still open get five seconds before they are cancelled. The server has to be down before
  // the members go, because its calls use the service, the mutex and both lists.
  ~ScriptedPeer() {
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_->Wait();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "in <authorization or -> <method>" when a request arrives, "out" when its reply goes.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // One object per call, which owns itself: CreateReactor makes it with new and OnDone deletes it.
  // The buffers are members because reads and writes go on after the function that starts them has
  // returned.
  class Call final : public grpc::ServerGenericBidiReactor {
   public:
    Call(ScriptedPeer* peer, grpc::GenericCallbackServerContext* ctx) : peer_(peer) {
      auto it = ctx->client_metadata().find("authorization");
      // Metadata values are not zero-terminated, so the copy is made from pointer and length.
      auth_ = it == ctx->client_metadata().end() ? "-" : std::string(it->second.data(), it->second.size());
      method_ = ctx->method();
      StartRead(&in_);
    }
    void OnReadDone(bool) override {
      // The reply is picked on arrival, before any delay, so replies go out by order of arrival.
      // The request's content is not looked at.
      Reply r = peer_->next("in " + auth_ + " " + method_);
      // Sleeping on a thread of its own keeps the delay from holding up gRPC's callback thread.
      std::thread([this, r = std::move(r)] {
        std::this_thread::sleep_for(r.delay);
        // Noted before the reply is sent. The other way round, a client could have its answer and
        // send the next request before this entry is written, and the order of the log would vary.
        peer_->note("out");
        // After Finish the object may be deleted at any moment, so the thread leaves without
        // touching it again.
        if (!r.status.ok()) return Finish(r.status);
        grpc::Slice slice(r.payload);
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }).detach();
    }
    void OnDone() override { delete this; }

   private:
    ScriptedPeer* peer_;
    std::string auth_, method_;
    grpc::ByteBuffer in_, out_;
  };
  struct Service final : grpc::CallbackGenericService {
    explicit Service(ScriptedPeer* p) : peer(p) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Call(peer, ctx);
    }
    ScriptedPeer* peer;
  };

  Reply next(std::string note_text) {
    // One lock covers both the log entry and the taking of the reply, so the nth request logged
    // gets the nth reply even when calls arrive together.
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(note_text));
    // A test that makes more calls than it scripted sees this status instead of hanging.
    if (replies_.empty()) return {grpc::Status(grpc::StatusCode::INTERNAL, "no reply scripted"), {}};
    Reply r = std::move(replies_.front());
    replies_.erase(replies_.begin());
    return r;
  }
  void note(std::string text) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(text));
  }

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::vector<std::string> seen_;
};

// The response message has the same form as the request, the payload in field 1, so postcard()
// serves for both.
ScriptedPeer::Reply ok_reply(const std::string& envelope) { return {grpc::Status::OK, postcard(envelope)}; }

SubWorkflowRequest plain_request() { return {1, "remote", {"s"}, "{}", std::nullopt}; }

TEST(PeerGrpc, RepliesAreDecodedAsTheyComeAndFailuresKeepTheirKind) {
  SubWorkflowResponse v9;
  v9.envelope_version = 9;
  v9.result_json = "7";
  const std::string full = encode(v9);
  // The replies are used up in order, so the calls below must keep this sequence. The full record
  // is six bytes: 09, 00 for no state, 01 37 for the result, 00 for no refs and 00 for no error.
  // Cutting two leaves a record that ends right after its result.
  ScriptedPeer peer({ok_reply(full), ok_reply(full + "trailing bytes"), ok_reply(full.substr(0, full.size() - 2)),
                     ok_reply(std::string(5 * 1024 * 1024, 'x')), ok_reply(encode(DerefResponse{4, "raw"}))});
  auto client = block(GrpcPeerClient::connect(peer.endpoint(), "node-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(client) << client.error().display();

  for (const char* what : {"newer version", "bytes after the record"}) {
    auto r = block((*client)->invoke_sub_workflow(plain_request()));
    ASSERT_TRUE(r) << what << ": " << r.error().display();
    EXPECT_EQ(r->envelope_version, 9u) << what;
    EXPECT_EQ(r->result_json, "7") << what;
  }
  auto truncated = block((*client)->invoke_sub_workflow(plain_request()));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().display().rfind("envelope encoding failed: ", 0), 0u) << truncated.error().display();
  // The peer sends status OK, so RESOURCE_EXHAUSTED comes from the client's own limit on what it
  // receives.
  auto oversize = block((*client)->invoke_sub_workflow(plain_request()));
  ASSERT_FALSE(oversize);
  EXPECT_EQ(oversize.error().display().rfind("grpc transport error: status: RESOURCE_EXHAUSTED", 0), 0u)
      << oversize.error().display();
  // The client is still usable after the failures; a deref gives the payload whatever the reply's version.
  auto payload = block((*client)->deref_session_ref(Uuid::new_v4()));
  ASSERT_TRUE(payload) << payload.error().display();
  EXPECT_EQ(*payload, "raw");
}

TEST(PeerGrpc, CallsOfOneClientGoOneAfterAnotherAndCarryTheTokenWhenOneIsSet) {
  // The 300 ms delay keeps the first call open while the second is started on the same client.
  ScriptedPeer peer({{grpc::Status(grpc::StatusCode::ABORTED, "first fails"), {}, 300ms},
                     ok_reply(encode(ReleaseResponse{1, true})), ok_reply(encode(ReleaseResponse{1, false}))});
  auto with_token = block(GrpcPeerClient::connect(peer.endpoint(), "node-a", std::string("tok"), std::nullopt));
  auto without = block(GrpcPeerClient::connect(peer.endpoint(), "node-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(with_token && without);

  auto first = std::async(std::launch::async, [&] { return block((*with_token)->release_session_ref(Uuid::new_v4())); });
  // Waits until the first request has arrived; otherwise the second thread could get in first and
  // receive the ABORTED reply.
  for (int i = 0; i < 1000 && peer.seen().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { return block((*with_token)->release_session_ref(Uuid::new_v4())); });
  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "grpc transport error: status: ABORTED, message: \"first fails\"");
  auto released = second.get();
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_TRUE(*released);
  auto not_held = block((*without)->release_session_ref(Uuid::new_v4()));
  ASSERT_TRUE(not_held) << not_held.error().display();
  EXPECT_FALSE(*not_held);

  const std::string release = " /drovik.peer.v1.DrovikPeer/ReleaseSessionRef";
  // If the client sent its calls side by side, two in entries would stand together at the start.
  // The list also shows that connecting makes no call of its own, since six entries account for
  // the three releases.
  EXPECT_EQ(peer.seen(), (std::vector<std::string>{"in Bearer tok" + release, "out", "in Bearer tok" + release, "out",
                                                   "in -" + release, "out"}));
}

TEST(PeerGrpc, BindingAnAddressInUseFails) {
  auto port = free_port();
  Serving first(port, {});
  Serving second(port, {});
  // The constructor may return early here, because its probe is answered by the first server. The
  // bind failure can come later, hence the long wait.
  auto ended = second.ended(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "grpc transport error: transport error");
  EXPECT_FALSE(first.ended());
}

}  // namespace
}  // namespace drovik::peer
