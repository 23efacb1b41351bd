// Event-routing throughput of the workflow engine, next to the same work done
// with the bare run-time primitives.
//
// The bare reference makes the hand-offs a routed event needs and nothing
// else: a send on an unbounded queue that wakes one consumer; the consumer
// takes the message and starts one task per accepting step, each on a strand
// of its own in a task set; the step task sends the next message back. The
// engine does the same plus its own work per event (collecting the event in
// the run's context, the step's handler call, spans, and with lifecycle on
// the "event_routed", "step_started", "step_completed" and progress events on
// the run's stream, kept for a subscriber that never reads them).
//
// Repetitions alternate the engine and the bare runs, so that both see the same
// load; the medians are printed, and the ratio is the median of the ratios of
// neighbouring runs.
//
//   engine_bench [events=100000] [fanout=64] [reps=5] [only=all|chain|chain-lifecycle|fan]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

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

// Wall time and thread switches (all threads of the process, voluntary and
// not) of one run: the switches count the hand-offs that woke a thread.
struct Sample {
  double seconds = 0;
  double switches = 0;
};

long switches_so_far() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

template <class F>
Sample measure(F f) {
  const long cs0 = switches_so_far();
  const auto t0 = Clock::now();
  f();
  Sample out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.switches = static_cast<double>(switches_so_far() - cs0);
  return out;
}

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
                                      std::int64_t left = d->data().get<std::int64_t>() - 1;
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

Sample run_engine(const Workflow& wf, Json input) {
  return measure([&] {
    auto r = rt::Runtime::shared().block_on(run_to_end(wf, std::move(input)));
    if (!r) {
      std::fprintf(stderr, "engine run failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
  });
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

Sample run_bare(int events, int fanout, bool fan) {
  return measure([&] { rt::Runtime::shared().block_on(bare_loop(events, fanout, fan)); });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds of alternated engine and bare runs of one workload.
struct Paired {
  std::vector<double> engine, bare, ratio, engine_switches, bare_switches;
  void add(Sample e, Sample b) {
    engine.push_back(e.seconds);
    bare.push_back(b.seconds);
    ratio.push_back(e.seconds / b.seconds);
    engine_switches.push_back(e.switches);
    bare_switches.push_back(b.switches);
  }
};

void report(const char* name, std::int64_t events, std::int64_t tasks, const Paired& p) {
  const double e = median(p.engine), b = median(p.bare);
  std::printf("%-22s %8lld events %8lld step tasks | engine %8.2f us/event | bare primitives %8.2f us/event | "
              "ratio %.2fx (min %.2fx, max %.2fx) | thread switches per event: engine %.2f, bare %.2f\n",
              name, static_cast<long long>(events), static_cast<long long>(tasks), e * 1e6 / events,
              b * 1e6 / events, median(p.ratio), *std::min_element(p.ratio.begin(), p.ratio.end()),
              *std::max_element(p.ratio.begin(), p.ratio.end()), median(p.engine_switches) / events,
              median(p.bare_switches) / events);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int fanout = argc > 2 ? std::atoi(argv[2]) : 64;
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string only = argc > 4 ? argv[4] : "all";
  const int fan_events = std::max(1, events / fanout);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("workers: %zu, %d alternated repetitions, medians\n", rt::Runtime::shared().worker_count(), reps);
  std::printf("bare primitives: per routed event one send on an unbounded queue waking one consumer, which starts "
              "one task per accepting step on a strand of its own in a task set; the task sends the next event\n");
  auto wanted = [&](const char* w) { return only == "all" || only == w; };

  auto chain_quiet = chain_workflow(false);
  auto chain_loud = chain_workflow(true);
  auto fan = fan_workflow(fan_events, fanout);
  run_engine(*chain_quiet, 1000);  // warm up (pools, interned names)
  run_engine(*chain_loud, 1000);
  run_bare(1000, 1, false);

  // Chain: every routed event starts one step task.
  Paired quiet, loud, fanned;
  for (int i = 0; i < reps; ++i) {
    if (wanted("chain")) quiet.add(run_engine(*chain_quiet, events), run_bare(events, 1, false));
    if (wanted("chain-lifecycle")) loud.add(run_engine(*chain_loud, events), run_bare(events, 1, false));
    // Fan-out: every routed event starts `fanout` step tasks.
    if (wanted("fan")) fanned.add(run_engine(*fan, nullptr), run_bare(fan_events, fanout, true));
  }
  if (!quiet.engine.empty()) report("chain, lifecycle off", events + 1, events + 1, quiet);
  if (!loud.engine.empty()) report("chain, lifecycle on", events + 1, events + 1, loud);
  if (!fanned.engine.empty()) {
    const std::int64_t fan_tasks = static_cast<std::int64_t>(fan_events) * fanout;
    report(("fan-out x" + std::to_string(fanout)).c_str(), fan_events, fan_tasks, fanned);
    std::printf("fan-out per step task: engine %.2f us, bare primitives %.2f us\n",
                median(fanned.engine) * 1e6 / fan_tasks, median(fanned.bare) * 1e6 / fan_tasks);
  }
  return 0;
}
