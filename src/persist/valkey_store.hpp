// Checkpoints on a Valkey/Redis server: one string key per run,
// "drovik:checkpoint:" + the run id's 36-character lower-case form, holding the stored form of
// the checkpoint; optionally with an expiry given to every save.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persist/store.hpp"
#include "persist/valkey_client.hpp"

namespace drovik::persist {

inline constexpr std::string_view kCheckpointKeyPrefix = "drovik:checkpoint:";

class ValkeyCheckpointStore final : public CheckpointStore {
 public:
  // The largest time to live a server takes. It keeps an expiry as the milliseconds of its clock plus the time to
  // live in milliseconds, and refuses SETEX when that sum leaves the signed 64-bit range, so its largest time to live
  // shrinks as its clock advances: this one it takes from any clock before the year 10000 (253402300800 seconds
  // after 1970).
  static constexpr uint64_t kMaxTtlSeconds = (static_cast<uint64_t>(INT64_MAX) - uint64_t{253402300800} * 1000) / 1000;

  // The fault of a time-to-live, or nullopt when it is usable (absent, or from one second to kMaxTtlSeconds).
  static std::optional<std::string> ttl_error(std::optional<uint64_t> ttl_seconds);

  // Parses the URL, connects and waits until the connection is up. A bad URL, the TLS schemes,
  // an unreachable server, refused authentication or database selection, and a time-to-live of 0 or
  // above kMaxTtlSeconds fail with PersistError::Redis.
  static rt::Task<PersistResult<std::shared_ptr<ValkeyCheckpointStore>>> connect(std::string url,
                                                                                std::optional<uint64_t> ttl_seconds);

  static std::string key_for(const rt::Uuid& run_id);

  using CheckpointStore::save;
  rt::Task<PersistResult<void>> save(SharedCheckpoint cp) override;
  // Saves a record given in its stored form (what to_msgpack gives) under its run id.
  rt::Task<PersistResult<void>> save_stored(rt::Uuid run_id, SharedBytes value);
  rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> load(rt::Uuid run_id) override;
  rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> list() override;
  rt::Task<PersistResult<void>> remove(rt::Uuid run_id) override;

  std::optional<uint64_t> ttl_seconds() const { return ttl_; }
  // The shared connection (for tools that need other commands on the same server).
  std::shared_ptr<ValkeyConnection> connection() const { return conn_; }

  ValkeyCheckpointStore(std::shared_ptr<ValkeyConnection> conn, std::optional<uint64_t> ttl)
      : conn_(std::move(conn)), ttl_(ttl) {}

 private:
  std::shared_ptr<ValkeyConnection> conn_;
  std::optional<uint64_t> ttl_;
};

}  // namespace drovik::persist
