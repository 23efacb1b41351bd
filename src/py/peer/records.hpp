// The Python classes of the peer envelope records, shared by the record, client and server bindings.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/session_ref.hpp"
#include "peer/envelope.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"

namespace drovik::py {

struct PySubWorkflowRequest {
  peer::SubWorkflowRequest r;
};
struct PySubWorkflowResponse {
  peer::SubWorkflowResponse r;
};
struct PyDerefRequest {
  peer::RefRequest r;
};
struct PyReleaseRequest {
  peer::RefRequest r;
};
struct PyDerefResponse {
  peer::DerefResponse r;
};
struct PyReleaseResponse {
  peer::ReleaseResponse r;
};
struct PyPeerRemoteRefDescriptor {
  peer::PeerRemoteRefDescriptor d;
};
struct PyRemoteWorkflowRequest {
  std::string workflow_name;
  std::vector<std::string> step_ids;
  core::Json input;
  std::optional<std::uint64_t> timeout_secs;
};
struct PyRemoteWorkflowResponse {
  std::optional<core::Json> result;
  std::map<rt::Uuid, core::RemoteRefDescriptor> remote_refs;
  std::optional<std::string> error;
};
struct PyPeerClient {};

#define DROVIK_PEER_CLASS_INFO(T, NAME)                 \
  template <>                                           \
  struct ClassInfo<T> : ClassInfoDefaults {             \
    static constexpr const char* name = NAME;           \
  }
DROVIK_PEER_CLASS_INFO(PySubWorkflowRequest, "SubWorkflowRequest");
DROVIK_PEER_CLASS_INFO(PySubWorkflowResponse, "SubWorkflowResponse");
DROVIK_PEER_CLASS_INFO(PyDerefRequest, "DerefRequest");
DROVIK_PEER_CLASS_INFO(PyReleaseRequest, "ReleaseRequest");
DROVIK_PEER_CLASS_INFO(PyDerefResponse, "DerefResponse");
DROVIK_PEER_CLASS_INFO(PyReleaseResponse, "ReleaseResponse");
DROVIK_PEER_CLASS_INFO(PyPeerRemoteRefDescriptor, "PeerRemoteRefDescriptor");
DROVIK_PEER_CLASS_INFO(PyRemoteWorkflowRequest, "RemoteWorkflowRequest");
DROVIK_PEER_CLASS_INFO(PyRemoteWorkflowResponse, "RemoteWorkflowResponse");
DROVIK_PEER_CLASS_INFO(PyPeerClient, "PeerClient");

// A PeerError carrying `message`, to raise or to hand to a future.
PyErrValue peer_error(std::string message);
[[noreturn]] void raise_peer_error(std::string message);

// A UUID argument in any of its text forms; PeerError "invalid UUID: ..." otherwise.
rt::Uuid uuid_arg(nanobind::handle v, const char* param);

}  // namespace drovik::py
