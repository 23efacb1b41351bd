#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <utility>
#include <thread>

#include "persist/valkey_store.hpp"
#include "runtime/log.hpp"
#include "runtime/rt_test_util.hpp"

extern char** environ;

namespace {

using namespace drovik::persist;
namespace lg = drovik::log;
using drovik::rt::Runtime;
using drovik::rt::Uuid;

using drovik::rt::testutil::run;

// Runs a coroutine on this thread, so that a scoped log subscriber sees its records.
template <class T>
T run_here(drovik::rt::Task<T> t) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr err;
  auto body = [](drovik::rt::Task<T> t, std::optional<T>* out) -> drovik::rt::Task<void> { out->emplace(co_await std::move(t)); };
  asio::co_spawn(ioc, body(std::move(t), &out), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Starts redis-server with its output sent to /dev/null.
bool spawn_server(pid_t& pid, const char** argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, "/usr/bin/redis-server", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid = -1;
  return rc == 0;
}

uint16_t free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One redis-server for the whole suite on a free loopback port, stopped by its pid.
class Valkey : public ::testing::Test {
 protected:
  static inline pid_t server = -1;
  static inline uint16_t port = 0;
  static inline std::string socket_path;

  static void SetUpTestSuite() {
    if (access("/usr/bin/redis-server", X_OK) != 0) return;
    port = free_port();
    std::string p = std::to_string(port);
    socket_path = "/tmp/drovik-valkey-" + std::to_string(getpid()) + ".sock";
    const char* argv[] = {"redis-server", "--save", "", "--appendonly", "no", "--port", p.c_str(),
                          "--bind", "127.0.0.1", "--unixsocket", socket_path.c_str(), "--loglevel", "warning",
                          nullptr};
    if (!spawn_server(server, argv)) return;
    // Wait until it accepts connections.
    for (int i = 0; i < 200; ++i) {
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      std::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  static void TearDownTestSuite() {
    if (server > 0) {
      kill(server, SIGTERM);
      int st = 0;
      waitpid(server, &st, 0);
      server = -1;
    }
  }
  void SetUp() override {
    if (server <= 0) GTEST_SKIP() << "redis-server is not installed";
    auto s = run(ValkeyCheckpointStore::connect(url(), std::nullopt));
    ASSERT_TRUE(s) << s.error().display();
    plain = *s;
    ASSERT_TRUE(cmd({"FLUSHALL"}));
  }
  static std::string url() { return "redis://127.0.0.1:" + std::to_string(port); }
  drovik::Result<RespReply, std::string> cmd(std::vector<std::string> args) {
    return run(plain->connection()->command(std::move(args)));
  }
  static WorkflowCheckpoint make(int n, std::string_view time) {
    WorkflowCheckpoint cp;
    cp.workflow_name = "wf" + std::to_string(n);
    cp.run_id = Uuid::new_v4();
    cp.timestamp = *drovik::rt::parse_rfc3339(time);
    cp.state = {{"n", n}};
    return cp;
  }

  std::shared_ptr<ValkeyCheckpointStore> plain;
};

TEST(ValkeyUrl, Forms) {
  auto full = parse_valkey_url("redis://us%3Aer:p%40ss@example.org:6380/3");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->host, "example.org");
  EXPECT_EQ(full->port, 6380);
  EXPECT_EQ(full->username, "us:er");
  EXPECT_EQ(full->password, "p@ss");
  EXPECT_EQ(full->db, 3);
  auto bare = parse_valkey_url("valkey://localhost");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 6379);
  EXPECT_FALSE(bare->password);
  auto v6 = parse_valkey_url("redis://[::1]:7000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  auto unix_url = parse_valkey_url("redis+unix:///run/valkey.sock?db=2&password=pw");
  ASSERT_TRUE(unix_url);
  EXPECT_EQ(unix_url->transport, ValkeyUrl::Transport::Unix);
  EXPECT_EQ(unix_url->socket_path, "/run/valkey.sock");
  EXPECT_EQ(unix_url->db, 2);
  const std::pair<const char*, const char*> refused[] = {
      {"127.0.0.1:6379", "Redis URL did not parse - InvalidClientConfig"},
      {"x", "Redis URL did not parse - InvalidClientConfig"},
      {"http://host", "URL provided is not a redis URL - InvalidClientConfig"},
      {"ftp://user:pw@host", "URL provided is not a redis URL - InvalidClientConfig"},
      {"redis://", "Missing hostname - InvalidClientConfig"},
      {"redis://user:pw@:6379", "Missing hostname - InvalidClientConfig"},
      {"redis://host:0", "Redis URL did not parse - InvalidClientConfig"},
      {"redis://host:99999", "Redis URL did not parse - InvalidClientConfig"},
      {"redis://host/x", "Invalid database number - InvalidClientConfig"},
      {"redis://user:pw@host:x", "Redis URL did not parse - InvalidClientConfig"},
      {"unix://relative", "Missing path - InvalidClientConfig"},
      {"redis+unix://", "Missing path - InvalidClientConfig"},
  };
  for (const auto& [bad, text] : refused) {
    auto r = parse_valkey_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), text) << bad;  // never repeats the URL, nor a credential in it
  }
  auto tls = parse_valkey_url("rediss://host:6390");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, 6390);
  auto vtls = parse_valkey_url("valkeys://host");
  ASSERT_TRUE(vtls);
  EXPECT_TRUE(vtls->tls);
  // The connection and reply bounds, in seconds.
  using ms = std::chrono::milliseconds;
  auto defaults = parse_valkey_url("redis://host");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->reply_timeout, ms(30000));
  EXPECT_EQ(defaults->connect_timeout, ms(5000));
  auto bounds = parse_valkey_url("redis://host/1?timeout=0.25&connect_timeout=2");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->reply_timeout, ms(250));
  EXPECT_EQ(bounds->connect_timeout, ms(2000));
  EXPECT_EQ(bounds->db, 1);
  for (const char* bad : {"timeout=0", "timeout=-1", "timeout=x", "timeout=", "connect_timeout=nan",
                          "timeout=inf", "timeout=1e99"})
    EXPECT_FALSE(parse_valkey_url(std::string("redis://host?") + bad)) << bad;
}

// A loopback server that accepts connections, reads what it is sent and answers "+PONG" to every
// PING only once `answer_after` of them have arrived on the connection (never, by default).
class FakeServer {
 public:
  explicit FakeServer(size_t answer_after = SIZE_MAX) : answer_after_(answer_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake server did not start");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_) ::close(c.fd);
    ::close(fd_);
  }
  std::string url(std::string_view query = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + std::string(query);
  }
  size_t accepted() const { return accepted_; }

 private:
  struct Client {
    int fd;
    std::string got;
    bool answered = false;
  };
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients_.push_back({c, {}});
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Client& c = clients_[i - 1];
        char buf[4096];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) c.got.append(buf, static_cast<size_t>(n));
        size_t pings = 0;
        for (size_t at = c.got.find("PING"); at != std::string::npos; at = c.got.find("PING", at + 1)) ++pings;
        if (!c.answered && pings >= answer_after_) {
          std::string reply;
          for (size_t k = 0; k < pings; ++k) reply += "+PONG\r\n";
          (void)!::write(c.fd, reply.data(), reply.size());
          c.answered = true;
        }
      }
    }
  }
  size_t answer_after_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<Client> clients_;  // server thread only
  std::thread thread_;
};

TEST(ValkeyStalled, EveryOperationFailsWithinTheReplyBound) {
  FakeServer stalled;
  auto store = run(ValkeyCheckpointStore::connect(stalled.url("?timeout=0.2"), std::nullopt));
  ASSERT_TRUE(store) << store.error().display();  // a plain connection sends nothing while connecting
  WorkflowCheckpoint cp;
  cp.workflow_name = "w";
  cp.run_id = Uuid::new_v4();
  const std::string want = "redis error: no reply from the server within 200ms";
  // A write sent without a reply may have been carried out: its error says so.
  auto check = [&](auto call, const std::string& note) {
    auto r = run(std::move(call));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want + note);
  };
  for (int round = 0; round < 2; ++round) {  // the second round connects afresh, and stalls again
    auto save = (*store)->save(cp);
    auto load = (*store)->load(cp.run_id);
    auto list = (*store)->list();
    auto remove = (*store)->remove(cp.run_id);
    check(std::move(save), " (the SET was sent: the server may have carried it out)");
    check(std::move(load), "");
    check(std::move(list), "");
    check(std::move(remove), " (the DEL was sent: the server may have carried it out)");
  }
  EXPECT_EQ(stalled.accepted(), 2u);
  // AUTH and SELECT while connecting are bounded by the connection bound.
  for (std::string q : {"?password=pw&connect_timeout=0.2", "/3?connect_timeout=0.2"}) {
    auto refused = run(ValkeyCheckpointStore::connect(stalled.url(q), std::nullopt));
    ASSERT_FALSE(refused) << q;
    EXPECT_EQ(refused.error().display(), "redis error: no reply from the server within 200ms");
  }
}

TEST(ValkeyPipeline, CommandsGoOutWithoutWaitingForEarlierReplies) {
  // The server answers only once three commands have arrived: one command at a time would stall.
  FakeServer server(3);
  auto conn = run(ValkeyConnection::connect(*parse_valkey_url(server.url("?timeout=10"))));
  ASSERT_TRUE(conn) << conn.error();
  std::vector<drovik::rt::Task<ValkeyConnection::Reply>> pings;
  for (int i = 0; i < 3; ++i) pings.push_back((*conn)->command({"PING"}));
  for (auto& p : pings) {
    auto r = run(std::move(p));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->str, "PONG");
  }
}

TEST(ValkeyResp, BoundedReader) {
  struct Case { std::string in; RespParse want; };
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  for (const Case& c : std::vector<Case>{{"+OK\r\n", RespParse::Done},
                                         {"$3\r\nab", RespParse::Incomplete},
                                         {"$3\r\nabc\r\n", RespParse::Done},
                                         {"$-1\r\n", RespParse::Done},
                                         {"*2\r\n$1\r\na\r\n", RespParse::Incomplete},
                                         {"$99999999999\r\n", RespParse::Invalid},
                                         {"$-5\r\n", RespParse::Invalid},
                                         {"*9223372036854775807\r\n", RespParse::Invalid},
                                         {"$3\r\nabcXY", RespParse::Invalid},
                                         {"?what\r\n", RespParse::Invalid},
                                         {deep, RespParse::Invalid}}) {
    RespReply r;
    size_t used = 0;
    std::string err;
    EXPECT_EQ(parse_resp(c.in, r, used, err), c.want) << c.in;
  }
}

TEST_F(Valkey, ConnectFailures) {
  // Closed port: nothing listens there once the acceptor is gone.
  uint16_t closed = free_port();
  for (std::string u : {std::string("not a url"),
                        std::string("http://127.0.0.1/"), "redis://127.0.0.1:" + std::to_string(closed),
                        "redis://:secret@127.0.0.1:" + std::to_string(port)}) {
    auto s = run(ValkeyCheckpointStore::connect(u, std::nullopt));
    ASSERT_FALSE(s) << u;
    EXPECT_EQ(s.error().kind(), PersistErrorKind::Redis);
    EXPECT_EQ(s.error().display().rfind("redis error: ", 0), 0u);
    EXPECT_EQ(s.error().display().find("secret"), std::string::npos);
  }
  // TLS to a plain server: it never answers the handshake, which is given up after the bound.
  auto tls_url = parse_valkey_url("rediss://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(tls_url);
  tls_url->connect_timeout = std::chrono::milliseconds(200);
  auto conn = run(ValkeyConnection::connect(*tls_url));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().find("TLS handshake failed"), std::string::npos) << conn.error();

  auto zero = run(ValkeyCheckpointStore::connect(url(), 0));
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().display().find("ttl_seconds must be at least 1"), std::string::npos);
  EXPECT_TRUE(ValkeyCheckpointStore::ttl_error(0));
  EXPECT_FALSE(ValkeyCheckpointStore::ttl_error(std::nullopt));
  EXPECT_FALSE(ValkeyCheckpointStore::ttl_error(1));
}

TEST_F(Valkey, SaveLoadOverwriteDeleteAndKeyLayout) {
  WorkflowCheckpoint cp = make(1, "2025-03-01T12:00:00.25Z");
  cp.run_id = *drovik::rt::parse_uuid("0F8C2A9E-3B1D-4C55-9A7E-2D6B1F0C4E81");
  const std::string key = ValkeyCheckpointStore::key_for(cp.run_id);
  EXPECT_EQ(key, "drovik:checkpoint:0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81");
  EXPECT_EQ(key.size(), 54u);

  auto none = run(plain->load(cp.run_id));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(run(plain->save(cp)));
  auto raw = cmd({"GET", key});
  ASSERT_TRUE(raw);
  Bytes want = cp.to_msgpack();
  EXPECT_EQ(raw->str, std::string(want.begin(), want.end()));

  WorkflowCheckpoint second = cp;
  second.workflow_name = "second";
  ASSERT_TRUE(run(plain->save(second)));
  auto got = run(plain->load(cp.run_id));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, second);
  auto all = run(plain->list());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);

  ASSERT_TRUE(run(plain->remove(cp.run_id)));
  ASSERT_TRUE(run(plain->remove(cp.run_id)));
  auto gone = run(plain->load(cp.run_id));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(Valkey, UnixSocketAndDatabaseSelection) {
  auto via_unix = run(ValkeyCheckpointStore::connect("redis+unix://" + socket_path, std::nullopt));
  ASSERT_TRUE(via_unix) << via_unix.error().display();
  auto db2 = run(ValkeyCheckpointStore::connect(url() + "/2", std::nullopt));
  ASSERT_TRUE(db2) << db2.error().display();
  WorkflowCheckpoint in0 = make(0, "2025-03-01T12:00:00Z"), in2 = make(2, "2025-03-01T12:00:00Z");
  ASSERT_TRUE(run((*via_unix)->save(in0)));
  ASSERT_TRUE(run((*db2)->save(in2)));
  auto seen0 = run(plain->list());
  ASSERT_TRUE(seen0);
  ASSERT_EQ(seen0->size(), 1u);
  EXPECT_EQ(seen0->front(), in0);
  auto seen2 = run((*db2)->list());
  ASSERT_TRUE(seen2);
  ASSERT_EQ(seen2->size(), 1u);
  EXPECT_EQ(seen2->front(), in2);
  auto bad_db = run(ValkeyCheckpointStore::connect(url() + "/999", std::nullopt));
  ASSERT_FALSE(bad_db);
  EXPECT_EQ(bad_db.error().kind(), PersistErrorKind::Redis);
}

TEST_F(Valkey, TtlIsSetBySetexAndClearedBySet) {
  auto with_ttl = run(ValkeyCheckpointStore::connect(url(), 86400));
  ASSERT_TRUE(with_ttl);
  WorkflowCheckpoint cp = make(1, "2025-03-01T12:00:00Z");
  ASSERT_TRUE(run((*with_ttl)->save(cp)));
  auto ttl = cmd({"TTL", ValkeyCheckpointStore::key_for(cp.run_id)});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 86400);
  ASSERT_TRUE(run(plain->save(cp)));
  ttl = cmd({"TTL", ValkeyCheckpointStore::key_for(cp.run_id)});
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->integer, -1);
}

TEST_F(Valkey, ListFollowsTheCursorNewestFirstEachOnce) {
  auto empty = run(plain->list());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(cmd({"SET", "other:key", "x"}));  // outside the prefix: never read
  for (int i = 0; i < 250; ++i) {
    char t[32];
    std::snprintf(t, sizeof t, "2025-03-01T%02d:%02d:00Z", i / 60, i % 60);
    ASSERT_TRUE(run(plain->save(make(i, t))));
  }
  auto all = run(plain->list());
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 250u);
  std::set<Uuid> ids;
  for (size_t i = 0; i < all->size(); ++i) {
    ids.insert((*all)[i].run_id);
    EXPECT_EQ((*all)[i].workflow_name, "wf" + std::to_string(249 - i));
  }
  EXPECT_EQ(ids.size(), 250u);
}

TEST_F(Valkey, MalformedValueSkippedWithWarningJsonValueRead) {
  WorkflowCheckpoint good = make(1, "2025-03-01T12:00:00Z");
  ASSERT_TRUE(run(plain->save(good)));
  Uuid bad_id = Uuid::new_v4();
  const std::string bad_key = ValkeyCheckpointStore::key_for(bad_id);
  ASSERT_TRUE(cmd({"SET", bad_key, "x"}));
  Uuid json_id = Uuid::new_v4();
  ASSERT_TRUE(cmd({"SET", ValkeyCheckpointStore::key_for(json_id),
                   R"({"workflow_name":"json","run_id":")" + json_id.to_string() +
                       R"(","timestamp":"2025-03-01T11:00:00Z","state":{},"pending_events":[],"metadata":{}})"}));

  lg::CaptureSink sink;
  auto sub = lg::Subscriber::create(lg::Filter::parse_lenient("warn"));
  sub->add_layer(std::make_shared<lg::FmtLayer>(false, sink.writer()));
  PersistResult<std::vector<WorkflowCheckpoint>> all = drovik::unexpected(PersistError::storage(""));
  {
    lg::ScopedSubscriber scope(sub);
    all = run_here(plain->list());
  }
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].run_id, good.run_id);
  EXPECT_EQ((*all)[1].workflow_name, "json");
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("drovik_persist::valkey"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("skipping malformed checkpoint entry"), std::string::npos);
  EXPECT_NE(lines[0].find("key=" + bad_key), std::string::npos) << lines[0];

  auto load_bad = run(plain->load(bad_id));
  ASSERT_FALSE(load_bad);
  EXPECT_EQ(load_bad.error().display().rfind("serialization error: ", 0), 0u);
}

TEST_F(Valkey, WrongTypeValueFailsWithRedisError) {
  ASSERT_TRUE(run(plain->save(make(1, "2025-03-01T12:00:00Z"))));
  Uuid id = Uuid::new_v4();
  ASSERT_TRUE(cmd({"HSET", ValkeyCheckpointStore::key_for(id), "f", "v"}));
  auto all = run(plain->list());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), PersistErrorKind::Redis);
  EXPECT_NE(all.error().display().find("WRONGTYPE"), std::string::npos) << all.error().display();
  auto one = run(plain->load(id));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), PersistErrorKind::Redis);
}

TEST_F(Valkey, ReconnectsAfterTheServerDropsTheConnection) {
  auto other = run(ValkeyCheckpointStore::connect(url(), std::nullopt));
  ASSERT_TRUE(other);
  WorkflowCheckpoint cp = make(1, "2025-03-01T12:00:00Z");
  ASSERT_TRUE(run(plain->save(cp)));
  // Drop every client connection but the one that asks.
  ASSERT_TRUE(run((*other)->connection()->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"})));
  auto first = run(plain->load(cp.run_id));  // may fail on the dead connection
  if (!first) {
    EXPECT_EQ(first.error().kind(), PersistErrorKind::Redis);
  }
  auto second = run(plain->load(cp.run_id));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->has_value());
}

// Operations take effect in the order they were called, whatever order they are awaited in.
TEST_F(Valkey, OperationsApplyInCallOrder) {
  WorkflowCheckpoint cp = make(1, "2025-03-01T12:00:00Z");
  for (int round = 0; round < 10; ++round) {
    std::vector<drovik::rt::Task<PersistResult<void>>> calls;
    for (const char* name : {"v1", "v2", "v3"}) {
      cp.workflow_name = name;
      calls.push_back(plain->save(cp));
    }
    calls.push_back(plain->remove(cp.run_id));
    cp.workflow_name = "v4";
    calls.push_back(plain->save(cp));
    auto seen = plain->load(cp.run_id);
    auto listed = plain->list();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) ASSERT_TRUE(run(std::move(*it)));
    auto got = run(std::move(seen));
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->workflow_name, "v4");
    auto all = run(std::move(listed));
    ASSERT_TRUE(all && all->size() == 1u);
    EXPECT_EQ(all->front().workflow_name, "v4");
  }
}

TEST_F(Valkey, ConcurrentOperationsShareOneConnection) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        WorkflowCheckpoint cp = make(t * 100 + i, "2025-03-01T12:00:00Z");
        EXPECT_TRUE(run(plain->save(cp)));
        auto back = run(plain->load(cp.run_id));
        ASSERT_TRUE(back && back->has_value());
        EXPECT_EQ(**back, cp);
      }
    });
  for (auto& th : threads) th.join();
  auto all = run(plain->list());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 80u);
}

// A TLS-only server with a certificate for "localhost" from a throw-away test authority.
class ValkeyTls : public ::testing::Test {
 protected:
  static inline pid_t server = -1;
  static inline uint16_t port = 0;
  static inline std::string dir;

  static bool sh(const std::string& c) { return std::system(c.c_str()) == 0; }

  static void SetUpTestSuite() {
    if (access("/usr/bin/redis-server", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0) return;
    char tmpl[] = "/tmp/drovik-valkey-tls-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string q = "cd " + dir + " && ";
    if (!sh(q + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 1 "
                "-subj /CN=drovik-test-ca >/dev/null 2>&1") ||
        !sh(q + "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                "-subj /CN=localhost >/dev/null 2>&1") ||
        !sh(q + "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf") ||
        !sh(q + "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
                "-days 1 -extfile ext.cnf >/dev/null 2>&1") ||
        !sh(q + "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 1 "
                "-subj /CN=other-ca >/dev/null 2>&1"))
      return;
    port = free_port();
    std::string p = std::to_string(port), cert = dir + "/server.crt", key = dir + "/server.key",
                ca = dir + "/ca.crt";
    const char* argv[] = {"redis-server", "--save", "", "--appendonly", "no", "--port", "0", "--tls-port", p.c_str(),
                          "--bind", "127.0.0.1", "--tls-cert-file", cert.c_str(), "--tls-key-file", key.c_str(),
                          "--tls-ca-cert-file", ca.c_str(), "--tls-auth-clients", "no", "--loglevel", "warning",
                          nullptr};
    if (!spawn_server(server, argv)) return;
    for (int i = 0; i < 200; ++i) {
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      std::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  static void TearDownTestSuite() {
    if (server > 0) {
      kill(server, SIGTERM);
      int st = 0;
      waitpid(server, &st, 0);
      server = -1;
    }
    if (!dir.empty()) sh("rm -rf " + dir);
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    if (server <= 0) GTEST_SKIP() << "redis-server or openssl is not available";
  }
  void trust(const std::string& file) { setenv("SSL_CERT_FILE", (dir + "/" + file).c_str(), 1); }
};

TEST_F(ValkeyTls, TrustedCertificateConnectsAndStores) {
  trust("ca.crt");
  auto store = run(ValkeyCheckpointStore::connect("rediss://localhost:" + std::to_string(port), std::nullopt));
  ASSERT_TRUE(store) << store.error().display();
  WorkflowCheckpoint cp;
  cp.workflow_name = "tls";
  cp.run_id = Uuid::new_v4();
  ASSERT_TRUE(run((*store)->save(cp)));
  auto back = run((*store)->load(cp.run_id));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, cp);
  auto all = run((*store)->list());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ValkeyTls, CertificateChecksRefuseTheConnection) {
  struct Case { const char* trusted; std::string url; };
  for (const Case& c : std::vector<Case>{
           {"other.crt", "rediss://localhost:" + std::to_string(port)},    // unknown authority
           {"ca.crt", "rediss://127.0.0.1:" + std::to_string(port)}}) {    // name does not match
    trust(c.trusted);
    auto s = run(ValkeyCheckpointStore::connect(c.url, std::nullopt));
    ASSERT_FALSE(s) << c.url;
    EXPECT_EQ(s.error().kind(), PersistErrorKind::Redis);
    EXPECT_EQ(s.error().display().rfind("redis error: TLS handshake failed: ", 0), 0u) << s.error().display();
  }
}

}  // namespace
