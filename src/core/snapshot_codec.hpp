// The text (JSON) and binary (MessagePack) forms of a workflow snapshot.
//
// Both forms carry the record's eight fields in declaration order. The writers produce the
// compact JSON text, the indented JSON text, or the MessagePack map keyed by field name. The
// readers accept the named (object / map) and the positional (array) forms, skip unknown fields,
// bound their nesting depth and refuse a snapshot whose version is newer than SNAPSHOT_VERSION.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/msgpack.hpp"
#include "core/snapshot.hpp"
#include "runtime/utf8.hpp"

namespace drovik::core {

// Nesting that each form reads back, and so the most its writer writes: a JSON snapshot holds at most 127
// levels of arrays and objects (the snapshot object is the first), a MessagePack one at most 1023 maps and
// arrays open at once. A writer refuses a snapshot that its reader would refuse, so whatever is written reads
// back.
inline constexpr std::size_t kSnapshotJsonDepth = 127;
inline constexpr std::size_t kSnapshotMsgpackDepth = 1023;
// Containers around a JSON value in a snapshot: a context-state value sits inside the snapshot, the state map
// and its variant object; collected and pending event data likewise inside three; a metadata value inside two.
inline constexpr std::size_t kSnapshotValueLevels = 3;
// The deepest JSON value that every place of both forms carries.
inline constexpr std::size_t kMaxSnapshotValueDepth = kSnapshotJsonDepth - kSnapshotValueLevels;

// The nesting depth of a JSON value (a scalar 0, `[]` 1, `[[1]]` 2), counted up to `cap` + 1 at most.
std::size_t json_nesting_depth(const Json& v, std::size_t cap);

// Compact JSON text: no whitespace between tokens.
WfResult<std::string> snapshot_to_json(const WorkflowSnapshot& snapshot);
// The same, with what the text holds (its multi-byte sequences and whether all of it is well-formed UTF-8) in
// `census`, counted while it was written.
WfResult<std::string> snapshot_to_json(const WorkflowSnapshot& snapshot, rt::utf8::Census& census);
struct JsonSplice;  // core/json_out.hpp
// The same with the state held as text left out: each such text is in `splices` with the place of the text where it
// belongs (in order; `census` counts it too). The texts are the snapshot's own, there for as long as it is.
WfResult<std::string> snapshot_to_json_spliced(const WorkflowSnapshot& snapshot, rt::utf8::Census& census,
                                               std::vector<JsonSplice>& splices);
// Indented JSON text: two spaces per level, "key": value, empty containers as "{}" / "[]".
WfResult<std::string> snapshot_to_json_pretty(const WorkflowSnapshot& snapshot);
// Either layout with the finite floats of the snapshot's values written by `float_text`: a record that nests a
// snapshot as an object writes its numbers in its own form there too.
WfResult<std::string> snapshot_to_json(const WorkflowSnapshot& snapshot, bool pretty, std::string (*float_text)(double));
// Reads JSON text. Malformed input fails with WorkflowError::Serialization (message with line and
// column); a version above SNAPSHOT_VERSION fails with SnapshotVersionMismatch.
WfResult<WorkflowSnapshot> snapshot_from_json(std::string_view text);
// The same reading with positions kept for every value of the text, the JSON values in the record included: the
// same snapshot or error as snapshot_from_json, which keeps them only for the record's own structure (its tests
// hold the two side by side).
WfResult<WorkflowSnapshot> snapshot_from_json_tree(std::string_view text);

// The MessagePack form (a map of eight entries keyed by field name, run id as a 16-byte bin).
WfResult<Bytes> snapshot_to_msgpack(const WorkflowSnapshot& snapshot);
// Reads one MessagePack value from the start of `data` (trailing bytes are ignored). Malformed
// input fails with WorkflowError::BinarySerialization; a newer version with SnapshotVersionMismatch.
WfResult<WorkflowSnapshot> snapshot_from_msgpack(std::span<const std::uint8_t> data);

// Building blocks for records that embed snapshots or events (no version check here).
void write_snapshot_msgpack(msgpack::Writer& w, const WorkflowSnapshot& snapshot);
void write_serialized_event_msgpack(msgpack::Writer& w, const SerializedEvent& event);
drovik::Result<WorkflowSnapshot, std::string> read_snapshot_msgpack(msgpack::Reader& r);

}  // namespace drovik::core
