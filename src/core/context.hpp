// The run context: the state shared by all steps of one run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/input_ledger.hpp"
#include "runtime/retry.hpp"
#include "core/run_usage.hpp"
#include "core/session_ref.hpp"
#include "core/snapshot.hpp"
#include "core/usage.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::core {

class StepClock;

// The retry settings a run carries are the run time's records, which the model layer uses too.
using rt::RetryConfig;
using rt::RetryStack;
using rt::SharedRetryConfig;

// Senders of a run's event queue and of its broadcast event stream.
using EventSender = rt::Sender<EventEnvelope>;
using StreamSender = rt::BroadcastSender<EventBox>;

inline constexpr std::string_view CONTEXT_SET_NOT_JSON_ERROR = "Context::set: value must be JSON-serializable";
inline constexpr std::string_view RUN_ID_NOT_SET_ERROR = "run_id must be set in workflow metadata";

// Metadata keys written by the engine.
inline constexpr std::string_view RUN_ID_KEY = "run_id";
inline constexpr std::string_view WORKFLOW_NAME_KEY = "workflow_name";
inline constexpr std::string_view INPUT_REQUEST_KEY = "__input_request";
// Written by snapshot capture: the ids of recorded input requests (the "__input_request" record) that a child run of
// a sub-workflow step raised through the run. Only that child could take their answers, and a run resumed from the
// snapshot has none: it does not wait for them.
inline constexpr std::string_view CHILD_INPUT_REQUESTS_KEY = "__drovik_child_input_requests";

// The live objects of a context, by key. Most runs keep none: the map is made with the first one, and until then
// every look-up sees an empty map (one shared by all such contexts, never written).
class ObjectMap {
  using Map = std::unordered_map<std::string, AnyObject>;

 public:
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  AnyObject& operator[](std::string key) {
    if (!map_) map_ = std::make_unique<Map>();
    return (*map_)[std::move(key)];
  }
  iterator find(const std::string& key) { return map().find(key); }
  const_iterator find(const std::string& key) const { return map().find(key); }
  bool contains(const std::string& key) const { return map_ && map_->contains(key); }
  // `it` is an element's (never end()), so the map exists.
  iterator erase(const_iterator it) { return map_->erase(it); }
  iterator begin() { return map().begin(); }
  iterator end() { return map().end(); }
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }

 private:
  static Map& empty_map() {
    static Map empty;
    return empty;
  }
  Map& map() { return map_ ? *map_ : empty_map(); }
  const Map& map() const { return map_ ? *map_ : empty_map(); }

  std::unique_ptr<Map> map_;
};

// The interior shared by every copy of one run's Context. One read/write lock
// (held by Context) guards all of it together.
struct ContextInner {
  ContextInner(EventSender event_tx, StreamSender stream_tx, SharedRegistry registry, bool owns_registry)
      : event_tx(std::move(event_tx)),
        stream_tx(std::move(stream_tx)),
        session_refs(std::move(registry)),
        owns_registry(owns_registry) {}

  StateMap state;
  CollectedEvents collected_events;
  MetadataMap metadata;
  ObjectMap objects;  // live objects; never serialised
  EventSender event_tx;
  StreamSender stream_tx;
  SharedRegistry session_refs;
  SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
  bool owns_registry;
  // The run id the run's start wrote into `metadata`, with its text: reading the id back (every step does) compares
  // that text instead of parsing it again. Written under the write hold, read under any hold.
  struct RunIdMemo {
    std::array<char, 36> text{};
    Uuid id{};
    bool set = false;
  } run_id_memo;
  void note_run_id(const Uuid& id, std::string_view text);
};

// A consistent copy of the context's persistable maps, taken under one hold.
struct ContextCut {
  StateMap state;
  CollectedEvents collected_events;
  MetadataMap metadata;
  SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
  SharedRegistry session_refs;
  std::vector<std::string> unsaved_state_keys;  // objects kept in place of state values, in key order
};

// The run context handed to every step (by value; copies are cheap and share
// the interior). Every interior operation comes as a coroutine and as a
// `_blocking` twin for plain threads (for example Python plain steps on the
// blocking pool); each takes the interior lock exactly once and never waits
// for anything else while holding it.
class Context {
 public:
  // A context with a registry of its own (owns_registry = true).
  static Context create(EventSender event_tx, StreamSender stream_tx);
  // A context that shares `registry` with whoever else holds it (owns_registry = false).
  static Context create_with_registry(EventSender event_tx, StreamSender stream_tx, SharedRegistry registry);

  // Retry settings by scope; each copy carries its own handles.
  RetryStack retry;
  // The span of the step this copy was handed to (none outside a step, or when no layer records step spans):
  // work the step starts elsewhere, such as a model call, opens its spans under it.
  log::Span step_span;
  // The clock of the step this copy was handed to, when the step has a time limit (none otherwise): a handler that
  // waits for something outside its work before the work begins holds it meanwhile (see StepClock).
  std::shared_ptr<StepClock> step_clock;

  // True when both copies share one interior.
  bool same_run(const Context& o) const { return shared_ == o.shared_; }

  // The child runs that wait for an answer through this run (thread-safe; no context lock involved).
  InputRelay& input_relay() const { return shared_->relay; }

  // The value that the code which started the run gave it (RunInputs::run_data; null when none): a step handler
  // that is shared by the runs of one workflow finds its run's own values here. Set once, before the run's steps
  // start, and never changed, so it is read without the context's lock.
  const std::shared_ptr<const void>& run_data() const { return shared_->run_data; }
  // Sets run_data(); only while no other copy of this context is in use (the run's start).
  void set_run_data(std::shared_ptr<const void> data) const { shared_->run_data = std::move(data); }

  // ---- state
  // Converts `value` to JSON before taking the lock; fails with
  // CONTEXT_SET_NOT_JSON_ERROR when it has no JSON form.
  template <class T>
  rt::Task<WfResult<void>> set(std::string key, T value) const {
    auto j = to_json_value(std::move(value));
    if (!j) co_return unexpected(WorkflowError::other(std::string(CONTEXT_SET_NOT_JSON_ERROR)));
    co_await set_state_value(std::move(key), StateValue::json(std::move(*j)));
    co_return WfResult<void>{};
  }
  template <class T>
  WfResult<void> set_blocking(std::string key, T value) const {
    auto j = to_json_value(std::move(value));
    if (!j) return unexpected(WorkflowError::other(std::string(CONTEXT_SET_NOT_JSON_ERROR)));
    set_state_value_blocking(std::move(key), StateValue::json(std::move(*j)));
    return {};
  }
  rt::Task<void> set_state_value(std::string key, StateValue value) const;
  rt::Task<std::optional<StateValue>> get_state(std::string key) const;
  rt::Task<void> set_bytes(std::string key, Bytes data) const;
  // The bytes of a Bytes value; nothing for an absent key or another form.
  rt::Task<std::optional<Bytes>> get_bytes(std::string key) const;

  void set_state_value_blocking(std::string key, StateValue value) const;
  std::optional<StateValue> get_state_blocking(const std::string& key) const;
  void set_bytes_blocking(std::string key, Bytes data) const;
  std::optional<Bytes> get_bytes_blocking(const std::string& key) const;

  // ---- live objects
  rt::Task<void> set_object(std::string key, AnyObject value) const;
  // The object when its concrete type is T; nullptr when absent or of another type.
  template <class T>
  rt::Task<std::shared_ptr<T>> get_object(std::string key) const {
    auto obj = co_await get_any_object(std::move(key));
    co_return obj ? obj->template get<T>() : nullptr;
  }
  template <class T>
  std::shared_ptr<T> get_object_blocking(const std::string& key) const {
    auto obj = get_any_object_blocking(key);
    return obj ? obj->template get<T>() : nullptr;
  }
  rt::Task<std::optional<AnyObject>> get_any_object(std::string key) const;
  rt::Task<void> remove_object(std::string key) const;
  rt::Task<bool> has_object(std::string key) const;

  void set_object_blocking(std::string key, AnyObject value) const;
  std::optional<AnyObject> get_any_object_blocking(const std::string& key) const;
  void remove_object_blocking(const std::string& key) const;
  bool has_object_blocking(const std::string& key) const;

  // ---- metadata, registry, policy
  rt::Task<void> set_metadata(std::string key, Json value) const;
  // The UUID under "run_id"; fails with RUN_ID_NOT_SET_ERROR when absent, not
  // a text or not a UUID.
  rt::Task<WfResult<Uuid>> run_id() const;
  rt::Task<SharedRegistry> session_refs() const;
  // The registry and the run id together, as a step's call needs them: read at once when no writer holds the
  // context (none when one does: then read them with step_refs()).
  struct StepRefs {
    SharedRegistry registry;
    std::optional<Uuid> run_id;
  };
  std::optional<StepRefs> try_step_refs() const;
  rt::Task<StepRefs> step_refs() const;
  rt::Task<SessionPausePolicy> session_pause_policy() const;
  rt::Task<void> set_session_pause_policy(SessionPausePolicy p) const;
  rt::Task<bool> owns_registry() const;

  void set_metadata_blocking(std::string key, Json value) const;
  WfResult<Uuid> run_id_blocking() const;
  SharedRegistry session_refs_blocking() const;
  SessionPausePolicy session_pause_policy_blocking() const;
  void set_session_pause_policy_blocking(SessionPausePolicy p) const;

  // ---- events
  // Queues the event for routing (no source step); dropped when the queue is closed.
  rt::Task<void> send_event(BoxedEvent event) const;
  // Publishes on the run's stream without routing; dropped with no subscriber.
  rt::Task<void> publish_event(BoxedEvent event) const;
  // Appends event.to_json() to the list of event.event_type() in collected_events.
  rt::Task<void> collect_event(const AnyEvent& event) const;
  template <class E>
    requires std::is_base_of_v<AnyEvent, std::decay_t<E>>
  rt::Task<void> send_event(E&& e) const {
    return send_event(BoxedEvent(std::make_unique<std::decay_t<E>>(std::forward<E>(e))));
  }
  template <class E>
    requires std::is_base_of_v<AnyEvent, std::decay_t<E>>
  rt::Task<void> publish_event(E&& e) const {
    return publish_event(BoxedEvent(std::make_unique<std::decay_t<E>>(std::forward<E>(e))));
  }

  void send_event_blocking(BoxedEvent event) const;
  void publish_event_blocking(BoxedEvent event) const;
  // As send_event_blocking / publish_event_blocking when the context's lock is free with nobody queued: done at
  // once, true. Otherwise false and `event` is left as it was (the caller then waits in the blocking form).
  bool try_send_event(BoxedEvent& event) const;
  bool try_publish_event(BoxedEvent& event) const;
  void collect_event_blocking(const AnyEvent& event) const;

  // The run's token and cost totals: every UsageEvent published through this
  // context is added as it is published (none is missed by a slow reader).
  const std::shared_ptr<UsageTotals>& usage_totals() const { return shared_->usage; }
  // Where the model calls of the run's steps count what they spent (into the same totals, and onto the stream
  // while the run's loop runs).
  const std::shared_ptr<RunUsageSink>& usage_sink() const { return shared_->usage_sink; }

  // Copies of the senders (taken under the shared lock).
  rt::Task<EventSender> event_sender() const;
  rt::Task<StreamSender> stream_sender() const;

  // ---- snapshot and restore
  rt::Task<StateMap> snapshot_state() const;
  rt::Task<CollectedEvents> snapshot_collected_events() const;
  rt::Task<MetadataMap> snapshot_metadata() const;
  // state, collected events, metadata, policy and registry under ONE hold.
  rt::Task<ContextCut> snapshot_cut() const;
  rt::Task<void> restore_state(StateMap state) const;
  rt::Task<void> restore_collected_events(CollectedEvents events) const;
  rt::Task<void> restore_metadata(MetadataMap metadata) const;

  MetadataMap snapshot_metadata_blocking() const;

  // Runs f(const ContextInner&) under the shared lock / f(ContextInner&) under
  // the exclusive lock. f must not wait for anything and must not take a
  // registry lock.
  template <class F>
  rt::Task<std::invoke_result_t<F, const ContextInner&>> with_read(F f) const {
    auto guard = co_await shared_->lock.read();
    co_return f(static_cast<const ContextInner&>(shared_->inner));
  }
  template <class F>
  rt::Task<std::invoke_result_t<F, ContextInner&>> with_write(F f) const {
    auto guard = co_await shared_->lock.write();
    co_return f(shared_->inner);
  }
  // Runs f(const ContextInner&) under the shared lock when it can be had at once (no writer holds it and
  // nobody waits for it), without suspending or blocking; false (f not run) otherwise. f must not wait for
  // anything, take a registry lock or enter Python.
  template <class F>
  bool try_with_read(F&& f) const {
    auto guard = shared_->lock.try_read();
    if (!guard) return false;
    std::forward<F>(f)(static_cast<const ContextInner&>(shared_->inner));
    return true;
  }
  // Runs f(ContextInner&) under the exclusive lock when the lock is free and
  // nobody waits for it, without suspending; false (f not run) otherwise.
  template <class F>
  bool try_with_write(F f) const {
    auto guard = shared_->lock.try_write();
    if (!guard) return false;
    f(shared_->inner);
    return true;
  }

 private:
  struct Shared {
    template <class... A>
    explicit Shared(A&&... a) : inner(std::forward<A>(a)...) {}
    rt::RwLock lock;
    ContextInner inner;
    const std::shared_ptr<UsageTotals> usage = std::make_shared<UsageTotals>();
    const std::shared_ptr<RunUsageSink> usage_sink = std::make_shared<RunUsageSink>(usage);
    InputRelay relay;
    std::shared_ptr<const void> run_data;
  };
  explicit Context(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  // The delivery of send_event / publish_event, with the context's lock held (shared) by the caller; a published
  // usage event is counted first (count_usage), once, whether or not its delivery waits.
  void route_held(BoxedEvent event) const;
  void publish_held(BoxedEvent event) const;
  void count_usage(const AnyEvent& event) const;

  template <class T>
  static std::optional<Json> to_json_value(T&& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Json>) {
      return Json(std::forward<T>(value));
    } else {
      try {
        Json j = Json(std::forward<T>(value));
        return sanitize(std::move(j));
      } catch (const drovik::Json::exception&) {
        return std::nullopt;
      }
    }
  }
  static Json sanitize(Json j);  // non-finite floats become null

  std::shared_ptr<Shared> shared_;
};

}  // namespace drovik::core
