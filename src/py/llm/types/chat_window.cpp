// ChatWindow: a conversation kept within a token budget; the engine window does the eviction.
#include <nanobind/stl/string.h>

#include "llm/tokens/chat_window.hpp"
#include "py/borrow.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

// Exposes the engine's token-budgeted conversation to Python as the ChatWindow class. The engine
// window sits inside a Borrowed cell: adding and clearing take a mutable borrow, while reading
// messages, counts and the repr takes a shared one, so a call that clashes with a borrow in
// progress is refused. Messages are converted on the way in and on the way out, so Python holds no
// reference into the window. The define function attaches the methods, and the stub tables at the
// end describe them for type checkers.
struct PyChatWindow {
  Borrowed<llm::ChatWindow> window;
  explicit PyChatWindow(std::size_t max_tokens) : window(llm::ChatWindow(max_tokens)) {}
};
template <>
struct ClassInfo<PyChatWindow> : ClassInfoDefaults {
  static constexpr const char* name = "ChatWindow";
};

namespace {

using namespace llmtypes;

void define_chat_window(nb_class_t<PyChatWindow>& cls) {
  cls.def(
      "__init__",
      [](PyChatWindow* self, nb::handle max_tokens) {
        // nanobind hands __init__ raw storage, so the object is built in place. The argument is
        // converted first, and a failed conversion leaves nothing constructed.
        new (self) PyChatWindow(static_cast<std::size_t>(arg_u64(max_tokens, "max_tokens")));
      },
      nb::arg("max_tokens").none());
  cls.def(
      "add",
      [](PyChatWindow& self, nb::handle message) {
        auto w = self.window.borrow_mut();  // before the argument is read: a busy window refuses at once
        w->add(chat_message_from_py(message, "message"));
      },
      nb::arg("message").none(),
      DROVIK_DOC("add($self, message)",
                 "Append a message (a copy); then drop the oldest non-system messages while the window's estimate "
                 "exceeds its budget."));
  cls.def(
      "messages",
      [](PyChatWindow& self) {
        // The borrow guard is a temporary that ends with this statement, so the Python list is
        // built from a separate vector while the window is already free again.
        std::vector<llm::ChatMessage> msgs = self.window.borrow()->messages();
        nb::list out;
        for (auto& m : msgs) out.append(chat_message_to_py(std::move(m)));
        return out;
      },
      DROVIK_DOC("messages($self)", "Copies of the messages, oldest first."));
  cls.def("clear", [](PyChatWindow& self) { self.window.borrow_mut()->clear(); },
          DROVIK_DOC("clear($self)", "Remove every message, system messages included."));
  cls.def("token_count", [](PyChatWindow& self) { return static_cast<std::uint64_t>(self.window.borrow()->token_count()); },
          DROVIK_DOC("token_count($self)", "The window's token estimate: 3, plus 4 and the text's estimate per message."));
  cls.def(
      "remaining_tokens",
      [](PyChatWindow& self) { return static_cast<std::uint64_t>(self.window.borrow()->remaining_tokens()); },
      DROVIK_DOC("remaining_tokens($self)", "The budget left: max_tokens minus the estimate, never below 0."));
  cls.def("__len__", [](PyChatWindow& self) { return self.window.borrow()->size(); });
  cls.def("__repr__", [](PyChatWindow& self) {
    // One guard covers the reads below, so the message count and the token count describe the same
    // state.
    auto w = self.window.borrow();
    return "ChatWindow(messages=" + std::to_string(w->size()) + ", tokens=" + std::to_string(w->token_count()) + ")";
  });
}

constexpr ClassDef<PyChatWindow> kChatWindowDef{
    .doc = DROVIK_DOC("ChatWindow(max_tokens)",
                      "A conversation memory within a token budget.\n\nAdding a message drops the oldest non-system "
                      "messages while the estimate (about 3.5 characters per token) exceeds `max_tokens`; system "
                      "messages always stay."),
    .define = &define_chat_window,
};

}  // namespace

DROVIK_PY_CLASS(PyChatWindow, kChatWindowDef);

namespace {

constexpr StubTypeFn kMessageT = &stub_class_type<PyChatMessage>;
constexpr ParameterStub kWindowParams[] = {{"max_tokens", ParamKind::PositionalOrKeyword, stub_int}};
constexpr ParameterStub kAddParams[] = {{"message", ParamKind::PositionalOrKeyword, kMessageT}};
// Keep these rows in step with the methods defined above. The constructor row has a null return
// type where the others name one, and __repr__ has no row.
constexpr MethodStub kWindowMethods[] = {
    {"__new__", kWindowParams, nullptr, "", MethodKind::Constructor},
    {"add", kAddParams, stub_none, "Append a message; drop the oldest non-system messages over the budget."},
    {"messages", {}, &stub_list<kMessageT>, "Copies of the messages, oldest first."},
    {"clear", {}, stub_none, "Remove every message, system messages included."},
    {"token_count", {}, stub_int, "The window's token estimate."},
    {"remaining_tokens", {}, stub_int, "The budget left, never below 0."},
    {"__len__", {}, stub_int, ""},
};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyChatWindow, .methods = kWindowMethods);

}  // namespace drovik::py
