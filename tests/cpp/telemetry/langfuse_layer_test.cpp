/*
 * Feeds hand-built spans to LangfuseLayer and checks the JSON events it passes to its callback.
 * The fixture makes a subscriber carrying the layer current, each test opens spans in an inner
 * scope so that they close before the checks, and the collected events are then looked up by type.
 * The cases fix how nesting turns into trace ids and parent observation ids, how span fields turn
 * into names, levels, usage and metadata, and what stands in when a value is missing.
 */
#include "telemetry/langfuse_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "runtime/json.hpp"

namespace drovik::telemetry {
namespace {

namespace lg = drovik::log;
using json = drovik::Json;

// The layer on a subscriber that is current on this thread; events are collected in order.
struct LayerFixture {
  std::vector<json> events;
  std::shared_ptr<lg::Subscriber> sub = lg::Subscriber::create(lg::Filter::parse("trace").value());
  // Optional because the subscriber may become current only after the constructor has attached the
  // layer. Being the last member it is destroyed first, while the subscriber and the event vector
  // still exist.
  std::optional<lg::ScopedSubscriber> scope;
  LayerFixture() {
    // The callback captures this, so a fixture has to stay where it was built.
    sub->add_layer(std::make_shared<LangfuseLayer>([this](json e) { events.push_back(std::move(e)); }));
    scope.emplace(sub);
  }
  // The short circuit lowers nth on matching events alone: with nth = 1 the first match brings it
  // to 0 and the second is returned. The pointer refers into the vector, so a later push_back may
  // invalidate it.
  const json* by_type(std::string_view type, std::size_t nth = 0) const {
    for (const auto& e : events)
      if (e["type"] == type && nth-- == 0) return &e;
    return nullptr;
  }
};

TEST(LangfuseLayer, RunStepAndGenerationFormOneTrace) {
  LayerFixture fx;
  {
    lg::Span run("drovik_core", lg::Level::Info, "workflow.run", {{"workflow_name", "W"}, {"run_id", "R"}});
    auto g1 = run.enter();
    // The status starts out empty and is filled in by record() below, before the span closes.
    lg::Span step("drovik_core", lg::Level::Info, "workflow.step",
                  {{"step_name", "s1"}, {"event_type", "StartEvent"}, {"otel.status_code", lg::empty}});
    auto g2 = step.enter();
    step.record("otel.status_code", "Error");
    {
      lg::Span gen("drovik_llm", lg::Level::Info, "llm.complete",
                   {{"provider", "p"}, {"model", "m"}, {"total_tokens", std::uint64_t{7}}, {"finish_reason", "stop"},
                    {"duration_ms", 1.5}, {"ratio", std::nan("")}});
      gen.record("finish_reason", "length");  // the later value wins
      lg::Span copy = gen;                      // one event, at the final close
    }
    lg::Span other("x", lg::Level::Info, "sub.workflow");
  }
  // Four spans closed but three events came out: sub.workflow yields none.
  ASSERT_EQ(fx.events.size(), 3u);
  const json& gen = *fx.by_type("generation-create");
  const json& span = *fx.by_type("span-create");
  const json& trace = *fx.by_type("trace-create");
  EXPECT_EQ(trace["body"]["id"], "R");
  EXPECT_EQ(trace["body"]["name"], "W");
  EXPECT_EQ(trace["body"]["metadata"], (json{{"run_id", "R"}, {"workflow_name", "W"}}));
  EXPECT_EQ(span["body"]["traceId"], "R");
  // The run is the trace itself, so a step directly beneath it names the trace id as its parent.
  EXPECT_EQ(span["body"]["parentObservationId"], "R");
  EXPECT_EQ(span["body"]["name"], "s1");
  EXPECT_EQ(span["body"]["level"], "ERROR");
  EXPECT_EQ(gen["body"]["traceId"], "R");
  EXPECT_EQ(gen["body"]["parentObservationId"], span["body"]["id"]);
  EXPECT_EQ(gen["body"]["name"], "p/m");
  EXPECT_EQ(gen["body"]["model"], "m");
  // The token count moves to usage and, like provider and model, is absent from the metadata. NaN
  // has no JSON form and becomes null.
  EXPECT_EQ(gen["body"]["usage"], (json{{"total", 7}}));
  EXPECT_EQ(gen["body"]["metadata"], (json{{"duration_ms", 1.5}, {"finish_reason", "length"}, {"ratio", nullptr}}));
  // Envelope: fresh id, the start time with three fraction digits.
  const std::string ts = gen["timestamp"];
  // Date (10), T, time (8), a dot with three digits (4) and Z make 24 characters.
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(gen["body"]["startTime"], ts);
  EXPECT_NE(gen["id"], gen["body"]["id"]);
}

TEST(LangfuseLayer, OrphanGenerationsAndRandomRootIds) {
  // This generation has no enclosing span, no provider and a model that is a number, so trace id
  // and name both fall back to "unknown".
  LayerFixture fx;
  { lg::Span gen("drovik_llm", lg::Level::Info, "llm.stream", {{"model", 5}}); }
  {
    lg::Span pipe("p", lg::Level::Info, "pipeline.run", {{"pipeline_name", "P"}});
    auto g = pipe.enter();
    lg::Span stage("p", lg::Level::Info, "pipeline.stage", {{"stage_name", "st"}, {"otel.status_code", "err"}});
  }
  const json& orphan = *fx.by_type("generation-create");
  EXPECT_EQ(orphan["body"]["traceId"], "unknown");
  EXPECT_FALSE(orphan["body"].contains("parentObservationId"));
  EXPECT_EQ(orphan["body"]["name"], "unknown");
  EXPECT_FALSE(orphan["body"].contains("usage"));
  const json& stage = *fx.by_type("span-create");
  const json& trace = *fx.by_type("trace-create");
  EXPECT_EQ(trace["body"]["name"], "P");
  // A pipeline carries no run id, so its trace gets a generated one; 36 is the length of a
  // hyphenated UUID.
  EXPECT_EQ(trace["body"]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(stage["body"]["traceId"], trace["body"]["id"]);
  // "err" does not count as an error, whereas "Error" in the first test gave ERROR.
  EXPECT_EQ(stage["body"]["level"], "DEFAULT");
  EXPECT_EQ(stage["body"]["name"], "st");
}

// A run opened inside a pipeline's stage (or a sub-workflow step) is an observation of the pipeline's trace, and
// what it encloses stays in that trace; a run of its own is still a trace whose id is its run id.
TEST(LangfuseLayer, NestedRunIsAnObservationOfTheOuterTrace) {
  LayerFixture fx;
  {
    lg::Span pipe("p", lg::Level::Info, "pipeline.run", {{"pipeline_name", "P"}});
    // child_of names the parent outright, so no span has to be entered here.
    auto stage = lg::Span::child_of(pipe, "p", lg::Level::Info, "pipeline.stage", {{"stage_name", "st"}});
    auto run = lg::Span::child_of(stage, "c", lg::Level::Info, "workflow.run", {{"workflow_name", "W"}, {"run_id", "R"}});
    auto step = lg::Span::child_of(run, "c", lg::Level::Info, "workflow.step", {{"step_name", "s"}});
  }
  ASSERT_EQ(fx.events.size(), 4u);
  const json& trace = *fx.by_type("trace-create");
  EXPECT_EQ(trace["body"]["name"], "P");
  const std::string trace_id = trace["body"]["id"];
  ASSERT_EQ(fx.by_type("trace-create", 1), nullptr);
  std::map<std::string, json> by_name;
  for (const auto& e : fx.events)
    if (e["type"] == "span-create") by_name[e["body"]["name"]] = e["body"];
  ASSERT_EQ(by_name.size(), 3u);
  for (const auto& [name, body] : by_name) EXPECT_EQ(body["traceId"], trace_id) << name;
  EXPECT_EQ(by_name["st"]["parentObservationId"], trace_id);
  // The nested run keeps its run id as observation id, which is what lets the step below point to
  // "R" as its parent.
  EXPECT_EQ(by_name["W"]["id"], "R");
  EXPECT_EQ(by_name["W"]["parentObservationId"], by_name["st"]["id"]);
  EXPECT_EQ(by_name["W"]["metadata"], (json{{"run_id", "R"}, {"workflow_name", "W"}}));
  EXPECT_EQ(by_name["s"]["parentObservationId"], "R");
}

}  // namespace
}  // namespace drovik::telemetry
