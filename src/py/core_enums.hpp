// Enumeration classes of the workflow API that carry no methods of their own. The classes that take or return
// these values include this header; DROVIK_PY_ENUM_CASTER(engine enum, description) lets their nanobind signatures
// use the engine enumerations directly.
#pragma once

#include <array>

#include "py/enum.hpp"

namespace drovik::py {

// A compile-time description: the templates of py/enum.hpp take this struct as their parameter and
// read its static members to build the Python class, its shared member objects and its stub.
struct ProgressKindEnum {
  // An array rather than a pointer, because the caster macro passes it to nanobind's const_name,
  // which takes the length from the array type.
  static constexpr char name[] = "ProgressKind";
  static constexpr const char* doc =
      "The level that a progress event reports on.\n"
      "\n"
      "Members: ``Pipeline`` (0), ``Workflow`` (1), ``SubWorkflow`` (2) and ``Stage`` (3); ``int()`` of a member\n"
      "gives its value, and members compare equal to their value.";
  // A name's position is its Python value and the number the caster macro converts, so the order
  // must match the engine enumeration: Stage, at index 3, gives int 3.
  static constexpr std::array<const char*, 4> members{"Pipeline", "Workflow", "SubWorkflow", "Stage"};
};

struct RefLifetimeEnum {
  static constexpr char name[] = "RefLifetime";
  static constexpr const char* doc =
      "How long a session reference keeps its live object.\n"
      "\n"
      "Members:\n"
      "\n"
      "- ``UntilContextDrop`` (the default): released when the run context that owns it is dropped.\n"
      "- ``UntilExplicitDrop``: kept until it is removed explicitly.\n"
      "- ``UntilSnapshot``: released when the run is captured in a snapshot.\n"
      "- ``UntilParentFinish``: released when the parent run finishes.";
  // Reordering would change what int() gives for each name; UntilSnapshot sits at index 2, and
  // enum_member refuses index 4 with ValueError.
  static constexpr std::array<const char*, 4> members{"UntilContextDrop", "UntilExplicitDrop", "UntilSnapshot",
                                                      "UntilParentFinish"};
};

struct SessionPausePolicyEnum {
  static constexpr char name[] = "SessionPausePolicy";
  // With no member_docs in this struct, enum_member_doc gives each variant an empty text, so the
  // members are explained only in this string.
  static constexpr const char* doc =
      "What pausing or snapshotting a run does with its live session references.\n"
      "\n"
      "Variants:\n"
      "    PickleOrError: the default; pickle each live reference and fail the pause if one is not picklable.\n"
      "    PickleOrSerialize: as PickleOrError, and also honour the ``__drovik_serialize__`` /\n"
      "        ``__drovik_deserialize__`` protocol.\n"
      "    WarnDrop: log a warning and drop each live reference.\n"
      "    HardError: fail the pause if any live reference exists.";
  static constexpr std::array<const char*, 4> members{"PickleOrError", "PickleOrSerialize", "WarnDrop",
                                                      "HardError"};
};

}  // namespace drovik::py
