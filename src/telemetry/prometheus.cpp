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

std::mutex g_limits_mu;
PrometheusLimits g_limits;

// Closes the socket when the deadline passes; runs on the connection's strand, as the connection does.
void arm(asio::steady_timer& timer, std::chrono::milliseconds after, const std::shared_ptr<tcp::socket>& sock) {
  timer.expires_after(after);
  timer.async_wait([sock](asio::error_code ec) {
    if (ec) return;  // cancelled or moved on: the connection got that far in time
    asio::error_code ignored;
    sock->close(ignored);
  });
}

// One connection, on a strand of its own: the deadline timer and the reads and writes never run at once.
rt::Task<void> serve_connection(std::shared_ptr<tcp::socket> sock, PrometheusLimits limits,
                                std::shared_ptr<std::atomic<std::size_t>> open) {
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> open;
    ~Release() { open->fetch_sub(1, std::memory_order_acq_rel); }
  } release{std::move(open)};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  struct Stop {
    asio::steady_timer& timer;
    std::shared_ptr<tcp::socket> sock;
    ~Stop() {
      timer.cancel();
      asio::error_code ignored;
      sock->close(ignored);
    }
  } stop{timer, sock};
  arm(timer, limits.head_timeout, sock);
  std::string buf;
  char chunk[2048];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > kMaxRequestHead) co_return;
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return;
    buf.append(chunk, n);
  }
  arm(timer, limits.write_timeout, sock);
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
  auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(reply), kTuple);
  if (ec) co_return;
  asio::error_code ignored;
  sock->shutdown(tcp::socket::shutdown_both, ignored);
}

rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, rt::Runtime* runtime) {
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    const PrometheusLimits limits = prometheus_limits();
    if (open->fetch_add(1, std::memory_order_acq_rel) >= limits.max_connections) {
      open->fetch_sub(1, std::memory_order_acq_rel);
      asio::error_code ignored;
      sock.close(ignored);  // over the bound: shed at once rather than hold a descriptor for it
      continue;
    }
    auto strand = asio::make_strand(runtime->executor());
    auto owned = std::make_shared<tcp::socket>(std::move(sock));
    asio::co_spawn(strand, serve_connection(std::move(owned), limits, open), [](std::exception_ptr e) {
      if (e) rt::detail::report_task_exception("prometheus connection", e);
    });
  }
}

std::mutex g_mu;
bool g_installed = false;

}  // namespace

void set_prometheus_limits(PrometheusLimits limits) {
  std::lock_guard lk(g_limits_mu);
  g_limits = limits;
}

PrometheusLimits prometheus_limits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}

drovik::Result<PrometheusListener, std::string> start_prometheus(rt::Runtime& runtime, const std::string& host,
                                                                 std::uint16_t port) {
  std::lock_guard lk(g_mu);
  // The listener is made first, as the exporter does: a second call on a port that is already bound (its own
  // included) fails on the bind, any other on the recorder that is already installed.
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
  if (g_installed) {
    acceptor->close(ec);  // nothing was served on it
    return drovik::unexpected(std::string(kRecorderInstalledText));
  }
  const std::uint16_t bound = acceptor->local_endpoint().port();
  runtime.spawn(accept_loop(std::move(acceptor), &runtime));
  g_installed = true;
  return PrometheusListener{bound};
}

}  // namespace drovik::telemetry
