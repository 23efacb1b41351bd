// Keyword names checked before a bound function sees them.
//
// A call may pass keyword names that have no UTF-8 form (lone surrogates: `f(**{"\ud800": 1})`). Every
// function and method of the module refuses them with TypeError "<qualname>() got an unexpected keyword
// argument '\ud800'" before any overload is tried, so neither nanobind's overload resolution nor a binding's
// own keyword handling ever meets a name it cannot encode.
//
// A call whose shape fits no overload (too many positional arguments, an unknown or repeated keyword, a
// missing argument) fails with the text Python's own argument matching gives, in place of nanobind's listing
// of the overloads; a call that fails on a value keeps nanobind's text.
#pragma once

#include <Python.h>

namespace drovik::py {

// Guards `fn` when it is a nanobind function or method, or a classmethod, staticmethod or instancemethod
// wrapping one; anything else is left alone. Idempotent; interpreter lock held.
void guard_keywords(PyObject* fn);

// Guards every callable in a type's own dictionary (after its items are in place).
void guard_type_keywords(PyTypeObject* tp);

}  // namespace drovik::py
