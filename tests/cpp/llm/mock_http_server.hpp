// A small HTTP/1.1 server on 127.0.0.1 (port 0) for transport and provider tests. Each connection is
// served by its own thread with blocking Asio sockets; requests are recorded and answered by a
// handler that returns a canned reply: status, headers and a body written in pieces (optionally
// with pauses, chunked, or cut off before the end).
#pragma once

#include <asio.hpp>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace drovik::test {

// Runs a scriptable HTTP server inside the test process. An accept thread hands each connection to
// its own thread, which parses a request, records it as a MockRequest, asks the handler for a
// MockReply and writes that out, looping until the connection ends. The mutex guards the lists of
// requests, sockets and threads, while the stop flag and counters are atomic. stop() must end
// accepting before it wakes and joins the connection threads, and the destructor calls it.
struct MockRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::uint64_t connection = 0;  // which connection carried it

  // Compares names without regard to case and returns the first match, or null. The pointer refers
  // into `headers`, so it lasts only as long as the request and its header list stay unchanged.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool eq = true;
      for (std::size_t i = 0; i < n.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i]))) eq = false;
      if (eq) return &v;
    }
    return nullptr;
  }
  // Lets a test check that a header was sent exactly once, which header() cannot show because it
  // stops at the first match.
  std::size_t header_count(std::string_view name) const {
    std::size_t k = 0;
    for (const auto& [n, v] : headers) {
      std::string a = n, b(name);
      for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      k += a == b;
    }
    return k;
  }
};

// Some fields override others: `drop` discards the rest, and a set `generate` replaces `pieces`
// and forces chunked encoding, since the total length is not known when the head is written.
struct MockReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;           // body, written piece by piece
  std::chrono::milliseconds pause{0};        // before each piece after the first
  std::chrono::milliseconds head_delay{0};   // before the status line
  bool chunked = false;
  bool cut = false;                          // close the connection before the body is complete
  bool drop = false;                         // close the connection without any reply
  std::function<std::string(std::size_t)> generate;  // with `generated_pieces`: piece i, written lazily
  std::size_t generated_pieces = 0;

  static MockReply json(int status, std::string body) {
    MockReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.pieces = {std::move(body)};
    return r;
  }
  static MockReply sse(std::vector<std::string> pieces, std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    MockReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.pieces = std::move(pieces);
    r.pause = pause;
    r.chunked = true;
    return r;
  }
};

class MockHttpServer {
 public:
  using Handler = std::function<MockReply(const MockRequest&)>;

  explicit MockHttpServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The system picks the port, so it is read back here. The acceptor is already listening, so a
    // client may connect as soon as the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~MockHttpServer() { stop(); }

  void stop() {
    // Makes a second call return at once, as when the destructor follows an explicit stop().
    if (stopped_.exchange(true)) return;
    std::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // Once this thread is joined, nothing adds to sockets_ or threads_ any more, so the steps
    // below see every connection.
    if (accept_thread_.joinable()) accept_thread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard lk(mu_);
      for (auto& s : sockets_) {
        s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);  // wakes a blocked read
      }
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      // Joined outside the lock: serve() takes mu_ to record a request, so joining while holding
      // it could deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<MockRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  std::uint64_t connections_closed() const { return closed_.load(); }
  // Counts everything sent, including status lines, headers and chunk framing, not just body
  // bytes.
  std::uint64_t bytes_written() const { return written_.load(); }

  // Waits (bounded) until `pred` holds; true when it did.
  template <class P>
  static bool wait_until(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts, and a zero limit still tests once.
    return pred();
  }

 private:
  void accept_loop() {
    std::uint64_t next_id = 0;
    while (!stopped_) {
      auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
      std::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) return;
      std::lock_guard lk(mu_);
      // Checked again under the lock: a connection accepted while stop() was starting is let go
      // here instead of getting a thread.
      if (stopped_) return;
      sockets_.push_back(sock);
      // Ids start at 1, so the default 0 in MockRequest never names a served connection.
      const std::uint64_t id = ++next_id;
      threads_.emplace_back([this, sock, id] { serve(sock, id); });
    }
  }

  // Writes in slices of at most 65536 bytes and adds to written_ after each, so a test can follow
  // progress while a large body is still going out. An error already in `ec` means nothing is
  // written.
  void write_all(asio::ip::tcp::socket& s, std::string_view data, std::error_code& ec) {
    std::size_t off = 0;
    while (off < data.size() && !ec) {
      const std::size_t n = s.write_some(asio::buffer(data.data() + off, std::min<std::size_t>(data.size() - off, 65536)), ec);
      off += n;
      written_ += n;
    }
  }

  void serve(std::shared_ptr<asio::ip::tcp::socket> sock, std::uint64_t id) {
    // Lives across requests: bytes read beyond one request stay here and begin the next one on the
    // same connection.
    std::string buf;
    std::error_code ec;
    while (!ec && !stopped_) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[8192];
        std::size_t n = sock->read_some(asio::buffer(tmp), ec);
        if (ec) break;
        buf.append(tmp, n);
      }
      // The break above leaves only the read loop; this one ends the connection.
      if (ec) break;
      MockRequest req;
      req.connection = id;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The target lies between the first and last space. In "GET /a HTTP/1.1" these are at 3 and
      // 6, so the target is the 2 characters from index 4.
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      std::size_t content_length = 0;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto c = line.find(':');
        if (c == std::string::npos) continue;
        std::string name = line.substr(0, c), value = line.substr(c + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(name, value);
        std::string lname = name;
        // Only this copy is lowered; the recorded name keeps the case the client sent.
        for (auto& ch : lname) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lname == "content-length") content_length = std::stoul(value);
      }
      // The body length comes from Content-Length alone; without that header the body is empty.
      while (buf.size() < content_length) {
        char tmp[8192];
        std::size_t n = sock->read_some(asio::buffer(tmp), ec);
        if (ec) break;
        buf.append(tmp, n);
      }
      if (ec) break;
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      {
        // Recorded before the handler runs, so request_count() inside the handler includes the
        // current request. The lock is released first, or that call would deadlock.
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      // Runs on the connection's thread, so handlers for different connections can overlap and
      // must guard state they share.
      MockReply reply = handler_(req);
      if (reply.drop) {
        sock->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        break;
      }
      if (reply.head_delay.count() > 0) std::this_thread::sleep_for(reply.head_delay);
      // Covers the full pieces even when `cut` is set, so the client is promised more than it
      // receives.
      std::size_t total = 0;
      for (const auto& p : reply.pieces) total += p.size();
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Mock\r\n";
      for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
      const bool chunked = reply.chunked || reply.generate;
      if (chunked) out += "Transfer-Encoding: chunked\r\n";
      else out += "Content-Length: " + std::to_string(total) + "\r\n";
      out += "\r\n";
      write_all(*sock, out, ec);
      const std::size_t count = reply.generate ? reply.generated_pieces : reply.pieces.size();
      for (std::size_t i = 0; i < count && !ec; ++i) {
        if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
        std::string piece = reply.generate ? reply.generate(i) : reply.pieces[i];
        if (reply.cut && i + 1 == count) {
          // The chunk header states the full size but half the bytes follow: a chunked "abcdef"
          // goes out as size 6 and then "abc".
          write_all(*sock, chunked ? hex(piece.size()) + "\r\n" + piece.substr(0, piece.size() / 2) : piece.substr(0, piece.size() / 2), ec);
          break;
        }
        // Chunked pieces need at least one byte, because an empty one produces the same bytes as
        // the end marker below.
        write_all(*sock, chunked ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece, ec);
      }
      if (reply.cut) {
        sock->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        break;
      }
      // The zero-size chunk ends the body, and the loop then waits for another request on the same
      // connection.
      if (chunked && !ec) write_all(*sock, "0\r\n\r\n", ec);
    }
    closed_++;
    std::error_code ignore;
    sock->close(ignore);
  }

  static std::string hex(std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
  }

  Handler handler_;
  // Declared before the acceptor and the socket list, because both hold objects bound to this
  // context and must be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<MockRequest> requests_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace drovik::test
