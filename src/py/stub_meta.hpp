// Stub metadata: a machine-readable description of the module's Python interface, registered at load time next
// to the binding code it describes, from which tools/gen_stub.py writes drovik.pyi.
//
// Four record kinds, each on its own lock-free list: classes, method blocks, module functions, enumerations.
// Class and enumeration records are registered by DROVIK_PY_CLASS / DROVIK_PY_ENUM; method blocks and
// functions describe themselves with DROVIK_STUB_METHOD_BLOCK / DROVIK_STUB_FUNCTION:
//
//   constexpr ParameterStub kGetParams[] = {
//       {"key", ParamKind::PositionalOrKeyword, stub_str},
//       {"default", ParamKind::PositionalOrKeyword, &stub_optional<stub_any>, &stub_default_none}};
//   constexpr MethodStub kFooMethods[] = {
//       {"get", kGetParams, &stub_optional<stub_any>, "Reads a value.", MethodKind::Instance}};
//   DROVIK_STUB_METHOD_BLOCK(PyFoo, .methods = kFooMethods);
//
// Nothing in the module reads the lists; the private helper module hands them to the generator.
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace nanobind {
class object;
}

namespace drovik::py {

// ---- type information ---------------------------------------------------------------------------------

// One Python type as written in a stub.
struct StubTypeInfo {
  std::string text;                   // e.g. "typing.Optional[builtins.str]"
  std::optional<std::string> module;  // the module that defines the type; absent for built-ins and wrappers
  std::set<std::string> imports;      // modules the text needs ("typing", "builtins", ...)
  std::vector<std::string> refs;      // classes of the module that the text names
};

using StubTypeFn = StubTypeInfo (*)();
using StubTextFn = std::string (*)();
using StubModuleFn = std::optional<std::string> (*)();

template <std::size_t N>
struct FixedString {
  char data[N];
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

// A fixed type text, e.g. stub_text<"builtins.int", "builtins">.
template <FixedString Text, FixedString Import = "">
StubTypeInfo stub_text() {
  StubTypeInfo t;
  t.text = std::string(Text.view());
  if (!Import.view().empty()) t.imports.insert(std::string(Import.view()));
  return t;
}

inline constexpr StubTypeFn stub_str = &stub_text<"builtins.str", "builtins">;
inline constexpr StubTypeFn stub_int = &stub_text<"builtins.int", "builtins">;
inline constexpr StubTypeFn stub_float = &stub_text<"builtins.float", "builtins">;
inline constexpr StubTypeFn stub_bool = &stub_text<"builtins.bool", "builtins">;
inline constexpr StubTypeFn stub_bytes = &stub_text<"builtins.bytes", "builtins">;
inline constexpr StubTypeFn stub_any = &stub_text<"typing.Any", "typing">;
inline constexpr StubTypeFn stub_none = &stub_text<"None">;
inline constexpr StubTypeFn stub_dict_any = &stub_text<"dict[str, typing.Any]", "typing">;
inline constexpr StubTypeFn stub_path = &stub_text<"pathlib.Path", "pathlib">;
// A path argument read through os.fspath that must give a str.
inline constexpr StubTypeFn stub_path_in = &stub_text<"typing.Union[builtins.str, os.PathLike[builtins.str]]", "os">;

namespace detail {
StubTypeInfo stub_wrap(const char* open, StubTypeInfo inner, const char* close, const char* import);
StubTypeInfo stub_join(const char* open, std::initializer_list<StubTypeInfo> parts, const char* close);
}  // namespace detail

template <StubTypeFn Inner>
StubTypeInfo stub_optional() {
  return detail::stub_wrap("typing.Optional[", Inner(), "]", "typing");
}
// The output form of a sequence. Qualified, so that a class with a method named `list` still means the builtin.
template <StubTypeFn Inner>
StubTypeInfo stub_list() {
  return detail::stub_wrap("builtins.list[", Inner(), "]", "builtins");
}
template <StubTypeFn Inner>
StubTypeInfo stub_sequence() {
  return detail::stub_wrap("typing.Sequence[", Inner(), "]", "typing");
}
template <StubTypeFn Key, StubTypeFn Value>
StubTypeInfo stub_dict() {
  return detail::stub_join("dict[", {Key(), Value()}, "]");
}
// The result type of an awaitable method: typing.Awaitable[Result]. The module's awaitables are asyncio futures,
// not coroutines, so a checker must refuse them where only a coroutine will do (asyncio.create_task, asyncio.run),
// while a subclass may still override such a method with `async def`.
template <StubTypeFn Result>
StubTypeInfo stub_coroutine() {
  return detail::stub_wrap("typing.Awaitable[", Result(), "]", "typing");
}
// The result type of a method whose awaitable is a coroutine of its own (send, throw, close), which
// asyncio.create_task and asyncio.run take: typing.Coroutine[Any, Any, Result].
template <StubTypeFn Result>
StubTypeInfo stub_true_coroutine() {
  return detail::stub_wrap("typing.Coroutine[typing.Any, typing.Any, ", Result(), "]", "typing");
}

// ---- default values -------------------------------------------------------------------------------------

std::string stub_default_none();
std::string stub_default_ellipsis();
// Python representation of a fixed value (takes the interpreter lock).
std::string stub_repr_of(PyObject* (*make)());

template <bool B>
std::string stub_default_bool() {
  return stub_repr_of([]() -> PyObject* { return PyBool_FromLong(B); });
}
template <long long N>
std::string stub_default_int() {
  return stub_repr_of([]() -> PyObject* { return PyLong_FromLongLong(N); });
}
template <double D>
std::string stub_default_float() {
  return stub_repr_of([]() -> PyObject* { return PyFloat_FromDouble(D); });
}
template <FixedString S>
std::string stub_default_str() {
  return stub_repr_of([]() -> PyObject* {
    return PyUnicode_FromStringAndSize(S.data, static_cast<Py_ssize_t>(S.view().size()));
  });
}
// The module reference that goes with a default: that of the parameter's type.
template <StubTypeFn Type>
std::optional<std::string> stub_default_module() {
  return Type().module;
}

// ---- records --------------------------------------------------------------------------------------------

enum class ParamKind : std::uint8_t { PositionalOnly, PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };
enum class MethodKind : std::uint8_t { Instance, Static, Class, Constructor };

struct ParameterStub {
  std::string_view name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  StubTypeFn type = nullptr;
  StubTextFn default_text = nullptr;      // none: no default
  StubModuleFn default_module = nullptr;  // none: the default's module is that of `type`
};

struct MemberStub {
  std::string_view name;
  StubTypeFn type = nullptr;
  std::string_view doc{};
  StubTextFn value = nullptr;  // class attributes only: the value as Python text
};

struct MethodStub {
  std::string_view name;
  std::span<const ParameterStub> params{};  // never includes the receiver
  StubTypeFn ret = nullptr;
  std::string_view doc{};  // without text signature
  MethodKind kind = MethodKind::Instance;
};

struct StubLocation {
  std::string_view file;  // as the compiler saw it; the reader makes it relative to the project root
  std::uint32_t line = 0;
  std::uint32_t column = 1;
};

using TypeIdentityFn = const std::type_info& (*)() noexcept;

struct ClassStubRecord {
  const char* name = nullptr;
  const char* module = nullptr;  // none for every class but those declaring their module
  const char* doc = nullptr;     // as given to the type; the reader drops a leading text signature
  std::span<const MemberStub> getters{};
  std::span<const MemberStub> setters{};
  std::span<const StubTypeFn> bases{};
  TypeIdentityFn type_id = nullptr;
  bool has_eq = false;
  bool subclassable = false;
};

struct MethodBlockStubRecord {
  TypeIdentityFn type_id = nullptr;
  std::span<const MemberStub> class_attrs{};
  std::span<const MemberStub> getters{};
  std::span<const MemberStub> setters{};
  std::span<const MethodStub> methods{};
  StubLocation location{};
};

struct FunctionStubRecord {
  std::string_view name;
  std::span<const ParameterStub> params{};
  StubTypeFn ret = nullptr;
  std::string_view doc{};
  StubLocation location{};
};

struct EnumVariantStub {
  std::string_view name;
  std::string_view doc{};
};

struct EnumStubRecord {
  TypeIdentityFn type_id = nullptr;
  const char* name = nullptr;
  const char* doc = nullptr;
  std::span<const EnumVariantStub> variants{};
  const char* module = nullptr;
};

template <class R>
struct StubNode {
  const R* record;
  StubNode* next = nullptr;
};

extern constinit std::atomic<StubNode<ClassStubRecord>*> g_stub_classes;
extern constinit std::atomic<StubNode<MethodBlockStubRecord>*> g_stub_method_blocks;
extern constinit std::atomic<StubNode<FunctionStubRecord>*> g_stub_functions;
extern constinit std::atomic<StubNode<EnumStubRecord>*> g_stub_enums;

template <class R>
struct StubRegistrar {
  StubRegistrar(std::atomic<StubNode<R>*>& head, StubNode<R>* node) {
    StubNode<R>* cur = head.load(std::memory_order_relaxed);
    do {
      node->next = cur;
    } while (!head.compare_exchange_weak(cur, node, std::memory_order_release, std::memory_order_relaxed));
  }
};

// Every record as Python data (lists of dicts), for the stub generator. Interpreter lock held.
nanobind::object stub_metadata_to_py();

}  // namespace drovik::py

#define DROVIK_STUB_CAT2(a, b) a##b
#define DROVIK_STUB_CAT(a, b) DROVIK_STUB_CAT2(a, b)

// DROVIK_STUB_METHOD_BLOCK(T, .class_attrs = ..., .getters = ..., .setters = ..., .methods = ...)
#define DROVIK_STUB_METHOD_BLOCK(T, ...) DROVIK_STUB_METHOD_BLOCK_AT(__COUNTER__, T, __VA_ARGS__)
#define DROVIK_STUB_METHOD_BLOCK_AT(ID, T, ...)                                                                     \
  static constinit ::drovik::py::MethodBlockStubRecord DROVIK_STUB_CAT(drovik_mbs_, ID){             \
      .type_id = &::drovik::py::type_identity<T>, __VA_ARGS__, .location = {__FILE__, __LINE__, 1}};         \
  static constinit ::drovik::py::StubNode<::drovik::py::MethodBlockStubRecord> DROVIK_STUB_CAT(            \
      drovik_mbs_node_, ID){&DROVIK_STUB_CAT(drovik_mbs_, ID)};                                 \
  static ::drovik::py::StubRegistrar<::drovik::py::MethodBlockStubRecord> DROVIK_STUB_CAT(                 \
      drovik_mbs_reg_, ID) {                                                                          \
    ::drovik::py::g_stub_method_blocks, &DROVIK_STUB_CAT(drovik_mbs_node_, ID)                        \
  }

// DROVIK_STUB_FUNCTION(.name = "f", .params = ..., .ret = ..., .doc = ...)
#define DROVIK_STUB_FUNCTION(...) DROVIK_STUB_FUNCTION_AT(__COUNTER__, __VA_ARGS__)
#define DROVIK_STUB_FUNCTION_AT(ID, ...)                                                                            \
  static constinit ::drovik::py::FunctionStubRecord DROVIK_STUB_CAT(drovik_fs_, ID){                 \
      __VA_ARGS__, .location = {__FILE__, __LINE__, 1}};                                                   \
  static constinit ::drovik::py::StubNode<::drovik::py::FunctionStubRecord> DROVIK_STUB_CAT(               \
      drovik_fs_node_, ID){&DROVIK_STUB_CAT(drovik_fs_, ID)};                                   \
  static ::drovik::py::StubRegistrar<::drovik::py::FunctionStubRecord> DROVIK_STUB_CAT(drovik_fs_reg_,     \
                                                                                        ID) {        \
    ::drovik::py::g_stub_functions, &DROVIK_STUB_CAT(drovik_fs_node_, ID)                             \
  }
