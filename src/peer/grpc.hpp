// The peer service over gRPC: the serving task and the client. Neither header nor caller sees gRPC itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "peer/envelope.hpp"
#include "peer/security.hpp"
#include "peer/service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::peer {

// The metadata key under which a client names its node.
inline constexpr const char* kNodeIdMetadata = "x-drovik-peer-node-id";

struct ServeOptions {
  std::optional<std::string> token;  // the peer token; every call is checked against it
  std::optional<TlsMaterial> tls;    // server identity; client certificates signed by its CA are required
};

// Serves the peer service on `addr` until the awaiting task is cancelled. Off loopback both a token and TLS
// are required. Fails with the transport kind when the address cannot be bound.
rt::Task<PeerResult<void>> serve_grpc(std::shared_ptr<PeerService> service, SocketAddr addr, ServeOptions options);

class GrpcPeerClient {
 public:
  struct Impl;

  // Opens the connection before it completes. `endpoint` is "http://host:port", or "https://host:port" with
  // `tls`; a token is never sent over a plain connection off loopback.
  static rt::Task<PeerResult<std::shared_ptr<GrpcPeerClient>>> connect(std::string endpoint, std::string node_id,
                                                                       std::optional<std::string> token,
                                                                       std::optional<TlsMaterial> tls);

  // One call at a time per client, first come first served.
  rt::Task<PeerResult<SubWorkflowResponse>> invoke_sub_workflow(SubWorkflowRequest request);
  rt::Task<PeerResult<std::string>> deref_session_ref(Uuid key);
  rt::Task<PeerResult<bool>> release_session_ref(Uuid key);

  explicit GrpcPeerClient(std::shared_ptr<Impl> impl);
  ~GrpcPeerClient();

 private:
  rt::Task<PeerResult<std::string>> call(std::string_view method, std::string payload);

  std::shared_ptr<Impl> impl_;
  rt::Semaphore mutex_{1};
};

}  // namespace drovik::peer
