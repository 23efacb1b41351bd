/*
 * Holds the heads of the four record lists and turns what is registered on them into nested Python
 * dicts and lists. Records hold function pointers rather than finished text for types and
 * defaults, so those strings are built only when the lists are read. The walk over each list calls
 * these functions, whose results the wrap and join helpers put together from smaller types, and
 * copies text, imports and class references into Python objects. The conversion creates Python
 * objects throughout, so it needs the interpreter lock, while the default-value helper takes the
 * lock itself.
 */
#include "py/stub_meta.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace drovik::py {

namespace nb = nanobind;

// constinit makes the heads null before any dynamic initialiser runs, so registrars in other
// source files can push onto them in whatever order the files are initialised.
constinit std::atomic<StubNode<ClassStubRecord>*> g_stub_classes{nullptr};
constinit std::atomic<StubNode<MethodBlockStubRecord>*> g_stub_method_blocks{nullptr};
constinit std::atomic<StubNode<FunctionStubRecord>*> g_stub_functions{nullptr};
constinit std::atomic<StubNode<EnumStubRecord>*> g_stub_enums{nullptr};

namespace detail {

// Imports and refs of the inner type carry over because it is taken by value. Wrapping
// builtins.str as an optional gives "typing.Optional[builtins.str]" with imports {builtins,
// typing}.
StubTypeInfo stub_wrap(const char* open, StubTypeInfo inner, const char* close, const char* import) {
  inner.text = std::string(open) + inner.text + close;
  // The defining module belongs to the inner type alone, not to the wrapped text.
  inner.module.reset();
  if (import) inner.imports.insert(import);
  return inner;
}

// Parts are separated by ", ", so str and int within "dict[" and "]" give "dict[builtins.str,
// builtins.int]". Imports merge as a set, refs may repeat, and the module stays absent.
StubTypeInfo stub_join(const char* open, std::initializer_list<StubTypeInfo> parts, const char* close) {
  StubTypeInfo out;
  out.text = open;
  bool first = true;
  for (const StubTypeInfo& p : parts) {
    if (!first) out.text += ", ";
    first = false;
    out.text += p.text;
    out.imports.insert(p.imports.begin(), p.imports.end());
    out.refs.insert(out.refs.end(), p.refs.begin(), p.refs.end());
  }
  out.text += close;
  return out;
}

}  // namespace detail

std::string stub_default_none() { return "None"; }
std::string stub_default_ellipsis() { return "..."; }

// Works whether or not the caller holds the interpreter lock. `make` must return a new reference,
// which is released here; if it or the repr fails, the error is cleared and the result is empty.
std::string stub_repr_of(PyObject* (*make)()) {
  PyGILState_STATE st = PyGILState_Ensure();
  std::string out;
  PyObject* value = make();
  PyObject* repr = value ? PyObject_Repr(value) : nullptr;
  Py_ssize_t n = 0;
  const char* s = repr ? PyUnicode_AsUTF8AndSize(repr, &n) : nullptr;
  // The UTF-8 buffer belongs to `repr`, so it is copied before the reference is dropped.
  if (s) out.assign(s, static_cast<std::size_t>(n));
  else PyErr_Clear();
  Py_XDECREF(repr);
  Py_XDECREF(value);
  PyGILState_Release(st);
  return out;
}

namespace {

nb::object opt_str(const char* s) { return s ? nb::object(nb::str(s)) : nb::none(); }
// Passes the length explicitly, as a view need not end in a null character.
nb::str stub_str_of(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::object type_info(StubTypeFn fn) {
  if (!fn) return nb::none();
  StubTypeInfo t = fn();
  nb::dict d;
  d["text"] = nb::str(t.text.c_str());
  d["module"] = t.module ? nb::object(nb::str(t.module->c_str())) : nb::none();
  nb::list imports;
  for (const std::string& i : t.imports) imports.append(nb::str(i.c_str()));
  d["imports"] = imports;
  nb::list refs;
  for (const std::string& r : t.refs) refs.append(nb::str(r.c_str()));
  d["refs"] = refs;
  return d;
}

const char* param_kind_name(ParamKind k) {
  switch (k) {
    case ParamKind::PositionalOnly: return "positional_only";
    case ParamKind::PositionalOrKeyword: return "positional_or_keyword";
    case ParamKind::KeywordOnly: return "keyword_only";
    case ParamKind::VarPositional: return "var_positional";
    case ParamKind::VarKeyword: return "var_keyword";
  }
  // Reached only by a value outside the enumerators.
  return "positional_or_keyword";
}

const char* method_kind_name(MethodKind k) {
  switch (k) {
    case MethodKind::Instance: return "instance";
    case MethodKind::Static: return "static";
    case MethodKind::Class: return "class";
    case MethodKind::Constructor: return "constructor";
  }
  return "instance";
}

nb::list params_to_py(std::span<const ParameterStub> params) {
  nb::list out;
  for (const ParameterStub& p : params) {
    nb::dict d;
    d["name"] = stub_str_of(p.name);
    d["kind"] = param_kind_name(p.kind);
    d["type"] = type_info(p.type);
    // No default gives None here, whereas a default of None gives a dict whose text is "None".
    if (p.default_text) {
      nb::dict def;
      def["text"] = nb::str(p.default_text().c_str());
      std::optional<std::string> mod;
      // An explicit `default_module` wins even when it returns nothing; the type's module is used
      // only when that function is null.
      if (p.default_module) mod = p.default_module();
      else if (p.type) mod = p.type().module;
      def["module"] = mod ? nb::object(nb::str(mod->c_str())) : nb::none();
      d["default"] = def;
    } else {
      d["default"] = nb::none();
    }
    out.append(d);
  }
  return out;
}

nb::list members_to_py(std::span<const MemberStub> members) {
  nb::list out;
  for (const MemberStub& m : members) {
    nb::dict d;
    d["name"] = stub_str_of(m.name);
    d["type"] = type_info(m.type);
    d["doc"] = stub_str_of(m.doc);
    d["value"] = m.value ? nb::object(nb::str(m.value().c_str())) : nb::none();
    out.append(d);
  }
  return out;
}

// Cuts at the last "/src/" and drops its leading slash: "/work/src/py/foo.cpp" becomes
// "src/py/foo.cpp". A path without that part is kept whole.
nb::dict location_to_py(const StubLocation& loc) {
  std::string_view file = loc.file;
  // Paths relative to the project root: the binding sources live under src/.
  if (std::size_t at = file.rfind("/src/"); at != std::string_view::npos) file = file.substr(at + 1);
  nb::dict d;
  d["file"] = stub_str_of(file);
  d["line"] = loc.line;
  d["column"] = loc.column;
  return d;
}

// The docstring without a leading "Name(...)\n--\n\n" text signature.
nb::str doc_without_signature(const char* name, const char* doc) {
  std::string_view d = doc ? doc : "";
  std::string_view n = name ? name : "";
  // The strict size test keeps the index at `n.size()` in range. For name "Foo" and doc
  // "Foo(x)\n--\n\nDoc", the marker is found at 5 and its 6 characters are skipped, leaving "Doc".
  if (d.size() > n.size() && d.substr(0, n.size()) == n && d[n.size()] == '(') {
    if (std::size_t end = d.find(")\n--\n\n"); end != std::string_view::npos) d = d.substr(end + 6);
  }
  return stub_str_of(d);
}

// The acquire load pairs with the registrar's release exchange, so each node's link and record are
// visible here. Registrars push at the head, so entries come out latest first.
template <class R, class F>
nb::list walk(const std::atomic<StubNode<R>*>& head, F&& fn) {
  nb::list out;
  for (StubNode<R>* n = head.load(std::memory_order_acquire); n; n = n->next) out.append(fn(*n->record));
  return out;
}

}  // namespace

nb::object stub_metadata_to_py() {
  nb::dict out;
  out["classes"] = walk(g_stub_classes, [](const ClassStubRecord& r) {
    nb::dict d;
    d["name"] = opt_str(r.name);
    d["module"] = opt_str(r.module);
    d["doc"] = doc_without_signature(r.name, r.doc);
    d["getters"] = members_to_py(r.getters);
    d["setters"] = members_to_py(r.setters);
    nb::list bases;
    for (StubTypeFn b : r.bases) bases.append(type_info(b));
    d["bases"] = bases;
    // The same type name appears on method blocks, which lets a reader match a class with its
    // blocks; one type may have several.
    d["type_id"] = r.type_id ? nb::object(nb::str(r.type_id().name())) : nb::none();
    d["has_eq"] = r.has_eq;
    d["subclassable"] = r.subclassable;
    return d;
  });
  out["method_blocks"] = walk(g_stub_method_blocks, [](const MethodBlockStubRecord& r) {
    nb::dict d;
    d["type_id"] = r.type_id ? nb::object(nb::str(r.type_id().name())) : nb::none();
    d["class_attrs"] = members_to_py(r.class_attrs);
    d["getters"] = members_to_py(r.getters);
    d["setters"] = members_to_py(r.setters);
    nb::list methods;
    for (const MethodStub& m : r.methods) {
      nb::dict md;
      md["name"] = stub_str_of(m.name);
      md["params"] = params_to_py(m.params);
      md["ret"] = type_info(m.ret);
      md["doc"] = stub_str_of(m.doc);
      md["kind"] = method_kind_name(m.kind);
      methods.append(md);
    }
    d["methods"] = methods;
    d["location"] = location_to_py(r.location);
    return d;
  });
  out["functions"] = walk(g_stub_functions, [](const FunctionStubRecord& r) {
    nb::dict d;
    d["name"] = stub_str_of(r.name);
    d["params"] = params_to_py(r.params);
    d["ret"] = type_info(r.ret);
    d["doc"] = stub_str_of(r.doc);
    d["location"] = location_to_py(r.location);
    return d;
  });
  out["enums"] = walk(g_stub_enums, [](const EnumStubRecord& r) {
    nb::dict d;
    d["type_id"] = r.type_id ? nb::object(nb::str(r.type_id().name())) : nb::none();
    d["name"] = opt_str(r.name);
    // A null doc becomes an empty string, since a string_view must not be built from null; a null
    // name or module becomes None.
    d["doc"] = stub_str_of(r.doc ? r.doc : "");
    nb::list variants;
    for (const EnumVariantStub& v : r.variants) {
      nb::dict vd;
      vd["name"] = stub_str_of(v.name);
      vd["doc"] = stub_str_of(v.doc);
      variants.append(vd);
    }
    d["variants"] = variants;
    d["module"] = opt_str(r.module);
    return d;
  });
  return out;
}

}  // namespace drovik::py
