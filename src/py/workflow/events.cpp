#include "py/workflow/events.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>
#include <string_view>
#include <type_traits>

#include "core/event_registry.hpp"
#include "llm/record_reader.hpp"
#include "py/call_guard.hpp"
#include "py/helper_module.hpp"
#include "py/registration.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/core_enums.hpp"
#include "py/workflow/context.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/workflow/handler.hpp"
#include "runtime/block_cache.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

const core::Json& PyEventRecord::json() const noexcept {
  static const core::Json* const empty = new core::Json(core::Json::object());  // kept for the process
  return data ? *data : *empty;
}

namespace {

// Allocates a shared value and its count in one block, as make_shared does (from a per-thread cache of freed
// blocks: events are made and freed in bursts), and keeps the blocks of a value it destroys for the values made
// next (see runtime/json_alloc.hpp).
template <class T>
struct BurstAllocator {
  using value_type = T;
  BurstAllocator() = default;
  template <class U>
  BurstAllocator(const BurstAllocator<U>&) noexcept {}  // NOLINT(implicit)
  using Blocks = rt::BlockCache<sizeof(T)>;
  T* allocate(std::size_t n) {
    if (n != 1 || alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::allocator<T>().allocate(n);
    return static_cast<T*>(Blocks::allocate());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1 || alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::allocator<T>().deallocate(p, n);
    Blocks::deallocate(p);
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (const_cast<void*>(static_cast<const volatile void*>(p))) U(std::forward<A>(args)...);
  }
  template <class U>
  void destroy(U* p) noexcept {
    using V = std::remove_cv_t<U>;
    V* v = const_cast<V*>(p);
    if constexpr (std::is_same_v<V, core::Json>) {
      // An event's data is freed among a burst of others (a reader taking a stream's events): its blocks are
      // kept for the data of the events made next. The value's teardown frees each node where it lies.
      const rt::JsonBlocks::Small keep;
      v->~V();
    } else {
      v->~V();
    }
  }
  template <class U>
  bool operator==(const BurstAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

void PyEventRecord::set_json(core::Json v) {
  data = std::allocate_shared<const core::Json>(BurstAllocator<core::Json>(), std::move(v));
  unmarked = false;
}

std::shared_ptr<const core::Json> PyEventRecord::shared_json() const {
  return data ? data : std::make_shared<const core::Json>(core::Json::object());
}

namespace {

using core::Json;

// ---- argument conversion ------------------------------------------------------------------------------

std::string type_name_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

[[noreturn]] void arg_type_error(const char* fn, const char* arg, const char* expected, nb::handle got) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", fn, arg, expected,
               type_name_of(got).c_str());
  throw nb::python_error();
}

std::string text_of(nb::handle h) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

std::string arg_text(nb::handle h, const char* fn, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) arg_type_error(fn, arg, "str", h);
  return text_of(h);
}

std::optional<std::string> arg_opt_text(nb::handle h, const char* fn, const char* arg) {
  if (h.is_none()) return std::nullopt;
  if (!PyUnicode_Check(h.ptr())) arg_type_error(fn, arg, "str or None", h);
  return text_of(h);
}

// The `event_type` argument of Event(...) (a str, or None for ""), read straight into the record's name.
void read_event_name(nb::handle h, std::string& name) {
  if (h.is_none()) return;
  if (!PyUnicode_Check(h.ptr())) arg_type_error("Event", "event_type", "str or None", h);
  if (PyUnicode_IS_COMPACT_ASCII(h.ptr())) {  // its text is its UTF-8 form
    name.append(static_cast<const char*>(PyUnicode_DATA(h.ptr())),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(h.ptr())));
    return;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  name.append(s, static_cast<std::size_t>(n));  // into the empty name: no new string to move
}

// Whether two texts are equal, compared a word at a time: event names are short, and a call of the library's
// comparison costs more than the comparison itself.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto same_at = [p, q]<class W>(W, std::size_t at) {
    W x, y;
    std::memcpy(&x, p + at, sizeof(W));
    std::memcpy(&y, q + at, sizeof(W));
    return x == y;
  };
  if (n >= 8) {
    // Whole words, then the last word, which overlaps the one before it.
    for (std::size_t at = 0; at + 8 < n; at += 8)
      if (!same_at(std::uint64_t{}, at)) return false;
    return same_at(std::uint64_t{}, n - 8);
  }
  if (n >= 4) return same_at(std::uint32_t{}, 0) && same_at(std::uint32_t{}, n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

std::uint64_t arg_unsigned(nb::handle h, const char* fn, const char* arg, std::uint64_t max, const char* width) {
  if (PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr())) arg_type_error(fn, arg, "int", h);
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long signed_value = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (signed_value == -1 && PyErr_Occurred()) throw nb::python_error();
  std::uint64_t value = 0;
  bool ok = true;
  if (overflow < 0 || (overflow == 0 && signed_value < 0)) {
    ok = false;
  } else if (overflow > 0) {
    value = PyLong_AsUnsignedLongLong(idx.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      ok = false;
    }
  } else {
    value = static_cast<std::uint64_t>(signed_value);
  }
  if (!ok || value > max) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is out of range for an unsigned %s-bit integer", fn,
                 arg, width);
    throw nb::python_error();
  }
  return value;
}

std::uint32_t arg_u32(nb::handle h, const char* fn, const char* arg) {
  return static_cast<std::uint32_t>(arg_unsigned(h, fn, arg, UINT32_MAX, "32"));
}

double arg_f64(nb::handle h, const char* fn, const char* arg) {
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    arg_type_error(fn, arg, "a real number", h);
  }
  return v;
}

core::Uuid arg_run_id(nb::handle h, const char* fn) {
  if (h.is_none()) return core::Uuid::new_v4();
  if (!PyUnicode_Check(h.ptr())) arg_type_error(fn, "run_id", "str or None", h);
  auto parsed = rt::parse_uuid(text_of(h));
  if (!parsed) {
    std::string msg = "invalid run_id: " + parsed.error().message();
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
  }
  return *parsed;
}

Json kwargs_to_json(const nb::kwargs& kw) {
  Json data = py_dict_to_json(kw);
  if (data.is_null()) data = Json::object();
  return data;
}

std::string events_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A float written with at least one digit after the decimal point, in exponent form for magnitudes of at least
// 1e16 or (other than zero) below 1e-4.
std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  if (mag >= 1e16 || (mag != 0.0 && mag < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    return s.substr(0, e) + "e" + std::to_string(std::stoi(s.substr(e + 1)));
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// ---- Event --------------------------------------------------------------------------------------------

PyEventRecord new_record(std::string type, const nb::kwargs& kw) {
  PyEventRecord rec;
  rec.event_type = std::move(type);
  rec.set_json(kwargs_to_json(kw));
  // Only data holding session references reads the registry back.
  if (json_has_session_marker(rec.json())) {
    rec.registry = current_session_registry();
  } else {
    rec.unmarked = true;
  }
  return rec;
}

// ---- objects of the class Event itself, kept out of the binding library's instance table --------------
//
// The binding library enters every instance it allocates in a table from the address of its C++ object to the
// Python object (so that handing it the same C++ object again finds the same Python object), and takes it out
// again when the object is freed: a hash-table insert and erase per event, and a rehash whenever a burst of
// live events (a stream a reader has not taken yet) grows the table or its end shrinks it. No code hands an
// event's C++ object to the library that way, so objects of the class Event itself are allocated here with the
// library's instance header and left out of the table, and the class's deallocator frees those itself; every
// other object of the class (and of its subclasses) is the library's as before.

// The binding library's instance header (nanobind's nb_inst): the Python object's header, the offset of the C++
// object, and the state bits. `unused` is never set by the library: a mark there tells an object made here.
struct InstHeader {
  PyObject_HEAD
  std::int32_t offset;
  std::uint32_t state : 2;
  std::uint32_t direct : 1;
  std::uint32_t internal : 1;
  std::uint32_t destruct : 1;
  std::uint32_t cpp_delete : 1;
  std::uint32_t clear_keep_alive : 1;
  std::uint32_t intrusive : 1;
  std::uint32_t unused : 24;
};
static_assert(sizeof(InstHeader) == sizeof(PyObject) + 2 * sizeof(std::uint32_t));
static_assert(alignof(PyEvent) <= alignof(void*));  // the C++ object follows the header directly
constexpr std::uint32_t kUnlisted = 0xE7E47;
constexpr std::uint32_t kStateReady = 2;  // the library's state of a constructed, usable instance

// nb::inst_ready read from the header (every instance of a class of the library has it).
inline bool header_ready(PyObject* obj) noexcept {
  return reinterpret_cast<const InstHeader*>(obj)->state == kStateReady;
}

destructor g_listed_dealloc = nullptr;  // the library's deallocator of the class, once taken over
PyTypeObject* g_unlisted_type = nullptr;  // the class whose objects may be made here, once set up

// The memory of objects made here and freed, kept for the next ones (interpreter lock held): a reader frees the
// events of a stream one after another while the step writing them makes new ones. Up to as many as a stream keeps.
constexpr int kSpareEvents = 256;
constexpr std::size_t kEventObjectSize = sizeof(InstHeader) + sizeof(PyEvent);
PyObject* g_spare_events[kSpareEvents];
int g_spare_event_count = 0;

// The class Event's deallocator: an object made here is destroyed and freed as the library would, without the
// table; any other goes to the library's own.
void event_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<InstHeader*>(self);
  if (h->unused != kUnlisted) {
    g_listed_dealloc(self);
    return;
  }
  PyTypeObject* tp = Py_TYPE(self);
  if (h->destruct) std::destroy_at(reinterpret_cast<PyEvent*>(reinterpret_cast<char*>(self) + h->offset));
  if (g_spare_event_count < kSpareEvents) {
    g_spare_events[g_spare_event_count++] = self;
  } else {
    PyObject_Free(self);
  }
  Py_DECREF(tp);
}

// The state bits of an instance header (what the library sets when an object becomes ready).
void copy_state_bits(InstHeader& to, const InstHeader& from) noexcept {
  to.state = from.state;
  to.destruct = from.destruct;
  to.cpp_delete = from.cpp_delete;
  to.clear_keep_alive = from.clear_keep_alive;
  to.intrusive = from.intrusive;
  to.direct = from.direct;
  to.internal = from.internal;
}

// A new object of the class Event holding `rec`, outside the table.
nb::object alloc_unlisted_event(PyEventRecord&& rec) {
  InstHeader* h;
  if (g_spare_event_count > 0) {
    h = reinterpret_cast<InstHeader*>(PyObject_Init(g_spare_events[--g_spare_event_count], g_unlisted_type));
    // A step writing a burst of events makes one after another from spares a reader freed long before: the lines
    // of the one made next are fetched while this one is filled.
    if (g_spare_event_count > 0) {
      const char* next = reinterpret_cast<const char*>(g_spare_events[g_spare_event_count - 1]);
      prefetch_line(next);
      prefetch_line(next + kEventObjectSize - 1);
    }
  } else {
    h = PyObject_New(InstHeader, g_unlisted_type);
    if (!h) throw nb::python_error();
  }
  h->offset = static_cast<std::int32_t>(sizeof(InstHeader));
  h->state = 0;
  h->direct = 1;
  h->internal = 1;
  h->destruct = 0;
  h->cpp_delete = 0;
  h->clear_keep_alive = 0;
  h->intrusive = 0;
  h->unused = kUnlisted;
  nb::object obj = nb::steal(reinterpret_cast<PyObject*>(h));
  new (reinterpret_cast<char*>(h) + sizeof(InstHeader)) PyEvent(std::move(rec));
  // The state bits of a ready object as the library set them on the first object made here: the objects after it
  // get the same bits without the library's calls.
  static InstHeader ready{};  // interpreter lock held
  static bool ready_known = false;
  if (ready_known) {
    copy_state_bits(*h, ready);
  } else {
    nb::inst_mark_ready(obj);
    copy_state_bits(ready, *h);
    ready_known = true;
  }
  return obj;
}

// The C++ object of an instance of Event (subclasses included): read from the header when its layout is the one
// described above, else through the library.
PyEvent* event_cpp(nb::handle obj) noexcept {
  if (g_unlisted_type) {
    auto* h = reinterpret_cast<InstHeader*>(obj.ptr());
    if (h->direct) return reinterpret_cast<PyEvent*>(reinterpret_cast<char*>(obj.ptr()) + h->offset);
  }
  return nb::inst_ptr<PyEvent>(obj);
}

template <class T>
nb::object alloc_event(nb::handle type, PyEventRecord&& rec) {
  if constexpr (std::is_same_v<T, PyEvent>) {
    if (g_unlisted_type && type.ptr() == reinterpret_cast<PyObject*>(g_unlisted_type))
      return alloc_unlisted_event(std::move(rec));
  }
  nb::object obj = nb::inst_alloc(type);
  if (!obj.is_valid()) throw nb::python_error();
  new (nb::inst_ptr<T>(obj)) T(std::move(rec));
  nb::inst_mark_ready(obj);
  return obj;
}

nb::object record_to_dict(const PyEventRecord& rec) { return json_to_py_under(rec.json(), rec.registry); }

std::string event_repr(const PyEventRecord& rec) { return "Event('" + rec.event_type + "', " + events_compact(rec.json()) + ")"; }

PyTypeObject* g_event_type = nullptr;  // the Event class, once defined
PyObject* g_event_type_name = nullptr;  // "event_type", interned
PyObject* g_event_type_getter = nullptr;  // the getter of the class's own `event_type` property
PyObject* g_event_type_seen = nullptr;    // a strong reference to the last property found carrying that getter

// Whether `descr`, the class's `event_type` attribute, is a property with the class's own getter (the class
// finishing replaces its properties once, to add their deleters; code may replace it too).
bool own_event_type_property(PyObject* descr) {
  if (!descr) return false;
  if (descr == g_event_type_seen) return true;
  if (!g_event_type_getter || !Py_IS_TYPE(descr, &PyProperty_Type)) return false;
  PyObject* fget = PyObject_GetAttrString(descr, "fget");
  if (!fget) {
    PyErr_Clear();
    return false;
  }
  const bool own = fget == g_event_type_getter;
  Py_DECREF(fget);
  if (own) Py_XSETREF(g_event_type_seen, Py_NewRef(descr));
  return own;
}

// A new reference to `name` as an interned str. A reader mostly asks for the same name event after event (a
// stream of one type, a router): the last one made is handed out again, so that a read costs no new object and
// a comparison with a literal finds the very same object. Interpreter lock held (it guards the cache).
PyObject* event_type_text(const std::string& name) {
  static std::string* last_name = new std::string();  // kept for the process, as is the str
  static PyObject* last_text = nullptr;
  if (last_text && same_text(*last_name, name)) return Py_NewRef(last_text);
  PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!text) return nullptr;
  PyUnicode_InternInPlace(&text);
  *last_name = name;
  Py_XSETREF(last_text, Py_NewRef(text));
  return text;
}

// `event_type` of an object of the base class, read without the property call while the class has its own
// property (the common read: a reader of a stream or a router looks at every event's type). Null with no error
// set when the ordinary lookup applies.
PyObject* fast_event_type(PyObject* self, PyObject* name) {
  if (name != g_event_type_name || Py_TYPE(self) != g_event_type) return nullptr;
  // The class's version tag changes with every change of the class or of a base: while it stays the one of the
  // last lookup that found the class's own property, the lookup would find it again. Interpreter lock held.
  static unsigned int own_at_tag = 0;
  PyTypeObject* type = g_event_type;
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
  if (!tagged || type->tp_version_tag != own_at_tag) {
    if (!own_event_type_property(_PyType_Lookup(type, name))) return nullptr;
    // The lookup gives the class a tag when it had none.
    own_at_tag = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
  }
  // Read without a borrow: the one change of a record (the property's setter) runs under the interpreter lock,
  // which this read holds, and runs no Python code meanwhile.
  return event_type_text(event_cpp(nb::handle(self))->rec.unchecked().event_type);
}

// Ordinary attributes first; then a member of the data object of exactly that name.
PyObject* event_getattro(PyObject* self, PyObject* name) {
  if (PyObject* type = fast_event_type(self, name)) return type;
  if (PyErr_Occurred()) return nullptr;
  // A name the class does not have comes back as null without an AttributeError made and dropped: reading a
  // data member is the common case.
  PyObject* found = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
  if (found || PyErr_Occurred()) return found;
  return slot_call([&]() -> PyObject* {
    Py_ssize_t n = 0;
    const char* key = PyUnicode_AsUTF8AndSize(name, &n);
    if (!key) return nullptr;
    auto ref = nb::inst_ptr<PyEvent>(nb::handle(self))->rec.borrow();
    const Json& data = ref->json();
    if (data.is_object()) {
      auto it = data.find(std::string(key, static_cast<std::size_t>(n)));
      if (it != data.end()) return json_to_py_under(*it, ref->registry).release().ptr();
    }
    PyErr_Format(PyExc_AttributeError, "'Event' object has no attribute '%U'", name);
    return nullptr;
  });
}

// The initialiser a class deriving from Event receives: it gives the instance the class's name as its event
// type, and runs the class's own `__init__` (written in its body or inherited from a Python base) when it has
// one. The name is set before that `__init__` runs, so it can read it, and again afterwards, so that a base
// class's initialiser reached through super() cannot leave its own name behind.
nb::object make_subclass_init(std::string name, nb::object user_init) {
  nb::object fn = nb::cpp_function(
      [name, user_init](nb::args args, nb::kwargs kw) {
        if (args.size() < 1) {
          PyErr_Format(PyExc_TypeError, "%s.__init__() missing the instance", name.c_str());
          throw nb::python_error();
        }
        nb::handle self = args[0];
        nb::str type(name.data(), name.size());
        if (!user_init.is_valid() || user_init.is_none()) {
          if (args.size() > 1) {
            PyErr_Format(PyExc_TypeError, "%s.__init__() takes 1 positional argument but %zd were given",
                         name.c_str(), static_cast<Py_ssize_t>(args.size()));
            throw nb::python_error();
          }
          nb::setattr(self, "event_type", type);
          return;
        }
        nb::setattr(self, "event_type", type);
        nb::object r = nb::steal(PyObject_Call(user_init.ptr(), args.ptr(), kw.ptr()));
        if (!r.is_valid()) throw nb::python_error();
        nb::setattr(self, "event_type", type);
      },
      nb::name("__init__"));
  guard_keywords(fn.ptr());
  PyObject* method = PyInstanceMethod_New(fn.ptr());
  if (!method) return nb::object();
  return nb::steal(method);
}

constexpr const char* kUserInitAttr = "__drovik_user_init__";

PyObject* event_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A class deriving from Event without a `__new__` of its own (nor one in a class between it and Event) is made
// by Event's slot, not through the bound `__new__` that Python would otherwise find in Event's dictionary.
void give_event_new(nb::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* mro = type->tp_mro;
  if (!mro || !g_event_type) return;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == g_event_type) break;
    if (PyDict_GetItemString(base->tp_dict, "__new__")) return;
  }
  type->tp_new = &event_type_new;
  PyType_Modified(type);
}

void init_event_subclass(nb::handle cls) {
  give_event_new(cls);
  nb::object name_obj = nb::getattr(cls, "__name__");
  std::string name = text_of(name_obj);
  if (name == "StartEvent" || name == "StopEvent") return;
  nb::object own_dict = nb::borrow(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
  PyObject* own_init = PyDict_GetItemString(own_dict.ptr(), "__init__");  // borrowed
  nb::object user_init;
  if (own_init) {
    user_init = nb::borrow(own_init);
    if (PyObject_SetAttrString(cls.ptr(), kUserInitAttr, own_init) < 0) throw nb::python_error();
  } else {
    user_init = nb::getattr(cls, kUserInitAttr, nb::none());
  }
  nb::object init;
  try {
    init = make_subclass_init(name, user_init);
  } catch (nb::python_error&) {
    init = nb::object();
  }
  if (!init.is_valid()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Failed to generate __init__ for Event subclass");
    throw nb::python_error();
  }
  if (PyObject_SetAttrString(cls.ptr(), "__init__", init.ptr()) < 0) throw nb::python_error();
}

// `Event(event_type=None, **data)`, for the class and for classes deriving from it: the name comes by position
// or by keyword, every other keyword is data. A data member may have any name, also "cls" or "self", which a
// bound `__new__` would take for its own parameter.
PyObject* event_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  static PyObject* event_type_key = nullptr;  // made once (interpreter lock held), kept for the process
  if (!event_type_key && !(event_type_key = PyUnicode_InternFromString("event_type"))) return nullptr;
  if (n > 1) {
    PyErr_Format(PyExc_TypeError, "Event.__new__() takes from 1 to 2 positional arguments but %zd were given", n + 1);
    return nullptr;
  }
  PyObject* keyed = kwargs ? PyDict_GetItemWithError(kwargs, event_type_key) : nullptr;  // borrowed
  if (!keyed && PyErr_Occurred()) return nullptr;
  if (keyed && n == 1) {
    PyErr_SetString(PyExc_TypeError, "Event.__new__() got multiple values for argument 'event_type'");
    return nullptr;
  }
  return slot_call([&]() -> PyObject* {
    nb::handle event_type = n == 1 ? nb::handle(PyTuple_GET_ITEM(args, 0)) : keyed ? nb::handle(keyed) : nb::none();
    std::string name = arg_opt_text(event_type, "Event", "event_type").value_or("");
    nb::kwargs kw;
    if (kwargs) {
      kw = nb::steal<nb::kwargs>(PyDict_Copy(kwargs));
      if (keyed && PyDict_DelItem(kw.ptr(), event_type_key) < 0) throw nb::python_error();
    }
    return alloc_event<PyEvent>(nb::handle(reinterpret_cast<PyObject*>(type)), new_record(std::move(name), kw))
        .release()
        .ptr();
  });
}

// Event's `__init__` does nothing: everything is set by `__new__`.
int event_type_init(PyObject*, PyObject*, PyObject*) { return 0; }

// Whether one of the keyword names of a call is "event_type".
bool names_event_type(PyObject* kwnames) {
  const Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (name == g_event_type_name) return true;
    if (PyUnicode_GET_LENGTH(name) == 10 && PyUnicode_Compare(name, g_event_type_name) == 0) return true;
  }
  return false;
}

// The call of a type through its metatype, with the arguments packed into a tuple and a dict.
PyObject* call_through_type(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  PyObject* tuple = PyTuple_New(n);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  PyObject* kwargs = nullptr;
  const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nk > 0) {
    kwargs = _PyDict_NewPresized(nk);
    for (Py_ssize_t i = 0; kwargs && i < nk; ++i) {
      if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[n + i]) < 0) Py_CLEAR(kwargs);
    }
    if (!kwargs) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  PyObject* made = Py_TYPE(type)->tp_call(type, tuple, kwargs);
  Py_DECREF(tuple);
  Py_XDECREF(kwargs);
  return made;
}

// `Event(...)` called directly: the common form, `Event(name, **data)` or `Event(**data)`, makes the event from
// the call's arguments as they stand (no argument tuple, no keyword dict, no lookup of `__new__` and
// `__init__`); every other call goes through the metatype as before. Classes deriving from Event never come
// here: their metatype clears this entry when it makes them.
PyObject* event_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* type = reinterpret_cast<PyTypeObject*>(callable);
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (type != g_event_type || n > 1 || type->tp_new != &event_type_new || type->tp_init != &event_type_init ||
      names_event_type(kwnames))
    return call_through_type(callable, args, nargsf, kwnames);
  return slot_call([&]() -> PyObject* {
    // The record is made in its object's place (no record moved into it); a failure drops the object.
    nb::object obj = g_unlisted_type == type ? alloc_unlisted_event(PyEventRecord{})
                                             : alloc_event<PyEvent>(nb::handle(callable), PyEventRecord{});
    PyEventRecord& rec = event_cpp(obj)->rec.unchecked();  // nothing else can reach the new object yet
    if (n == 1) read_event_name(nb::handle(args[0]), rec.event_type);
    Json data;
    bool unmarked = false;
    if (!py_kwargs_to_json(args + n, kwnames, data, &unmarked)) throw nb::python_error();
    rec.set_json(std::move(data));
    if (!unmarked && json_has_session_marker(rec.json())) {
      rec.registry = current_session_registry();
    } else {
      rec.unmarked = true;
    }
    return obj.release().ptr();
  });
}

// Gives the Event class a metatype of its own, a subclass of the binding library's that adds nothing but lets
// calls of its instances use their vectorcall entry (the library's metatype does not on this Python version,
// so a call would build an argument tuple and a keyword dict first). Classes made from this metatype (Python
// classes deriving from Event) have no such entry and are called as before.
void give_event_vectorcall(PyTypeObject* type) {
  PyTypeObject* meta = Py_TYPE(type);
  nb::object name = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(meta)), "__name__");
  nb::dict ns;
  ns["__slots__"] = nb::tuple();
  ns["__module__"] = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(meta)), "__module__");
  // The library's metatype is not meant to be derived from: it allows it only while the subclass is made.
  const unsigned long flags = meta->tp_flags;
  meta->tp_flags |= Py_TPFLAGS_BASETYPE;
  nb::object own = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(Py_TYPE(meta)), "O(O)O", name.ptr(),
                                                   reinterpret_cast<PyObject*>(meta), ns.ptr()));
  meta->tp_flags = flags;
  if (!own.is_valid()) throw nb::python_error();
  auto* own_meta = reinterpret_cast<PyTypeObject*>(own.ptr());
  if (own_meta->tp_basicsize != meta->tp_basicsize || own_meta->tp_vectorcall_offset == 0 ||
      own_meta->tp_call != meta->tp_call)
    return;  // another layout than expected: keep the library's metatype and its usual calls
  own_meta->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
  type->tp_vectorcall = &event_vectorcall;
  Py_SET_TYPE(reinterpret_cast<PyObject*>(type), own_meta);
  own.release();  // the class's reference to its metatype
  Py_DECREF(reinterpret_cast<PyObject*>(meta));
}

void define_event(nb_class_t<PyEvent>& cls) {
  cls.def_static(
      "__new__",
      [](nb::handle type, nb::handle event_type, nb::kwargs kw) {
        std::string name = arg_opt_text(event_type, "Event", "event_type").value_or("");
        return alloc_event<PyEvent>(type, new_record(std::move(name), kw));
      },
      nb::arg("cls"), nb::arg("event_type") = nb::none(), nb::arg("kwargs"));
  cls.def("__init__", [](nb::handle, nb::args, nb::kwargs) {}, nb::arg("args"), nb::arg("kwargs"));
  cls.def_prop_rw(
      "event_type", [](const PyEvent& self) { return self.rec.borrow()->event_type; },
      [](PyEvent& self, nb::handle value) {
        std::string text = arg_text(value, "event_type", "value");
        self.rec.borrow_mut()->event_type = std::move(text);
      },
      nb::arg("value").none(), "The event type name by which the engine routes the event.");
  cls.def(
      "to_dict", [](const PyEvent& self) { return record_to_dict(*self.rec.borrow()); },
      DROVIK_DOC("to_dict($self)", "Convert the event data to a Python dict."));
  cls.def("__repr__", [](const PyEvent& self) { return event_repr(*self.rec.borrow()); });
  cls.def("__str__", [](const PyEvent& self) { return event_repr(*self.rec.borrow()); });

  nb::object hook = nb::cpp_function([](nb::handle sub, nb::kwargs) { init_event_subclass(sub); },
                                     nb::name("__init_subclass__"), nb::arg("cls"), nb::arg("_kwargs"));
  nb::object cm = nb::steal(PyClassMethod_New(hook.ptr()));
  if (!cm.is_valid() || PyObject_SetAttrString(cls.ptr(), "__init_subclass__", cm.ptr()) < 0)
    throw nb::python_error();

  // `Event(...)` itself goes straight to the constructor below instead of looking up and calling `__new__` and
  // the empty `__init__` through the type's dictionary; classes deriving from Event keep the usual path.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  g_event_type = type;
  g_event_type_name = PyUnicode_InternFromString("event_type");  // kept for the process
  if (!g_event_type_name) throw nb::python_error();
  if (PyObject* prop = PyDict_GetItemWithError(type->tp_dict, g_event_type_name)) {
    g_event_type_getter = PyObject_GetAttrString(prop, "fget");  // kept for the process
    if (!g_event_type_getter) throw nb::python_error();
  } else if (PyErr_Occurred()) {
    throw nb::python_error();
  }
  type->tp_new = &event_type_new;
  type->tp_init = &event_type_init;
  // Objects of the class itself are made outside the library's instance table (see alloc_unlisted_event): only
  // for the layout that the header above describes, a class without the collector or weak references.
  if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC) && type->tp_weaklistoffset == 0 && type->tp_dictoffset == 0 &&
      type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(InstHeader) + sizeof(PyEvent)) && type->tp_dealloc) {
    g_listed_dealloc = type->tp_dealloc;
    type->tp_dealloc = &event_dealloc;
    g_unlisted_type = type;
  }
  PyType_Modified(type);
  give_event_vectorcall(type);
}

const PyType_Slot kEventSlots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(&event_getattro)},
    {0, nullptr},
};

constexpr ClassDef<PyEvent> kEventsEventDef{
    .doc = DROVIK_DOC("Event(event_type=None, **kwargs)",
                      "A workflow event: a type name and named values.\n\n"
                      "The keyword arguments become the event's data; each can be read back as an attribute.\n"
                      "Subclasses take their class name as their event type."),
    .subclassable = true,
    .define = &define_event,
    .slots = kEventSlots,
};
DROVIK_PY_CLASS(PyEvent, kEventsEventDef);

// `StartEvent(**data)` and `StopEvent(**data)`: every keyword is data, whatever its name.
template <class T>
PyObject* fixed_event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", type->tp_name);
    return nullptr;
  }
  return slot_call([&]() -> PyObject* {
    std::string_view type_name = std::is_same_v<T, PyStartEvent> ? core::START_EVENT_TYPE : core::STOP_EVENT_TYPE;
    nb::kwargs kw = kwargs ? nb::borrow<nb::kwargs>(kwargs) : nb::kwargs();
    return alloc_event<T>(nb::handle(reinterpret_cast<PyObject*>(type)), new_record(std::string(type_name), kw))
        .release()
        .ptr();
  });
}

template <class T>
void define_fixed_event(nb_class_t<T>& cls, std::string_view type_name) {
  cls.def_static(
      "__new__",
      [type_name](nb::handle type, nb::kwargs kw) {
        return alloc_event<T>(type, new_record(std::string(type_name), kw));
      },
      nb::arg("cls"), nb::arg("kwargs"));
  cls.def("__init__", [](nb::handle, nb::kwargs) {}, nb::arg("kwargs"));
  // Calls of the class take the slots, which name no parameter of their own.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_new = &fixed_event_new<T>;
  type->tp_init = &event_type_init;
  PyType_Modified(type);
}

void define_start_event(nb_class_t<PyStartEvent>& cls) { define_fixed_event<PyStartEvent>(cls, core::START_EVENT_TYPE); }
void define_stop_event(nb_class_t<PyStopEvent>& cls) { define_fixed_event<PyStopEvent>(cls, core::STOP_EVENT_TYPE); }

constexpr ClassDef<PyStartEvent> kStartEventDef{
    .doc = DROVIK_DOC("StartEvent(**kwargs)", "The event that starts a run; its data are the run's start values."),
    .define = &define_start_event,
};
DROVIK_PY_CLASS(PyStartEvent, kStartEventDef);

constexpr ClassDef<PyStopEvent> kStopEventDef{
    .doc = DROVIK_DOC("StopEvent(**kwargs)", "The event that ends a run; pass its value as `StopEvent(result=...)`."),
    .define = &define_stop_event,
};
DROVIK_PY_CLASS(PyStopEvent, kStopEventDef);

// ---- DynamicEvent ---------------------------------------------------------------------------------------

// `DynamicEvent(event_type, **data)`: the name comes by position or by keyword, every other keyword is data,
// also "self" or "cls", which the bound `__init__` would take for its own parameter.
int dynamic_event_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n > 1) {
    PyErr_Format(PyExc_TypeError, "DynamicEvent.__init__() takes from 1 to 2 positional arguments but %zd were given",
                 n + 1);
    return -1;
  }
  static PyObject* event_type_key = nullptr;  // made once (interpreter lock held), kept for the process
  if (!event_type_key && !(event_type_key = PyUnicode_InternFromString("event_type"))) return -1;
  PyObject* keyed = kwargs ? PyDict_GetItemWithError(kwargs, event_type_key) : nullptr;  // borrowed
  if (!keyed && PyErr_Occurred()) return -1;
  if (keyed && n == 1) {
    PyErr_SetString(PyExc_TypeError, "DynamicEvent.__init__() got multiple values for argument 'event_type'");
    return -1;
  }
  if (!keyed && n == 0) {
    PyErr_SetString(PyExc_TypeError, "DynamicEvent.__init__() missing 1 required positional argument: 'event_type'");
    return -1;
  }
  if (nb::inst_ready(nb::handle(self))) {
    PyErr_SetString(PyExc_TypeError, "DynamicEvent.__init__() called on an event that is already initialised");
    return -1;
  }
  PyObject* made = slot_call([&]() -> PyObject* {
    std::string name = arg_text(n == 1 ? nb::handle(PyTuple_GET_ITEM(args, 0)) : nb::handle(keyed), "DynamicEvent",
                                "event_type");
    nb::kwargs kw;
    if (kwargs) {
      kw = nb::steal<nb::kwargs>(PyDict_Copy(kwargs));
      if (!kw.is_valid() || (keyed && PyDict_DelItem(kw.ptr(), event_type_key) < 0)) throw nb::python_error();
    }
    new (nb::inst_ptr<PyDynamicEvent>(nb::handle(self))) PyDynamicEvent{new_record(std::move(name), kw)};
    nb::inst_mark_ready(nb::handle(self));
    return Py_NewRef(Py_None);
  });
  if (!made) return -1;
  Py_DECREF(made);
  return 0;
}

void define_dynamic_event(nb_class_t<PyDynamicEvent>& cls) {
  cls.def(
      "__init__",
      [](PyDynamicEvent* self, nb::handle event_type, nb::kwargs kw) {
        std::string name = arg_text(event_type, "DynamicEvent", "event_type");
        new (self) PyDynamicEvent{new_record(std::move(name), kw)};
      },
      nb::arg("event_type"), nb::arg("kwargs"));
  // Calls of the class take the slot, which names no parameter of its own; the class is not subclassable, so no
  // `__init__` of a derived class is passed by.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_init = &dynamic_event_init;
  type->tp_vectorcall = nullptr;
  PyType_Modified(type);
  cls.def_prop_ro("event_type", [](const PyDynamicEvent& self) { return self.rec.event_type; },
                  "The event type name.");
  cls.def(
      "to_dict", [](const PyDynamicEvent& self) { return record_to_dict(self.rec); },
      DROVIK_DOC("to_dict($self)", "Convert the event data to a Python dict."));
  cls.def("__repr__", [](const PyDynamicEvent& self) {
    return "DynamicEvent('" + self.rec.event_type + "', " + events_compact(self.rec.json()) + ")";
  });
}

constexpr ClassDef<PyDynamicEvent> kDynamicEventDef{
    .doc = DROVIK_DOC("DynamicEvent(event_type, **kwargs)", "An event with a type name chosen at run time."),
    .define = &define_dynamic_event,
};
DROVIK_PY_CLASS(PyDynamicEvent, kDynamicEventDef);

// ---- EventEnvelope --------------------------------------------------------------------------------------

void define_event_envelope(nb_class_t<PyEventEnvelope>& cls) {
  cls.def(
      "__init__",
      [](PyEventEnvelope* self, nb::handle event, nb::handle source_step) {
        auto rec = event_record_of(event);
        if (!rec) arg_type_error("EventEnvelope", "event", "Event", event);
        auto step = arg_opt_text(source_step, "EventEnvelope", "source_step");
        new (self) PyEventEnvelope{std::move(*rec), std::move(step)};
      },
      nb::arg("event"), nb::arg("source_step") = nb::none());
  cls.def_prop_ro("event", [](const PyEventEnvelope& self) { return make_event_object(self.rec); },
                  "A new Event holding a copy of the wrapped event.");
  cls.def_prop_ro("event_type", [](const PyEventEnvelope& self) { return self.rec.event_type; },
                  "The wrapped event's type name.");
  cls.def_prop_ro("source_step", [](const PyEventEnvelope& self) { return self.source_step; },
                  "The name of the step that produced the event, or None.");
  cls.def("__repr__", [](const PyEventEnvelope& self) {
    std::string step = self.source_step ? "Some(" + core::debug_quote(*self.source_step) + ")" : "None";
    return "EventEnvelope(event_type='" + self.rec.event_type + "', source_step=" + step + ")";
  });
}

constexpr ClassDef<PyEventEnvelope> kEventEnvelopeDef{
    .doc = DROVIK_DOC("EventEnvelope(event, source_step=None)",
                      "An event together with the name of the step that produced it."),
    .define = &define_event_envelope,
};
DROVIK_PY_CLASS(PyEventEnvelope, kEventEnvelopeDef);

// ---- human input ----------------------------------------------------------------------------------------

}  // namespace

std::string event_form_hint(nb::handle obj) {
  if (is_instance<PyInputRequestEvent>(obj))
    return "; a step asks for input with Event(\"drovik::InputRequestEvent\", request_id=..., prompt=...), and the "
           "step that takes the answer accepts \"drovik::InputResponseEvent\"";
  if (is_instance<PyInputResponseEvent>(obj))
    return "; an answer is Event(\"drovik::InputResponseEvent\", request_id=..., response=...), or "
           "WorkflowHandler.respond_to_input(request_id, response) from outside the run";
  if (is_instance<PyEventEnvelope>(obj)) return "; use the envelope's .event";
  if (is_instance<PyDynamicEvent>(obj)) return "; use Event(event_type, **data)";
  // Any other class of the module (UsageEvent, ProgressEvent, ...) is a record that no step returns.
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__module__");
  const bool ours = module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "drovik") == 0;
  Py_XDECREF(module);
  PyErr_Clear();
  if (!ours) return {};
  return std::string("; a '") + _PyType_Name(Py_TYPE(obj.ptr())) +
         "' is a record of this module, not an event: send its data in an Event(\"<type name>\", ...)";
}

namespace {

void define_input_request(nb_class_t<PyInputRequestEvent>& cls) {
  cls.def(
      "__init__",
      [](PyInputRequestEvent* self, nb::handle request_id, nb::handle prompt, nb::handle metadata) {
        std::string id = arg_text(request_id, "InputRequestEvent", "request_id");
        std::string text = arg_opt_text(prompt, "InputRequestEvent", "prompt").value_or("");
        Json meta = nullptr;
        if (!metadata.is_none()) {
          if (!PyDict_Check(metadata.ptr())) arg_type_error("InputRequestEvent", "metadata", "dict or None", metadata);
          meta = py_dict_to_json(metadata);
        }
        new (self) PyInputRequestEvent{std::move(id), std::move(text), std::move(meta)};
      },
      nb::arg("request_id"), nb::arg("prompt") = nb::none(), nb::arg("metadata") = nb::none());
  cls.def_prop_rw(
      "request_id", [](const PyInputRequestEvent& self) { return self.request_id; },
      [](PyInputRequestEvent& self, nb::handle v) { self.request_id = arg_text(v, "request_id", "value"); },
      nb::arg("value").none(), "The id that the response must carry.");
  cls.def_prop_rw(
      "prompt", [](const PyInputRequestEvent& self) { return self.prompt; },
      [](PyInputRequestEvent& self, nb::handle v) { self.prompt = arg_text(v, "prompt", "value"); },
      nb::arg("value").none(), "The text shown to the person asked.");
  cls.def_prop_ro("metadata", [](const PyInputRequestEvent& self) { return json_to_py_object(self.metadata); },
                  "Extra values of the request (a dict), or None.");
  cls.def("__repr__", [](const PyInputRequestEvent& self) {
    return "InputRequestEvent(request_id='" + self.request_id + "', prompt='" + self.prompt +
           "', metadata=" + events_compact(self.metadata) + ")";
  });
}

constexpr ClassDef<PyInputRequestEvent> kInputRequestDef{
    .doc = DROVIK_DOC("InputRequestEvent(request_id, prompt=None, metadata=None)",
                      "A request for human input.\n\nTriggers auto-pause. This class is the request as a record, "
                      "for code that reads requests; it is not an Event, so a step does not return or send it. "
                      "A step asks for input by returning (or sending with ctx.send_event) "
                      "Event(\"drovik::InputRequestEvent\", request_id=..., prompt=...): the run pauses until "
                      "WorkflowHandler.respond_to_input(request_id, response) answers. The step that takes the "
                      "answer names it by its type, @step(accepts=[\"drovik::InputResponseEvent\"]), and reads "
                      "ev.request_id and ev.response."),
    .define = &define_input_request,
};
DROVIK_PY_CLASS(PyInputRequestEvent, kInputRequestDef);

void define_input_response(nb_class_t<PyInputResponseEvent>& cls) {
  cls.def(
      "__init__",
      [](PyInputResponseEvent* self, nb::handle request_id, nb::handle response) {
        std::string id = arg_text(request_id, "InputResponseEvent", "request_id");
        Json value = py_to_json(response);
        new (self) PyInputResponseEvent{std::move(id), std::move(value)};
      },
      nb::arg("request_id"), nb::arg("response").none());
  cls.def_prop_rw(
      "request_id", [](const PyInputResponseEvent& self) { return self.request_id; },
      [](PyInputResponseEvent& self, nb::handle v) { self.request_id = arg_text(v, "request_id", "value"); },
      nb::arg("value").none(), "The id of the request answered.");
  cls.def_prop_ro("response", [](const PyInputResponseEvent& self) { return json_to_py_object(self.response); },
                  "The answer.");
  cls.def("__repr__", [](const PyInputResponseEvent& self) {
    return "InputResponseEvent(request_id='" + self.request_id + "', response=" + events_compact(self.response) + ")";
  });
}

constexpr ClassDef<PyInputResponseEvent> kInputResponseDef{
    .doc = DROVIK_DOC("InputResponseEvent(request_id, response)", "The answer to a request for human input."),
    .define = &define_input_response,
};
DROVIK_PY_CLASS(PyInputResponseEvent, kInputResponseDef);

// ---- Modality -------------------------------------------------------------------------------------------

nb::object modality_eq(nb::handle a, nb::handle b) {
  if (!is_instance<PyModality>(a) || !is_instance<PyModality>(b)) return nb::borrow(Py_NotImplemented);
  return nb::bool_(*nb::inst_ptr<PyModality>(a) == *nb::inst_ptr<PyModality>(b));
}

nb::object modality_ne(nb::handle a, nb::handle b) {
  if (!is_instance<PyModality>(a)) return nb::borrow(Py_NotImplemented);
  nb::object eq = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  if (!eq.is_valid()) throw nb::python_error();
  int truth = PyObject_IsTrue(eq.ptr());
  if (truth < 0) throw nb::python_error();
  return nb::bool_(!truth);
}

std::string modality_debug(const PyModality& m) {
  if (m.kind == ModalityKind::Custom) return "Custom(" + core::debug_quote(m.label) + ")";
  return modality_kind_name(m.kind);
}

template <ModalityKind K>
PyModality fixed_modality() {
  return PyModality{K, {}};
}

void define_modality(nb_class_t<PyModality>& cls) {
  cls.def(nb::init<>(), DROVIK_DOC("__init__($self)", "Default construct as `Modality.Llm`."));
  cls.def_static("llm", &fixed_modality<ModalityKind::Llm>,
                 DROVIK_DOC("llm()", "LLM completion / chat / structured-output call."));
  cls.def_static("embedding", &fixed_modality<ModalityKind::Embedding>, DROVIK_DOC("embedding()", "Embedding call."));
  cls.def_static("image_gen", &fixed_modality<ModalityKind::ImageGen>,
                 DROVIK_DOC("image_gen()", "Image-generation call."));
  cls.def_static("audio_tts", &fixed_modality<ModalityKind::AudioTts>,
                 DROVIK_DOC("audio_tts()", "Text-to-speech call."));
  cls.def_static("audio_stt", &fixed_modality<ModalityKind::AudioStt>,
                 DROVIK_DOC("audio_stt()", "Speech-to-text call."));
  cls.def_static("video", &fixed_modality<ModalityKind::Video>, DROVIK_DOC("video()", "Video-generation call."));
  cls.def_static("three_d", &fixed_modality<ModalityKind::ThreeD>,
                 DROVIK_DOC("three_d()", "3D-asset generation call."));
  cls.def_static("background_removal", &fixed_modality<ModalityKind::BackgroundRemoval>,
                 DROVIK_DOC("background_removal()", "Background-removal call."));
  cls.def_static(
      "custom",
      [](nb::handle label) { return PyModality{ModalityKind::Custom, arg_text(label, "custom", "label")}; },
      nb::arg("label").none(), DROVIK_DOC("custom(label)", "User-defined modality with a free-form label."));
  cls.def_prop_ro("kind", [](const PyModality& m) { return modality_kind_name(m.kind); }, "The variant's name.");
  cls.def_prop_ro(
      "custom_label",
      [](const PyModality& m) -> std::optional<std::string> {
        if (m.kind != ModalityKind::Custom) return std::nullopt;
        return m.label;
      },
      "The label of a custom modality, None otherwise.");
  cls.def(
      "is_custom", [](const PyModality& m) { return m.kind == ModalityKind::Custom; },
      DROVIK_DOC("is_custom($self)", "Whether this is a custom modality."));
  cls.def("__repr__", [](const PyModality& m) { return "Modality." + modality_debug(m); });
  cls.def("__eq__", &modality_eq, nb::arg("other").none());
  cls.def("__ne__", &modality_ne, nb::arg("other").none());
}

constexpr ClassDef<PyModality> kModalityDef{
    .doc = DROVIK_DOC("Modality()", "The kind of provider call that produced a usage record."),
    .define = &define_modality,
    .stub_eq = true,
};
DROVIK_PY_CLASS(PyModality, kModalityDef);

// ---- UsageEvent -----------------------------------------------------------------------------------------

void define_usage_event(nb_class_t<PyUsageEvent>& cls) {
  constexpr const char* fn = "UsageEvent";
  cls.def(
      "__init__",
      [](PyUsageEvent* self, nb::handle provider, nb::handle model, nb::handle modality, nb::handle prompt_tokens,
         nb::handle completion_tokens, nb::handle total_tokens, nb::handle reasoning_tokens,
         nb::handle cached_input_tokens, nb::handle audio_input_tokens, nb::handle audio_output_tokens,
         nb::handle image_count, nb::handle audio_seconds, nb::handle video_seconds, nb::handle cost_usd,
         nb::handle latency_ms, nb::handle run_id) {
        PyUsageEvent ev;
        ev.provider = arg_text(provider, fn, "provider");
        ev.model = arg_text(model, fn, "model");
        if (!modality.is_none()) {
          if (!is_instance<PyModality>(modality)) arg_type_error(fn, "modality", "Modality or None", modality);
          ev.modality = *nb::inst_ptr<PyModality>(modality);
        }
        ev.prompt_tokens = arg_u32(prompt_tokens, fn, "prompt_tokens");
        ev.completion_tokens = arg_u32(completion_tokens, fn, "completion_tokens");
        ev.total_tokens = arg_u32(total_tokens, fn, "total_tokens");
        ev.reasoning_tokens = arg_u32(reasoning_tokens, fn, "reasoning_tokens");
        ev.cached_input_tokens = arg_u32(cached_input_tokens, fn, "cached_input_tokens");
        ev.audio_input_tokens = arg_u32(audio_input_tokens, fn, "audio_input_tokens");
        ev.audio_output_tokens = arg_u32(audio_output_tokens, fn, "audio_output_tokens");
        ev.image_count = arg_u32(image_count, fn, "image_count");
        ev.audio_seconds = arg_f64(audio_seconds, fn, "audio_seconds");
        ev.video_seconds = arg_f64(video_seconds, fn, "video_seconds");
        if (!cost_usd.is_none()) ev.cost_usd = arg_f64(cost_usd, fn, "cost_usd");
        ev.latency_ms = arg_unsigned(latency_ms, fn, "latency_ms", UINT64_MAX, "64");
        ev.run_id = arg_run_id(run_id, fn);
        new (self) PyUsageEvent(std::move(ev));
      },
      nb::kw_only(), nb::arg("provider"), nb::arg("model"), nb::arg("modality") = nb::none(),
      nb::arg("prompt_tokens") = 0, nb::arg("completion_tokens") = 0, nb::arg("total_tokens") = 0,
      nb::arg("reasoning_tokens") = 0, nb::arg("cached_input_tokens") = 0, nb::arg("audio_input_tokens") = 0,
      nb::arg("audio_output_tokens") = 0, nb::arg("image_count") = 0, nb::arg("audio_seconds") = 0.0,
      nb::arg("video_seconds") = 0.0, nb::arg("cost_usd") = nb::none(), nb::arg("latency_ms") = 0,
      nb::arg("run_id") = nb::none());
  cls.def_prop_ro("provider", [](const PyUsageEvent& e) { return e.provider; }, "The provider's name.");
  cls.def_prop_ro("model", [](const PyUsageEvent& e) { return e.model; }, "The model's name.");
  cls.def_prop_ro("modality", [](const PyUsageEvent& e) { return e.modality; }, "The kind of call.");
#define DROVIK_USAGE_FIELD(F, DOC) cls.def_prop_ro(#F, [](const PyUsageEvent& e) { return e.F; }, DOC)
  DROVIK_USAGE_FIELD(prompt_tokens, "Input tokens.");
  DROVIK_USAGE_FIELD(completion_tokens, "Output tokens.");
  DROVIK_USAGE_FIELD(total_tokens, "Total tokens.");
  DROVIK_USAGE_FIELD(reasoning_tokens, "Reasoning tokens.");
  DROVIK_USAGE_FIELD(cached_input_tokens, "Input tokens served from the provider's cache.");
  DROVIK_USAGE_FIELD(audio_input_tokens, "Audio input tokens.");
  DROVIK_USAGE_FIELD(audio_output_tokens, "Audio output tokens.");
  DROVIK_USAGE_FIELD(image_count, "Images produced or read.");
  DROVIK_USAGE_FIELD(audio_seconds, "Seconds of audio.");
  DROVIK_USAGE_FIELD(video_seconds, "Seconds of video.");
  DROVIK_USAGE_FIELD(cost_usd, "The cost in US dollars, or None.");
  DROVIK_USAGE_FIELD(latency_ms, "The call's latency in milliseconds.");
#undef DROVIK_USAGE_FIELD
  cls.def_prop_ro("run_id", [](const PyUsageEvent& e) { return e.run_id.to_string(); },
                  "The run identifier as an RFC-4122 UUID string.");
  cls.def("__repr__", [](const PyUsageEvent& e) {
    std::string cost = e.cost_usd ? "Some(" + debug_f64(*e.cost_usd) + ")" : "None";
    return "UsageEvent(provider=" + core::debug_quote(e.provider) + ", model=" + core::debug_quote(e.model) +
           ", modality=" + modality_debug(e.modality) + ", total_tokens=" + std::to_string(e.total_tokens) +
           ", cost_usd=" + cost + ")";
  });
}

constexpr ClassDef<PyUsageEvent> kUsageEventDef{
    .doc = DROVIK_DOC("UsageEvent(*, provider, model, modality=None, prompt_tokens=0, completion_tokens=0, "
                      "total_tokens=0, reasoning_tokens=0, cached_input_tokens=0, audio_input_tokens=0, "
                      "audio_output_tokens=0, image_count=0, audio_seconds=0.0, video_seconds=0.0, "
                      "cost_usd=None, latency_ms=0, run_id=None)",
                      "The usage of one provider call: tokens, media amounts, cost and latency.\n\n"
                      "`Pipeline` and `WorkflowHandler` sum these events into `usage_total` and `cost_total_usd`."),
    .define = &define_usage_event,
};
DROVIK_PY_CLASS(PyUsageEvent, kUsageEventDef);

// The constructor as the stub shows it (the modality parameter is typed as an optional Modality).
constexpr StubTypeFn kModalityStub = &stub_class_type<PyModality>;
constexpr ParameterStub kUsageEventParams[] = {
    {"provider", ParamKind::KeywordOnly, stub_str},
    {"model", ParamKind::KeywordOnly, stub_str},
    {"modality", ParamKind::KeywordOnly, &stub_optional<kModalityStub>, &stub_default_none},
    {"prompt_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"completion_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"total_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"reasoning_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"cached_input_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"audio_input_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"audio_output_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"image_count", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"audio_seconds", ParamKind::KeywordOnly, stub_float, &stub_default_float<0.0>},
    {"video_seconds", ParamKind::KeywordOnly, stub_float, &stub_default_float<0.0>},
    {"cost_usd", ParamKind::KeywordOnly, &stub_optional<stub_float>, &stub_default_none},
    {"latency_ms", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"run_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
};
constexpr MethodStub kUsageEventMethods[] = {
    {"__new__", kUsageEventParams, nullptr, "", MethodKind::Constructor},
};
DROVIK_STUB_METHOD_BLOCK(PyUsageEvent, .methods = kUsageEventMethods);

// ---- ProgressEvent and ProgressSnapshot -----------------------------------------------------------------

void define_progress_event(nb_class_t<PyProgressEvent>& cls) {
  constexpr const char* fn = "ProgressEvent";
  cls.def(
      "__init__",
      [](PyProgressEvent* self, nb::handle kind, nb::handle current, nb::handle total, nb::handle percent,
         nb::handle label, nb::handle run_id) {
        auto k = enum_index<ProgressKindEnum>(kind);
        if (!k) arg_type_error(fn, "kind", "ProgressKind", kind);
        core::ProgressEvent ev;
        ev.kind = static_cast<core::ProgressKind>(*k);
        ev.current = arg_u32(current, fn, "current");
        if (!total.is_none()) ev.total = arg_u32(total, fn, "total");
        if (!percent.is_none()) ev.percent = static_cast<float>(arg_f64(percent, fn, "percent"));
        ev.label = arg_text(label, fn, "label");
        ev.run_id = arg_run_id(run_id, fn);
        new (self) PyProgressEvent{std::move(ev)};
      },
      nb::kw_only(), nb::arg("kind"), nb::arg("current"), nb::arg("total") = nb::none(),
      nb::arg("percent") = nb::none(), nb::arg("label"), nb::arg("run_id") = nb::none());
  cls.def_prop_ro(
      "kind", [](const PyProgressEvent& e) { return enum_member<ProgressKindEnum>(static_cast<std::uint8_t>(e.ev.kind)); },
      "The level the event reports on.");
  cls.def_prop_ro("current", [](const PyProgressEvent& e) { return e.ev.current; }, "The current count.");
  cls.def_prop_ro("total", [](const PyProgressEvent& e) { return e.ev.total; }, "The total count, or None.");
  cls.def_prop_ro(
      "percent",
      [](const PyProgressEvent& e) -> std::optional<double> {
        if (!e.ev.percent) return std::nullopt;
        return static_cast<double>(*e.ev.percent);
      },
      "The percentage, or None.");
  cls.def_prop_ro("label", [](const PyProgressEvent& e) { return e.ev.label; }, "What is in progress.");
  cls.def_prop_ro("run_id", [](const PyProgressEvent& e) { return e.ev.run_id.to_string(); },
                  "The run identifier as an RFC-4122 UUID string.");
  cls.def("__repr__", [](const PyProgressEvent& e) {
    std::string total = e.ev.total ? "Some(" + std::to_string(*e.ev.total) + ")" : "None";
    return "ProgressEvent(kind=" + std::string(core::progress_kind_name(e.ev.kind)) +
           ", current=" + std::to_string(e.ev.current) + ", total=" + total +
           ", label=" + core::debug_quote(e.ev.label) + ")";
  });
}

constexpr ClassDef<PyProgressEvent> kProgressEventDef{
    .doc = DROVIK_DOC("ProgressEvent(*, kind, current, total=None, percent=None, label, run_id=None)",
                      "How far a pipeline, workflow, sub-workflow or stage has come."),
    .define = &define_progress_event,
};
DROVIK_PY_CLASS(PyProgressEvent, kProgressEventDef);

void define_progress_snapshot(nb_class_t<PyProgressSnapshot>& cls) {
  cls.def_prop_ro("current_stage_index", [](const PyProgressSnapshot& s) { return s.current_stage_index; },
                  "1-based index of the stage executing or just completed; 0 before the first stage starts.");
  cls.def_prop_ro("total_stages", [](const PyProgressSnapshot& s) { return s.total_stages; },
                  "The stages declared on the pipeline.");
  cls.def_prop_ro("percent", [](const PyProgressSnapshot& s) { return static_cast<double>(s.percent); },
                  "Progress from 0.0 to 100.0.");
  cls.def_prop_ro("current_stage_name", [](const PyProgressSnapshot& s) { return s.current_stage_name; },
                  "The name of the current stage, or None.");
  cls.def("__repr__", [](const PyProgressSnapshot& s) {
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.2f", static_cast<double>(s.percent));
    return "ProgressSnapshot(current_stage_index=" + std::to_string(s.current_stage_index) +
           ", total_stages=" + std::to_string(s.total_stages) + ", percent=" + pct + ")";
  });
}

constexpr ClassDef<PyProgressSnapshot> kProgressSnapshotDef{
    .doc = "A best-effort, latch-style snapshot of pipeline progress.\n\n"
           "It is read without taking locks, so its values may briefly be one stage stale.",
    .define = &define_progress_snapshot,
};
DROVIK_PY_CLASS(PyProgressSnapshot, kProgressSnapshotDef);

// ---- StreamChunkEvent and StreamCompleteEvent -----------------------------------------------------------

void define_stream_chunk(nb_class_t<PyStreamChunkEvent>& cls) {
  constexpr const char* fn = "StreamChunkEvent";
  cls.def(
      "__init__",
      [](PyStreamChunkEvent* self, nb::handle delta, nb::handle model, nb::handle finish_reason) {
        PyStreamChunkEvent ev;
        ev.delta = arg_text(delta, fn, "delta");
        ev.model = arg_text(model, fn, "model");
        ev.finish_reason = arg_opt_text(finish_reason, fn, "finish_reason");
        new (self) PyStreamChunkEvent(std::move(ev));
      },
      nb::kw_only(), nb::arg("delta").none(), nb::arg("model").none(), nb::arg("finish_reason").none() = nb::none());
  cls.def_prop_ro("delta", [](const PyStreamChunkEvent& e) { return e.delta; }, "The text of this chunk.");
  cls.def_prop_ro("model", [](const PyStreamChunkEvent& e) { return e.model; }, "The model's name.");
  cls.def_prop_ro("finish_reason", [](const PyStreamChunkEvent& e) { return e.finish_reason; },
                  "Why the response ended (set on the final chunk), or None.");
  cls.def("__repr__", [](const PyStreamChunkEvent& e) {
    return "StreamChunkEvent(model=" + core::debug_quote(e.model) + ", delta=" + core::debug_quote(e.delta) + ")";
  });
}

constexpr MemberStub kStreamChunkGetters[] = {
    {"delta", stub_str, "The text of this chunk."},
    {"model", stub_str, "The model's name."},
    {"finish_reason", &stub_optional<stub_str>, "Why the response ended (set on the final chunk), or None."}};

constexpr ClassDef<PyStreamChunkEvent> kEventsStreamChunkDef{
    .doc = DROVIK_DOC("StreamChunkEvent(*, delta, model, finish_reason=None)",
                      "One piece of a streamed model response."),
    .define = &define_stream_chunk,
    .stub_getters = kStreamChunkGetters,
};
DROVIK_PY_CLASS(PyStreamChunkEvent, kEventsStreamChunkDef);

constexpr ParameterStub kStreamChunkParams[] = {
    {"delta", ParamKind::KeywordOnly, stub_str},
    {"model", ParamKind::KeywordOnly, stub_str},
    {"finish_reason", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr MethodStub kStreamChunkMethods[] = {{"__new__", kStreamChunkParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyStreamChunkEvent, .methods = kStreamChunkMethods);

void define_stream_complete(nb_class_t<PyStreamCompleteEvent>& cls) {
  constexpr const char* fn = "StreamCompleteEvent";
  cls.def(
      "__init__",
      [](PyStreamCompleteEvent* self, nb::handle full_text, nb::handle model, nb::handle usage) {
        PyStreamCompleteEvent ev;
        ev.full_text = arg_text(full_text, fn, "full_text");
        ev.model = arg_text(model, fn, "model");
        if (!usage.is_none()) {
          ev.usage = token_usage_of(usage);
          if (!ev.usage) arg_type_error(fn, "usage", "TokenUsage or None", usage);
        }
        new (self) PyStreamCompleteEvent(std::move(ev));
      },
      nb::kw_only(), nb::arg("full_text").none(), nb::arg("model").none(), nb::arg("usage").none() = nb::none());
  cls.def_prop_ro("full_text", [](const PyStreamCompleteEvent& e) { return e.full_text; },
                  "The whole text of the streamed response.");
  cls.def_prop_ro("model", [](const PyStreamCompleteEvent& e) { return e.model; }, "The model's name.");
  cls.def_prop_ro(
      "usage",
      [](const PyStreamCompleteEvent& e) -> nb::object {
        if (!e.usage) return nb::none();
        return token_usage_object(*e.usage);
      },
      "The response's token usage (a new TokenUsage), or None.");
  cls.def("__repr__", [](const PyStreamCompleteEvent& e) {
    return "StreamCompleteEvent(model=" + core::debug_quote(e.model) +
           ", full_text_len=" + std::to_string(e.full_text.size()) + ")";
  });
}

constexpr StubTypeFn kEventsTokenUsageStub = &stub_class_type<PyTokenUsage>;
constexpr MemberStub kStreamCompleteGetters[] = {
    {"full_text", stub_str, "The whole text of the streamed response."},
    {"model", stub_str, "The model's name."},
    {"usage", &stub_optional<kEventsTokenUsageStub>, "The response's token usage (a new TokenUsage), or None."}};

constexpr ClassDef<PyStreamCompleteEvent> kStreamCompleteDef{
    .doc = DROVIK_DOC("StreamCompleteEvent(*, full_text, model, usage=None)",
                      "The end of a streamed model response: its whole text and usage."),
    .define = &define_stream_complete,
    .stub_getters = kStreamCompleteGetters,
};
DROVIK_PY_CLASS(PyStreamCompleteEvent, kStreamCompleteDef);

constexpr ParameterStub kStreamCompleteParams[] = {
    {"full_text", ParamKind::KeywordOnly, stub_str},
    {"model", ParamKind::KeywordOnly, stub_str},
    {"usage", ParamKind::KeywordOnly, &stub_optional<kEventsTokenUsageStub>, &stub_default_none}};
constexpr MethodStub kStreamCompleteMethods[] = {
    {"__new__", kStreamCompleteParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyStreamCompleteEvent, .methods = kStreamCompleteMethods);

// ---- stub records of the other event classes ---------------------------------------------------------------

constexpr StubTypeFn kProgressKindStub = &stub_class_type<EnumObject<ProgressKindEnum>>;
constexpr StubTypeFn kEventStub = &stub_class_type<PyEvent>;
constexpr StubTypeFn kObjectStub = &stub_text<"builtins.object", "builtins">;
constexpr ParameterStub kKwargsParams[] = {{"kwargs", ParamKind::VarKeyword, stub_any}};
constexpr ParameterStub kAttrNameParams[] = {{"name", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kOtherParams[] = {{"other", ParamKind::PositionalOrKeyword, kObjectStub}};

constexpr ParameterStub kEventsEventParams[] = {
    {"event_type", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none},
    {"kwargs", ParamKind::VarKeyword, stub_any}};
constexpr MemberStub kEventTypeMember[] = {
    {"event_type", stub_str, "The event type name by which the engine routes the event."}};
constexpr MethodStub kEventsEventMethods[] = {
    {"__new__", kEventsEventParams, nullptr, "", MethodKind::Constructor},
    {"to_dict", {}, stub_dict_any, "Convert the event data to a Python dict."},
    {"__getattr__", kAttrNameParams, stub_any, "A value of the event's data."},
};
DROVIK_STUB_METHOD_BLOCK(PyEvent, .getters = kEventTypeMember, .setters = kEventTypeMember, .methods = kEventsEventMethods);

constexpr MethodStub kFixedEventMethods[] = {{"__new__", kKwargsParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyStartEvent, .methods = kFixedEventMethods);
DROVIK_STUB_METHOD_BLOCK(PyStopEvent, .methods = kFixedEventMethods);

constexpr ParameterStub kDynamicEventParams[] = {{"event_type", ParamKind::PositionalOrKeyword, stub_str},
                                                 {"kwargs", ParamKind::VarKeyword, stub_any}};
constexpr MemberStub kDynamicEventGetters[] = {{"event_type", stub_str, "The event type name."}};
constexpr MethodStub kDynamicEventMethods[] = {
    {"__init__", kDynamicEventParams, stub_none, ""},
    {"to_dict", {}, stub_dict_any, "Convert the event data to a Python dict."},
};
DROVIK_STUB_METHOD_BLOCK(PyDynamicEvent, .getters = kDynamicEventGetters, .methods = kDynamicEventMethods);

constexpr ParameterStub kEnvelopeParams[] = {
    {"event", ParamKind::PositionalOrKeyword, kEventStub},
    {"source_step", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none}};
constexpr MemberStub kEnvelopeGetters[] = {
    {"event", kEventStub, "A new Event holding a copy of the wrapped event."},
    {"event_type", stub_str, "The wrapped event's type name."},
    {"source_step", &stub_optional<stub_str>, "The name of the step that produced the event, or None."}};
constexpr MethodStub kEnvelopeMethods[] = {{"__init__", kEnvelopeParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyEventEnvelope, .getters = kEnvelopeGetters, .methods = kEnvelopeMethods);

constexpr ParameterStub kInputRequestParams[] = {
    {"request_id", ParamKind::PositionalOrKeyword, stub_str},
    {"prompt", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none},
    {"metadata", ParamKind::PositionalOrKeyword, &stub_optional<stub_dict_any>, &stub_default_none}};
constexpr MemberStub kInputRequestFields[] = {
    {"request_id", stub_str, "The id that the response must carry."},
    {"prompt", stub_str, "The text shown to the person asked."}};
constexpr MemberStub kInputRequestGetters[] = {
    kInputRequestFields[0], kInputRequestFields[1],
    {"metadata", &stub_optional<stub_dict_any>, "Extra values of the request (a dict), or None."}};
constexpr MethodStub kInputRequestMethods[] = {{"__init__", kInputRequestParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyInputRequestEvent, .getters = kInputRequestGetters, .setters = kInputRequestFields,
                         .methods = kInputRequestMethods);

constexpr ParameterStub kInputResponseParams[] = {{"request_id", ParamKind::PositionalOrKeyword, stub_str},
                                                  {"response", ParamKind::PositionalOrKeyword, stub_any}};
constexpr MemberStub kInputResponseFields[] = {{"request_id", stub_str, "The id of the request answered."}};
constexpr MemberStub kInputResponseGetters[] = {kInputResponseFields[0], {"response", stub_any, "The answer."}};
constexpr MethodStub kInputResponseMethods[] = {{"__init__", kInputResponseParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyInputResponseEvent, .getters = kInputResponseGetters, .setters = kInputResponseFields,
                         .methods = kInputResponseMethods);

constexpr ParameterStub kLabelParams[] = {{"label", ParamKind::PositionalOrKeyword, stub_str}};
constexpr MemberStub kModalityGetters[] = {
    {"kind", stub_str, "The variant's name."},
    {"custom_label", &stub_optional<stub_str>, "The label of a custom modality, None otherwise."}};
constexpr MethodStub kModalityMethods[] = {
    {"__init__", {}, stub_none, "Default construct as `Modality.Llm`."},
    {"llm", {}, kModalityStub, "LLM completion / chat / structured-output call.", MethodKind::Static},
    {"embedding", {}, kModalityStub, "Embedding call.", MethodKind::Static},
    {"image_gen", {}, kModalityStub, "Image-generation call.", MethodKind::Static},
    {"audio_tts", {}, kModalityStub, "Text-to-speech call.", MethodKind::Static},
    {"audio_stt", {}, kModalityStub, "Speech-to-text call.", MethodKind::Static},
    {"video", {}, kModalityStub, "Video-generation call.", MethodKind::Static},
    {"three_d", {}, kModalityStub, "3D-asset generation call.", MethodKind::Static},
    {"background_removal", {}, kModalityStub, "Background-removal call.", MethodKind::Static},
    {"custom", kLabelParams, kModalityStub, "User-defined modality with a free-form label.", MethodKind::Static},
    {"is_custom", {}, stub_bool, "Whether this is a custom modality."},
    {"__ne__", kOtherParams, stub_bool, ""},
};
DROVIK_STUB_METHOD_BLOCK(PyModality, .getters = kModalityGetters, .methods = kModalityMethods);

constexpr MemberStub kUsageEventGetters[] = {
    {"provider", stub_str, "The provider's name."},
    {"model", stub_str, "The model's name."},
    {"modality", kModalityStub, "The kind of call."},
    {"prompt_tokens", stub_int, "Input tokens."},
    {"completion_tokens", stub_int, "Output tokens."},
    {"total_tokens", stub_int, "Total tokens."},
    {"reasoning_tokens", stub_int, "Reasoning tokens."},
    {"cached_input_tokens", stub_int, "Input tokens served from the provider's cache."},
    {"audio_input_tokens", stub_int, "Audio input tokens."},
    {"audio_output_tokens", stub_int, "Audio output tokens."},
    {"image_count", stub_int, "Images produced or read."},
    {"audio_seconds", stub_float, "Seconds of audio."},
    {"video_seconds", stub_float, "Seconds of video."},
    {"cost_usd", &stub_optional<stub_float>, "The cost in US dollars, or None."},
    {"latency_ms", stub_int, "The call's latency in milliseconds."},
    {"run_id", stub_str, "The run identifier as an RFC-4122 UUID string."}};
DROVIK_STUB_METHOD_BLOCK(PyUsageEvent, .getters = kUsageEventGetters);

constexpr ParameterStub kProgressEventParams[] = {
    {"kind", ParamKind::KeywordOnly, kProgressKindStub},
    {"current", ParamKind::KeywordOnly, stub_int},
    {"total", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"percent", ParamKind::KeywordOnly, &stub_optional<stub_float>, &stub_default_none},
    {"label", ParamKind::KeywordOnly, stub_str},
    {"run_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr MemberStub kProgressEventGetters[] = {
    {"kind", kProgressKindStub, "The level the event reports on."},
    {"current", stub_int, "The current count."},
    {"total", &stub_optional<stub_int>, "The total count, or None."},
    {"percent", &stub_optional<stub_float>, "The percentage, or None."},
    {"label", stub_str, "What is in progress."},
    {"run_id", stub_str, "The run identifier as an RFC-4122 UUID string."}};
constexpr MethodStub kProgressEventMethods[] = {{"__init__", kProgressEventParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyProgressEvent, .getters = kProgressEventGetters, .methods = kProgressEventMethods);

constexpr MemberStub kProgressSnapshotGetters[] = {
    {"current_stage_index", stub_int,
     "1-based index of the stage executing or just completed; 0 before the first stage starts."},
    {"total_stages", stub_int, "The stages declared on the pipeline."},
    {"percent", stub_float, "Progress from 0.0 to 100.0."},
    {"current_stage_name", &stub_optional<stub_str>, "The name of the current stage, or None."}};
DROVIK_STUB_METHOD_BLOCK(PyProgressSnapshot, .getters = kProgressSnapshotGetters);

}  // namespace

core::UsageEvent usage_event_to_engine(const PyUsageEvent& ev) {
  core::UsageEvent u;
  u.provider = ev.provider;
  u.model = ev.model;
  u.modality = modality_debug(ev.modality);
  u.prompt_tokens = ev.prompt_tokens;
  u.completion_tokens = ev.completion_tokens;
  u.total_tokens = ev.total_tokens;
  u.reasoning_tokens = ev.reasoning_tokens;
  u.cached_input_tokens = ev.cached_input_tokens;
  u.audio_input_tokens = ev.audio_input_tokens;
  u.audio_output_tokens = ev.audio_output_tokens;
  u.image_count = ev.image_count;
  u.audio_seconds = ev.audio_seconds;
  u.video_seconds = ev.video_seconds;
  u.cost_usd = ev.cost_usd;
  u.latency_ms = ev.latency_ms;
  u.run_id = ev.run_id.to_string();
  return u;
}

// ---- shared helpers -------------------------------------------------------------------------------------

const char* modality_kind_name(ModalityKind k) noexcept {
  switch (k) {
    case ModalityKind::Llm: return "Llm";
    case ModalityKind::Embedding: return "Embedding";
    case ModalityKind::ImageGen: return "ImageGen";
    case ModalityKind::AudioTts: return "AudioTts";
    case ModalityKind::AudioStt: return "AudioStt";
    case ModalityKind::Video: return "Video";
    case ModalityKind::ThreeD: return "ThreeD";
    case ModalityKind::BackgroundRemoval: return "BackgroundRemoval";
    case ModalityKind::Custom: return "Custom";
  }
  return "Custom";
}

nb::object json_to_py_under(const Json& value, const core::SharedRegistry& registry) {
  if (!registry) return json_to_py_object(value);
  // Restores the slot's previous content when it ends, also when the conversion throws. A slot that cannot
  // take the registry (thread teardown, a reader holding it) leaves the current one in place.
  auto scope = core::SessionRegistryScope::install(registry);
  // Also over the context variable of a step reading the record: the record's references live in the registry of
  // the run that made it (a pipeline's, a sub-run's streamed to a step), not in the reader's.
  SessionRegistryOverride own(registry);
  return json_to_py_object(value);
}

namespace {

// event_result_to_py; `owned` is `ev` when the caller hands a dynamic event over (its data is moved), else null.
PyEventRecord event_record(const core::AnyEvent& ev, core::DynamicEvent* owned, const core::SharedRegistry& under) {
  PyEventRecord rec;
  const auto* dyn = ev.as<core::DynamicEvent>();
  rec.event_type = dyn ? dyn->type_name() : std::string(ev.event_type());
  // The member named `key` of the event's JSON form, or null.
  auto member = [&ev](const char* key) -> Json {
    Json form = ev.to_json();
    if (form.is_object()) {
      auto it = form.find(key);
      if (it != form.end()) return std::move(*it);
    }
    return nullptr;
  };
  if (rec.event_type == core::STOP_EVENT_TYPE) {
    Json data = Json::object();
    data["result"] = member("result");
    rec.set_json(std::move(data));
  } else if (rec.event_type == core::START_EVENT_TYPE) {
    rec.set_json(member("data"));
  } else if (dyn) {
    // The common case (every event a Python step makes): its data as it stands, shared, without the JSON form.
    // A const event's own data is copied: others may hold that event and change it.
    if (owned) {
      rec.data = owned->shared_data();
    } else if (dyn->data_if_shared()) {
      rec.data = dyn->data_if_shared();
    } else {
      rec.set_json(dyn->data());
    }
  } else {
    rec.set_json(ev.to_json());
  }
  // Only data holding session references reads the registry back: the current one, with `under` installed in
  // the thread's slot meanwhile when given.
  if (json_has_session_marker(rec.json())) {
    std::optional<core::SessionRegistryScope> scope;
    if (under) {
      auto installed = core::SessionRegistryScope::install(under);
      if (installed) scope.emplace(std::move(*installed));
    }
    rec.registry = current_session_registry();
  }
  return rec;
}

}  // namespace

PyEventRecord event_result_to_py(const core::AnyEvent& ev, const core::SharedRegistry& under) {
  return event_record(ev, nullptr, under);
}

PyEventRecord event_result_to_py(core::BoxedEvent ev, const core::SharedRegistry& under) {
  if (!ev) throw std::logic_error("an empty event box was handed over");
  auto* owned = ev->is<core::DynamicEvent>() ? static_cast<core::DynamicEvent*>(ev.get()) : nullptr;
  return event_record(*ev, owned, under);
}

core::BoxedEvent py_event_to_engine(const PyEventRecord& rec) {
  if (rec.event_type == core::STOP_EVENT_TYPE) {
    const Json& data = rec.json();
    if (data.is_object()) {
      auto it = data.find("result");
      if (it != data.end()) return std::make_unique<core::StopEvent>(*it);
    }
    return std::make_unique<core::StopEvent>(data);
  }
  if (rec.event_type == core::START_EVENT_TYPE) return std::make_unique<core::StartEvent>(rec.json());
  return std::make_unique<core::DynamicEvent>(rec.event_type, rec.shared_json());
}

nb::object make_event_object(PyEventRecord rec) {
  return alloc_event<PyEvent>(nb::handle(reinterpret_cast<PyObject*>(type_object_or_abort<PyEvent>())), std::move(rec));
}

namespace {

void release_twin(void* obj) noexcept { release_later(static_cast<PyObject*>(obj)); }

// Whether event_record shows an engine event made from `rec` (with its name, sharing its data) as `rec` itself:
// data that holds no session marker (so no registry), under a name whose data event_record does not reshape.
bool record_reads_as_itself(const PyEventRecord& rec) {
  return rec.unmarked && !rec.registry && rec.event_type != core::STOP_EVENT_TYPE &&
         rec.event_type != core::START_EVENT_TYPE;
}

}  // namespace

core::DynamicEvent::Pooled pooled_event_name(const std::string& name) {
  // A step mostly writes events of one name after another: the last name pooled answers a repeat without the
  // pool's lookup. Pooled names are never freed. Interpreter lock held (it guards the cache).
  static std::string_view last;
  if (last.data() == nullptr || !same_text(last, name)) last = core::intern_event_type(name);
  return core::DynamicEvent::Pooled{last};
}

std::unique_ptr<core::DynamicEvent> stream_event_of(nb::handle obj) {
  // Read without a borrow: the one change of a record (the event_type setter) runs under the interpreter lock,
  // which the caller holds, and runs no Python code meanwhile.
  const PyEventRecord* rec = &event_cpp(obj)->rec.unchecked();
  auto ev = std::make_unique<core::DynamicEvent>(pooled_event_name(rec->event_type),
                                                 rec->data ? rec->data : rec->shared_json());
  // The twin only when nothing else can reach the object once the call that wrote it returns (the caller's
  // argument is its one reference) and a reader would make an equal object from the event.
  PyObject* o = obj.ptr();
  if (Py_REFCNT(o) == 1 && Py_TYPE(o) == g_event_type && header_ready(o) && record_reads_as_itself(*rec))
    ev->set_twin(Py_NewRef(o), &release_twin);
  return ev;
}

PyObject* take_event_twin(core::DynamicEvent& ev) noexcept {
  PyObject* o = static_cast<PyObject*>(ev.take_twin(&release_twin));
  if (!o) return nullptr;
  // The writer may have kept a reference after all (a twin is only given when it had none), or changed the
  // object before it let go of it: then the reader gets a new object, as it would without the twin.
  if (Py_REFCNT(o) == 1 && Py_TYPE(o) == g_event_type) {
    // Still the record `ev` was made from: the very same data (never changed in place) and the same name. Read
    // without a borrow: a change of the record in progress would hold a reference to the object besides this one.
    const PyEventRecord& rec = event_cpp(nb::handle(o))->rec.unchecked();
    if (rec.data.get() == ev.data_if_shared().get() && same_text(rec.event_type, ev.type_name()) &&
        record_reads_as_itself(rec))
      return o;
  }
  Py_DECREF(o);
  return nullptr;
}

void prefetch_event_twin(const core::DynamicEvent& ev) noexcept {
  if (const char* o = static_cast<const char*>(ev.twin_object())) {
    prefetch_line(o);
    prefetch_line(o + kEventObjectSize - 1);
  }
  // The data's count, which the event and then the record let go of, and the value beside it.
  if (const core::Json* data = ev.data_if_shared().get()) prefetch_line(data);
}

void prefetch_event_node(const core::DynamicEvent& ev) noexcept {
  const core::Json* data = ev.data_if_shared().get();
  if (data && data->is_object()) prefetch_line(data->get_ptr<const core::Json::object_t*>());
}

void prefetch_event_members(const core::DynamicEvent& ev) noexcept {
  const core::Json* data = ev.data_if_shared().get();
  if (!data || !data->is_object()) return;
  const auto& members = *data->get_ptr<const core::Json::object_t*>();
  if (!members.empty()) {
    const char* first = reinterpret_cast<const char*>(&*members.begin());
    prefetch_line(first);
    prefetch_line(first + sizeof(*members.begin()) - 1);
  }
}

bool inst_ready_in_header(PyObject* obj) noexcept { return header_ready(obj); }

void* inst_ptr_in_header(PyObject* obj) noexcept {
  auto* h = reinterpret_cast<const InstHeader*>(obj);
  if (h->direct) return reinterpret_cast<char*>(obj) + h->offset;
  return nb::inst_ptr<void>(nb::handle(obj));
}

std::optional<PyEventRecord> event_record_of(nb::handle obj) {
  if (!obj.is_valid() || !is_instance<PyEvent>(obj)) return std::nullopt;
  return *nb::inst_ptr<PyEvent>(obj)->rec.borrow();
}

core::BoxedEvent event_object_to_engine(nb::handle obj) {
  if (!obj.is_valid() || !is_instance<PyEvent>(obj)) return nullptr;
  return py_event_to_engine(*nb::inst_ptr<PyEvent>(obj)->rec.borrow());
}

nb::object make_progress_snapshot(PyProgressSnapshot snap) { return make_instance<PyProgressSnapshot>(std::move(snap)); }

// ---- Python event deserializers ------------------------------------------------------------------------

namespace {

using llmtypes::add_module_function;

// Type name -> Python callable (a strong reference, kept for the life of the process unless replaced).
struct PyDeserializerTable {
  std::mutex mu;
  bool poisoned = false;
  std::unordered_map<std::string, PyObject*> entries;
};

PyDeserializerTable& deserializer_table() {
  static auto* table = new PyDeserializerTable();  // never torn down
  return *table;
}

// The type name try_deserialize_event is resolving on this thread; empty at all other times.
thread_local std::optional<std::string> t_deserializing_type;
// Engine registrations asked for by a deserializer while the engine's registry is held for reading on this
// thread; made once the lookup has returned (the registry's lock cannot be taken for writing meanwhile).
thread_local int t_lookup_depth = 0;
thread_local std::vector<std::string_view> t_pending_engine_registrations;

void register_forwarder(std::string_view interned) {
  if (t_lookup_depth > 0) {
    t_pending_engine_registrations.push_back(interned);
    return;
  }
  // Another thread may hold the registry for reading while it waits for the interpreter lock.
  nb::gil_scoped_release unlocked;
  core::register_event_deserializer(interned, &python_event_deserializer);
}

void py_register_event_deserializer(nb::handle name, nb::handle deserializer) {
  std::string text = arg_text(name, "register_event_deserializer", "name");
  std::string_view interned = core::intern_event_type(text);
  PyObject* replaced = nullptr;
  {
    PyDeserializerTable& table = deserializer_table();
    std::unique_lock lk(table.mu);
    if (table.poisoned) {
      lk.unlock();
      PyErr_SetString(PyExc_RuntimeError, "registry poisoned");
      throw nb::python_error();
    }
    try {
      PyObject*& slot = table.entries[text];
      replaced = slot;
      slot = nb::borrow(deserializer).release().ptr();
    } catch (...) {
      table.poisoned = true;
      throw;
    }
  }
  Py_XDECREF(replaced);  // outside the lock: a finaliser may register again
  register_forwarder(interned);
}

nb::object py_try_deserialize_event(nb::handle name, nb::handle json_str) {
  std::string type = arg_text(name, "try_deserialize_event", "name");
  std::string text = arg_text(json_str, "try_deserialize_event", "json_str");
  auto node = llm::parse_json_text(text);
  if (!node) {
    std::string msg = "invalid JSON: " + node.error().message;
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
  }
  Json data = llm::ValueRef(*node).to_json();
  core::BoxedEvent ev;
  std::vector<std::string_view> pending;
  {
    auto previous = std::exchange(t_deserializing_type, type);
    ++t_lookup_depth;
    {
      nb::gil_scoped_release unlocked;
      ev = core::try_deserialize_event(type, data);
    }
    --t_lookup_depth;
    t_deserializing_type = std::move(previous);
    if (t_lookup_depth == 0) pending.swap(t_pending_engine_registrations);
  }
  for (std::string_view n : pending) register_forwarder(n);
  if (!ev) return nb::none();
  return make_event_object(event_result_to_py(*ev));
}

nb::str py_intern_event_type(nb::handle name) {
  std::string_view interned = core::intern_event_type(arg_text(name, "intern_event_type", "name"));
  return nb::str(interned.data(), interned.size());
}

int add_register_event_deserializer(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_register_event_deserializer, nb::arg("name").none(),
      nb::arg("deserializer").none(),
      DROVIK_DOC("register_event_deserializer(name, deserializer)",
                 "Let `deserializer` build events of the type `name` from their JSON data.\n\n"
                 "It is called with the data converted to Python and must return an Event."));
}
int add_try_deserialize_event(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_try_deserialize_event, nb::arg("name").none(), nb::arg("json_str").none(),
      DROVIK_DOC("try_deserialize_event(name, json_str)",
                 "Build an event of the type `name` from JSON text; None when nothing can."));
}
int add_intern_event_type(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_intern_event_type, nb::arg("name").none(),
      DROVIK_DOC("intern_event_type(name)", "Intern an event type name and return it."));
}

DROVIK_MODULE_ITEM("register_event_deserializer", add_register_event_deserializer);
DROVIK_MODULE_ITEM("try_deserialize_event", add_try_deserialize_event);
DROVIK_MODULE_ITEM("intern_event_type", add_intern_event_type);

constexpr StubTypeFn kDeserializerStub = &stub_text<"typing.Callable[[typing.Any], typing.Any]", "typing">;
constexpr ParameterStub kRegisterDeserializerParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"deserializer", ParamKind::PositionalOrKeyword, kDeserializerStub}};
constexpr ParameterStub kTryDeserializeParams[] = {{"name", ParamKind::PositionalOrKeyword, stub_str},
                                                   {"json_str", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kInternParams[] = {{"name", ParamKind::PositionalOrKeyword, stub_str}};
DROVIK_STUB_FUNCTION(.name = "register_event_deserializer", .params = kRegisterDeserializerParams, .ret = stub_none,
                     .doc = "Let `deserializer` build events of the type `name` from their JSON data.\n\n"
                            "It is called with the data converted to Python and must return an Event.");
DROVIK_STUB_FUNCTION(.name = "try_deserialize_event", .params = kTryDeserializeParams,
                     .ret = &stub_optional<kEventStub>,
                     .doc = "Build an event of the type `name` from JSON text; None when nothing can.");
DROVIK_STUB_FUNCTION(.name = "intern_event_type", .params = kInternParams, .ret = stub_str,
                     .doc = "Intern an event type name and return it.");

// ---- private helpers for the tests: the two conversions at the engine boundary --------------------------

// engine_event_to_py(kind, json_text): builds the engine event `kind` ("start", "stop", "input_request",
// "progress" or "dynamic:<type>") from JSON text and shows it to Python as event_result_to_py does.
nb::object helper_engine_event_to_py(const std::string& kind, const std::string& json_text) {
  Json v = drovik::parse_json_text_library(json_text);
  core::BoxedEvent ev;
  if (kind == "start") {
    ev = std::make_unique<core::StartEvent>(v);
  } else if (kind == "stop") {
    ev = std::make_unique<core::StopEvent>(v);
  } else if (kind == "input_request") {
    ev = std::make_unique<core::InputRequestEvent>(v.value("request_id", ""), v.value("prompt", ""),
                                                   v.value("metadata", Json()));
  } else if (kind == "progress") {
    ev = std::make_unique<core::ProgressEvent>(core::ProgressKind::Stage, 1, 2, 50.0f, "l", core::Uuid{});
  } else if (kind.rfind("dynamic:", 0) == 0) {
    ev = std::make_unique<core::DynamicEvent>(kind.substr(8), v);
  } else {
    throw nb::value_error("unknown engine event kind");
  }
  return make_event_object(event_result_to_py(*ev));
}

// py_event_to_engine(event): (concrete engine class, event type, compact JSON form) of the engine event.
nb::tuple helper_py_event_to_engine(nb::handle event) {
  auto rec = event_record_of(event);
  if (!rec) throw nb::type_error("expected an Event");
  core::BoxedEvent ev = py_event_to_engine(*rec);
  const char* cls = ev->is<core::StopEvent>()    ? "StopEvent"
                    : ev->is<core::StartEvent>() ? "StartEvent"
                    : ev->is<core::DynamicEvent>() ? "DynamicEvent"
                                                   : "other";
  std::string type(ev->event_type());
  return nb::make_tuple(cls, type, events_compact(ev->to_json()));
}

nb::object helper_progress_snapshot(std::uint32_t index, std::uint32_t total, float percent,
                                    nb::handle name) {
  std::optional<std::string> text;
  if (!name.is_none()) text = text_of(name);
  return make_progress_snapshot(PyProgressSnapshot{index, total, percent, std::move(text)});
}

int add_progress_snapshot_helper(PyObject* m, const char* name) {
  return add_helper_function(m, name, &helper_progress_snapshot, nb::arg("index"), nb::arg("total"),
                             nb::arg("percent"), nb::arg("name").none());
}

DROVIK_HELPER_ITEM("progress_snapshot", &add_progress_snapshot_helper);

// publish_usage(ctx, usage_event): publishes the engine usage record of a UsageEvent on the run's stream of the
// step's Context, as a model call made through a usage-recording model does.
void helper_publish_usage(nb::handle ctx, nb::handle usage) {
  if (!is_instance<PyContext>(ctx)) throw nb::type_error("expected a Context");
  if (!is_instance<PyUsageEvent>(usage)) throw nb::type_error("expected a UsageEvent");
  core::Context engine_ctx = nb::cast<const PyContext&>(ctx).ctx;
  core::BoxedEvent ev = std::make_unique<core::UsageEvent>(usage_event_to_engine(nb::cast<const PyUsageEvent&>(usage)));
  GilRelease nogil;
  engine_ctx.publish_event_blocking(std::move(ev));
}

DROVIK_HELPER_ITEM("publish_usage", &add_helper_function<&helper_publish_usage>);
DROVIK_HELPER_ITEM("engine_event_to_py", &add_helper_function<&helper_engine_event_to_py>);
DROVIK_HELPER_ITEM("py_event_to_engine", &add_helper_function<&helper_py_event_to_engine>);

}  // namespace

core::BoxedEvent python_event_deserializer(Json data) {
  if (!t_deserializing_type) return nullptr;
  std::string type = *t_deserializing_type;
  nb::gil_scoped_acquire gil;
  try {
    nb::object callable;
    {
      PyDeserializerTable& table = deserializer_table();
      std::lock_guard lk(table.mu);
      if (table.poisoned) return nullptr;
      auto it = table.entries.find(type);
      if (it == table.entries.end() || !it->second) return nullptr;
      callable = nb::borrow(it->second);
    }
    nb::object arg = json_to_py_object(data);
    nb::object result = nb::steal(PyObject_CallOneArg(callable.ptr(), arg.ptr()));
    if (!result.is_valid()) {
      PyErr_Clear();
      return nullptr;
    }
    auto rec = event_record_of(result);
    if (!rec) return nullptr;
    return std::make_unique<core::DynamicEvent>(std::move(rec->event_type), rec->shared_json());
  } catch (nb::python_error&) {
    return nullptr;  // the exception is discarded with the error object
  } catch (...) {
    return nullptr;
  }
}

}  // namespace drovik::py
