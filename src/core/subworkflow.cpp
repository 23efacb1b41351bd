/*
 * Runs whole workflows as steps of another workflow, one at a time or several side by side. The
 * task of a single step goes through a retry loop in which each attempt is a complete child run,
 * and the run's terminal value becomes the step's output event. The parallel task starts a runner
 * per branch, each going through that same loop with its own copies of event and context, and
 * collects the results over a channel until the join strategy is settled. Both tasks then either
 * queue output events or send one error to the parent's loop. Input requests of a child are raised
 * through the parent's context.
 */
#include "core/subworkflow.hpp"

#include <algorithm>

#include "core/child_run.hpp"
#include "core/handler.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/task_set.hpp"

namespace drovik::core {

using Clock = std::chrono::steady_clock;

// The first config found is taken whole, with no merging of fields between scopes: a step that has
// its own config inherits no delay or retry count from the workflow scope.
RetryConfig effective_child_retry(const SubWorkflowStep& step, const Context& parent) {
  if (step.retry_config) return *step.retry_config;
  if (parent.retry.workflow) return *parent.retry.workflow;
  if (parent.retry.pipeline) return *parent.retry.pipeline;
  if (parent.retry.provider) return *parent.retry.provider;
  return RetryConfig{};
}

namespace {

// A child run's input request, raised through the parent run: the parent pauses for it as for its own, and its
// loop hands the answer back here. A child that stops waiting with no answer (this coroutine destroyed with its
// run or its branch, or the answer's channel closed) withdraws the request from the parent.
rt::Task<WfResult<InputResponseEvent>> relay_input_request(Context parent, InputRequestEvent request) {
  auto ch = rt::oneshot_channel<InputResponseEvent>();
  auto reply = std::make_shared<InputRelay::Reply>(std::move(ch.tx));
  auto rx = std::move(ch.rx);
  // The clean-up sits in a destructor because it must also run when this coroutine is destroyed
  // while suspended, where no statement after the co_await would be reached. It keeps its own copy
  // of the id, as the request is moved away below. The parent parameter is held by value and
  // outlives this object.
  struct Withdraw {
    InputRelay& relay;
    std::string id;
    std::shared_ptr<InputRelay::Reply> reply;
    bool queued = false;    // the request is in the parent's queue
    bool answered = false;
    ~Withdraw() {
      if (!answered) relay.withdraw(id, reply, queued);
    }
  } withdraw{parent.input_relay(), request.request_id, reply};
  // Registered before the request is raised, so the reply is in place by the time the parent's
  // loop can see the event.
  parent.input_relay().add(request.request_id, reply);
  // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  BoxedEvent raised = std::make_unique<InputRequestEvent>(std::move(request));
  auto sending = parent.send_event(std::move(raised));
  co_await std::move(sending);
  // Set after the send has completed: if the coroutine is destroyed during the send, the
  // withdrawal reports the request as not queued.
  withdraw.queued = true;
  auto receiving = rx.recv();
  auto answer = co_await std::move(receiving);
  // The channel closed without an answer; answered is still false, so leaving here withdraws the
  // request.
  if (!answer) co_return unexpected(WorkflowError::channel_closed());
  withdraw.answered = true;
  co_return std::move(*answer);
}

// The handler is handed to the child run, so the lambda captures its own copy of the context
// instead of the caller's reference.
InputHandler relay_through(const Context& parent) {
  return std::make_shared<const InputHandlerFn>(
      [parent](InputRequestEvent request) { return relay_input_request(parent, std::move(request)); });
}

// One attempt: a complete child run; yields the child's terminal value. `retried`: another attempt
// follows a failure of this one.
rt::Task<WfResult<Json>> run_attempt(const SubWorkflowStep& step, Json input, const Context& parent, bool retried,
                                     const log::Span& span) {
  RunInputs inputs{nullptr, relay_through(parent), retried, {}, span};
  auto starting = step.workflow->run(std::move(input), nullptr, std::move(inputs));
  auto started = co_await std::move(starting);
  // A run that fails to start counts as a failed attempt and is retried like one that fails later.
  if (!started) co_return unexpected(std::move(started).error());
  // Stays armed while the result is awaited, and is disarmed once the result is in or the abort
  // has been sent by hand.
  AbandonGuard guard{started->control_sender()};
  // Fetched before the result call below, which consumes the started run; the timeout path needs
  // the handle to wait for the loop's end.
  auto loop = started->loop_task();

  std::optional<WfResult<WorkflowResult>> res;
  if (!step.timeout) {
    res.emplace(co_await std::move(*started).result());
  } else {
    // The timeout applies to one attempt and counts from after the start. With 30 s and
    // max_retries 2, three attempts may take 90 s, plus the retry delays and the time spent
    // winding down.
    auto raced = co_await race_until(std::move(*started).result(), Clock::now() + *step.timeout);
    if (!raced) {
      // Abort the child run and let it wind down before the next attempt.
      guard.tx.send(ControlCommand::Abort{});
      guard.armed = false;
      if (loop) co_await loop->join();
      co_return unexpected(WorkflowError::step_timeout(step.name, whole_millis(*step.timeout)));
    }
    res.emplace(std::move(*raced));
  }
  guard.armed = false;
  if (!*res) co_return unexpected(std::move(*res).error());
  // A run without an event gives JSON null, a StopEvent gives just its result, and another
  // terminal event gives its whole JSON form, so an output mapper has to cope with all three.
  const AnyEvent* ev = (*res)->event.get();
  if (!ev) co_return Json(nullptr);
  if (const auto* stop = ev->as<StopEvent>()) co_return stop->result;
  co_return ev->to_json();
}

}  // namespace

rt::Task<WfResult<BoxedEvent>> run_child_workflow(const SubWorkflowStep& step, const AnyEvent& event,
                                                  const Context& parent, log::Span span) {
  const RetryConfig cfg = effective_child_retry(step, parent);
  std::optional<WorkflowError> last;
  // With max_retries 2, i takes 0, 1 and 2, logged as attempts 1 to 3 of 3. With initial_delay_ms
  // 100, no jitter and a high enough cap, the waits after the first two failures are 100 and 200
  // ms.
  for (std::uint32_t i = 0;; ++i) {
    // Built anew for each attempt, because the attempt consumes it; an input mapper is therefore
    // called once per attempt.
    Json input = step.input_mapper ? (*step.input_mapper)(event) : event.to_json();
    auto value = co_await run_attempt(step, std::move(input), parent, i < cfg.max_retries, span);
    if (value) {
      if (step.output_mapper) co_return (*step.output_mapper)(std::move(*value));
      // Without an output mapper, a step named "fetch" yields an event named "fetch::output" that
      // carries the raw value.
      co_return BoxedEvent(std::make_unique<DynamicEvent>(step.name + "::output", std::move(*value)));
    }
    WorkflowError e = std::move(value).error();
    DROVIK_WARN(EVENT_LOOP_TARGET, "sub-workflow attempt failed", {"step", step.name},
                {"attempt", static_cast<std::uint64_t>(i) + 1},
                {"max_attempts", static_cast<std::uint64_t>(cfg.max_retries) + 1}, {"error", e.display()});
    last.emplace(std::move(e));
    // Checked before the sleep, so the last failure is returned without a delay. This break is the
    // way to the return below, hence last holds an error there.
    if (i >= cfg.max_retries) break;
    co_await rt::sleep_for(step_retry_delay(cfg, i));
  }
  co_return unexpected(std::move(*last));
}

rt::Task<void> run_subworkflow_step_task(std::shared_ptr<const StepKind> step, BoxedEvent event, StepEnv env) {
  // Requires an entry that holds a SubWorkflowStep, as the pointer is dereferenced unchecked. The
  // reference points into the step, which the shared pointer parameter keeps alive across the
  // suspensions.
  const auto& sub = *step->get_if<SubWorkflowStep>();
  const std::string_view event_type = event->event_type();
  auto span = DROVIK_SPAN_IN(env.run_span, log::Level::Info, EVENT_LOOP_TARGET, "workflow.subworkflow",
                             {"step_name", sub.name}, {"event_type", event_type}, {"otel.status_code", log::empty},
                             {"duration_ms", log::empty});
  if (env.auto_publish_events) {
    emit_lifecycle_event(env, "step_started", sub.name, event_type, std::nullopt, std::nullopt);
  }
  // The measured time spans all attempts and the delays between them, not just the last run.
  const auto start = Clock::now();
  auto out = co_await run_child_workflow(sub, *event, env.context, span);
  const std::uint64_t duration_ms = whole_millis(Clock::now() - start);
  span.record("duration_ms", duration_ms);

  if (out) {
    span.record("otel.status_code", "OK");
    if (env.auto_publish_events) {
      emit_lifecycle_event(env, "step_completed", sub.name, std::nullopt, duration_ms, std::nullopt);
      // Completion and progress are published before the output is queued, so they precede on the
      // stream whatever the output sets off.
      publish_step_progress(env, sub.name);
    }
    std::vector<BoxedEvent> events;
    events.push_back(std::move(*out));
    queue_outputs(env.queue_tx, std::move(events), sub.name);
  } else {
    span.record("otel.status_code", "ERROR");
    std::string text = out.error().display();
    if (env.auto_publish_events) {
      emit_lifecycle_event(env, "step_failed", sub.name, std::nullopt, duration_ms, text);
    }
    DROVIK_EVENT_IN(span, env.failure_level, EVENT_LOOP_TARGET, "sub-workflow step failed", {"step", sub.name},
                    {"error", text});
    env.error_tx.send(WorkflowError::sub_workflow_failed(sub.name, std::move(text)));
  }
}

// ---------------------------------------------------------------------------
// Parallel sub-workflows

rt::Task<BranchResult> parallel_branch_task(SubWorkflowStep branch, BoxedEvent event, Context ctx,
                                            std::size_t index, log::Span span) {
  BranchResult r;
  r.index = index;
  r.outcome.emplace(co_await run_child_workflow(branch, *event, ctx, std::move(span)));
  // Moved out only now, since the child run above uses the branch by reference until it finishes.
  r.name = std::move(branch.name);
  co_return r;
}

namespace {

rt::Task<void> branch_runner(SubWorkflowStep branch, BoxedEvent event, Context ctx, std::size_t index,
                             rt::Sender<BranchResult> tx, log::Span span) {
  // Copied before the branch is moved into the task, so that a failure can still be reported under
  // its name.
  std::string name = branch.name;
  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and the check below has to await.
  std::exception_ptr err;
  std::optional<BranchResult> out;
  try {
    out.emplace(co_await parallel_branch_task(std::move(branch), std::move(event), std::move(ctx), index,
                                              std::move(span)));
  } catch (...) {
    err = std::current_exception();
  }
  if (out) {
    tx.send(std::move(*out));
    co_return;
  }
  // A branch whose own cancellation was requested ends silently. A cancellation error that arose
  // otherwise is reported like any other exception.
  if (rt::detail::is_cancellation(err)) {
    const bool cancelled = co_await is_cancelled();
    if (cancelled) co_return;
  }
  BranchResult r;
  r.name = std::move(name);
  r.index = index;
  r.join_failure = exception_text(err);
  tx.send(std::move(r));
}

WorkflowError join_failure(std::string_view why) {
  return WorkflowError::context("parallel sub-workflow branch join failed: " + std::string(why));
}

}  // namespace

rt::Task<void> run_parallel_step_task(std::shared_ptr<const StepKind> step, BoxedEvent event, StepEnv env) {
  const auto& par = *step->get_if<ParallelSubWorkflowsStep>();
  const std::string_view event_type = event->event_type();
  auto span = DROVIK_SPAN_IN(env.run_span, log::Level::Info, EVENT_LOOP_TARGET, "workflow.parallel_subworkflows",
                             {"step_name", par.name}, {"event_type", event_type},
                             {"join_strategy", join_strategy_name(par.join_strategy)},
                             {"branch_count", static_cast<std::uint64_t>(par.branches.size())},
                             {"otel.status_code", log::empty}, {"duration_ms", log::empty});
  if (env.auto_publish_events) {
    emit_lifecycle_event(env, "step_started", par.name, event_type, std::nullopt, std::nullopt);
  }
  const auto start = Clock::now();

  auto ex = co_await asio::this_coro::executor;
  auto ch = rt::unbounded_channel<BranchResult>();
  std::optional<WfResult<std::vector<BoxedEvent>>> outcome;
  {
    rt::TaskSet branches(ex);
    for (std::size_t i = 0; i < par.branches.size(); ++i) {
      // The index travels with the branch because results arrive in order of completion, not in
      // order of declaration.
      branches.spawn(branch_runner(par.branches[i], event->clone_boxed(), env.context, i, ch.tx, span));
    }
    ch.tx = rt::Sender<BranchResult>();  // recv reports closed once every branch is gone

    std::size_t remaining = par.branches.size();
    std::vector<std::pair<std::size_t, BoxedEvent>> kept;
    std::optional<std::pair<std::string, WorkflowError>> last_failure;
    while (remaining > 0 && !outcome) {
      auto r = co_await ch.rx.recv();
      // Closed while results are still due: some branch ended without sending one, as a cancelled
      // runner does.
      if (!r) {
        outcome.emplace(unexpected(join_failure("task was cancelled")));
        break;
      }
      --remaining;
      // A branch task that broke down ends the step under either strategy, even if other branches
      // could still succeed.
      if (!r->outcome) {
        outcome.emplace(unexpected(join_failure(r->join_failure)));
        break;
      }
      if (par.join_strategy == JoinStrategy::WaitAll) {
        if (*r->outcome) {
          kept.emplace_back(r->index, std::move(**r->outcome));
        } else {
          // The first failed branch settles WaitAll. Branch "b" of step "fan" is named "fan::b" in
          // the error.
          outcome.emplace(unexpected(
              WorkflowError::sub_workflow_failed(par.name + "::" + r->name, r->outcome->error().display())));
        }
      } else {
        // Here the first success wins and failures are merely remembered, the newest replacing the
        // one before. If A and B fail and C succeeds, C's event is the sole output; if C fails
        // last, its error is the one reported.
        if (*r->outcome) {
          std::vector<BoxedEvent> one;
          one.push_back(std::move(**r->outcome));
          outcome.emplace(std::move(one));
        } else {
          last_failure.emplace(r->name, std::move(*r->outcome).error());
        }
      }
    }
    // Reached without an outcome when all branches have reported, or when there were none: WaitAll
    // then succeeds with no events, while the other strategy fails.
    if (!outcome) {
      if (par.join_strategy == JoinStrategy::WaitAll) {
        // Restores declaration order: branches finishing as 2, 0, 1 have their events queued as 0,
        // 1, 2.
        std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<BoxedEvent> events;
        events.reserve(kept.size());
        for (auto& [_, ev] : kept) events.push_back(std::move(ev));
        outcome.emplace(std::move(events));
      } else if (last_failure) {
        outcome.emplace(unexpected(WorkflowError::sub_workflow_failed(par.name + "::" + last_failure->first,
                                                                      last_failure->second.display())));
      } else {
        outcome.emplace(unexpected(WorkflowError::sub_workflow_failed(
            par.name + "::", WorkflowError::context("parallel sub-workflow had no branches").display())));
      }
    }
    branches.release();  // cancels any branch still running
  }

  const std::uint64_t duration_ms = whole_millis(Clock::now() - start);
  span.record("duration_ms", duration_ms);
  if (*outcome) {
    span.record("otel.status_code", "OK");
    if (env.auto_publish_events) {
      emit_lifecycle_event(env, "step_completed", par.name, std::nullopt, duration_ms, std::nullopt);
      publish_step_progress(env, par.name);
    }
    queue_outputs(env.queue_tx, std::move(outcome->value()), par.name);
  } else {
    span.record("otel.status_code", "ERROR");
    std::string text = outcome->error().display();
    if (env.auto_publish_events) {
      emit_lifecycle_event(env, "step_failed", par.name, std::nullopt, duration_ms, text);
    }
    DROVIK_EVENT_IN(span, env.failure_level, EVENT_LOOP_TARGET, "parallel sub-workflows step failed",
                    {"step", par.name}, {"error", text});
    // The text already names the branch if one failed; this wraps it once more under the step's
    // own name.
    env.error_tx.send(WorkflowError::sub_workflow_failed(par.name, std::move(text)));
  }
}

}  // namespace drovik::core
