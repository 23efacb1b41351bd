// How Python values are kept in a run's context.
//
// A state write picks one storage form, in this order:
//   0. a DrovikState instance: one entry per attribute under "<key>.<name>" (each stored by these same rules, or
//      through the field store its class names in Meta.store_by), then a JSON companion entry under
//      "<key>.__drovik_meta__" naming the class and the attributes;
//   1. bytes or bytearray: raw bytes (StateValue Bytes);
//   2. a value with a strict JSON form: StateValue Json;
//   3. a value that pickle.dumps accepts: the pickle bytes (StateValue Native);
//   4. anything else: the object itself, by reference, in the objects map (lives only as long as the run).
// Forms 0 to 3 live in the state map and travel with snapshots; form 4 never does.
//
// Every state write replaces what the key held in every form, companion entry (and the attribute entries of a
// typed object it described) included, so the last write wins. Objects that the session namespace keeps under
// the same key are not state and stay.
//
// Pickled values are read back only when this process wrote them into this context: each form-3 write leaves an
// in-process mark beside the entry. Pickled bytes that came from anywhere else (a snapshot, a checkpoint, a peer)
// are never unpickled; reading them raises ValueError, and the bytes stay reachable as a StateValue.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/snapshot.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

// Base class of typed state objects; its instances carry a __dict__.
struct PyDrovikState {};

struct PyCallbackFieldStore {
  PyRef save_fn;
  PyRef load_fn;
};

struct PyStateValue {
  core::StateValue value;
};

struct PyBytesWrapper {
  core::Bytes data;
};

template <>
struct ClassInfo<PyDrovikState> : ClassInfoDefaults {
  static constexpr const char* name = "DrovikState";
};
template <>
struct ClassInfo<PyCallbackFieldStore> : ClassInfoDefaults {
  static constexpr const char* name = "CallbackFieldStore";
};
template <>
struct ClassInfo<PyStateValue> : ClassInfoDefaults {
  static constexpr const char* name = "StateValue";
};
template <>
struct ClassInfo<PyBytesWrapper> : ClassInfoDefaults {
  static constexpr const char* name = "BytesWrapper";
};

// The state write of `value` under `key` (interpreter lock held). Throws nb::python_error.
void state_write(const core::Context& ctx, const std::string& key, nanobind::handle value);
// The state read of `key`: the stored value in its Python form, or `dflt` when there is none or it reads as
// None (interpreter lock held). Throws nb::python_error.
nanobind::object state_read(const core::Context& ctx, const std::string& key, nanobind::handle dflt);
// Stores raw bytes under `key`, replacing every form the key held (interpreter lock may be held).
void state_write_bytes(const core::Context& ctx, std::string key, core::Bytes data);

// The bytes of a bytes-like argument: bytes or bytearray, or a sequence (not a str) of integers 0 to 255.
// TypeError naming `what`, OverflowError for an element outside 0..255. Throws nb::python_error.
core::Bytes bytes_arg(nanobind::handle obj, const char* what);

// A new StateValue object holding a copy of `value` (interpreter lock held). Throws nb::python_error.
nanobind::object make_state_value_object(core::StateValue value);
// The StateValue held by a StateValue object; nullopt for any other object.
std::optional<core::StateValue> state_value_of(nanobind::handle obj);

// ---- snapshots ----------------------------------------------------------------------------------------------
//
// export_state_entries: a consistent copy of the context's state map (forms 0 to 3: plain values, pickled
//   values, typed objects' companion and attribute entries), taken under one hold of the context lock: what a
//   snapshot records as its context state. Form-4 objects and the in-process marks are not part of it.
// restore_state_entries: replaces the context's state map with `entries` (a snapshot's context state) under one
//   hold; the form-4 objects that earlier state writes left and every in-process mark of pickled values go with
//   the old map, so nothing stale answers a later read. Restored pickled entries count as data from outside
//   the process and are never unpickled. Session-namespace objects are kept.
// Both block the calling thread (the interpreter lock, when held, is released while they wait).
core::StateMap export_state_entries(const core::Context& ctx);
void restore_state_entries(const core::Context& ctx, core::StateMap entries);

}  // namespace drovik::py
