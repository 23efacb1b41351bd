// The peer token, TLS material and the address rules that keep both safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "peer/envelope.hpp"

namespace drovik::peer {

inline constexpr const char* PEER_TOKEN_ENV = "DROVIK_PEER_TOKEN";

// The token: the variable's value when it is set, non-empty and valid UTF-8; otherwise none.
std::optional<std::string> resolve_peer_token();

// Whether `authorization` is exactly "Bearer " + token. Compares digests of both in constant time, so neither
// the content nor the length of the expected value shows in the time taken.
bool authorization_matches(std::string_view authorization, std::string_view token);
std::string bearer(std::string_view token);

// PEM text of one identity and its trust root, parsed and checked: the chain holds at least one certificate,
// the key parses and belongs to the chain's first certificate, the CA file holds at least one certificate.
struct TlsMaterial {
  std::string cert_chain_pem;
  std::string private_key_pem;
  std::string ca_pem;
};
enum class TlsSide : std::uint8_t { Client, Server };
PeerResult<TlsMaterial> load_tls(TlsSide side, const std::string& cert_path, const std::string& key_path,
                                 const std::string& ca_path);

// A socket address: dotted IPv4 with a port, or a bracketed IPv6 address (optionally with a numeric scope)
// with a port. Host names do not parse.
struct SocketAddr {
  std::string host;  // without brackets or scope
  std::string scope;
  bool v6 = false;
  std::uint16_t port = 0;
  std::string text() const;  // "1.2.3.4:5" / "[::1]:5" / "[fe80::1%2]:5"
  bool is_loopback() const;
};
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Whether a host (a name or an address, brackets allowed) stays on this machine: "localhost", 127.0.0.0/8, ::1.
bool host_is_loopback(std::string_view host);

// Whether a value holds a control character (below 0x20, or 0x7F).
bool has_control_chars(std::string_view s);

// Whether "Bearer " + token can travel as gRPC metadata, which carries printable ASCII (0x20 to 0x7E) only. A token
// with any other character can be neither sent by a gRPC client nor matched by a gRPC server.
bool token_fits_grpc(std::string_view token);

}  // namespace drovik::peer
