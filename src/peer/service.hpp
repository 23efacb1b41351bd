// The request handling behind the peer service, independent of the RPC framework: each handler takes the
// request payload (the envelope bytes) and answers either the response payload or a status.
//
// Session references are kept per calling peer: the runs that one peer starts share a registry of their own,
// and only that peer sees, dereferences or releases what those runs created. A peer is named by the node id
// it sends with its calls (the empty text when it sends none); the token and TLS decide who may call at all.
// Node ids come from outside, so a peer's registry is kept only while something needs it: a run of that
// peer (its context holds the registry), a call in progress, or an entry in it. Empty registries that
// nothing else holds are dropped.
//
// A service given a registry of its own (the embedding program shares it with its in-process runs) keeps no
// registry per peer: the runs of every peer use that one, and every peer sees, dereferences and releases what
// is in it, as the program's own runs do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/session_ref.hpp"
#include "core/workflow.hpp"
#include "peer/envelope.hpp"
#include "runtime/runtime.hpp"

namespace drovik::peer {

// gRPC status codes: the handlers answer some of them, a client may see any.
enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};
std::string_view status_code_name(StatusCode c);

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
};

using Reply = Result<std::string, Status>;

inline constexpr std::string_view kServicePath = "/drovik.peer.v1.DrovikPeer/";
inline constexpr std::string_view kInvokePath = "/drovik.peer.v1.DrovikPeer/InvokeSubWorkflow";
inline constexpr std::string_view kDerefPath = "/drovik.peer.v1.DrovikPeer/DerefSessionRef";
inline constexpr std::string_view kReleasePath = "/drovik.peer.v1.DrovikPeer/ReleaseSessionRef";
inline constexpr std::string_view kStreamPath = "/drovik.peer.v1.DrovikPeer/StreamSubWorkflowEvents";
inline constexpr std::string_view kStreamRefusal = "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)";

// Steps registered with one server (Python steps, say), looked up after the process-global registry.
using StepLookup = std::function<std::optional<core::StepRegistration>(std::string_view)>;

// The type tag of a live value that was kept without a serialised form (a Python object whose class cannot
// serialise itself, say); nothing for a value it cannot name. Runs on the blocking pool.
using LiveTypeTag = std::function<std::optional<std::string>(const core::AnyObject&)>;

class PeerService {
 public:
  PeerService(std::string node_id, StepLookup extra_steps = nullptr, core::SharedRegistry shared = nullptr,
              LiveTypeTag live_type_tag = nullptr);

  const std::string& node_id() const { return node_id_; }

  // The three unary methods; `peer` names the caller.
  rt::Task<Reply> invoke_sub_workflow(std::string peer, std::string payload);
  rt::Task<Reply> deref_session_ref(std::string peer, std::string payload);
  rt::Task<Reply> release_session_ref(std::string peer, std::string payload);

  // The registry of one peer's runs (created on first use), or the shared one.
  core::SharedRegistry registry_for(const std::string& peer);

  // How many peers have a registry kept at the moment.
  std::size_t peer_registry_count();

 private:
  std::optional<core::StepRegistration> find_step(std::string_view id) const;
  core::SharedRegistry existing_registry(const std::string& peer);
  // Drops `peer`'s registry when it is empty and nothing but this service holds it.
  void prune(const std::string& peer);
  void sweep_locked();

  std::string node_id_;
  StepLookup extra_steps_;
  core::SharedRegistry shared_;  // set: every peer's runs use it
  LiveTypeTag live_type_tag_;
  std::mutex mu_;
  std::map<std::string, core::SharedRegistry> by_peer_;
  std::size_t sweep_at_;  // the next full sweep runs when this many peers have a registry
};

}  // namespace drovik::peer
