"""ChatWindow: the token estimate, eviction of the oldest non-system messages, copies out, argument rules."""

import pytest

from drovik import ChatMessage, ChatWindow


def test_new_window():
    w = ChatWindow(4096)
    assert (w.token_count(), w.remaining_tokens(), len(w), bool(w)) == (3, 4093, 0, False)
    assert repr(w) == "ChatWindow(messages=0, tokens=3)"
    assert ChatWindow(max_tokens=2).remaining_tokens() == 0


def test_eviction_keeps_system_messages():
    w = ChatWindow(20)
    w.add(ChatMessage.system("s" * 16))  # 3 + 4 + 5
    assert w.token_count() == 12 and bool(w)
    w.add(ChatMessage.user("u" * 40))  # 4 + 12 would make 28: evicted at once
    assert [(m.role, m.content) for m in w.messages()] == [("system", "s" * 16)]
    assert repr(w) == "ChatWindow(messages=1, tokens=12)"

    zero = ChatWindow(0)
    for msg in (ChatMessage.system("a"), ChatMessage.user("b"), ChatMessage.system("c"), ChatMessage.assistant("d")):
        zero.add(msg)
    assert [m.content for m in zero.messages()] == ["a", "c"] and zero.token_count() > 0


def test_oldest_goes_first_and_clear_removes_everything():
    w = ChatWindow(3 + 3 * 5)  # room for three one-token messages
    for text in ("one", "two", "tre", "for"):
        w.add(ChatMessage.user(text))
    assert [m.content for m in w.messages()] == ["two", "tre", "for"]
    assert w.remaining_tokens() == 0
    w.add(ChatMessage.system("sys"))
    assert [m.content for m in w.messages()] == ["tre", "for", "sys"]
    w.clear()
    assert (len(w), w.token_count()) == (0, 3)


def test_messages_are_copies():
    w = ChatWindow(100)
    original = ChatMessage.user("hi")
    w.add(original)
    first, second = w.messages()[0], w.messages()[0]
    assert first is not second and first is not original
    assert (first.role, first.content) == ("user", "hi")


def test_argument_rules():
    w = ChatWindow(10)
    with pytest.raises(TypeError, match="argument 'message'"):
        w.add("not a message")
    assert len(w) == 0
    with pytest.raises(TypeError, match="argument 'max_tokens'"):
        ChatWindow("10")
    with pytest.raises(OverflowError):
        ChatWindow(-1)
    with pytest.raises(TypeError):
        ChatWindow()
    with pytest.raises(TypeError):
        type("Sub", (ChatWindow,), {})
