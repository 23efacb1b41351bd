#include "persist/valkey_client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "runtime/await_on.hpp"
#include "runtime/util.hpp"

namespace drovik::persist {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int v = 0;
    auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

template <class T>
bool parse_int(std::string_view s, T& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The client's URL errors: a description, " - " and the kind of fault, as every client error reads.
std::string url_error(std::string_view description) {
  return std::string(description) + " - InvalidClientConfig";
}
constexpr std::string_view kBadUrl = "Redis URL did not parse";
constexpr std::string_view kForeignScheme = "URL provided is not a redis URL";
constexpr std::string_view kNoHost = "Missing hostname";
constexpr std::string_view kNoPath = "Missing path";
constexpr std::string_view kBadDb = "Invalid database number";

// A bound given in seconds ("0.25", "30"): more than 0, at most about 115 days.
bool parse_seconds(std::string_view s, std::chrono::milliseconds& out) {
  double v = 0;
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !(v > 0) || v > 1e7) return false;
  out = std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(v * 1000))));
  return true;
}

// Reads "db", "password"/"pass", "username"/"user", "timeout" and "connect_timeout" from a query string.
bool apply_query(std::string_view q, ValkeyUrl& u) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    auto v = percent_decode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
    if (!v) return false;
    if (k == "db") {
      if (!parse_int(*v, u.db) || u.db < 0) return false;
    } else if (k == "password" || k == "pass") {
      u.password = *v;
    } else if (k == "username" || k == "user") {
      u.username = *v;
    } else if (k == "timeout") {
      if (!parse_seconds(*v, u.reply_timeout)) return false;
    } else if (k == "connect_timeout") {
      if (!parse_seconds(*v, u.connect_timeout)) return false;
    }
  }
  return true;
}

}  // namespace

drovik::Result<ValkeyUrl, std::string> parse_valkey_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return drovik::unexpected(url_error(kBadUrl));
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  ValkeyUrl u;
  if (scheme == "rediss" || scheme == "valkeys") {
    u.tls = true;
    scheme = "redis";
  }
  if (scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix") {
    u.transport = ValkeyUrl::Transport::Unix;
    auto q = rest.find('?');
    auto path = percent_decode(rest.substr(0, q));
    if (!path) return drovik::unexpected(url_error(kBadUrl));
    if (path->empty() || (*path)[0] != '/') return drovik::unexpected(url_error(kNoPath));
    u.socket_path = *path;
    if (q != std::string_view::npos && !apply_query(rest.substr(q + 1), u))
      return drovik::unexpected(url_error(kBadUrl));
    return u;
  }
  if (scheme != "redis" && scheme != "valkey") return drovik::unexpected(url_error(kForeignScheme));
  auto q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  rest = rest.substr(0, q);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    auto user = percent_decode(info.substr(0, colon));
    if (!user) return drovik::unexpected(url_error(kBadUrl));
    if (!user->empty()) u.username = *user;
    if (colon != std::string_view::npos) {
      auto pass = percent_decode(info.substr(colon + 1));
      if (!pass) return drovik::unexpected(url_error(kBadUrl));
      u.password = *pass;
    }
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return drovik::unexpected(url_error(kBadUrl));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return drovik::unexpected(url_error(kBadUrl));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return drovik::unexpected(url_error(kNoHost));
  u.host = std::string(host);
  if (!port.empty() && (!parse_int(port, u.port) || u.port == 0)) return drovik::unexpected(url_error(kBadUrl));
  if (!path.empty() && (!parse_int(path, u.db) || u.db < 0)) return drovik::unexpected(url_error(kBadDb));
  if (!apply_query(query, u)) return drovik::unexpected(url_error(kBadUrl));
  return u;
}

// ---------------------------------------------------------------------------------------------
// RESP2

namespace {

// With `build` false only checks that a whole reply is there (nothing is copied out), so that a long reply arriving
// in many reads is looked through once per read, not copied out again each time.
RespParse parse_at(std::string_view buf, size_t& pos, RespReply& out, size_t depth, std::string& error, bool build) {
  if (pos >= buf.size()) return RespParse::Incomplete;
  auto eol = buf.find("\r\n", pos + 1);
  if (eol == std::string_view::npos) {
    if (buf.size() - pos > 64 * 1024) {
      error = "reply line too long";
      return RespParse::Invalid;
    }
    return RespParse::Incomplete;
  }
  char type = buf[pos];
  std::string_view line = buf.substr(pos + 1, eol - pos - 1);
  size_t next = eol + 2;
  switch (type) {
    case '+':
    case '-':
      out.kind = type == '+' ? RespReply::Kind::Simple : RespReply::Kind::Error;
      if (build) out.str.assign(line);
      pos = next;
      return RespParse::Done;
    case ':':
      if (!parse_int(line, out.integer)) break;
      out.kind = RespReply::Kind::Integer;
      pos = next;
      return RespParse::Done;
    case '$': {
      int64_t len = 0;
      if (!parse_int(line, len) || len < -1 || len > kMaxRespBulk) break;
      if (len == -1) {
        out.kind = RespReply::Kind::Nil;
        pos = next;
        return RespParse::Done;
      }
      size_t n = static_cast<size_t>(len);
      if (buf.size() - next < n + 2) return RespParse::Incomplete;
      if (buf.substr(next + n, 2) != "\r\n") break;
      out.kind = RespReply::Kind::Bulk;
      if (build) out.str.assign(buf.substr(next, n));
      pos = next + n + 2;
      return RespParse::Done;
    }
    case '*': {
      int64_t count = 0;
      if (!parse_int(line, count) || count < -1) break;
      if (count == -1) {
        out.kind = RespReply::Kind::Nil;
        pos = next;
        return RespParse::Done;
      }
      if (depth + 1 > kMaxRespDepth) {
        error = "reply nested too deeply";
        return RespParse::Invalid;
      }
      // Every element takes at least three bytes; a count beyond what can still arrive in a
      // bounded reply is refused rather than reserved.
      if (count > kMaxRespBulk / 3) break;
      out.kind = RespReply::Kind::Array;
      out.elements.clear();
      size_t p = next;
      for (int64_t i = 0; i < count; ++i) {
        RespReply e;
        auto r = parse_at(buf, p, e, depth + 1, error, build);
        if (r != RespParse::Done) return r;
        if (build) out.elements.push_back(std::move(e));
      }
      pos = p;
      return RespParse::Done;
    }
    default:
      break;
  }
  if (error.empty()) error = "invalid reply from server";
  return RespParse::Invalid;
}

}  // namespace

RespParse parse_resp(std::string_view buf, RespReply& out, size_t& used, std::string& error) {
  size_t pos = 0;
  out = RespReply{};
  auto r = parse_at(buf, pos, out, 0, error, false);
  if (r != RespParse::Done) return r;
  pos = 0;
  out = RespReply{};
  r = parse_at(buf, pos, out, 0, error, true);
  if (r == RespParse::Done) used = pos;
  return r;
}

std::string encode_command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Connection

using Clock = std::chrono::steady_clock;
using Reply = ValkeyConnection::Reply;

namespace {
// Commands that change nothing on the server. The failure of any other command that was written but got no reply
// says that the server may have carried it out: a save that timed out may have been stored all the same.
constexpr std::string_view kMayHaveRun = " was sent: the server may have carried it out)";

bool changes_nothing(std::string_view name) {
  static constexpr std::string_view kReads[] = {"GET",  "MGET", "SCAN", "SMEMBERS", "SCARD", "SUNION", "EXISTS", "TTL",
                                                "PTTL", "TYPE", "STRLEN", "PING", "ECHO", "WATCH", "UNWATCH", "MULTI",
                                                "DISCARD", "AUTH", "SELECT"};
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(std::begin(kReads), std::end(kReads), upper) != std::end(kReads);
}
}  // namespace

bool may_have_run(std::string_view error) { return error.ends_with(kMayHaveRun); }

// One established transport with the replies awaited on it, oldest first. Used only on the
// connection's strand; the reader and the reply watchdog keep it alive, the connection does not
// depend on it.
struct ValkeyConnection::Link {
  using Socket = asio::generic::stream_protocol::socket;
  struct Awaiting {
    rt::OneShotSender<Reply> tx;
    Clock::time_point since;  // when the write that carried the command ended
    std::uint64_t batch = 0;  // the write that carries it
    std::string effect;       // the name of a command that changes data (empty for one that changes nothing)
  };

  std::optional<Socket> sock;                      // plain connection
  std::unique_ptr<asio::ssl::stream<Socket>> tls;  // TLS connection (owns its socket)
  std::deque<Awaiting> awaiting;
  std::uint64_t id = 0;  // the connection's number
  std::string rbuf;
  Clock::time_point last_rx{};
  Clock::time_point last_tx{};    // when the write in progress last got bytes out
  std::uint64_t batches = 0;      // writes started
  std::uint64_t writing = 0;      // the write in progress (0: none)
  std::chrono::milliseconds reply_timeout{};
  bool closed = false;
  bool watched = false;        // a watchdog is running
  bool write_failed = false;   // a write failed: nothing more is written here, the reader takes what is left

  void close() {
    closed = true;
    std::error_code ec;
    if (sock) sock->close(ec);
    if (tls) tls->lowest_layer().close(ec);
  }
  // Closes the transport and fails every command still waiting on it. Each was written (or being written), so a
  // command that changes data may have been carried out, and its error says so.
  void fail_all(const std::string& msg) {
    close();
    std::deque<Awaiting> failed;
    failed.swap(awaiting);
    for (auto& a : failed) {
      if (a.effect.empty())
        a.tx.send(drovik::unexpected(msg));
      else
        a.tx.send(drovik::unexpected(msg + " (the " + a.effect + std::string(kMayHaveRun)));
    }
  }

  // Writes in pieces, noting the progress: a long command (a large value, a slow link) counts as waiting for its
  // reply only from the end of its write, while a server that stops taking bytes still meets the reply bound.
  rt::Task<std::error_code> write(const std::string& data) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(kPiece, data.size() - at);
      auto piece = asio::buffer(data.data() + at, n);
      std::error_code ec;
      if (tls) {
        auto [e, written] = co_await asio::async_write(*tls, piece, kTuple);
        ec = e;
      } else {
        auto [e, written] = co_await asio::async_write(*sock, piece, kTuple);
        ec = e;
      }
      if (ec) co_return ec;
      at += n;
      last_tx = Clock::now();
    }
    co_return std::error_code{};
  }
  rt::Task<std::tuple<std::error_code, size_t>> read_some(asio::mutable_buffer buf) {
    if (tls) co_return co_await tls->async_read_some(buf, kTuple);
    co_return co_await sock->async_read_some(buf, kTuple);
  }
};

namespace {

std::string tls_error_text(const std::error_code& ec) {
  std::string m = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) return "TLS handshake failed: " + m;
  return m;
}

// Waits for an operation, cancelling it (through its cancellation slot) when the time is up.
rt::Task<std::error_code> bounded(asio::awaitable<std::tuple<std::error_code>> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto which = co_await (std::move(op) || timer.async_wait(kTuple));
  if (which.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(which));
}

std::string read_error_text(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? std::string("connection closed by server")
                                                                             : ec.message();
}

void spawn_on(const asio::strand<asio::any_io_executor>& strand, rt::Task<void> t, std::string_view what) {
  asio::co_spawn(strand, std::move(t), [what](std::exception_ptr e) {
    if (e) rt::detail::report_task_exception(what, e);
  });
}

// Follows one reply as its bytes arrive, from read to read, so that a reply of many elements is looked through once
// in all rather than from its start after every read. It only tells whether the reply is whole: anything it does
// not follow (a malformed or oversized part) counts as whole, and the parser then says what is wrong with it.
class ReplyScan {
 public:
  // Whether `buf`, which starts with the reply and holds the bytes seen before and more, holds all of it.
  bool whole(std::string_view buf) {
    while (at_ < buf.size()) {
      const auto eol = buf.find("\r\n", at_ + 1);
      if (eol == std::string_view::npos) return buf.size() - at_ > 64 * 1024;
      const char type = buf[at_];
      const std::string_view line = buf.substr(at_ + 1, eol - at_ - 1);
      std::size_t next = eol + 2;
      int64_t n = 0;
      if (type == '$') {
        if (!parse_int(line, n) || n < -1 || n > kMaxRespBulk) return true;
        if (n >= 0) {
          if (buf.size() - next < static_cast<std::size_t>(n) + 2) return false;
          if (buf.substr(next + static_cast<std::size_t>(n), 2) != "\r\n") return true;
          next += static_cast<std::size_t>(n) + 2;
        }
      } else if (type == '*') {
        if (!parse_int(line, n) || n < -1 || n > kMaxRespBulk / 3 || open_.size() + 1 > kMaxRespDepth) return true;
        if (n > 0) {
          open_.push_back(n);
          at_ = next;
          continue;
        }
      } else if ((type != '+' && type != '-' && type != ':') || (type == ':' && !parse_int(line, n))) {
        return true;
      }
      at_ = next;
      // A value is complete: it counts towards the arrays that hold it.
      while (!open_.empty() && --open_.back() == 0) open_.pop_back();
      if (open_.empty()) return true;
    }
    return false;
  }

 private:
  std::size_t at_ = 0;          // where the next part not yet looked at begins
  std::vector<int64_t> open_;   // the elements still to come of each array being read, outermost first
};

// Reads replies and hands each to the oldest waiting command, until the transport fails or closes.
rt::Task<void> read_replies(std::shared_ptr<ValkeyConnection::Link> link) {
  auto chunk = std::make_unique<std::array<char, 65536>>();
  ReplyScan scan;  // of the reply at the front of the buffer
  for (;;) {
    size_t pos = 0;
    for (;;) {
      RespReply reply;
      size_t used = 0;
      std::string perr;
      if (!scan.whole(std::string_view(link->rbuf).substr(pos))) break;
      scan = ReplyScan{};
      auto st = parse_resp(std::string_view(link->rbuf).substr(pos), reply, used, perr);
      if (st == RespParse::Incomplete) break;
      if (st == RespParse::Invalid) {
        link->fail_all(perr);
        co_return;
      }
      pos += used;
      if (link->awaiting.empty()) {
        link->fail_all("reply from server without a command");
        co_return;
      }
      auto tx = std::move(link->awaiting.front().tx);
      link->awaiting.pop_front();
      if (reply.kind == RespReply::Kind::Error) {
        tx.send(drovik::unexpected(std::move(reply.str)));
      } else {
        reply.link = link->id;
        tx.send(std::move(reply));
      }
    }
    link->rbuf.erase(0, pos);
    if (link->closed) co_return;
    auto [ec, n] = co_await link->read_some(asio::buffer(*chunk));
    if (ec) {
      // A read ended by our own close has no one to tell: its text is not made (the close may come from a
      // handle released while the process exits, after the error categories are gone).
      if (link->closed && link->awaiting.empty()) co_return;
      link->fail_all(read_error_text(ec));
      co_return;
    }
    link->last_rx = Clock::now();
    link->rbuf.append(chunk->data(), n);
  }
}

// Fails everything waiting on the link, and drops the link, once the server has sent nothing for the
// reply bound since the oldest waiting command was written (or since its last bytes, if later).
rt::Task<void> watch_replies(std::shared_ptr<ValkeyConnection::Link> link) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (link->closed || link->awaiting.empty()) {
      link->watched = false;
      co_return;
    }
    const auto& front = link->awaiting.front();
    const auto sent = front.batch == link->writing ? link->last_tx : front.since;
    auto deadline = std::max(sent, link->last_rx) + link->reply_timeout;
    if (Clock::now() >= deadline) {
      link->watched = false;
      link->fail_all("no reply from the server within " + rt::format_duration(link->reply_timeout));
      co_return;
    }
    timer.expires_at(deadline);
    co_await timer.async_wait(kTuple);
  }
}

// One command and its reply on a link that has no reader yet (while the connection is set up).
rt::Task<Reply> direct_roundtrip(std::shared_ptr<ValkeyConnection::Link> link, std::string req) {
  if (auto ec = co_await link->write(req)) co_return drovik::unexpected(ec.message());
  std::array<char, 4096> chunk;
  for (;;) {
    RespReply reply;
    size_t used = 0;
    std::string perr;
    auto st = parse_resp(link->rbuf, reply, used, perr);
    if (st == RespParse::Done) {
      link->rbuf.erase(0, used);
      if (reply.kind == RespReply::Kind::Error) co_return drovik::unexpected(reply.str);
      co_return reply;
    }
    if (st == RespParse::Invalid) co_return drovik::unexpected(perr);
    auto [ec, n] = co_await link->read_some(asio::buffer(chunk));
    if (ec) co_return drovik::unexpected(read_error_text(ec));
    link->rbuf.append(chunk.data(), n);
  }
}

rt::Task<Reply> bounded_roundtrip(std::shared_ptr<ValkeyConnection::Link> link, std::string req,
                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto which = co_await (direct_roundtrip(link, std::move(req)) || timer.async_wait(kTuple));
  if (which.index() == 1) co_return drovik::unexpected("no reply from the server within " + rt::format_duration(limit));
  co_return std::move(std::get<0>(which));
}

rt::Task<Reply> refused(std::string why) { co_return drovik::unexpected(std::move(why)); }

// How long a link whose write failed is read on for what the server sent before it went away.
constexpr auto kReadAfterWriteFailure = std::chrono::milliseconds(500);

rt::Task<void> drop_after_write_failure(std::shared_ptr<ValkeyConnection::Link> link, std::string msg) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kReadAfterWriteFailure);
  co_await timer.async_wait(kTuple);
  if (!link->closed) link->fail_all(msg);
}

rt::Task<Reply> await_reply(std::shared_ptr<ValkeyConnection> keep, rt::OneShotReceiver<Reply> rx) {
  auto got = co_await rx.recv();
  if (!got) co_return drovik::unexpected(std::string("connection closed"));
  co_return std::move(*got);
}

}  // namespace

ValkeyConnection::ValkeyConnection(ValkeyUrl url, asio::any_io_executor ex)
    : url_(std::move(url)), strand_(asio::make_strand(std::move(ex))) {}

ValkeyConnection::~ValkeyConnection() {
  // Nothing else uses the link now but its reader and watchdog, on the strand.
  if (link_) asio::post(strand_, [link = std::move(link_)] { link->close(); });
}

rt::Task<drovik::Result<std::shared_ptr<ValkeyConnection::Link>, std::string>> ValkeyConnection::open_link() {
  auto link = std::make_shared<Link>();
  link->reply_timeout = url_.reply_timeout;
  using Socket = Link::Socket;
  std::error_code last = asio::error::host_not_found;
  if (url_.transport == ValkeyUrl::Transport::Unix) {
    if (url_.tls) co_return drovik::unexpected(std::string("TLS over a Unix socket is not supported"));
    // A path longer than a socket address holds is refused by the endpoint with an exception: it is this
    // connection's failure, with the system's text. The system reads the path up to its first NUL byte: one
    // holding a NUL would connect to another socket.
    std::optional<asio::local::stream_protocol::endpoint> lep;
    std::string bad_path = "file name contained an unexpected NUL byte";
    if (url_.socket_path.find('\0') == std::string::npos) {
      try {
        lep.emplace(url_.socket_path);
      } catch (const std::system_error& e) {
        bad_path = e.code().message();
      }
    }
    if (!lep) co_return drovik::unexpected(std::move(bad_path));
    asio::generic::stream_protocol::endpoint ep(*lep);
    Socket s(strand_);
    auto ec = co_await bounded(s.async_connect(ep, kTuple), url_.connect_timeout);
    if (ec) co_return drovik::unexpected(ec.message());
    link->sock.emplace(std::move(s));
  } else {
    asio::ip::tcp::resolver resolver(strand_);
    auto [rec, results] = co_await resolver.async_resolve(url_.host, std::to_string(url_.port), kTuple);
    if (rec) co_return drovik::unexpected(rec.message());
    for (const auto& entry : results) {
      asio::generic::stream_protocol::endpoint ep(entry.endpoint());
      Socket s(strand_);
      auto ec = co_await bounded(s.async_connect(ep, kTuple), url_.connect_timeout);
      if (!ec) {
        std::error_code ignored;
        s.set_option(asio::ip::tcp::no_delay(true), ignored);
        link->sock.emplace(std::move(s));
        break;
      }
      last = ec;
    }
    if (!link->sock) co_return drovik::unexpected(last.message());
    if (url_.tls) {
      if (!ssl_ctx_) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        std::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) co_return drovik::unexpected(tls_error_text(ec));
        ctx->set_verify_mode(asio::ssl::verify_peer);
        ssl_ctx_ = std::move(ctx);
      }
      auto tls = std::make_unique<asio::ssl::stream<Socket>>(std::move(*link->sock), *ssl_ctx_);
      link->sock.reset();
      std::error_code addr_ec;
      asio::ip::make_address(url_.host, addr_ec);
      if (addr_ec) SSL_set_tlsext_host_name(tls->native_handle(), url_.host.c_str());  // SNI for names only
      tls->set_verify_callback(asio::ssl::host_name_verification(url_.host));
      auto hec = co_await bounded(tls->async_handshake(asio::ssl::stream_base::client, kTuple), url_.connect_timeout);
      if (hec) {
        std::error_code ignored;
        tls->lowest_layer().close(ignored);
        long vr = SSL_get_verify_result(tls->native_handle());
        if (vr != X509_V_OK)
          co_return drovik::unexpected("TLS handshake failed: " + std::string(X509_verify_cert_error_string(vr)));
        co_return drovik::unexpected("TLS handshake failed: " + hec.message());
      }
      link->tls = std::move(tls);
    }
  }
  std::vector<std::vector<std::string>> setup;
  if (url_.password) {
    std::vector<std::string> auth{"AUTH"};
    if (url_.username) auth.push_back(*url_.username);
    auth.push_back(*url_.password);
    setup.push_back(std::move(auth));
  }
  if (url_.db != 0) setup.push_back({"SELECT", std::to_string(url_.db)});
  for (const auto& cmd : setup) {
    auto r = co_await bounded_roundtrip(link, encode_command(cmd), url_.connect_timeout);
    if (!r) {
      link->close();
      co_return drovik::unexpected(r.error());
    }
  }
  link->last_rx = Clock::now();
  co_return link;
}

void ValkeyConnection::install(std::shared_ptr<Link> link) {
  link->id = ++links_opened_;
  link_ = link;
  spawn_on(strand_, read_replies(std::move(link)), "valkey reply reader");
}

rt::Task<drovik::Result<void, std::string>> ValkeyConnection::first_open() {
  auto opened = co_await open_link();
  if (!opened) co_return drovik::unexpected(opened.error());
  install(std::move(*opened));
  co_return drovik::Result<void, std::string>{};
}

rt::Task<void> ValkeyConnection::writer(std::shared_ptr<ValkeyConnection> self) {
  for (;;) {
    std::deque<Queued> batch;
    {
      std::lock_guard lk(self->mu_);
      if (self->queue_.empty()) {
        self->writing_ = false;
        co_return;
      }
      batch.swap(self->queue_);
    }
    // Commands whose waits are gone are not sent, nor those bound to a connection that is gone: a new one
    // would reach a server that did not see the commands before them.
    const std::uint64_t current =
        self->link_ && !self->link_->closed && !self->link_->write_failed ? self->link_->id : 0;
    std::erase_if(batch, [current](Queued& q) {
      if (q.tx.is_closed()) return true;
      if (q.only_link == 0 || q.only_link == current) return false;
      q.tx.send(drovik::unexpected(std::string("the connection to the server was lost and opened again")));
      return true;
    });
    if (batch.empty()) continue;
    if (!self->link_ || self->link_->closed || self->link_->write_failed) {
      self->link_.reset();
      auto opened = co_await self->open_link();
      if (!opened) {
        for (auto& q : batch) q.tx.send(drovik::unexpected(opened.error()));
        continue;
      }
      self->install(std::move(*opened));
    }
    std::shared_ptr<Link> link = self->link_;
    std::string out;
    size_t total = 0;
    for (const auto& q : batch) total += q.bytes.size();
    out.reserve(total);
    const auto now = Clock::now();
    const std::uint64_t number = ++link->batches;
    link->writing = number;
    link->last_tx = now;
    for (auto& q : batch) {
      out += q.bytes;
      link->awaiting.push_back(Link::Awaiting{std::move(q.tx), now, number, std::move(q.effect)});
    }
    batch.clear();
    if (!link->watched) {
      link->watched = true;
      spawn_on(self->strand_, watch_replies(link), "valkey reply watchdog");
    }
    auto ec = co_await link->write(out);
    link->writing = 0;
    // The replies of this write are awaited from its end (those not answered yet are the last ones waiting).
    const auto ended = Clock::now();
    for (auto it = link->awaiting.rbegin(); it != link->awaiting.rend() && it->batch == number; ++it) it->since = ended;
    if (ec) {
      // The server may have answered before it closed the connection: an error reply to a command it refused
      // (a value over its bulk length limit) comes before the reset that ends the write. The reader hands out
      // what the server sent and fails the rest when the transport ends; should it not end at once, the link is
      // dropped after a moment. Later commands go on a new connection.
      link->write_failed = true;
      spawn_on(self->strand_, drop_after_write_failure(link, ec.message()), "valkey write failure");
    }
  }
}

rt::Task<Reply> ValkeyConnection::command(std::vector<std::string> args) { return queue(std::move(args), 0); }

rt::Task<Reply> ValkeyConnection::command_on(std::uint64_t link, std::vector<std::string> args) {
  return queue(std::move(args), link);
}

rt::Task<Reply> ValkeyConnection::queue(std::vector<std::string> args, std::uint64_t only_link) {
  // A string is at most 512 MiB on the server (by default it refuses a longer argument and drops the
  // connection, failing every command in flight on it), and the reply reader takes no longer value back: a
  // value that could be stored (on a server whose limit was raised) would make every read of it fail. Such a
  // command is refused here and nothing is sent.
  for (const auto& a : args) {
    if (static_cast<uint64_t>(a.size()) > static_cast<uint64_t>(kMaxRespBulk))
      return refused("value of " + std::to_string(a.size()) + " bytes is over the 512 MiB limit of one Valkey string");
  }
  auto channel = rt::oneshot_channel<Reply>();
  bool start = false;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(Queued{encode_command(args), std::move(channel.tx), only_link,
                            args.empty() || changes_nothing(args[0]) ? std::string() : args[0]});
    if (!writing_) writing_ = start = true;
  }
  auto self = shared_from_this();
  if (start) spawn_on(strand_, writer(self), "valkey command writer");
  return await_reply(std::move(self), std::move(channel.rx));
}

rt::Task<drovik::Result<std::shared_ptr<ValkeyConnection>, std::string>> ValkeyConnection::connect(ValkeyUrl url) {
  auto conn = std::make_shared<ValkeyConnection>(std::move(url), rt::Runtime::shared().executor());
  // The connection opens on its own strand; a cancellation of the caller reaches it there. (Built as a named
  // value first: a temporary inside the co_await expression is unsafe with GCC 12.)
  auto open = rt::await_on(conn->strand_, conn->first_open());
  auto opened = co_await std::move(open);
  if (!opened) co_return drovik::unexpected(opened.error());
  co_return conn;
}

}  // namespace drovik::persist
