#include "core/event_registry.hpp"

#include "core/session_ref.hpp"

namespace drovik::core {

namespace {

// Pooled names are never freed; the pool's key views the pooled copy.
detail::ShardedTextMap<const std::string*>& type_pool() {
  static auto* pool = new detail::ShardedTextMap<const std::string*>();
  return *pool;
}

detail::ShardedTextMap<EventDeserializer>& deserializers() {
  static auto* reg = new detail::ShardedTextMap<EventDeserializer>();
  return *reg;
}

}  // namespace

std::string_view intern_event_type(std::string_view name) {
  // A thread mostly asks for the same few names one after another (a step writing a run of events of one
  // type): the last name it got back answers a repeat without the pool's lock. Pooled names are never freed, so
  // the view stays good.
  constinit thread_local const std::string* last = nullptr;
  if (last && *last == name) return *last;
  auto& pool = type_pool();
  const std::string* found = pool.with_read(name, [](const std::string* const* v) { return v ? *v : nullptr; });
  if (found) {
    last = found;
    return *found;
  }
  // Not present: make the pooled copy without holding a lock, then insert. A
  // racing caller may have inserted the same name meanwhile; then its copy is
  // kept and ours is freed (both are equal by content).
  auto* mine = new std::string(name);
  const std::string* pooled = pool.insert_or_get(*mine, mine);
  if (pooled != mine) delete mine;
  last = pooled;
  return *pooled;
}

void register_event_deserializer(std::string_view name, EventDeserializer reader) {
  deserializers().upsert(name, reader);
}

BoxedEvent try_deserialize_event(std::string_view name, const Json& data) {
  return deserializers().with_read(name, [&](const EventDeserializer* reader) -> BoxedEvent {
    if (!reader || !*reader) return nullptr;
    return (*reader)(Json(data));
  });
}

// ---- session registry slot

namespace {

// Set when the thread's cell has been destroyed; trivially destructible, so it
// stays readable during the rest of the thread's teardown.
constinit thread_local bool slot_destroyed = false;

struct SlotCell {
  SessionRegistrySlot slot;
  ~SlotCell() { slot_destroyed = true; }
};

}  // namespace

SessionRegistrySlot* session_registry_slot() {
  if (slot_destroyed) return nullptr;
  thread_local SlotCell cell;
  return &cell.slot;
}

Result<SessionRegistryScope, std::string> SessionRegistryScope::install(std::shared_ptr<SessionRefRegistry> registry) {
  SessionRegistrySlot* slot = session_registry_slot();
  if (!slot) return unexpected(std::string(SLOT_GONE_ERROR));
  if (slot->borrowed()) return unexpected(std::string(SLOT_BORROWED_ERROR));
  auto previous = std::exchange(slot->registry_, std::move(registry));
  return SessionRegistryScope(slot, std::move(previous));
}

SessionRegistryScope::~SessionRegistryScope() {
  if (slot_) slot_->registry_ = std::move(previous_);
}

}  // namespace drovik::core
