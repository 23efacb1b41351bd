/*
 * Holds live objects under random UUID keys for workflow runs, with side maps for serializers,
 * lifetimes, remote descriptors and the run that created each entry. The entries map decides
 * whether a value is present and is the one the capacity limit counts; the side maps hang off the
 * same key and may lack it. Inserts fill the entries map before the serializer and lifetime maps,
 * while removal and draining empty it first. Context cleanup picks keys by lifetime and sends each
 * through removal. The coroutine methods and their blocking twins work on the same tables but
 * repeat the steps, so a change to one usually belongs in the other too.
 */
#include "core/session_ref.hpp"

namespace drovik::core {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// missing case. The returned views refer to string literals and stay valid for the whole program.
std::string_view ref_lifetime_name(RefLifetime l) {
  switch (l) {
    case RefLifetime::UntilContextDrop: return "UntilContextDrop";
    case RefLifetime::UntilExplicitDrop: return "UntilExplicitDrop";
    case RefLifetime::UntilSnapshot: return "UntilSnapshot";
    case RefLifetime::UntilParentFinish: return "UntilParentFinish";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer; it
  // gets the name of the lifetime that a plain insert uses.
  return "UntilContextDrop";
}

std::string_view session_pause_policy_name(SessionPausePolicy p) {
  switch (p) {
    case SessionPausePolicy::PickleOrError: return "PickleOrError";
    case SessionPausePolicy::PickleOrSerialize: return "PickleOrSerialize";
    case SessionPausePolicy::WarnDrop: return "WarnDrop";
    case SessionPausePolicy::HardError: return "HardError";
  }
  // An out-of-range value is named as PickleOrError.
  return "PickleOrError";
}

// ---- SessionRefError

std::string SessionRefError::display() const {
  if (auto* e = get_if<CapacityExceeded>()) {
    return "session ref registry capacity exceeded (" + std::to_string(e->limit) +
           " entries) \u2014 too many live references in this workflow run";
  }
  if (auto* e = get_if<SerializationFailed>()) {
    // A null source leaves the text after the colon empty, whereas debug() writes None for it.
    return "session ref serialization failed for type_tag " + e->type_tag + ": " +
           (e->source ? e->source->display() : std::string());
  }
  if (auto* e = get_if<NotFound>()) return "session ref key " + e->key.to_string() + " not found in source registry";
  // The other alternatives have been ruled out by now. A new alternative must be tested above this
  // line, since std::get throws std::bad_variant_access when the variant holds something else.
  const auto& r = std::get<RemoteRef>(v_);
  return "session ref `" + r.key.to_string() + "` is a remote ref on node `" + r.node +
         "` \u2014 call peer.deref_session_ref() to resolve";
}

// Gives a struct-like form for logs, with the text fields passed through debug_quote. Like
// display(), it ends in a std::get that relies on the earlier tests.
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

// Only a failed serialization has an underlying error, and even that may be null. The pointer is
// borrowed from this error, so the caller must not delete it or count on it after the error is
// gone.
const ErrorValue* SessionRefError::cause() const {
  if (auto* e = get_if<SerializationFailed>()) return e->source.get();
  return nullptr;
}

// ---- SessionRefRegistry
//
// Every operation takes the lock of each map it touches on its own, releasing
// it before the next. The async and blocking forms share the bodies below.

namespace {

// Must be called with the map's lock held, and the insert must follow under that same lock, or two
// inserts could both pass at one below the limit. With MAX_SESSION_REFS - 1 entries one more is
// accepted; at MAX_SESSION_REFS the next is refused.
template <class Map>
bool full(const Map& m) {
  return m.size() >= MAX_SESSION_REFS;
}

SessionRefError capacity_error() { return SessionRefError::CapacityExceeded{MAX_SESSION_REFS}; }

// Copies the keys out, so that the caller can go through them after the lock is released while
// others change the map.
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

// Returns a copy rather than a reference, because a reference could dangle once the lock is
// released and the entry erased. The empty optional tells a missing key from a stored value that
// is itself null.
template <class M>
std::optional<typename M::mapped_type> find_copy(const M& m, const RegistryKey& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Reads the pointer directly instead of calling tables(), which would create tables just to delete
// them. If the registry was never used the pointer is null, and deleting null does nothing.
SessionRefRegistry::~SessionRefRegistry() { delete tables_.load(std::memory_order_acquire); }

// Creates the tables on first use without a mutex. Once published, the pointer is not replaced
// here, so references returned to different callers name the same tables.
SessionRefRegistry::Tables& SessionRefRegistry::tables() {
  Tables* t = tables_.load(std::memory_order_acquire);
  if (t) return *t;
  auto fresh = std::make_unique<Tables>();
  // On success ownership passes to tables_ and the destructor frees it. On failure the exchange
  // writes the winner's pointer into t, and fresh frees the unused copy on return.
  if (tables_.compare_exchange_strong(t, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *t;  // made by another thread meanwhile
}

// Without a creator it leaves no record and takes no lock; keys_of_run then counts the entry as
// belonging to whichever run asks.
rt::Task<void> SessionRefRegistry::record_creator(RegistryKey key, std::optional<Uuid> creator) {
  if (!creator) co_return;
  auto g = co_await tables().creators.lock.write();
  tables().creators.map[key] = *creator;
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
    auto g = co_await tables().entries.lock.write();
    if (full(tables().entries.map)) {
      // The lock is let go before the value is destroyed, since its destructor may run arbitrary
      // code, even a call back into this registry. It also keeps the creators lock below from
      // being taken while the entries lock is held.
      g.unlock();
      value.reset();
      auto c = co_await tables().creators.lock.write();
      // Takes back the record made before the capacity check, so a refused insert leaves nothing
      // under its key.
      tables().creators.map.erase(key);
      co_return unexpected(capacity_error());
    }
    tables().entries.map[key] = std::move(value);
  }
  {
    // Between the block above and this one get() already finds the value, while lifetime_of()
    // still gives nullopt.
    auto g = co_await tables().lifetimes.lock.write();
    tables().lifetimes.map[key] = lifetime;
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

// For callers that must keep a known key instead of getting a new one. A value already under the
// key is overwritten, as are its serializer and lifetime, and the lifetime becomes
// UntilContextDrop.
rt::Task<Result<void, SessionRefError>> SessionRefRegistry::insert_serializable_with_key(RegistryKey key,
                                                                                       AnyObject value,
                                                                                       SerializableHandle ser,
                                                                                       std::optional<Uuid> creator) {
  co_await record_creator(key, creator);
  {
    auto g = co_await tables().entries.lock.write();
    if (full(tables().entries.map)) {
      g.unlock();
      value.reset();
      ser.reset();
      // record_creator wrote nothing when no creator was given, so there is nothing to take back
      // in that case.
      if (creator) {
        auto c = co_await tables().creators.lock.write();
        tables().creators.map.erase(key);
      }
      co_return unexpected(capacity_error());
    }
    tables().entries.map[key] = std::move(value);
  }
  {
    auto g = co_await tables().serializable.lock.write();
    tables().serializable.map[key] = std::move(ser);
  }
  {
    auto g = co_await tables().lifetimes.lock.write();
    tables().lifetimes.map[key] = RefLifetime::UntilContextDrop;
  }
  co_return Result<void, SessionRefError>{};
}

rt::Task<std::optional<AnyObject>> SessionRefRegistry::get(RegistryKey key) {
  auto g = co_await tables().entries.lock.read();
  co_return find_copy(tables().entries.map, key);
}

// A key with no serializer and a key stored with a null one both come back as null; use get() to
// learn whether the entry exists.
rt::Task<SerializableHandle> SessionRefRegistry::get_serializable(RegistryKey key) {
  auto g = co_await tables().serializable.lock.read();
  co_return find_copy(tables().serializable.map, key).value_or(nullptr);
}

rt::Task<std::vector<std::pair<RegistryKey, SerializableHandle>>> SessionRefRegistry::serializable_entries() {
  auto g = co_await tables().serializable.lock.read();
  co_return pairs_of(tables().serializable.map);
}

rt::Task<std::optional<RefLifetime>> SessionRefRegistry::lifetime_of(RegistryKey key) {
  auto g = co_await tables().lifetimes.lock.read();
  co_return find_copy(tables().lifetimes.map, key);
}

rt::Task<std::optional<RemoteRefDescriptor>> SessionRefRegistry::get_remote(RegistryKey key) {
  auto g = co_await tables().remote_refs.lock.read();
  co_return find_copy(tables().remote_refs.map, key);
}

// Looks only at the remote descriptors. The same key may have a local entry as well, so true does
// not mean that get() finds nothing.
rt::Task<bool> SessionRefRegistry::is_remote(RegistryKey key) {
  auto g = co_await tables().remote_refs.lock.read();
  co_return tables().remote_refs.map.contains(key);
}

rt::Task<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> SessionRefRegistry::remote_entries() {
  auto g = co_await tables().remote_refs.lock.read();
  co_return pairs_of(tables().remote_refs.map);
}

rt::Task<std::vector<RegistryKey>> SessionRefRegistry::keys() {
  auto g = co_await tables().entries.lock.read();
  co_return keys_of(tables().entries.map);
}

rt::Task<std::optional<Uuid>> SessionRefRegistry::creator_of(RegistryKey key) {
  auto g = co_await tables().creators.lock.read();
  co_return find_copy(tables().creators.map, key);
}

// With keys A made by run 1, B by run 2 and C with no creator, asking for run 1 gives A and C, and
// asking with no run gives all three. The result is a snapshot: a key in it may be removed before
// the caller uses it.
rt::Task<std::vector<RegistryKey>> SessionRefRegistry::keys_of_run(std::optional<Uuid> run) {
  std::vector<RegistryKey> all = co_await keys();
  if (!run) co_return all;
  std::vector<RegistryKey> out;
  out.reserve(all.size());
  // Taken once for the whole filter, after keys() has released the entries lock.
  auto g = co_await tables().creators.lock.read();
  for (const auto& k : all) {
    auto it = tables().creators.map.find(k);
    if (it == tables().creators.map.end() || it->second == *run) out.push_back(k);
  }
  co_return out;
}

// Counts local values only; keys known just through add_remote are not included.
rt::Task<std::size_t> SessionRefRegistry::len() {
  auto g = co_await tables().entries.lock.read();
  co_return tables().entries.map.size();
}

rt::Task<bool> SessionRefRegistry::is_empty() {
  auto g = co_await tables().entries.lock.read();
  co_return tables().entries.map.empty();
}

// Clears the key from the entries map first, so that lookups stop finding the value, then from the
// side maps. These are cleared even when there was no entry, so removing a remote-only key drops
// its descriptor yet returns nullopt.
rt::Task<std::optional<AnyObject>> SessionRefRegistry::remove(RegistryKey key) {
  std::optional<AnyObject> removed;
  {
    auto g = co_await tables().entries.lock.write();
    if (auto it = tables().entries.map.find(key); it != tables().entries.map.end()) {
      // Moved out rather than destroyed here, so the value's destructor does not run under the
      // lock; the caller decides when it goes.
      removed = std::move(it->second);
      tables().entries.map.erase(it);
    }
  }
  SerializableHandle ser;  // released after its lock
  {
    auto g = co_await tables().serializable.lock.write();
    if (auto it = tables().serializable.map.find(key); it != tables().serializable.map.end()) {
      ser = std::move(it->second);
      tables().serializable.map.erase(it);
    }
  }
  {
    auto g = co_await tables().lifetimes.lock.write();
    tables().lifetimes.map.erase(key);
  }
  {
    auto g = co_await tables().remote_refs.lock.write();
    tables().remote_refs.map.erase(key);
  }
  {
    auto g = co_await tables().creators.lock.write();
    tables().creators.map.erase(key);
  }
  co_return removed;
}

// Returns the number of local values dropped: with 3 entries and 2 remote descriptors it gives 3,
// though both kinds are cleared.
rt::Task<std::size_t> SessionRefRegistry::drain() {
  std::size_t count = 0;
  decltype(tables().entries.map) old_entries;
  decltype(tables().serializable.map) old_ser;
  {
    auto g = co_await tables().entries.lock.write();
    count = tables().entries.map.size();
    // Swapping keeps the time under the lock short and leaves the old values to be destroyed when
    // the coroutine finishes, after the locks are released.
    old_entries.swap(tables().entries.map);
  }
  {
    auto g = co_await tables().serializable.lock.write();
    old_ser.swap(tables().serializable.map);
  }
  {
    auto g = co_await tables().lifetimes.lock.write();
    tables().lifetimes.map.clear();
  }
  {
    auto g = co_await tables().remote_refs.lock.write();
    tables().remote_refs.map.clear();
  }
  {
    auto g = co_await tables().creators.lock.write();
    tables().creators.map.clear();
  }
  co_return count;
}

namespace {
// UntilExplicitDrop and UntilSnapshot entries outlive the context and stay until remove() or
// drain() takes them.
bool cleared_on_context_drop(RefLifetime l) {
  return l == RefLifetime::UntilContextDrop || l == RefLifetime::UntilParentFinish;
}
}  // namespace

// A context that does not own the registry clears nothing and gets 0, because others may still use
// the entries. Keys without a recorded lifetime, such as remote-only ones, are not selected.
rt::Task<std::size_t> SessionRefRegistry::clear_on_context_drop(bool owns_registry) {
  std::vector<RegistryKey> selected;
  {
    // The keys are collected first and this lock released before any removal: remove() takes the
    // same lock for writing and would wait forever on a read lock held here. Erasing would also
    // invalidate the iteration.
    auto g = co_await tables().lifetimes.lock.read();
    if (owns_registry) {
      for (const auto& [k, l] : tables().lifetimes.map) {
        if (cleared_on_context_drop(l)) selected.push_back(k);
      }
    }
  }
  std::size_t count = 0;
  for (const auto& k : selected) {
    // Counts only entries that were still there, so a key removed by someone else since the
    // selection is not counted.
    if (co_await remove(k)) ++count;
  }
  co_return count;
}

// Stores just the descriptor: no entry, lifetime or creator is made and the capacity limit is not
// checked. A second call for the same key replaces the first descriptor.
rt::Task<void> SessionRefRegistry::add_remote(RegistryKey key, RemoteRefDescriptor descriptor) {
  auto g = co_await tables().remote_refs.lock.write();
  tables().remote_refs.map[key] = std::move(descriptor);
}

// ---- blocking twins

Result<RegistryKey, SessionRefError> SessionRefRegistry::insert_blocking(AnyObject value) {
  return insert_with_lifetime_blocking(std::move(value), RefLifetime::UntilContextDrop);
}

// Takes no creator and records none, so keys_of_run lists the entry for every run.
Result<RegistryKey, SessionRefError> SessionRefRegistry::insert_with_lifetime_blocking(AnyObject value,
                                                                                     RefLifetime lifetime) {
  RegistryKey key;
  {
    auto g = tables().entries.lock.write_blocking();
    if (full(tables().entries.map)) {
      g.unlock();
      value.reset();
      return unexpected(capacity_error());
    }
    // The key can be made this late because no creator has to be recorded under it before the
    // entry shows.
    key = Uuid::new_v4();
    tables().entries.map[key] = std::move(value);
  }
  {
    auto g = tables().lifetimes.lock.write_blocking();
    tables().lifetimes.map[key] = lifetime;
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

// Also leaves no creator record, so a refused insert has only the value and serializer to release,
// both after the unlock.
Result<void, SessionRefError> SessionRefRegistry::insert_serializable_with_key_blocking(RegistryKey key,
                                                                                      AnyObject value,
                                                                                      SerializableHandle ser) {
  {
    auto g = tables().entries.lock.write_blocking();
    if (full(tables().entries.map)) {
      g.unlock();
      value.reset();
      ser.reset();
      return unexpected(capacity_error());
    }
    tables().entries.map[key] = std::move(value);
  }
  {
    auto g = tables().serializable.lock.write_blocking();
    tables().serializable.map[key] = std::move(ser);
  }
  {
    auto g = tables().lifetimes.lock.write_blocking();
    tables().lifetimes.map[key] = RefLifetime::UntilContextDrop;
  }
  return {};
}

std::optional<AnyObject> SessionRefRegistry::get_blocking(RegistryKey key) {
  auto g = tables().entries.lock.read_blocking();
  return find_copy(tables().entries.map, key);
}

SerializableHandle SessionRefRegistry::get_serializable_blocking(RegistryKey key) {
  auto g = tables().serializable.lock.read_blocking();
  return find_copy(tables().serializable.map, key).value_or(nullptr);
}

std::vector<std::pair<RegistryKey, SerializableHandle>> SessionRefRegistry::serializable_entries_blocking() {
  auto g = tables().serializable.lock.read_blocking();
  return pairs_of(tables().serializable.map);
}

std::optional<RefLifetime> SessionRefRegistry::lifetime_of_blocking(RegistryKey key) {
  auto g = tables().lifetimes.lock.read_blocking();
  return find_copy(tables().lifetimes.map, key);
}

std::optional<RemoteRefDescriptor> SessionRefRegistry::get_remote_blocking(RegistryKey key) {
  auto g = tables().remote_refs.lock.read_blocking();
  return find_copy(tables().remote_refs.map, key);
}

bool SessionRefRegistry::is_remote_blocking(RegistryKey key) {
  auto g = tables().remote_refs.lock.read_blocking();
  return tables().remote_refs.map.contains(key);
}

std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> SessionRefRegistry::remote_entries_blocking() {
  auto g = tables().remote_refs.lock.read_blocking();
  return pairs_of(tables().remote_refs.map);
}

std::vector<RegistryKey> SessionRefRegistry::keys_blocking() {
  auto g = tables().entries.lock.read_blocking();
  return keys_of(tables().entries.map);
}

std::size_t SessionRefRegistry::len_blocking() {
  auto g = tables().entries.lock.read_blocking();
  return tables().entries.map.size();
}

bool SessionRefRegistry::is_empty_blocking() {
  auto g = tables().entries.lock.read_blocking();
  return tables().entries.map.empty();
}

std::optional<AnyObject> SessionRefRegistry::remove_blocking(RegistryKey key) {
  std::optional<AnyObject> removed;
  {
    auto g = tables().entries.lock.write_blocking();
    if (auto it = tables().entries.map.find(key); it != tables().entries.map.end()) {
      removed = std::move(it->second);
      tables().entries.map.erase(it);
    }
  }
  // Declared outside the block so that the serializer is released after the lock, as in remove().
  SerializableHandle ser;
  {
    auto g = tables().serializable.lock.write_blocking();
    if (auto it = tables().serializable.map.find(key); it != tables().serializable.map.end()) {
      ser = std::move(it->second);
      tables().serializable.map.erase(it);
    }
  }
  {
    auto g = tables().lifetimes.lock.write_blocking();
    tables().lifetimes.map.erase(key);
  }
  {
    auto g = tables().remote_refs.lock.write_blocking();
    tables().remote_refs.map.erase(key);
  }
  {
    auto g = tables().creators.lock.write_blocking();
    tables().creators.map.erase(key);
  }
  return removed;
}

std::size_t SessionRefRegistry::drain_blocking() {
  std::size_t count = 0;
  // These outlive the blocks below, so the old values and serializers are destroyed on return,
  // with no lock held.
  decltype(tables().entries.map) old_entries;
  decltype(tables().serializable.map) old_ser;
  {
    auto g = tables().entries.lock.write_blocking();
    count = tables().entries.map.size();
    old_entries.swap(tables().entries.map);
  }
  {
    auto g = tables().serializable.lock.write_blocking();
    old_ser.swap(tables().serializable.map);
  }
  {
    auto g = tables().lifetimes.lock.write_blocking();
    tables().lifetimes.map.clear();
  }
  {
    auto g = tables().remote_refs.lock.write_blocking();
    tables().remote_refs.map.clear();
  }
  {
    auto g = tables().creators.lock.write_blocking();
    tables().creators.map.clear();
  }
  return count;
}

// Selects under the read lock and removes after it is released, as the coroutine form does; here
// holding on to it would block the thread against itself.
std::size_t SessionRefRegistry::clear_on_context_drop_blocking(bool owns_registry) {
  std::vector<RegistryKey> selected;
  {
    auto g = tables().lifetimes.lock.read_blocking();
    if (owns_registry) {
      for (const auto& [k, l] : tables().lifetimes.map) {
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
  auto g = tables().remote_refs.lock.write_blocking();
  tables().remote_refs.map[key] = std::move(descriptor);
}

}  // namespace drovik::core
