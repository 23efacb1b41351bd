/*
 * Implements the data that the steps of a workflow run share: state values, live objects,
 * metadata, collected events, and the senders for the run's queue and its stream. The data sits in
 * one shared block behind a single reader-writer lock. The coroutine, blocking and try forms
 * differ in how they take that lock, then do the same work, largely through helpers that take no
 * lock themselves and expect the caller to hold it. Setters move a replaced value out under the
 * lock and release it afterwards. Sending an event needs only the read lock, so senders do not
 * exclude each other, but they do wait for writers.
 */
#include "core/context.hpp"

#include <algorithm>
#include <cstring>

#include <cmath>

namespace drovik::core {

// Starts with a fresh session registry and records that this context owns it, which
// owns_registry() later reports.
Context Context::create(EventSender event_tx, StreamSender stream_tx) {
  return Context(std::make_shared<Shared>(std::move(event_tx), std::move(stream_tx), SessionRefRegistry::create(),
                                          /*owns_registry=*/true));
}

// Takes a registry that exists already, so the context is marked as not owning it.
Context Context::create_with_registry(EventSender event_tx, StreamSender stream_tx, SharedRegistry registry) {
  return Context(
      std::make_shared<Shared>(std::move(event_tx), std::move(stream_tx), std::move(registry), /*owns_registry=*/false));
}

// Replaces NaN and infinities with null, since JSON has no notation for them. It descends through
// arrays and object values, so {"a": [1.5, NaN]} becomes {"a": [1.5, null]}; other values pass
// through unchanged. The recursion goes as deep as the nesting.
Json Context::sanitize(Json j) {
  if (j.is_number_float()) {
    if (!std::isfinite(j.get<double>())) return nullptr;
  } else if (j.is_structured()) {
    for (auto& e : j) e = sanitize(std::move(e));
  }
  return j;
}

// ---- bodies shared by the async and blocking forms

namespace {

// Returns a copy, so the result stays valid once the caller drops the lock. A key that holds
// something other than bytes looks the same as a missing key.
std::optional<Bytes> bytes_of(const StateMap& state, const std::string& key) {
  auto it = state.find(key);
  if (it == state.end()) return std::nullopt;
  if (const Bytes* b = it->second.as_bytes()) return *b;
  return std::nullopt;
}

std::optional<StateValue> state_of(const StateMap& state, const std::string& key) {
  auto it = state.find(key);
  if (it == state.end()) return std::nullopt;
  return it->second;
}

std::optional<AnyObject> object_of(const ContextInner& in, const std::string& key) {
  auto it = in.objects.find(key);
  if (it == in.objects.end()) return std::nullopt;
  return it->second;
}

// Reads the run id from the metadata, which stays the authority; the memo only saves parsing. A
// missing entry, one that is no string and a text that does not parse all give the same error.
WfResult<Uuid> run_id_of(const ContextInner& in) {
  auto fail = [] { return unexpected(WorkflowError::other(std::string(RUN_ID_NOT_SET_ERROR))); };
  auto it = in.metadata.find(std::string(RUN_ID_KEY));
  if (it == in.metadata.end() || !it->second.is_string()) return fail();
  const std::string& text = it->second.get_ref<const std::string&>();
  const auto& memo = in.run_id_memo;
  // The memo counts only if its text equals the current metadata text. After the metadata entry is
  // replaced or restored, an old memo therefore fails to match and the new text is parsed.
  if (memo.set && text.size() == memo.text.size() && std::memcmp(text.data(), memo.text.data(), text.size()) == 0)
    return memo.id;
  // The parsed id is not stored in the memo: callers may hold just the read lock, under which the
  // shared data must not change.
  auto id = uuid_from_text(text);
  if (!id) return fail();
  return *id;
}

// Stores the event as JSON under its type name, creating the list at the first event of that type.
// Events of one type keep the order in which they were collected.
void collect_into(CollectedEvents& collected, const AnyEvent& event) {
  Json j = event.to_json();
  collected[std::string(event.event_type())].push_back(std::move(j));
}

}  // namespace

// Remembers an id with its text so that run_id_of can skip the parse. A text whose length differs
// from the memo's buffer clears the memo, and lookups fall back to parsing. It takes no lock, so
// the caller needs exclusive access to the data.
void ContextInner::note_run_id(const Uuid& id, std::string_view text) {
  run_id_memo.set = text.size() == run_id_memo.text.size();
  if (!run_id_memo.set) return;
  std::memcpy(run_id_memo.text.data(), text.data(), text.size());
  run_id_memo.id = id;
}

// ---- state

rt::Task<void> Context::set_state_value(std::string key, StateValue value) const {
  StateValue previous;  // released after the lock
  {
    auto g = co_await shared_->lock.write();
    // A new key gets a default value here, which then ends up in previous. The reference is valid
    // only while the lock is held, since another writer may erase or replace entries.
    auto& slot = shared_->inner.state[std::move(key)];
    previous = std::exchange(slot, std::move(value));
  }
}

rt::Task<std::optional<StateValue>> Context::get_state(std::string key) const {
  auto g = co_await shared_->lock.read();
  co_return state_of(shared_->inner.state, key);
}

rt::Task<void> Context::set_bytes(std::string key, Bytes data) const {
  co_await set_state_value(std::move(key), StateValue::bytes(std::move(data)));
}

rt::Task<std::optional<Bytes>> Context::get_bytes(std::string key) const {
  auto g = co_await shared_->lock.read();
  co_return bytes_of(shared_->inner.state, key);
}

void Context::set_state_value_blocking(std::string key, StateValue value) const {
  // Declared before the guard, so it is destroyed after the guard on every way out of the
  // function.
  StateValue previous;
  auto g = shared_->lock.write_blocking();
  auto& slot = shared_->inner.state[std::move(key)];
  previous = std::exchange(slot, std::move(value));
  g.unlock();
}

std::optional<StateValue> Context::get_state_blocking(const std::string& key) const {
  auto g = shared_->lock.read_blocking();
  return state_of(shared_->inner.state, key);
}

void Context::set_bytes_blocking(std::string key, Bytes data) const {
  set_state_value_blocking(std::move(key), StateValue::bytes(std::move(data)));
}

std::optional<Bytes> Context::get_bytes_blocking(const std::string& key) const {
  auto g = shared_->lock.read_blocking();
  return bytes_of(shared_->inner.state, key);
}

// ---- live objects

rt::Task<void> Context::set_object(std::string key, AnyObject value) const {
  AnyObject previous;  // released after the lock
  {
    auto g = co_await shared_->lock.write();
    auto& slot = shared_->inner.objects[std::move(key)];
    previous = std::exchange(slot, std::move(value));
  }
}

rt::Task<std::optional<AnyObject>> Context::get_any_object(std::string key) const {
  auto g = co_await shared_->lock.read();
  co_return object_of(shared_->inner, key);
}

rt::Task<void> Context::remove_object(std::string key) const {
  // The object is moved out before its entry is erased, so its destructor runs after the lock is
  // released. A destructor that is slow, or that uses this context again, then cannot hold up or
  // deadlock the lock. An absent key changes nothing.
  AnyObject previous;
  {
    auto g = co_await shared_->lock.write();
    auto& objects = shared_->inner.objects;
    if (auto it = objects.find(key); it != objects.end()) {
      previous = std::move(it->second);
      objects.erase(it);
    }
  }
}

rt::Task<bool> Context::has_object(std::string key) const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.objects.contains(key);
}

void Context::set_object_blocking(std::string key, AnyObject value) const {
  AnyObject previous;
  auto g = shared_->lock.write_blocking();
  auto& slot = shared_->inner.objects[std::move(key)];
  previous = std::exchange(slot, std::move(value));
  g.unlock();
}

std::optional<AnyObject> Context::get_any_object_blocking(const std::string& key) const {
  auto g = shared_->lock.read_blocking();
  return object_of(shared_->inner, key);
}

void Context::remove_object_blocking(const std::string& key) const {
  AnyObject previous;
  auto g = shared_->lock.write_blocking();
  auto& objects = shared_->inner.objects;
  if (auto it = objects.find(key); it != objects.end()) {
    previous = std::move(it->second);
    objects.erase(it);
  }
  g.unlock();
}

bool Context::has_object_blocking(const std::string& key) const {
  auto g = shared_->lock.read_blocking();
  return shared_->inner.objects.contains(key);
}

// ---- metadata, registry, policy

rt::Task<void> Context::set_metadata(std::string key, Json value) const {
  Json previous;
  {
    auto g = co_await shared_->lock.write();
    auto& slot = shared_->inner.metadata[std::move(key)];
    previous = std::exchange(slot, std::move(value));
  }
}

rt::Task<WfResult<Uuid>> Context::run_id() const {
  auto g = co_await shared_->lock.read();
  co_return run_id_of(shared_->inner);
}

rt::Task<SharedRegistry> Context::session_refs() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.session_refs;
}

namespace {

// Reads the registry and the run id under one lock, so that the pair belongs together. A missing
// or malformed id becomes an empty optional here instead of an error.
Context::StepRefs step_refs_of(const ContextInner& in) {
  auto id = run_id_of(in);
  return Context::StepRefs{in.session_refs, id ? std::optional<Uuid>(*id) : std::nullopt};
}

}  // namespace

// Does not wait: an empty result means that the lock was not free, whereas a missing run id shows
// as an empty id inside a returned StepRefs. A caller that gets nothing can await step_refs() for
// the same data.
std::optional<Context::StepRefs> Context::try_step_refs() const {
  auto g = shared_->lock.try_read();
  if (!g) return std::nullopt;
  return step_refs_of(shared_->inner);
}

rt::Task<Context::StepRefs> Context::step_refs() const {
  auto g = co_await shared_->lock.read();
  co_return step_refs_of(shared_->inner);
}

rt::Task<SessionPausePolicy> Context::session_pause_policy() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.session_pause_policy;
}

rt::Task<void> Context::set_session_pause_policy(SessionPausePolicy p) const {
  auto g = co_await shared_->lock.write();
  shared_->inner.session_pause_policy = p;
}

rt::Task<bool> Context::owns_registry() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.owns_registry;
}

void Context::set_metadata_blocking(std::string key, Json value) const {
  Json previous;
  auto g = shared_->lock.write_blocking();
  auto& slot = shared_->inner.metadata[std::move(key)];
  previous = std::exchange(slot, std::move(value));
  g.unlock();
}

WfResult<Uuid> Context::run_id_blocking() const {
  auto g = shared_->lock.read_blocking();
  return run_id_of(shared_->inner);
}

SharedRegistry Context::session_refs_blocking() const {
  auto g = shared_->lock.read_blocking();
  return shared_->inner.session_refs;
}

SessionPausePolicy Context::session_pause_policy_blocking() const {
  auto g = shared_->lock.read_blocking();
  return shared_->inner.session_pause_policy;
}

void Context::set_session_pause_policy_blocking(SessionPausePolicy p) const {
  auto g = shared_->lock.write_blocking();
  shared_->inner.session_pause_policy = p;
}

// ---- events

void Context::count_usage(const AnyEvent& event) const {
  // Most events a step publishes are dynamic ones: that type matches by the address of its name, where asking
  // for another type compares the names' texts.
  if (event.is<DynamicEvent>()) return;
  // Usage is added outside the guarded data, so this needs no context lock, and publish_event
  // calls it before taking one.
  if (const auto* u = event.as<UsageEvent>()) shared_->usage->add(*u);
}

// The caller must hold the lock, at least for reading, and must pass a non-null event, since it is
// dereferenced here.
void Context::route_held(BoxedEvent event) const {
  // An input request sent into the run is answerable from here on, as one a step returns.
  if (const auto& ledger = shared_->relay.ledger(); ledger && event->event_type() == INPUT_REQUEST_EVENT_TYPE) {
    // This has to come before the send below, which moves the event away.
    ledger->note(*event, InputLedger::Source::StepOutput);
  }
  // A closed queue (the run's loop has ended) drops the envelope.
  (void)shared_->inner.event_tx.send(EventEnvelope(std::move(event)));
}

// As with route_held, the caller holds the lock and has ruled out a null event. Usage is counted
// by the callers, not here.
void Context::publish_held(BoxedEvent event) const {
  // With no subscriber the event is dropped.
  (void)shared_->inner.stream_tx.send(EventBox(std::move(event)));
}

rt::Task<void> Context::send_event(BoxedEvent event) const {
  if (!event) co_return;
  auto g = co_await shared_->lock.read();
  route_held(std::move(event));
}

rt::Task<void> Context::publish_event(BoxedEvent event) const {
  if (!event) co_return;
  count_usage(*event);
  auto g = co_await shared_->lock.read();
  publish_held(std::move(event));
}

rt::Task<void> Context::collect_event(const AnyEvent& event) const {
  auto g = co_await shared_->lock.write();
  collect_into(shared_->inner.collected_events, event);
}

void Context::send_event_blocking(BoxedEvent event) const {
  if (!event) return;
  auto g = shared_->lock.read_blocking();
  route_held(std::move(event));
}

void Context::publish_event_blocking(BoxedEvent event) const {
  if (!event) return;
  count_usage(*event);
  auto g = shared_->lock.read_blocking();
  publish_held(std::move(event));
}

// Takes the event by reference so that a refusal leaves it with the caller, who can pass it to
// send_event instead. On true it has been moved from. A null event counts as done, as there is
// nothing to send.
bool Context::try_send_event(BoxedEvent& event) const {
  if (!event) return true;
  auto g = shared_->lock.try_read();
  if (!g) return false;
  route_held(std::move(event));
  return true;
}

bool Context::try_publish_event(BoxedEvent& event) const {
  if (!event) return true;
  auto g = shared_->lock.try_read();
  if (!g) return false;
  // Counted only once the lock is held: after a false return the caller may publish the same event
  // again, and counting earlier would add its usage twice.
  count_usage(*event);
  publish_held(std::move(event));
  return true;
}

void Context::collect_event_blocking(const AnyEvent& event) const {
  auto g = shared_->lock.write_blocking();
  collect_into(shared_->inner.collected_events, event);
}

// Hands out a copy for use without the context lock. Events sent through it directly do not pass
// route_held, so input requests among them are not noted in the ledger there.
rt::Task<EventSender> Context::event_sender() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.event_tx;
}

// Events published directly on the returned copy do not pass count_usage.
rt::Task<StreamSender> Context::stream_sender() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.stream_tx;
}

// ---- snapshot and restore

rt::Task<StateMap> Context::snapshot_state() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.state;
}

rt::Task<CollectedEvents> Context::snapshot_collected_events() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.collected_events;
}

rt::Task<MetadataMap> Context::snapshot_metadata() const {
  auto g = co_await shared_->lock.read();
  co_return shared_->inner.metadata;
}

// Copies all parts under one read lock, so they describe the same moment; separate snapshot calls
// could have a writer come between them. Live objects are not copied: only the keys of those that
// report unsaved state are listed.
rt::Task<ContextCut> Context::snapshot_cut() const {
  auto g = co_await shared_->lock.read();
  const ContextInner& in = shared_->inner;
  ContextCut cut{in.state, in.collected_events, in.metadata, in.session_pause_policy, in.session_refs, {}};
  for (const auto& [key, obj] : in.objects)
    if (obj.unsaved_state()) cut.unsaved_state_keys.push_back(key);
  // Sorting makes the list independent of the order in which the object map is walked.
  std::sort(cut.unsaved_state_keys.begin(), cut.unsaved_state_keys.end());
  co_return cut;
}

rt::Task<void> Context::restore_state(StateMap state) const {
  {
    auto g = co_await shared_->lock.write();
    shared_->inner.state.swap(state);
  }
  // `state` now holds the previous content and is released here, outside the lock.
}

// Replaces the whole collection rather than merging. The old events leave through the parameter,
// which outlives the locked scope.
rt::Task<void> Context::restore_collected_events(CollectedEvents events) const {
  {
    auto g = co_await shared_->lock.write();
    shared_->inner.collected_events.swap(events);
  }
}

// Replaces all metadata, including the run id entry. The run id memo is left alone, because
// run_id_of checks it against the text.
rt::Task<void> Context::restore_metadata(MetadataMap metadata) const {
  {
    auto g = co_await shared_->lock.write();
    shared_->inner.metadata.swap(metadata);
  }
}

MetadataMap Context::snapshot_metadata_blocking() const {
  auto g = shared_->lock.read_blocking();
  return shared_->inner.metadata;
}

}  // namespace drovik::core
