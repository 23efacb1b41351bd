#include "peer/tls_probe.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>

#include "runtime/await_on.hpp"

namespace drovik::peer {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kConnectLimit = std::chrono::seconds(10);
// After a handshake that went through, how long to wait for the peer to refuse this node's certificate (with
// TLS 1.3 the server checks it after the client has finished its part).
constexpr auto kVerdictLimit = std::chrono::seconds(3);

template <class Op>
rt::Task<std::optional<std::error_code>> bounded(Op op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto which = co_await (std::move(op) || timer.async_wait(kTuple));
  if (which.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::get<0>(which));
}

bool is_certificate_alert(int alert) {
  switch (alert) {
    case SSL3_AD_BAD_CERTIFICATE:
    case SSL3_AD_UNSUPPORTED_CERTIFICATE:
    case SSL3_AD_CERTIFICATE_REVOKED:
    case SSL3_AD_CERTIFICATE_EXPIRED:
    case SSL3_AD_CERTIFICATE_UNKNOWN:
    case TLS1_AD_UNKNOWN_CA:
    case TLS1_AD_ACCESS_DENIED:
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The refusal an OpenSSL error of the handshake or of the first read stands for; empty when it is none.
std::string refusal_of(const std::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
    return "the peer closed the connection during the TLS handshake";
  if (ec.category() != asio::error::get_ssl_category()) return {};
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    const int alert = reason - SSL_AD_REASON_OFFSET;
    const std::string what = lower(SSL_alert_desc_string_long(alert));
    if (is_certificate_alert(alert)) return "the peer refused this node's certificate (" + what + ")";
    return "the peer ended the TLS handshake (" + what + ")";
  }
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
      return "the peer does not speak TLS";
    default:
      break;
  }
  const char* text = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  return "the TLS handshake failed (" + std::string(text ? text : "unknown reason") + ")";
}

std::string material_error(const char* which, const std::error_code& ec) {
  const char* text = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  return std::string("this node's TLS material cannot be used (") + which + ": " +
         (text ? text : ec.message()) + ")";
}

// The probe's waits race a timer (bounded()), so it runs on a strand of its own.
rt::Task<std::string> probe_refusal(std::string host, std::string port, rpc::TlsIdentity tls) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  std::error_code ec;
  ctx.add_certificate_authority(asio::buffer(tls.ca_pem), ec);
  if (ec) co_return material_error("the CA certificate", ec);
  ctx.use_certificate_chain(asio::buffer(tls.cert_chain_pem), ec);
  if (ec) co_return material_error("the certificate chain", ec);
  ctx.use_private_key(asio::buffer(tls.private_key_pem), asio::ssl::context::pem, ec);
  if (ec) co_return material_error("the private key", ec);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn);

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(name, port, kTuple);
  if (rec) co_return std::string();
  asio::ssl::stream<tcp::socket> stream(ex, ctx);
  auto connected = co_await bounded(
      asio::async_connect(stream.lowest_layer(), endpoints, asio::experimental::as_tuple(asio::use_awaitable)),
      kConnectLimit);
  // Not a refusal of TLS: nothing listens there, or it does not answer.
  if (!connected || *connected) co_return std::string();

  SSL* ssl = stream.native_handle();
  asio::ip::make_address(name, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, name.c_str());  // SNI for names only
    SSL_set1_host(ssl, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  }

  auto shaken = co_await bounded(stream.async_handshake(asio::ssl::stream_base::client, kTuple), kConnectLimit);
  std::string out;
  if (!shaken) {
    out = "the peer did not finish the TLS handshake";
  } else if (*shaken) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      out = "the peer's certificate does not name the host " + name;
    } else if (verdict != X509_V_OK) {
      out = "the peer's certificate is not trusted (" + std::string(X509_verify_cert_error_string(verdict)) + ")";
    } else {
      out = refusal_of(*shaken);
    }
  } else {
    char byte;
    auto read = co_await bounded(stream.async_read_some(asio::buffer(&byte, 1), kTuple), kVerdictLimit);
    if (read && *read) {
      out = refusal_of(*read);
      // A gRPC peer answers an accepted handshake at once; one that closes instead has refused what it saw last,
      // this node's certificate (it does not always send the alert that would say so).
      if (out.rfind("the peer closed", 0) == 0)
        out = "the peer refused this node's certificate (it closed the connection after the handshake)";
    }
  }
  stream.lowest_layer().close(ec);
  co_return out;
}

}  // namespace

rt::Task<std::string> tls_refusal(std::string host, std::string port, rpc::TlsIdentity tls) {
  auto op = rt::on_own_strand(probe_refusal(std::move(host), std::move(port), std::move(tls)));
  co_return co_await std::move(op);
}

}  // namespace drovik::peer
