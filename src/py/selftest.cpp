// Probes of the binding machinery, reachable only through `_drovik_asyncio.selftest`: small classes and
// functions that exercise type creation, class attributes, borrow flags, enumerations and the result
// conversions the way the module's own classes do. Nothing here is added to `drovik`.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <string>

#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/enum.hpp"
#include "py/helper_module.hpp"
#include "py/result_convert.hpp"

namespace drovik::py::probe {

// The Python class binds no init, so instances come from C++ only, through make_instance in the
// `records` and `optional_record` probes.
struct Record {
  std::string text;
  explicit Record(std::string t) : text(std::move(t)) {}
};
// The value sits inside Borrowed, so the bound methods reach it through borrow() or borrow_mut()
// and hold the returned guard for as long as they use it.
struct BorrowProbe {
  explicit BorrowProbe(int v) : value(v) {}
  Borrowed<int> value;
};
struct Flaky {};
// The starting value 7 gives the getter and `twice` known results: 7 and 14.
struct Fragile {
  int value = 7;
};
struct Slow {};
struct Base {};
struct Derived : Base {};
struct WithDict {};
struct InModule {};
struct Missing {};

enum class Color : std::uint8_t { Red, Green, Blue };
// The arrays follow the order of the enumerators in Color, so index 1 is Green in both, and its
// entry in member_docs is the one that is not empty. A new enumerator needs an entry at the same
// position in each array and a larger array size.
struct ColorEnum {
  static constexpr char name[] = "_ProbeColor";
  static constexpr const char* doc = "A probe enumeration.";
  static constexpr std::array<const char*, 3> members{"Red", "Green", "Blue"};
  static constexpr std::array<const char*, 3> member_docs{"", "The colour of grass.", ""};
};

}  // namespace drovik::py::probe

namespace p = drovik::py::probe;

// The ClassInfo specialisations stand at global scope, since a specialisation must be declared in
// a namespace enclosing the template. Each must also come before any code that would instantiate
// ClassInfo for its type, which is why they precede the definitions below.
template <>
struct drovik::py::ClassInfo<p::Record> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeRecord";
};
template <>
struct drovik::py::ClassInfo<p::BorrowProbe> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeBorrow";
};
template <>
struct drovik::py::ClassInfo<p::Flaky> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeFlaky";
};
template <>
struct drovik::py::ClassInfo<p::Fragile> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeFragile";
};
template <>
struct drovik::py::ClassInfo<p::Slow> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeSlow";
};
template <>
struct drovik::py::ClassInfo<p::Base> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeBase";
};
// The Base alias names the parent class and repeats the C++ inheritance of p::Derived from
// p::Base; a change to one needs the same change to the other.
template <>
struct drovik::py::ClassInfo<p::Derived> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeDerived";
  using Base = p::Base;
};
template <>
struct drovik::py::ClassInfo<p::WithDict> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeWithDict";
};
template <>
struct drovik::py::ClassInfo<p::InModule> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeInModule";
};
template <>
struct drovik::py::ClassInfo<p::Missing> : ClassInfoDefaults {
  static constexpr const char* name = "_ProbeMissing";
};

DROVIK_PY_ENUM_CASTER(p::Color, p::ColorEnum)

namespace drovik::py::probe {
namespace {

// ---- _ProbeRecord: no constructor, a getter from its definition, a method from a second block ----------------

void define_record(nb_class_t<Record>& cls) {
  cls.def_prop_ro("text", [](const Record& r) { return r.text; }, "The record's text.");
}
// The stub tables repeat by hand what the define functions bind. Nothing here derives one from the
// other, so a renamed or retyped getter has to be changed in both places.
constexpr MemberStub kRecordGetters[] = {{"text", stub_str, "The record's text."}};
constexpr ClassDef<Record> kRecordDef{
    .doc = "A record handed out by the probes.",
    .define = &define_record,
    .stub_getters = kRecordGetters,
};
DROVIK_PY_CLASS_UNLISTED(Record, kRecordDef);

// Binds to the same class as define_record but is registered on its own, which exercises a class
// whose methods come from more than one block.
void define_record_extra(nb_class_t<Record>& cls) {
  cls.def("upper", [](const Record& r) {
    // Works on a copy, so the record keeps its text.
    std::string s = r.text;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first. The loop goes byte by byte, so a letter that takes several UTF-8 bytes is not
    // converted as one letter.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }, DROVIK_DOC("upper($self)", "The text in upper case."));
}
DROVIK_PY_METHODS(Record, &define_record_extra);
constexpr MethodStub kRecordMethods[] = {{"upper", {}, stub_str, "The text in upper case.", MethodKind::Instance}};
DROVIK_STUB_METHOD_BLOCK(Record, .methods = kRecordMethods);

// ---- _ProbeBorrow: a constructor with a default, methods that hold borrows while calling back ----------------

void define_borrow(nb_class_t<BorrowProbe>& cls) {
  cls.def(nb::init<int>(), nb::arg("value") = 0);
  // The guard is a temporary that lasts to the end of the return statement, so the int is copied
  // out before the borrow ends.
  cls.def("read", [](const BorrowProbe& s) { return *s.value.borrow(); },
          DROVIK_DOC("read($self)", "The value, under a shared borrow."));
  // The exclusive borrow covers just the assignment; no Python code runs while it is held.
  cls.def("write", [](BorrowProbe& s, int v) { *s.value.borrow_mut() = v; }, nb::arg("value"),
          DROVIK_DOC("write($self, value)", "Replaces the value, under an exclusive borrow."));
  cls.def("with_shared", [](const BorrowProbe& s, nb::callable cb) {
    // The guard needs a name: as a bare temporary it would be gone before cb() runs. It is
    // released after the call returns, or during unwinding when the callback raises. A callback
    // that calls `write` on the same probe thus asks for an exclusive borrow while this shared one
    // is alive.
    auto guard = s.value.borrow();
    return cb();
  }, nb::arg("callback"), DROVIK_DOC("with_shared($self, callback)", "Calls back while a shared borrow is held."));
  cls.def("with_mut", [](BorrowProbe& s, nb::callable cb) {
    // Same pattern with an exclusive guard, so even a `read` from the callback meets a borrow that
    // is still held.
    auto guard = s.value.borrow_mut();
    return cb();
  }, nb::arg("callback"), DROVIK_DOC("with_mut($self, callback)", "Calls back while an exclusive borrow is held."));
  // Builds the instance from C++ through make_instance instead of the bound init, so both ways of
  // creating the class are exercised.
  cls.def_static("make", [](int v) { return make_instance<BorrowProbe>(v); }, nb::arg("value"),
                 DROVIK_DOC("make(value)", "A new probe holding `value`."));
  // With is_operator, an operand of another type gives NotImplemented instead of a TypeError, so
  // comparing a probe with 3 falls back to Python's default and gives False. Both shared borrows
  // are alive during the comparison, and comparing a probe with itself takes two on one object.
  cls.def("__eq__", [](const BorrowProbe& a, const BorrowProbe& b) {
    return *a.value.borrow() == *b.value.borrow();
  }, nb::is_operator());
}
constexpr ClassDef<BorrowProbe> kBorrowDef{
    .doc = DROVIK_DOC("_ProbeBorrow(value=0)", "A probe of borrow flags."),
    .define = &define_borrow,
};
DROVIK_PY_CLASS_UNLISTED(BorrowProbe, kBorrowDef);

// ---- _ProbeFlaky: a class attribute whose value function fails on demand ---------------------------------

std::atomic<bool> g_flaky_fail{false};
// Reads the switch on each call, so the same process can see the attribute fail and succeed. The
// Python error must be set before nb::python_error is constructed, because the constructor
// captures the pending error.
nb::object flaky_value() {
  if (g_flaky_fail.load()) {
    PyErr_SetString(PyExc_ValueError, "flaky attribute");
    throw nb::python_error();
  }
  return nb::int_(42);
}
constexpr ClassAttr kFlakyAttrs[] = {{"VALUE", &flaky_value}};
constexpr ClassDef<Flaky> kFlakyDef{.doc = "A probe whose attribute can fail.", .attrs = kFlakyAttrs};
DROVIK_PY_CLASS_UNLISTED(Flaky, kFlakyDef);

// ---- _ProbeFragile: a class whose items fail to be added on demand, after its type exists -------------------

std::atomic<bool> g_fragile_fail{false};
void define_fragile(nb_class_t<Fragile>& cls) {
  cls.def(nb::init<>());
  cls.def_prop_ro("value", [](const Fragile& f) { return f.value; });
  // The check sits between two bindings on purpose of order: a failure here leaves a type that
  // already has its init and `value` but not `twice`, which is the half-built state this probe
  // exists to produce.
  if (g_fragile_fail.load()) {
    PyErr_SetString(PyExc_ValueError, "fragile items");
    throw nb::python_error();
  }
  cls.def("twice", [](const Fragile& f) { return 2 * f.value; });
}
constexpr ClassDef<Fragile> kFragileDef{.doc = DROVIK_DOC("_ProbeFragile()", "A probe whose items can fail."),
                                        .define = &define_fragile};
DROVIK_PY_CLASS_UNLISTED(Fragile, kFragileDef);

// ---- _ProbeSlow: a class attribute that runs Python code (which may switch threads) ------------------------

PyObject* g_slow_hook = nullptr;  // kept for the life of the process
// Counts evaluations of the attribute, including those whose hook raises, since the increment
// comes before the call.
std::atomic<int> g_slow_calls{0};
nb::object slow_value() {
  ++g_slow_calls;
  // The hook is called without arguments and its result becomes the attribute's value; an
  // exception it raises leaves as nb::python_error. With no hook set the value is None.
  if (g_slow_hook) return nb::handle(g_slow_hook)();
  return nb::none();
}
constexpr ClassAttr kSlowAttrs[] = {{"VALUE", &slow_value}};
constexpr ClassDef<Slow> kSlowDef{.doc = "A probe whose attribute calls Python.", .attrs = kSlowAttrs};
DROVIK_PY_CLASS_UNLISTED(Slow, kSlowDef);

// ---- _ProbeBase / _ProbeDerived: a subclassable base built before its derived class ------------------------

void define_base(nb_class_t<Base>& cls) {
  // Binds __new__ rather than __init__ and ignores whatever it is given. Python passes the
  // constructor arguments to __new__ as well, so a Python subclass can declare an __init__ with
  // its own parameters without overriding __new__.
  cls.def(nb::new_([](nb::args, nb::kwargs) { return Base{}; }));
  cls.def("kind", [](const Base&) { return "base"; }, DROVIK_DOC("kind($self)", "Says which probe this is."));
}
constexpr ClassDef<Base> kBaseDef{
    .doc = DROVIK_DOC("_ProbeBase(*_args, **_kwargs)", "A subclassable probe."),
    .subclassable = true,
    .define = &define_base,
};
DROVIK_PY_CLASS_UNLISTED(Base, kBaseDef);

// Takes no arguments, unlike the base, whose `kind` method it inherits.
void define_derived(nb_class_t<Derived>& cls) { cls.def(nb::init<>()); }
constexpr ClassDef<Derived> kDerivedDef{
    .doc = DROVIK_DOC("_ProbeDerived()", "A final probe derived from `_ProbeBase`."),
    .define = &define_derived,
};
DROVIK_PY_CLASS_UNLISTED(Derived, kDerivedDef);

// ---- _ProbeWithDict: instances take arbitrary attributes ------------------------------------------------

void define_with_dict(nb_class_t<WithDict>& cls) { cls.def(nb::init<>()); }
constexpr ClassDef<WithDict> kWithDictDef{
    .doc = DROVIK_DOC("_ProbeWithDict()", ""),
    .subclassable = true,
    .instance_dict = true,
    .define = &define_with_dict,
};
DROVIK_PY_CLASS_UNLISTED(WithDict, kWithDictDef);

// ---- _ProbeInModule: a class that declares its module ------------------------------------------------------

constexpr ClassDef<InModule> kInModuleDef{.module = "drovik"};
DROVIK_PY_CLASS_UNLISTED(InModule, kInModuleDef);

// _ProbeMissing has a ClassInfo but no registered definition: asking for it fails.

DROVIK_PY_ENUM(ColorEnum);

template <class T>
nb::object type_of() {
  // nb::borrow adds a reference for the caller, so when Python drops the returned type the
  // reference held elsewhere is unaffected.
  return nb::borrow(reinterpret_cast<PyObject*>(type_object<T>()));
}

void define_functions(nb::module_& m) {
  // Record's constructor is explicit, so the strings are emplaced rather than pushed. The explicit
  // template argument picks the class to instantiate: ["a", "b"] gives a list of two new
  // `_ProbeRecord` objects.
  m.def("records", [](std::vector<std::string> texts) {
    std::vector<Record> recs;
    for (auto& t : texts) recs.emplace_back(std::move(t));
    return to_py_list<Record>(std::move(recs));
  }, nb::arg("texts"));
  // None leaves `rec` empty and comes back as None, while an empty string still makes a record,
  // one with empty text.
  m.def("optional_record", [](std::optional<std::string> text) {
    std::optional<Record> rec;
    if (text) rec.emplace(std::move(*text));
    return optional_to_py<Record>(std::move(rec));
  }, nb::arg("text").none());
  m.def("embeddings", [](std::vector<std::vector<float>> v) { return to_py_list(std::move(v)); });
  // Takes bytes rather than str so that a caller can supply names that are not valid UTF-8 and
  // reach the fallback decoding in path_to_py.
  m.def("path", [](nb::object value) {
    std::optional<std::filesystem::path> p;
    if (!value.is_none()) {
      char* data = nullptr;
      Py_ssize_t n = 0;
      // Anything but bytes raises TypeError here. Asking for the length also lets null bytes
      // through, which would be refused without it.
      if (PyBytes_AsStringAndSize(value.ptr(), &data, &n) < 0) throw nb::python_error();
      p = std::filesystem::path(std::string(data, static_cast<std::size_t>(n)));
    }
    return path_to_py(std::move(p));
  }, nb::arg("value").none());
  m.def("clone_strings", [](std::vector<std::string> texts) {
    // The views point into `texts`, which lives until the lambda returns; clone_string_list has
    // made its owned copies by then.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    return clone_string_list(std::move(views));
  });
  // Duplicates collapse in the set and the order is that of its iteration, so ["a", "a", "b"]
  // gives two entries in no promised order.
  m.def("collect_set", [](std::vector<std::string> texts) {
    return collect_set_entries(std::unordered_set<std::string>(texts.begin(), texts.end()));
  });
  m.def("flaky_type", [](bool fail) {
    // The switch is stored before the type is requested, because flaky_value reads it when the
    // attribute is evaluated.
    g_flaky_fail.store(fail);
    return type_of<Flaky>();
  });
  m.def("fragile_type", [](bool fail) {
    // Set first for the same reason: define_fragile reads the switch while it adds the items.
    g_fragile_fail.store(fail);
    return type_of<Fragile>();
  });
  m.def("fragile_instance", []() { return make_instance<Fragile>(); });
  m.def("set_slow_hook", [](nb::object hook) {
    // The new hook is in place before the old one is released, since dropping the last reference
    // can run Python code that must not find a dead pointer in g_slow_hook. The global owns the
    // reference taken by release().
    PyObject* old = g_slow_hook;
    g_slow_hook = hook.release().ptr();
    Py_XDECREF(old);
  });
  m.def("slow_calls", []() { return g_slow_calls.load(); });
  m.def("slow_type", []() { return type_of<Slow>(); });
  m.def("record_type", []() { return type_of<Record>(); });
  m.def("borrow_type", []() { return type_of<BorrowProbe>(); });
  m.def("base_type", []() { return type_of<Base>(); });
  m.def("derived_type", []() { return type_of<Derived>(); });
  m.def("with_dict_type", []() { return type_of<WithDict>(); });
  m.def("in_module_type", []() { return type_of<InModule>(); });
  m.def("missing_instance", []() { return make_instance<Missing>(); });
  m.def("make_derived", []() { return make_instance<Derived>(); });
  m.def("is_base", [](nb::handle obj) { return is_instance<Base>(obj); });
  m.def("color_type", []() { return type_of<EnumObject<ColorEnum>>(); });
  // The number becomes the enumerator at that position, so 1 gives Green; 3 reaches the caster as
  // a value that no enumerator names.
  m.def("color", [](int i) { return static_cast<Color>(i); });
  m.def("color_index", [](Color c) { return static_cast<int>(c); });
  // Looks at the type cell directly instead of calling type_of, which would ask for the type and
  // so disturb the very state being observed.
  m.def("color_is_created", []() {
    return g_type_cell<EnumObject<ColorEnum>>.created.load() != nullptr;
  });
}

// Follows the adder contract of 0, or -1 with a Python error set, so a python_error thrown while
// binding is restored rather than passed on.
int add_selftest(PyObject* module, const char* name) {
  try {
    // PyModule_New does not enter the module in sys.modules; it is reached as an attribute of its
    // parent, and the dotted name is just its label.
    PyObject* raw = PyModule_New("_drovik_asyncio.selftest");
    if (!raw) return -1;
    nb::module_ sub = nb::steal<nb::module_>(raw);
    define_functions(sub);
    // Setting the attribute takes its own reference, so `sub` can release its one on return.
    return PyObject_SetAttrString(module, name, sub.ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return -1;
  }
}
DROVIK_HELPER_ITEM("selftest", add_selftest);

}  // namespace
}  // namespace drovik::py::probe
