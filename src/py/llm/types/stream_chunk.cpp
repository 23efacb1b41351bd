// StreamChunk: one streamed increment as a Python value (the stream iterator itself yields the dict form).
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// Binds the constructor and the read-only properties. The constructor takes four of the six
// values; citations and artifacts have no argument, so a chunk built from Python starts with both
// lists empty, and only C++ code can fill them.
void define_stream_chunk(nb_class_t<PyStreamChunk>& cls) {
  cls.def(
      "__init__",
      [](PyStreamChunk* self, nb::handle delta, nb::handle tool_calls, nb::handle finish_reason,
         nb::handle reasoning_delta) {
        // The chunk is assembled in a local first. If a reader throws, for instance because delta
        // is an int, no PyStreamChunk has been constructed in the memory behind self.
        llm::StreamChunk c;
        c.delta = arg_opt_str(delta, "delta");
        // Unlike the text arguments, the None default is handed straight to tool_calls_from_py,
        // which therefore has to deal with None as well as with a sequence.
        c.tool_calls = tool_calls_from_py(tool_calls);
        c.finish_reason = arg_opt_str(finish_reason, "finish_reason");
        c.reasoning_delta = arg_opt_str(reasoning_delta, "reasoning_delta");
        // nanobind supplies uninitialised storage for self, so the object must be created by
        // placement new; assigning to *self would use an object that does not exist yet.
        new (self) PyStreamChunk{std::move(c)};
      },
      nb::kw_only(), nb::arg("delta").none() = nb::none(), nb::arg("tool_calls").none() = nb::none(),
      nb::arg("finish_reason").none() = nb::none(), nb::arg("reasoning_delta").none() = nb::none());
  // An absent optional turns into None and a present one into a str through the nanobind optional
  // and string casters, which is why both stl headers are included.
  cls.def_prop_ro("delta", [](const PyStreamChunk& c) { return c.chunk.delta; }, "The incremental text, or None.");
  cls.def_prop_ro(
      "tool_calls",
      [](const PyStreamChunk& c) {
        // A new list is built on every read, so appending to the result in Python leaves the chunk
        // as it was.
        nb::list out;
        for (const auto& t : c.chunk.tool_calls) out.append(tool_call_to_py(t));
        return out;
      },
      "The tool calls completed in this chunk.");
  cls.def_prop_ro("finish_reason", [](const PyStreamChunk& c) { return c.chunk.finish_reason; },
                  "The finish reason, set on the terminal chunk; else None.");
  cls.def_prop_ro("reasoning_delta", [](const PyStreamChunk& c) { return c.chunk.reasoning_delta; },
                  "The incremental reasoning text, or None.");
  cls.def_prop_ro(
      "citations",
      [](const PyStreamChunk& c) {
        nb::list out;
        for (const auto& x : c.chunk.citations) out.append(make_instance<PyCitation>(PyCitation{x}));
        return out;
      },
      "The citations completed in this chunk.");
  cls.def_prop_ro(
      "artifacts",
      [](const PyStreamChunk& c) {
        nb::list out;
        for (const auto& a : c.chunk.artifacts) out.append(artifact_to_py(a));
        return out;
      },
      "The artifacts completed in this chunk.");
  // Only the text and the finish reason are shown, with optionals spelled out: a chunk with delta
  // "Hi" and no finish reason prints as StreamChunk(delta=Some("Hi"), finish_reason=None).
  cls.def("__repr__", [](const PyStreamChunk& c) {
    return "StreamChunk(delta=" + opt_quoted(c.chunk.delta) + ", finish_reason=" + opt_quoted(c.chunk.finish_reason) +
           ")";
  });
}

constexpr ClassDef<PyStreamChunk> kStreamChunkDef{
    .doc = DROVIK_DOC("StreamChunk(*, delta=None, tool_calls=None, finish_reason=None, reasoning_delta=None)",
                      "One streamed increment of a chat completion.\n\nIterating a `CompletionStream` yields the "
                      "dict form of each increment; this class is for code that builds increments itself."),
    .define = &define_stream_chunk,
};

}  // namespace

DROVIK_PY_CLASS(PyStreamChunk, kStreamChunkDef);

namespace {

constexpr StubTypeFn kStreamChunkOptStr = &stub_optional<stub_str>;
// Kept as a constexpr function pointer so that it can serve as a template argument to stub_list
// and stub_sequence below.
constexpr StubTypeFn kToolCallT = &stub_class_type<PyToolCall>;
constexpr StubTypeFn kCallsOut = &stub_list<kToolCallT>;
// Mirrors the keyword-only arguments of the constructor. For tool_calls the input type is an
// optional sequence, while the getter is typed as a plain list, since reading it gives a list even
// when nothing was passed.
constexpr ParameterStub kChunkParams[] = {
    {"delta", ParamKind::KeywordOnly, kStreamChunkOptStr, &stub_default_none},
    {"tool_calls", ParamKind::KeywordOnly, &stub_optional<&stub_sequence<kToolCallT>>, &stub_default_none},
    {"finish_reason", ParamKind::KeywordOnly, kStreamChunkOptStr, &stub_default_none},
    {"reasoning_delta", ParamKind::KeywordOnly, kStreamChunkOptStr, &stub_default_none}};
// The constructor is bound as __init__ but described to the stubs as __new__, with no return type
// function.
constexpr MethodStub kChunkMethods[] = {{"__new__", kChunkParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kChunkGetters[] = {{"delta", kStreamChunkOptStr},
                                        {"tool_calls", kCallsOut},
                                        {"finish_reason", kStreamChunkOptStr},
                                        {"reasoning_delta", kStreamChunkOptStr},
                                        {"citations", &stub_list<&stub_class_type<PyCitation>>},
                                        {"artifacts", &stub_list<&stub_class_type<PyArtifact>>}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyStreamChunk, .getters = kChunkGetters, .methods = kChunkMethods);

}  // namespace drovik::py
