// The Python classes of checkpoints and checkpoint stores.
//
//   WorkflowCheckpoint      the durable record of one run (immutable from Python)
//   PersistedEvent          one queued event of a checkpoint
//   CheckpointStore         base class of stores written in Python (save / load / list / delete coroutines)
//   FileCheckpointStore     checkpoints in one local SQLite file
//   ValkeyCheckpointStore   checkpoints on a Valkey / Redis server (made by the awaitable `connect`)
//
// Every store failure is raised as `PersistError` carrying the error's display text.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>

#include "persist/checkpoint.hpp"
#include "persist/file_store.hpp"
#include "persist/store.hpp"
#include "persist/valkey_store.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"

namespace drovik::py {

// Immutable from Python, so a store's thread is handed the record itself, not a copy. A checkpoint made from plain
// Python data is written straight into its stored form (`stored`, which the stores then save as it is), and its
// state and metadata are kept only there until they are read: until then `cp` holds the other fields alone
// (`partial`), and full_checkpoint() reads the stored form back once. The interpreter lock guards `cp` and
// `partial`.
struct PyWorkflowCheckpoint {
  mutable persist::SharedCheckpoint cp;
  persist::SharedBytes stored;  // null for a record made of values that are not all plain data
  mutable bool partial = false;
};

// The whole record (read back from its stored form the first time it is needed). Interpreter lock held.
const persist::SharedCheckpoint& full_checkpoint(const PyWorkflowCheckpoint& c);

struct PyPersistedEvent {
  persist::PersistedEvent ev;
};

struct PyCheckpointStoreBase {};

struct PyFileCheckpointStore {
  std::shared_ptr<persist::FileCheckpointStore> store;
};

struct PyValkeyCheckpointStore {
  std::shared_ptr<persist::ValkeyCheckpointStore> store;
};

template <>
struct ClassInfo<PyWorkflowCheckpoint> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowCheckpoint";
};
template <>
struct ClassInfo<PyPersistedEvent> : ClassInfoDefaults {
  static constexpr const char* name = "PersistedEvent";
};
template <>
struct ClassInfo<PyCheckpointStoreBase> : ClassInfoDefaults {
  static constexpr const char* name = "CheckpointStore";
};
template <>
struct ClassInfo<PyFileCheckpointStore> : ClassInfoDefaults {
  static constexpr const char* name = "FileCheckpointStore";
};
template <>
struct ClassInfo<PyValkeyCheckpointStore> : ClassInfoDefaults {
  static constexpr const char* name = "ValkeyCheckpointStore";
};

// A new WorkflowCheckpoint object holding `cp` (interpreter lock held). Throws nb::python_error.
nanobind::object make_checkpoint_object(persist::WorkflowCheckpoint cp);
nanobind::object make_checkpoint_object(persist::SharedCheckpoint cp);

// The PersistError exception of a store error (needs no interpreter lock).
PyErrValue persist_error_to_py(const persist::PersistError& err);

// The engine's view of a store object (interpreter lock held): the native store behind a FileCheckpointStore or
// ValkeyCheckpointStore, otherwise an adaptor that calls the object's save / load / list / delete methods (the
// contract of CheckpointStore) and awaits their coroutines on the loop of `locals`. A Python exception raised
// by the object becomes PersistError::Storage carrying "<ExceptionType>: <message>".
std::shared_ptr<persist::CheckpointStore> checkpoint_store_from_py(nanobind::handle store, SharedLocals locals);

}  // namespace drovik::py
