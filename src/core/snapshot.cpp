/*
 * Builds the saved form of a running workflow and settles what happens to the live objects it
 * refers to. capture_snapshot takes one cut of the context, runs the session-reference step on the
 * cut's metadata and then moves the cut's maps into a WorkflowSnapshot. The reference step purges
 * UntilSnapshot entries before it lists keys for the policy, so the policy sees only what is left.
 * What it saved or dropped is reported through the metadata, so it has to finish before that map
 * is moved.
 */
#include "core/snapshot.hpp"

#include <unordered_set>

#include "core/context.hpp"
#include "runtime/json_value.hpp"
#include "runtime/log.hpp"

namespace drovik::core {

namespace {
constexpr std::string_view kTarget = "drovik_core::event_loop";
constexpr std::string_view kContextTarget = "drovik_core::context";

std::vector<std::string> key_texts(const std::vector<RegistryKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.to_string());
  return out;
}

Json text_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

void warn_dropped(std::string_view message, const std::vector<std::string>& keys) {
  DROVIK_WARN(kTarget, message, {"count", static_cast<std::uint64_t>(keys.size())}, {"keys", debug_list(keys)});
}
}  // namespace

// Threads that arrive during the first read wait in call_once, and value_ is not written
// afterwards, so the returned reference can be read without a lock. If the parse gave no value,
// value_ would stay JSON null and would not be tried again.
const core::Json& JsonStateText::value() const {
  std::call_once(read_, [this] {
    auto v = rt::parse_json_value(text_);
    // The text was written by this system's own writer: it always reads back.
    if (v) value_ = std::move(*v);
  });
  return value_;
}

// The snapshot writers use these names as the variant key around each state value, and the readers
// match them against kVariants, so changing one makes stored snapshots unreadable.
std::string_view state_value_kind_name(StateValue::Kind k) {
  switch (k) {
    case StateValue::Kind::Json: return "Json";
    case StateValue::Kind::Bytes: return "Bytes";
    case StateValue::Kind::Native: return "Native";
  }
  return "Json";
}

// An envelope without an event still yields an entry, with an empty type and null data, so the
// source step and the place in the queue are kept.
SerializedEvent SerializedEvent::from_envelope(const EventEnvelope& env) {
  if (!env.event) return SerializedEvent{"", nullptr, env.source_step};
  return SerializedEvent{std::string(env.event->event_type()), env.event->to_json(), env.source_step};
}

// Works from a copied key list and asks the registry again for each key, since no lock is held
// between the calls. The removed handle lives only inside its braces, so this function has let go
// of the object before it logs.
rt::Task<void> purge_until_snapshot_refs(SessionRefRegistry& registry, std::optional<Uuid> run) {
  const auto keys = co_await registry.keys_of_run(run);
  for (const auto& key : keys) {
    auto lifetime = co_await registry.lifetime_of(key);
    // A nullopt lifetime compares unequal too, so a key without a recorded lifetime is left in
    // place.
    if (lifetime != RefLifetime::UntilSnapshot) continue;
    { auto removed = co_await registry.remove(key); }
    DROVIK_DEBUG(kTarget, "purged UntilSnapshot session ref before snapshot walk", {"key", key.to_string()});
  }
}

rt::Task<WfResult<void>> apply_session_pause_policy(SessionPausePolicy policy, SharedRegistry registry,
                                                    MetadataMap& metadata, std::optional<Uuid> run) {
  if (!registry) co_return WfResult<void>{};
  co_await purge_until_snapshot_refs(*registry, run);
  const auto keys = co_await registry->keys_of_run(run);
  if (keys.empty()) co_return WfResult<void>{};

  switch (policy) {
    // Both policies succeed and list the same keys in the metadata; they differ only in the logged
    // message.
    case SessionPausePolicy::PickleOrError:
    case SessionPausePolicy::WarnDrop: {
      auto texts = key_texts(keys);
      warn_dropped(policy == SessionPausePolicy::PickleOrError
                       ? "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)"
                       : "dropping live session refs from snapshot (WarnDrop policy)",
                   texts);
      metadata[std::string(DROPPED_SESSION_REFS_KEY)] = text_array(texts);
      co_return WfResult<void>{};
    }
    // The purge above has already run, so UntilSnapshot entries are gone from the registry even
    // though the capture fails here.
    case SessionPausePolicy::HardError: {
      auto texts = key_texts(keys);
      co_return unexpected(WorkflowError::session_refs_not_serializable(std::move(texts)));
    }
    case SessionPausePolicy::PickleOrSerialize: {
      // The registry's locks are released before any serialiser runs.
      auto entries = co_await registry->serializable_entries();
      // serializable_entries() covers the whole registry, which other runs may share, so the
      // entries are narrowed to the keys chosen for this run.
      const std::unordered_set<RegistryKey, UuidHash> own(keys.begin(), keys.end());
      std::erase_if(entries, [&](const auto& e) { return !own.contains(e.first); });
      Json saved = Json::object();
      std::unordered_set<std::string> saved_keys;
      saved_keys.reserve(entries.size());
      for (const auto& [key, object] : entries) {
        // An entry skipped here, or below when serialize() fails, never reaches saved_keys and is
        // therefore listed as dropped.
        if (!object) continue;
        const std::string key_text = key.to_string();
        std::string tag = object->drovik_type_tag();
        auto bytes = object->serialize();
        if (!bytes) {
          DROVIK_WARN(kTarget, "session ref serialization failed; dropping entry from snapshot", {"key", key_text},
                      {"type_tag", tag}, {"error", bytes.error().display()});
          continue;
        }
        // The bytes are stored as a JSON array of numbers: 0x01 0xff becomes [1,255].
        Json data = Json::array();
        for (std::uint8_t b : *bytes) data.push_back(b);
        saved[key_text] = Json{{"type_tag", std::move(tag)}, {"data", std::move(data)}};
        saved_keys.insert(key_text);
      }
      if (!saved.empty()) metadata[std::string(SERIALIZED_SESSION_REFS_KEY)] = std::move(saved);

      std::vector<std::string> dropped;
      // Walks all the run's keys, not just the serialisable ones, so objects without a
      // serialisable face are reported too. With three keys and one saved, the other two are
      // listed.
      for (const auto& key : keys) {
        std::string text = key.to_string();
        if (!saved_keys.contains(text)) dropped.push_back(std::move(text));
      }
      if (!dropped.empty()) {
        warn_dropped(
            "dropping live session refs from snapshot (PickleOrSerialize policy, entries did not implement "
            "SessionRefSerializable)",
            dropped);
        metadata[std::string(DROPPED_SESSION_REFS_KEY)] = text_array(dropped);
      }
      co_return WfResult<void>{};
    }
  }
  co_return WfResult<void>{};
}

rt::Task<WfResult<void>> apply_session_pause_policy(const Context& context, MetadataMap& metadata) {
  const SessionPausePolicy policy = co_await context.session_pause_policy();
  SharedRegistry registry = co_await context.session_refs();
  // No run is passed, so the purge and the policy cover every entry of the registry, whoever
  // created it.
  co_return co_await apply_session_pause_policy(policy, std::move(registry), metadata);
}

rt::Task<WfResult<WorkflowSnapshot>> capture_snapshot(const Context& context, std::string workflow_name, Uuid run_id,
                                                      std::span<const EventEnvelope> pending) {
  // One hold of the context's lock for the three maps, the policy and the registry.
  ContextCut cut = co_await context.snapshot_cut();

  // Values that have no saved form (pickle refused them) stay live in this run only; the snapshot says so once.
  if (!cut.unsaved_state_keys.empty()) {
    DROVIK_WARN(kContextTarget, "context values that cannot be pickled are left out of the snapshot",
                {"count", static_cast<std::uint64_t>(cut.unsaved_state_keys.size())},
                {"keys", debug_list(cut.unsaved_state_keys)});
  }
  // cut.metadata is passed by reference and gains the reference keys here, so it may be moved into
  // the snapshot only after this call.
  auto applied =
      co_await apply_session_pause_policy(cut.session_pause_policy, cut.session_refs, cut.metadata, run_id);
  if (!applied) co_return unexpected(std::move(applied).error());

  WorkflowSnapshot snap;
  snap.version = SNAPSHOT_VERSION;
  snap.workflow_name = std::move(workflow_name);
  snap.run_id = run_id;
  snap.timestamp = utc_now();
  snap.context_state = std::move(cut.state);
  snap.collected_events = std::move(cut.collected_events);
  snap.pending_events.reserve(pending.size());
  for (const auto& env : pending) snap.pending_events.push_back(SerializedEvent::from_envelope(env));
  snap.metadata = std::move(cut.metadata);
  co_return snap;
}

}  // namespace drovik::core
