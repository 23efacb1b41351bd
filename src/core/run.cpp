/*
 * Starts workflow runs, either fresh from an input or resumed from a snapshot, and hands back a
 * handler for each. Both ways make the run's channels, fill a context, put the first events on the
 * queue and only then call start_loop, which spawns the event loop. A fresh run first tries to
 * fill its context without waiting and falls back to awaiting the lock. A resumed run restores
 * state, metadata and live session objects before its queued events, and any failure on the way
 * ends it before a loop exists.
 */
#include "core/run.hpp"

#include "core/event_registry.hpp"
#include "core/step_registry.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace drovik::core {

namespace {

// The four channels of a run, made in the documented order.
struct RunChannels {
  // Events on their way to steps. The context and the loop both hold a sender; the loop alone
  // takes the receiver.
  rt::Unbounded<EventEnvelope> queue = rt::unbounded_channel<EventEnvelope>();
  // What the run publishes to subscribers; the handler, the context and the loop are all given the
  // sender.
  std::pair<StreamSender, StreamReceiver> stream = rt::broadcast_channel<EventBox>(RUN_STREAM_CAPACITY);
  // Carries the run's single outcome from the loop to the handler.
  rt::OneShot<RunOutcome> result = rt::oneshot_channel<RunOutcome>();
  // Commands from the handler to the loop.
  rt::Unbounded<ControlCommand> control = rt::unbounded_channel<ControlCommand>();
};

// A fresh run's context on the channels `ch`: the caller's registry (or a new one), the workflow's retry settings
// and the run's data.
Context fresh_context(RunChannels& ch, const SharedRegistry& registry, const SharedRetryConfig& retry,
                      const std::shared_ptr<const void>& run_data) {
  Context ctx = registry ? Context::create_with_registry(ch.queue.tx, ch.stream.first, registry)
                         : Context::create(ch.queue.tx, ch.stream.first);
  ctx.retry.workflow = retry;
  if (run_data) ctx.set_run_data(run_data);
  return ctx;
}

// Builds the handler (subscribing to the stream before the loop exists),
// then spawns the loop.
WorkflowHandler start_loop(asio::any_io_executor ex, RunChannels& ch, Context ctx, SharedRegistry registry,
                           std::string workflow_name, std::optional<Duration> timeout,
                           std::shared_ptr<const StepTable> steps, Uuid run_id,
                           InputHandler input_handler, bool auto_publish_events,
                           std::shared_ptr<InputLedger> inputs = nullptr, bool failure_is_retried = false,
                           log::Span parent_span = {}, std::optional<std::string> waiting_request = {}) {
  // Must come before the loop arguments are built: it reads the usage totals from ctx, which is
  // moved away there. The receivers are moved out of ch as well, so one RunChannels can start only
  // one loop.
  auto handler = WorkflowHandler::create(ex, std::move(ch.result.rx), ch.stream.first, ch.control.tx,
                                         std::move(registry), ctx.usage_totals());
  // Before any step runs: the requests of the run's child runs are answerable through its handler.
  if (inputs) ctx.input_relay().set_ledger(inputs);
  EventLoopArgs args{.workflow_name = std::move(workflow_name),
                     .timeout = timeout,
                     .queue_rx = std::move(ch.queue.rx),
                     .queue_tx = ch.queue.tx,
                     .stream_tx = ch.stream.first,
                     .steps = std::move(steps),
                     .context = std::move(ctx),
                     .control_rx = std::move(ch.control.rx),
                     .result_tx = std::move(ch.result.tx),
                     .run_id = run_id,
                     .input_handler = std::move(input_handler),
                     .auto_publish_events = auto_publish_events,
                     .inputs = std::move(inputs),
                     .failure_is_retried = failure_is_retried,
                     .parent_span = std::move(parent_span),
                     .waiting_request = std::move(waiting_request)};
  handler.set_loop_task(spawn_event_loop(std::move(ex), std::move(args)));
  return handler;
}

// Restores the saved live objects of a snapshot into `registry`; the failure
// messages, in key order.
rt::Task<std::vector<std::string>> restore_session_refs(const Json& saved, SessionRefRegistry& registry,
                                                        const SessionRefDeserializers& deserializers) {
  // A bad record is noted and skipped so that the caller learns of all failures at once; records
  // restored before or after it stay in the registry. The reference parameters are used across
  // awaits, so the caller must keep them alive until the task ends.
  std::vector<std::string> failures;
  if (!saved.is_object()) {
    failures.push_back(std::string(SERIALIZED_SESSION_REFS_KEY) + " metadata is not a JSON object");
    co_return failures;
  }
  for (auto it = saved.begin(); it != saved.end(); ++it) {
    const std::string& key = it.key();
    auto parsed = uuid_from_text(key);
    if (!parsed) {
      failures.push_back("invalid RegistryKey '" + key + "'");
      continue;
    }
    const Json& rec = it.value();
    if (!rec.is_object()) {
      failures.push_back("record for key " + key + " is not an object");
      continue;
    }
    auto tag_it = rec.find("type_tag");
    if (tag_it == rec.end() || !tag_it->is_string()) {
      failures.push_back("record for key " + key + " missing type_tag");
      continue;
    }
    const std::string tag = tag_it->get<std::string>();
    auto data_it = rec.find("data");
    if (data_it == rec.end()) {
      failures.push_back("record for key " + key + " missing data");
      continue;
    }
    Bytes bytes;
    std::string bad;
    if (data_it->is_string()) {
      // A string stands for its own bytes, without any decoding: "AB" gives 65 and 66.
      const auto& s = data_it->get_ref<const std::string&>();
      bytes.assign(s.begin(), s.end());
    } else if (data_it->is_array()) {
      for (const auto& b : *data_it) {
        // Floats are refused even when whole, such as 1.0. An unsigned value of 2^63 or more turns
        // negative in the conversion to int64 and is caught by the lower bound.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
          bad = "invalid value: " + b.dump() + ", expected u8";
          break;
        }
        bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
      }
    } else {
      bad = "invalid type: " + std::string(data_it->type_name()) + ", expected a byte array or a string";
    }
    // The break above leaves only the loop over the bytes, so the record itself is given up here.
    if (!bad.empty()) {
      failures.push_back("failed to decode data bytes for " + key + ": " + bad);
      continue;
    }
    auto de = deserializers.find(tag);
    if (de == deserializers.end()) {
      failures.push_back("no registered deserializer for type_tag '" + tag + "' (key " + key + ")");
      continue;
    }
    auto obj = de->second(bytes);
    if (!obj) {
      failures.push_back("deserializer for type_tag '" + tag + "' failed on key " + key + ": " +
                         obj.error().display());
      continue;
    }
    // The object goes in under the key it was saved with, not under a new one.
    auto ins = co_await registry.insert_serializable_with_key(*parsed, std::move(obj->value),
                                                              std::move(obj->serializable));
    if (!ins) failures.push_back("registry insert failed for " + key + ": " + ins.error().display());
  }
  co_return failures;
}

bool answers_request(const Json& data, const std::string& request_id) {
  // Data of another shape, or a request_id that is missing or not a string, counts as no answer.
  if (!data.is_object()) return false;
  auto it = data.find("request_id");
  return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == request_id;
}

// Whether the snapshot lists `request_id` as a child run's request (CHILD_INPUT_REQUESTS_KEY).
bool raised_by_child(const WorkflowSnapshot& snap, const std::string& request_id) {
  auto listed = snap.metadata.find(std::string(CHILD_INPUT_REQUESTS_KEY));
  if (listed == snap.metadata.end() || !listed->second.is_array()) return false;
  for (const auto& id : listed->second)
    if (id.is_string() && id.get_ref<const std::string&>() == request_id) return true;
  return false;
}

// The recorded request of a snapshot that still waits for its answer: unless an answer to it was routed or is
// queued, or a child run raised it (the resumed run has no child to take its answer).
std::optional<std::string> recorded_waiting_request(const WorkflowSnapshot& snap) {
  auto rec = snap.metadata.find(std::string(INPUT_REQUEST_KEY));
  if (rec == snap.metadata.end()) return std::nullopt;
  // A recorded request that cannot be read is treated as if none were waiting.
  auto request = InputRequestEvent::from_json(rec->second);
  if (!request) return std::nullopt;
  // Refers into `request`, whose id is therefore moved out only at the final return.
  const std::string& id = request->request_id;
  if (raised_by_child(snap, id)) return std::nullopt;
  // Looks first at the answers already collected for steps, then at those still in the queue.
  // Either one means that the resumed run need not wait for this request again.
  if (auto routed = snap.collected_events.find(std::string(INPUT_RESPONSE_EVENT_TYPE));
      routed != snap.collected_events.end()) {
    for (const auto& answer : routed->second)
      if (answers_request(answer, id)) return std::nullopt;
  }
  for (const auto& pe : snap.pending_events)
    if (pe.event_type == INPUT_RESPONSE_EVENT_TYPE && answers_request(pe.data, id)) return std::nullopt;
  return std::move(request->request_id);
}

// The requests a snapshot still waits for: the recorded one (`recorded`) and every queued request.
void note_waiting_requests(const WorkflowSnapshot& snap, const std::optional<std::string>& recorded,
                           InputLedger& ledger) {
  for (const auto& pe : snap.pending_events) {
    if (pe.event_type != INPUT_REQUEST_EVENT_TYPE) continue;
    // Works on a copy of the data, because resume() still has to move the original onto the run's
    // queue.
    DynamicEvent queued(pe.event_type, pe.data);
    ledger.note(queued, InputLedger::Source::StepOutput);
  }
  if (recorded) ledger.loop_waits(*recorded);
}

}  // namespace

rt::Task<WfResult<WorkflowHandler>> Workflow::run(Json input, SharedRegistry registry) const {
  return run(std::move(input), std::move(registry), RunInputs{});
}

rt::Task<WfResult<WorkflowHandler>> Workflow::run(Json input, SharedRegistry registry, RunInputs inputs) const {
  // The run lives on the executor of the coroutine that awaits this call.
  auto ex = co_await asio::this_coro::executor;
  auto started = run_on(std::move(ex), std::move(input), std::move(registry), std::move(inputs));
  co_return co_await std::move(started);
}

// Starts the run without suspending. An empty optional means only that the context's lock was not
// free; `input` and `inputs` are moved from after that point, so the caller can still use them for
// another attempt. A closed queue is a real error and comes back inside the optional.
std::optional<WfResult<WorkflowHandler>> Workflow::try_start_on(const asio::any_io_executor& ex, Json& input,
                                                                const SharedRegistry& registry,
                                                                RunInputs& inputs) const {
  RunChannels ch;
  Context ctx = fresh_context(ch, registry, retry_config_, inputs.run_data);
  const Uuid run_id = Uuid::new_v4();
  SharedRegistry refs;
  // All settings go in under one hold of the lock, and the registry is picked up in the same pass
  // for the handler.
  const bool filled = ctx.try_with_write([&](ContextInner& in) {
    in.session_pause_policy = session_pause_policy_;
    refs = in.session_refs;
    Json& id = in.metadata[std::string(RUN_ID_KEY)];
    id = run_id.to_string();
    in.note_run_id(run_id, id.get_ref<const std::string&>());
    in.metadata[std::string(WORKFLOW_NAME_KEY)] = name_;
  });
  if (!filled) return std::nullopt;
  // Queued before the loop is spawned, so the start event is already waiting when the loop first
  // reads.
  if (!ch.queue.tx.send(EventEnvelope(std::make_unique<StartEvent>(std::move(input))))) {
    return WfResult<WorkflowHandler>(unexpected(WorkflowError::channel_closed()));
  }
  // The workflow's own input handler takes precedence; the one in `inputs` serves only when the
  // workflow has none.
  return start_loop(ex, ch, std::move(ctx), std::move(refs), name_, timeout_, table_, run_id,
                    input_handler_ ? input_handler_ : std::move(inputs.handler), auto_publish_events_,
                    std::move(inputs.ledger), inputs.failure_is_retried, std::move(inputs.parent_span));
}

rt::Task<WfResult<WorkflowHandler>> Workflow::run_on(asio::any_io_executor ex, Json input, SharedRegistry registry,
                                                     RunInputs inputs) const {
  // Nobody else holds the fresh context yet: its settings most often go in at once, under one hold.
  if (auto started = try_start_on(ex, input, registry, inputs)) co_return std::move(*started);
  // The waiting forms, should the lock not be free all the same.
  RunChannels ch;
  // Everything is made anew, including the run id: the channels and context of the first attempt
  // were dropped with it.
  Context ctx = fresh_context(ch, registry, retry_config_, inputs.run_data);
  const Uuid run_id = Uuid::new_v4();
  SharedRegistry refs;
  co_await ctx.set_session_pause_policy(session_pause_policy_);
  refs = co_await ctx.session_refs();
  co_await ctx.set_metadata(std::string(RUN_ID_KEY), run_id.to_string());
  co_await ctx.set_metadata(std::string(WORKFLOW_NAME_KEY), name_);

  if (!ch.queue.tx.send(EventEnvelope(std::make_unique<StartEvent>(std::move(input))))) {
    co_return unexpected(WorkflowError::channel_closed());
  }
  co_return start_loop(ex, ch, std::move(ctx), std::move(refs), name_, timeout_, table_, run_id,
                       input_handler_ ? input_handler_ : std::move(inputs.handler), auto_publish_events_,
                       std::move(inputs.ledger), inputs.failure_is_retried, std::move(inputs.parent_span));
}

// The order of the steps matters here. Waiting requests are read while the snapshot is whole, the
// context is restored before the session objects named in its metadata, and the saved events are
// queued before the loop starts. An error return at any stage leaves no loop running.
rt::Task<WfResult<WorkflowHandler>> Workflow::resume(WorkflowSnapshot snapshot, std::vector<StepRegistration> steps,
                                                     std::optional<Duration> timeout,
                                                     SessionRefDeserializers deserializers,
                                                     std::shared_ptr<InputLedger> ledger,
                                                     std::function<bool()> given_up) {
  auto ex = co_await asio::this_coro::executor;
  StepTable table;
  for (auto& reg : steps) {
    auto shared = std::make_shared<const StepKind>(std::move(reg));
    // A step that accepts several event types is listed under each of them, and the entries share
    // one StepKind object.
    for (auto type : shared->accepts()) table[std::string(type)].push_back(shared);
  }

  // Before the snapshot's parts move into the context.
  std::optional<std::string> waiting_request = recorded_waiting_request(snapshot);
  if (ledger) note_waiting_requests(snapshot, waiting_request, *ledger);
  RunChannels ch;
  Context ctx = Context::create(ch.queue.tx, ch.stream.first);
  co_await ctx.restore_state(std::move(snapshot.context_state));
  co_await ctx.restore_collected_events(std::move(snapshot.collected_events));
  co_await ctx.restore_metadata(std::move(snapshot.metadata));

  // Read back from the context, since the snapshot's own metadata has just been moved into it.
  // This copy also keeps the saved records alive while restore_session_refs is suspended.
  MetadataMap meta = co_await ctx.snapshot_metadata();
  SharedRegistry refs = co_await ctx.session_refs();
  auto saved = meta.find(std::string(SERIALIZED_SESSION_REFS_KEY));
  if (saved != meta.end()) {
    auto failures = co_await restore_session_refs(saved->second, *refs, deserializers);
    // One object that cannot be restored is enough to refuse the whole resume; the error carries
    // the full list of messages.
    if (!failures.empty()) co_return unexpected(WorkflowError::session_refs_not_serializable(std::move(failures)));
  }

  for (auto& pe : snapshot.pending_events) {
    // Event types that cannot be rebuilt as their own class travel on as a DynamicEvent with the
    // same type name and data. The data is moved only in that fallback, after the first attempt
    // has read it.
    BoxedEvent ev = try_deserialize_event(pe.event_type, pe.data);
    if (!ev) ev = std::make_unique<DynamicEvent>(pe.event_type, std::move(pe.data));
    // The saved source step goes along, so the event keeps its origin across the resume.
    if (!ch.queue.tx.send(EventEnvelope(std::move(ev), std::move(pe.source_step)))) {
      co_return unexpected(WorkflowError::channel_closed());
    }
  }
  // Asked after the last await, so that a caller who gave up during the restore gets no running
  // loop. An empty function means that nobody can give up.
  if (given_up && given_up()) co_return unexpected(WorkflowError::aborted());
  // The run keeps the name and id from its snapshot. It gets no input handler, does not publish
  // events automatically and has no parent span; `waiting_request` tells the loop which request is
  // still open.
  co_return start_loop(ex, ch, std::move(ctx), std::move(refs), std::move(snapshot.workflow_name), timeout,
                       std::make_shared<const StepTable>(std::move(table)), snapshot.run_id, nullptr, false, std::move(ledger),
                       false, {}, std::move(waiting_request));
}

WfResult<Workflow> build_named_workflow(std::string name, const std::vector<std::string_view>& step_ids) {
  WorkflowBuilder b(std::move(name));
  for (auto id : step_ids) {
    auto reg = lookup_step_builder(id);
    // The first unknown id ends the build, and the steps added so far are dropped with the
    // builder.
    if (!reg) return unexpected(WorkflowError::unknown_step(std::string(id)));
    b.step(std::move(*reg));
  }
  return b.build();
}

// Waits twice: for the start, whose error is returned as it is, and then for the outcome, which
// uses up the handler. `wf` is held by reference and must outlive the task.
rt::Task<WfResult<WorkflowResult>> run_to_end(const Workflow& wf, Json input) {
  auto h = co_await wf.run(std::move(input));
  if (!h) co_return unexpected(std::move(h).error());
  co_return co_await std::move(*h).result();
}

}  // namespace drovik::core
