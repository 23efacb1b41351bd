// Helpers of the provider tests: run a task to completion and drain a chunk stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/model.hpp"
#include "mock_http_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

namespace drovik::test {

using drovik::rt::testutil::run;

struct Collected {
  std::string text;
  std::string reasoning;
  std::vector<std::string> finish;
  std::vector<llm::ToolCall> calls;
  std::vector<std::string> errors;
  std::optional<llm::TokenUsage> usage;
  std::optional<double> cost;
};

inline drovik::rt::Task<Collected> collect(llm::ChunkStreamPtr s) {
  Collected c;
  while (auto item = co_await s->next()) {
    if (!*item) {
      c.errors.push_back(item->error().to_string());
      continue;
    }
    const llm::StreamChunk& ch = item->value();
    if (ch.delta) c.text += *ch.delta;
    if (ch.reasoning_delta) c.reasoning += *ch.reasoning_delta;
    if (ch.finish_reason) c.finish.push_back(*ch.finish_reason);
    for (const auto& t : ch.tool_calls) c.calls.push_back(t);
  }
  c.usage = s->usage();
  c.cost = s->cost();
  co_return c;
}

// Streams a reply to one user message from the model `make` builds for a server that writes `pieces` and
// closes the connection in the middle of the last one, and drains it.
template <class Make>
Collected collect_cut_stream(std::vector<std::string> pieces, Make make) {
  MockHttpServer server([&](const MockRequest&) {
    auto r = MockReply::sse(pieces);
    r.cut = true;
    return r;
  });
  llm::CompletionModelHandle model = make(server);
  llm::CompletionRequest req;
  req.messages = {llm::ChatMessage::user("x")};
  auto opened = run(model->stream(std::move(req)));
  if (!opened) {
    Collected c;
    c.errors.push_back("did not open: " + opened.error().to_string());
    return c;
  }
  return run(collect(std::move(opened).value()));
}

}  // namespace drovik::test
