#include "telemetry/prometheus.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "telemetry/metrics.hpp"

namespace drovik::telemetry {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequestHead = 16 * 1024;

rt::Task<void> serve_connection(tcp::socket sock) {
  std::string buf;
  char chunk[2048];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > kMaxRequestHead) co_return;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return;
    buf.append(chunk, n);
  }
  const auto line_end = buf.find("\r\n");
  const std::string line = buf.substr(0, line_end);
  std::string status = "200 OK", type = "text/plain; version=0.0.4; charset=utf-8", body;
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  std::string target = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  if (method != "GET" && method != "HEAD") {
    status = "405 Method Not Allowed";
    type = "text/plain";
  } else if (target != "/metrics") {
    status = "404 Not Found";
    type = "text/plain";
  } else {
    body = MetricsRegistry::global().render();
  }
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (method != "HEAD") reply += body;
  co_await asio::async_write(sock, asio::buffer(reply), kTuple);
  asio::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, rt::Runtime* runtime) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    runtime->spawn(serve_connection(std::move(sock)));
  }
}

std::mutex g_mu;
bool g_installed = false;

}  // namespace

drovik::Result<PrometheusListener, std::string> start_prometheus(rt::Runtime& runtime, const std::string& host,
                                                                 std::uint16_t port) {
  std::lock_guard lk(g_mu);
  if (g_installed) return drovik::unexpected(std::string(kRecorderInstalledText));
  asio::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return drovik::unexpected("failed to create HTTP listener: invalid address " + host + ": " + ec.message());
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.executor());
  const tcp::endpoint ep(addr, port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return drovik::unexpected("failed to create HTTP listener: " + ec.message());
  const std::uint16_t bound = acceptor->local_endpoint().port();
  runtime.spawn(accept_loop(std::move(acceptor), &runtime));
  g_installed = true;
  return PrometheusListener{bound};
}

}  // namespace drovik::telemetry
