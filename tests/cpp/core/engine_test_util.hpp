// Small helpers shared by the engine tests: running a task on the shared run
// time, making steps from plain functions, and reading a run's stream.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/event_loop.hpp"
#include "core/event_registry.hpp"
#include "core/progress_event.hpp"
#include "core/handler.hpp"
#include "core/run.hpp"
#include "core/workflow.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace drovik::core::testing {

using namespace std::chrono_literals;
using json = drovik::Json;

template <class T>
T block(rt::Task<T> t) {
  return rt::Runtime::shared().block_on(std::move(t));
}

inline BoxedEvent dyn(std::string type, Json data = nullptr) {
  return std::make_unique<DynamicEvent>(std::move(type), std::move(data));
}
inline BoxedEvent stop(Json result) { return std::make_unique<StopEvent>(std::move(result)); }

inline StepOutput one(BoxedEvent ev) { return StepOutput::single(std::move(ev)); }
inline StepOutput many(std::vector<BoxedEvent> evs) { return StepOutput::multiple(std::move(evs)); }
template <class... E>
StepOutput many_of(E... evs) {
  std::vector<BoxedEvent> v;
  (v.push_back(std::move(evs)), ...);
  return StepOutput::multiple(std::move(v));
}

// A regular step from a function object returning a Task<StepResult>.
inline StepRegistration step(std::string name, std::vector<std::string_view> accepts, StepFn fn,
                             std::size_t max_concurrency = 0) {
  auto r = StepRegistration::create(std::move(name), std::move(accepts), {}, std::move(fn), max_concurrency);
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

// A step that emits one DynamicEvent `next` carrying the incoming event's JSON.
inline StepRegistration forward(std::string name, std::string_view accepts, std::string next) {
  return step(std::move(name), {accepts}, [next](BoxedEvent ev, Context) -> rt::Task<StepResult> {
    co_return one(dyn(next, ev->to_json()));
  });
}

// A step that ends the run with `result`.
inline StepRegistration stopper(std::string name, std::string_view accepts, Json result) {
  return step(std::move(name), {accepts}, [result](BoxedEvent, Context) -> rt::Task<StepResult> {
    co_return one(stop(result));
  });
}

// A step that sleeps for `d` and yields nothing.
inline StepRegistration sleeper(std::string name, std::string_view accepts, std::chrono::nanoseconds d) {
  return step(std::move(name), {accepts}, [d](BoxedEvent, Context) -> rt::Task<StepResult> {
    co_await rt::sleep_for(d);
    co_return StepOutput::none();
  });
}

inline std::shared_ptr<const Workflow> build(WorkflowBuilder& b) {
  auto wf = b.build_shared();
  EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().display());
  return wf ? *wf : nullptr;
}

// Runs `wf` with `input` and returns its outcome.
inline WfResult<WorkflowResult> run_wf(const Workflow& wf, Json input = nullptr) {
  return block(run_to_end(wf, std::move(input)));
}

// The display text of a failed outcome, or "<ok>".
template <class T>
std::string error_text(const WfResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

inline Json stop_result(const WfResult<WorkflowResult>& r) {
  if (!r || !r->event) return "<no result>";
  const auto* s = r->event->as<StopEvent>();
  return s ? s->result : Json("<not a StopEvent>");
}

// Reads `stream` until the lifecycle event {"kind": kind, ...} whose
// "event_type" (or "step_name") equals `what` has been seen.
inline rt::Task<bool> wait_for_lifecycle(EventStream& stream, std::string kind, std::string what) {
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return false;
    if (item->is_lag()) continue;
    const AnyEvent& ev = *item->event;
    if (is_stream_end(ev)) co_return false;
    if (ev.event_type() != "drovik::lifecycle") continue;
    Json d = ev.to_json();
    if (d.value("kind", "") != kind) continue;
    if (d.value("event_type", "") == what || d.value("step_name", "") == what) co_return true;
  }
}

}  // namespace drovik::core::testing
