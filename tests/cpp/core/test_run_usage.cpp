// The usage sink of a run: records count in its totals and go onto its stream only while the loop has it open.
#include <gtest/gtest.h>

#include "core/run_usage.hpp"

namespace drovik::core {
namespace {

rt::UsageRecord spent(std::uint32_t prompt, std::optional<double> cost) {
  rt::UsageRecord r;
  r.provider = "workflow";
  r.model = "m";
  r.prompt_tokens = prompt;
  r.total_tokens = prompt;
  r.cost_usd = cost;
  return r;
}

TEST(RunUsageSink, CountsOnlyWhileOpenAndNamesTheRun) {
  auto totals = std::make_shared<UsageTotals>();
  RunUsageSink sink(totals);
  auto [tx, rx] = rt::broadcast_channel<EventBox>(16);
  const Uuid run = Uuid::new_v4();
  sink.count(spent(100, 1.0));  // before the loop: dropped
  {
    RunUsageSink::Open open(sink, run, tx);
    sink.count(spent(3, 0.25));
    sink.count(spent(4, std::nullopt));
  }
  sink.count(spent(100, 1.0));  // after the loop: dropped
  const auto reading = totals->read();
  EXPECT_EQ(reading.usage_total.prompt_tokens, 7u);
  EXPECT_EQ(reading.cost_total_usd, 0.25);
  std::vector<std::uint32_t> published;
  for (;;) {
    auto item = rx.try_recv();
    if (item.kind != rt::BroadcastItem<EventBox>::Value) break;
    const auto* u = (*item.value)->as<UsageEvent>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->run_id, run.to_string());
    published.push_back(u->prompt_tokens);
  }
  EXPECT_EQ(published, (std::vector<std::uint32_t>{3, 4}));
}

// A call that counts into the sink, still in progress.
struct InProgress final : llm::CutOffCall {
  InProgress(RunUsageSink& s, std::uint32_t p) : sink(s), prompt(p) {}
  void cut_off() noexcept override {
    ++cut;
    sink.count(spent(prompt, 0.5));
  }
  RunUsageSink& sink;
  std::uint32_t prompt;
  int cut = 0;
};

// The calls still in progress when the loop lets the sink go count what they spent then, before it closes, once;
// calls that have gone, and calls watched while no loop has the sink, are not asked. Many calls come and go while
// the loop runs.
TEST(RunUsageSink, CutsOffTheCallsStillInProgressWhenTheLoopEnds) {
  auto totals = std::make_shared<UsageTotals>();
  RunUsageSink sink(totals);
  auto [tx, rx] = rt::broadcast_channel<EventBox>(1024);
  auto early = std::make_shared<InProgress>(sink, 1000);
  sink.watch(early);
  std::vector<std::shared_ptr<InProgress>> live;
  {
    RunUsageSink::Open open(sink, Uuid::new_v4(), tx);
    for (int i = 0; i < 600; ++i) {
      auto call = std::make_shared<InProgress>(sink, 1);
      sink.watch(call);
      if (i % 6 == 0) live.push_back(call);  // the others end (and go) before the loop does
    }
  }
  auto late = std::make_shared<InProgress>(sink, 1000);
  sink.watch(late);
  { RunUsageSink::Open again(sink, Uuid::new_v4(), tx); }
  for (const auto& call : live) EXPECT_EQ(call->cut, 1);
  EXPECT_EQ(early->cut, 0);
  EXPECT_EQ(late->cut, 0);
  const auto reading = totals->read();
  EXPECT_EQ(reading.usage_total.prompt_tokens, 100u);
  EXPECT_EQ(reading.cost_total_usd, 50.0);
  std::size_t published = 0;
  while (rx.try_recv().kind == rt::BroadcastItem<EventBox>::Value) ++published;
  EXPECT_EQ(published, 100u);
}

}  // namespace
}  // namespace drovik::core
