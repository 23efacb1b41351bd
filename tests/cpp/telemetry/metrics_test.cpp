/*
 * Checks the text that MetricsRegistry renders and the HTTP endpoint that serves the global
 * registry. The first test uses a registry of its own; the second starts the exporter, adds a
 * counter and fetches it over loopback.
 */
#include "telemetry/metrics.hpp"
#include "telemetry/prometheus.hpp"

#include <gtest/gtest.h>

#include "llm/http/curl_client.hpp"

namespace drovik::telemetry {
namespace {

TEST(Metrics, TextExpositionOrderEscapesAndRefusals) {
  MetricsRegistry r;
  EXPECT_EQ(r.render(), "");
  EXPECT_TRUE(r.counter_add("b_total", "Things.\nMore", 2, {{"z", "1"}, {"a", "q\"\\\n"}}));
  // Label order does not matter: this is the same series as above, so 2 + 1.5 gives 3.5, and the
  // empty help text does not replace the first one.
  EXPECT_TRUE(r.counter_add("b_total", "", 1.5, {{"a", "q\"\\\n"}, {"z", "1"}}));
  EXPECT_TRUE(r.gauge_set("a_gauge", "Level", -0.25));
  EXPECT_FALSE(r.counter_add("a_gauge", "", 1));   // already a gauge
  EXPECT_FALSE(r.counter_add("b_total", "", -1));  // counters only go up
  EXPECT_FALSE(r.gauge_set("1bad", "", 1));
  EXPECT_FALSE(r.gauge_set("ok", "", 1, {{"__reserved", "x"}}));
  // Metrics are sorted by name, not by insertion, and the refused calls leave no trace.
  EXPECT_EQ(r.render(),
            "# HELP a_gauge Level\n# TYPE a_gauge gauge\na_gauge -0.25\n"
            "# HELP b_total Things.\\nMore\n# TYPE b_total counter\nb_total{a=\"q\\\"\\\\\\n\",z=\"1\"} 3.5\n");
}

rt::Task<llm::LlmResult<llm::HttpResponse>> get(std::string url) {
  auto client = llm::DefaultHttpClient::with_default_config();
  co_return co_await client->send(llm::HttpRequest::get(std::move(url)));
}

TEST(Prometheus, ServesTheGlobalRegistryOnceAndRefusesASecondExporter) {
  auto& rt = rt::Runtime::shared();
  // Port 0 lets the system choose a free port, which is read back from the result.
  auto l = start_prometheus(rt, "127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error();
  ASSERT_NE(l->port, 0);
  MetricsRegistry::global().counter_add("drovik_test_total", "Test counter.", 4);
  const std::string base = "http://127.0.0.1:" + std::to_string(l->port);
  auto r = rt.block_on(get(base + "/metrics"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("# TYPE drovik_test_total counter\ndrovik_test_total 4\n"), std::string::npos) << r->body;
  EXPECT_NE(llm::find_header(r->headers, "content-type")->find("text/plain"), std::string::npos);
  auto missing = rt.block_on(get(base + "/other"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The recorder belongs to the process, so a second start fails even on another free port.
  auto again = start_prometheus(rt, "127.0.0.1", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kRecorderInstalledText);
}

}  // namespace
}  // namespace drovik::telemetry
