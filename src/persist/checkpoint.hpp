// The durable record of one workflow run kept by the checkpoint stores, its stored byte form
// (a MessagePack map) and the readers for the stored forms (MessagePack, then JSON).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack.hpp"
#include "core/result.hpp"
#include "runtime/json.hpp"
#include "runtime/util.hpp"

namespace drovik::persist {

using Json = drovik::Json;
using Bytes = std::vector<std::uint8_t>;

// Containers nest at most this deep (the record itself is level 1); deeper input is refused.
inline constexpr std::size_t kMaxMsgpackDepth = 1023;
inline constexpr std::size_t kMaxJsonDepth = 127;

struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = drovik::Result<T, DecodeError>;

struct PersistedEvent {
  std::string event_type;
  Json data;  // null when the event carries no payload
  bool operator==(const PersistedEvent&) const = default;
};

struct WorkflowCheckpoint {
  std::string workflow_name;
  rt::Uuid run_id;
  rt::UtcTimestamp timestamp;
  std::map<std::string, Json> state;
  std::vector<PersistedEvent> pending_events;
  std::map<std::string, Json> metadata;

  bool operator==(const WorkflowCheckpoint&) const = default;

  // The stored form: a six-entry MessagePack map in field order.
  Bytes to_msgpack() const;
  static Decoded<WorkflowCheckpoint> from_msgpack(std::span<const std::uint8_t> bytes);
  static Decoded<WorkflowCheckpoint> from_json(std::string_view text);
};

using SharedCheckpoint = std::shared_ptr<const WorkflowCheckpoint>;
using SharedBytes = std::shared_ptr<const Bytes>;

// The stored form in parts, for a writer of the state and metadata maps of its own: the head writes the record's
// fields up to its state (the state map follows), the events its pending events and the key of its metadata (the
// metadata map follows). Written with the two maps as to_msgpack writes them, they give its bytes.
void write_stored_head(core::msgpack::Writer& w, const WorkflowCheckpoint& cp);
void write_stored_events(core::msgpack::Writer& w, const WorkflowCheckpoint& cp);

// The same reading as WorkflowCheckpoint::from_json with positions kept for every value of the text, the JSON values
// in the record included: the same record or error as from_json, which keeps them only for the record's own
// structure (its tests hold the two side by side).
Decoded<WorkflowCheckpoint> checkpoint_from_json_tree(std::string_view text);

// MessagePack first, then JSON; when both fail the JSON reader's error is returned.
Decoded<WorkflowCheckpoint> decode_stored_checkpoint(std::span<const std::uint8_t> bytes);
inline Decoded<WorkflowCheckpoint> decode_stored_checkpoint(std::string_view bytes) {
  return decode_stored_checkpoint(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Newest first; equal timestamps keep their gathered order.
void sort_newest_first(std::vector<WorkflowCheckpoint>& list);

// ---------------------------------------------------------------------------------------------
// Store errors

enum class PersistErrorKind : std::uint8_t { Storage, Serialization, NotFound, Database, BinarySerialization, Redis };

class PersistError {
 public:
  static PersistError storage(std::string t) { return {PersistErrorKind::Storage, std::move(t)}; }
  static PersistError serialization(const DecodeError& e) { return {PersistErrorKind::Serialization, e.message}; }
  static PersistError not_found(const rt::Uuid& id) { return {PersistErrorKind::NotFound, id.to_string()}; }
  static PersistError database(std::string t) { return {PersistErrorKind::Database, std::move(t)}; }
  static PersistError binary_serialization(std::string t) {
    return {PersistErrorKind::BinarySerialization, std::move(t)};
  }
  static PersistError redis(std::string t) { return {PersistErrorKind::Redis, std::move(t)}; }

  PersistErrorKind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string display() const;
  bool operator==(const PersistError&) const = default;

 private:
  PersistError(PersistErrorKind k, std::string p) : kind_(k), payload_(std::move(p)) {}
  PersistErrorKind kind_;
  std::string payload_;
};

template <class T = void>
using PersistResult = drovik::Result<T, PersistError>;

}  // namespace drovik::persist
