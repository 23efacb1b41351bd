// Process-global event-type pool and event-deserializer registry, and the
// per-thread slot that carries the current session-reference registry.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/event.hpp"
#include "core/result.hpp"

namespace drovik::core {

class SessionRefRegistry;

// Returns a text equal to `name` that stays valid for the life of the process.
std::string_view intern_event_type(std::string_view name);

// Rebuilds a typed event from its JSON form; nullptr when it refuses the data.
// A plain function: it must not capture state, and must not register readers.
using EventDeserializer = BoxedEvent (*)(Json data);

// `name` must live as long as the process (a pooled name or a constant). A
// second registration for a name replaces the reader.
void register_event_deserializer(std::string_view name, EventDeserializer reader);

// nullptr when no reader is registered for `name` or the reader refuses `data`.
BoxedEvent try_deserialize_event(std::string_view name, const Json& data);

// ---------------------------------------------------------------------------
// Current session-registry slot (one per thread).

class SessionRegistrySlot {
 public:
  // A copy of the installed registry handle (nullptr when none).
  std::shared_ptr<SessionRefRegistry> current() const { return registry_; }
  bool borrowed() const { return borrows_ > 0; }

 private:
  friend class SessionRegistryScope;
  friend class SessionRegistryBorrow;
  std::shared_ptr<SessionRefRegistry> registry_;
  int borrows_ = 0;
};

// The calling thread's cell; nullptr once the thread's local storage is being
// torn down.
SessionRegistrySlot* session_registry_slot();

// Keeps the slot borrowed (a reader that must not see it change underneath).
class SessionRegistryBorrow {
 public:
  explicit SessionRegistryBorrow(SessionRegistrySlot& slot) : slot_(&slot) { ++slot_->borrows_; }
  ~SessionRegistryBorrow() { --slot_->borrows_; }
  SessionRegistryBorrow(const SessionRegistryBorrow&) = delete;
  SessionRegistryBorrow& operator=(const SessionRegistryBorrow&) = delete;
  const std::shared_ptr<SessionRefRegistry>& registry() const { return slot_->registry_; }

 private:
  SessionRegistrySlot* slot_;
};

// Installs a registry in the calling thread's slot for the lifetime of the
// scope and puts the previous content back when it ends. Must end on the
// thread that installed it (do not hold it across a co_await).
class SessionRegistryScope {
 public:
  // Error texts: SLOT_GONE_ERROR or SLOT_BORROWED_ERROR.
  static Result<SessionRegistryScope, std::string> install(std::shared_ptr<SessionRefRegistry> registry);

  SessionRegistryScope(SessionRegistryScope&& o) noexcept
      : slot_(std::exchange(o.slot_, nullptr)), previous_(std::move(o.previous_)) {}
  SessionRegistryScope& operator=(SessionRegistryScope&&) = delete;
  SessionRegistryScope(const SessionRegistryScope&) = delete;
  ~SessionRegistryScope();

 private:
  SessionRegistryScope(SessionRegistrySlot* slot, std::shared_ptr<SessionRefRegistry> previous)
      : slot_(slot), previous_(std::move(previous)) {}
  SessionRegistrySlot* slot_;
  std::shared_ptr<SessionRefRegistry> previous_;
};

inline constexpr std::string_view SLOT_GONE_ERROR = "session registry slot is not available on this thread";
inline constexpr std::string_view SLOT_BORROWED_ERROR = "session registry slot is already borrowed";

// Runs f() with `registry` installed in the slot; the error text when the
// slot cannot take it.
template <class F>
auto with_session_registry(std::shared_ptr<SessionRefRegistry> registry, F&& f)
    -> Result<std::invoke_result_t<F>, std::string> {
  auto scope = SessionRegistryScope::install(std::move(registry));
  if (!scope) return unexpected(std::move(scope).error());
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    std::forward<F>(f)();
    return {};
  } else {
    return std::forward<F>(f)();
  }
}

// ---------------------------------------------------------------------------
// A sharded concurrent hash map: the key's hash picks a shard, each shard is a
// hash table behind its own read/write lock. Used by the process-global
// registries. Values are copied out under the lock; nothing is ever removed.
namespace detail {

struct TextHash {
  using is_transparent = void;
  std::size_t seed = 0;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s) ^ (seed * 0x9E3779B97F4A7C15ull);
  }
};

// Keys are views of process-lifetime texts.
template <class V, std::size_t Shards = 16>
class ShardedTextMap {
  static_assert(Shards >= 2 && (Shards & (Shards - 1)) == 0, "shard count must be a power of two");

 public:
  explicit ShardedTextMap(std::size_t seed = 0) : hash_{seed} {
    for (auto& s : shards_) s.map = Map(16, hash_);
  }

  // Calls f(const V*) under the shard's read lock (nullptr when absent).
  template <class F>
  auto with_read(std::string_view key, F&& f) const {
    const Shard& s = shard_for(key);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(key);
    return f(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }
  // Inserts or replaces under the shard's write lock; true when the key was new.
  bool upsert(std::string_view key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (!inserted) it->second = std::move(value);
    return inserted;
  }
  // Inserts when the key is absent; returns the value stored under the key afterwards.
  V insert_or_get(std::string_view key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lk(s.mu);
    return s.map.try_emplace(key, std::move(value)).first->second;
  }
  // Calls f(key, value) for every entry, shard by shard, each under its read lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

 private:
  using Map = std::unordered_map<std::string_view, V, TextHash, std::equal_to<>>;
  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };
  const Shard& shard_for(std::string_view key) const { return shards_[(hash_(key) >> 7) & (Shards - 1)]; }
  Shard& shard_for(std::string_view key) { return shards_[(hash_(key) >> 7) & (Shards - 1)]; }

  TextHash hash_;
  std::array<Shard, Shards> shards_;
};

}  // namespace detail
}  // namespace drovik::core
