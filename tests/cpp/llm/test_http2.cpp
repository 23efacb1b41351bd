// The transport over HTTP/2: a local nghttpd (Debian's nghttp2-server, an HTTP/2-only server) on
// 127.0.0.1 with TLS and a certificate made for the test. nghttpd refuses HTTP/1.1 outright, so a
// reply from it means the transport negotiated h2 through ALPN. Skipped when nghttpd or openssl is
// not installed.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "llm/http/curl_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

extern char** environ;

using namespace drovik::llm;
namespace fs = std::filesystem;

namespace {

using drovik::rt::testutil::run;

std::optional<std::string> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool can_connect(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// nghttpd with a fresh self-signed certificate for 127.0.0.1, serving a small document root and
// echoing request bodies; stopped by its process id.
class H2Server : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nghttpd = find_program("nghttpd");
    auto openssl = find_program("openssl");
    if (!nghttpd || !openssl) GTEST_SKIP() << "nghttpd (Debian nghttp2-server) or openssl is not installed";
    char tmpl[] = "/tmp/drovik-h2-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root");
    std::ofstream(dir_ / "root" / "hello.txt") << "hello over h2\n";
    {
      std::ofstream big(dir_ / "root" / "big.bin", std::ios::binary);
      for (int i = 0; i < 300000; ++i) big << static_cast<char>('a' + i % 26);
    }
    pid_t gen = spawn({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-subj",
                       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "1"},
                      dir_ / "openssl.log");
    ASSERT_GT(gen, 0);
    ASSERT_EQ(wait_exit(gen), 0) << slurp(dir_ / "openssl.log");
    port_ = free_port();
    pid_ = spawn({*nghttpd, "-v", "--address=127.0.0.1", "--echo-upload", "-d", (dir_ / "root").string(),
                  std::to_string(port_), (dir_ / "key.pem").string(), (dir_ / "cert.pem").string()},
                 dir_ / "nghttpd.log");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_until([&] { return can_connect(port_); })) << slurp(dir_ / "nghttpd.log");
    auto client = DefaultHttpClient::with_ca_file(HttpClientConfig{}, (dir_ / "cert.pem").string());
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(client).value();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  template <class P>
  static bool wait_until(P pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::string server_log() const { return slurp(dir_ / "nghttpd.log"); }

  fs::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<DefaultHttpClient> client_;
};

drovik::rt::Task<std::pair<std::string, std::size_t>> read_all(HttpByteStreamPtr body) {
  std::string out;
  std::size_t chunks = 0;
  while (auto item = co_await body->next()) {
    if (!*item) {
      out += "<error: " + item->error().message + ">";
      continue;
    }
    out += item->value();
    ++chunks;
  }
  co_return std::make_pair(out, chunks);
}

}  // namespace

TEST_F(H2Server, RequestsNegotiateHttp2) {
  auto r = run(client_->send(HttpRequest::get(url("/hello.txt"))));
  ASSERT_TRUE(r) << r.error() << "\n" << server_log();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello over h2\n");
  // Reply headers arrive as HTTP/2 header fields, lower-case, pseudo-headers not among them.
  for (const auto& [name, value] : r->headers) EXPECT_NE(name.front(), ':') << name;
  ASSERT_NE(find_header(r->headers, "server"), nullptr);
  EXPECT_NE(find_header(r->headers, "server")->find("nghttpd"), std::string::npos);

  // A body goes out in DATA frames and comes back.
  HttpRequest post = HttpRequest::post(url("/echo"));
  post.body = std::string(70000, 'x') + "end";
  post.headers.emplace_back("x-trace", "t-1");
  auto echoed = run(client_->send(std::move(post)));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body.size(), 70003u);
  EXPECT_TRUE(echoed->body.ends_with("end"));

  auto missing = run(client_->send(HttpRequest::get(url("/none"))));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const std::string log = server_log();
  EXPECT_NE(log.find("recv HEADERS frame"), std::string::npos) << log;
  EXPECT_NE(log.find(":path: /hello.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("x-trace: t-1"), std::string::npos) << log;
  // The calls shared one pooled connection (id=1 is the fixture's readiness probe): its streams
  // 1, 3 and 5.
  EXPECT_NE(log.find("[id=2]"), std::string::npos) << log;
  EXPECT_NE(log.find("stream_id=5"), std::string::npos) << log;
  EXPECT_EQ(log.find("[id=3]"), std::string::npos) << log;
}

TEST_F(H2Server, ConcurrentStreamsShareOneConnection) {
  // Warm the pool so that both streams below find a connection known to multiplex.
  ASSERT_TRUE(run(client_->send(HttpRequest::get(url("/hello.txt")))));
  auto both = [](std::shared_ptr<DefaultHttpClient> c, std::string a, std::string b)
      -> drovik::rt::Task<std::vector<std::pair<std::string, std::size_t>>> {
    auto ta = c->send_streaming(HttpRequest::get(std::move(a)));
    auto sa = co_await std::move(ta);
    auto tb = c->send_streaming(HttpRequest::get(std::move(b)));
    auto sb = co_await std::move(tb);
    std::vector<std::pair<std::string, std::size_t>> out;
    if (!sa || !sb) co_return out;
    // Read the second body first: the first stream stays open meanwhile.
    auto rb = read_all(std::move(sb->body));
    out.push_back(co_await std::move(rb));
    auto ra = read_all(std::move(sa->body));
    out.push_back(co_await std::move(ra));
    co_return out;
  };
  auto got = run(both(client_, url("/big.bin"), url("/hello.txt")));
  ASSERT_EQ(got.size(), 2u) << server_log();
  EXPECT_EQ(got[0].first, "hello over h2\n");
  EXPECT_EQ(got[1].first.size(), 300000u);
  EXPECT_EQ(got[1].first.substr(0, 3), "abc");
  const std::string log = server_log();
  EXPECT_NE(log.find("stream_id=5"), std::string::npos) << log;
  EXPECT_EQ(log.find("[id=3]"), std::string::npos) << log;
}

TEST_F(H2Server, CertificatesAreStillVerified) {
  // The default client does not know the test's authority: the TLS handshake fails.
  auto plain = DefaultHttpClient::with_default_config();
  auto r = run(plain->send(HttpRequest::get(url("/hello.txt"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DrovikError::Kind::Request);
  EXPECT_NE(r.error().to_string().find("certificate"), std::string::npos) << r.error();
}
