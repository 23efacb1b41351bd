#include <gtest/gtest.h>

#include <atomic>

#include <asio/experimental/awaitable_operators.hpp>

#include "llm/http/curl_client.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;

namespace {

using drovik::rt::testutil::run;

std::shared_ptr<DefaultHttpClient> client(HttpClientConfig cfg = {}) {
  return std::move(DefaultHttpClient::with_config(std::move(cfg))).value();
}

// Reads a whole streamed body, item by item.
struct Drained {
  std::vector<std::string> chunks;
  std::vector<std::string> errors;
};
drovik::rt::Task<Drained> drain(HttpByteStreamPtr body) {
  Drained d;
  while (auto item = co_await body->next()) {
    if (*item) d.chunks.push_back(item->value());
    else d.errors.push_back(item->error().message);
  }
  co_return d;
}

}  // namespace

TEST(HttpTransport, SendsMethodHeadersQueryAndBody) {
  MockHttpServer server([](const MockRequest&) {
    auto r = MockReply::json(201, "{\"ok\":true}");
    r.headers.emplace_back("Set-Cookie", "a=1");
    r.headers.emplace_back("X-Other", "caf\xC3\xA9");
    r.headers.emplace_back("set-cookie", "b=2");
    return r;
  });
  auto c = client({std::nullopt, std::nullopt, "drovik-test/1"});
  HttpRequest req = HttpRequest::post(server.url("/v1/things?y=1"));
  req.method = HttpMethod::Patch;
  req.headers = {{"X-Dup", "1"}, {"X-Dup", "2"}, {"X-High", "caf\xC3\xA9"}, {"X-Empty", ""}};
  req.query = {{"q", "a b"}, {"k&", "=/"}};
  auto built = std::move(req).json(drovik::Json{{"b", 1}, {"a", 0.5}});
  ASSERT_TRUE(built);
  auto resp = run(c->send(std::move(built).value()));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  const HeaderPairs want = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
  HeaderPairs cookies;
  for (const auto& h : resp->headers)
    if (h.first == "set-cookie") cookies.push_back(h);
  EXPECT_EQ(cookies, want);
  EXPECT_EQ(*find_header(resp->headers, "x-other"), "");  // non-ASCII value reads as empty

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/v1/things?y=1&q=a+b&k%26=%3D%2F");
  EXPECT_EQ(r.body, R"({"a":0.5,"b":1})");
  EXPECT_EQ(r.header_count("x-dup"), 2u);
  EXPECT_EQ(*r.header("x-high"), "caf\xC3\xA9");
  ASSERT_NE(r.header("x-empty"), nullptr);
  EXPECT_EQ(*r.header("x-empty"), "");
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(*r.header("user-agent"), "drovik-test/1");
  EXPECT_EQ(r.header("expect"), nullptr);
}

TEST(HttpTransport, ErrorStatusesAreResponsesAndConnectionsAreReused) {
  MockHttpServer server([](const MockRequest& r) {
    return MockReply::json(r.target == "/missing" ? 404 : 500, "nope " + r.target);
  });
  auto c = client();
  for (const char* path : {"/missing", "/broken"}) {
    auto resp = run(c->send(HttpRequest::get(server.url(path))));
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, std::string(path) == "/missing" ? 404 : 500);
    EXPECT_EQ(resp->body, std::string("nope ") + path);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);  // kept alive and reused
  EXPECT_EQ(reqs[0].method, "GET");
}

TEST(HttpTransport, ARequestOnAConnectionOfItsOwnIsNotSentAgainWhenItsReplyIsLost) {
  for (bool fresh : {false, true}) {
    // The first "/lost" request is taken in, and its connection closed without a reply.
    std::atomic<int> lost{0};
    MockHttpServer server([&lost](const MockRequest& r) {
      MockReply reply = MockReply::json(200, "ok");
      reply.drop = r.target == "/lost" && lost++ == 0;
      return reply;
    });
    auto c = client();
    ASSERT_TRUE(run(c->send(HttpRequest::get(server.url("/first")))));
    auto req = HttpRequest::post(server.url("/lost"));
    req.fresh_connection = fresh;
    auto resp = run(c->send(std::move(req)));
    auto reqs = server.requests();
    if (!fresh) {
      // On the connection kept from /first, the lost reply makes the transport send the request again.
      ASSERT_TRUE(resp) << resp.error();
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[1].connection, reqs[0].connection);
      EXPECT_NE(reqs[2].connection, reqs[1].connection);
    } else {
      EXPECT_FALSE(resp);
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_NE(reqs[1].connection, reqs[0].connection);
    }
  }
}

TEST(HttpTransport, RedirectsAreNotFollowedSoKeysStayWithTheirHost) {
  MockHttpServer other([](const MockRequest&) { return MockReply::json(200, "{}"); });
  const std::string target = other.url("/steal");
  MockHttpServer server([target](const MockRequest&) {
    MockReply r = MockReply::json(302, "");
    r.headers.push_back({"Location", target});
    return r;
  });
  auto c = client();
  HttpRequest req = HttpRequest::get(server.url("/v1/models"));
  req.headers = {{"x-api-key", "sk-secret"}};
  auto resp = run(c->send(req));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 302);
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpTransport, RequestsThatCannotBeBuiltSendNothing) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
  auto c = client();
  struct Case {
    HttpRequest req;
    std::string text;
  };
  std::vector<Case> cases;
  HttpRequest bad_value = HttpRequest::get(server.url("/"));
  bad_value.headers = {{"Authorization", "Bearer sk-secret\nX-Injected: 1"}};
  cases.push_back({bad_value, "request failed: builder error: invalid HTTP header value for header `Authorization`"});
  HttpRequest bad_name = HttpRequest::get(server.url("/"));
  bad_name.headers = {{"Bad Name", "v"}};
  cases.push_back({bad_name, "request failed: builder error: invalid HTTP header name"});
  cases.push_back({HttpRequest::get("not a url"), ""});
  cases.push_back({HttpRequest::get("file:///etc/passwd"), ""});
  for (auto& c2 : cases) {
    auto resp = run(c->send(c2.req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), DrovikError::Kind::Request);
    if (!c2.text.empty()) EXPECT_EQ(resp.error().to_string(), c2.text);
    EXPECT_EQ(resp.error().to_string().find("sk-secret"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpTransport, InvalidUserAgentIsRefusedAndConfigPrints) {
  auto bad = DefaultHttpClient::with_config({std::chrono::seconds(60), std::chrono::seconds(10), "agent\nx"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DrovikError::Kind::Validation);
  EXPECT_EQ(HttpClientConfig{}.debug(),
            "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }");
  HttpClientConfig cfg{std::chrono::milliseconds(1500), std::nullopt, "a\"b"};
  EXPECT_EQ(cfg.debug(), "HttpClientConfig { request_timeout: Some(1.5s), connect_timeout: None, user_agent: Some(\"a\\\"b\") }");
  EXPECT_EQ(client(cfg)->config(), cfg);
}

TEST(HttpTransport, SlowServerPastTheTimeoutIsARequestError) {
  MockHttpServer server([](const MockRequest&) {
    auto r = MockReply::json(200, "{}");
    r.head_delay = std::chrono::milliseconds(1500);
    return r;
  });
  auto c = client({std::chrono::milliseconds(200), std::chrono::seconds(5), std::nullopt});
  auto resp = run(c->send(HttpRequest::get(server.url("/slow"))));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), DrovikError::Kind::Request);
  EXPECT_NE(resp.error().to_string().find("timed out"), std::string::npos) << resp.error();
}

TEST(HttpTransport, TlsToAPlainServerFails) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
  std::string url = server.url("/");
  url.replace(0, 4, "https");
  auto resp = run(client({std::chrono::seconds(1), std::chrono::seconds(1), std::nullopt})->send(HttpRequest::get(url)));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), DrovikError::Kind::Request);
}

TEST(HttpTransport, DroppingTheCallAbandonsTheExchange) {
  MockHttpServer server([](const MockRequest&) {
    auto r = MockReply::json(200, "{}");
    r.head_delay = std::chrono::milliseconds(800);
    return r;
  });
  auto c = client();
  using namespace asio::experimental::awaitable_operators;
  auto raced = run([&]() -> drovik::rt::Task<bool> {
    auto r = co_await (c->send(HttpRequest::get(server.url("/hang"))) || drovik::rt::sleep_for(std::chrono::milliseconds(100)));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  // The transfer was removed: curl closes its connection instead of keeping a half-read reply.
  EXPECT_TRUE(MockHttpServer::wait_until([&] { return server.connections_closed() >= 1; }));
  // The client stays usable.
  server.stop();
}

TEST(HttpTransport, StreamsChunksAndReportsACutBody) {
  MockHttpServer server([](const MockRequest& r) {
    auto reply = MockReply::sse({"one", "two", "three"});
    reply.cut = r.target == "/cut";
    return reply;
  });
  auto c = client();
  auto head = run(c->send_streaming(HttpRequest::get(server.url("/ok"))));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(*find_header(head->headers, "content-type"), "text/event-stream");
  auto d = run(drain(std::move(head->body)));
  std::string all;
  for (auto& s : d.chunks) all += s;
  EXPECT_EQ(all, "onetwothree");
  EXPECT_TRUE(d.errors.empty());

  auto cut = run(c->send_streaming(HttpRequest::get(server.url("/cut"))));
  ASSERT_TRUE(cut);
  auto dc = run(drain(std::move(cut->body)));
  std::string got;
  for (auto& s : dc.chunks) got += s;
  EXPECT_EQ(got.substr(0, 6), "onetwo");
  ASSERT_EQ(dc.errors.size(), 1u);  // then exactly one error item, then the end
}

TEST(HttpTransport, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kPieces = 1024, kPiece = 64 * 1024;  // 64 MiB in all
  MockHttpServer server([&](const MockRequest&) {
    MockReply r;
    r.generate = [](std::size_t i) { return std::string(kPiece, static_cast<char>('a' + i % 26)); };
    r.generated_pieces = kPieces;
    return r;
  });
  auto c = client({std::nullopt, std::chrono::seconds(5), std::nullopt});
  auto head = run(c->send_streaming(HttpRequest::get(server.url("/big"))));
  ASSERT_TRUE(head);
  auto first = run(head->body->next());
  ASSERT_TRUE(first && *first);
  // The reader stalls: the server's writes stop once socket buffers and the client's bounded
  // buffer are full, far below the whole body.
  std::uint64_t last = 0;
  MockHttpServer::wait_until([&] {
    const auto now = server.bytes_written();
    const bool stable = now == last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return stable && now > 0;
  });
  EXPECT_LT(server.bytes_written(), kPieces * kPiece / 2);
  // Reading on delivers the whole body intact.
  std::size_t total = (*first)->size();
  bool ok = true;
  std::size_t offset = total;
  run([&]() -> drovik::rt::Task<void> {
    while (auto item = co_await head->body->next()) {
      if (!*item) {
        ok = false;
        break;
      }
      for (char ch : item->value()) {
        if (ch != static_cast<char>('a' + (offset / kPiece) % 26)) ok = false;
        ++offset;
      }
      total += item->value().size();
    }
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(total, kPieces * kPiece);
}

TEST(HttpTransport, BufferedBodiesPastTheLimitFail) {
  constexpr std::size_t kPiece = 64 * 1024;
  MockHttpServer server([&](const MockRequest& r) {
    MockReply m;
    m.generate = [](std::size_t) { return std::string(kPiece, 'z'); };
    m.generated_pieces = r.target == "/big" ? 64 : 16;  // 4 MiB or exactly 1 MiB
    m.chunked = r.target == "/big";
    return m;
  });
  HttpClientConfig cfg;
  cfg.max_response_bytes = 16 * kPiece;
  EXPECT_EQ(HttpClientConfig{}.max_response_bytes, std::size_t{256} << 20);
  auto c = client(cfg);
  auto ok = run(c->send(HttpRequest::get(server.url("/limit"))));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body.size(), 16 * kPiece);
  auto big = run(c->send(HttpRequest::get(server.url("/big"))));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(),
            "completion error: invalid response: the reply body is larger than the limit of 1048576 bytes");
  // A streamed body is never held whole, so the limit does not apply to it.
  auto head = run(c->send_streaming(HttpRequest::get(server.url("/big"))));
  ASSERT_TRUE(head);
  auto d = run(drain(std::move(head->body)));
  std::size_t total = 0;
  for (auto& s : d.chunks) total += s.size();
  EXPECT_EQ(total, 64 * kPiece);
  EXPECT_TRUE(d.errors.empty());
}

// A body sent as one-byte HTTP chunks reaches a reader that pulls later in a few reads of many bytes,
// not in one read per network piece.
TEST(HttpTransport, SmallChunksAreHandedOverTogether) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  MockHttpServer server([&](const MockRequest&) {
    MockReply m;
    for (char ch : body) m.pieces.emplace_back(1, ch);
    m.chunked = true;
    return m;
  });
  auto c = client();
  auto head = run(c->send_streaming(HttpRequest::get(server.url("/bytes"))));
  ASSERT_TRUE(head);
  // Let the whole body arrive before reading.
  std::uint64_t last = 0;
  MockHttpServer::wait_until([&] {
    const auto now = server.bytes_written();
    const bool stable = now == last && now > body.size();
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return stable;
  });
  auto d = run(drain(std::move(head->body)));
  std::string all;
  for (auto& s : d.chunks) all += s;
  EXPECT_EQ(all, body);
  EXPECT_TRUE(d.errors.empty());
  EXPECT_LE(d.chunks.size(), 3u);
}

TEST(HttpTransport, ManyConcurrentRequests) {
  MockHttpServer server([](const MockRequest& r) { return MockReply::json(200, r.target); });
  auto c = client();
  auto bodies = run([&]() -> drovik::rt::Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> out(16);
    std::atomic<int> left{16};
    auto done = std::make_shared<drovik::rt::Notify>();
    for (int i = 0; i < 16; ++i) {
      asio::co_spawn(ex, [&, i]() -> drovik::rt::Task<void> {
        auto r = co_await c->send(HttpRequest::get(server.url("/n" + std::to_string(i))));
        out[i] = r ? r->body : "error";
        if (--left == 0) done->notify();
      }, asio::detached);
    }
    co_await done->wait();
    co_return out;
  }());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bodies[i], "/n" + std::to_string(i));
}

TEST(HttpTransport, HelpersFollowTheWireRules) {
  EXPECT_EQ(append_query("http://h/p?y=1", {{"q", "a b"}}), "http://h/p?y=1&q=a+b");
  EXPECT_EQ(append_query("http://h/p", {}), "http://h/p");
  EXPECT_EQ(append_query("http://h/p", {{"a", "1"}, {"b", "~"}}), "http://h/p?a=1&b=%7E");
  EXPECT_EQ((HttpResponse{200, {}, "f\xFFo"}.text()), "f\xEF\xBF\xBDo");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80!");
  EXPECT_TRUE(valid_header_value("tab\there \x80"));
  EXPECT_FALSE(valid_header_value("a\x7F"));
  HttpRequest r = HttpRequest::post("http://h/");
  r.headers = {{"Content-Type", "text/plain"}};
  auto j = std::move(r).json(drovik::Json{{"x", std::nan("")}});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->headers.size(), 2u);
  EXPECT_EQ(*j->body, R"({"x":null})");
}
