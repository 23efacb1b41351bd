#include "core/step_task.hpp"

#include <limits>

#include "core/child_run.hpp"
#include "core/progress_event.hpp"
#include "core/step_clock.hpp"
#include "core/subworkflow.hpp"
#include "runtime/log.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::core {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Small shared routines

std::string lifecycle_event_type() { return std::string(LIFECYCLE_EVENT_TYPE); }

BoxedEvent make_lifecycle_event(std::string_view kind, std::optional<std::string_view> step_name,
                                std::optional<std::string_view> event_type,
                                std::optional<std::uint64_t> duration_ms, std::optional<std::string_view> error) {
  // A step makes several of these per run: the object is allocated once at its size and the fields go in in
  // ascending key order, each at the end, so no insertion searches the object.
  Json data(Json::value_t::object);
  auto& fields = data.get_ref<Json::object_t&>();
  fields.reserve(1 + duration_ms.has_value() + error.has_value() + event_type.has_value() + step_name.has_value());
  if (duration_ms) fields.emplace_hint(fields.end(), "duration_ms", *duration_ms);
  if (error) fields.emplace_hint(fields.end(), "error", *error);
  if (event_type) fields.emplace_hint(fields.end(), "event_type", *event_type);
  fields.emplace_hint(fields.end(), "kind", kind);
  if (step_name) fields.emplace_hint(fields.end(), "step_name", *step_name);
  return std::make_unique<DynamicEvent>(std::string(LIFECYCLE_EVENT_TYPE), std::move(data));
}

void emit_lifecycle_event(const StepEnv& env, std::string_view kind, std::optional<std::string_view> step_name,
                          std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                          std::optional<std::string_view> error) {
  (void)env.stream_tx.send(EventBox(make_lifecycle_event(kind, step_name, event_type, duration_ms, error)));
}

void publish_step_progress(const StepEnv& env, std::string label) {
  std::uint32_t before = env.progress->fetch_add(1, std::memory_order_relaxed);
  std::uint32_t current = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  (void)env.stream_tx.send(EventBox(
      ProgressEvent(ProgressKind::Workflow, current, std::nullopt, std::nullopt, std::move(label), env.run_id)));
}

std::uint64_t whole_millis(Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

Duration step_retry_delay_at(const RetryConfig& cfg, std::uint32_t attempt,
                             std::optional<unsigned __int128> epoch_nanos) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t base;
  if (attempt >= 64) {
    base = cfg.initial_delay_ms == 0 ? 0 : kMax;
  } else {
    unsigned __int128 b = static_cast<unsigned __int128>(cfg.initial_delay_ms) << attempt;
    base = b > kMax ? kMax : static_cast<std::uint64_t>(b);
  }
  std::uint64_t delay_ms = std::min(base, cfg.max_delay_ms);
  // Milliseconds as nanoseconds, saturating at the largest 64-bit value.
  unsigned __int128 d128 = static_cast<unsigned __int128>(delay_ms) * 1'000'000u;
  std::uint64_t d = d128 > kMax ? kMax : static_cast<std::uint64_t>(d128);
  if (cfg.jitter) {
    __int128 p = -25;
    if (epoch_nanos) {
      unsigned __int128 mixed = *epoch_nanos * static_cast<unsigned __int128>(0x27BB2EE687B0B0FDull);
      p = static_cast<__int128>(mixed % 50) - 25;
    }
    __int128 r = static_cast<__int128>(d) + (static_cast<__int128>(d) * p) / 100;
    if (r < 0) r = 0;
    d = r > static_cast<__int128>(kMax) ? kMax : static_cast<std::uint64_t>(r);
  }
  // Duration holds signed 64-bit nanoseconds: clamp to its range.
  constexpr auto kDurMax = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());
  return Duration(static_cast<Duration::rep>(std::min(d, kDurMax)));
}

Duration step_retry_delay(const RetryConfig& cfg, std::uint32_t attempt) {
  std::optional<unsigned __int128> n;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns >= 0) n = static_cast<unsigned __int128>(ns);
  return step_retry_delay_at(cfg, attempt, n);
}

void queue_outputs(const EventSender& tx, std::vector<BoxedEvent> events, const std::string& source) {
  for (auto& ev : events) {
    if (!ev) continue;
    tx.send(EventEnvelope(std::move(ev), source));
  }
}

// ---------------------------------------------------------------------------
// Join handles

namespace {

// The completion of a joinable task: the task's failure reported (a cancellation is none), its end announced. A
// completion handler rather than a coroutine around the task: no frame of its own, no layer to resume.
struct JoinableDone {
  rt::OneShotSender<bool> done;

  void operator()(std::exception_ptr e) {
    if (e && !rt::detail::is_cancellation(e)) [[unlikely]]
      rt::detail::report_task_exception("engine task", e);
    done.send(true);
  }
};

}  // namespace

rt::Task<void> JoinHandle::join() {
  if (done_ || !rx_.valid()) co_return;
  (void)co_await rx_.recv();
  done_ = true;
}

bool JoinHandle::finished() {
  if (done_ || !rx_.valid()) return true;
  bool v = false;
  if (rx_.try_recv(v) != rt::TryRecv::Empty) done_ = true;
  return done_;
}

JoinHandle spawn_joinable(asio::any_io_executor ex, rt::Task<void> t) {
  auto ch = rt::oneshot_channel<bool>();
  asio::co_spawn(ex, std::move(t), JoinableDone{std::move(ch.tx)});
  return JoinHandle(std::move(ch.rx));
}

rt::Task<bool> is_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// ---------------------------------------------------------------------------
// Dispatch and the regular step task

namespace {

// The step's failure for an exception its handler threw (other than a cancellation of the step's task).
StepResult handler_failure(const std::exception_ptr& err) {
  return unexpected(WorkflowError::other(GeneralError::make(exception_text(err))));
}

// Calls the handler; an exception it throws becomes the step's failure (a
// cancellation of this task is passed on).
rt::Task<StepResult> call_handler(StepHandler handler, BoxedEvent event, Context ctx) {
  std::exception_ptr err;
  std::optional<StepResult> out;
  try {
    out.emplace(co_await (*handler)(std::move(event), std::move(ctx)));
  } catch (...) {
    err = std::current_exception();
  }
  if (out) co_return std::move(*out);
  if (rt::detail::is_cancellation(err)) {
    const bool cancelled = co_await is_cancelled();
    if (cancelled) std::rethrow_exception(err);
  }
  co_return handler_failure(err);
}

// The step's deadline: its limit after the instant its clock counts from; none while the handler holds the clock.
struct StepDeadline {
  std::shared_ptr<const StepClock> clock;
  Duration limit;
  std::optional<Clock::time_point> operator()() const noexcept {
    const auto from = clock->start();
    if (!from) return std::nullopt;
    return *from + limit;
  }
};

// The handler raced against the step's timeout (kept out of run_step_task: a coroutine's frame holds the locals of
// every branch, and most steps have no timeout); nullopt when the limit came first. The limit counts from the
// clock's start, which moves to the end of a wait the handler holds the clock for.
rt::Task<std::optional<StepResult>> call_with_timeout(const StepRegistration& reg, BoxedEvent event, Context ctx,
                                                      std::shared_ptr<StepClock> clock) {
  ctx.step_clock = clock;
  std::shared_ptr<rt::Notify> wake(clock, &clock->wake);
  StepDeadline deadline{std::move(clock), *reg.timeout};
  // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
  auto racing = detail::race_with(call_handler(reg.handler, std::move(event), std::move(ctx)), std::move(wake),
                                  std::move(deadline));
  co_return co_await std::move(racing);
}

// The context the step's handler gets: the run's, with the step's retry settings and span.
Context step_context(const StepRegistration& reg, const Context& run_ctx, const log::Span& span) {
  Context ctx = run_ctx;
  ctx.retry.step = reg.retry_config;
  ctx.step_span = span;
  return ctx;
}

// The clock of a step whose handler may hold it (see StepRegistration::may_hold_clock) or whose time limit counts
// from it; null for any other step.
std::shared_ptr<StepClock> step_clock_for(const StepRegistration& reg, Clock::time_point start) {
  if (!reg.may_hold_clock && !reg.timeout) return nullptr;
  return std::make_shared<StepClock>(start);
}

// The handler's task, made in a plain function: the context it is handed (and the copy its call takes) then take
// no room in the step task's frame, for as long as the step runs.
rt::Task<StepResult> start_handler(const StepRegistration& reg, BoxedEvent event, const Context& run_ctx,
                                   const log::Span& span, std::shared_ptr<StepClock> clock) {
  Context ctx = step_context(reg, run_ctx, span);
  ctx.step_clock = std::move(clock);
  return (*reg.handler)(std::move(event), std::move(ctx));
}

// What a step's outcome leads to: its span fields, its lifecycle events and its output events queued, or its
// failure reported. A plain function, so that its locals take no room in the step task's frame. The step's
// duration counts from `start`, or from the later moment its work began when its handler held `clock` for a wait
// that is no part of that work.
void finish_step(const StepEnv& env, const StepRegistration& reg, log::Span& span, Clock::time_point start,
                 const StepClock* clock, StepResult result) {
  if (clock) {
    if (const auto began = clock->start()) start = std::max(start, *began);
  }
  const std::uint64_t duration_ms = whole_millis(Clock::now() - start);
  span.record("duration_ms", duration_ms);

  if (result) {
    if (reg.notes_input_requests && env.inputs) {
      for (const BoxedEvent& e : result.value().events())
        if (e) env.inputs->note(*e, InputLedger::Source::StepOutput);
    }
    span.record("otel.status_code", "OK");
    if (env.auto_publish_events) {
      emit_lifecycle_event(env, "step_completed", reg.name, std::nullopt, duration_ms, std::nullopt);
      publish_step_progress(env, reg.name);
    }
    queue_outputs(env.queue_tx, std::move(result.value().events()), reg.name);
  } else {
    span.record("otel.status_code", "ERROR");
    WorkflowError e = std::move(result).error();
    std::string text = e.display();
    if (env.auto_publish_events) {
      emit_lifecycle_event(env, "step_failed", reg.name, std::nullopt, duration_ms, text);
    }
    DROVIK_EVENT_IN(span, env.failure_level, EVENT_LOOP_TARGET, "step failed", {"step", reg.name},
                    {"error", text});
    env.error_tx.send(WorkflowError::step_failed(reg.name, std::move(e)));
  }
}

}  // namespace

namespace {

// The end of a regular step started without a task of its own around its handler: the handler's outcome (or the
// failure its exception stands for) is acted on as run_step_task acts on it. A cancellation of the step's task
// (the run's set released) ends the step with nothing.
struct StepEnd {
  std::shared_ptr<const StepKind> step;
  std::shared_ptr<const StepEnv> env;
  log::Span span;
  Clock::time_point start;
  std::shared_ptr<const StepClock> clock;

  void operator()(std::exception_ptr err, StepResult result, bool released) {
    if (err) {
      if (released && rt::detail::is_cancellation(err)) return;
      result = handler_failure(err);
    }
    finish_step(*env, *step->get_if<StepRegistration>(), span, start, clock.get(), std::move(result));
  }
};

// A started step call's completion: the task set's own, behind the interface the step function sees.
template <class H>
struct CompletionOf final : StepCompletion {
  explicit CompletionOf(H&& hh) : h(std::move(hh)) {}
  void complete(std::exception_ptr error, StepResult result) override { h(std::move(error), std::move(result)); }
  asio::any_io_executor executor() override { return h.st->strand_of(h.id); }
  H h;
};

// Starts the call of a step function that has a starting form as an operation of the run's set: neither the call
// nor its step keep a coroutine frame while the call runs.
void start_step_call(const StepRegistration& reg, BoxedEvent event, Context ctx, StepEnd end, rt::TaskSet& tasks) {
  tasks.start_then<StepResult>(
      [starter = reg.starter, event = std::move(event), ctx = std::move(ctx)](
          const asio::any_io_executor& strand, asio::cancellation_slot slot, auto done) mutable {
        (*starter)(std::move(event), std::move(ctx), strand, slot,
                   std::make_unique<CompletionOf<decltype(done)>>(std::move(done)));
      },
      std::move(end));
}

// The span of one run of a step, a child of its run's span.
log::Span step_span(const StepEnv& env, const StepRegistration& reg, std::string_view event_type) {
  return DROVIK_SPAN_IN(env.run_span, log::Level::Info, EVENT_LOOP_TARGET, "workflow.step", {"step_name", reg.name},
                        {"event_type", event_type}, {"otel.status_code", log::empty}, {"duration_ms", log::empty});
}

// A regular step with no concurrency limit and no timeout (most steps): what run_step_task does before it awaits
// the handler is done here, and the handler's own task is the step's task, with StepEnd acting on its outcome. The
// step then costs no coroutine frame of its own for as long as it runs.
void start_step(const std::shared_ptr<const StepKind>& step, BoxedEvent event,
                const std::shared_ptr<const StepEnv>& shared_env, rt::TaskSet& tasks) {
  const StepEnv& env = *shared_env;
  const auto& reg = *step->get_if<StepRegistration>();
  const std::string_view event_type = event->event_type();
  auto span = step_span(env, reg, event_type);
  if (env.auto_publish_events) {
    emit_lifecycle_event(env, "step_started", reg.name, event_type, std::nullopt, std::nullopt);
  }
  const auto start = Clock::now();
  if (reg.starter) {
    Context ctx = step_context(reg, env.context, span);  // before the span moves into the step's end
    start_step_call(reg, std::move(event), std::move(ctx), StepEnd{step, shared_env, std::move(span), start, nullptr},
                    tasks);
    return;
  }
  std::shared_ptr<StepClock> clock = step_clock_for(reg, start);
  std::optional<rt::Task<StepResult>> running;
  try {
    running.emplace(start_handler(reg, std::move(event), env.context, span, clock));
  } catch (...) {
    finish_step(env, reg, span, start, clock.get(), handler_failure(std::current_exception()));
    return;
  }
  tasks.spawn_then(std::move(*running), StepEnd{step, shared_env, std::move(span), start, std::move(clock)});
}

}  // namespace

void dispatch_steps(const std::vector<std::shared_ptr<const StepKind>>& steps, const AnyEvent& event,
                    const std::shared_ptr<const StepEnv>& env, rt::TaskSet& tasks) {
  for (const auto& step : steps) {
    BoxedEvent copy = event.clone_boxed();
    switch (step->variant().index()) {
      case 0: {
        const auto& reg = *step->get_if<StepRegistration>();
        if (!reg.semaphore && !reg.timeout) {
          start_step(step, std::move(copy), env, tasks);
        } else {
          tasks.spawn(run_step_task(step, std::move(copy), env));
        }
        break;
      }
      case 1:
        tasks.spawn(run_subworkflow_step_task(step, std::move(copy), *env));
        break;
      default:
        tasks.spawn(run_parallel_step_task(step, std::move(copy), *env));
        break;
    }
  }
}

rt::Task<void> run_step_task(std::shared_ptr<const StepKind> step, BoxedEvent event,
                             std::shared_ptr<const StepEnv> shared_env) {
  const StepEnv& env = *shared_env;
  const auto& reg = *step->get_if<StepRegistration>();
  const std::string_view event_type = event->event_type();
  auto span = step_span(env, reg, event_type);

  rt::SemaphorePermit permit;
  if (reg.semaphore) permit = co_await reg.semaphore->acquire();

  if (env.auto_publish_events) {
    emit_lifecycle_event(env, "step_started", reg.name, event_type, std::nullopt, std::nullopt);
  }

  const auto start = Clock::now();
  std::shared_ptr<StepClock> clock = step_clock_for(reg, start);
  std::optional<StepResult> result;
  if (!reg.timeout) {
    // The handler is awaited here, not through call_handler: one coroutine frame less on every step.
    std::exception_ptr err;
    try {
      auto running = start_handler(reg, std::move(event), env.context, span, clock);
      result.emplace(co_await std::move(running));
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      if (rt::detail::is_cancellation(err)) {
        const bool cancelled = co_await is_cancelled();
        if (cancelled) std::rethrow_exception(err);
      }
      result.emplace(handler_failure(err));
    }
  } else {
    result = co_await call_with_timeout(reg, std::move(event), step_context(reg, env.context, span), clock);
    if (!result) {
      env.error_tx.send(WorkflowError::step_timeout(reg.name, whole_millis(*reg.timeout)));
      co_return;
    }
  }

  finish_step(env, reg, span, start, clock.get(), std::move(*result));
}

}  // namespace drovik::core
