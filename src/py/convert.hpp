// Conversion between Python objects and the engine's JSON values.
//
// py_to_json: JSON-shaped values become JSON; any other object, while a run's session-reference registry is
//   current, is stored in that registry and replaced by the marker {"__drovik_session_ref__": "<uuid>"}; with no
//   current registry it fails with TypeError.
// py_dict_to_json: the same for a dict, giving a JSON object (keys through str(), later duplicates win);
//   py_kwargs_to_json the same for the keyword arguments of a vectorcall.
// py_to_plain_json: the strict form: never makes a marker, fails with TypeError "not JSON-serializable: <type>".
// json_to_py: the way back; resolves session-reference markers to the live objects they stand for. An object
//   {"__drovik_pickled__": ...} stays a plain dict: nothing here unpickles data.
//
// Integers: non-negative values take the unsigned 64-bit form, negative ones the signed form; the full range of
// both comes back as exact `int`. NaN and the infinities become null. Nesting deeper than kMaxConversionDepth
// levels raises RecursionError (a self-containing list included) instead of exhausting the stack.
//
// All functions need the interpreter lock. The bool-returning forms leave a Python error set on failure; the
// nanobind forms throw nanobind::python_error.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"
#include "core/msgpack.hpp"
#include "core/session_ref.hpp"
#include "runtime/utf8.hpp"

namespace drovik::core {
struct JsonSplice;  // core/json_out.hpp
}

namespace drovik::py {

using core::Json;

inline constexpr int kMaxConversionDepth = 512;

bool py_to_json(PyObject* obj, Json& out);
bool py_dict_to_json(PyObject* dict, Json& out);
// py_dict_to_json of the keyword arguments of a vectorcall (`values[i]` named by the str `kwnames[i]`, names
// unique; kwnames may be null), without the dict. `unmarked`, when given, is set when the value is known to hold
// no session-reference marker (a flat record of scalars); false means it may hold one.
bool py_kwargs_to_json(PyObject* const* values, PyObject* kwnames, Json& out, bool* unmarked = nullptr);
bool py_to_plain_json(PyObject* obj, Json& out);
// The same, and the levels of containers in the value made (0 for a scalar, 1 for a flat list or dict), as
// core::json_nesting_depth counts them, without a second pass over the value.
bool py_to_plain_json(PyObject* obj, Json& out, std::size_t& levels);
// The compact text that the engine's writer gives the value py_to_plain_json makes of `obj` (object members in key
// order, floats as runtime/json_records_text.hpp has them), written straight from `obj`, with what its strings hold
// in `census`; for a value of exact dicts with str keys, lists, tuples, str, int, float, bool and None nesting at
// most `max_levels` levels of containers. False, with nothing set and no error, for any other value, which is
// then left to py_to_plain_json.
bool py_plain_json_text(PyObject* obj, std::size_t max_levels, std::string& text, rt::utf8::Census& census);
// The stored MessagePack form of the object py_to_json makes of `obj` (the bytes core::msgpack::Writer::json gives
// it), written straight from `obj` into `w`, for an exact dict with str keys (None: the empty map) whose values are
// exact dicts with str keys, lists, tuples, str, int within the 64-bit ranges, float, bool and None, nesting at
// most `max_levels` levels of containers. False, with no error, for any other value: what `w` holds then is of no
// use, and the value is left to py_to_json.
bool py_plain_msgpack_map(PyObject* obj, std::size_t max_levels, core::msgpack::Writer& w);
// A new reference, or nullptr with the error set.
PyObject* json_to_py(const Json& value);

Json py_to_json(nanobind::handle obj);
Json py_dict_to_json(nanobind::handle dict);
Json py_to_plain_json(nanobind::handle obj);
nanobind::object json_to_py_object(const Json& value);

// Whether `value` holds a session reference (an object whose one member is the reserved key with a text): only
// such data needs a registry to be read back.
bool json_has_session_marker(const Json& value);

// A str of UTF-8 text, as PyUnicode_FromStringAndSize makes it (UnicodeDecodeError for text that is not
// well-formed), but allocated once at its final length and width: Python's decoder widens its buffer, a copy
// each time, at the first character that needs two bytes and at the first that needs four. A new reference, or
// nullptr with the error set; utf8_str_object throws nanobind::python_error instead.
PyObject* utf8_str(std::string_view text);
nanobind::str utf8_str_object(std::string_view text);
// The same str of text whose writer counted what it holds (runtime/utf8.hpp): made at its final length and width in
// one pass over the bytes. Text the census does not vouch for is checked as utf8_str_object checks it.
nanobind::str utf8_str_object(std::string_view text, const rt::utf8::Census& census);
// The same str of `text` with each of `splices` (in the order of their places) put in at its place, with no
// text of the whole made first: `census` counts all of it.
nanobind::str utf8_str_object(std::string_view text, const rt::utf8::Census& census,
                              const std::vector<core::JsonSplice>& splices);

// The UTF-8 text of a str; throws nanobind::python_error (UnicodeEncodeError for lone surrogates).
std::string str_utf8(nanobind::handle str);
// The UTF-8 text of a str that is shown to a person (an exception's text, its class name), with each lone
// surrogate written as its escape (\udcff), as Python prints such a text: a file name that the file-system
// decoding left undecodable keeps its place in the message. Empty for a non-str. Never raises; interpreter lock
// held.
std::string str_utf8_shown(PyObject* str);

// A file path as the system takes it: a str in the file-system encoding (os.fsencode), bytes as they are. A path
// holding a NUL is refused with ValueError("embedded null byte"), as os.open refuses it: the system would read it
// only up to that NUL ("notes\0.yaml" would name "notes"). Throws nanobind::python_error.
std::string fs_path_bytes(nanobind::handle path);
// The same refusal for a path already in bytes.
std::string fs_path_checked(std::string path);
// A str in the file-system encoding (os.fsencode) with a NUL kept, for a caller whose file steps refuse a NUL
// themselves: a name that is not UTF-8 (listed by os.listdir as a str with escaped bytes) names that file. Throws
// nanobind::python_error (UnicodeEncodeError only for a text the encoding cannot take).
std::string fs_encoded(nanobind::handle str);
// A file name's bytes as a str, as os.fsdecode gives them: a byte that is not UTF-8 comes back as its escape, so
// the str is the one that named the file. Throws nanobind::python_error.
nanobind::str fs_decoded(std::string_view bytes);
// A repr's text from its UTF-8 bytes, a byte that is not UTF-8 (of a file name) shown as \xNN, so that the repr
// prints on any terminal.
nanobind::str repr_text(std::string_view bytes);

// The registry of the run in which the calling code runs, or nullptr: the value of the context variable
// `_drovik_session_registry` (read through the reader that the workflow classes install), else the registry
// installed in the calling thread's session-registry slot. Never raises; takes the interpreter lock if needed.
core::SharedRegistry current_session_registry();

// While it lasts, current_session_registry on this thread reads the context variable from `context` (a
// contextvars.Context, borrowed; none given: the thread's own context) instead of the thread's current context:
// for conversions that engine work makes on behalf of a caller whose context it carries. Interpreter lock held.
class SessionContextScope {
 public:
  explicit SessionContextScope(PyObject* context) noexcept;
  ~SessionContextScope();
  SessionContextScope(const SessionContextScope&) = delete;
  SessionContextScope& operator=(const SessionContextScope&) = delete;

 private:
  PyObject* previous_;
};

// While it lasts, current_session_registry on this thread gives `registry` (when it is not null), whatever the
// context shows, and the entries that conversions store there record no creating run: for engine work that
// converts, inside its caller's context, what Python code hands back to a run of its own (a pipeline's stage
// callables, whose caller may be a step of an enclosing run with a registry of its own). Interpreter lock held.
class SessionRegistryOverride {
 public:
  explicit SessionRegistryOverride(core::SharedRegistry registry) noexcept;
  ~SessionRegistryOverride();
  SessionRegistryOverride(const SessionRegistryOverride&) = delete;
  SessionRegistryOverride& operator=(const SessionRegistryOverride&) = delete;

 private:
  core::SharedRegistry previous_;
  bool active_ = false;
};

// The context variable `_drovik_session_registry` (created once; borrowed). nullptr with an error set on failure.
PyObject* session_registry_contextvar();

// Turns the variable's value into a registry (nullptr when it is not its kind of registry handle). Added by
// each class that is stored in the variable; must not raise. Readers are tried in the order they were added;
// adding one twice keeps one.
using ContextRegistryReader = core::SharedRegistry (*)(PyObject* value);
void add_context_registry_reader(ContextRegistryReader reader);

}  // namespace drovik::py
