// The Python view of a workflow snapshot, the handler's snapshot call and resuming a Workflow from a snapshot.
//
//   WorkflowSnapshot   read-only record: fields, JSON / MessagePack writers, from_json / from_msgpack readers;
//                      its dict and list views show values as stored (session-reference markers stay plain dicts)
//   WorkflowHandler.snapshot()                      capture of the running (or paused) run as compact JSON text
//   Workflow.resume / Workflow.resume_with_session_refs   a new run from a snapshot text
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "core/error.hpp"
#include "core/snapshot.hpp"
#include "py/class_registry.hpp"

namespace drovik::py {

struct PyWorkflowSnapshot {
  core::WorkflowSnapshot snap;
};

template <>
struct ClassInfo<PyWorkflowSnapshot> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowSnapshot";
};

// A new WorkflowSnapshot object owning `snap` (interpreter lock held). Throws nb::python_error. Records that
// embed a snapshot (a pipeline's active stages) hand out their copies through it.
nanobind::object make_workflow_snapshot_object(core::WorkflowSnapshot snap);

// The compact JSON text of `snap` as a str (interpreter lock held): the state held as text is copied once, into the
// str. Throws nb::python_error for a text the snapshot cannot have, `refused` for the error the writer gives.
nanobind::str snapshot_json_str(const core::WorkflowSnapshot& snap, void (*refused)(const core::WorkflowError&));

// The Python object of one context-state entry. The StateValue class installs its maker once it is part of the
// module; until then `WorkflowSnapshot.context_state()` gives each entry in its tagged dict form
// ({"Json": value}, {"Bytes": [...]} or {"Native": [...]}), the same form `StateValue.to_dict()` returns.
using StateValueMaker = nanobind::object (*)(const core::StateValue& value);
void set_state_value_maker(StateValueMaker maker) noexcept;

// The tagged dict form of a state value (interpreter lock held). Throws nb::python_error.
nanobind::object state_value_to_dict(const core::StateValue& value);

}  // namespace drovik::py
