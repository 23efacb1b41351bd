// Steps and workflows: the three kinds of step, what a step handler yields,
// the builder that collects steps and run settings, and the immutable Workflow
// with its step table (event-type name -> the steps that accept it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "runtime/retry.hpp"
#include "core/session_ref.hpp"
#include "core/snapshot.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::core {

class Workflow;
class WorkflowHandler;

using Duration = std::chrono::nanoseconds;

// What a step handler yields: one event, an ordered list of events, or nothing.
class StepOutput {
 public:
  enum class Kind : std::uint8_t { Single, Multiple, None };

  StepOutput() = default;  // None
  static StepOutput single(BoxedEvent ev);
  template <class E>
    requires std::is_base_of_v<AnyEvent, std::decay_t<E>>
  static StepOutput single(E&& ev) {
    return single(BoxedEvent(std::make_unique<std::decay_t<E>>(std::forward<E>(ev))));
  }
  static StepOutput multiple(std::vector<BoxedEvent> events);
  static StepOutput none() { return StepOutput(); }

  Kind kind() const { return kind_; }
  // Single: one entry; Multiple: the list in order; None: empty.
  std::vector<BoxedEvent>& events() { return events_; }
  const std::vector<BoxedEvent>& events() const { return events_; }

 private:
  Kind kind_ = Kind::None;
  std::vector<BoxedEvent> events_;
};

using StepResult = WfResult<StepOutput>;

// A step function: called with its own copy of the event and a context copy.
using StepFn = std::function<rt::Task<StepResult>(BoxedEvent, Context)>;
using StepHandler = std::shared_ptr<const StepFn>;

// What a started step call reports its outcome to: once, on the executor it was started with.
class StepCompletion {
 public:
  virtual ~StepCompletion() = default;
  // `error`: what the handler's task would have thrown (a cancellation among them); else `result` is the outcome.
  virtual void complete(std::exception_ptr error, StepResult result) = 0;
  // The executor the call was started with, until complete() has been called: a call that reports from another
  // thread finds it here and needs no copy of its own.
  virtual asio::any_io_executor executor() = 0;
};

// A step function that starts its call instead of returning a task: the call completes `done` on `ex` (which it
// is called on), and a cancellation emitted on `slot` ends it as cancelling the handler's task would. It must not
// throw. A step run by it keeps no coroutine frame of its own for as long as its call runs.
using StepStartFn = std::function<void(BoxedEvent, Context, const asio::any_io_executor& ex,
                                       asio::cancellation_slot slot, std::unique_ptr<StepCompletion> done)>;
using StepStarter = std::shared_ptr<const StepStartFn>;

// The largest usable max_concurrency (the semaphore's permit limit).
inline constexpr std::size_t MAX_STEP_CONCURRENCY = (std::size_t{1} << 61) - 1;

// A regular step. Copies share the handler, the semaphore and the retry settings.
struct StepRegistration {
  std::string name;
  std::vector<std::string_view> accepts;  // interned event-type names
  std::vector<std::string_view> emits;    // informational only
  std::optional<Duration> timeout;        // limit on one invocation
  StepHandler handler;
  // The same function as `handler` in its starting form, when it has one: used for a step without a concurrency
  // limit or a timeout.
  StepStarter starter;
  std::size_t max_concurrency = 0;  // 0: no limit
  std::shared_ptr<rt::Semaphore> semaphore;  // present exactly when max_concurrency > 0
  SharedRetryConfig retry_config;   // step-scope retry settings handed to the handler
  // The input requests among the step's output events are noted in the run's input ledger, if it has one.
  bool notes_input_requests = false;
  // The handler may first wait for something that is no part of its work (see StepClock): it is then given a clock
  // to hold for that wait, and the step's duration, like its time limit, counts from the moment its work begins.
  bool may_hold_clock = false;

  // Interns the type names; creates the semaphore when max_concurrency > 0.
  // A max_concurrency above MAX_STEP_CONCURRENCY fails with ValidationFailed.
  static WfResult<StepRegistration> create(std::string name, std::vector<std::string_view> accepts,
                                           std::vector<std::string_view> emits, StepHandler handler,
                                           std::size_t max_concurrency = 0);
  // Convenience for a plain function object.
  static WfResult<StepRegistration> create(std::string name, std::vector<std::string_view> accepts,
                                           std::vector<std::string_view> emits, StepFn fn,
                                           std::size_t max_concurrency = 0);

  StepRegistration& with_timeout(Duration d) & { timeout = d; return *this; }
  StepRegistration&& with_timeout(Duration d) && { timeout = d; return std::move(*this); }
  StepRegistration& with_retry(RetryConfig c) & {
    retry_config = std::make_shared<const RetryConfig>(c);
    return *this;
  }
  StepRegistration&& with_retry(RetryConfig c) && {
    retry_config = std::make_shared<const RetryConfig>(c);
    return std::move(*this);
  }
};

// Child start data from the parent event, and the step's output event from
// the child's terminal value.
using InputMapper = std::shared_ptr<const std::function<Json(const AnyEvent&)>>;
using OutputMapper = std::shared_ptr<const std::function<BoxedEvent(Json)>>;

// The mappers the Python binding uses: the event's to_json, and a DynamicEvent
// named "<step name>::output" carrying the terminal value.
InputMapper to_json_input_mapper();
OutputMapper dynamic_output_mapper(std::string_view step_name);

// A step that runs a child workflow (retried as a whole on failure).
struct SubWorkflowStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;
  std::optional<Duration> timeout;  // limit on each attempt
  std::shared_ptr<const Workflow> workflow;
  InputMapper input_mapper;
  OutputMapper output_mapper;
  SharedRetryConfig retry_config;

  // A step with the binding's mappers (to_json in, "<name>::output" out).
  static SubWorkflowStep create(std::string name, std::vector<std::string_view> accepts,
                                std::shared_ptr<const Workflow> workflow);
};

enum class JoinStrategy : std::uint8_t { WaitAll = 0, FirstCompletes = 1 };
std::string_view join_strategy_name(JoinStrategy s);  // "WaitAll", "FirstCompletes"

// A step that runs several child workflows at once and joins their outcomes.
struct ParallelSubWorkflowsStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;
  std::vector<SubWorkflowStep> branches;
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

// One entry of a workflow's step list.
class StepKind {
 public:
  using Variant = std::variant<StepRegistration, SubWorkflowStep, ParallelSubWorkflowsStep>;

  StepKind(StepRegistration s) : v_(std::move(s)) {}           // NOLINT(implicit)
  StepKind(SubWorkflowStep s) : v_(std::move(s)) {}            // NOLINT(implicit)
  StepKind(ParallelSubWorkflowsStep s) : v_(std::move(s)) {}   // NOLINT(implicit)

  const std::string& name() const;
  const std::vector<std::string_view>& accepts() const;
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

// Hash of the step table, keyed with a per-process random seed; transparent
// lookups by string_view.
struct StepTableHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

// Event-type name -> the steps that accept it, in the order appended. Immutable once built: the runs of a
// workflow share it.
using StepTable =
    std::unordered_map<std::string, std::vector<std::shared_ptr<const StepKind>>, StepTableHash, std::equal_to<>>;

// Answers input requests in place of a human.
using InputHandlerFn = std::function<rt::Task<WfResult<InputResponseEvent>>(InputRequestEvent)>;
using InputHandler = std::shared_ptr<const InputHandlerFn>;

class InputLedger;

// What a run does with its input requests beyond the workflow's own settings.
struct RunInputs {
  std::shared_ptr<InputLedger> ledger;  // kept up to date by the run's loop (may be null)
  InputHandler handler;                 // used when the workflow has no input handler of its own
  // The caller runs the workflow again when this run fails (a sub-workflow attempt that is not the
  // last), so its step failures are logged as warnings, not errors.
  bool failure_is_retried = false;
  // Handed to the run's context as its run_data(): what a step handler shared by several runs needs of its own run.
  std::shared_ptr<const void> run_data;
  // The span the run's `workflow.run` span opens under (a pipeline stage's, a sub-workflow step's), so that the
  // run sits in its caller's trace; none: the span current on the thread that starts the loop, if any.
  log::Span parent_span;
};

// Rebuilds a saved live object on resume: the value (its concrete type) and
// its serialisable face.
struct RestoredRef {
  AnyObject value;
  SerializableHandle serializable;

  template <class T>
    requires std::is_base_of_v<SessionRefSerializable, T>
  static RestoredRef of(std::shared_ptr<T> v) {
    SerializableHandle s = v;
    return RestoredRef{AnyObject(std::move(v)), std::move(s)};
  }
};
using SessionRefDeserializer = std::function<Result<RestoredRef, SessionRefError>(const Bytes&)>;
using SessionRefDeserializers = std::unordered_map<std::string, SessionRefDeserializer>;

inline constexpr Duration DEFAULT_WORKFLOW_TIMEOUT = std::chrono::seconds(300);

class WorkflowBuilder {
 public:
  explicit WorkflowBuilder(std::string name);

  WorkflowBuilder& step(StepRegistration s);
  WorkflowBuilder& add_subworkflow_step(SubWorkflowStep s);
  WorkflowBuilder& add_parallel_subworkflows(ParallelSubWorkflowsStep s);
  WorkflowBuilder& timeout(Duration d);
  WorkflowBuilder& no_timeout();
  WorkflowBuilder& retry_config(RetryConfig c);
  WorkflowBuilder& input_handler(InputHandler h);
  WorkflowBuilder& input_handler(InputHandlerFn f);
  WorkflowBuilder& auto_publish_events(bool on);
  WorkflowBuilder& session_pause_policy(SessionPausePolicy p);

  // Fails with ValidationFailed "workflow must have at least one step".
  WfResult<Workflow> build();
  // The same, behind a shared handle (what runs and sub-workflow steps hold).
  WfResult<std::shared_ptr<const Workflow>> build_shared();

  const std::vector<StepKind>& steps() const { return steps_; }

 private:
  std::string name_;
  std::vector<StepKind> steps_;
  std::optional<Duration> timeout_ = DEFAULT_WORKFLOW_TIMEOUT;
  SharedRetryConfig retry_config_;
  InputHandler input_handler_;
  bool auto_publish_events_ = true;
  SessionPausePolicy session_pause_policy_ = SessionPausePolicy::PickleOrError;
};

// A validated, immutable workflow; shared by any number of concurrent runs.
class Workflow {
 public:
  const std::string& name() const { return name_; }
  std::optional<Duration> timeout() const { return timeout_; }
  const StepTable& step_table() const { return *table_; }
  const SharedRetryConfig& retry_config() const { return retry_config_; }
  const InputHandler& input_handler() const { return input_handler_; }
  bool auto_publish_events() const { return auto_publish_events_; }
  SessionPausePolicy session_pause_policy() const { return session_pause_policy_; }

  // Starts a fresh run whose StartEvent carries `input`. With `registry` the
  // run shares that session-reference registry. Must run on the run time.
  rt::Task<WfResult<WorkflowHandler>> run(Json input, SharedRegistry registry = nullptr) const;
  rt::Task<WfResult<WorkflowHandler>> run(Json input, SharedRegistry registry, RunInputs inputs) const;
  // As run, with the run's tasks on `ex` (a run-time executor) whatever executor this start itself runs on: a
  // start that only sets up the run's fresh context may be driven on the caller's own thread.
  rt::Task<WfResult<WorkflowHandler>> run_on(asio::any_io_executor ex, Json input, SharedRegistry registry,
                                             RunInputs inputs) const;
  // run_on done in place, with no coroutine: a fresh run's context is filled in under one hold taken at once. Takes
  // `input` and `inputs` and gives the run's start, or nothing (and takes nothing) when that hold cannot be had
  // (run_on then waits for it). Any thread.
  std::optional<WfResult<WorkflowHandler>> try_start_on(const asio::any_io_executor& ex, Json& input,
                                                        const SharedRegistry& registry, RunInputs& inputs) const;

  // Starts a run again from a snapshot: restores its context, its saved
  // session references and its pending events. With `ledger`, the requests
  // the snapshot still waits for (the recorded request, unless an answer to
  // it was collected or is pending, and pending requests) are noted in it.
  // With `given_up`, it is asked before the run starts (rebuilding the saved
  // objects may call the caller's code for a long time, with no wait where a
  // cancellation of the resume could reach it): true ends the resume with
  // Aborted, and no run is started.
  static rt::Task<WfResult<WorkflowHandler>> resume(WorkflowSnapshot snapshot, std::vector<StepRegistration> steps,
                                                     std::optional<Duration> timeout,
                                                     SessionRefDeserializers deserializers = {},
                                                     std::shared_ptr<InputLedger> ledger = nullptr,
                                                     std::function<bool()> given_up = {});

 private:
  friend class WorkflowBuilder;
  Workflow() = default;

  std::string name_;
  std::optional<Duration> timeout_;
  std::shared_ptr<const StepTable> table_ = std::make_shared<const StepTable>();
  SharedRetryConfig retry_config_;
  InputHandler input_handler_;
  bool auto_publish_events_ = true;
  SessionPausePolicy session_pause_policy_ = SessionPausePolicy::PickleOrError;
};

}  // namespace drovik::core
