// Pipelines: named, ordered lists of stages over workflows, their validation, the executor that runs
// one pipeline run stage by stage, and the engine handle of a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/retry.hpp"
#include "core/session_ref.hpp"
#include "core/workflow.hpp"
#include "pipeline/error.hpp"
#include "pipeline/records.hpp"
#include "pipeline/snapshot.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"

namespace drovik::pipeline {

using core::Duration;
using core::JoinStrategy;

inline constexpr std::size_t PIPELINE_EVENT_CAPACITY = 256;
inline constexpr std::string_view LOG_TARGET = "drovik_pipeline::pipeline";

using InputMapperFn = std::shared_ptr<const std::function<Json(const PipelineState&)>>;
using ConditionFn = std::shared_ptr<const std::function<bool(const PipelineState&)>>;
// Persistence callbacks: awaited after every stage; a failure is logged and the run goes on.
using PersistFn = std::shared_ptr<const std::function<rt::Task<PResult<void>>(PipelineSnapshot)>>;
using PersistJsonFn = std::shared_ptr<const std::function<rt::Task<PResult<void>>(std::string)>>;

struct Stage {
  std::string name;
  std::shared_ptr<const core::Workflow> workflow;
  InputMapperFn input_mapper;
  ConditionFn condition;
};

struct ParallelStage {
  std::string name;
  std::vector<Stage> branches;
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

using StageKind = std::variant<Stage, ParallelStage>;
const std::string& stage_name(const StageKind& s);

class Pipeline;

struct PipelineBuilder {
  std::string name;
  std::vector<StageKind> stages;
  std::optional<Duration> timeout_per_stage;
  std::optional<Duration> total_timeout;
  PersistFn on_persist;
  PersistJsonFn on_persist_json;
  std::shared_ptr<const core::RetryConfig> retry_config;

  explicit PipelineBuilder(std::string n) : name(std::move(n)) {}
  PipelineBuilder& stage(Stage s) {
    stages.emplace_back(std::move(s));
    return *this;
  }
  PipelineBuilder& parallel(ParallelStage p) {
    stages.emplace_back(std::move(p));
    return *this;
  }
  // ValidationFailed: no stage, or two top-level stages of one name.
  static PResult<Pipeline> validate(PipelineBuilder b);
};

// The control commands of a run.
enum class PipelineControl : std::uint8_t { Pause = 0, Resume = 1, Abort = 2 };

using PipelineEventSender = rt::BroadcastSender<PipelineEvent>;
using PipelineEventReceiver = rt::BroadcastReceiver<PipelineEvent>;
using RunOutcome = PResult<PipelineResult>;

// A run's event stream: events in order, lag notices dropped, nothing once the run is over.
class PipelineEventStream {
 public:
  PipelineEventStream() = default;
  explicit PipelineEventStream(PipelineEventReceiver rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<PipelineEvent>> next();

 private:
  PipelineEventReceiver rx_;
};

// The engine handle of one run. Releasing it sends Abort.
class PipelineRunHandle {
 public:
  PipelineRunHandle(PipelineRunHandle&&) noexcept = default;
  PipelineRunHandle& operator=(PipelineRunHandle&&) noexcept = default;
  ~PipelineRunHandle();

  // The outcome; ChannelClosed when the executor ended without one.
  rt::Task<RunOutcome> result();
  // Sends Pause and waits for the snapshot; ChannelClosed when the run has ended.
  rt::Task<PResult<PipelineSnapshot>> pause();
  PResult<void> resume_in_place() const { return send(PipelineControl::Resume); }
  PResult<void> abort() const { return send(PipelineControl::Abort); }
  // No snapshot without stopping: always ChannelClosed.
  PResult<PipelineSnapshot> snapshot() const { return unexpected(PipelineError::channel_closed()); }
  // The first call hands over the subscription taken when the run was spawned; later calls get an
  // empty stream.
  PipelineEventStream stream_events();

  std::uint64_t progress_index() const { return progress_->load(std::memory_order_acquire); }
  std::uint32_t total_stages() const { return total_; }
  const core::SharedRegistry& session_registry() const { return registry_; }

 private:
  friend class Pipeline;
  PipelineRunHandle() = default;
  PResult<void> send(PipelineControl c) const {
    if (!control_tx_.send(c)) return unexpected(PipelineError::channel_closed());
    return {};
  }

  std::optional<rt::OneShotReceiver<RunOutcome>> result_rx_;
  std::optional<PipelineEventReceiver> events_;
  rt::Sender<PipelineControl> control_tx_;
  std::optional<rt::OneShotReceiver<PipelineSnapshot>> snapshot_rx_;
  core::SharedRegistry registry_;
  std::shared_ptr<std::atomic<std::uint64_t>> progress_;
  std::uint32_t total_ = 0;
};

// Where a run starts.
struct RunStart {
  Json input = Json::object();
  Uuid run_id = Uuid::new_v4();
  std::uint64_t start_index = 0;
  std::vector<StageResult> completed;
  SharedState shared_state;
  core::SharedRegistry registry;  // a new one when null
};

class Pipeline {
 public:
  const std::string& name() const { return name_; }
  const std::vector<std::shared_ptr<const StageKind>>& stages() const { return stages_; }
  std::optional<Duration> timeout_per_stage() const { return timeout_per_stage_; }
  std::optional<Duration> total_timeout() const { return total_timeout_; }

  // Checks a snapshot against this pipeline (stage count, name, completed stage names).
  PResult<void> check_snapshot(const PipelineSnapshot& s) const;
  static RunStart start_of(PipelineSnapshot s);

  // Spawns the executor on `ex` and returns the run's handle; the handle's event subscription is
  // taken before the executor starts, so it sees every event of the run.
  PipelineRunHandle spawn_run(asio::any_io_executor ex, RunStart start) const;
  PipelineRunHandle spawn_run(RunStart start) const;

  // Runs one stage (Sequential or Parallel) against a copy of the run's state. The stage's span, and the runs of
  // its workflows under it, open under `parent` (the run's `pipeline.stage` span).
  static rt::Task<PResult<StageOutcome>> execute_stage(std::shared_ptr<const StageKind> stage, PipelineState state,
                                                      PipelineEventSender events, std::optional<Duration> timeout,
                                                      core::SharedRegistry registry, log::Span parent = {});

 private:
  friend struct PipelineBuilder;
  Pipeline() = default;
  std::string name_;
  std::vector<std::shared_ptr<const StageKind>> stages_;
  std::optional<Duration> timeout_per_stage_;
  std::optional<Duration> total_timeout_;
  PersistFn on_persist_;
  PersistJsonFn on_persist_json_;
  std::shared_ptr<const core::RetryConfig> retry_config_;
};

// The stage output of a finished workflow: a StopEvent's result, else the event's JSON form.
Json stage_output_from_event(const core::AnyEvent* ev);

}  // namespace drovik::pipeline
