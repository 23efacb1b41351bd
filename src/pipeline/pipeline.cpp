/*
 * Validates pipelines, runs their stages in order and gives the caller a handle on the run.
 * spawn_run fills one shared Exec and posts executor_task, which runs stage_loop, under a deadline
 * if there is a total timeout. The loop starts a task for each stage, takes its outcome from a
 * channel, records it and calls the persistence callbacks, while pause, abort and resume commands
 * arrive on a control channel. Stages start core workflows, whose events are forwarded to the
 * pipeline's stream and whose usage is summed. The outcome returns to the handle through one-shot
 * channels, the snapshot of a pause before the result.
 */
#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <unordered_set>

#include "core/child_run.hpp"
#include "core/handler.hpp"
#include "core/progress_event.hpp"
#include "core/step_task.hpp"
#include "core/usage.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/task_set.hpp"

namespace drovik::pipeline {

using Clock = std::chrono::steady_clock;
using core::WorkflowError;
using core::WorkflowHandler;
using core::WorkflowResult;

// The reference points into the variant, so it lasts as long as the stage does.
const std::string& stage_name(const StageKind& s) {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, s);
}

// A missing event gives JSON null and a StopEvent gives its bare result; another kind of final
// event is kept whole as its JSON form.
Json stage_output_from_event(const core::AnyEvent* ev) {
  if (!ev) return nullptr;
  if (const auto* stop = ev->as<core::StopEvent>()) return stop->result;
  return ev->to_json();
}

// The checks come before the moves, so a stage is moved out of the builder only once the whole
// list has passed. Names must be unique because outputs are recorded under them and snapshots are
// matched by them.
PResult<Pipeline> PipelineBuilder::validate(PipelineBuilder b) {
  if (b.stages.empty()) return unexpected(PipelineError::validation_failed("pipeline must have at least one stage"));
  std::unordered_set<std::string> seen;
  for (const auto& s : b.stages) {
    if (!seen.insert(stage_name(s)).second)
      return unexpected(PipelineError::validation_failed("duplicate stage name: '" + stage_name(s) + "'"));
  }
  // Progress events and the handle carry the stage total as 32 bits.
  if (b.stages.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(PipelineError::validation_failed("pipeline stage count must fit in u32"));
  Pipeline p;
  p.name_ = std::move(b.name);
  // Stages become shared and immutable here, so runs can hold them by pointer without copying the
  // stage or depending on the Pipeline's lifetime.
  for (auto& s : b.stages) p.stages_.push_back(std::make_shared<const StageKind>(std::move(s)));
  p.timeout_per_stage_ = b.timeout_per_stage;
  p.total_timeout_ = b.total_timeout;
  p.on_persist_ = std::move(b.on_persist);
  p.on_persist_json_ = std::move(b.on_persist_json);
  p.retry_config_ = std::move(b.retry_config);
  return p;
}

// An index equal to the stage count is accepted: with 3 stages, index 3 means that no stage is
// left, and the resumed run goes straight to its completed result.
PResult<void> Pipeline::check_snapshot(const PipelineSnapshot& s) const {
  const std::size_t n = stages_.size();
  if (s.current_stage_index > n)
    return unexpected(PipelineError::validation_failed("snapshot stage index " + std::to_string(s.current_stage_index) +
                                                       " exceeds pipeline stage count " + std::to_string(n)));
  if (s.pipeline_name != name_)
    return unexpected(PipelineError::validation_failed("snapshot pipeline name '" + s.pipeline_name +
                                                       "' does not match this pipeline '" + name_ + "'"));
  // Names are compared by position, so entry i must be the pipeline's stage i; a list longer than
  // the pipeline fails at the first surplus entry.
  for (std::size_t i = 0; i < s.completed_stages.size(); ++i) {
    if (i >= n)
      return unexpected(PipelineError::validation_failed(
          "snapshot lists " + std::to_string(s.completed_stages.size()) + " completed stages but the pipeline has " +
          std::to_string(n) + " stages"));
    const std::string& want = stage_name(*stages_[i]);
    if (s.completed_stages[i].name != want)
      return unexpected(PipelineError::validation_failed("completed stage " + std::to_string(i) + " name '" +
                                                         s.completed_stages[i].name +
                                                         "' does not match pipeline stage '" + want + "'"));
  }
  return {};
}

// The registry is not taken from the snapshot; spawn_run creates one when the start has none.
RunStart Pipeline::start_of(PipelineSnapshot s) {
  RunStart r;
  r.input = std::move(s.input);
  r.run_id = s.run_id;
  r.start_index = s.current_stage_index;
  r.completed = std::move(s.completed_stages);
  r.shared_state = std::move(s.shared_state);
  return r;
}

namespace {

// The end of a run with a total timeout: its deadline, and whether the executor has stopped waiting for it. The
// stage loop learns of a passed deadline only at its next wait (a callback that blocks its thread holds the
// cancellation back, and the loop runs up to its first wait before the deadline is even watched), so it looks
// here before it calls any callback of the caller's or starts a stage's workflow, and does neither once the
// deadline has passed.
struct RunEnd {
  // Set by executor_task before the stage loop starts and not changed afterwards, so the loop can
  // read it without a lock. The dropped flag is atomic because it is set while the cancelled loop
  // may still be running on another thread.
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> dropped{false};
  bool reached() const {
    return dropped.load(std::memory_order_acquire) || (deadline && Clock::now() >= *deadline);
  }
};
using EndedFlag = std::shared_ptr<RunEnd>;
// An empty pointer counts as not ended, which is what execute_stage relies on when it runs a stage
// outside a run.
bool has_ended(const EndedFlag& f) { return f && f->reached(); }

// Compares before adding, because now + d would overflow the clock for a huge duration. Such a
// limit becomes 30 years of 365 days from now.
Clock::time_point deadline_after(Duration d) {
  const auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return now + std::chrono::hours(24 * 365 * 30);
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

using core::AbandonGuard;
using core::exception_text;

// A spawned task whose value arrives on a one-shot channel; the channel closes unsent when the task
// ends abnormally or is aborted.
template <class T>
struct Child {
  // Held by pointer so that the set can be handed over to keep_until_done; after that it is null
  // and abort() does nothing.
  std::unique_ptr<rt::TaskSet> set;
  rt::OneShotReceiver<T> rx;
  void abort() {
    if (set) set->release();
  }
};

// Task and sender are taken by value and so live in this coroutine's frame. If the awaited task
// throws, the frame is destroyed with the sender unused, and the receiver sees a closed channel
// instead of waiting on.
template <class T>
rt::Task<void> deliver(rt::Task<T> t, rt::OneShotSender<T> tx) {
  tx.send(co_await std::move(t));
}

template <class T>
Child<T> spawn_child(asio::any_io_executor ex, rt::Task<T> t) {
  auto ch = rt::oneshot_channel<T>();
  Child<T> c{std::make_unique<rt::TaskSet>(ex), std::move(ch.rx)};
  c.set->spawn(deliver<T>(std::move(t), std::move(ch.tx)));
  return c;
}

// Keeps a task set (and so its tasks) alive until every task in it has ended.
rt::Task<void> keep_until_done(std::unique_ptr<rt::TaskSet> set) { co_await set->join_all(); }

struct UsageSum {
  TokenUsage usage;
  double cost = 0.0;
  void add(const UsageSum& o) {
    usage.add_saturating(o.usage);
    cost += o.cost;
  }
};

// Forwards a stage workflow's events to the pipeline's stream and sums the usage they report. The
// sequential variant stops at the end-of-stream marker without forwarding it; a branch forwards it.
rt::Task<UsageSum> forward_stage_events(core::EventStream stream, std::string stage, std::optional<std::string> branch,
                                        PipelineEventSender events) {
  UsageSum sum;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    // A lag notice is passed over before item->event is read.
    if (item->is_lag()) continue;
    // Must be worked out before the send below, which moves the event away.
    const bool end = core::is_stream_end(*item->event);
    // The branch name decides whether the marker is passed on: without one the loop leaves here,
    // with one it sends the marker first and leaves after it.
    if (end && !branch) break;
    if (const auto* u = item->event->as<core::UsageEvent>()) {
      sum.usage.add_saturating(u->tokens());
      if (u->cost_usd) sum.cost += *u->cost_usd;
    }
    events.send(PipelineEvent{stage, branch, Uuid{}, std::move(item->event)});
    if (end) break;
  }
  co_return sum;
}

// A mapper sees the whole state; without one the stage gets the last recorded result.
Json stage_input(const Stage& s, const PipelineState& state) {
  return s.input_mapper ? (*s.input_mapper)(state) : state.last_result();
}

StageOutcome completed(Json output, const UsageSum& sum) {
  StageOutcome o;
  o.output = std::move(output);
  o.usage = sum.usage;
  o.cost_usd = sum.cost;
  return o;
}

// Runs one stage's workflow to its end and returns its output with the summed usage. The state is
// held by reference, so the caller must keep it alive across the awaits; run_stage_into and
// execute_stage do so by owning a copy in their frames.
rt::Task<PResult<StageOutcome>> execute_sequential(const Stage& st, const PipelineState& state,
                                                   PipelineEventSender events, std::optional<Duration> timeout,
                                                   core::SharedRegistry registry, const log::Span& parent,
                                                   const EndedFlag& ended = {}) {
  auto span =
      DROVIK_SPAN_IN(parent, log::Level::Info, LOG_TARGET, "pipeline.stage.sequential", {"stage_name", st.name});
  // The end of the run is looked at again after the condition and after the mapper, because either
  // may block its thread past the deadline, and the next step must then not start.
  if (has_ended(ended)) co_return unexpected(PipelineError::aborted());
  // A false condition yields a successful outcome marked as skipped, without running the mapper or
  // the workflow.
  if (st.condition && !(*st.condition)(state)) {
    DROVIK_EVENT_IN(span, log::Level::Info, LOG_TARGET, "stage skipped (condition false)", {"stage", st.name});
    StageOutcome o;
    o.skipped = true;
    co_return o;
  }
  if (has_ended(ended)) co_return unexpected(PipelineError::aborted());
  Json input = stage_input(st, state);
  if (has_ended(ended)) co_return unexpected(PipelineError::aborted());
  core::RunInputs inputs;
  inputs.parent_span = span;
  auto started = co_await st.workflow->run(std::move(input), registry, std::move(inputs));
  // A workflow that cannot start is reported as a Workflow error, while one that starts and then
  // fails is a StageFailed error with the stage's name.
  if (!started) co_return unexpected(PipelineError::workflow(std::move(started).error()));
  // Stays armed until a result has come, so a timeout or a cancellation during the wait leaves
  // with the guard still armed.
  AbandonGuard guard{started->control_sender()};
  // The stream has to be taken before result() consumes the handler. The forwarder runs beside the
  // wait for the result, so events reach the pipeline's stream while the workflow is still
  // working.
  auto ex = co_await asio::this_coro::executor;
  auto fwd = spawn_child<UsageSum>(ex, forward_stage_events(started->stream(), st.name, std::nullopt, events));

  std::optional<core::WfResult<WorkflowResult>> res;
  if (!timeout) {
    res.emplace(co_await std::move(*started).result());
  } else {
    auto raced = co_await core::race_until(std::move(*started).result(), deadline_after(*timeout));
    if (!raced) {
      fwd.abort();
      co_return unexpected(PipelineError::stage_failed(st.name, WorkflowError::timeout(*timeout)));
    }
    res.emplace(std::move(*raced));
  }
  // A result has arrived, failed or not, so the workflow is no longer abandoned.
  guard.armed = false;
  if (!*res) {
    fwd.abort();
    co_return unexpected(PipelineError::stage_failed(st.name, std::move(*res).error()));
  }
  Json output = stage_output_from_event((*res)->event.get());
  (*res)->session_refs.reset();
  // The result can arrive before the forwarder has read the last events, so its sum is awaited
  // before the outcome is built. If the forwarder ended without a sum, the usage counts as zero.
  auto sum = co_await fwd.rx.recv();
  co_return completed(std::move(output), sum.value_or(UsageSum{}));
}

struct BranchDone {
  std::string name;
  core::WfResult<WorkflowResult> result;
};

// What a branch result task reports: its completion, or the failure of the task itself.
struct BranchMsg {
  std::optional<BranchDone> done;
  std::string failure;
};

// Owns one branch's handler and reports how it ended as one message. The timeout is counted from
// this task's start, so each branch has its own deadline. A cancelled task sends nothing.
rt::Task<void> await_stage_result(WorkflowHandler h, std::string name, std::optional<Duration> timeout,
                                  rt::Sender<BranchMsg> tx) {
  AbandonGuard guard{h.control_sender()};
  std::optional<core::WfResult<WorkflowResult>> res;
  try {
    if (!timeout) {
      res.emplace(co_await std::move(h).result());
    } else {
      auto raced = co_await core::race_until(std::move(h).result(), deadline_after(*timeout));
      if (raced) {
        res.emplace(std::move(*raced));
      } else {
        // A timeout is reported as a failed result of the branch, not as a failure of the task, so
        // the branch's name stays in the message.
        res.emplace(unexpected(WorkflowError::timeout(*timeout)));
      }
    }
  } catch (...) {
    auto e = std::current_exception();
    // Cancellation must unwind the coroutine; turned into a message it would look like a failure
    // of the branch.
    if (rt::detail::is_cancellation(e)) throw;
    tx.send(BranchMsg{std::nullopt, exception_text(e)});
    co_return;
  }
  // Unlike in a sequential stage, a failed result leaves the guard armed; a success alone disarms
  // it.
  if (*res) guard.armed = false;
  tx.send(BranchMsg{BranchDone{std::move(name), std::move(*res)}, {}});
}

// Starts the branches one after another in their listed order, then gathers their messages from
// one channel as they finish. Conditions and mappers all read the same state, so a branch does not
// see another's output. The early returns stop the forwarders, and joins goes out of scope with
// the function.
rt::Task<PResult<StageOutcome>> execute_parallel(const ParallelStage& par, const PipelineState& state,
                                                 PipelineEventSender events, std::optional<Duration> timeout,
                                                 core::SharedRegistry registry, const log::Span& parent,
                                                 const EndedFlag& ended = {}) {
  auto span = DROVIK_SPAN_IN(parent, log::Level::Info, LOG_TARGET, "pipeline.stage.parallel",
                             {"branch_count", static_cast<std::uint64_t>(par.branches.size())});
  auto ex = co_await asio::this_coro::executor;
  std::vector<Child<UsageSum>> forwarders;
  auto abort_forwarders = [&] {
    for (auto& f : forwarders) f.abort();
  };
  auto ch = rt::unbounded_channel<BranchMsg>();
  rt::TaskSet joins(ex);
  // Counts the branches really started; those with a false condition send no message and must not
  // be waited for.
  std::size_t started = 0;
  for (const Stage& b : par.branches) {
    if (has_ended(ended)) {
      abort_forwarders();
      co_return unexpected(PipelineError::aborted());
    }
    if (b.condition && !(*b.condition)(state)) continue;
    if (has_ended(ended)) {
      abort_forwarders();
      co_return unexpected(PipelineError::aborted());
    }
    Json input = stage_input(b, state);
    if (has_ended(ended)) {
      abort_forwarders();
      co_return unexpected(PipelineError::aborted());
    }
    core::RunInputs inputs;
    inputs.parent_span = span;
    auto run = co_await b.workflow->run(std::move(input), registry, std::move(inputs));
    if (!run) {
      abort_forwarders();
      // The error names stage and branch together: branch "a" of stage "fetch" gives "fetch::a".
      co_return unexpected(PipelineError::stage_failed(par.name + "::" + b.name, std::move(run).error()));
    }
    // The forwarder takes the stream first, since the next line moves the handler into the result
    // task.
    forwarders.push_back(spawn_child<UsageSum>(ex, forward_stage_events(run->stream(), par.name, b.name, events)));
    joins.spawn(await_stage_result(std::move(*run), b.name, timeout, ch.tx));
    ++started;
  }
  // Gives up this function's own sender, leaving the copies in the branch tasks. Once those have
  // ended the channel closes; with this sender still open, a branch task that ended without a
  // message would leave recv() waiting for good.
  ch.tx = rt::Sender<BranchMsg>();

  // WaitAll needs a success from every started branch, and the first failure to arrive ends the
  // stage. With no branch started the output is an empty object, whereas FirstCompletes gives
  // null.
  if (par.join_strategy == JoinStrategy::WaitAll) {
    Json outputs = Json::object();
    for (std::size_t i = 0; i < started; ++i) {
      // Messages come in order of completion, not of the branch list, so the output is stored
      // under the name that the message carries.
      auto msg = co_await ch.rx.recv();
      if (!msg || !msg->done) {
        abort_forwarders();
        co_return unexpected(PipelineError::stage_failed(
            par.name, core::GeneralError::make(msg ? msg->failure : std::string("task was cancelled"))));
      }
      if (!msg->done->result) {
        abort_forwarders();
        co_return unexpected(
            PipelineError::stage_failed(par.name + "::" + msg->done->name, std::move(msg->done->result).error()));
      }
      outputs[msg->done->name] = stage_output_from_event(msg->done->result->event.get());
    }
    UsageSum total;
    // Every started branch has succeeded by now; their forwarders finish at the end-of-stream
    // marker and then deliver their sums. One that ended without a sum adds nothing.
    for (auto& f : forwarders) {
      if (auto s = co_await f.rx.recv()) total.add(*s);
    }
    co_return completed(std::move(outputs), total);
  }

  // FirstCompletes
  if (started == 0) co_return completed(nullptr, UsageSum{});
  // The first message decides the stage, even when it is a failure: a slower branch that might
  // have succeeded is not waited for.
  auto first = co_await ch.rx.recv();
  joins.release();  // stops every other branch
  std::optional<PResult<StageOutcome>> outcome;
  if (!first || !first->done) {
    outcome.emplace(unexpected(PipelineError::stage_failed(
        par.name, core::GeneralError::make(first ? first->failure : std::string("task was cancelled")))));
  } else if (!first->done->result) {
    outcome.emplace(unexpected(
        PipelineError::stage_failed(par.name + "::" + first->done->name, std::move(first->done->result).error())));
  } else {
    Json out = Json::object();
    out[first->done->name] = stage_output_from_event(first->done->result->event.get());
    outcome.emplace(completed(std::move(out), UsageSum{}));
  }
  UsageSum total;
  for (auto& f : forwarders) {
    // The wait is bounded because a stopped branch's stream may be slow to end. The limit applies
    // to each forwarder in turn, so three silent ones cost about 150 ms.
    auto got = co_await core::race_until(f.rx.recv(), Clock::now() + std::chrono::milliseconds(50));
    if (got && *got) {
      total.add(**got);
    } else if (f.set) {
      // No sum came in time. The set moves to the shared runtime so that the forwarder can go on
      // sending the remaining events after this function returns; its usage is not added to the
      // stage.
      rt::Runtime::shared().spawn(keep_until_done(std::move(f.set)));
    }
  }
  // Usage and cost cover the losing branches too, as far as their sums arrived; a failed outcome
  // has no place for them.
  if (*outcome) {
    (*outcome)->usage = total.usage;
    (*outcome)->cost_usd = total.cost;
  }
  co_return std::move(*outcome);
}

// ---- the executor ---------------------------------------------------------------------------------

struct Exec {
  // The state of one run, shared between executor_task, stage_loop and the persistence task. The
  // loop changes results and state only while no persistence task is running, since that task
  // reads both for its snapshot.
  std::string name;
  std::vector<std::shared_ptr<const StageKind>> stages;
  std::optional<Duration> timeout_per_stage;
  std::optional<Duration> total_timeout;
  PersistFn on_persist;
  PersistJsonFn on_persist_json;
  std::shared_ptr<const core::RetryConfig> retry_config;
  Uuid run_id;
  std::uint64_t start_index = 0;
  std::vector<StageResult> results;
  PipelineState state;
  core::SharedRegistry registry;
  PipelineEventSender events;
  rt::Receiver<PipelineControl> control_rx;
  // Shared with the run handle, which can read the position without a message to the run.
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::uint32_t total = 0;
  EndedFlag ended = std::make_shared<RunEnd>();
};

enum class End { Completed, Paused, Aborted, Failed, TimedOut };

// The end tells which field is set: Completed has a result, Paused a snapshot and Failed an error,
// while Aborted and TimedOut have none. executor_task dereferences the fields on that basis.
struct LoopOutcome {
  End end = End::Completed;
  std::optional<PipelineResult> result;
  std::optional<PipelineSnapshot> snapshot;
  std::optional<PipelineError> error;
};

// For stage 2 of 5 this gives 40. A total of 0 gives 0 instead of a division by zero, and the
// value is capped at 100.
float percent_of(std::uint64_t current, std::uint32_t total) {
  if (total == 0) return 0.0f;
  const float p = static_cast<float>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
  return p > 100.0f ? 100.0f : p;
}

std::uint64_t millis_since(Clock::time_point start) {
  const auto now = Clock::now();
  // A negative difference would turn into a huge number in the unsigned result. Part milliseconds
  // are cut off, so 1.9 ms counts as 1.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// next_index is the stage a resumed run would start with, one past the stage just recorded. Both
// callbacks get the same snapshot, the JSON one only if the first did not fail. An error they
// return is logged and does not stop the pipeline.
rt::Task<void> persist(Exec& x, std::uint64_t next_index) {
  if (!x.on_persist && !x.on_persist_json) co_return;
  auto snap = PipelineSnapshot::capture(x.name, x.run_id, next_index, x.results, x.state);
  PResult<void> st{};
  if (has_ended(x.ended)) co_return;
  if (x.on_persist) st = co_await (*x.on_persist)(snap);
  // Looked at again because the first callback may have run past the deadline.
  if (has_ended(x.ended)) co_return;
  if (st && x.on_persist_json) {
    auto text = snap.to_json();
    if (!text) {
      st = unexpected(std::move(text).error());
    } else {
      st = co_await (*x.on_persist_json)(std::move(*text));
    }
  }
  if (!st) {
    DROVIK_WARN(LOG_TARGET, "persist callback failed (continuing)", {"pipeline", x.name},
                {"error", st.error().display()});
  }
}

// The stage task works on its own copy of the state and holds the stage by shared pointer, so its
// callbacks read nothing that the stage loop could change or release meanwhile.
rt::Task<void> run_stage_into(std::shared_ptr<const StageKind> stage, PipelineState state, PipelineEventSender events,
                              std::optional<Duration> timeout, core::SharedRegistry registry,
                              rt::Sender<PResult<StageOutcome>> tx, log::Span span, EndedFlag ended) {
  if (const auto* s = std::get_if<Stage>(stage.get())) {
    tx.send(co_await execute_sequential(*s, state, std::move(events), timeout, std::move(registry), span, ended));
  } else {
    tx.send(co_await execute_parallel(std::get<ParallelStage>(*stage), state, std::move(events), timeout,
                                      std::move(registry), span, ended));
  }
}

// The index is that of the stage not yet finished. An interrupted stage has no entry in the
// results, so a resumed run starts it again from its beginning.
LoopOutcome paused_at(Exec& x, std::uint64_t index) {
  LoopOutcome o;
  o.end = End::Paused;
  o.snapshot = PipelineSnapshot::capture(x.name, x.run_id, index, x.results, x.state);
  return o;
}

// `run_span`: the run's `pipeline.run` span, the parent of every stage's span.
rt::Task<LoopOutcome> stage_loop(std::shared_ptr<Exec> xp, log::Span run_span) {
  // The reference stays valid because xp sits in this coroutine's frame; that also keeps the run
  // state alive while a cancelled loop unwinds.
  Exec& x = *xp;
  auto ex = co_await asio::this_coro::executor;
  // One Notify serves the control channel and the channels of the stage and persistence tasks, so
  // a single wait covers commands and completions. A wake-up does not say which one it was for, so
  // both are polled after it.
  auto notify = std::make_shared<rt::Notify>();
  x.control_rx.set_notify(notify);
  bool control_open = true;
  // Commands taken while the persistence callbacks ran that were not an abort: each is taken at the start of a
  // later stage, in the order they came, as a command read there would be.
  std::deque<PipelineControl> deferred;
  for (std::uint64_t index = x.start_index; index < x.stages.size(); ++index) {
    if (has_ended(x.ended)) co_return LoopOutcome{End::TimedOut, {}, {}, {}};
    const auto& stage = x.stages[index];
    const std::string& sname = stage_name(*stage);
    // The position shown to the outside counts from 1: stage 0 stores 1. The comparison keeps the
    // addition from wrapping round.
    const std::uint64_t next = index == std::numeric_limits<std::uint64_t>::max() ? index : index + 1;
    x.progress->store(next, std::memory_order_release);
    const auto current = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, 4294967295u));
    x.events.send(PipelineEvent{sname, std::nullopt, Uuid{},
                                core::EventBox(core::ProgressEvent(core::ProgressKind::Pipeline, current, x.total,
                                                                   percent_of(current, x.total), sname, x.run_id))});
    // At most one command is taken at a stage's start, deferred ones first because they came
    // earlier. A Resume taken here changes nothing, and the stage runs.
    if (control_open || !deferred.empty()) {
      PipelineControl c{};
      auto r = rt::TryRecv::Value;
      if (!deferred.empty()) {
        c = deferred.front();
        deferred.pop_front();
      } else {
        r = x.control_rx.try_recv(c);
      }
      if (r == rt::TryRecv::Value && c == PipelineControl::Pause) co_return paused_at(x, index);
      if (r == rt::TryRecv::Value && c == PipelineControl::Abort) co_return LoopOutcome{End::Aborted, {}, {}, {}};
      if (r == rt::TryRecv::Closed) control_open = false;
    }

    auto span = DROVIK_SPAN_IN(run_span, log::Level::Info, LOG_TARGET, "pipeline.stage", {"stage_name", sname},
                               {"stage_index", index}, {"duration_ms", log::empty}, {"skipped", log::empty});
    DROVIK_EVENT_IN(span, log::Level::Info, LOG_TARGET, "executing pipeline stage", {"pipeline", x.name},
                    {"stage", sname}, {"index", index});
    const auto start = Clock::now();

    auto done = rt::unbounded_channel<PResult<StageOutcome>>();
    done.rx.set_notify(notify);
    std::optional<PResult<StageOutcome>> outcome;
    bool skip_stage = false;
    {
      // The block bounds the stage task's life: a break or co_return on a command leaves it while
      // the stage may still be at work, and the set goes with it.
      rt::TaskSet running(ex);
      running.spawn(
          run_stage_into(stage, x.state, x.events, x.timeout_per_stage, x.registry, std::move(done.tx), span, x.ended));
      for (;;) {
        // Commands are polled before the outcome, so a pause or abort that is waiting when the
        // stage finishes wins, and the outcome is dropped unrecorded.
        if (control_open) {
          PipelineControl c{};
          auto r = x.control_rx.try_recv(c);
          if (r == rt::TryRecv::Value) {
            if (c == PipelineControl::Pause) co_return paused_at(x, index);
            if (c == PipelineControl::Abort) co_return LoopOutcome{End::Aborted, {}, {}, {}};
            skip_stage = true;  // Resume: leave this stage without a result
            break;
          }
          if (r == rt::TryRecv::Closed) control_open = false;
        }
        PResult<StageOutcome> got = StageOutcome{};
        auto r = done.rx.try_recv(got);
        if (r == rt::TryRecv::Value) {
          outcome.emplace(std::move(got));
          break;
        }
        // The stage task ended without sending, for instance by an exception; without this case
        // the loop would wait on for an outcome that cannot come.
        if (r == rt::TryRecv::Closed) {
          outcome.emplace(unexpected(
              PipelineError::stage_failed(sname, core::GeneralError::make("stage task ended without a result"))));
          break;
        }
        co_await notify->wait();
      }
    }
    x.control_rx.set_notify(notify);
    if (has_ended(x.ended)) co_return LoopOutcome{End::TimedOut, {}, {}, {}};
    // A stage left by Resume gets no result entry and no persistence call, and the next stage
    // starts from the same state.
    if (skip_stage) continue;

    const std::uint64_t duration = millis_since(start);
    span.record("duration_ms", duration);
    // A failure ends the run before the results or the state are touched, and no snapshot is
    // persisted for it.
    if (!*outcome) {
      LoopOutcome o;
      o.end = End::Failed;
      o.error.emplace(std::move(*outcome).error());
      co_return o;
    }
    StageOutcome& so = outcome->value();
    StageResult rec;
    rec.name = sname;
    rec.duration_ms = duration;
    // A skipped stage records no output, so the next stage still gets the result of the last one
    // that ran.
    if (so.skipped) {
      span.record("skipped", true);
      rec.skipped = true;
    } else {
      span.record("skipped", false);
      x.state.add_usage(so.usage, so.cost_usd);
      // Zero usage and zero cost are left unset in the record, which marks them as not reported.
      if (!(so.usage == TokenUsage{})) rec.usage = so.usage;
      if (so.cost_usd != 0.0) rec.cost_usd = so.cost_usd;
      // This copy has to come before record_output, which moves the output into the state.
      rec.output = so.output;
      x.state.record_output(sname, std::move(so.output));
    }
    // Recorded before the callbacks run, so that their snapshot already contains this stage.
    x.results.push_back(std::move(rec));
    // The callbacks run to their end before the next command is acted on, but an abort ends the run at once: an
    // awaited callback (a coroutine of a Python callback) is dropped and so cancelled.
    if (x.on_persist || x.on_persist_json) {
      auto persisted = rt::unbounded_channel<int>();
      persisted.rx.set_notify(notify);
      rt::TaskSet running(ex);
      // The lambda captures nothing on purpose of lifetime: it is a temporary that is gone before
      // the coroutine finishes, so captures would dangle. Parameters are stored in the coroutine's
      // frame instead.
      running.spawn([](std::shared_ptr<Exec> xp, std::uint64_t next, rt::Sender<int> tx) -> rt::Task<void> {
        co_await persist(*xp, next);
        tx.send(1);
      }(xp, next, std::move(persisted.tx)));
      for (;;) {
        // Every command that has come is taken, so that an abort behind a pause is seen too.
        while (control_open) {
          PipelineControl c{};
          auto r = x.control_rx.try_recv(c);
          if (r == rt::TryRecv::Value) {
            if (c == PipelineControl::Abort) co_return LoopOutcome{End::Aborted, {}, {}, {}};
            deferred.push_back(c);
            continue;
          }
          if (r == rt::TryRecv::Closed) control_open = false;
          break;
        }
        int flag = 0;
        // A closed channel ends the wait as well as a value does, since a callback that throws
        // takes the sender with it. The loop then goes on to the next stage.
        if (persisted.rx.try_recv(flag) != rt::TryRecv::Empty) break;
        co_await notify->wait();
      }
    }
    x.control_rx.set_notify(notify);
  }
  // Callbacks left out past the deadline: the run has not completed in time.
  if (has_ended(x.ended)) co_return LoopOutcome{End::TimedOut, {}, {}, {}};
  LoopOutcome o;
  o.end = End::Completed;
  PipelineResult res;
  res.pipeline_name = x.name;
  res.run_id = x.run_id;
  res.final_output = x.state.last_result();
  res.stage_results = x.results;
  // The entries are copied key by key, which needs an object; another kind of value adds nothing
  // to the result.
  if (x.state.shared_state().is_object())
    for (auto it = x.state.shared_state().begin(); it != x.state.shared_state().end(); ++it)
      res.shared_state[it.key()] = it.value();
  res.usage_total = x.state.usage_total();
  res.cost_total_usd = x.state.cost_total_usd();
  o.result.emplace(std::move(res));
  co_return o;
}

std::uint64_t whole_ms(Duration d) { return core::whole_millis(d); }

// Turns the loop's end into one message to the handle. If this coroutine ends by an exception
// instead, both senders are destroyed unused and the waiting calls of the handle report
// ChannelClosed.
rt::Task<void> executor_task(std::shared_ptr<Exec> x, rt::OneShotSender<RunOutcome> result_tx,
                             rt::OneShotSender<PipelineSnapshot> snapshot_tx) {
  auto span = DROVIK_SPAN(log::Level::Info, LOG_TARGET, "pipeline.run", {"pipeline_name", x->name},
                          {"stage_count", static_cast<std::uint64_t>(x->stages.size())});
  if (x->retry_config) {
    DROVIK_EVENT_IN(span, log::Level::Trace, LOG_TARGET,
                    "pipeline-level retry_config stored; per-step propagation pending wave 2A.B", {"pipeline", x->name},
                    {"max_retries", static_cast<std::uint64_t>(x->retry_config->max_retries)},
                    {"initial_delay_ms", static_cast<std::uint64_t>(x->retry_config->initial_delay_ms)},
                    {"max_delay_ms", static_cast<std::uint64_t>(x->retry_config->max_delay_ms)});
  }
  std::optional<LoopOutcome> out;
  // The control channel is closed before the outcome is sent, so a command sent after it fails at once.
  if (x->total_timeout) {
    const Duration limit = *x->total_timeout;
    // Must be set before stage_loop is created and run, since the loop checks it from its first
    // stage on.
    x->ended->deadline = deadline_after(limit);
    auto raced = co_await core::race_until(stage_loop(x, span), *x->ended->deadline);
    if (!raced) {
      // Tells a loop that is still unwinding or blocked in a callback to start no further callback
      // or workflow.
      x->ended->dropped.store(true, std::memory_order_release);
      x->control_rx.close();
      // The cancelled stage loop may still be unwinding on another thread; it lets go of the run state (and so
      // of the event stream's sender) when it has.
      result_tx.send(unexpected(PipelineError::timeout(whole_ms(limit))));
      co_return;
    }
    out.emplace(std::move(*raced));
  } else {
    out.emplace(co_await stage_loop(x, span));
  }
  // The run state gives up its event sender before the outcome is sent, so it does not hold the
  // event stream open after the result.
  x->events = PipelineEventSender();
  x->control_rx.close();
  switch (out->end) {
    case End::Completed: result_tx.send(std::move(*out->result)); break;
    case End::Paused:
      // Sent apart from the result because pause() waits for the snapshot while result() reports
      // Paused. On the other ends the sender is destroyed unused, and a waiting pause() gets
      // ChannelClosed.
      snapshot_tx.send(std::move(*out->snapshot));
      result_tx.send(unexpected(PipelineError::paused()));
      break;
    case End::Aborted: result_tx.send(unexpected(PipelineError::aborted())); break;
    case End::Failed: result_tx.send(unexpected(std::move(*out->error))); break;
    // The loop reports TimedOut only when a deadline was set, and that happens only with a total
    // timeout, so the dereference is valid.
    case End::TimedOut: result_tx.send(unexpected(PipelineError::timeout(whole_ms(*x->total_timeout)))); break;
  }
}

}  // namespace

// Runs a single stage without the executor: no control channel, persistence or total deadline,
// just the given timeout. The arguments are taken by value so that they outlive the awaits.
rt::Task<PResult<StageOutcome>> Pipeline::execute_stage(std::shared_ptr<const StageKind> stage, PipelineState state,
                                                        PipelineEventSender events, std::optional<Duration> timeout,
                                                        core::SharedRegistry registry, log::Span parent) {
  if (const auto* s = std::get_if<Stage>(stage.get()))
    co_return co_await execute_sequential(*s, state, std::move(events), timeout, std::move(registry), parent);
  co_return co_await execute_parallel(std::get<ParallelStage>(*stage), state, std::move(events), timeout,
                                      std::move(registry), parent);
}

PipelineRunHandle Pipeline::spawn_run(RunStart start) const {
  return spawn_run(rt::Runtime::shared().executor(), std::move(start));
}

// Wires up a run: the sending ends of the result and snapshot and the receiving end of the
// commands go to the executor, their counterparts to the handle. The settings are copied, so the
// Pipeline may be destroyed while the run goes on.
PipelineRunHandle Pipeline::spawn_run(asio::any_io_executor ex, RunStart start) const {
  auto result = rt::oneshot_channel<RunOutcome>();
  auto snapshot = rt::oneshot_channel<PipelineSnapshot>();
  auto [events_tx, events_rx] = rt::broadcast_channel<PipelineEvent>(PIPELINE_EVENT_CAPACITY);
  auto control = rt::unbounded_channel<PipelineControl>();
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(start.start_index);
  if (!start.registry) start.registry = core::SessionRefRegistry::create();

  auto x = std::make_shared<Exec>();
  x->name = name_;
  x->stages = stages_;
  x->timeout_per_stage = timeout_per_stage_;
  x->total_timeout = total_timeout_;
  x->on_persist = on_persist_;
  x->on_persist_json = on_persist_json_;
  x->retry_config = retry_config_;
  x->run_id = start.run_id;
  x->start_index = start.start_index;
  Json shared = Json::object();
  for (auto& [k, v] : start.shared_state) shared[k] = std::move(v);
  x->state = PipelineState(std::move(start.input), std::move(shared));
  // Replays the earlier outputs in stage order, so a resumed stage finds them in the state. It
  // must precede the move of the list on the next line.
  for (const auto& r : start.completed) x->state.record_output(r.name, r.output);
  x->results = std::move(start.completed);
  x->registry = start.registry;
  x->events = events_tx;
  x->control_rx = std::move(control.rx);
  x->progress = progress;
  x->total = static_cast<std::uint32_t>(std::min<std::size_t>(stages_.size(), 4294967295u));

  PipelineRunHandle h;
  h.result_rx_.emplace(std::move(result.rx));
  h.events_.emplace(std::move(events_rx));
  h.control_tx_ = std::move(control.tx);
  h.snapshot_rx_.emplace(std::move(snapshot.rx));
  h.registry_ = start.registry;
  h.progress_ = progress;
  // Read before x is moved into the executor task below.
  h.total_ = x->total;
  // The executor is posted, never run in place: until its first wait it runs the first stage's condition and
  // input mapper (caller code that may take its time), and the caller gets the run's handle only when this returns.
  asio::post(ex, [ex, task = executor_task(std::move(x), std::move(result.tx), std::move(snapshot.tx))]() mutable {
    // An exception that escapes the executor is reported here, since no caller awaits the spawned
    // task.
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
      if (e) rt::detail::report_task_exception("pipeline executor", e);
    });
  });
  return h;
}

// ---- the run handle -------------------------------------------------------------------------------

PipelineRunHandle::~PipelineRunHandle() {
  // Dropping the handle aborts the run, so it must be kept for as long as the run should go on.
  // After the run has ended the control channel is closed and the command has no effect.
  if (control_tx_.valid()) control_tx_.send(PipelineControl::Abort);
}

rt::Task<RunOutcome> PipelineRunHandle::result() {
  auto rx = std::move(result_rx_);
  // Moving from an optional leaves it engaged, so the reset is what makes a second call find no
  // receiver and return ChannelClosed at once.
  result_rx_.reset();
  if (!rx) co_return unexpected(PipelineError::channel_closed());
  auto v = co_await rx->recv();
  if (!v) co_return unexpected(PipelineError::channel_closed());
  co_return std::move(*v);
}

// Waits until the run has stopped and handed over its snapshot. During the persistence callbacks
// the command is put off to the next stage's start; if no stage follows, the run completes and
// this returns ChannelClosed.
rt::Task<PResult<PipelineSnapshot>> PipelineRunHandle::pause() {
  if (!control_tx_.send(PipelineControl::Pause) || !snapshot_rx_) co_return unexpected(PipelineError::channel_closed());
  auto rx = std::move(snapshot_rx_);
  snapshot_rx_.reset();
  auto v = co_await rx->recv();
  if (!v) co_return unexpected(PipelineError::channel_closed());
  co_return std::move(*v);
}

PipelineEventStream PipelineRunHandle::stream_events() {
  // The receiver can be taken once; later calls get an empty stream.
  if (!events_) return PipelineEventStream();
  auto rx = std::move(*events_);
  events_.reset();
  return PipelineEventStream(std::move(rx));
}

rt::Task<std::optional<PipelineEvent>> PipelineEventStream::next() {
  for (;;) {
    auto item = co_await rx_.recv();
    // A reader that fell behind misses the overwritten events but goes on with the next one still
    // held; the stream ends with nullopt on anything that is neither a lag nor a value.
    if (item.kind == rt::BroadcastItem<PipelineEvent>::Lagged) continue;
    if (item.kind != rt::BroadcastItem<PipelineEvent>::Value) co_return std::nullopt;
    co_return std::move(item.value);
  }
}

}  // namespace drovik::pipeline
