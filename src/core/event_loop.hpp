// The per-run event loop: takes events from the run's queue one at a time,
// routes them to the steps that accept them, and serves the run handle's
// control commands, until the run ends with a stop event or an error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/input_ledger.hpp"
#include "core/snapshot.hpp"
#include "core/workflow.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace drovik::core {

inline constexpr std::string_view EVENT_LOOP_TARGET = "drovik_core::event_loop";
inline constexpr std::string_view STREAM_END_EVENT_TYPE = "drovik::StreamEnd";

// What a run ends with: its terminal (stop) event or an error.
using RunOutcome = WfResult<BoxedEvent>;
using SnapshotReply = rt::OneShotSender<WfResult<WorkflowSnapshot>>;

// The run handle's message to the event loop.
struct ControlCommand {
  struct Pause {};
  struct Resume {};
  // Capture a snapshot of the running run (its queued events included) and
  // send it back; the run continues.
  struct Snapshot { std::shared_ptr<SnapshotReply> reply; };
  // End the run with Paused ("workflow paused").
  struct Stop {};
  // Paused off, and the response is queued as an event.
  struct InputResponse { InputResponseEvent response; };
  // End the run with Aborted ("workflow aborted").
  struct Abort {};

  using Variant = std::variant<Pause, Resume, Snapshot, Stop, InputResponse, Abort>;

  ControlCommand() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ControlCommand(V&& v) : v(std::forward<V>(v)) {}  // NOLINT(implicit)

  Variant v;
};

using ControlSender = rt::Sender<ControlCommand>;
using ControlReceiver = rt::Receiver<ControlCommand>;

// The wake-up of a run's loop, with room for the step failure that ends the run.
struct LoopWake;

// The steps' way to end their run with a failure: the first failure reported is kept for the loop, which the report
// wakes, and the run ends with it; later reports are dropped (the loop would never read them).
class ErrorSender {
 public:
  ErrorSender() = default;
  explicit ErrorSender(std::shared_ptr<LoopWake> wake) : wake_(std::move(wake)) {}
  void send(WorkflowError err) const;

 private:
  std::shared_ptr<LoopWake> wake_;
};

// Everything a run's loop owns until the run ends.
struct EventLoopArgs {
  std::string workflow_name;
  std::optional<Duration> timeout;
  rt::Receiver<EventEnvelope> queue_rx;
  EventSender queue_tx;
  StreamSender stream_tx;  // the stream of `context` (taken from it when left empty)
  std::shared_ptr<const StepTable> steps;  // never null
  Context context;
  ControlReceiver control_rx;
  rt::OneShotSender<RunOutcome> result_tx;
  Uuid run_id;
  InputHandler input_handler;
  bool auto_publish_events = true;
  std::shared_ptr<InputLedger> inputs;  // told about every request the loop pauses for and every answer it takes
  bool failure_is_retried = false;      // step failures are logged as warnings (see RunInputs)
  log::Span parent_span;                // parent of the run's span (see RunInputs)
  // A resumed run's recorded input request that still waits for its answer (from the snapshot).
  std::optional<std::string> waiting_request;
};

// Runs the loop; the outcome has been sent on result_tx when it completes.
rt::Task<void> event_loop(EventLoopArgs args);

// The end-of-stream marker: a DynamicEvent "drovik::StreamEnd" with null data.
BoxedEvent make_stream_end();
bool is_stream_end(const AnyEvent& ev);

// The result event of an event carrying the stop name: a StopEvent itself; a
// DynamicEvent's data read as a StopEvent (else the whole data as result);
// any other record's JSON form (its "result" member when it has one).
BoxedEvent stop_result_event(BoxedEvent ev);

}  // namespace drovik::core
