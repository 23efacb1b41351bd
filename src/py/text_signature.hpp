// Text signatures for nanobind functions and classes, so that `inspect.signature`, `help` and
// `__text_signature__` work as for built-in functions.
//
// A function, method or class whose docstring starts with "name(params)\n--\n\n" (see DROVIK_DOC) reports:
//   __text_signature__  "(params)"
//   __doc__             the rest of the docstring (None for a function when it is empty)
//   __signature__       the inspect.Signature parsed from the text signature ("$self" is the receiver)
// Functions without such a docstring keep nanobind's own documentation.
#pragma once

#include <Python.h>

namespace drovik::py {

// Installs the attribute handling on nanobind's function types and class metaclass. Idempotent; interpreter
// lock held; nanobind initialised.
void install_signature_support();

// Gives the metaclass of a bound class the `__signature__` attribute (idempotent).
void install_class_signature(PyTypeObject* tp);

}  // namespace drovik::py
