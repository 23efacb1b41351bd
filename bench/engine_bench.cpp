// Event-routing throughput of the workflow engine, next to the same work done
// with the bare run-time primitives (an unbounded queue, one consumer that
// spawns a task per accepting step into a task set, and step tasks that send
// the next event back).
//
//   engine_bench [events=200000] [fanout=64]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/event_registry.hpp"
#include "core/handler.hpp"
#include "core/run.hpp"
#include "core/workflow.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"

using namespace drovik;
using namespace drovik::core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChainSteps = 8;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------------------
// Engine workloads

// A ring of kChainSteps steps: step i accepts "E<i>" and emits "E<i+1>" with
// the remaining count; the last event stops the run. Routes `events` events.
std::shared_ptr<const Workflow> chain_workflow(bool lifecycle) {
  WorkflowBuilder b("bench-chain");
  b.no_timeout().auto_publish_events(lifecycle);
  b.step(StepRegistration::create("start", {START_EVENT_TYPE}, {},
                                  StepFn([](BoxedEvent ev, Context) -> rt::Task<StepResult> {
                                    Json n = ev->to_json()["data"];
                                    co_return StepOutput::single(std::make_unique<DynamicEvent>("E0", n));
                                  }))
             .value());
  for (int i = 0; i < kChainSteps; ++i) {
    std::string next = "E" + std::to_string((i + 1) % kChainSteps);
    b.step(StepRegistration::create("s" + std::to_string(i), {intern_event_type("E" + std::to_string(i))}, {},
                                    StepFn([next](BoxedEvent ev, Context) -> rt::Task<StepResult> {
                                      const auto* d = ev->as<DynamicEvent>();
                                      std::int64_t left = d->data.get<std::int64_t>() - 1;
                                      if (left <= 0) co_return StepOutput::single(std::make_unique<StopEvent>(0));
                                      co_return StepOutput::single(std::make_unique<DynamicEvent>(next, left));
                                    }))
               .value());
  }
  return std::make_shared<const Workflow>(b.build().value());
}

// "src" emits `events` "Fan" events; each reaches `fanout` steps; the step
// invocation that completes the last one stops the run.
std::shared_ptr<const Workflow> fan_workflow(int events, int fanout) {
  WorkflowBuilder b("bench-fan");
  b.no_timeout().auto_publish_events(false);
  b.step(StepRegistration::create("src", {START_EVENT_TYPE}, {},
                                  StepFn([events](BoxedEvent, Context) -> rt::Task<StepResult> {
                                    std::vector<BoxedEvent> out;
                                    out.reserve(events);
                                    for (int i = 0; i < events; ++i)
                                      out.push_back(std::make_unique<DynamicEvent>("Fan", i));
                                    co_return StepOutput::multiple(std::move(out));
                                  }))
             .value());
  auto done = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::int64_t total = static_cast<std::int64_t>(events) * fanout;
  for (int i = 0; i < fanout; ++i) {
    b.step(StepRegistration::create("f" + std::to_string(i), {intern_event_type("Fan")}, {},
                                    StepFn([done, total](BoxedEvent, Context) -> rt::Task<StepResult> {
                                      // The counter is shared by every run of the workflow.
                                      if (++*done % total == 0)
                                        co_return StepOutput::single(std::make_unique<StopEvent>(0));
                                      co_return StepOutput::none();
                                    }))
               .value());
  }
  return std::make_shared<const Workflow>(b.build().value());
}

double run_engine(const Workflow& wf, Json input) {
  auto t0 = Clock::now();
  auto r = rt::Runtime::shared().block_on(run_to_end(wf, std::move(input)));
  double s = seconds_since(t0);
  if (!r) {
    std::fprintf(stderr, "engine run failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The same work with the bare primitives

struct Msg {
  int type = 0;  // 0..kChainSteps-1: chain step; -1: stop; 100: fan event
  std::int64_t n = 0;
};

rt::Task<void> bare_chain_step(Msg m, rt::Sender<Msg> tx) {
  std::int64_t left = m.n - 1;
  tx.send(left <= 0 ? Msg{-1, 0} : Msg{(m.type + 1) % kChainSteps, left});
  co_return;
}

rt::Task<void> bare_fan_step(std::shared_ptr<std::atomic<std::int64_t>> done, std::int64_t total,
                             rt::Sender<Msg> tx) {
  if (++*done == total) tx.send(Msg{-1, 0});
  co_return;
}

// One consumer: take a message, spawn one task per accepting step.
rt::Task<void> bare_loop(int events, int fanout, bool fan) {
  auto ex = co_await asio::this_coro::executor;
  auto ch = rt::unbounded_channel<Msg>();
  auto notify = std::make_shared<rt::Notify>();
  ch.rx.set_notify(notify);
  rt::TaskSet tasks(ex);
  auto done = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::int64_t total = static_cast<std::int64_t>(events) * fanout;
  if (fan) {
    for (int i = 0; i < events; ++i) ch.tx.send(Msg{100, i});
  } else {
    ch.tx.send(Msg{0, events});
  }
  Msg m;
  for (;;) {
    auto r = ch.rx.try_recv(m);
    if (r == rt::TryRecv::Empty) {
      co_await notify->wait();
      continue;
    }
    if (m.type == -1) break;
    if (m.type == 100) {
      for (int i = 0; i < fanout; ++i) tasks.spawn(bare_fan_step(done, total, ch.tx));
    } else {
      tasks.spawn(bare_chain_step(m, ch.tx));
    }
  }
  tasks.release();
}

double run_bare(int events, int fanout, bool fan) {
  auto t0 = Clock::now();
  rt::Runtime::shared().block_on(bare_loop(events, fanout, fan));
  return seconds_since(t0);
}

void report(const char* name, std::int64_t events, std::int64_t tasks, double engine_s, double bare_s) {
  std::printf("%-28s %9lld events %10lld tasks | engine %10.0f ev/s %8.2f us/ev | bare %10.0f ev/s %8.2f us/ev | "
              "ratio %.2fx\n",
              name, static_cast<long long>(events), static_cast<long long>(tasks), events / engine_s,
              engine_s * 1e6 / events, events / bare_s, bare_s * 1e6 / events, engine_s / bare_s);
}

template <class F>
double best_of(int reps, F f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int fanout = argc > 2 ? std::atoi(argv[2]) : 64;
  const int fan_events = std::max(1, events / fanout);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("workers: %zu\n", rt::Runtime::shared().worker_count());

  auto chain_quiet = chain_workflow(false);
  auto chain_loud = chain_workflow(true);
  auto fan = fan_workflow(fan_events, fanout);
  run_engine(*chain_quiet, 1000);  // warm up (pools, interned names)
  run_bare(1000, 1, false);

  // Chain: every routed event starts one step task.
  double bare_chain = best_of(3, [&] { return run_bare(events, 1, false); });
  double eng_chain = best_of(3, [&] { return run_engine(*chain_quiet, events); });
  report("chain (lifecycle off)", events + 1, events + 1, eng_chain, bare_chain);
  double eng_loud = best_of(3, [&] { return run_engine(*chain_loud, events); });
  report("chain (lifecycle on)", events + 1, events + 1, eng_loud, bare_chain);

  // Fan-out: every routed event starts `fanout` step tasks.
  double bare_fan = best_of(3, [&] { return run_bare(fan_events, fanout, true); });
  double eng_fan = best_of(3, [&] { return run_engine(*fan, nullptr); });
  const std::int64_t fan_tasks = static_cast<std::int64_t>(fan_events) * fanout;
  report(("fan-out x" + std::to_string(fanout)).c_str(), fan_events, fan_tasks, eng_fan, bare_fan);
  std::printf("fan-out per step task: engine %.2f us, bare %.2f us\n", eng_fan * 1e6 / fan_tasks,
              bare_fan * 1e6 / fan_tasks);
  return 0;
}
