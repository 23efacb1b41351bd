// The records of the memory store and the one JSON object form of a stored entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/error.hpp"
#include "runtime/json.hpp"
#include "runtime/json_reader.hpp"

namespace drovik::memory {

using Json = drovik::Json;

struct MemoryEntry {
  std::string id;  // empty: a generated id
  std::string text;
  Json metadata;
  bool operator==(const MemoryEntry&) const = default;
};

struct StoredEntry {
  std::string id;
  std::string text;
  std::optional<std::string> elid;
  std::optional<std::string> simhash_hex;
  std::uint64_t text_simhash = 0;
  std::vector<std::string> bands;
  Json metadata;
  bool operator==(const StoredEntry&) const = default;
};

struct MemoryResult {
  std::string id;
  std::string text;
  double score = 0.0;
  Json metadata;
  bool operator==(const MemoryResult&) const = default;
};

// Compact JSON text of a value: object keys ascending, floats in their shortest round-trip form
// (plain decimal from 1e-5 up to below 1e16, else scientific), non-finite floats as null.
void write_json_value(std::string& out, const Json& v);
void write_json_string(std::string& out, std::string_view s);

// The stored form: the seven members in declaration order, compact. Never fails.
std::string stored_entry_json(const StoredEntry& e);

// The deepest metadata that the stored form reads back: the entry's own object (or array) is one level of the
// reader's bound.
inline constexpr std::size_t kMaxStoredMetadataDepth = rt::kMaxJsonDepth - 1;
// A serialization error when the stored form of `e` would not read back (its metadata nests deeper than that), so
// that a store refuses it instead of keeping an entry that no later read gets (and that fails every list of a
// store that hands all its entries out together).
std::optional<MemoryError> unreadable_when_stored(const StoredEntry& e);

// Reads the stored form (object or seven-element array); the error text ends in
// " at line L column C" when it has a position.
drovik::Result<StoredEntry, std::string> parse_stored_entry(std::string_view text);

// The serialization error of a JSON reading or writing failure.
inline MemoryError memory_error_from_json(std::string json_error_text) {
  return MemoryError::serialization(std::move(json_error_text));
}

}  // namespace drovik::memory
