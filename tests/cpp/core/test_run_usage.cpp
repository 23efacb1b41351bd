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

}  // namespace
}  // namespace drovik::core
