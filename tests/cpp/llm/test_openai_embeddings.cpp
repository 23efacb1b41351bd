/*
 * Checks the embeddings model against a mock HTTP server, and its reply reader directly on fixed
 * JSON. A call goes from embed() through the HTTP client to the mock, which records the request
 * and returns a canned body, while the runtime blocks until the coroutine is done. The checks then
 * compare the decoded rows, the recorded request and the configured size.
 */
#include <gtest/gtest.h>

#include "llm/http/curl_client.hpp"
#include "llm/openai/embeddings.hpp"
#include "mock_http_server.hpp"
#include "runtime/runtime.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;

TEST(OpenAiEmbeddings, OrdersRowsAndKeepsTheConfiguredDimensions) {
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"model":"served","data":[{"index":2,"embedding":[1,2,3]},
      {"index":0,"embedding":[0,0.5,1]},{"index":1,"embedding":[7,8,9]}],"usage":{"prompt_tokens":3,"total_tokens":3}})");
  });
  auto m = std::make_shared<OpenAiEmbeddingModel>("sk-e", server.url("/v1"), "text-embedding-3-small",
                                                  DefaultHttpClient::with_default_config(), 1536);
  EXPECT_EQ(m->dimensions(), 1536u);
  auto r = drovik::rt::Runtime::shared().block_on(m->embed({"a", "b", "c"}));
  ASSERT_TRUE(r) << r.error();
  // The reply lists indexes 2, 0, 1, so rows must be placed by index and not by arrival: the first
  // one received, {1, 2, 3}, ends up last.
  EXPECT_EQ(r->embeddings, (std::vector<std::vector<float>>{{0, 0.5f, 1}, {7, 8, 9}, {1, 2, 3}}));
  EXPECT_EQ(r->model, "served");
  EXPECT_EQ(r->usage->total_tokens, 3u);
  EXPECT_EQ(m->dimensions(), 1536u);  // a reply never changes the configured size
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/embeddings");
  // The configured 1536 is not sent. Nor did the three-value vectors fail against it, because that
  // check needs the final true passed in the next test.
  EXPECT_EQ(req.body, R"({"input":["a","b","c"],"model":"text-embedding-3-small"})");
}

TEST(OpenAiEmbeddings, ChosenDimensionsAreChecked) {
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"model":"m","data":[{"index":0,"embedding":[1,2]}]})");
  });
  auto client = DefaultHttpClient::with_default_config();
  // The returned vector has two values, so 2 passes and 8 fails.
  for (std::size_t dims : {2u, 8u}) {
    auto m = std::make_shared<OpenAiEmbeddingModel>("sk-e", server.url("/v1"), "m", client, dims, true);
    auto r = drovik::rt::Runtime::shared().block_on(m->embed({"a"}));
    if (dims == 2) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                "completion error: invalid response: embedding vectors have 2 dimensions, 8 were configured");
    }
    EXPECT_EQ(m->dimensions(), dims);
  }
}

TEST(OpenAiEmbeddings, RowsMustMatchTheInputs) {
  struct Case {
    std::string body;
    std::size_t inputs;
  };
  // In order: a row short, an index used twice, vectors of unequal length, a string where a number
  // belongs, and usage without total_tokens, which fails even when no rows are expected.
  const Case cases[] = {
      {R"({"model":"m","data":[{"index":0,"embedding":[1]}]})", 2},
      {R"({"model":"m","data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})", 2},
      {R"({"model":"m","data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[2,3]}]})", 2},
      {R"({"model":"m","data":[{"index":0,"embedding":["x"]}]})", 1},
      {R"({"model":"m","data":[],"usage":{"prompt_tokens":1}})", 0},
  };
  for (const auto& c : cases) {
    auto r = read_embedding_reply(c.body, c.inputs);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string().rfind("completion error: invalid response: ", 0), 0u) << r.error();
  }
  // No rows for no inputs is a valid reply, and a null usage is accepted where a partial one was
  // refused.
  auto empty = read_embedding_reply(R"({"model":"m","data":[],"usage":null})", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->embeddings.empty());
}
