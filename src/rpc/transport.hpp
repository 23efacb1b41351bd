// The gRPC transport of the peer service and of the OTLP exporter, as the module sees it. gRPC, protobuf and
// their messages live in libdrovik_grpc.so, which is opened on first use; this header names none of them,
// and the library keeps no state of ours: the run time and the logger stay with the caller, who is handed
// every outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace drovik::otlp {
struct SpanRecord;
}

namespace drovik::rpc {

// Bumped whenever a class below changes shape: the module refuses a library built against another layout.
inline constexpr int kTransportVersion = 3;
inline constexpr const char* kTransportSoname = "libdrovik_grpc.so";

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct TlsIdentity {
  std::string ca_pem;
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// A gRPC status: its code (0 is OK), message and the size of its binary details.
struct CallStatus {
  int code = 0;
  std::string message;
  std::size_t details_size = 0;
  bool ok() const { return code == 0; }
};

// ---- server ---------------------------------------------------------------------------------------------

// The open end of one incoming call, from any thread. It outlives the call: once the caller has gone (it
// cancelled the call, its connection was lost, the server shut down) the call is ended with CANCELLED at once,
// and what the handler does with the responder after that goes nowhere.
class Responder {
 public:
  virtual ~Responder() = default;
  // With an OK status `payload` is the reply's postcard; otherwise the call fails with `status`. The first
  // call counts; later ones, and any after the caller has gone, are dropped.
  virtual void finish(CallStatus status, std::string payload) = 0;
  // `f` runs once when the caller goes before finish(): on a gRPC thread, or here at once when it has gone
  // already. Never after finish(); a later call replaces an earlier `f` that has not run.
  virtual void on_gone(std::function<void()> f) = 0;
};

class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // When a call arrives, before its message is read: any status but OK ends the call with it.
  virtual CallStatus admit(std::string_view method, const std::string* authorization) = 0;
  // With the request's postcard, once it has been read and decoded; runs on a gRPC thread and must not block.
  virtual void handle(std::string_view method, std::string node_id, std::string payload,
                      std::shared_ptr<Responder> responder) = 0;
};

struct ServerOptions {
  std::string address;
  std::optional<TlsIdentity> tls;  // client certificates signed by its CA are then required
  int max_receive_bytes = 0;       // what the transport takes
  std::size_t max_request_bytes = 0;  // larger requests are refused with OUT_OF_RANGE
  std::size_t memory_quota_bytes = 0;  // what messages still arriving may hold, all calls together; 0: no bound
  std::string node_id_metadata;    // the metadata key naming the calling node
};

// A running server; destroying it shuts it down on a thread of its own (calls in progress may still need
// the caller's run time).
class Server {
 public:
  virtual ~Server() = default;
};

// ---- client ---------------------------------------------------------------------------------------------

enum class ChannelState : std::uint8_t { Idle, Connecting, Ready, TransientFailure, Shutdown };

class ClientCall {
 public:
  virtual ~ClientCall() = default;
  virtual void cancel() = 0;  // the call then ends with CANCELLED, unless it has ended already
};

class Channel {
 public:
  virtual ~Channel() = default;
  virtual ChannelState state(bool try_to_connect) = 0;
  // Starts a unary peer call of `method` carrying `payload` as its postcard. `done` runs once, on a gRPC
  // thread, with the status and the reply's postcard.
  virtual std::shared_ptr<ClientCall> call(std::string_view method, std::string payload, Metadata metadata,
                                           std::function<void(CallStatus, std::string)> done) = 0;
};

// ---- OTLP ----------------------------------------------------------------------------------------------

struct TraceExport {
  CallStatus status;
  std::int64_t rejected_spans = 0;
  std::string rejection;  // the collector's message when it rejected some spans
};

class TraceClient {
 public:
  virtual ~TraceClient() = default;
  // One TraceService/Export call carrying `spans` under the resource attributes; blocks until it completes.
  virtual TraceExport export_spans(const std::vector<std::pair<std::string, std::string>>& resource,
                                   const std::vector<otlp::SpanRecord>& spans, std::chrono::milliseconds timeout,
                                   const Metadata& headers) = 0;
};

// ---- the library ----------------------------------------------------------------------------------------

class Transport {
 public:
  // Nothing when the address cannot be bound.
  virtual std::unique_ptr<Server> serve(ServerOptions options, std::shared_ptr<CallHandler> handler) = 0;
  // A channel of its own to `target` (host:port), over TLS with `tls`; it connects when asked to. Each of its
  // connection attempts gives up after `attempt_deadline`, and a channel let go of mid-attempt holds what the
  // attempt opened no longer than that. Replies still arriving may hold `memory_quota_bytes` (0: no bound).
  virtual std::unique_ptr<Channel> open_channel(std::string target, std::optional<TlsIdentity> tls,
                                                std::chrono::milliseconds attempt_deadline,
                                                std::size_t memory_quota_bytes) = 0;
  // The OTLP collector at `authority`, over TLS with the system's roots when `tls`.
  virtual std::unique_ptr<TraceClient> open_trace_client(std::string authority, bool tls, bool gzip) = 0;

 protected:
  ~Transport() = default;
};

// Opens libdrovik_grpc.so (beside the module, or on the program's search path) once per process; the error
// names the library. Thread-safe.
Result<Transport*, std::string> transport();

}  // namespace drovik::rpc

// The library's one entry point: its transport, or null when built against another `version`.
extern "C" drovik::rpc::Transport* drovik_grpc_transport(int version);
