// Session references: live in-process objects of a run, held by key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::core {

// A shared handle to a live value of any type, kept with its concrete type.
class AnyObject {
 public:
  AnyObject() = default;
  template <class T>
  AnyObject(std::shared_ptr<T> p)  // NOLINT(implicit)
      : ptr_(std::const_pointer_cast<std::remove_const_t<T>>(std::move(p))), type_(typeid(T)) {}

  template <class T, class... A>
  static AnyObject make(A&&... a) {
    return AnyObject(std::make_shared<T>(std::forward<A>(a)...));
  }

  // The object as T when its concrete type is exactly T; nullptr otherwise.
  template <class T>
  std::shared_ptr<T> get() const {
    if (!ptr_ || type_ != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(ptr_);
  }
  template <class T>
  bool is() const { return ptr_ && type_ == std::type_index(typeid(T)); }

  explicit operator bool() const { return static_cast<bool>(ptr_); }
  std::type_index type() const { return type_; }
  // Kept in the objects map in place of a state value that has no saved form (a value pickle refused): a
  // snapshot leaves it out and says so.
  AnyObject& mark_unsaved_state() {
    unsaved_state_ = true;
    return *this;
  }
  bool unsaved_state() const { return unsaved_state_; }
  const void* address() const { return ptr_.get(); }
  long use_count() const { return ptr_.use_count(); }
  void reset() {
    ptr_.reset();
    type_ = typeid(void);
    unsaved_state_ = false;
  }

  friend bool operator==(const AnyObject& a, const AnyObject& b) { return a.ptr_ == b.ptr_; }

 private:
  std::shared_ptr<void> ptr_;
  std::type_index type_ = typeid(void);
  bool unsaved_state_ = false;
};

using RegistryKey = Uuid;

inline constexpr std::size_t MAX_SESSION_REFS = 10000;

enum class RefLifetime : std::uint8_t {
  UntilContextDrop = 0,
  UntilExplicitDrop = 1,
  UntilSnapshot = 2,
  UntilParentFinish = 3,
};
std::string_view ref_lifetime_name(RefLifetime l);

// What snapshot capture does with live references (see snapshot.hpp).
enum class SessionPausePolicy : std::uint8_t {
  PickleOrError = 0,
  PickleOrSerialize = 1,
  WarnDrop = 2,
  HardError = 3,
};
std::string_view session_pause_policy_name(SessionPausePolicy p);

struct RemoteRefDescriptor {
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;
  std::string origin_node_id;

  friend bool operator==(const RemoteRefDescriptor&, const RemoteRefDescriptor&) = default;
};

class SessionRefError final : public ErrorValue {
 public:
  struct CapacityExceeded { std::size_t limit; };
  struct SerializationFailed { std::string type_tag; SharedError source; };
  struct NotFound { RegistryKey key; };
  struct RemoteRef { RegistryKey key; std::string node; };
  using Variant = std::variant<CapacityExceeded, SerializationFailed, NotFound, RemoteRef>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SessionRefError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(implicit)

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  std::string display() const override;
  std::string debug() const override;
  const ErrorValue* cause() const override;

 private:
  Variant v_;
};

// Live values that can be saved into a snapshot as bytes.
class SessionRefSerializable {
 public:
  virtual ~SessionRefSerializable() = default;
  virtual Result<std::vector<std::uint8_t>, SessionRefError> serialize() const = 0;
  virtual std::string drovik_type_tag() const = 0;
};

using SerializableHandle = std::shared_ptr<SessionRefSerializable>;

// The live objects of a run. Four maps, each behind its own read/write lock;
// no operation holds two of them at once. Every operation comes as a
// coroutine and as a `_blocking` twin for plain (non-coroutine) threads.
class SessionRefRegistry {
 public:
  SessionRefRegistry() = default;
  ~SessionRefRegistry();
  SessionRefRegistry(const SessionRefRegistry&) = delete;
  SessionRefRegistry& operator=(const SessionRefRegistry&) = delete;

  static std::shared_ptr<SessionRefRegistry> create() { return std::make_shared<SessionRefRegistry>(); }

  // `creator` is the run whose step made the entry. Several runs may share one registry (the stages of a
  // pipeline); a run's snapshot only purges, drops or saves the entries that it created itself, or that carry
  // no creator.
  rt::Task<Result<RegistryKey, SessionRefError>> insert(AnyObject value, std::optional<Uuid> creator = std::nullopt);
  rt::Task<Result<RegistryKey, SessionRefError>> insert_with_lifetime(AnyObject value, RefLifetime lifetime,
                                                                      std::optional<Uuid> creator = std::nullopt);
  // `value` and `serializable` name the same object (its concrete type for
  // get(), its serialisable face for snapshot capture).
  rt::Task<Result<RegistryKey, SessionRefError>> insert_serializable(AnyObject value, SerializableHandle serializable,
                                                                     std::optional<Uuid> creator = std::nullopt);
  rt::Task<Result<void, SessionRefError>> insert_serializable_with_key(RegistryKey key, AnyObject value,
                                                                     SerializableHandle serializable,
                                                                     std::optional<Uuid> creator = std::nullopt);
  template <class T>
    requires std::is_base_of_v<SessionRefSerializable, T>
  rt::Task<Result<RegistryKey, SessionRefError>> insert_serializable(std::shared_ptr<T> v,
                                                                     std::optional<Uuid> creator = std::nullopt) {
    SerializableHandle s = v;
    return insert_serializable(AnyObject(std::move(v)), std::move(s), creator);
  }
  template <class T>
    requires std::is_base_of_v<SessionRefSerializable, T>
  rt::Task<Result<void, SessionRefError>> insert_serializable_with_key(RegistryKey key, std::shared_ptr<T> v,
                                                                     std::optional<Uuid> creator = std::nullopt) {
    SerializableHandle s = v;
    return insert_serializable_with_key(key, AnyObject(std::move(v)), std::move(s), creator);
  }

  rt::Task<std::optional<AnyObject>> get(RegistryKey key);
  rt::Task<SerializableHandle> get_serializable(RegistryKey key);  // nullptr when absent
  rt::Task<std::vector<std::pair<RegistryKey, SerializableHandle>>> serializable_entries();
  rt::Task<std::optional<RefLifetime>> lifetime_of(RegistryKey key);
  rt::Task<std::optional<RemoteRefDescriptor>> get_remote(RegistryKey key);
  rt::Task<bool> is_remote(RegistryKey key);
  rt::Task<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> remote_entries();
  rt::Task<std::vector<RegistryKey>> keys();
  // The run that created `key`; nullopt when none was recorded (or the key is absent).
  rt::Task<std::optional<Uuid>> creator_of(RegistryKey key);
  // The keys that belong to `run`'s snapshot: those it created and those without a recorded creator.
  // Every key when `run` is nullopt.
  rt::Task<std::vector<RegistryKey>> keys_of_run(std::optional<Uuid> run);
  rt::Task<std::size_t> len();
  rt::Task<bool> is_empty();
  rt::Task<std::optional<AnyObject>> remove(RegistryKey key);
  rt::Task<std::size_t> drain();
  rt::Task<std::size_t> clear_on_context_drop(bool owns_registry);
  // Records a key whose object lives on another node.
  rt::Task<void> add_remote(RegistryKey key, RemoteRefDescriptor descriptor);

  // Blocking twins (callable from any non-coroutine thread).
  Result<RegistryKey, SessionRefError> insert_blocking(AnyObject value);
  Result<RegistryKey, SessionRefError> insert_with_lifetime_blocking(AnyObject value, RefLifetime lifetime);
  Result<RegistryKey, SessionRefError> insert_serializable_blocking(AnyObject value, SerializableHandle serializable);
  Result<void, SessionRefError> insert_serializable_with_key_blocking(RegistryKey key, AnyObject value,
                                                                     SerializableHandle serializable);
  std::optional<AnyObject> get_blocking(RegistryKey key);
  SerializableHandle get_serializable_blocking(RegistryKey key);
  std::vector<std::pair<RegistryKey, SerializableHandle>> serializable_entries_blocking();
  std::optional<RefLifetime> lifetime_of_blocking(RegistryKey key);
  std::optional<RemoteRefDescriptor> get_remote_blocking(RegistryKey key);
  bool is_remote_blocking(RegistryKey key);
  std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> remote_entries_blocking();
  std::vector<RegistryKey> keys_blocking();
  std::size_t len_blocking();
  bool is_empty_blocking();
  std::optional<AnyObject> remove_blocking(RegistryKey key);
  std::size_t drain_blocking();
  std::size_t clear_on_context_drop_blocking(bool owns_registry);
  void add_remote_blocking(RegistryKey key, RemoteRefDescriptor descriptor);

 private:
  template <class K, class V>
  struct Guarded {
    rt::RwLock lock;
    std::unordered_map<K, V, UuidHash> map;
  };
  struct Tables {
    Guarded<RegistryKey, AnyObject> entries;
    Guarded<RegistryKey, SerializableHandle> serializable;
    Guarded<RegistryKey, RefLifetime> lifetimes;
    Guarded<RegistryKey, RemoteRefDescriptor> remote_refs;
    Guarded<RegistryKey, Uuid> creators;
  };
  // Made at the registry's first use: every run has a registry, and most never put anything in it.
  Tables& tables();
  std::atomic<Tables*> tables_{nullptr};

  rt::Task<void> record_creator(RegistryKey key, std::optional<Uuid> creator);
};

using SharedRegistry = std::shared_ptr<SessionRefRegistry>;

}  // namespace drovik::core
