#include "py/convert.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/event_registry.hpp"
#include "core/json_out.hpp"
#include "core/msgpack.hpp"
#include "py/gil.hpp"
#include "py/run_usage.hpp"
#include "py/session_payload.hpp"
#include "py/sync.hpp"
#include "runtime/json_text_out.hpp"
#include "runtime/utf8.hpp"
#include "runtime/util.hpp"

// The layout of a dict's table, for reading a dict's members straight from it (read_dict_entries) and filling the
// values of a copy in place (DictShape).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && !defined(Py_BUILD_CORE)
#define Py_BUILD_CORE 1
#include "internal/pycore_dict.h"
#undef Py_BUILD_CORE
#define DROVIK_DICT_TABLES 1
#else
#define DROVIK_DICT_TABLES 0
#endif

namespace drovik::py {

namespace {

constexpr const char kSessionRefKey[] = "__drovik_session_ref__";

// Readers of the context variable's value, tried in the order they were added; a reader returns nullptr for a
// value that is not its own kind of handle.
constexpr std::size_t kMaxRegistryReaders = 4;
std::atomic<ContextRegistryReader> g_readers[kMaxRegistryReaders];

std::string type_name(PyObject* obj) {
  std::string out = "<unknown>";
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (name && PyUnicode_Check(name)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(name, &n)) out.assign(u, static_cast<size_t>(n));
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return out;
}

bool depth_exceeded(int depth, const char* direction) {
  if (depth <= kMaxConversionDepth) return false;
  PyErr_Format(PyExc_RecursionError, "maximum nesting depth of %d exceeded while converting %s", kMaxConversionDepth,
               direction);
  return true;
}

bool is_numpy_bool(PyObject* obj) {
  const char* n = Py_TYPE(obj)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

std::string key_text(const core::RegistryKey& key) { return key.to_string(); }

Json session_marker(const core::RegistryKey& key) {
  Json out = Json::object();
  out[kSessionRefKey] = key_text(key);
  return out;
}

// Outcome of the scalar tests: the value was converted, the tests go on, or a Python error is set.
enum class Step { Done, Next, Error };

bool overflowed() {
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// The UTF-8 text of a str: a compact ASCII str is its own UTF-8, read without a call; nullptr with the error set
// (unpaired surrogates).
const char* str_utf8_view(PyObject* str, Py_ssize_t& n) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    n = PyUnicode_GET_LENGTH(str);
    return static_cast<const char*>(PyUnicode_DATA(str));
  }
  return PyUnicode_AsUTF8AndSize(str, &n);
}

// Integer test: int, its subclasses and objects with __index__.
Step integer_step(PyObject* obj, Json& out) {
  if (!PyLong_Check(obj) && !(Py_TYPE(obj)->tp_as_number && Py_TYPE(obj)->tp_as_number->nb_index)) {
    return Step::Next;
  }
  const long long v = PyLong_AsLongLong(obj);
  if (!(v == -1 && PyErr_Occurred())) {
    if (v >= 0) {
      out = static_cast<std::uint64_t>(v);
    } else {
      out = static_cast<std::int64_t>(v);
    }
    return Step::Done;
  }
  if (!overflowed()) return Step::Error;  // an exception of the object's own __index__
  // Beyond the signed range: the unsigned range stays exact.
  PyObject* index = PyLong_Check(obj) ? Py_NewRef(obj) : PyNumber_Index(obj);
  if (!index) return Step::Error;
  const unsigned long long u = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!overflowed()) {
      PyErr_Clear();  // negative beyond the signed range also reports OverflowError; anything else is odd
    }
    return Step::Next;
  }
  out = static_cast<std::uint64_t>(u);
  return Step::Done;
}

void set_float(double d, Json& out) {
  if (std::isfinite(d)) {
    out = d;
  } else {
    out = nullptr;
  }
}

// Float test: float exactly, else anything with __float__ or __index__.
Step float_step(PyObject* obj, Json& out) {
  if (PyFloat_CheckExact(obj)) {
    set_float(PyFloat_AS_DOUBLE(obj), out);
    return Step::Done;
  }
  PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
  if (!PyFloat_Check(obj) && !(nm && (nm->nb_float || nm->nb_index))) return Step::Next;
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    if (overflowed()) return Step::Next;  // an integer too large even for a double
    return Step::Error;
  }
  set_float(d, out);
  return Step::Done;
}

Step text_step(PyObject* obj, Json& out) {
  if (!PyUnicode_Check(obj)) return Step::Next;
  Py_ssize_t n = 0;
  const char* u = str_utf8_view(obj, n);
  if (!u) {
    PyErr_Clear();  // unpaired surrogates: not text for the conversion
    return Step::Next;
  }
  out = std::string_view(u, static_cast<size_t>(n));
  return Step::Done;
}

// Steps 1 to 5 (None, bool, int, float, str).
Step scalar(PyObject* obj, Json& out) {
  if (obj == Py_None) {
    out = nullptr;
    return Step::Done;
  }
  // The exact built-in types first: nothing else can claim them, and they are what payloads hold.
  if (PyUnicode_CheckExact(obj)) return text_step(obj, out);
  if (PyFloat_CheckExact(obj)) {
    set_float(PyFloat_AS_DOUBLE(obj), out);
    return Step::Done;
  }
  if (PyLong_CheckExact(obj)) {
    if (Step s = integer_step(obj, out); s != Step::Next) return s;
    return float_step(obj, out);  // beyond both 64-bit ranges
  }
  if (PyBool_Check(obj)) {
    out = (obj == Py_True);
    return Step::Done;
  }
  if (is_numpy_bool(obj)) {
    PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
    const int truth = nm && nm->nb_bool ? nm->nb_bool(obj) : PyObject_IsTrue(obj);
    if (truth < 0) return Step::Error;
    out = truth != 0;
    return Step::Done;
  }
  if (Step s = integer_step(obj, out); s != Step::Next) return s;
  if (Step s = float_step(obj, out); s != Step::Next) return s;
  return text_step(obj, out);
}

enum class Mode { Lenient, Plain };

constexpr Py_ssize_t kSmallDict = 16;

// The keys of the last record converted and their order: the records of a payload mostly share the same key
// objects in the same dict order, and then share the order of their members too. The keys are held, so that a key
// compared by identity cannot have been freed and its memory reused by another.
class RecordShape {
 public:
  RecordShape() = default;
  RecordShape(const RecordShape&) = delete;
  RecordShape& operator=(const RecordShape&) = delete;
  ~RecordShape() { release(); }

  // Whether `keys` are the held ones, in the same order; their order by key in `by_key` then.
  bool match(PyObject* const* keys, Py_ssize_t n, std::uint8_t* by_key) const {
    if (n != n_) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (keys[i] != keys_[i]) return false;
    std::memcpy(by_key, by_key_, static_cast<std::size_t>(n));
    return true;
  }
  void remember(PyObject* const* keys, Py_ssize_t n, const std::uint8_t* by_key) {
    for (Py_ssize_t i = 0; i < n; ++i) Py_INCREF(keys[i]);
    release();
    std::memcpy(keys_, keys, static_cast<std::size_t>(n) * sizeof(PyObject*));
    std::memcpy(by_key_, by_key, static_cast<std::size_t>(n));
    n_ = n;
  }

 private:
  void release() {
    for (Py_ssize_t i = 0; i < n_; ++i) Py_DECREF(keys_[i]);
    n_ = 0;
  }
  PyObject* keys_[kSmallDict];
  std::uint8_t by_key_[kSmallDict];
  Py_ssize_t n_ = 0;
};

struct Conversion {
  Mode mode;
  RecordShape shape{};
  // The levels of containers made so far (a container at depth d makes d + 1).
  int levels = 0;
};

inline void count_level(Conversion& c, int depth) { c.levels = std::max(c.levels, depth + 1); }

bool convert(PyObject* obj, Json& out, Conversion& c, int depth);

// The magnitude and sign of an exact int of at most two digits, read without a call; false for a longer one (and
// for any int where the digits are not laid out so).
[[gnu::always_inline]] inline bool small_int(PyObject* obj, std::uint64_t& magnitude, bool& negative) {
#if PY_VERSION_HEX < 0x030C0000
  // An int keeps its magnitude in base-2**PyLong_SHIFT digits and its sign in its size.
  const Py_ssize_t size = Py_SIZE(obj);
  const digit* d = reinterpret_cast<PyLongObject*>(obj)->ob_digit;
  switch (size) {
    case 0: magnitude = 0; break;
    case 1:
    case -1: magnitude = d[0]; break;
    case 2:
    case -2: magnitude = std::uint64_t{d[0]} | (std::uint64_t{d[1]} << PyLong_SHIFT); break;
    default: return false;
  }
  negative = size < 0;
  return true;
#else
  (void)obj, (void)magnitude, (void)negative;
  return false;
#endif
}

// The exact built-in scalars that run no Python code when read: None, bool, an int of at most two digits, float,
// and str (but one with unpaired surrogates). True when `obj` is one of them and `out`, a null value, now holds it: the value is made in the
// place of the null one, which holds nothing to free.
[[gnu::always_inline]] inline bool exact_scalar(PyObject* obj, Json& out) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyUnicode_Type) {
    if (PyUnicode_IS_COMPACT_ASCII(obj)) {
      std::construct_at(&out, std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))));
      return true;
    }
    // Other text: its UTF-8 form, which the str keeps once made (encoding runs no Python code). A str that has
    // none (unpaired surrogates) is left to the general conversion.
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(obj);
    if (compact->utf8 != nullptr) {  // made before: read without a call
      std::construct_at(&out, std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length)));
      return true;
    }
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!u) {
      PyErr_Clear();
      return false;
    }
    std::construct_at(&out, std::string_view(u, static_cast<std::size_t>(n)));
    return true;
  }
  if (type == &PyLong_Type) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (!small_int(obj, magnitude, negative)) return false;
    if (negative) {
      std::construct_at(&out, -static_cast<std::int64_t>(magnitude));
    } else {
      std::construct_at(&out, magnitude);
    }
    return true;
  }
  if (type == &PyFloat_Type) {
    const double d = PyFloat_AS_DOUBLE(obj);
    if (std::isfinite(d)) {
      std::construct_at(&out, d);
    }  // else it stays null
    return true;
  }
  if (obj == Py_None) return true;  // null already
  if (type == &PyBool_Type) {
    std::construct_at(&out, obj == Py_True);
    return true;
  }
  return false;
}

// Converts an item of a container at `depth` (the container's depth + 1) into `out`, a null value.
inline bool convert_item(PyObject* item, Json& out, Conversion& c, int depth) {
  if (depth <= kMaxConversionDepth && exact_scalar(item, out)) return true;
  Py_INCREF(item);  // converting may run code that drops it from its container
  const bool ok = convert(item, out, c, depth);
  Py_DECREF(item);
  return ok;
}

// Each value goes straight into its place in the array, which is allocated once at the size the list or tuple has
// when the conversion starts (a list that shrinks meanwhile ends early; one that grows keeps its first items).
bool convert_sequence_items(PyObject* seq, bool is_list, Json& out, Conversion& c, int depth) {
  count_level(c, depth);
  const Py_ssize_t start = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  Json::array_t items;
  items.reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0; i < start; ++i) {
    if (is_list && i >= PyList_GET_SIZE(seq)) break;  // the list shrank meanwhile
    PyObject* item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
    Json& slot = items.emplace_back();
    if (!convert_item(item, slot, c, depth + 1)) return false;
  }
  Json arr(Json::value_t::array);
  arr.get_ref<Json::array_t&>().swap(items);
  out = std::move(arr);
  return true;
}

// The first eight bytes of a key, big-endian and zero-padded: comparing these and then, where they are equal, the
// whole keys gives the object's key order with few calls to compare bytes.
std::uint64_t key_prefix(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  std::uint64_t w;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
  if (n >= 4) {
    // The first four bytes and the last four (they overlap for fewer than eight), each at its place.
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    if constexpr (std::endian::native == std::endian::little) {
      head = __builtin_bswap32(head);
      tail = __builtin_bswap32(tail);
    }
    return (std::uint64_t{head} << 32) | (std::uint64_t{tail} << (8 * (8 - n)));
  }
  if (n == 0) return 0;
  // One to three bytes: the first, the middle and the last one.
  return (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[n / 2]} << (56 - 8 * (n / 2))) |
         (std::uint64_t{p[n - 1]} << (56 - 8 * (n - 1)));
}

// The members, in key order already, as one object in `out`.
void place_object(Json::object_t::Container&& members, Json& out) {
  out = Json(Json::object_t::from_sorted(std::move(members)));
}

// The members of an object being converted, in the order the dict gives them, in a vector allocated once at the
// dict's size; each value is converted straight into its place. finish() puts them in key order.
class MemberBuilder {
 public:
  using Container = Json::object_t::Container;

  explicit MemberBuilder(std::size_t n) { members_.reserve(n); }

  // The member of `key` (its text through str() unless it is a str) with `value` converted; false with the
  // error set. Never adds more members than the size it was made for.
  bool add(PyObject* key, PyObject* value, Conversion& c, int depth) {
    std::string_view text;
    PyObject* owner = nullptr;  // a str made from the key, held while its text is copied
    if (PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key)) {
      text = std::string_view(static_cast<const char*>(PyUnicode_DATA(key)),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
    } else {
      owner = PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyObject_Str(key);
      if (!owner) return false;
      Py_ssize_t n = 0;
      const char* u = str_utf8_view(owner, n);
      if (!u) {
        Py_DECREF(owner);
        return false;
      }
      text = std::string_view(u, static_cast<std::size_t>(n));
    }
    if (ordered_ && !members_.empty() && !(std::string_view(members_.back().first) < text)) ordered_ = false;
    auto& member = members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(text), std::tuple<>());
    Py_XDECREF(owner);
    // The vector never grows past its reserved size, so the member stays where it is while its value converts.
    return convert_item(value, member.second, c, depth);
  }

  // A member already made, added as the next one in the dict's order.
  void adopt(Container::value_type&& member) {
    if (ordered_ && !members_.empty() && !(members_.back().first < member.first)) ordered_ = false;
    members_.push_back(std::move(member));
  }

  // The members as one object in `out`: sorted by key, and of keys written alike (1 and "1") the later one wins.
  void finish(Json& out) {
    if (!ordered_) sort_members();
    place_object(std::move(members_), out);
  }

 private:
  void sort_members() {
    const std::size_t n = members_.size();
    if (n <= kSmall) {
      // Insertion sort on the members, their key prefixes moving alongside: few members, often nearly in order.
      std::uint64_t prefix[kSmall];
      for (std::size_t i = 0; i < n; ++i) prefix[i] = key_prefix(members_[i].first);
      for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t p = prefix[i];
        if (p > prefix[i - 1] || (p == prefix[i - 1] && !(members_[i].first < members_[i - 1].first))) continue;
        auto m = std::move(members_[i]);
        std::size_t j = i;
        do {
          members_[j] = std::move(members_[j - 1]);
          prefix[j] = prefix[j - 1];
          --j;
        } while (j > 0 && (p < prefix[j - 1] || (p == prefix[j - 1] && m.first < members_[j - 1].first)));
        members_[j] = std::move(m);
        prefix[j] = p;
      }
    } else {
      std::stable_sort(members_.begin(), members_.end(),
                       [](const Container::value_type& a, const Container::value_type& b) { return a.first < b.first; });
    }
    // Equal keys now stand together in the dict's order: the last of each run stays.
    auto same = [this](std::size_t i) { return members_[i].first == members_[i + 1].first; };
    std::size_t i = 0;
    while (i + 1 < n && !same(i)) ++i;
    if (i + 1 >= n) return;
    std::size_t kept = i;
    for (; i < n; ++i) {
      if (i + 1 < n && same(i)) continue;
      if (kept != i) members_[kept] = std::move(members_[i]);
      ++kept;
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
  }

  static constexpr std::size_t kSmall = 16;
  Container members_;
  bool ordered_ = true;  // every key so far came after the one before it
};

// Reads the members of `dict` after iteration position `pos` (`seen` of them read so far) into `members`; false
// with the error set. The dict must keep the size `start` it had when its conversion began.
bool add_dict_members(PyObject* dict, Py_ssize_t start, Py_ssize_t& pos, Py_ssize_t& seen, MemberBuilder& members,
                      Conversion& c, int depth) {
  PyObject *key = nullptr, *value = nullptr;
  for (;;) {
    if (PyDict_GET_SIZE(dict) != start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    if (!PyDict_Next(dict, &pos, &key, &value)) return true;
    if (++seen > start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return false;
    }
    if (!members.add(key, value, c, depth + 1)) return false;
  }
}

enum class Outcome { Done, Error, NotTaken };

// The first `n` members of a dict whose keys are all str and whose table holds its own values (what a dict display
// or dict() makes), read straight from the table, with the iteration position after each as PyDict_Next gives it.
// False when the dict is of another kind, or holds fewer members: the caller then reads it through PyDict_Next.
inline bool read_dict_entries(PyObject* dict, Py_ssize_t n, PyObject** keys, PyObject** values, Py_ssize_t* after) {
#if DROVIK_DICT_TABLES
  const auto* d = reinterpret_cast<const PyDictObject*>(dict);
  if (d->ma_values != nullptr) return false;  // a split table (an instance's attributes)
  if (d->ma_keys->dk_kind != DICT_KEYS_UNICODE) return false;
  const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(d->ma_keys);
  const Py_ssize_t used = d->ma_keys->dk_nentries;
  Py_ssize_t read = 0;
  for (Py_ssize_t i = 0; i < used && read < n; ++i) {
    if (entries[i].me_value == nullptr) continue;  // a deleted entry
    keys[read] = entries[i].me_key;
    values[read] = entries[i].me_value;
    after[read] = i + 1;
    ++read;
  }
  return read == n;
#else
  (void)dict, (void)n, (void)keys, (void)values, (void)after;
  return false;
#endif
}

// A dict of 2 to kSmallDict members whose keys are all ASCII str (a record): a first pass over the dict, which
// runs no Python code, sorts the keys and makes the members with their keys in key order; then each value, in
// the dict's order, is converted straight into its member. Values read in the first pass are used while no Python
// code has run; after a conversion that may have run some, the dict is read again and checked as any dict is, and
// should its members have been replaced meanwhile, the members made so far go on in the general way. NotTaken
// (nothing done) for other dicts.
Outcome convert_small_dict(PyObject* dict, Py_ssize_t n, Json& out, Conversion& c, int depth) {
  PyObject* keys[kSmallDict];
  PyObject* values[kSmallDict];
  Py_ssize_t after[kSmallDict];  // the iteration position after each member
  // The key texts as pointers and sizes: an array of string_view would be cleared on every call.
  const char* text_data[kSmallDict];
  std::size_t text_size[kSmallDict];
  auto texts = [&](std::size_t i) { return std::string_view(text_data[i], text_size[i]); };
  std::uint64_t prefix[kSmallDict];
  std::uint8_t by_key[kSmallDict];  // dict positions in key order
  std::uint8_t place[kSmallDict];   // the member of each dict position
  Py_ssize_t pos = 0, read = 0;
  PyObject *key = nullptr, *value = nullptr;
  if (!read_dict_entries(dict, n, keys, values, after)) {
    while (read < n && PyDict_Next(dict, &pos, &key, &value)) {
      keys[read] = key;
      values[read] = value;
      after[read] = pos;
      ++read;
    }
    if (read != n) return Outcome::NotTaken;
  }
  // Keys that are the last record's, in its order, were checked then (they are held, and a str does not change).
  const bool known = c.shape.match(keys, n, by_key);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* k = keys[i];
    if (!known && (!PyUnicode_CheckExact(k) || !PyUnicode_IS_COMPACT_ASCII(k))) return Outcome::NotTaken;
    text_data[i] = static_cast<const char*>(PyUnicode_DATA(k));
    text_size[i] = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k));
  }
  if (!known) {
    // Insertion sort of the positions; the keys of a dict of str are distinct.
    for (Py_ssize_t i = 0; i < n; ++i) prefix[i] = key_prefix(texts(i));
    auto below = [&](std::uint8_t a, std::uint8_t b) {
      return prefix[a] < prefix[b] || (prefix[a] == prefix[b] && texts(a) < texts(b));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::uint8_t>(i);
      Py_ssize_t j = i;
      for (; j > 0 && below(at, by_key[j - 1]); --j) by_key[j] = by_key[j - 1];
      by_key[j] = at;
    }
    c.shape.remember(keys, n, by_key);
  }
  MemberBuilder::Container members;
  members.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(texts(by_key[k])), std::tuple<>());
    place[by_key[k]] = static_cast<std::uint8_t>(k);
  }
  // The values as read, up to and including the first one whose conversion may run Python code.
  const bool shallow = depth + 1 <= kMaxConversionDepth;
  Py_ssize_t seen = 0;
  bool reread = false;
  // Once Python code may run, the keys read in the first pass are held: the dict read again is checked against
  // them by identity, which a key freed and its memory reused by another would fool.
  struct HeldKeys {
    PyObject** keys = nullptr;
    Py_ssize_t n = 0;
    void hold(PyObject** k, Py_ssize_t count) {
      keys = k;
      n = count;
      for (Py_ssize_t i = 0; i < n; ++i) Py_INCREF(keys[i]);
    }
    ~HeldKeys() {
      for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(keys[i]);
    }
  } held;
  while (seen < n) {
    Json& slot = members[place[seen]].second;
    PyObject* v = values[seen++];
    if (shallow && exact_scalar(v, slot)) continue;
    held.hold(keys, n);
    if (!convert_item(v, slot, c, depth + 1)) return Outcome::Error;
    pos = after[seen - 1];
    reread = true;
    break;
  }
  bool replaced = false;
  if (reread) {
    // The rest read again from the dict, as the general way reads it.
    for (;;) {
      if (PyDict_GET_SIZE(dict) != n) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return Outcome::Error;
      }
      if (!PyDict_Next(dict, &pos, &key, &value)) break;
      if (++seen > n) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        return Outcome::Error;
      }
      if (key != keys[seen - 1]) {
        replaced = true;
        break;
      }
      if (!convert_item(value, members[place[seen - 1]].second, c, depth + 1)) return Outcome::Error;
    }
  }
  if (!replaced && seen == n) {
    place_object(std::move(members), out);
    return Outcome::Done;
  }
  // The dict changed under a conversion: its members read so far, in its order, then the rest as any dict's.
  MemberBuilder rest(static_cast<std::size_t>(n));
  const Py_ssize_t done = replaced ? seen - 1 : seen;
  for (Py_ssize_t i = 0; i < done; ++i) rest.adopt(std::move(members[place[i]]));
  if (replaced && !rest.add(key, value, c, depth + 1)) return Outcome::Error;
  if (replaced && !add_dict_members(dict, n, pos, seen, rest, c, depth)) return Outcome::Error;
  rest.finish(out);
  return Outcome::Done;
}

bool convert_dict(PyObject* dict, Json& out, Conversion& c, int depth) {
  count_level(c, depth);
  const Py_ssize_t start = PyDict_GET_SIZE(dict);
  if (start >= 2 && start <= kSmallDict) {
    switch (convert_small_dict(dict, start, out, c, depth)) {
      case Outcome::Done: return true;
      case Outcome::Error: return false;
      case Outcome::NotTaken: break;
    }
  }
  MemberBuilder members(static_cast<std::size_t>(start));
  Py_ssize_t pos = 0, seen = 0;
  if (!add_dict_members(dict, start, pos, seen, members, c, depth)) return false;
  members.finish(out);
  return true;
}

thread_local core::SharedRegistry t_registry_override;  // see SessionRegistryOverride

bool store_in_registry(PyObject* obj, Json& out) {
  core::SharedRegistry registry = current_session_registry();
  if (!registry) {
    PyErr_Format(PyExc_TypeError,
                 "cannot serialize `%s` to JSON outside an active workflow step. Construct the event inside a "
                 "`@step`-decorated function so non-JSON values can be auto-routed to the session registry, or "
                 "convert the value to a JSON-serializable form first.",
                 type_name(obj).c_str());
    return false;
  }
  std::shared_ptr<PySessionRef> serializable;
  if (PyObject* method = PyObject_GetAttrString(obj, "__drovik_serialize__")) {
    Py_DECREF(method);
    serializable = serialize_py_session_ref(obj);
    if (!serializable) PyErr_Clear();  // stored as a plain live entry instead
  } else {
    PyErr_Clear();
  }
  // The entry belongs to the run whose step is converting the value (a registry may be shared by several runs).
  const std::optional<rt::Uuid> creator = t_registry_override ? std::nullopt : current_run_id();
  Result<core::RegistryKey, core::SessionRefError> key = [&] {
    if (serializable) return block_on_context(registry->insert_serializable(std::move(serializable), creator));
    auto live = std::make_shared<PyRef>(PyRef::borrow(obj));
    return block_on_context(registry->insert(core::AnyObject(std::move(live)), creator));
  }();
  if (!key) {
    const std::string text = key.error().display();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return false;
  }
  out = session_marker(*key);
  return true;
}

bool convert(PyObject* obj, Json& out, Conversion& c, int depth) {
  if (depth_exceeded(depth, "to JSON")) return false;
  // The exact containers first: they cannot also read as a number or a text.
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyDict_Type) return convert_dict(obj, out, c, depth);
  if (type == &PyList_Type) return convert_sequence_items(obj, true, out, c, depth);
  if (type == &PyTuple_Type) return convert_sequence_items(obj, false, out, c, depth);
  switch (scalar(obj, out)) {
    case Step::Done: return true;
    case Step::Error: return false;
    case Step::Next: break;
  }
  if (PyList_Check(obj)) return convert_sequence_items(obj, true, out, c, depth);
  if (PyDict_Check(obj)) return convert_dict(obj, out, c, depth);
  if (PyTuple_Check(obj)) return convert_sequence_items(obj, false, out, c, depth);
  if (c.mode == Mode::Plain) {
    PyErr_Format(PyExc_TypeError, "not JSON-serializable: %s", type_name(obj).c_str());
    return false;
  }
  return store_in_registry(obj, out);
}

// ---------------------------------------------------------------------------------------------------------------
// JSON -> Python

PyObject* runtime_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

PyObject* resolve_marker(const std::string& text) {
  auto parsed = rt::parse_uuid(text);
  if (!parsed) {
    // Ordinary data may use the reserved key by accident: a value error that says which key made it a marker.
    const std::string msg = "malformed session ref uuid `" + text + "`: " + parsed.error().message() +
                            " (a one-entry object with the key `" + std::string(kSessionRefKey) +
                            "` is read as a session reference)";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }
  core::SharedRegistry registry = current_session_registry();
  if (!registry) {
    return runtime_error("session ref `" + text +
                         "` cannot be resolved: no registry is installed (this value can only be read from inside "
                         "an active workflow step or the workflow handler that produced it)");
  }
  const core::RegistryKey key = *parsed;
  std::optional<core::AnyObject> found = block_on_context(registry->get(key));
  if (found && *found) {
    if (auto live = found->get<PyRef>()) return live->new_ref();
    if (auto ser = found->get<PySessionRef>()) return Py_NewRef(ser->object());
    core::SerializableHandle side = block_on_context(registry->get_serializable(key));
    if (auto ser = std::dynamic_pointer_cast<PySessionRef>(side)) return Py_NewRef(ser->object());
    return runtime_error("session ref `" + text +
                         "` has unexpected runtime type (expected Python object or serializable session ref, got "
                         "cross-runtime entry)");
  }
  std::optional<core::RemoteRefDescriptor> remote = block_on_context(registry->get_remote(key));
  if (remote) {
    return runtime_error("session ref `" + text + "` is a remote ref on peer `" + remote->origin_node_id +
                         "` \u2014 call peer_client.deref_session_ref('" + text +
                         "') to fetch the value, or use Workflow.run_remote() which handles this automatically");
  }
  return runtime_error("session ref `" + text +
                       "` no longer available (the workflow may have been resumed in a different process, or the "
                       "registry was cleared)");
}

// The number of ASCII bytes from `p` on, up to 16, when at least 16 bytes follow; -1 when fewer do. `ascii`
// receives the 16 bytes when all of them are ASCII.
#if defined(__SSE2__)
inline int ascii_run16(const unsigned char* p, const unsigned char* end, __m128i& ascii) {
  if (end - p < 16) return -1;
  ascii = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(ascii));
  return high == 0 ? 16 : std::countr_zero(high);
}
#endif

// The code points of well-formed UTF-8 text `p[0..n)` written as `Char`s at `out`, which has room for `chars` code
// points, at least as many as the text holds (and its Chars are wide enough for every one); returns the end of those
// written. Room beyond them may be written over.
template <class Char>
Char* decode_utf8(const unsigned char* p, std::size_t n, Char* out, std::size_t chars) {
  Char* const out_end = out + chars;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n && static_cast<std::size_t>(out_end - out) >= 16) {
      // Sixteen bytes, all widened to the str's width and stored; those up to the first that is not ASCII count, the
      // rest is written over after. Text that mixes ASCII with other letters takes one such step per letter.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      const __m128i zero = _mm_setzero_si128();
      if constexpr (sizeof(Char) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      } else {
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        if constexpr (sizeof(Char) == 2) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
        } else {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
        }
      }
      if (high == 0) {
        out += 16;
        i += 16;
        continue;
      }
      const int run = std::countr_zero(high);
      out += run;
      i += static_cast<std::size_t>(run);
    } else
#endif
    {
      // Eight ASCII bytes at a time, then one.
      if (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (!(w & 0x8080808080808080ull)) {
          for (int k = 0; k < 8; ++k) out[k] = static_cast<Char>(p[i + k]);
          out += 8;
          i += 8;
          continue;
        }
      }
      if (p[i] < 0x80) {
        *out++ = static_cast<Char>(p[i++]);
        continue;
      }
    }
    // A multi-byte sequence.
    const unsigned char b0 = p[i];
    std::uint32_t cp;
    if (b0 < 0xE0) {
      cp = (std::uint32_t{b0} & 0x1F) << 6 | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if (b0 < 0xF0) {
      cp = (std::uint32_t{b0} & 0x0F) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      i += 3;
    } else {
      cp = (std::uint32_t{b0} & 0x07) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
      i += 4;
    }
    *out++ = static_cast<Char>(cp);
  }
  return out;
}

// A str of text that holds non-ASCII bytes from `i` on (the bytes before are ASCII). One pass checks that the text
// is well-formed UTF-8 and finds its number of code points and the widest one (the lead byte of a sequence tells
// which storage it needs), so that the str is allocated once at its final size and kind; Python's decoder widens
// its buffer at each wider character instead. Text that is not well-formed goes to Python's decoder, which raises
// its own error for it.
PyObject* long_non_ascii_text_object(const unsigned char* p, std::size_t n, std::size_t i) {
  std::size_t continuation = 0;  // bytes that are not the first of a code point
  unsigned char widest = 0;      // the largest lead byte
  while (i < n) {
#if defined(__SSE2__)
    {  // past the ASCII bytes, sixteen at a time
      __m128i v;
      int run;
      while ((run = ascii_run16(p + i, p + n, v)) == 16) i += 16;
      if (run > 0) i += static_cast<std::size_t>(run);
    }
#endif
    if (i + 8 <= n) {  // eight ASCII bytes at a time
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    if (i >= n) break;
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = rt::utf8::decode(p, n, i).length;
    if (len == 0) return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), "strict");
    widest = std::max(widest, b0);
    continuation += len - 1;
    i += len;
  }
  const auto chars = static_cast<Py_ssize_t>(n - continuation);
  // C2..C3 lead up to U+00FF, C4..EF up to U+FFFF, F0..F4 beyond.
  const Py_UCS4 maxchar = widest <= 0xC3 ? 0xFF : widest <= 0xEF ? 0xFFFF : 0x10FFFF;
  PyObject* str = PyUnicode_New(chars, maxchar);
  if (!str) return nullptr;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND: decode_utf8(p, n, PyUnicode_1BYTE_DATA(str), static_cast<std::size_t>(chars)); break;
    case PyUnicode_2BYTE_KIND: decode_utf8(p, n, PyUnicode_2BYTE_DATA(str), static_cast<std::size_t>(chars)); break;
    default: decode_utf8(p, n, PyUnicode_4BYTE_DATA(str), static_cast<std::size_t>(chars)); break;
  }
  return str;
}

// Text of at most this many bytes is decoded in one pass into a buffer on the stack.
constexpr std::size_t kShortText = 256;

// A str of text that holds non-ASCII bytes from `i` on: short text (the titles and messages of a payload) in one
// pass that checks each sequence as the longer form does and writes its code point into a buffer on the stack,
// their bits gathered (every code point below 2^8, or 2^16, leaves the gathered bits below it: the str's storage);
// the str is then made at its final size and kind from the buffer. Longer text takes the two passes over the bytes.
PyObject* non_ascii_text_object(const unsigned char* p, std::size_t n, std::size_t i) {
  if (n > kShortText) return long_non_ascii_text_object(p, n, i);
  Py_UCS4 points[kShortText];  // a code point takes at least one byte
  std::size_t count = 0;
  for (; count < i; ++count) points[count] = p[count];
  Py_UCS4 bits = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      points[count++] = b0;
      ++i;
      continue;
    }
    const rt::utf8::Sequence seq = rt::utf8::decode(p, n, i);
    if (seq.length == 0)
      return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), "strict");
    const Py_UCS4 cp = seq.code_point;
    i += seq.length;
    bits |= cp;
    points[count++] = cp;
  }
  // At least one code point is beyond ASCII (the byte at the first `i` began one).
  const Py_UCS4 maxchar = bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(count), maxchar);
  if (!str) return nullptr;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND: {
      Py_UCS1* out = PyUnicode_1BYTE_DATA(str);
      for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<Py_UCS1>(points[k]);
      break;
    }
    case PyUnicode_2BYTE_KIND: {
      Py_UCS2* out = PyUnicode_2BYTE_DATA(str);
      for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<Py_UCS2>(points[k]);
      break;
    }
    default: std::memcpy(PyUnicode_4BYTE_DATA(str), points, count * sizeof(Py_UCS4)); break;
  }
  return str;
}

// A str of UTF-8 text: pure ASCII is copied into a new compact str without decoding.
PyObject* text_object(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return non_ascii_text_object(p, n, i);
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return non_ascii_text_object(p, n, i);
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (str) std::memcpy(PyUnicode_DATA(str), p, n);
  return str;
}

PyObject* text_object(const std::string& s) {
  return text_object(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Whether two strings of the same size hold the same bytes. A short one is compared as two masked words: a
// string's buffer holds at least 16 bytes (15 and the terminator), so the loads stay within it.
inline bool same_bytes(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n >= 16) return std::memcmp(a.data(), b.data(), n) == 0;
  std::uint64_t x[2], y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  const std::uint64_t lo = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
  const std::uint64_t hi = n > 8 ? (1ull << (8 * (n - 8))) - 1 : 0;
  if constexpr (std::endian::native == std::endian::little) {
    return (((x[0] ^ y[0]) & lo) | ((x[1] ^ y[1]) & hi)) == 0;
  } else {
    return std::memcmp(a.data(), b.data(), n) == 0;
  }
}

// Object keys repeat across the records of a payload: short ones are kept as str objects (hash computed
// once) in a small direct-mapped cache, used only while the interpreter lock is held.
PyObject* key_object(const std::string& k) {
  constexpr std::size_t kSlots = 1024, kMaxLen = 64;
  struct Slot {
    PyObject* str = nullptr;
    std::string text;
  };
  static Slot* slots = new Slot[kSlots];  // lives for the process, like the interpreter it serves
  const std::size_t n = k.size();
  if (n > kMaxLen) return text_object(k);
  // The slot from the length and the first and last eight bytes (keys that differ only between them share it).
  const auto* p = reinterpret_cast<const unsigned char*>(k.data());
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = p[0] | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16);
  }
  const std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ ((b + n) * 0xC2B2AE3D27D4EB4Full);
  Slot& slot = slots[(h >> 40) & (kSlots - 1)];
  if (slot.str && slot.text.size() == n && same_bytes(slot.text, k)) return Py_NewRef(slot.str);
  PyObject* str = text_object(k);
  if (!str) return nullptr;
  if (PyObject_Hash(str) == -1) PyErr_Clear();
  Py_XDECREF(slot.str);
  slot.str = Py_NewRef(str);
  slot.text = k;
  return str;
}

// A value that holds no other: made without the checks and the frame of from_json (the type is known, so each
// value is read through its pointer, which needs no check that could throw).
inline PyObject* scalar_object(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: return PyFloat_FromDouble(*v.get_ptr<const double*>());
    case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(*v.get_ptr<const std::uint64_t*>());
    case Json::value_t::number_integer: return PyLong_FromLongLong(*v.get_ptr<const std::int64_t*>());
    case Json::value_t::boolean: return Py_NewRef(*v.get_ptr<const bool*>() ? Py_True : Py_False);
    case Json::value_t::string: return text_object(*v.get_ptr<const Json::string_t*>());
    default: Py_RETURN_NONE;  // null (discarded reads as null too)
  }
}

// Asks the cache for what the value points to (a string, object or array header), without waiting for it.
inline void prefetch_header(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: __builtin_prefetch(v.get_ptr<const Json::string_t*>()); break;
    case Json::value_t::object: __builtin_prefetch(v.get_ptr<const Json::object_t*>()); break;
    case Json::value_t::array: __builtin_prefetch(v.get_ptr<const Json::array_t*>()); break;
    default: break;
  }
}

// The same for the member list of an object (its header asked for earlier): every line of it.
inline void prefetch_members(const Json& v) {
  const auto* object = v.get_ptr<const Json::object_t*>();
  if (object == nullptr || object->empty()) return;
  const char* first = reinterpret_cast<const char*>(&*object->begin());
  const std::size_t bytes = object->size() * sizeof(Json::object_t::value_type);
  constexpr std::size_t kLine = 64, kMostLines = 16;
  for (std::size_t at = 0; at < bytes && at < kLine * kMostLines; at += kLine) __builtin_prefetch(first + at);
}

inline bool holds_others(const Json& v) {
  return v.is_structured() || v.is_binary();
}

PyObject* from_json(const Json& v, int depth);

// Adds a member to a new dict; a key from key_object mostly has its hash already.
inline int set_member(PyObject* dict, PyObject* key, PyObject* item) {
#if PY_VERSION_HEX < 0x030D0000
  const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
  if (hash != -1) return _PyDict_SetItem_KnownHash(dict, key, item, hash);
#endif
  return PyDict_SetItem(dict, key, item);
}

// An item or member value at `depth`.
inline PyObject* item_object(const Json& v, int depth) {
  if (!holds_others(v) && depth <= kMaxConversionDepth) return scalar_object(v);
  return from_json(v, depth);
}

#if DROVIK_DICT_TABLES
// The dicts of records that share their keys are made as copies of a dict that holds those keys, each with None:
// CPython copies its table in one piece, keys and their hashes with it, and the values then go straight into the
// copy's entries (in the members' order, which is the table's), without a lookup and an insertion for each. The
// dict copied is kept for each of the first nesting depths (the records of a list lie at the same depth); it is
// made again when other keys show up there twice in a row. It is never handed out, holds no container (so the
// collector does not track it, nor its copies until they are filled) and is used only with the interpreter lock.
class DictShape {
 public:
  static constexpr int kDepths = 16;
  static constexpr std::size_t kMostKeys = 32;

  static bool fits(const Json::object_t& members, int depth) {
    return depth < kDepths && members.size() >= 2 && members.size() <= kMostKeys && !g_off;
  }

  // The shape for an object of `members` at `depth` (fits() true), or nullptr where the members are converted
  // one by one: a shape whose keys are not these (and that is kept a while longer), or one that could not be made.
  static DictShape* for_members(const Json::object_t& members, int depth) {
    DictShape& s = g_shapes[depth];
    if (s.holds(members)) {
      s.misses_ = 0;
      return &s;
    }
    if (s.dict_ != nullptr && ++s.misses_ < 2) return nullptr;
    PyObject* made = make(members);
    if (made == nullptr) return nullptr;
    // Nothing from here on runs Python code (the dict given up holds strs and None only).
    PyObject* gone = s.dict_;
    s.dict_ = made;
    s.n_ = members.size();
    std::size_t i = 0;
    for (const auto& member : members) s.keys_[i++] = member.first;
    s.misses_ = 0;
    Py_XDECREF(gone);
    return &s;
  }

  // A new dict of the members, each value converted at `depth` + 1; nullptr with the error set. `done` is false
  // (and nothing made) where the copy is not as expected: the caller then converts the members one by one.
  PyObject* dict_of(const Json::object_t& members, int depth, bool& done) const {
    done = true;
    // Held through the copy: making it may start a collection, whose finalizers may let another thread replace
    // the shape.
    PyObject* model = Py_NewRef(dict_);
    PyObject* copy = PyDict_Copy(model);
    Py_DECREF(model);
    if (copy == nullptr) return nullptr;
    if (!plain_table(copy, members.size())) {
      Py_DECREF(copy);
      done = false;
      return nullptr;
    }
    // No one else can reach the copy until it is returned (it is not tracked), so its table stays as it is.
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(reinterpret_cast<PyDictObject*>(copy)->ma_keys);
    for (const auto& member : members) prefetch_header(member.second);
    bool track = false;
    std::size_t i = 0;
    for (const auto& member : members) {
      PyObject* item = item_object(member.second, depth + 1);
      if (item == nullptr) {
        Py_DECREF(copy);
        return nullptr;
      }
      PyObject* none = entries[i].me_value;
      entries[i].me_value = item;
      Py_DECREF(none);
      // What an insertion does: a dict that holds a container the collector may track is tracked too (a scalar
      // member becomes a str, int, float, bool or None, none of which it tracks).
      track = track || (holds_others(member.second) && PyObject_IS_GC(item) &&
                        (!PyTuple_CheckExact(item) || PyObject_GC_IsTracked(item)));
      ++i;
    }
    if (track) PyObject_GC_Track(copy);
    return copy;
  }

 private:
  bool holds(const Json::object_t& members) const {
    if (dict_ == nullptr || n_ != members.size()) return false;
    std::size_t i = 0;
    for (const auto& member : members) {
      const std::string& key = keys_[i++];
      if (key.size() != member.first.size() || !same_bytes(key, member.first)) return false;
    }
    return true;
  }

  // Whether `dict` has a combined table of str keys with `n` entries, none of them removed, and is not tracked.
  static bool plain_table(PyObject* dict, std::size_t n) {
    const auto* d = reinterpret_cast<PyDictObject*>(dict);
    return d->ma_values == nullptr && d->ma_keys->dk_kind == DICT_KEYS_UNICODE &&
           d->ma_keys->dk_nentries == static_cast<Py_ssize_t>(n) && d->ma_used == static_cast<Py_ssize_t>(n) &&
           !PyObject_GC_IsTracked(dict);
  }

  // The dict of the members' keys, each with None, or nullptr (no error set) where one cannot be made: the members
  // are then converted one by one, which meets any error (a key that is not UTF-8) in its own order. Where the
  // table is not laid out as expected, shapes are not used again.
  static PyObject* make(const Json::object_t& members) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    PyObject* keys[kMostKeys];
    std::size_t n = 0;
    for (const auto& member : members) {
      PyObject* key = key_object(member.first);
      if (key == nullptr || set_member(dict, key, Py_None) < 0) {
        Py_XDECREF(key);
        for (std::size_t k = 0; k < n; ++k) Py_DECREF(keys[k]);
        Py_DECREF(dict);
        PyErr_Clear();
        return nullptr;
      }
      keys[n++] = key;
    }
    bool laid_out = plain_table(dict, n);
    if (laid_out) {
      const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
      for (std::size_t k = 0; k < n; ++k) laid_out = laid_out && entries[k].me_key == keys[k] && entries[k].me_value == Py_None;
    }
    for (std::size_t k = 0; k < n; ++k) Py_DECREF(keys[k]);
    if (!laid_out) {
      g_off = true;
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  }

  PyObject* dict_ = nullptr;
  std::size_t n_ = 0;
  unsigned misses_ = 0;  // objects in a row at this depth whose keys were not these
  std::string keys_[kMostKeys];

  static DictShape* const g_shapes;
  static inline bool g_off = false;
};
DictShape* const DictShape::g_shapes = new DictShape[DictShape::kDepths];  // lives for the process, as the key cache
#endif

PyObject* from_json(const Json& v, int depth) {
  if (depth > kMaxConversionDepth) {
    depth_exceeded(depth, "from JSON");
    return nullptr;
  }
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: Py_RETURN_NONE;
    case Json::value_t::boolean: return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return PyLong_FromLongLong(v.get<std::int64_t>());
    case Json::value_t::number_float: return PyFloat_FromDouble(v.get<double>());
    case Json::value_t::string: {
      return text_object(v.get_ref<const Json::string_t&>());
    }
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (!list) return nullptr;
      const std::size_t n = items.size();
      for (std::size_t i = 0; i < n; ++i) {
        // The records of a list lie apart on the heap: their headers and member lists are asked for ahead.
        if (i + 4 < n) prefetch_header(items[i + 4]);
        if (i + 2 < n) prefetch_members(items[i + 2]);
        PyObject* item = item_object(items[i], depth + 1);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      if (members.size() == 1) {
        const auto& [k, inner] = *members.begin();
        if (k == kSessionRefKey && inner.is_string()) return resolve_marker(inner.get_ref<const std::string&>());
      }
#if DROVIK_DICT_TABLES
      if (DictShape::fits(members, depth)) {
        if (const DictShape* shape = DictShape::for_members(members, depth)) {
          bool done = false;
          PyObject* dict = shape->dict_of(members, depth, done);
          if (done) return dict;
        }
      }
#endif
      PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(members.size()));
      if (!dict) return nullptr;
      // The strings of the members are asked for before the first of them is read.
      for (const auto& member : members) prefetch_header(member.second);
      for (const auto& [k, inner] : members) {
        PyObject* key = key_object(k);
        PyObject* item = key ? item_object(inner, depth + 1) : nullptr;
        const int rc = item ? set_member(dict, key, item) : -1;
        Py_XDECREF(key);
        Py_XDECREF(item);
        if (rc < 0) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

bool py_to_json(PyObject* obj, Json& out) {
  Conversion c{Mode::Lenient};
  return convert(obj, out, c, 0);
}

namespace {

bool marker_within(const Json& value, int depth) {
  if (depth > kMaxConversionDepth) return true;  // too deep to look through: assume it may hold one
  if (value.is_array()) {
    for (const auto& item : value.get_ref<const Json::array_t&>())
      if (marker_within(item, depth + 1)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  const auto& members = value.get_ref<const Json::object_t&>();
  if (members.size() == 1) {
    const auto& [k, inner] = *members.begin();
    if (inner.is_string() && k == kSessionRefKey) return true;
  }
  for (const auto& [k, inner] : members)
    if ((inner.is_structured() || depth >= kMaxConversionDepth) && marker_within(inner, depth + 1)) return true;
  return false;
}

}  // namespace

bool json_has_session_marker(const Json& value) { return marker_within(value, 0); }

bool py_dict_to_json(PyObject* dict, Json& out) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "expected a dict, got %s", type_name(dict).c_str());
    return false;
  }
  Conversion c{Mode::Lenient};
  return convert_dict(dict, out, c, 0);
}

namespace {

// Whether exact_scalar takes `obj` at once (its tests, without making the value; a str of ASCII text only, whose
// form needs no encoding that could fail).
inline bool is_exact_scalar(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyUnicode_Type) return PyUnicode_IS_COMPACT_ASCII(obj);
#if PY_VERSION_HEX < 0x030C0000
  if (type == &PyLong_Type) return Py_SIZE(obj) >= -2 && Py_SIZE(obj) <= 2;
#endif
  return type == &PyFloat_Type || obj == Py_None || type == &PyBool_Type;
}

// The keyword names of the last flat record of several members made and their order by key: a call site passes
// the same names tuple (a constant of its code) call after call. The tuple is held, so that comparing it by
// identity cannot be fooled by another one made where it lay. Interpreter lock held (it guards these).
PyObject* g_flat_names = nullptr;
std::uint8_t g_flat_order[kSmallDict];
constexpr std::uint8_t kInOrder[kSmallDict] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Learns the key order of `keys` into g_flat_order; false for equal names (which a call does not pass).
bool learn_flat_order(PyObject* kwnames, PyObject* const* keys, Py_ssize_t n) {
  auto text = [keys](std::uint8_t i) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(keys[i])),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(keys[i])));
  };
  std::uint8_t order[kSmallDict];
  std::uint64_t prefix[kSmallDict];
  for (Py_ssize_t i = 0; i < n; ++i) prefix[i] = key_prefix(text(static_cast<std::uint8_t>(i)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::uint8_t>(i);
    Py_ssize_t j = i;
    for (; j > 0; --j) {
      const std::uint8_t before = order[j - 1];
      if (prefix[at] > prefix[before]) break;
      if (prefix[at] == prefix[before]) {
        const int cmp = text(at).compare(text(before));
        if (cmp == 0) return false;
        if (cmp > 0) break;
      }
      order[j] = before;
    }
    order[j] = at;
  }
  Py_INCREF(kwnames);
  Py_XSETREF(g_flat_names, kwnames);
  std::memcpy(g_flat_order, order, static_cast<std::size_t>(n));
  return true;
}

// The keyword arguments as a flat record, when every name is an ASCII str and every value an exact scalar (what
// an event's data mostly is): the members are made in key order straight from the arguments into `out` (a null
// value), with none of the general conversion's state. False, with nothing done, for any other arguments.
bool flat_kwargs_to_json(PyObject* const* values, PyObject* kwnames, Py_ssize_t n, Json& out, bool& unmarked) {
  if (n > kSmallDict) return false;
  PyObject* const* keys = n > 0 ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_CheckExact(keys[i]) || !PyUnicode_IS_COMPACT_ASCII(keys[i]) || !is_exact_scalar(values[i]))
      return false;
  }
  const std::uint8_t* order = kInOrder;
  if (n > 1) {
    if (kwnames != g_flat_names && !learn_flat_order(kwnames, keys, n)) return false;
    order = g_flat_order;
  }
  out = Json(Json::value_t::object);
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    const std::uint8_t i = order[k];
    auto& member = members.append_sorted(
        std::piecewise_construct,
        std::forward_as_tuple(static_cast<const char*>(PyUnicode_DATA(keys[i])),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(keys[i]))),
        std::tuple<>());
    (void)exact_scalar(values[i], member.second);
  }
  // Only a record of one str member under the marker's key is a session marker; a flat record holds no other.
  static constexpr std::string_view marker_key = kSessionRefKey;
  unmarked = n != 1 || !members.begin()->second.is_string() || members.begin()->first != marker_key;
  return true;
}

}  // namespace

bool py_kwargs_to_json(PyObject* const* values, PyObject* kwnames, Json& out, bool* unmarked) {
  const Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  bool flat_unmarked = false;
  if (flat_kwargs_to_json(values, kwnames, n, out, flat_unmarked)) {
    if (unmarked) *unmarked = flat_unmarked;
    return true;
  }
  if (unmarked) *unmarked = false;
  Conversion c{Mode::Lenient};
  // As the members of a dict at the top level.
  MemberBuilder members(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!members.add(PyTuple_GET_ITEM(kwnames, i), values[i], c, 1)) return false;
  members.finish(out);
  return true;
}

bool py_to_plain_json(PyObject* obj, Json& out) {
  Conversion c{Mode::Plain};
  return convert(obj, out, c, 0);
}

namespace {

// The UTF-8 form of an exact str; false for one that has none (unpaired surrogates).
bool plain_utf8_of(PyObject* s, std::string_view& t) {
  Py_ssize_t n = 0;
  const char* u = str_utf8_view(s, n);  // kept by the str once made
  if (!u) {
    PyErr_Clear();
    return false;
  }
  t = std::string_view(u, static_cast<std::size_t>(n));
  return true;
}

// The members of an exact dict of `n` members, in its order, as the plain writers take them: each one's key text and
// value into `m` (and the first kSmallDict keys into `keys`). Where `read`, `keys` and `values` hold them already
// (read_dict_entries), else they are read through PyDict_Next. False where a key is not an exact str with a UTF-8
// form.
template <class Member>
bool plain_members(PyObject* dict, Py_ssize_t n, bool read, PyObject** keys, PyObject* const* values, Member* m) {
  if (read) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (Py_TYPE(keys[i]) != &PyUnicode_Type || !plain_utf8_of(keys[i], m[i].key)) return false;
      m[i].value = values[i];
    }
    return true;
  }
  Py_ssize_t pos = 0, i = 0;
  PyObject *k, *v;
  while (i < n && PyDict_Next(dict, &pos, &k, &v)) {
    if (Py_TYPE(k) != &PyUnicode_Type || !plain_utf8_of(k, m[i].key)) return false;
    m[i].value = v;
    if (i < kSmallDict) keys[i] = k;
    ++i;
  }
  return i == n;
}

// Writes a plain value straight as text. It reads only what runs no Python code (exact containers and scalars), so
// that nothing it holds by pointer can change or go while it writes; it stops at anything else.
class PlainTextWriter {
 public:
  PlainTextWriter(rt::TextBuffer& buf, std::size_t max_levels) : out_(buf, false), levels_left_(max_levels) {}

  // The text of `obj`, or false where the writer stopped.
  bool write(PyObject* obj, std::string_view& text) {
    char* o = value(obj, out_.start());
    if (!o) return false;
    text = out_.written(o);
    return true;
  }
  const rt::utf8::Census& census() const { return out_.census(); }

 private:
  char* value(PyObject* obj, char* o) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) {
      if (PyUnicode_IS_COMPACT_ASCII(obj))
        return out_.text(o, {static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))}, 0);
      return unicode_text(obj, o);
    }
    if (type == &PyLong_Type) return integer(obj, o);
    if (type == &PyFloat_Type) return out_.shortest_float(o, PyFloat_AS_DOUBLE(obj));
    if (obj == Py_None) return out_.null(o);
    if (type == &PyBool_Type) return out_.boolean(o, obj == Py_True);
    if (type == &PyDict_Type) return dict(obj, o);
    if (type == &PyList_Type) return sequence(PySequence_Fast_ITEMS(obj), PyList_GET_SIZE(obj), o);
    if (type == &PyTuple_Type) return sequence(PySequence_Fast_ITEMS(obj), PyTuple_GET_SIZE(obj), o);
    return nullptr;
  }


  // A str that is not all ASCII: its UTF-8 form (kept by the str once made) is well-formed, and its kind tells the
  // widest lead byte it holds as well as reading it would.
  char* unicode_text(PyObject* s, char* o) {
    std::string_view t;
    if (!plain_utf8_of(s, t)) return nullptr;
    // (An ASCII str reaches here where it is not compact: made by the old wide-character calls.)
    const int kind = PyUnicode_KIND(s);
    const unsigned char widest = PyUnicode_IS_ASCII(s)             ? 0
                                 : kind == PyUnicode_1BYTE_KIND ? 0xC3
                                 : kind == PyUnicode_2BYTE_KIND ? 0xEF
                                                                : 0xF4;
    return out_.wellformed_text(o, t, 0, t.size() - static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)), widest);
  }

  char* integer(PyObject* obj, char* o) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (small_int(obj, magnitude, negative))
      return negative ? out_.integer(o, -static_cast<std::int64_t>(magnitude)) : out_.integer(o, magnitude);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
      }
      return v < 0 ? out_.integer(o, static_cast<std::int64_t>(v)) : out_.integer(o, static_cast<std::uint64_t>(v));
    }
    if (overflow < 0) return nullptr;
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return nullptr;
    }
    return out_.integer(o, static_cast<std::uint64_t>(u));
  }

  bool enter() {
    if (levels_left_ == 0) return false;
    --levels_left_;
    return true;
  }

  char* sequence(PyObject* const* items, Py_ssize_t n, char* o) {
    if (!enter()) return nullptr;
    o = out_.room(o, 2);
    *o++ = '[';
    if (n == 0) {
      *o++ = ']';
      ++levels_left_;
      return o;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!(o = value(items[i], o))) return nullptr;
      o = out_.room(o, 1);
      *o++ = ',';
    }
    o[-1] = ']';
    ++levels_left_;
    return o;
  }

  struct Member {
    std::uint64_t prefix;
    std::string_view key;
    PyObject* value;
  };
  static bool before(const Member& a, const Member& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
  }

  char* dict(PyObject* obj, char* o) {
    if (!enter()) return nullptr;
    const Py_ssize_t n = PyDict_GET_SIZE(obj);
    o = out_.room(o, 2);
    *o++ = '{';
    if (n == 0) {
      *o++ = '}';
      ++levels_left_;
      return o;
    }
    Member small[kSmallDict];
    std::vector<Member> large;
    Member* m = small;
    if (n > kSmallDict) {
      large.resize(static_cast<std::size_t>(n));
      m = large.data();
    }
    PyObject* keys[kSmallDict];
    PyObject* values[kSmallDict];
    Py_ssize_t after[kSmallDict];
    const bool read = n <= kSmallDict && read_dict_entries(obj, n, keys, values, after);
    if (read && shape_prefixes_ && shape_n_ == n && std::equal(keys, keys + n, shape_keys_)) {
      // The keys of the record before, in its order: their text as written then, in the members' order.
      for (Py_ssize_t j = 0; j < n; ++j) {
        o = out_.room(o, kPrefixRoom);
        std::memcpy(o, shape_prefix_[j], kPrefixRoom);
        o += shape_prefix_size_[j];
        if (!(o = value(values[shape_order_[j]], o))) return nullptr;
        o = out_.room(o, 1);
        *o++ = ',';
      }
      o[-1] = '}';
      ++levels_left_;
      return o;
    }
    if (!plain_members(obj, n, read, keys, values, m)) return nullptr;
    std::uint8_t order[kSmallDict];
    std::uint64_t learning = 0;  // the shape this dict learns, while the shape kept is still its own
    bool keep = false;           // whether its key texts are kept
    if (n <= kSmallDict && shape_n_ == n && std::equal(keys, keys + n, shape_keys_)) {
      // The same keys in the same order as the record before: the same order of members.
      std::copy(shape_order_, shape_order_ + n, order);
    } else {
      for (Py_ssize_t j = 0; j < n; ++j) m[j].prefix = key_prefix(m[j].key);
      if (n <= kSmallDict) {
        for (Py_ssize_t j = 0; j < n; ++j) order[j] = static_cast<std::uint8_t>(j);
        std::sort(order, order + n, [&](std::uint8_t a, std::uint8_t b) { return before(m[a], m[b]); });
        std::copy(keys, keys + n, shape_keys_);
        std::copy(order, order + n, shape_order_);
        shape_n_ = n;
        // The key texts are kept for the records after this one where all are short ASCII (their text then adds
        // nothing to the census).
        learning = ++shape_id_;
        shape_prefixes_ = false;  // until they are all written
        keep = std::all_of(keys, keys + n, [](PyObject* k) {
          return PyUnicode_IS_COMPACT_ASCII(k) && PyUnicode_GET_LENGTH(k) <= static_cast<Py_ssize_t>(kPrefixRoom / 2 - 2);
        });
      } else {
        std::sort(m, m + n, before);
      }
    }
    for (Py_ssize_t j = 0; j < n; ++j) {
      const Member& e = n <= kSmallDict ? m[order[j]] : m[j];
      char* const key_at = o = out_.room(o, kKeyRoom);
      if (!(o = out_.text(o, e.key, ':'))) return nullptr;
      // (A dict among the values before may have learned its own shape since.)
      if (keep && learning == shape_id_) {
        // Escaped, a key of at most kPrefixRoom / 2 - 2 bytes takes at most kPrefixRoom bytes with its quotes and
        // colon, unless it holds controls (six bytes each): those shapes are not kept.
        const std::size_t size = static_cast<std::size_t>(o - key_at);
        if (size <= kPrefixRoom) {
          std::memcpy(shape_prefix_[j], key_at, size);
          shape_prefix_size_[j] = static_cast<std::uint8_t>(size);
        } else {
          keep = false;
        }
      }
      if (!(o = value(e.value, o))) return nullptr;
      o = out_.room(o, 1);
      *o++ = ',';
    }
    if (keep && learning == shape_id_) shape_prefixes_ = true;
    o[-1] = '}';
    ++levels_left_;
    return o;
  }

  rt::JsonTextOut out_;
  std::size_t levels_left_;
  // The keys of the last small dict written, in its order, and its members' order by key. Compared by identity:
  // every dict of the value, and so its keys, lives until the writer is done.
  PyObject* shape_keys_[kSmallDict];
  std::uint8_t shape_order_[kSmallDict];
  Py_ssize_t shape_n_ = 0;
  // The text of each key of that shape with its quotes and colon, in the members' order, where shape_prefixes_.
  static constexpr std::size_t kPrefixRoom = 32;
  // Room for a key kept so, escaped as it may be, with its quotes and colon: written in place, it does not move.
  static constexpr std::size_t kKeyRoom = (kPrefixRoom / 2 - 2) * 6 + 3;
  bool shape_prefixes_ = false;
  std::uint64_t shape_id_ = 0;
  char shape_prefix_[kSmallDict][kPrefixRoom];
  std::uint8_t shape_prefix_size_[kSmallDict];
};

// Writes a plain value straight in the stored MessagePack form: the bytes core::msgpack::Writer::json gives the
// value py_to_json makes of it. Like PlainTextWriter it reads only what runs no Python code and stops at anything
// else, and also at an int beyond the 64-bit ranges (py_to_json makes a float of it), so that the caller can leave
// such a value to py_to_json.
class PlainMsgpackWriter {
 public:
  PlainMsgpackWriter(core::msgpack::Writer& w, std::size_t max_levels) : w_(w), levels_left_(max_levels) {}

  bool value(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return text(obj);
    if (type == &PyLong_Type) return integer(obj);
    if (type == &PyFloat_Type) {
      const double d = PyFloat_AS_DOUBLE(obj);
      std::isfinite(d) ? w_.f64(d) : w_.nil();  // py_to_json makes null of a float that is not finite
      return true;
    }
    if (obj == Py_None) {
      w_.nil();
      return true;
    }
    if (type == &PyBool_Type) {
      w_.boolean(obj == Py_True);
      return true;
    }
    if (type == &PyDict_Type) return dict(obj);
    if (type == &PyList_Type) return sequence(PySequence_Fast_ITEMS(obj), PyList_GET_SIZE(obj));
    if (type == &PyTuple_Type) return sequence(PySequence_Fast_ITEMS(obj), PyTuple_GET_SIZE(obj));
    return false;
  }

  bool dict(PyObject* obj) {
    if (!enter()) return false;
    const Py_ssize_t n = PyDict_GET_SIZE(obj);
    Member small[kSmallDict];
    std::vector<Member> large;
    Member* m = small;
    if (n > kSmallDict) {
      large.resize(static_cast<std::size_t>(n));
      m = large.data();
    }
    PyObject* keys[kSmallDict];
    PyObject* values[kSmallDict];
    Py_ssize_t after[kSmallDict];
    const bool read = n <= kSmallDict && read_dict_entries(obj, n, keys, values, after);
    if (!plain_members(obj, n, read, keys, values, m)) return false;
    w_.map_header(static_cast<std::size_t>(n));
    if (n <= kSmallDict) {
      // The records of a payload mostly share their keys in one order: their members then share an order too.
      std::uint8_t order[kSmallDict];
      if (shape_n_ == n && std::equal(keys, keys + n, shape_keys_)) {
        std::copy(shape_order_, shape_order_ + n, order);
      } else {
        for (Py_ssize_t j = 0; j < n; ++j) order[j] = static_cast<std::uint8_t>(j);
        std::sort(order, order + n, [&](std::uint8_t a, std::uint8_t b) { return m[a].key < m[b].key; });
        std::copy(keys, keys + n, shape_keys_);
        std::copy(order, order + n, shape_order_);
        shape_n_ = n;
      }
      for (Py_ssize_t j = 0; j < n; ++j) {
        w_.str(m[order[j]].key);
        if (!value(m[order[j]].value)) return false;
      }
    } else {
      std::sort(m, m + n, [](const Member& a, const Member& b) { return a.key < b.key; });
      for (Py_ssize_t j = 0; j < n; ++j) {
        w_.str(m[j].key);
        if (!value(m[j].value)) return false;
      }
    }
    ++levels_left_;
    return true;
  }

 private:
  struct Member {
    std::string_view key;
    PyObject* value;
  };


  bool text(PyObject* s) {
    std::string_view t;
    if (!plain_utf8_of(s, t)) return false;
    w_.str(t);
    return true;
  }

  bool integer(PyObject* obj) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (small_int(obj, magnitude, negative)) {
      negative ? w_.sint(-static_cast<std::int64_t>(magnitude)) : w_.uint(magnitude);
      return true;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      w_.sint(v);
      return true;
    }
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    w_.uint(u);
    return true;
  }

  bool enter() {
    if (levels_left_ == 0) return false;
    --levels_left_;
    return true;
  }

  bool sequence(PyObject* const* items, Py_ssize_t n) {
    if (!enter()) return false;
    w_.array_header(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!value(items[i])) return false;
    ++levels_left_;
    return true;
  }

  core::msgpack::Writer& w_;
  std::size_t levels_left_;
  // The keys of the last small dict written, in its order, and its members' order by key. Compared by identity:
  // every dict of the value, and so its keys, lives until the writer is done.
  PyObject* shape_keys_[kSmallDict];
  std::uint8_t shape_order_[kSmallDict];
  Py_ssize_t shape_n_ = 0;
};

}  // namespace

bool py_plain_json_text(PyObject* obj, std::size_t max_levels, std::string& text, rt::utf8::Census& census) {
  rt::TextBuffer& buf = rt::thread_text_buffer();
  const rt::TextBufferTrim trim{buf};
  PlainTextWriter writer(buf, max_levels);
  std::string_view written;
  if (!writer.write(obj, written)) return false;
  text.assign(written);
  census = writer.census();
  return true;
}

bool py_plain_msgpack_map(PyObject* obj, std::size_t max_levels, core::msgpack::Writer& w) {
  if (obj == Py_None) {
    w.map_header(0);
    return true;
  }
  if (Py_TYPE(obj) != &PyDict_Type) return false;
  return PlainMsgpackWriter(w, max_levels).dict(obj);
}

bool py_to_plain_json(PyObject* obj, Json& out, std::size_t& levels) {
  Conversion c{Mode::Plain};
  const bool ok = convert(obj, out, c, 0);
  levels = static_cast<std::size_t>(c.levels);
  return ok;
}

PyObject* json_to_py(const Json& value) { return from_json(value, 0); }

Json py_to_json(nanobind::handle obj) {
  Json out;
  if (!py_to_json(obj.ptr(), out)) throw nanobind::python_error();
  return out;
}

Json py_dict_to_json(nanobind::handle dict) {
  Json out;
  if (!py_dict_to_json(dict.ptr(), out)) throw nanobind::python_error();
  return out;
}

Json py_to_plain_json(nanobind::handle obj) {
  Json out;
  if (!py_to_plain_json(obj.ptr(), out)) throw nanobind::python_error();
  return out;
}

nanobind::object json_to_py_object(const Json& value) {
  PyObject* o = json_to_py(value);
  if (!o) throw nanobind::python_error();
  return nanobind::steal(o);
}

PyObject* session_registry_contextvar() {
  static PyOnceCell cell;
  return cell.get_or_init([] { return PyContextVar_New("_drovik_session_registry", Py_None); });
}

void add_context_registry_reader(ContextRegistryReader reader) {
  for (auto& slot : g_readers) {
    ContextRegistryReader none = nullptr;
    if (slot.compare_exchange_strong(none, reader, std::memory_order_acq_rel) || none == reader) return;
  }
}

namespace {
thread_local PyObject* t_session_context = nullptr;  // borrowed; see SessionContextScope
}  // namespace

SessionContextScope::SessionContextScope(PyObject* context) noexcept : previous_(t_session_context) {
  if (context) t_session_context = context;
}
SessionContextScope::~SessionContextScope() { t_session_context = previous_; }

SessionRegistryOverride::SessionRegistryOverride(core::SharedRegistry registry) noexcept {
  if (!registry) return;
  previous_ = std::exchange(t_registry_override, std::move(registry));
  active_ = true;
}
SessionRegistryOverride::~SessionRegistryOverride() {
  if (active_) t_registry_override = std::move(previous_);
}

core::SharedRegistry current_session_registry() {
  if (!interpreter_alive()) return nullptr;
  if (t_registry_override) return t_registry_override;
  GilAcquire gil;  // re-entrant: nothing happens when the lock is already held
  if (g_readers[0].load(std::memory_order_acquire)) {
    // The conversion may run while an exception is being handled; keep it untouched.
    PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
    PyErr_Fetch(&et, &ev, &etb);
    core::SharedRegistry from_var;
    if (PyObject* var = session_registry_contextvar()) {
      PyObject* value = nullptr;
      // A carried context is read as a mapping (a variable it does not hold is unset there).
      const int got = t_session_context ? ((value = PyObject_GetItem(t_session_context, var)) ? 0 : -1)
                                        : PyContextVar_Get(var, nullptr, &value);
      if (got == 0 && value) {
        for (auto& slot : g_readers) {
          ContextRegistryReader reader = slot.load(std::memory_order_acquire);
          if (!reader || value == Py_None || from_var) break;
          from_var = reader(value);
        }
        Py_DECREF(value);
      }
    }
    PyErr_Clear();
    PyErr_Restore(et, ev, etb);
    if (from_var) return from_var;
  }
  if (core::SessionRegistrySlot* slot = core::session_registry_slot()) return slot->current();
  return nullptr;
}

PyObject* utf8_str(std::string_view text) {
  return text_object(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

nanobind::str utf8_str_object(std::string_view text) {
  PyObject* str = utf8_str(text);
  if (!str) throw nanobind::python_error();
  return nanobind::steal<nanobind::str>(str);
}

nanobind::str utf8_str_object(std::string_view text, const rt::utf8::Census& census) {
  static const std::vector<core::JsonSplice> none;
  return utf8_str_object(text, census, none);
}

nanobind::str utf8_str_object(std::string_view text, const rt::utf8::Census& census,
                              const std::vector<core::JsonSplice>& splices) {
  std::size_t n = text.size();
  for (const auto& s : splices) n += s.text.size();
  // The parts in order: the text up to each splice, the splice, and the rest of the text.
  auto each_part = [&](auto&& part) {
    std::size_t from = 0;
    for (const auto& s : splices) {
      part(text.substr(from, s.at - from));
      part(s.text);
      from = s.at;
    }
    part(text.substr(from));
  };
  if (census.unchecked || census.continuation > n) {
    if (splices.empty()) return utf8_str_object(text);
    std::string whole;
    whole.reserve(n);
    each_part([&](std::string_view t) { whole += t; });
    return utf8_str_object(whole);
  }
  // C2..C3 lead up to U+00FF, C4..EF up to U+FFFF, F0..F4 beyond.
  const unsigned char w = census.widest;
  const Py_UCS4 maxchar = w == 0 ? 0x7F : w <= 0xC3 ? 0xFF : w <= 0xEF ? 0xFFFF : 0x10FFFF;
  const std::size_t chars = n - census.continuation;
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(chars), maxchar);
  if (!str) throw nanobind::python_error();
  auto fill = [&](auto* out) {
    auto* const end = out + chars;
    each_part([&](std::string_view t) {
      const auto* p = reinterpret_cast<const unsigned char*>(t.data());
      if (w == 0) {
        std::memcpy(out, p, t.size());
        out += t.size();
      } else if (!t.empty()) {
        // Each part's code points follow the last one's: the room left is that of the whole str.
        out = decode_utf8(p, t.size(), out, static_cast<std::size_t>(end - out));
      }
    });
  };
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND: fill(PyUnicode_1BYTE_DATA(str)); break;
    case PyUnicode_2BYTE_KIND: fill(PyUnicode_2BYTE_DATA(str)); break;
    default: fill(PyUnicode_4BYTE_DATA(str)); break;
  }
  return nanobind::steal<nanobind::str>(str);
}

std::string fs_path_checked(std::string path) {
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw nanobind::python_error();
  }
  return path;
}

std::string fs_path_bytes(nanobind::handle path) {
  if (PyBytes_Check(path.ptr()))
    return fs_path_checked(std::string(PyBytes_AS_STRING(path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr()))));
  return fs_path_checked(fs_encoded(path));
}

std::string fs_encoded(nanobind::handle str) {
  PyObject* raw = PyUnicode_EncodeFSDefault(str.ptr());
  if (!raw) throw nanobind::python_error();
  nanobind::object owned = nanobind::steal(raw);
  return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

nanobind::str fs_decoded(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!text) throw nanobind::python_error();
  return nanobind::steal<nanobind::str>(text);
}

nanobind::str repr_text(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
  if (!text) throw nanobind::python_error();
  return nanobind::steal<nanobind::str>(text);
}

std::string str_utf8(nanobind::handle str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
  if (!s) throw nanobind::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

std::string str_utf8_shown(PyObject* str) {
  if (!str || !PyUnicode_Check(str)) return {};
  Py_ssize_t n = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(str, &n)) return std::string(s, static_cast<std::size_t>(n));
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace");
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

}  // namespace drovik::py
