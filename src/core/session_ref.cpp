#include "core/session_ref.hpp"

namespace drovik::core {

std::string_view ref_lifetime_name(RefLifetime l) {
  switch (l) {
    case RefLifetime::UntilContextDrop: return "UntilContextDrop";
    case RefLifetime::UntilExplicitDrop: return "UntilExplicitDrop";
    case RefLifetime::UntilSnapshot: return "UntilSnapshot";
    case RefLifetime::UntilParentFinish: return "UntilParentFinish";
  }
  return "UntilContextDrop";
}

std::string_view session_pause_policy_name(SessionPausePolicy p) {
  switch (p) {
    case SessionPausePolicy::PickleOrError: return "PickleOrError";
    case SessionPausePolicy::PickleOrSerialize: return "PickleOrSerialize";
    case SessionPausePolicy::WarnDrop: return "WarnDrop";
    case SessionPausePolicy::HardError: return "HardError";
  }
  return "PickleOrError";
}

// ---- SessionRefError

std::string SessionRefError::display() const {
  if (auto* e = get_if<CapacityExceeded>()) {
    return "session ref registry capacity exceeded (" + std::to_string(e->limit) +
           " entries) \u2014 too many live references in this workflow run";
  }
  if (auto* e = get_if<SerializationFailed>()) {
    return "session ref serialization failed for type_tag " + e->type_tag + ": " +
           (e->source ? e->source->display() : std::string());
  }
  if (auto* e = get_if<NotFound>()) return "session ref key " + e->key.to_string() + " not found in source registry";
  const auto& r = std::get<RemoteRef>(v_);
  return "session ref `" + r.key.to_string() + "` is a remote ref on node `" + r.node +
         "` \u2014 call peer.deref_session_ref() to resolve";
}

std::string SessionRefError::debug() const {
  if (auto* e = get_if<CapacityExceeded>()) return "CapacityExceeded { limit: " + std::to_string(e->limit) + " }";
  if (auto* e = get_if<SerializationFailed>()) {
    return "SerializationFailed { type_tag: " + debug_quote(e->type_tag) +
           ", source: " + (e->source ? e->source->debug() : std::string("None")) + " }";
  }
  if (auto* e = get_if<NotFound>()) return "NotFound { key: " + e->key.to_string() + " }";
  const auto& r = std::get<RemoteRef>(v_);
  return "RemoteRef { key: " + r.key.to_string() + ", node: " + debug_quote(r.node) + " }";
}

const ErrorValue* SessionRefError::cause() const {
  if (auto* e = get_if<SerializationFailed>()) return e->source.get();
  return nullptr;
}

// ---- SessionRefRegistry
//
// Every operation takes the lock of each map it touches on its own, releasing
// it before the next. The async and blocking forms share the bodies below.

namespace {

template <class Map>
bool full(const Map& m) {
  return m.size() >= MAX_SESSION_REFS;
}

SessionRefError capacity_error() { return SessionRefError::CapacityExceeded{MAX_SESSION_REFS}; }

template <class M>
std::vector<typename M::key_type> keys_of(const M& m) {
  std::vector<typename M::key_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

template <class M>
std::vector<std::pair<typename M::key_type, typename M::mapped_type>> pairs_of(const M& m) {
  return {m.begin(), m.end()};
}

template <class M>
std::optional<typename M::mapped_type> find_copy(const M& m, const RegistryKey& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

rt::Task<void> SessionRefRegistry::record_creator(RegistryKey key, std::optional<Uuid> creator) {
  if (!creator) co_return;
  auto g = co_await creators_.lock.write();
  creators_.map[key] = *creator;
}

rt::Task<Result<RegistryKey, SessionRefError>> SessionRefRegistry::insert(AnyObject value,
                                                                        std::optional<Uuid> creator) {
  co_return co_await insert_with_lifetime(std::move(value), RefLifetime::UntilContextDrop, creator);
}

rt::Task<Result<RegistryKey, SessionRefError>> SessionRefRegistry::insert_with_lifetime(AnyObject value,
                                                                                      RefLifetime lifetime,
                                                                                      std::optional<Uuid> creator) {
  // The creator is recorded before the entry shows, so no other run's snapshot ever sees it unowned.
  const RegistryKey key = Uuid::new_v4();
  co_await record_creator(key, creator);
  {
    auto g = co_await entries_.lock.write();
    if (full(entries_.map)) {
      g.unlock();
      value.reset();
      auto c = co_await creators_.lock.write();
      creators_.map.erase(key);
      co_return unexpected(capacity_error());
    }
    entries_.map[key] = std::move(value);
  }
  {
    auto g = co_await lifetimes_.lock.write();
    lifetimes_.map[key] = lifetime;
  }
  co_return key;
}

rt::Task<Result<RegistryKey, SessionRefError>> SessionRefRegistry::insert_serializable(AnyObject value,
                                                                                     SerializableHandle ser,
                                                                                     std::optional<Uuid> creator) {
  const RegistryKey key = Uuid::new_v4();
  auto t = insert_serializable_with_key(key, std::move(value), std::move(ser), creator);
  auto r = co_await std::move(t);
  if (!r) co_return unexpected(std::move(r).error());
  co_return key;
}

rt::Task<Result<void, SessionRefError>> SessionRefRegistry::insert_serializable_with_key(RegistryKey key,
                                                                                       AnyObject value,
                                                                                       SerializableHandle ser,
                                                                                       std::optional<Uuid> creator) {
  co_await record_creator(key, creator);
  {
    auto g = co_await entries_.lock.write();
    if (full(entries_.map)) {
      g.unlock();
      value.reset();
      ser.reset();
      if (creator) {
        auto c = co_await creators_.lock.write();
        creators_.map.erase(key);
      }
      co_return unexpected(capacity_error());
    }
    entries_.map[key] = std::move(value);
  }
  {
    auto g = co_await serializable_.lock.write();
    serializable_.map[key] = std::move(ser);
  }
  {
    auto g = co_await lifetimes_.lock.write();
    lifetimes_.map[key] = RefLifetime::UntilContextDrop;
  }
  co_return Result<void, SessionRefError>{};
}

rt::Task<std::optional<AnyObject>> SessionRefRegistry::get(RegistryKey key) {
  auto g = co_await entries_.lock.read();
  co_return find_copy(entries_.map, key);
}

rt::Task<SerializableHandle> SessionRefRegistry::get_serializable(RegistryKey key) {
  auto g = co_await serializable_.lock.read();
  co_return find_copy(serializable_.map, key).value_or(nullptr);
}

rt::Task<std::vector<std::pair<RegistryKey, SerializableHandle>>> SessionRefRegistry::serializable_entries() {
  auto g = co_await serializable_.lock.read();
  co_return pairs_of(serializable_.map);
}

rt::Task<std::optional<RefLifetime>> SessionRefRegistry::lifetime_of(RegistryKey key) {
  auto g = co_await lifetimes_.lock.read();
  co_return find_copy(lifetimes_.map, key);
}

rt::Task<std::optional<RemoteRefDescriptor>> SessionRefRegistry::get_remote(RegistryKey key) {
  auto g = co_await remote_refs_.lock.read();
  co_return find_copy(remote_refs_.map, key);
}

rt::Task<bool> SessionRefRegistry::is_remote(RegistryKey key) {
  auto g = co_await remote_refs_.lock.read();
  co_return remote_refs_.map.contains(key);
}

rt::Task<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> SessionRefRegistry::remote_entries() {
  auto g = co_await remote_refs_.lock.read();
  co_return pairs_of(remote_refs_.map);
}

rt::Task<std::vector<RegistryKey>> SessionRefRegistry::keys() {
  auto g = co_await entries_.lock.read();
  co_return keys_of(entries_.map);
}

rt::Task<std::optional<Uuid>> SessionRefRegistry::creator_of(RegistryKey key) {
  auto g = co_await creators_.lock.read();
  co_return find_copy(creators_.map, key);
}

rt::Task<std::vector<RegistryKey>> SessionRefRegistry::keys_of_run(std::optional<Uuid> run) {
  std::vector<RegistryKey> all = co_await keys();
  if (!run) co_return all;
  std::vector<RegistryKey> out;
  out.reserve(all.size());
  auto g = co_await creators_.lock.read();
  for (const auto& k : all) {
    auto it = creators_.map.find(k);
    if (it == creators_.map.end() || it->second == *run) out.push_back(k);
  }
  co_return out;
}

rt::Task<std::size_t> SessionRefRegistry::len() {
  auto g = co_await entries_.lock.read();
  co_return entries_.map.size();
}

rt::Task<bool> SessionRefRegistry::is_empty() {
  auto g = co_await entries_.lock.read();
  co_return entries_.map.empty();
}

rt::Task<std::optional<AnyObject>> SessionRefRegistry::remove(RegistryKey key) {
  std::optional<AnyObject> removed;
  {
    auto g = co_await entries_.lock.write();
    if (auto it = entries_.map.find(key); it != entries_.map.end()) {
      removed = std::move(it->second);
      entries_.map.erase(it);
    }
  }
  SerializableHandle ser;  // released after its lock
  {
    auto g = co_await serializable_.lock.write();
    if (auto it = serializable_.map.find(key); it != serializable_.map.end()) {
      ser = std::move(it->second);
      serializable_.map.erase(it);
    }
  }
  {
    auto g = co_await lifetimes_.lock.write();
    lifetimes_.map.erase(key);
  }
  {
    auto g = co_await remote_refs_.lock.write();
    remote_refs_.map.erase(key);
  }
  {
    auto g = co_await creators_.lock.write();
    creators_.map.erase(key);
  }
  co_return removed;
}

rt::Task<std::size_t> SessionRefRegistry::drain() {
  std::size_t count = 0;
  decltype(entries_.map) old_entries;
  decltype(serializable_.map) old_ser;
  {
    auto g = co_await entries_.lock.write();
    count = entries_.map.size();
    old_entries.swap(entries_.map);
  }
  {
    auto g = co_await serializable_.lock.write();
    old_ser.swap(serializable_.map);
  }
  {
    auto g = co_await lifetimes_.lock.write();
    lifetimes_.map.clear();
  }
  {
    auto g = co_await remote_refs_.lock.write();
    remote_refs_.map.clear();
  }
  {
    auto g = co_await creators_.lock.write();
    creators_.map.clear();
  }
  co_return count;
}

namespace {
bool cleared_on_context_drop(RefLifetime l) {
  return l == RefLifetime::UntilContextDrop || l == RefLifetime::UntilParentFinish;
}
}  // namespace

rt::Task<std::size_t> SessionRefRegistry::clear_on_context_drop(bool owns_registry) {
  std::vector<RegistryKey> selected;
  {
    auto g = co_await lifetimes_.lock.read();
    if (owns_registry) {
      for (const auto& [k, l] : lifetimes_.map) {
        if (cleared_on_context_drop(l)) selected.push_back(k);
      }
    }
  }
  std::size_t count = 0;
  for (const auto& k : selected) {
    if (co_await remove(k)) ++count;
  }
  co_return count;
}

rt::Task<void> SessionRefRegistry::add_remote(RegistryKey key, RemoteRefDescriptor descriptor) {
  auto g = co_await remote_refs_.lock.write();
  remote_refs_.map[key] = std::move(descriptor);
}

// ---- blocking twins

Result<RegistryKey, SessionRefError> SessionRefRegistry::insert_blocking(AnyObject value) {
  return insert_with_lifetime_blocking(std::move(value), RefLifetime::UntilContextDrop);
}

Result<RegistryKey, SessionRefError> SessionRefRegistry::insert_with_lifetime_blocking(AnyObject value,
                                                                                     RefLifetime lifetime) {
  RegistryKey key;
  {
    auto g = entries_.lock.write_blocking();
    if (full(entries_.map)) {
      g.unlock();
      value.reset();
      return unexpected(capacity_error());
    }
    key = Uuid::new_v4();
    entries_.map[key] = std::move(value);
  }
  {
    auto g = lifetimes_.lock.write_blocking();
    lifetimes_.map[key] = lifetime;
  }
  return key;
}

Result<RegistryKey, SessionRefError> SessionRefRegistry::insert_serializable_blocking(AnyObject value,
                                                                                    SerializableHandle ser) {
  const RegistryKey key = Uuid::new_v4();
  auto r = insert_serializable_with_key_blocking(key, std::move(value), std::move(ser));
  if (!r) return unexpected(std::move(r).error());
  return key;
}

Result<void, SessionRefError> SessionRefRegistry::insert_serializable_with_key_blocking(RegistryKey key,
                                                                                      AnyObject value,
                                                                                      SerializableHandle ser) {
  {
    auto g = entries_.lock.write_blocking();
    if (full(entries_.map)) {
      g.unlock();
      value.reset();
      ser.reset();
      return unexpected(capacity_error());
    }
    entries_.map[key] = std::move(value);
  }
  {
    auto g = serializable_.lock.write_blocking();
    serializable_.map[key] = std::move(ser);
  }
  {
    auto g = lifetimes_.lock.write_blocking();
    lifetimes_.map[key] = RefLifetime::UntilContextDrop;
  }
  return {};
}

std::optional<AnyObject> SessionRefRegistry::get_blocking(RegistryKey key) {
  auto g = entries_.lock.read_blocking();
  return find_copy(entries_.map, key);
}

SerializableHandle SessionRefRegistry::get_serializable_blocking(RegistryKey key) {
  auto g = serializable_.lock.read_blocking();
  return find_copy(serializable_.map, key).value_or(nullptr);
}

std::vector<std::pair<RegistryKey, SerializableHandle>> SessionRefRegistry::serializable_entries_blocking() {
  auto g = serializable_.lock.read_blocking();
  return pairs_of(serializable_.map);
}

std::optional<RefLifetime> SessionRefRegistry::lifetime_of_blocking(RegistryKey key) {
  auto g = lifetimes_.lock.read_blocking();
  return find_copy(lifetimes_.map, key);
}

std::optional<RemoteRefDescriptor> SessionRefRegistry::get_remote_blocking(RegistryKey key) {
  auto g = remote_refs_.lock.read_blocking();
  return find_copy(remote_refs_.map, key);
}

bool SessionRefRegistry::is_remote_blocking(RegistryKey key) {
  auto g = remote_refs_.lock.read_blocking();
  return remote_refs_.map.contains(key);
}

std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> SessionRefRegistry::remote_entries_blocking() {
  auto g = remote_refs_.lock.read_blocking();
  return pairs_of(remote_refs_.map);
}

std::vector<RegistryKey> SessionRefRegistry::keys_blocking() {
  auto g = entries_.lock.read_blocking();
  return keys_of(entries_.map);
}

std::size_t SessionRefRegistry::len_blocking() {
  auto g = entries_.lock.read_blocking();
  return entries_.map.size();
}

bool SessionRefRegistry::is_empty_blocking() {
  auto g = entries_.lock.read_blocking();
  return entries_.map.empty();
}

std::optional<AnyObject> SessionRefRegistry::remove_blocking(RegistryKey key) {
  std::optional<AnyObject> removed;
  {
    auto g = entries_.lock.write_blocking();
    if (auto it = entries_.map.find(key); it != entries_.map.end()) {
      removed = std::move(it->second);
      entries_.map.erase(it);
    }
  }
  SerializableHandle ser;
  {
    auto g = serializable_.lock.write_blocking();
    if (auto it = serializable_.map.find(key); it != serializable_.map.end()) {
      ser = std::move(it->second);
      serializable_.map.erase(it);
    }
  }
  {
    auto g = lifetimes_.lock.write_blocking();
    lifetimes_.map.erase(key);
  }
  {
    auto g = remote_refs_.lock.write_blocking();
    remote_refs_.map.erase(key);
  }
  {
    auto g = creators_.lock.write_blocking();
    creators_.map.erase(key);
  }
  return removed;
}

std::size_t SessionRefRegistry::drain_blocking() {
  std::size_t count = 0;
  decltype(entries_.map) old_entries;
  decltype(serializable_.map) old_ser;
  {
    auto g = entries_.lock.write_blocking();
    count = entries_.map.size();
    old_entries.swap(entries_.map);
  }
  {
    auto g = serializable_.lock.write_blocking();
    old_ser.swap(serializable_.map);
  }
  {
    auto g = lifetimes_.lock.write_blocking();
    lifetimes_.map.clear();
  }
  {
    auto g = remote_refs_.lock.write_blocking();
    remote_refs_.map.clear();
  }
  {
    auto g = creators_.lock.write_blocking();
    creators_.map.clear();
  }
  return count;
}

std::size_t SessionRefRegistry::clear_on_context_drop_blocking(bool owns_registry) {
  std::vector<RegistryKey> selected;
  {
    auto g = lifetimes_.lock.read_blocking();
    if (owns_registry) {
      for (const auto& [k, l] : lifetimes_.map) {
        if (cleared_on_context_drop(l)) selected.push_back(k);
      }
    }
  }
  std::size_t count = 0;
  for (const auto& k : selected) {
    if (remove_blocking(k)) ++count;
  }
  return count;
}

void SessionRefRegistry::add_remote_blocking(RegistryKey key, RemoteRefDescriptor descriptor) {
  auto g = remote_refs_.lock.write_blocking();
  remote_refs_.map[key] = std::move(descriptor);
}

}  // namespace drovik::core
