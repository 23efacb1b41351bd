// Why a TLS connection to a peer fails, in this system's words.
//
// gRPC reports a channel that cannot connect only as a failed state: the handshake's reason stays inside it
// (and went, as a raw line, to standard error). When a channel over TLS does not come up, the client makes
// one handshake of its own to the same target with the same material, checking the peer as gRPC does (the
// CA as the one trusted root, the target's host name or address against the peer's certificate, this
// node's certificate offered), and tells what was refused.
#pragma once

#include <string>

#include "rpc/transport.hpp"
#include "runtime/runtime.hpp"

namespace drovik::peer {

// "the peer's certificate is not trusted (…)", "the peer's certificate does not name the host …", "the
// peer refused this node's certificate (…)", "the peer does not speak TLS", "this node's TLS material
// cannot be used (…)", "the peer closed the connection during the TLS handshake"; empty when the handshake goes through or the failure is not one of TLS (nothing
// listens there, for one), and the caller keeps its plain transport text. `host` is the target's host as
// written (brackets kept for IPv6), `port` its port.
rt::Task<std::string> tls_refusal(std::string host, std::string port, rpc::TlsIdentity tls);

}  // namespace drovik::peer
