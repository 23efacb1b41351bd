// Token counters: the subclassable TokenCounter base, the heuristic EstimateCounter and the exact TiktokenCounter;
// the module's estimate functions and the context-window table.
#include "py/llm/tokens.hpp"

#include <nanobind/stl/string.h>

#include "llm/tokens/counter.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// Sets the Python error first, because nb::python_error takes over the error that is pending when
// it is constructed. Being noreturn, it lets the lambdas below declare an nb::object result and
// still end without a return.
[[noreturn]] void tokens_not_implemented(const char* text) {
  PyErr_SetString(PyExc_NotImplementedError, text);
  throw nb::python_error();
}

// PyLong_FromUnsignedLongLong gives a new reference, so the object steals it; borrowing would leak
// one reference per call.
nb::object size_of(std::size_t n) { return nb::steal(PyLong_FromUnsignedLongLong(n)); }

// Reads a count that Python code returned. PyNumber_Index takes an int or an object with __index__
// and refuses a float or a string with TypeError; a negative number or one above 64 bits then
// fails with OverflowError.
std::size_t as_size(nb::handle v, const char* what) {
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  unsigned long long r = PyLong_AsUnsignedLongLong(idx.ptr());
  // The largest 64-bit value is also the error mark of the conversion, so the pending error has to
  // be looked at as well: without it a genuine 18446744073709551615 would be taken for a failure.
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  (void)what;
  return r;
}

// ---- TokenCounter ------------------------------------------------------------------------------------------------

nb::object base_remaining(nb::handle self, nb::handle messages) {
  (void)chat_messages_from_py(messages, "messages");
  // Both numbers are fetched through Python attribute lookup, so a subclass's overrides are the
  // ones that run. The override gets the caller's own object, not the converted messages, whose
  // conversion above serves as a check. On a class that overrides nothing, this call raises
  // NotImplementedError.
  nb::object count = self.attr("count_message_tokens")(messages);
  nb::object size = self.attr("context_size")();
  // Converted after both calls have returned, so an exception raised by context_size comes before
  // a complaint about the type of the count.
  std::size_t c = as_size(count, "count_message_tokens");
  std::size_t s = as_size(size, "context_size");
  // The sizes are unsigned, so the comparison must come before the subtraction. With a window of
  // 100, a count of 30 leaves 70, while a count of 130 gives 0 instead of wrapping round to a huge
  // number.
  return size_of(s > c ? s - c : 0);
}

// The three counting methods here are placeholders that raise; remaining_tokens is a real
// implementation built on two of them, so a subclass gets it by overriding those.
void define_token_counter(nb_class_t<PyTokenCounter>& cls) {
  cls.def(nb::new_([]() { return PyTokenCounter{}; }));
  cls.def(
      "count_tokens",
      [](nb::handle, nb::handle text) -> nb::object {
        (void)arg_text_lossy(text, "_text");
        // Reached after the argument has been converted, so an argument that the conversion
        // refuses is reported as such and not as a missing override. The none() on the argument
        // lets None through the binding layer to that same conversion.
        tokens_not_implemented("subclass must override count_tokens()");
      },
      nb::arg("_text").none(), DROVIK_DOC("count_tokens($self, _text)", "Count tokens in a raw text string."));
  cls.def(
      "count_message_tokens",
      [](nb::handle, nb::handle messages) -> nb::object {
        (void)chat_messages_from_py(messages, "_messages");
        tokens_not_implemented("subclass must override count_message_tokens()");
      },
      nb::arg("_messages").none(),
      DROVIK_DOC("count_message_tokens($self, _messages)",
                 "Count tokens for a list of chat messages, including per-message overhead."));
  cls.def(
      "context_size", [](nb::handle) -> nb::object { tokens_not_implemented("subclass must override context_size()"); },
      DROVIK_DOC("context_size($self)", "Maximum context window size (tokens) for the model this counter targets."));
  // Takes self as a plain handle rather than a C++ reference, since base_remaining needs the
  // Python object to find the overrides.
  cls.def("remaining_tokens", &base_remaining, nb::arg("messages").none(),
          DROVIK_DOC("remaining_tokens($self, messages)", "Number of tokens remaining after the given prompt."));
}

constexpr ClassDef<PyTokenCounter> kTokenCounterDef{
    .doc = DROVIK_DOC("TokenCounter()",
                      "Abstract base class for token counters.\n\n"
                      "Subclass it and override count_tokens, count_message_tokens and context_size; the default "
                      "implementations raise NotImplementedError."),
    .subclassable = true,
    .define = &define_token_counter,
};
DROVIK_PY_CLASS(PyTokenCounter, kTokenCounterDef);

// The methods of the two concrete counters, over the model layer's counter.
template <class T, class C>
void define_counter_methods(C& cls) {
  // T has to be spelled out at the call, as it cannot be deduced from cls, and needs a member
  // named counter offering the four operations used below. These definitions on the derived class
  // hide the raising ones of the base.
  cls.def(
      "count_tokens",
      [](const T& self, nb::handle text) {
        return size_of(self.counter.count_tokens(arg_text_lossy(text, "text")));
      },
      nb::arg("text").none(), DROVIK_DOC("count_tokens($self, text)", "Count tokens in a raw text string."));
  cls.def(
      "count_message_tokens",
      [](const T& self, nb::handle messages) {
        return size_of(self.counter.count_message_tokens(chat_messages_from_py(messages, "messages")));
      },
      nb::arg("messages").none(),
      DROVIK_DOC("count_message_tokens($self, messages)",
                 "Count tokens for a list of chat messages, including per-message overhead."));
  cls.def(
      "context_size", [](const T& self) { return size_of(self.counter.context_size()); },
      DROVIK_DOC("context_size($self)", "Maximum context window size (tokens) for the model this counter targets."));
  // Replaces base_remaining for the concrete counters: the model layer's counter does the whole
  // sum, with no calls back through Python attributes.
  cls.def(
      "remaining_tokens",
      [](const T& self, nb::handle messages) {
        return size_of(self.counter.remaining_tokens(chat_messages_from_py(messages, "messages")));
      },
      nb::arg("messages").none(),
      DROVIK_DOC("remaining_tokens($self, messages)", "Number of tokens remaining after the given prompt."));
}

void define_estimate_counter(nb_class_t<PyEstimateCounter>& cls) {
  // Arguments arrive as raw handles and are converted in order, so a bad context_size is reported
  // before a bad chars_per_token. The ratio stays optional up to create, which is where a missing
  // one is settled.
  cls.def(nb::new_([](nb::handle context_size, nb::handle chars_per_token) {
            std::uint64_t size = arg_u64(context_size, "context_size");
            std::optional<double> ratio = arg_opt_f64(chars_per_token, "chars_per_token");
            auto c = llm::EstimateCounter::create(static_cast<std::size_t>(size), ratio);
            // The result has to be checked before it is dereferenced below; a refused setting
            // leaves as a Python exception and no object is made.
            if (!c) throw_llm_error(c.error());
            // The empty braces initialise the PyTokenCounter base, which comes first in the
            // aggregate; the counter follows and is moved in.
            return PyEstimateCounter{{}, std::move(*c)};
          }),
          nb::arg("context_size").none() = 128000, nb::arg("chars_per_token").none() = nb::none());
  define_counter_methods<PyEstimateCounter>(cls);
  // Reads both values back from the counter, so an object made without a ratio shows the one in
  // use rather than None.
  cls.def("__repr__", [](const PyEstimateCounter& c) {
    return "EstimateCounter(context_size=" + std::to_string(c.counter.context_size()) +
           ", chars_per_token=" + float_text(c.counter.chars_per_token()) + ")";
  });
}

constexpr ClassDef<PyEstimateCounter> kEstimateCounterDef{
    .doc = DROVIK_DOC("EstimateCounter(context_size=128000, chars_per_token=None)",
                      "Lightweight heuristic token counter (chars-per-token ratio).\n\n"
                      "Default ratio is 3.5 chars/token; pass `chars_per_token` for another."),
    .define = &define_estimate_counter,
};
DROVIK_PY_CLASS(PyEstimateCounter, kEstimateCounterDef);

void define_tiktoken_counter(nb_class_t<PyTiktokenCounter>& cls) {
  // The model is keyword-only: TiktokenCounter("x") is a TypeError, TiktokenCounter(model="x") is
  // accepted by the binding. The stub's KeywordOnly entry has to agree with this.
  cls.def(nb::new_([](nb::handle model) {
            auto c = llm::TiktokenCounter::create(arg_str(model, "model"));
            if (!c) throw_llm_error(c.error());
            return PyTiktokenCounter{{}, std::move(*c)};
          }),
          nb::kw_only(), nb::arg("model").none());
  define_counter_methods<PyTiktokenCounter>(cls);
  // The encoding name comes from the counter, as the caller passes just the model.
  cls.def("__repr__", [](const PyTiktokenCounter& c) {
    return "TiktokenCounter(model=" + debug_quoted(c.counter.model()) + ", encoding=" +
           debug_quoted(c.counter.encoding_name()) + ")";
  });
}

constexpr ClassDef<PyTiktokenCounter> kTiktokenCounterDef{
    .doc = DROVIK_DOC("TiktokenCounter(*, model)",
                      "Exact byte-pair-encoding token counter for a named OpenAI-style model.\n\n"
                      "A text that is not valid Unicode (a lone surrogate such as \"\\ud800\") is counted as tiktoken "
                      "counts it: each lone surrogate as U+FFFD, a pair of surrogates as the character it encodes."),
    .define = &define_tiktoken_counter,
};
DROVIK_PY_CLASS(PyTiktokenCounter, kTiktokenCounterDef);

// Held as a constexpr function pointer because the next line uses it as a template argument.
constexpr StubTypeFn kChatMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kMessagesStub = &stub_sequence<kChatMessageStub>;
// The underscored names repeat the nb::arg names of the base class's placeholders. Callers may
// pass these by keyword, so the stub and the binding have to change together.
constexpr ParameterStub kBaseTextParam[] = {{"_text", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kBaseMessagesParam[] = {{"_messages", ParamKind::PositionalOrKeyword, kMessagesStub}};
constexpr ParameterStub kTextParam[] = {{"text", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kMessagesParam[] = {{"messages", ParamKind::PositionalOrKeyword, kMessagesStub}};
constexpr MethodStub kTokenCounterMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"count_tokens", kBaseTextParam, stub_int, "Count tokens in a raw text string."},
    {"count_message_tokens", kBaseMessagesParam, stub_int,
     "Count tokens for a list of chat messages, including per-message overhead."},
    {"context_size", {}, stub_int, "Maximum context window size (tokens) for the model this counter targets."},
    {"remaining_tokens", kMessagesParam, stub_int, "Number of tokens remaining after the given prompt."},
};
DROVIK_STUB_METHOD_BLOCK(PyTokenCounter, .methods = kTokenCounterMethods);
// The default 128000 is written separately in the binding, the docstring and here; a change has to
// reach all of them, or type checkers and help texts will disagree with the running code.
constexpr ParameterStub kEstimateParams[] = {
    {"context_size", ParamKind::PositionalOrKeyword, stub_int, &stub_default_int<128000>},
    {"chars_per_token", ParamKind::PositionalOrKeyword, &stub_optional<stub_float>, &stub_default_none}};
constexpr ParameterStub kTiktokenParams[] = {{"model", ParamKind::KeywordOnly, stub_str}};
// Shared by both concrete counters. Their constructors differ, so each class registers two blocks
// below: its own constructor and this table.
constexpr MethodStub kConcreteCounterMethods[] = {
    {"count_tokens", kTextParam, stub_int, "Count tokens in a raw text string."},
    {"count_message_tokens", kMessagesParam, stub_int,
     "Count tokens for a list of chat messages, including per-message overhead."},
    {"context_size", {}, stub_int, "Maximum context window size (tokens) for the model this counter targets."},
    {"remaining_tokens", kMessagesParam, stub_int, "Number of tokens remaining after the given prompt."},
};
constexpr MethodStub kEstimateCtor[] = {{"__new__", kEstimateParams, nullptr, "", MethodKind::Constructor}};
constexpr MethodStub kTiktokenCtor[] = {{"__new__", kTiktokenParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyEstimateCounter, .methods = kEstimateCtor);
DROVIK_STUB_METHOD_BLOCK(PyEstimateCounter, .methods = kConcreteCounterMethods);
DROVIK_STUB_METHOD_BLOCK(PyTiktokenCounter, .methods = kTiktokenCtor);
DROVIK_STUB_METHOD_BLOCK(PyTiktokenCounter, .methods = kConcreteCounterMethods);

// ---- module functions ------------------------------------------------------------------------------------------

nb::object py_estimate_tokens(nb::handle text, nb::handle context_size) {
  std::string t = arg_text_lossy(text, "text");
  (void)arg_u64(context_size, "context_size");
  // The context size is converted above for its errors alone; it has no influence on the estimate.
  return size_of(llm::estimate_tokens(t));
}

// Messages are converted before context_size, so when both are bad the error is about the
// messages. As in py_estimate_tokens, the size does not enter the result.
nb::object py_count_message_tokens(nb::handle messages, nb::handle context_size) {
  auto msgs = chat_messages_from_py(messages, "messages");
  (void)arg_u64(context_size, "context_size");
  return size_of(llm::count_message_tokens(msgs));
}

nb::object py_get_context_window(nb::handle model) { return size_of(llm::get_context_window(arg_str(model, "model"))); }

// By the rule in the docstring, 7 bytes give 2 tokens and 8 bytes give 8 / 3.5 = 2.29, rounded up
// to 3.
int add_estimate_tokens(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_estimate_tokens, nb::arg("text").none(),
                             nb::arg("context_size").none() = 128000,
                             DROVIK_DOC("estimate_tokens(text, context_size=128000)",
                                        "Estimate the tokens of a text (UTF-8 bytes / 3.5, rounded up)."));
}
// By the rule in the docstring, two messages whose texts are estimated at 2 tokens each give 3 + 2
// * (4 + 2) = 15, and an empty conversation gives 3.
int add_count_message_tokens(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_count_message_tokens, nb::arg("messages").none(),
                             nb::arg("context_size").none() = 128000,
                             DROVIK_DOC("count_message_tokens(messages, context_size=128000)",
                                        "Estimate the tokens of a conversation: 3, plus 4 and the text estimate "
                                        "per message."));
}
int add_get_context_window(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_get_context_window, nb::arg("model").none(),
                             DROVIK_DOC("get_context_window(model)",
                                        "The context-window size of a model id (128000 when unknown)."));
}
// The name here, the one in the docstring's signature and the one in the stub record below are
// separate strings that have to match.
DROVIK_MODULE_ITEM("estimate_tokens", add_estimate_tokens);
DROVIK_MODULE_ITEM("count_message_tokens", add_count_message_tokens);
DROVIK_MODULE_ITEM("get_context_window", add_get_context_window);

constexpr ParameterStub kEstimateFnParams[] = {
    {"text", ParamKind::PositionalOrKeyword, stub_str},
    {"context_size", ParamKind::PositionalOrKeyword, stub_int, &stub_default_int<128000>}};
constexpr ParameterStub kCountFnParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, kMessagesStub},
    {"context_size", ParamKind::PositionalOrKeyword, stub_int, &stub_default_int<128000>}};
constexpr ParameterStub kWindowFnParams[] = {{"model", ParamKind::PositionalOrKeyword, stub_str}};
DROVIK_STUB_FUNCTION(.name = "estimate_tokens", .params = kEstimateFnParams, .ret = stub_int,
                     .doc = "Estimate the tokens of a text (UTF-8 bytes / 3.5, rounded up).");
DROVIK_STUB_FUNCTION(.name = "count_message_tokens", .params = kCountFnParams, .ret = stub_int,
                     .doc = "Estimate the tokens of a conversation.");
DROVIK_STUB_FUNCTION(.name = "get_context_window", .params = kWindowFnParams, .ret = stub_int,
                     .doc = "The context-window size of a model id (128000 when unknown).");

}  // namespace

}  // namespace drovik::py
