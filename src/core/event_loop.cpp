#include "core/event_loop.hpp"

#include "runtime/deadline.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>

#include "core/run.hpp"
#include "core/step_task.hpp"
#include "core/run_usage.hpp"
#include "runtime/fifo.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/task_set.hpp"

namespace drovik::core {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

BoxedEvent make_stream_end() { return std::make_unique<DynamicEvent>(std::string(STREAM_END_EVENT_TYPE), nullptr); }

bool is_stream_end(const AnyEvent& ev) {
  // The stored name: no trip through the type-name pool for every streamed event.
  if (const auto* d = ev.as<DynamicEvent>()) return d->type_name() == STREAM_END_EVENT_TYPE;
  return ev.event_type() == STREAM_END_EVENT_TYPE;
}

BoxedEvent stop_result_event(BoxedEvent ev) {
  if (ev->is<StopEvent>()) return ev;
  if (const auto* d = ev->as<DynamicEvent>()) {
    if (auto stop = StopEvent::from_json(d->data())) return std::make_unique<StopEvent>(std::move(*stop));
    return std::make_unique<StopEvent>(d->data());
  }
  Json j = ev->to_json();
  if (j.is_object()) {
    auto it = j.find("result");
    if (it != j.end()) return std::make_unique<StopEvent>(std::move(*it));
  }
  return std::make_unique<StopEvent>(std::move(j));
}

struct LoopWake {
  rt::Notify notify;
  // Where the first reported failure is: None, then Keeping while its sender stores it, Kept once the loop may take
  // it, Taken once it has. The failure is put on the heap by its report: a run that never fails keeps no room for it.
  enum : unsigned char { None, Keeping, Kept, Taken };
  std::atomic<unsigned char> error_state{None};
  std::unique_ptr<WorkflowError> error;

  // The kept failure, once (null: none is kept yet, or it was taken).
  std::unique_ptr<WorkflowError> take_error() {
    if (error_state.load(std::memory_order_acquire) != Kept) return nullptr;
    error_state.store(Taken, std::memory_order_relaxed);
    return std::move(error);
  }
};

void ErrorSender::send(WorkflowError err) const {
  if (!wake_) return;
  auto kept = std::make_unique<WorkflowError>(std::move(err));
  unsigned char none = LoopWake::None;
  if (!wake_->error_state.compare_exchange_strong(none, LoopWake::Keeping, std::memory_order_acquire)) return;
  wake_->error = std::move(kept);
  wake_->error_state.store(LoopWake::Kept, std::memory_order_release);
  wake_->notify.notify();
}

namespace {

using InputOutcome = WfResult<InputResponseEvent>;

// Runs the input handler as a task of its own, so that the loop keeps serving
// the steps' failures, its timeout and its control channel meanwhile.
rt::Task<void> run_input_handler(InputHandler handler, InputRequestEvent request, rt::Sender<InputOutcome> tx) {
  std::exception_ptr err;
  std::optional<InputOutcome> out;
  try {
    out.emplace(co_await (*handler)(std::move(request)));
  } catch (...) {
    err = std::current_exception();
  }
  if (out) {
    tx.send(std::move(*out));
    co_return;
  }
  if (rt::detail::is_cancellation(err)) {
    const bool cancelled = co_await is_cancelled();
    if (cancelled) co_return;
  }
  std::string what = "input handler failed";
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  tx.send(InputOutcome(unexpected(WorkflowError::other(std::move(what)))));
}

log::FieldValue optional_field(const std::optional<std::string>& v) {
  return v ? log::FieldValue(std::in_place_type<std::string>, *v) : log::FieldValue();
}

constexpr auto WIND_DOWN_LIMIT = std::chrono::seconds(5);

// Both waits hold the sets' shared state, not the sets: they may outlive the loop.
rt::Task<bool> join_sets(rt::Task<void> a, std::optional<rt::Task<void>> b) {
  co_await std::move(a);
  if (b) co_await std::move(*b);
  co_return true;
}

// What a run's loop works on for as long as the run lives: the loop's own parts of the run's arguments, and the
// step environment, which holds the rest of them (the context, the senders, the run's id, span and ledger) for the
// loop and for the run's steps alike, so that a waiting run keeps one copy of each.
struct LoopParts {
  explicit LoopParts(EventLoopArgs&& a)
      : workflow_name(std::move(a.workflow_name)),
        timeout(a.timeout),
        queue_rx(std::move(a.queue_rx)),
        steps(std::move(a.steps)),
        control_rx(std::move(a.control_rx)),
        result_tx(std::move(a.result_tx)),
        input_handler(std::move(a.input_handler)),
        parent_span(std::move(a.parent_span)),
        waiting_request(a.waiting_request ? std::make_unique<std::string>(std::move(*a.waiting_request)) : nullptr),
        env(std::make_shared<StepEnv>(StepEnv{
            .context = std::move(a.context),
            .queue_tx = std::move(a.queue_tx),
            .stream_tx = std::move(a.stream_tx),
            .error_tx = {},
            // Counted only for the progress events, which only a run that publishes lifecycle events sends.
            .progress = a.auto_publish_events ? std::make_shared<std::atomic<std::uint32_t>>(0) : nullptr,
            .run_id = a.run_id,
            .auto_publish_events = a.auto_publish_events,
            .run_span = {},  // the loop's driver sets it before the loop starts
            .failure_level = a.failure_is_retried ? log::Level::Warn : log::Level::Error,
            .inputs = std::move(a.inputs)})) {}

  std::string workflow_name;
  std::optional<Duration> timeout;
  rt::Receiver<EventEnvelope> queue_rx;
  std::shared_ptr<const StepTable> steps;  // never null
  ControlReceiver control_rx;
  rt::OneShotSender<RunOutcome> result_tx;
  InputHandler input_handler;
  log::Span parent_span;
  std::unique_ptr<std::string> waiting_request;  // taken by the loop when it starts
  std::shared_ptr<StepEnv> env;  // never null; shared by the regular step tasks
};

// Once the loop has ended: the run's span ends with it, the step environment's hold on it included, while the run's
// context stays with `parts`. A step task that is still winding down keeps the environment it has.
void end_run_span(LoopParts& parts) {
  if (parts.env.use_count() == 1) {
    parts.env->run_span = log::Span();
    return;
  }
  parts.env = std::make_shared<StepEnv>(StepEnv{.context = parts.env->context,
                                                .queue_tx = {},
                                                .stream_tx = {},
                                                .error_tx = {},
                                                .progress = nullptr,
                                                .run_id = {},
                                                .auto_publish_events = false,
                                                .run_span = {},
                                                .failure_level = log::Level::Error,
                                                .inputs = nullptr});
}

class Loop {
 public:
  // `tasks` is the set the run's step tasks join (on the loop's executor); it outlives the loop.
  Loop(LoopParts& a, rt::TaskSet& tasks)
      : a_(a), start_(Clock::now()), tasks_(tasks), wake_(std::make_shared<LoopWake>()) {
    a_.queue_rx.set_notify(notify());
    a_.control_rx.set_notify(notify());
    // Its answer answers a request taken before the snapshot, not one still to come.
    if (a_.waiting_request) inputs().unanswered.insert(*std::exchange(a_.waiting_request, nullptr));

    a_.env->error_tx = ErrorSender(wake_);
    // One deadline for the whole run wakes the loop at its limit; the waits themselves carry no deadline, so a
    // wake-up by an event costs no timer start and cancellation. The deadline is an entry in the run time's shared
    // list: a run that ends first only takes it out (no timer of its own to cancel, no worker woken for it). Set
    // here, not in run(): what setting it takes would otherwise stay in run()'s frame for the whole run.
    if (a_.timeout) {
      limit_ = rt::add_deadline(tasks_.executor(),
                                start_ + std::chrono::duration_cast<Clock::duration>(*a_.timeout),
                                std::weak_ptr<void>(notify()), [](void* n) { static_cast<rt::Notify*>(n)->notify(); });
    }
  }

  // What the loop's driver does next, as serve() says.
  enum class Next : unsigned char {
    End,       // the run has its outcome: wind_down() is what is left
    Wait,      // nothing is ready: await wait(), then serve again
    Yield,     // the loop has been busy for a while: act() gives the run time a turn
    Route,     // an event's routing needs a wait: act() finishes it
    Snapshot,  // a Snapshot command came in: act() takes the snapshot
    Unrecord,  // requests were withdrawn: act() takes their record out of the context's metadata
  };

  // Serves the sources until the loop needs a wait: a plain function, so that a waiting run keeps no frame for the
  // loop itself. The driver (a coroutine the loop lives in) awaits what it returns and calls it again, and it goes
  // on where it left off. The sources are read in plain functions as well: the received errors, answers and
  // commands are large and rarely there.
  Next serve() {
    EventEnvelope env(nullptr);  // the event being routed (emptied once routed)
    for (;;) {
      if (outcome_) return Next::End;
      if (phase_ == Phase::Sources) {
        served_ = false;
        // 1. The run's limit, checked every iteration (also while the queue stays busy).
        if (a_.timeout) {
          auto elapsed = Clock::now() - start_;
          if (elapsed >= *a_.timeout) {
            end(WorkflowError::timeout(std::chrono::duration_cast<Duration>(elapsed)));
            return Next::End;
          }
        }

        // 2. Sources in fixed priority: errors, the input handler's answer,
        //    events (not while paused or while an input handler runs), commands.
        if (serve_error()) return Next::End;
        if (awaiting_input_ && serve_input()) {
          served_ = true;
          if (outcome_) return Next::End;
        }
        if (!paused() && !awaiting_input_) {
          auto r = poll_queue(env);
          if (r == rt::TryRecv::Value) {
            served_ = true;
            pending_routing_ = route(env, pending_steps_);
            if (pending_routing_ != Routing::Done) {
              pending_ = std::make_unique<EventEnvelope>(std::move(env));
              env = EventEnvelope(nullptr);
              phase_ = Phase::Commands;
              return Next::Route;
            }
            if (outcome_) return Next::End;
          } else if (r == rt::TryRecv::Closed) {
            end(WorkflowError::channel_closed());
            return Next::End;
          }
        }
        phase_ = Phase::Commands;
      }

      // Commands are looked at in every iteration, so Pause, Stop and Abort
      // take effect even while the queue never empties.
      bool control_closed = false;
      if (phase_ == Phase::Commands) {
        // Withdrawn requests first: an answer to one of them that follows is dropped, not routed.
        if (serve_withdrawals()) served_ = true;
        if (unrecording()) return Next::Unrecord;
        auto c = serve_command(snapshot_reply_);
        if (c == rt::TryRecv::Value) {
          served_ = true;
          if (snapshot_reply_) {
            phase_ = Phase::Served;
            return Next::Snapshot;
          }
          if (outcome_) return Next::End;
          if (unrecording()) {
            phase_ = Phase::Served;
            return Next::Unrecord;
          }
        } else if (c == rt::TryRecv::Closed) {
          control_closed = true;
        }
      }
      phase_ = Phase::Sources;

      if (served_) {
        if (++busy_ >= 64) {
          busy_ = 0;
          return Next::Yield;
        }
        continue;
      }

      // A paused run without a limit whose handler is gone can never be
      // resumed: end it instead of waiting forever.
      if (control_closed && paused() && !awaiting_input_ && !a_.timeout) {
        end(WorkflowError::paused());
        return Next::End;
      }

      // 3. Nothing ready: wait for any source, or for the limit.
      busy_ = 0;
      return Next::Wait;
    }
  }

  // The wait for any source, or for the limit: started from the driver's own frame, with no coroutine of its own
  // around it (the driver calls wait_done() once it resumes).
  auto wait() { return wake_->notify.wait_in_frame(wait_ec_); }
  // After the wait: a cancelled wait ends the driver, as a failed operation does.
  void wait_done() {
    if (wait_ec_) throw asio::system_error(std::exchange(wait_ec_, std::error_code()));
  }

  // What serve() left for a wait, other than Wait itself.
  rt::Task<void> act(Next next) {
    if (next == Next::Yield) {
      co_await rt::yield_now();
    } else if (next == Next::Route) {
      auto pending = std::move(pending_);
      co_await finish_routing(std::move(*pending), pending_routing_, pending_steps_);
    } else if (next == Next::Snapshot) {
      auto reply = std::move(*snapshot_reply_);
      snapshot_reply_.reset();
      co_await take_snapshot(std::move(reply));
    } else if (next == Next::Unrecord) {
      co_await unrecord_withdrawn();
    }
  }

  // Once serve() has said End: the run's outcome goes out and the run's tasks are wound down.
  rt::Task<void> wind_down() {
    limit_.reset();
    // The loop reads no more commands: refuse them from here on, as after the run's end, instead of taking a pause
    // or a snapshot that nobody serves while the run winds down and its stream's end goes out.
    a_.control_rx.close();

    a_.result_tx.send(std::move(*outcome_));
    tasks_.release();
    if (inputs_ && inputs_->tasks) inputs_->tasks->release();
    // Cancelled tasks stop at their next suspension point; wait for them so
    // that nothing of the run outlives its loop (bounded, in case a step
    // never suspends again). The sets wake the wait when they empty.
    // Most often the only task left is the one that sent the last event and is
    // about to return: a turn or two behind the queued work lets it finish
    // without a timer.
    for (int turn = 0; turn < 2 && tasks_left() > 0; ++turn) co_await rt::yield_now();
    if (tasks_left() > 0) {
      std::optional<rt::Task<void>> inputs_joined;
      if (inputs_ && inputs_->tasks) inputs_joined.emplace(inputs_->tasks->join_all());
      auto joined = race_until(join_sets(tasks_.join_all(), std::move(inputs_joined)), Clock::now() + WIND_DOWN_LIMIT);
      (void)co_await std::move(joined);
    }
  }

 private:
  void end(RunOutcome o) {
    if (!outcome_) outcome_ = std::make_unique<RunOutcome>(std::move(o));
  }
  void end(WorkflowError e) { end(RunOutcome(unexpected(std::move(e)))); }

  rt::TryRecv poll_queue(EventEnvelope& out) {
    if (front_ && !front_->empty()) {
      out = std::move(front_->front());
      front_->pop_front();
      return rt::TryRecv::Value;
    }
    return a_.queue_rx.try_recv(out);
  }

  // What routing an event still needs once route() has gone as far as it can without a wait.
  enum class Routing {
    Done,     // routed (or the run ended)
    Input,    // an input request: handle_input_request
    Collect,  // the context's lock is held: collect the event waiting for it, then start its steps (`steps`)
  };

  // Routes the event in place, up to the first thing that needs a wait (most events need none): a plain
  // function, so that routing an event makes no coroutine frame. A routed event's envelope is emptied here, so
  // that the loop keeps no event alive while it waits.
  Routing route(EventEnvelope& env, const std::vector<std::shared_ptr<const StepKind>>*& steps) {
    if (!env.event) return Routing::Done;
    const std::string_view type = env.event->event_type();

    if (a_.env->auto_publish_events) {
      emit_lifecycle_event(*a_.env, "event_routed", std::nullopt, type, std::nullopt, std::nullopt);
    }
    {
      auto span = DROVIK_SPAN_IN(a_.env->run_span, log::Level::Debug, EVENT_LOOP_TARGET, "workflow.event",
                                 {"event_type", type}, {"source_step", optional_field(env.source_step)});
      DROVIK_EVENT_IN(span, log::Level::Debug, EVENT_LOOP_TARGET, "event loop received event",
                      {"event_type", type}, {"source_step", optional_field(env.source_step)});
    }

    if (type == StopEvent::event_type_name()) {
      DROVIK_EVENT_IN(a_.env->run_span, log::Level::Info, EVENT_LOOP_TARGET, "workflow completed via StopEvent");
      end(RunOutcome(stop_result_event(std::move(env.event))));
      env = EventEnvelope(nullptr);
      return Routing::Done;
    }
    if (type == InputRequestEvent::event_type_name()) return Routing::Input;
    auto it = a_.steps->find(type);
    if (it == a_.steps->end()) {
      DROVIK_EVENT_IN(a_.env->run_span, log::Level::Warn, EVENT_LOOP_TARGET, "no handler registered for event type",
                      {"event_type", type});
      end(WorkflowError::no_handler(std::string(type)));
      env = EventEnvelope(nullptr);
      return Routing::Done;
    }
    steps = &it->second;
    // The event joins the context's collected events before its steps start. With the context's lock free this
    // is done in place: waiting for a free lock would still hand the loop to another turn of the run time.
    const AnyEvent& ev = *env.event;
    const bool collected = ctx().try_with_write(
        [&ev](ContextInner& in) { in.collected_events[std::string(ev.event_type())].push_back(ev.to_json()); });
    if (!collected) return Routing::Collect;
    dispatch_steps(*steps, ev, a_.env, tasks_);
    env = EventEnvelope(nullptr);
    return Routing::Done;
  }

  // The rest of routing an event that route() left for a wait.
  rt::Task<void> finish_routing(EventEnvelope env, Routing routing,
                                const std::vector<std::shared_ptr<const StepKind>>* steps) {
    if (routing == Routing::Input) {
      co_await handle_input_request(*env.event);
      co_return;
    }
    co_await ctx().collect_event(*env.event);
    dispatch_steps(*steps, *env.event, a_.env, tasks_);
  }

  rt::Task<void> handle_input_request(const AnyEvent& ev) {
    std::optional<InputRequestEvent> request;
    if (const auto* r = ev.as<InputRequestEvent>()) {
      request = *r;
    } else if (const auto* d = ev.as<DynamicEvent>()) {
      request = InputRequestEvent::from_json(d->data());
      if (!request) {
        end(WorkflowError::context("failed to deserialize InputRequestEvent from DynamicEvent"));
        co_return;
      }
    } else {
      end(WorkflowError::context("InputRequestEvent type mismatch"));
      co_return;
    }
    // A child's request that the child withdrew before the loop took it: nobody waits for its answer.
    const auto raised = ctx().input_relay().raised(request->request_id, notify());
    if (raised == InputRelay::Raised::Withdrawn) co_return;
    if (a_.input_handler) {
      awaiting_input_ = true;
      start_input_handler(std::move(*request));
      co_return;
    }
    // An answer can reach the loop before the request does (an observer saw the request on the stream
    // and answered at once): that answer is already queued, so the run must not pause for it.
    if (inputs_) {
      auto& early_answers = inputs_->early_answers;
      if (auto early = early_answers.find(request->request_id); early != early_answers.end()) {
        early_answers.erase(early);
        co_return;
      }
    }
    // Answerable from here on, before anyone can see the record.
    if (a_.env->inputs) a_.env->inputs->loop_waits(request->request_id);
    co_await ctx().set_metadata(std::string(INPUT_REQUEST_KEY), request->to_json());
    InputState& in = inputs();
    in.waiting_for = request->request_id;
    in.unanswered.insert(request->request_id);
    in.recorded = request->request_id;
    in.recorded_childs = raised == InputRelay::Raised::Waiting;
  }

  // Runs the input handler for `request` as a task of its own; the set and the channel its answer comes back on
  // are made for the first request (most runs have none).
  void start_input_handler(InputRequestEvent request) {
    InputState& in = inputs();
    if (!in.tasks) {
      auto answers = rt::unbounded_channel<InputOutcome>();
      in.tx = std::move(answers.tx);
      in.rx = std::move(answers.rx);
      in.rx.set_notify(notify());
      in.tasks.emplace(tasks_.executor());
    }
    in.tasks->spawn(run_input_handler(a_.input_handler, std::move(request), in.tx));
  }

  std::size_t tasks_left() const { return tasks_.size() + (inputs_ && inputs_->tasks ? inputs_->tasks->size() : 0); }

  // Ends the run with the first queued step error; whether there was one.
  bool serve_error() {
    auto err = wake_->take_error();
    if (!err) return false;
    end(std::move(*err));
    return true;
  }

  // Takes the input handler's answer when it is there (routed, or the run ended with its failure); whether it was.
  bool serve_input() {
    InputOutcome input = unexpected(WorkflowError::channel_closed());
    if (!inputs_ || inputs_->rx.try_recv(input) != rt::TryRecv::Value) return false;
    awaiting_input_ = false;
    if (!input) {
      end(std::move(input).error());
      return true;
    }
    route_answer(std::move(*input), INPUT_HANDLER_SOURCE);
    return true;
  }

  // Serves the next control command, if any; a Snapshot command leaves its reply in `snapshot_reply` for the loop
  // to take the snapshot.
  rt::TryRecv serve_command(std::optional<std::shared_ptr<SnapshotReply>>& snapshot_reply) {
    ControlCommand cmd;
    const auto c = a_.control_rx.try_recv(cmd);
    if (c == rt::TryRecv::Value) handle_command(std::move(cmd), snapshot_reply);
    return c;
  }

  void handle_command(ControlCommand cmd, std::optional<std::shared_ptr<SnapshotReply>>& snapshot_reply) {
    switch (cmd.v.index()) {
      case 0:  // Pause
        user_paused_ = true;
        break;
      case 1:  // Resume: queued events flow again, with or without an answer to a pending request
        user_paused_ = false;
        if (inputs_) inputs_->waiting_for.reset();
        break;
      case 2:  // Snapshot
        snapshot_reply.emplace(std::move(std::get<ControlCommand::Snapshot>(cmd.v).reply));
        break;
      case 3:  // Stop
        end(WorkflowError::paused());
        break;
      case 4: {  // InputResponse
        auto& resp = std::get<ControlCommand::InputResponse>(cmd.v).response;
        if (a_.env->inputs) a_.env->inputs->loop_took_answer(resp.request_id);
        InputState& in = inputs();
        // Sent before its request was withdrawn: nobody waits for it any more.
        if (auto dropped = in.dropped_answers.find(resp.request_id); dropped != in.dropped_answers.end()) {
          in.dropped_answers.erase(dropped);
          break;
        }
        // An answer whose request the loop has not taken yet keeps that request from pausing the run. One to a
        // request the loop took is no such answer, also when the run no longer waits for it (resumed in place, or
        // paused for a later request meanwhile): kept as early, it would keep a later request of the same id (the
        // next attempt of a child run, a step asking again) from pausing the run and from being answerable.
        // An answer that goes to a child whose request is still in the queue is no such answer either: the child
        // has it, and the loop drops that request when it takes it.
        auto child = ctx().input_relay().take(resp.request_id);
        if (auto taken = in.unanswered.find(resp.request_id); taken != in.unanswered.end()) {
          in.unanswered.erase(taken);
        } else if (!(child.reply && child.early && !child.withdrawn)) {
          in.early_answers.insert(resp.request_id);
        }
        // Any answer lets queued events flow again, as Resume does: it ends a pause made with Pause as well as
        // the wait for an input request.
        user_paused_ = false;
        in.waiting_for.reset();
        deliver_answer(std::move(child), std::move(resp), HUMAN_INPUT_SOURCE);
        break;
      }
      default:  // Abort
        end(WorkflowError::aborted());
        break;
    }
  }

  // An answer goes to the child run that raised its request through this run, else to this run's steps.
  void route_answer(InputResponseEvent resp, std::string_view source) {
    // Taken first: the arguments of one call have no order, and `resp` is moved into it.
    auto child = ctx().input_relay().take(resp.request_id);
    deliver_answer(std::move(child), std::move(resp), source);
  }

  void deliver_answer(InputRelay::Taken child, InputResponseEvent resp, std::string_view source) {
    if (child.reply) {
      if (child.withdrawn) {
        forget_request(resp.request_id);  // the answer is dropped with the request
        return;
      }
      child.reply->send(std::move(resp));  // dropped when that child has stopped waiting meanwhile
      return;
    }
    a_.env->queue_tx.send(EventEnvelope(std::make_unique<InputResponseEvent>(std::move(resp)), std::string(source)));
  }

  // Takes the requests that their children withdrew after the loop paused for them; whether there were any.
  bool serve_withdrawals() {
    auto ids = ctx().input_relay().take_withdrawn();
    for (const auto& id : ids) forget_request(id);
    return !ids.empty();
  }

  // A child's request is withdrawn: it is no longer answerable, an answer already on its way is dropped, and the
  // run's pause for it ends; its record leaves the metadata in act().
  void forget_request(const std::string& request_id) {
    InputState& in = inputs();
    if (a_.env->inputs && a_.env->inputs->withdraw(request_id)) in.dropped_answers.insert(request_id);
    if (in.waiting_for == request_id) in.waiting_for.reset();
    if (auto taken = in.unanswered.find(request_id); taken != in.unanswered.end()) in.unanswered.erase(taken);
    if (in.recorded == request_id) in.recorded_childs = false;  // its record leaves the metadata
    in.unrecord.push_back(request_id);
  }

  bool unrecording() const { return inputs_ && !inputs_->unrecord.empty(); }

  // The record of a withdrawn request leaves the metadata (a later request's record stays).
  rt::Task<void> unrecord_withdrawn() {
    std::vector<std::string> ids = std::move(inputs_->unrecord);
    inputs_->unrecord.clear();
    co_await ctx().with_write([&ids](ContextInner& in) {
      auto rec = in.metadata.find(std::string(INPUT_REQUEST_KEY));
      if (rec == in.metadata.end() || !rec->second.is_object()) return;
      auto id = rec->second.find("request_id");
      if (id == rec->second.end() || !id->is_string()) return;
      if (std::find(ids.begin(), ids.end(), id->get_ref<const std::string&>()) != ids.end()) in.metadata.erase(rec);
    });
  }

  // The queued events are part of the snapshot: everything waiting is moved
  // to the loop's front buffer (which is served before the queue), captured
  // in order, and kept there, so routing order is unchanged.
  rt::Task<void> take_snapshot(std::shared_ptr<SnapshotReply> reply) {
    if (!front_) front_ = std::make_unique<rt::Fifo<EventEnvelope>>();
    for (auto& e : a_.queue_rx.drain()) front_->push_back(std::move(e));
    std::vector<EventEnvelope> pending;
    pending.reserve(front_->size());
    for (auto& e : *front_) pending.push_back(std::move(e));
    front_->clear();
    auto snap = co_await capture_snapshot(ctx(), a_.workflow_name, a_.env->run_id, pending);
    if (snap) leave_out_childs_requests(*snap, pending);
    for (auto& e : pending) front_->push_back(std::move(e));
    if (reply) reply->send(std::move(snap));
  }

  // A snapshot holds this run's own work, not that of its child runs: a request that a child raised through this
  // run can be answered only while that child waits for it, and a run resumed from the snapshot has no such child.
  // A child's request still on its way through the queue is left out of the pending events; the record of one that
  // the run paused for stays (it tells what the run waited for), listed as a child's so that the resumed run does
  // not wait for it.
  void leave_out_childs_requests(WorkflowSnapshot& snap, const std::vector<EventEnvelope>& pending) const {
    InputRelay& relay = ctx().input_relay();
    std::map<std::string, std::size_t> queued;  // children's requests per id not yet met in the queue
    std::vector<SerializedEvent> own;
    own.reserve(snap.pending_events.size());
    for (std::size_t i = 0; i < snap.pending_events.size(); ++i) {
      std::optional<std::string> id;
      if (i < pending.size() && pending[i].event) id = input_request_id(*pending[i].event);
      if (id) {
        auto [it, fresh] = queued.try_emplace(*id, 0);
        if (fresh) it->second = relay.queued(*id);
        if (it->second > 0) {
          --it->second;
          continue;
        }
      }
      own.push_back(std::move(snap.pending_events[i]));
    }
    snap.pending_events = std::move(own);

    // The list is about the record: a record restored from an earlier snapshot keeps the list it came with, until
    // this run writes a record of its own.
    if (!inputs_ || !inputs_->recorded) return;
    snap.metadata.erase(std::string(CHILD_INPUT_REQUESTS_KEY));
    if (!inputs_->recorded_childs) return;
    auto rec = snap.metadata.find(std::string(INPUT_REQUEST_KEY));
    if (rec == snap.metadata.end() || !rec->second.is_object()) return;
    auto id = rec->second.find("request_id");
    if (id == rec->second.end() || !id->is_string() || id->get_ref<const std::string&>() != *inputs_->recorded) return;
    snap.metadata[std::string(CHILD_INPUT_REQUESTS_KEY)] = Json::array({*id});
  }

  // The request id of an input request (an engine record or a DynamicEvent carrying one).
  static std::optional<std::string> input_request_id(const AnyEvent& ev) {
    if (ev.event_type() != InputRequestEvent::event_type_name()) return std::nullopt;
    if (const auto* r = ev.as<InputRequestEvent>()) return r->request_id;
    if (const auto* d = ev.as<DynamicEvent>()) {
      if (auto r = InputRequestEvent::from_json(d->data())) return std::move(r->request_id);
    }
    return std::nullopt;
  }

  // The run's context, as the step environment holds it (only read here, as the steps read it).
  const Context& ctx() const { return a_.env->context; }

  LoopParts& a_;
  Clock::time_point start_;
  rt::TaskSet& tasks_;
  std::shared_ptr<LoopWake> wake_;  // never null
  // The loop's wake-up, as the run's channels and its deadline hold it.
  std::shared_ptr<rt::Notify> notify() const { return std::shared_ptr<rt::Notify>(wake_, &wake_->notify); }
  // Made by the first snapshot (most runs take none): a waiting run's loop keeps no room for it otherwise.
  std::unique_ptr<rt::Fifo<EventEnvelope>> front_;
  // The run is paused while a Pause command holds it or while it waits for the answer to an input request;
  // Resume and an input answer end both.
  bool paused() const { return user_paused_ || (inputs_ && inputs_->waiting_for.has_value()); }
  bool user_paused_ = false;
  bool awaiting_input_ = false;
  // What only a run that meets input requests needs, made for its first request or answer: a paused run's loop
  // keeps no room for it otherwise.
  struct InputState {
    rt::Sender<InputOutcome> tx;     // the input handler's answers
    rt::Receiver<InputOutcome> rx;
    std::optional<rt::TaskSet> tasks;  // the input handlers' tasks, made for the first one
    std::optional<std::string> waiting_for;  // request id of the input request the run is paused on
    std::set<std::string> early_answers;     // ids answered before the loop took their request
    std::multiset<std::string> unanswered;   // requests the loop took and paused for, not answered yet
    std::multiset<std::string> dropped_answers;  // answers sent before their request was withdrawn
    std::vector<std::string> unrecord;           // withdrawn requests whose record is still in the metadata
    std::optional<std::string> recorded;         // the request of the record this loop wrote last
    bool recorded_childs = false;                // ... which a child raised, and which is still there
  };
  InputState& inputs() {
    if (!inputs_) inputs_ = std::make_unique<InputState>();
    return *inputs_;
  }
  std::unique_ptr<InputState> inputs_;
  std::unique_ptr<RunOutcome> outcome_;  // set once, when the run ends
  rt::DeadlineHandle limit_;  // the run's time limit, when it has one

  // Where serve() goes on: the sources of a new iteration, that iteration's commands (its event's routing done),
  // or the end of an iteration that served something (its snapshot taken).
  enum class Phase : unsigned char { Sources, Commands, Served };
  Phase phase_ = Phase::Sources;
  bool served_ = false;  // the current iteration has served a source
  Routing pending_routing_ = Routing::Done;
  unsigned busy_ = 0;  // iterations since the loop last suspended
  // The event whose routing act() finishes (made only then: most events are routed with no wait, and a waiting run
  // keeps no room for one).
  std::unique_ptr<EventEnvelope> pending_;
  const std::vector<std::shared_ptr<const StepKind>>* pending_steps_ = nullptr;
  std::optional<std::shared_ptr<SnapshotReply>> snapshot_reply_;  // the reply of the snapshot act() takes
  std::error_code wait_ec_;  // the outcome of the last wait()
};

// Runs `loop` to its end in the calling coroutine's frame (a macro, not a coroutine: a coroutine of its own would
// keep a frame for as long as the run waits).
#define DROVIK_DRIVE_LOOP(loop)                                          \
  for (Loop::Next next_; (next_ = (loop).serve()) != Loop::Next::End;) { \
    if (next_ == Loop::Next::Wait) {                                     \
      co_await (loop).wait();                                            \
      (loop).wait_done();                                                \
    } else {                                                             \
      co_await (loop).act(next_);                                        \
    }                                                                    \
  }                                                                      \
  co_await (loop).wind_down()

// The loop works on the caller's arguments in place: the caller's frame outlives it, and a second copy of them in
// this frame would cost every paused run its size.
rt::Task<void> run_loop(LoopParts& args) {
  rt::TaskSet tasks(co_await asio::this_coro::executor);
  if (!args.env->stream_tx.valid()) args.env->stream_tx = co_await args.env->context.stream_sender();
  Loop loop(args, tasks);
  DROVIK_DRIVE_LOOP(loop);
}

}  // namespace

rt::Task<void> event_loop(EventLoopArgs args) {
  LoopParts parts(std::move(args));
  co_await run_loop(parts);
}

namespace {

// A run's loop task is a thread of execution of its own whose bottom frame is the loop's coroutine itself: it is
// started as asio::co_spawn starts a task, but with no entry frame of co_spawn's around the loop (for as long as the
// run lives, that frame would hold little more than three copies of the executor). Its end is told as co_spawn
// tells a task's completion handler. (co_spawn's hold on the executor's outstanding work is left out: every wait of
// the loop holds that work itself, and the run time's executors count none.)
using LoopThread = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

// Destroys what `args` holds, here and now.
void let_go(LoopParts& args) { LoopParts gone(std::move(args)); }

// The run's span, under the caller's span when it gave one. (A plain function: what making it takes stays out of
// the loop's frame.)
void open_run_span(LoopParts& args) {
  const StepEnv& env = *args.env;
  args.env->run_span = args.parent_span
                           ? DROVIK_SPAN_IN(args.parent_span, log::Level::Info, EVENT_LOOP_TARGET, "workflow.run",
                                            {"workflow_name", args.workflow_name}, {"run_id", env.run_id.to_string()})
                           : DROVIK_SPAN(log::Level::Info, EVENT_LOOP_TARGET, "workflow.run",
                                         {"workflow_name", args.workflow_name}, {"run_id", env.run_id.to_string()});
  args.parent_span = log::Span();  // the run's span keeps its parent open for as long as it needs it
}

// The end of a loop task that ended with `error` (null: it ran to its end), `switched` when it has waited for
// something: the run's arguments let go of, then the task's end told on `done` (at once when the task has waited,
// else in a later turn, as co_spawn does). A coroutine of its own, so that the executor it needs takes no room in
// the loop's frame while the run lives.
rt::Task<void> end_loop_task(LoopParts& args, rt::OneShotSender<bool>& done, std::exception_ptr error,
                             bool switched) {
  auto ex = co_await asio::this_coro::executor;
  // On the run time, the task's end is where the run's result goes to the thread that waits for it: the run's
  // arguments (its context, channels and step table) are let go of by a later handler, not before that. (A loop
  // run on the caller's own thread hands its result over on that thread, in this same turn, either way.)
  if (!error && ex.target_type() == typeid(asio::strand<rt::RuntimeExecutor>)) {
    asio::post(ex, [rest = std::make_unique<LoopParts>(std::move(args))] {});
  } else {
    let_go(args);
  }
  auto tell = [done = std::move(done), error = std::move(error)]() mutable {
    if (error && !rt::detail::is_cancellation(error)) [[unlikely]]
      rt::detail::report_task_exception("engine task", error);
    done.send(true);
  };
  if (switched) {
    asio::dispatch(ex, std::move(tell));
  } else {
    asio::post(ex, std::move(tell));
  }
}

// The body of a run's loop task: the loop inside the run's span, then the end-of-stream marker on the run's stream.
// `ex` is the executor the task is started on: read only by what runs before the task first waits, which runs
// within its start (the task's own copy of its executor is then all that is kept; no second copy, fetched from the
// task, waits in this frame for as long as the run lives).
LoopThread loop_task(LoopParts args, const asio::any_io_executor& ex, rt::OneShotSender<bool> done) {
  rt::TaskSet tasks(ex);  // the run's step tasks; outlives the loop
  // As a spawned task starts: on its executor (at once when the caller is on it already).
  (void)co_await asio::dispatch(asio::use_awaitable);
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = false;
  std::exception_ptr error;
  try {
    if (!args.env->stream_tx.valid()) args.env->stream_tx = co_await args.env->context.stream_sender();
    open_run_span(args);
    {
      // Usage records of model calls made for this run reach its stream while it runs.
      RunUsageSink::Open usage(*args.env->context.usage_sink(), args.env->run_id, args.env->stream_tx);
      // The loop lives in this frame, on these arguments: no frame of its own between the task and Loop::run.
      Loop loop(args, tasks);
      DROVIK_DRIVE_LOOP(loop);
    }
    end_run_span(args);
    // The context's lock is most often free here: the marker then goes out at once, with no coroutine to await.
    if (BoxedEvent stream_end = make_stream_end(); !args.env->context.try_publish_event(stream_end)) {
      co_await args.env->context.publish_event(std::move(stream_end));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const bool switched = co_await asio::detail::awaitable_thread_has_context_switched{};
  co_await end_loop_task(args, done, std::move(error), switched);
}
#undef DROVIK_DRIVE_LOOP

}  // namespace

JoinHandle spawn_event_loop(asio::any_io_executor ex, EventLoopArgs args) {
  auto ch = rt::oneshot_channel<bool>();
  LoopThread task = loop_task(LoopParts(std::move(args)), ex, std::move(ch.tx));
  asio::detail::awaitable_handler<asio::any_io_executor, void>(std::move(task), ex, asio::cancellation_slot(),
                                                               asio::cancellation_state())
      .launch();
  return JoinHandle(std::move(ch.rx));
}

}  // namespace drovik::core
