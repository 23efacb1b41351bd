/*
 * Supplies the pieces a peer connection is configured with: the shared token and its check,
 * verified TLS files, and the parsing and classification of addresses. File contents stay PEM text
 * in the result; the OpenSSL objects parsed along the way serve only to reject unusable material
 * early. Failures of the TLS loading come back as error values naming the path, while the token
 * and address parsers answer with an empty optional. The functions share no state here, but
 * reading the token also registers it with the log masking.
 */
#include "peer/security.hpp"

#include "llm/redact.hpp"
#include "runtime/scratch_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace drovik::peer {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Gives null both when the buffer cannot be set up and when no certificate parses. The BIO reads
// `pem` in place, so the text has to outlive it; the returned certificate stands on its own.
std::unique_ptr<X509, X509Free> first_cert(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Reads a whole file; the error text is "<lead><path>: <os text>".
PeerResult<std::string> read_file(const std::string& path, const char* lead) {
  auto fail = [&](int err) { return unexpected(PeerError::tls(lead + path + ": " + std::strerror(err))); };
  // Only a regular file: a named pipe would wait for a writer, a device such as /dev/zero never end.
  int err = 0;
  int fd = rt::open_regular_file(path, err);
  // A negative descriptor with `err` still 0 means that the path opened to something other than a
  // regular file, so there is no OS text to quote.
  if (fd < 0 && err == 0) return unexpected(PeerError::tls(lead + path + ": not a regular file"));
  if (fd < 0) return fail(err);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> resolve_peer_token() {
  const char* v = std::getenv(PEER_TOKEN_ENV);
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (!rt::is_valid_utf8(s)) return std::nullopt;
  // Whoever reads the token may send it: from now on no error text, log line or span shows it.
  llm::remember_secret(s);
  return s;
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

bool authorization_matches(std::string_view authorization, std::string_view token) {
  std::string expected = bearer(token);
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  // Hashing brings both sides to 32 bytes, which CRYPTO_memcmp needs: it takes a single length for
  // both buffers.
  SHA256(reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  // This copy contains the token, so it is wiped before its memory is released.
  OPENSSL_cleanse(expected.data(), expected.size());
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

PeerResult<TlsMaterial> load_tls(TlsSide side, const std::string& cert_path, const std::string& key_path,
                                 const std::string& ca_path) {
  // The side changes only the wording of read errors; the checks are the same for both.
  const bool client = side == TlsSide::Client;
  TlsMaterial m;
  auto chain = read_file(cert_path, client ? "failed to read client cert " : "failed to read server cert ");
  if (!chain) return unexpected(chain.error());
  auto key = read_file(key_path, client ? "failed to read client key " : "failed to read server key ");
  if (!key) return unexpected(key.error());
  auto ca = read_file(ca_path, "failed to read CA cert ");
  if (!ca) return unexpected(ca.error());

  auto cert = first_cert(*chain);
  if (!cert) return unexpected(PeerError::tls("no PEM certificate in " + cert_path));
  std::unique_ptr<BIO, BioFree> kbio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr)
                                                : nullptr);
  if (!pkey) return unexpected(PeerError::tls("no PEM private key in " + key_path));
  // Only the first certificate of the file is compared, so a chain file must begin with this
  // node's own certificate, followed by any intermediates.
  if (X509_check_private_key(cert.get(), pkey.get()) != 1) {
    return unexpected(PeerError::tls("the private key in " + key_path + " does not belong to the certificate in " +
                                     cert_path));
  }
  if (!first_cert(*ca)) return unexpected(PeerError::tls("no PEM certificate in " + ca_path));
  // Moved only now: `kbio` reads the key's buffer in place, so the text had to stay put until
  // parsing was over.
  m.cert_chain_pem = std::move(*chain);
  m.private_key_pem = std::move(*key);
  m.ca_pem = std::move(*ca);
  return m;
}

std::string SocketAddr::text() const {
  if (!v6) return host + ":" + std::to_string(port);
  return "[" + host + (scope.empty() ? "" : "%" + scope) + "]:" + std::to_string(port);
}

bool SocketAddr::is_loopback() const { return host_is_loopback(host); }

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr a;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:5" the bracket closes at index 4, the colon is at 5 and the port starts at 6.
    // "[::1]" without a port is refused here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inner = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (auto pct = inner.find('%'); pct != std::string_view::npos) {
      a.scope = std::string(inner.substr(pct + 1));
      inner = inner.substr(0, pct);
      // "fe80::1%2" splits into host "fe80::1" and scope "2"; an interface name such as "%eth0" is
      // refused.
      if (a.scope.empty() || a.scope.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    }
    in6_addr addr6{};
    a.host = std::string(inner);
    if (inet_pton(AF_INET6, a.host.c_str(), &addr6) != 1) return std::nullopt;
    a.v6 = true;
  } else {
    // An IPv6 address without brackets also gets here: "::1:5" is cut into "::1" and "5", and the
    // IPv4 parse then refuses the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr addr4{};
    if (inet_pton(AF_INET, a.host.c_str(), &addr4) != 1) return std::nullopt;
  }
  // The digit check keeps out the signs and leading spaces that strtoul would accept, and five
  // digits cap the value at 99999, so the conversion cannot overflow. Port 0 passes.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long p = std::strtoul(std::string(port).c_str(), nullptr, 10);
  if (p > 65535) return std::nullopt;
  a.port = static_cast<std::uint16_t>(p);
  return a;
}

bool host_is_loopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // No name is looked up: any other name fails both address parses below and counts as not
  // loopback.
  if (host == "localhost") return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

bool has_control_chars(std::string_view s) {
  // Read as unsigned, UTF-8 bytes from 0x80 up pass; as signed chars they would be negative and
  // count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool token_fits_grpc(std::string_view token) {
  for (unsigned char c : token) {
    // Stricter than has_control_chars: bytes above 0x7E fail too, so a token with an accented
    // letter does not fit.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace drovik::peer
