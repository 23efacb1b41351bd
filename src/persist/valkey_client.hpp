// A small Valkey/Redis protocol (RESP2) client on Asio: URL parsing, one pipelined connection
// that reconnects on the next command after a failure, a bounded wait for every reply, and a
// bounded reply reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/oneshot.hpp"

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
  // Bounds establishing the connection (TCP connect, TLS handshake, AUTH and SELECT, each).
  std::chrono::milliseconds connect_timeout{5000};
  // Bounds the wait for replies: a command fails when the server has sent nothing for this long
  // since the command was written (or since its last bytes, while earlier replies still arrive).
  std::chrono::milliseconds reply_timeout{30000};
};

// Schemes redis/valkey (TCP), rediss/valkeys (TCP with TLS) and redis+unix/valkey+unix/unix
// (socket path). Query parameters: db, password/pass, username/user, and the bounds
// connect_timeout and timeout (the reply bound) in seconds, such as timeout=0.5. Messages never
// repeat the URL (it may carry a password).
// TLS checks the server's certificate against the system's trusted certificates (OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) and its name against the host.
drovik::Result<ValkeyUrl, std::string> parse_valkey_url(std::string_view url);

struct RespReply {
  enum class Kind : uint8_t { Simple, Error, Integer, Bulk, Nil, Array };
  Kind kind = Kind::Nil;
  std::string str;  // Simple, Error, Bulk
  int64_t integer = 0;
  std::vector<RespReply> elements;
  // The connection that carried the reply (set on replies to command()): each connection that a
  // ValkeyConnection opens has the next number, from 1.
  std::uint64_t link = 0;
};

// Reader limits: replies nest at most this deep, bulk strings are at most this long.
inline constexpr std::size_t kMaxRespDepth = 8;
inline constexpr int64_t kMaxRespBulk = int64_t{512} * 1024 * 1024;

enum class RespParse : uint8_t { Done, Incomplete, Invalid };
// Parses one reply from the front of `buf`; on Done, `used` is its length. On Invalid, `error`
// describes the fault.
RespParse parse_resp(std::string_view buf, RespReply& out, std::size_t& used, std::string& error);
std::string encode_command(const std::vector<std::string>& args);
// Whether the failure of a command that changes data says it was written before the connection failed, so that the
// server may have carried it out.
bool may_have_run(std::string_view error);

// One connection, shared by every copy of the handle, and pipelined: a command is queued when
// command() is called, so commands go out in the order of the calls, each written without waiting
// for the replies of those before it; replies are matched to commands in order. A command fails
// when its reply does not come within the reply bound (the connection is then dropped, failing
// every command still waiting on it); a command that meets a broken connection fails, and the
// next one connects afresh. The connection closes when the last handle and the last waiting
// command are gone.
class ValkeyConnection : public std::enable_shared_from_this<ValkeyConnection> {
 public:
  using Reply = drovik::Result<RespReply, std::string>;

  // Connects (and authenticates / selects the database) before returning.
  static rt::Task<drovik::Result<std::shared_ptr<ValkeyConnection>, std::string>> connect(ValkeyUrl url);

  // Queues one command now and returns the wait for its reply; a server error reply is returned
  // as the error. A command whose wait is dropped before it is written is not sent.
  rt::Task<Reply> command(std::vector<std::string> args);
  // As command(), sent only on the connection numbered `link` (RespReply::link of an earlier reply): when that
  // connection is gone by the time the command would be written, the command fails unsent. Commands that
  // belong together (a scan's pages, a watched transaction) thus never reach a server other than the one
  // that answered the first of them.
  rt::Task<Reply> command_on(std::uint64_t link, std::vector<std::string> args);

  ValkeyConnection(ValkeyUrl url, asio::any_io_executor ex);
  ~ValkeyConnection();
  ValkeyConnection(const ValkeyConnection&) = delete;
  ValkeyConnection& operator=(const ValkeyConnection&) = delete;

  struct Link;

 private:
  struct Queued {
    std::string bytes;
    rt::OneShotSender<Reply> tx;
    std::uint64_t only_link = 0;  // 0: any connection
    std::string effect;           // the command's name when it changes data on the server
  };
  rt::Task<Reply> queue(std::vector<std::string> args, std::uint64_t only_link);

  rt::Task<drovik::Result<std::shared_ptr<Link>, std::string>> open_link();
  rt::Task<drovik::Result<void, std::string>> first_open();
  void install(std::shared_ptr<Link> link);
  static rt::Task<void> writer(std::shared_ptr<ValkeyConnection> self);

  ValkeyUrl url_;
  asio::strand<asio::any_io_executor> strand_;  // every use of the transport runs here
  std::mutex mu_;
  std::deque<Queued> queue_;  // commands not yet written (mu_)
  bool writing_ = false;      // a writer is running (mu_)
  std::shared_ptr<Link> link_;                    // strand only
  std::uint64_t links_opened_ = 0;                // strand only
  std::unique_ptr<asio::ssl::context> ssl_ctx_;   // strand only
};

}  // namespace drovik::persist
