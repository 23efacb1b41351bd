/*
 * Runs LangfuseExporter against a mock HTTP server and checks its batches, headers, counters and
 * log lines. Sending happens in the background on the shared run time, so tests close the exporter
 * and wait for that to finish before they read the final counts. The settings pick the trigger
 * under test: a 60-second interval leaves the batch size and the closing flush, while a large
 * batch size leaves the timer. Tests that look at log text share one process-wide sink and clear
 * it first.
 */
#include "telemetry/langfuse.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "llm/http/curl_client.hpp"
#include "llm/mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::telemetry {
namespace {

namespace lg = drovik::log;
using test::MockHttpServer;
using test::MockReply;
using test::MockRequest;

// Every formatted line of the exporter, from any thread (the dispatcher runs on the run time).
struct ExporterLog {
  // Built once on first use and never deleted, so a run-time thread that still logs while the
  // process exits finds a live sink.
  static ExporterLog& get() {
    static ExporterLog* log = [] {
      auto* l = new ExporterLog;
      auto filter = lg::Filter::parse("drovik_telemetry::exporters::langfuse=trace").value();
      auto layer = std::make_shared<lg::FmtLayer>(false, l->sink.writer());
      auto sub = lg::Subscriber::create(filter);
      sub->add_layer(layer);
      // A process has one global subscriber. If another test installed its own first, the layer
      // joins that one and brings its filter along, so the sink still receives just the exporter's
      // lines.
      if (!lg::install_global_subscriber(sub)) lg::global_subscriber()->add_layer(layer, filter);
      return l;
    }();
    return *log;
  }
  lg::CaptureSink sink;
};

// The defaults stay in place for whatever is not set here; tests adjust the returned copy before
// starting an exporter.
LangfuseSettings settings_for(const MockHttpServer& server, std::uint64_t batch, std::uint64_t interval_ms) {
  LangfuseSettings s;
  s.public_key = "pk-lf-1";
  s.secret_key = "sk-lf-secret";
  s.host = server.url("/");  // a trailing slash must not double the path's slash
  s.batch_size = batch;
  s.flush_interval_ms = interval_ms;
  return s;
}

drovik::Json event(int i) { return {{"id", "e" + std::to_string(i)}, {"type", "span-create"}}; }

// Keeps the order of the batch, so callers can compare both grouping and sequence. A body without
// "batch" or an event without "id" throws and fails the test.
std::vector<std::string> ids_of(const MockRequest& r) {
  std::vector<std::string> ids;
  const auto body = drovik::Json::parse(r.body);
  for (const auto& e : body.at("batch")) ids.push_back(e.at("id"));
  return ids;
}

TEST(Langfuse, UrlAuthAndStatusTexts) {
  EXPECT_EQ(langfuse_ingestion_url("http://h:1"), "http://h:1/api/public/ingestion");
  // Every trailing slash goes, not just one.
  EXPECT_EQ(langfuse_ingestion_url("http://h:1//"), "http://h:1/api/public/ingestion");
  EXPECT_EQ(langfuse_basic_auth("pk", "sk"), "Basic " + rt::base64_encode("pk:sk"));
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  // A status without a known reason phrase is printed as the bare number, with no trailing space.
  EXPECT_EQ(status_with_reason(599), "599");
  LangfuseSettings s;
  s.public_key = "pk";
  s.secret_key = "very-secret";
  // The secret key is set but must not show up in the debug text. The batch size and interval seen
  // here are the defaults.
  EXPECT_EQ(s.debug(), "LangfuseConfig(public_key=pk, host=None, batch_size=100, flush_interval_ms=5000)");
  // A quote inside the host has to come out escaped, so h"x is printed as "h\"x".
  s.host = "h\"x";
  EXPECT_EQ(s.debug(), "LangfuseConfig(public_key=pk, host=Some(\"h\\\"x\"), batch_size=100, flush_interval_ms=5000)");
}

TEST(Langfuse, SizeTriggeredBatchesCarryCredentialsAndFinalFlushSendsTheRest) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(207, R"({"successes":[],"errors":[]})"); });
  auto client = llm::DefaultHttpClient::with_default_config();
  // Five events at batch size 2 give two full batches, and close() flushes the fifth as a batch of
  // one. The long interval keeps the timer from splitting them differently.
  auto ex = LangfuseExporter::start(rt::Runtime::shared(), client, settings_for(server, 2, 60000));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ex->enqueue(event(i)));
  ex->close();
  ex->wait_closed();
  EXPECT_FALSE(ex->enqueue(event(9)));  // closed: dropped and counted

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(ids_of(reqs[0]), (std::vector<std::string>{"e0", "e1"}));
  EXPECT_EQ(ids_of(reqs[1]), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_EQ(ids_of(reqs[2]), (std::vector<std::string>{"e4"}));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/public/ingestion");
    ASSERT_NE(r.header("authorization"), nullptr);
    EXPECT_EQ(*r.header("authorization"), "Basic " + rt::base64_encode("pk-lf-1:sk-lf-secret"));
    EXPECT_EQ(*r.header("content-type"), "application/json");
  }
  auto st = ex->stats();
  EXPECT_EQ(st.events_sent, 5u);
  EXPECT_EQ(st.batches_sent, 3u);
  EXPECT_EQ(st.events_dropped, 1u);
}

TEST(Langfuse, TimedFlushSendsWhatIsBufferedAndNothingWhenEmpty) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
  // One event never reaches a batch size of 100, so the request waited for below can come from the
  // timer alone. An interval of 0 must be accepted and still flush.
  auto ex = LangfuseExporter::start(rt::Runtime::shared(), llm::DefaultHttpClient::with_default_config(),
                                    settings_for(server, 100, 0));
  ASSERT_TRUE(ex->enqueue(event(1)));
  // Polls for up to about 10 seconds but leaves as soon as the request arrives.
  for (int i = 0; i < 2000 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.request_count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // many empty ticks pass
  EXPECT_EQ(server.request_count(), 1u);
  ex->close();
  ex->wait_closed();
  // The closing flush has nothing buffered and must not post an empty batch.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Langfuse, FailuresAreLoggedCountedAndNotRetried) {
  struct Case {
    int status;
    std::string body;
    std::string log_part;
    // How many of the three events sent in each case count as failed. An error status fails the
    // whole batch, while a 207 fails just the entries listed under "errors": e1 and e2 are
    // refused, so 2 failed and 3 - 2 = 1 sent.
    std::uint64_t failed;
  } cases[] = {
      {429, "slow down", "status=429 Too Many Requests body=slow down", 3},
      {503, "maintenance", "status=503 Service Unavailable body=maintenance", 3},
      {401, "bad key", "status=401 Unauthorized body=bad key", 3},
      {207, R"({"successes":[{"id":"e0","status":201}],"errors":[{"id":"e1","status":400,"message":"x"},{"id":"e2","status":400}]})",
       "langfuse: ingestion refused some events count=3 refused=2", 2},
  };
  auto& log = ExporterLog::get();
  for (const auto& c : cases) {
    // The sink outlives each case, so old lines would otherwise satisfy the search below.
    log.sink.clear();
    MockHttpServer server([&](const MockRequest&) { return MockReply::json(c.status, c.body); });
    auto ex = LangfuseExporter::start(rt::Runtime::shared(), llm::DefaultHttpClient::with_default_config(),
                                      settings_for(server, 3, 60000));
    for (int i = 0; i < 3; ++i) ex->enqueue(event(i));
    ex->close();
    ex->wait_closed();
    // A single request even for 429 and 503 shows that nothing is retried.
    EXPECT_EQ(server.request_count(), 1u) << c.status;
    EXPECT_EQ(ex->stats().events_failed, c.failed) << c.status;
    EXPECT_EQ(ex->stats().events_sent, 3 - c.failed) << c.status;
    const auto text = log.sink.contents();
    EXPECT_NE(text.find(c.log_part), std::string::npos) << text;
    // Neither the plain secret nor its encoded form from the authorization header may reach the
    // log.
    EXPECT_EQ(text.find("sk-lf-secret"), std::string::npos);
    EXPECT_EQ(text.find(rt::base64_encode("pk-lf-1:sk-lf-secret")), std::string::npos);
  }
}

TEST(Langfuse, UnreachableHostAndStalledServerEndInTransportFailures) {
  auto& log = ExporterLog::get();
  log.sink.clear();
  // A server that answers too late for the exporter's request time limit.
  MockHttpServer slow([](const MockRequest&) {
    MockReply r = MockReply::json(200, "{}");
    r.head_delay = std::chrono::milliseconds(1500);
    return r;
  });
  // Batch size 1 sends the event at once; the 200 ms limit then runs out well before the reply,
  // which is held for 1500 ms.
  auto s = settings_for(slow, 1, 60000);
  s.request_timeout = std::chrono::milliseconds(200);
  // This overload takes no client and returns a result that has to be checked before the exporter
  // inside it is used.
  auto ex = LangfuseExporter::start(rt::Runtime::shared(), s);
  ASSERT_TRUE(ex);
  (*ex)->enqueue(event(0));
  (*ex)->close();
  (*ex)->wait_closed();
  EXPECT_EQ((*ex)->stats().events_failed, 1u);
  EXPECT_NE(log.sink.contents().find("langfuse: failed to send ingestion request"), std::string::npos)
      << log.sink.contents();
  slow.stop();

  // Nothing listens on the stopped server's port any more.
  log.sink.clear();
  // The settings still hold the stopped server's address, so each connection attempt fails.
  auto gone = LangfuseExporter::start(rt::Runtime::shared(), llm::DefaultHttpClient::with_default_config(), s);
  gone->enqueue(event(0));
  gone->enqueue(event(1));
  gone->close();
  gone->wait_closed();
  EXPECT_EQ(gone->stats().events_failed, 2u);
  // With batch size 1 the two events form two batches. batches_sent counts attempts, so it rises
  // although both events failed.
  EXPECT_EQ(gone->stats().batches_sent, 2u);
}

TEST(Langfuse, BoundedQueueCountsDrops) {
  // A server that holds the first request long enough for the queue to fill behind it.
  std::atomic<bool> release{false};
  MockHttpServer server([&](const MockRequest&) {
    // The wait ends by itself after about 4 seconds, so a failed assertion that returns before
    // release is set cannot hang the test.
    for (int i = 0; i < 2000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return MockReply::json(200, "{}");
  });
  auto s = settings_for(server, 1, 60000);
  s.queue_capacity = 4;
  auto ex = LangfuseExporter::start(rt::Runtime::shared(), llm::DefaultHttpClient::with_default_config(), s);
  ASSERT_TRUE(ex->enqueue(event(0)));
  for (int i = 0; i < 2000 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Without this check event 0 might still occupy a queue slot, and the counts below would vary
  // from run to run.
  ASSERT_EQ(server.request_count(), 1u);  // event 0 left the queue and is in flight
  int accepted = 0;
  for (int i = 1; i <= 10; ++i) accepted += ex->enqueue(event(i)) ? 1 : 0;
  // Of ten offers four fill the queue and 10 - 4 = 6 are dropped at once; enqueue does not wait
  // for space.
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(ex->stats().events_dropped, 6u);
  release = true;
  ex->close();
  ex->wait_closed();
  // The event in flight plus the four that were queued.
  EXPECT_EQ(ex->stats().events_sent, 5u);
}

}  // namespace
}  // namespace drovik::telemetry
