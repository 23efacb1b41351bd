#include "persist/valkey_client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>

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

constexpr std::string_view kBadUrl = "Redis URL did not parse";

// Reads "db", "password"/"pass" and "username"/"user" from a query string.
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
    }
  }
  return true;
}

}  // namespace

drovik::Result<ValkeyUrl, std::string> parse_valkey_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return drovik::unexpected(std::string(kBadUrl));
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
    if (!path || path->empty() || (*path)[0] != '/') return drovik::unexpected(std::string(kBadUrl));
    u.socket_path = *path;
    if (q != std::string_view::npos && !apply_query(rest.substr(q + 1), u))
      return drovik::unexpected(std::string(kBadUrl));
    return u;
  }
  if (scheme != "redis" && scheme != "valkey") return drovik::unexpected(std::string(kBadUrl));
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
    if (!user) return drovik::unexpected(std::string(kBadUrl));
    if (!user->empty()) u.username = *user;
    if (colon != std::string_view::npos) {
      auto pass = percent_decode(info.substr(colon + 1));
      if (!pass) return drovik::unexpected(std::string(kBadUrl));
      u.password = *pass;
    }
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return drovik::unexpected(std::string(kBadUrl));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return drovik::unexpected(std::string(kBadUrl));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return drovik::unexpected(std::string(kBadUrl));
  u.host = std::string(host);
  if (!port.empty() && (!parse_int(port, u.port) || u.port == 0)) return drovik::unexpected(std::string(kBadUrl));
  if (!path.empty() && (!parse_int(path, u.db) || u.db < 0)) return drovik::unexpected(std::string(kBadUrl));
  if (!apply_query(query, u)) return drovik::unexpected(std::string(kBadUrl));
  return u;
}

// ---------------------------------------------------------------------------------------------
// RESP2

namespace {

RespParse parse_at(std::string_view buf, size_t& pos, RespReply& out, size_t depth, std::string& error) {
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
      out.str.assign(line);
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
      out.str.assign(buf.substr(next, n));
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
        auto r = parse_at(buf, p, e, depth + 1, error);
        if (r != RespParse::Done) return r;
        out.elements.push_back(std::move(e));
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
  auto r = parse_at(buf, pos, out, 0, error);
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

ValkeyConnection::ValkeyConnection(ValkeyUrl url, asio::any_io_executor ex) : url_(std::move(url)), ex_(std::move(ex)) {}

void ValkeyConnection::close_locked() {
  std::error_code ec;
  if (sock_) {
    sock_->close(ec);
    sock_.reset();
  }
  if (tls_) {
    tls_->lowest_layer().close(ec);
    tls_.reset();
  }
  rbuf_.clear();
}

namespace {
std::string tls_error_text(const std::error_code& ec) {
  std::string m = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // Add the certificate check's own reason when there is one.
    return "TLS handshake failed: " + m;
  }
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
}  // namespace

rt::Task<drovik::Result<void, std::string>> ValkeyConnection::open_locked() {
  close_locked();
  std::error_code last = asio::error::host_not_found;
  if (url_.transport == ValkeyUrl::Transport::Unix) {
    if (url_.tls) co_return drovik::unexpected(std::string("TLS over a Unix socket is not supported"));
    asio::local::stream_protocol::endpoint lep(url_.socket_path);
    asio::generic::stream_protocol::endpoint ep(lep);
    Socket s(ex_);
    auto [ec] = co_await s.async_connect(ep, kTuple);
    if (ec) co_return drovik::unexpected(ec.message());
    sock_.emplace(std::move(s));
  } else {
    asio::ip::tcp::resolver resolver(ex_);
    auto [rec, results] = co_await resolver.async_resolve(url_.host, std::to_string(url_.port), kTuple);
    if (rec) co_return drovik::unexpected(rec.message());
    for (const auto& entry : results) {
      asio::generic::stream_protocol::endpoint ep(entry.endpoint());
      Socket s(ex_);
      auto ec = co_await bounded(s.async_connect(ep, kTuple), url_.connect_timeout);
      if (!ec) {
        std::error_code ignored;
        s.set_option(asio::ip::tcp::no_delay(true), ignored);
        sock_.emplace(std::move(s));
        break;
      }
      last = ec;
    }
    if (!sock_) co_return drovik::unexpected(last.message());
    if (url_.tls) {
      if (!ssl_ctx_) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        std::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) co_return drovik::unexpected(tls_error_text(ec));
        ctx->set_verify_mode(asio::ssl::verify_peer);
        ssl_ctx_ = std::move(ctx);
      }
      auto tls = std::make_unique<asio::ssl::stream<Socket>>(std::move(*sock_), *ssl_ctx_);
      sock_.reset();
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
      tls_ = std::move(tls);
    }
  }
  if (url_.password) {
    std::vector<std::string> auth{"AUTH"};
    if (url_.username) auth.push_back(*url_.username);
    auth.push_back(*url_.password);
    auto r = co_await roundtrip_locked(auth);
    if (!r) {
      close_locked();
      co_return drovik::unexpected(r.error());
    }
  }
  if (url_.db != 0) {
    std::vector<std::string> sel{"SELECT", std::to_string(url_.db)};
    auto r = co_await roundtrip_locked(sel);
    if (!r) {
      close_locked();
      co_return drovik::unexpected(r.error());
    }
  }
  co_return drovik::Result<void, std::string>{};
}

rt::Task<drovik::Result<RespReply, std::string>> ValkeyConnection::roundtrip_locked(const std::vector<std::string>& args) {
  std::string req = encode_command(args);
  std::error_code wec;
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(req), kTuple);
    wec = ec;
  } else {
    auto [ec, n] = co_await asio::async_write(*sock_, asio::buffer(req), kTuple);
    wec = ec;
  }
  if (wec) {
    close_locked();
    co_return drovik::unexpected(wec.message());
  }
  std::array<char, 65536> chunk;
  for (;;) {
    RespReply reply;
    size_t used = 0;
    std::string perr;
    auto st = parse_resp(rbuf_, reply, used, perr);
    if (st == RespParse::Done) {
      rbuf_.erase(0, used);
      if (reply.kind == RespReply::Kind::Error) co_return drovik::unexpected(reply.str);
      co_return reply;
    }
    if (st == RespParse::Invalid) {
      close_locked();
      co_return drovik::unexpected(perr);
    }
    std::error_code rec;
    size_t n = 0;
    if (tls_) {
      auto [ec, got] = co_await tls_->async_read_some(asio::buffer(chunk), kTuple);
      rec = ec;
      n = got;
    } else {
      auto [ec, got] = co_await sock_->async_read_some(asio::buffer(chunk), kTuple);
      rec = ec;
      n = got;
    }
    if (rec) {
      close_locked();
      co_return drovik::unexpected(rec == asio::error::eof || rec == asio::ssl::error::stream_truncated
                                       ? std::string("connection closed by server")
                                                           : rec.message());
    }
    rbuf_.append(chunk.data(), n);
  }
}

rt::Task<drovik::Result<RespReply, std::string>> ValkeyConnection::command(std::vector<std::string> args) {
  auto self = shared_from_this();
  auto permit = co_await turn_.acquire();
  // A command cancelled half-way leaves the stream at an unknown point: the guard drops the
  // connection unless the round trip completed.
  struct Guard {
    ValkeyConnection* c;
    bool done = false;
    ~Guard() {
      if (!done) c->close_locked();
    }
  } guard{this};
  if (!sock_ && !tls_) {
    auto opened = co_await open_locked();
    if (!opened) {
      guard.done = true;
      co_return drovik::unexpected(opened.error());
    }
  }
  auto r = co_await roundtrip_locked(args);
  guard.done = true;
  co_return r;
}

rt::Task<drovik::Result<std::shared_ptr<ValkeyConnection>, std::string>> ValkeyConnection::connect(ValkeyUrl url) {
  auto conn = std::make_shared<ValkeyConnection>(std::move(url), rt::Runtime::shared().executor());
  auto permit = co_await conn->turn_.acquire();
  auto opened = co_await conn->open_locked();
  if (!opened) co_return drovik::unexpected(opened.error());
  co_return conn;
}

}  // namespace drovik::persist
