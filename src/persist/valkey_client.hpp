// A small Valkey/Redis protocol (RESP2) client on Asio: URL parsing, one connection that
// reconnects on the next command after a failure, and a bounded reply reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::persist {

struct ValkeyUrl {
  enum class Transport : uint8_t { Tcp, Unix };
  Transport transport = Transport::Tcp;
  bool tls = false;         // rediss / valkeys: TLS with certificate and host name checks
  std::string host;         // Tcp
  uint16_t port = 6379;     // Tcp
  std::string socket_path;  // Unix
  std::optional<std::string> username;
  std::optional<std::string> password;
  int64_t db = 0;
  // Bounds establishing the connection (TCP connect and TLS handshake, each).
  std::chrono::milliseconds connect_timeout{5000};
};

// Schemes redis/valkey (TCP), rediss/valkeys (TCP with TLS) and redis+unix/valkey+unix/unix
// (socket path). Messages never repeat the URL (it may carry a password).
// TLS checks the server's certificate against the system's trusted certificates (OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) and its name against the host.
drovik::Result<ValkeyUrl, std::string> parse_valkey_url(std::string_view url);

struct RespReply {
  enum class Kind : uint8_t { Simple, Error, Integer, Bulk, Nil, Array };
  Kind kind = Kind::Nil;
  std::string str;  // Simple, Error, Bulk
  int64_t integer = 0;
  std::vector<RespReply> elements;
};

// Reader limits: replies nest at most this deep, bulk strings are at most this long.
inline constexpr std::size_t kMaxRespDepth = 8;
inline constexpr int64_t kMaxRespBulk = int64_t{512} * 1024 * 1024;

enum class RespParse : uint8_t { Done, Incomplete, Invalid };
// Parses one reply from the front of `buf`; on Done, `used` is its length. On Invalid, `error`
// describes the fault.
RespParse parse_resp(std::string_view buf, RespReply& out, std::size_t& used, std::string& error);
std::string encode_command(const std::vector<std::string>& args);

// One connection, shared by every copy of the handle. Commands run one at a time in call order;
// a command that meets a broken connection fails, and the next one connects afresh.
class ValkeyConnection : public std::enable_shared_from_this<ValkeyConnection> {
 public:
  // Connects (and authenticates / selects the database) before returning.
  static rt::Task<drovik::Result<std::shared_ptr<ValkeyConnection>, std::string>> connect(ValkeyUrl url);

  // Sends one command and returns its reply; a server error reply is returned as the error.
  rt::Task<drovik::Result<RespReply, std::string>> command(std::vector<std::string> args);

  ValkeyConnection(ValkeyUrl url, asio::any_io_executor ex);

 private:
  rt::Task<drovik::Result<void, std::string>> open_locked();
  rt::Task<drovik::Result<RespReply, std::string>> roundtrip_locked(const std::vector<std::string>& args);
  void close_locked();

  ValkeyUrl url_;
  asio::any_io_executor ex_;
  rt::Semaphore turn_{1};
  using Socket = asio::generic::stream_protocol::socket;
  std::optional<Socket> sock_;                       // plain connection
  std::unique_ptr<asio::ssl::stream<Socket>> tls_;   // TLS connection (owns its socket)
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  std::string rbuf_;
};

}  // namespace drovik::persist
