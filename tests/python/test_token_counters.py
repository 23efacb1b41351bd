"""Token counter classes: the subclassable base, the heuristic counter and the exact byte-pair counter."""
import pytest

import drovik
from drovik import ChatMessage, ContentPart, EstimateCounter, TiktokenCounter, TokenCounter


@pytest.mark.parametrize(
    "text, ratio, expected",
    [("", None, 0), ("abcdefg", None, 2), ("abcd", None, 2), ("éé", None, 2), ("abcd", 2.0, 2), ("abcde", 2.0, 3)],
)
def test_estimate_counts_utf8_bytes_rounded_up(text, ratio, expected):
    assert EstimateCounter(chars_per_token=ratio).count_tokens(text) == expected


def test_estimate_message_counts_and_remaining_budget():
    c = EstimateCounter()
    assert c.count_message_tokens([]) == 3
    assert c.count_message_tokens([ChatMessage.user("abcdefg")]) == 9
    # Content without text adds only the per-message overhead; names and tool data are not counted.
    image_only = ChatMessage.user_parts(parts=[ContentPart.image_url(url="https://x/" + "y" * 100)])
    tool = ChatMessage.tool_result_parts(call_id="c" * 50, name="n" * 50, parts=[])
    assert c.count_message_tokens([image_only, tool]) == 3 + 4 + 4
    small = EstimateCounter(10)
    assert small.context_size() == 10
    assert small.remaining_tokens([]) == 7
    assert small.remaining_tokens([ChatMessage.user("abc")]) == 2
    assert small.remaining_tokens([ChatMessage.user("x" * 100)]) == 0


def test_estimate_constructor_arguments():
    with pytest.raises(OverflowError):
        EstimateCounter(-1)
    with pytest.raises(TypeError):
        EstimateCounter("10")
    with pytest.raises(TypeError, match="argument 'chars_per_token'"):
        EstimateCounter(10, "fast")
    # A ratio that cannot divide is refused up front rather than producing saturated counts.
    for ratio in (0.0, -1.0, float("nan")):
        with pytest.raises(drovik.ValidationError):
            EstimateCounter(chars_per_token=ratio)
    with pytest.raises(TypeError):
        class Sub(EstimateCounter):
            pass


def test_tiktoken_counter_counts_with_the_model_encoding():
    c = TiktokenCounter(model="gpt-4o")
    assert c.count_tokens("hello world") == 2
    assert c.count_tokens("") == 0
    assert c.context_size() == 128000
    one = c.count_message_tokens([ChatMessage.user("hello world")])
    assert one > c.count_tokens("hello world")
    assert c.remaining_tokens([ChatMessage.user("hello world")]) == 128000 - one
    assert isinstance(c, TokenCounter) and isinstance(EstimateCounter(), TokenCounter)


def test_tiktoken_counter_refusals():
    with pytest.raises(drovik.UnsupportedError, match="Unknown model for token counting: "):
        TiktokenCounter(model="no-such-model-family")
    with pytest.raises(TypeError):
        TiktokenCounter()
    with pytest.raises(TypeError):
        TiktokenCounter("gpt-4o")


def test_message_argument_errors_name_the_parameter():
    c = EstimateCounter()
    with pytest.raises(TypeError, match="argument 'messages': a str is not taken as a list"):
        c.count_message_tokens("hi")
    with pytest.raises(TypeError, match="argument 'messages': 'int' object is not an instance of 'ChatMessage'"):
        c.remaining_tokens([ChatMessage.user("a"), 1])
    with pytest.raises(TypeError, match="argument 'text'"):
        c.count_tokens(5)


class Fixed(TokenCounter):
    def count_message_tokens(self, messages):
        return 30

    def context_size(self):
        return 100


class Overdrawn(Fixed):
    def count_message_tokens(self, messages):
        return 500


def test_python_subclass_gets_remaining_tokens_from_its_overrides():
    assert Fixed().remaining_tokens([]) == 70
    assert Overdrawn().remaining_tokens([ChatMessage.user("x")]) == 0


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda c: c.count_tokens("x"), "subclass must override count_tokens()"),
        (lambda c: c.count_message_tokens([]), "subclass must override count_message_tokens()"),
        (lambda c: c.context_size(), "subclass must override context_size()"),
        (lambda c: c.remaining_tokens([]), "subclass must override count_message_tokens()"),
    ],
)
def test_base_methods_raise_not_implemented(call, text):
    class Bare(TokenCounter):
        pass

    for counter in (TokenCounter(), Bare()):
        with pytest.raises(NotImplementedError) as info:
            call(counter)
        assert str(info.value) == text


def test_base_converts_arguments_before_refusing():
    with pytest.raises(TypeError, match="argument '_text'"):
        TokenCounter().count_tokens(5)
    with pytest.raises(TypeError, match="argument '_messages'"):
        TokenCounter().count_message_tokens("hi")
    with pytest.raises(TypeError):
        TokenCounter(1)


def test_subclass_with_its_own_constructor_overrides_new():
    class Named(TokenCounter):
        def __new__(cls, name):
            return super().__new__(cls)

        def __init__(self, name):
            self.name = name

        def context_size(self):
            return 5

        def count_message_tokens(self, messages):
            return len(messages)

    n = Named("x")
    assert n.name == "x" and n.remaining_tokens([ChatMessage.user("a")]) == 4


def test_module_estimate_functions():
    assert drovik.estimate_tokens("abcdefg") == 2
    assert drovik.count_message_tokens([ChatMessage.user("abcdefg")]) == 9
    assert drovik.get_context_window("claude-3-opus") == 200000
    assert drovik.get_context_window("some-unknown-model") == 128000
    with pytest.raises(TypeError):
        drovik.estimate_tokens("x", None)


# Texts that are no valid UTF-8 as they stand: lone surrogates, and a pair given as two code points.
SURROGATE_TEXTS = ["a\ud800b", "\udfff", "\ud800\ud800x", "x\ud83d\ude00y", "\udc00 tail \ud8ff"]


def tiktoken_text(text):
    """The text tiktoken counts in place of one that cannot be encoded (its own replacement rule)."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def reference_encodings():
    import os
    import sys

    pytest.importorskip("tiktoken")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    sys.path.insert(0, os.path.join(root, "tests", "cpp", "llm"))
    import tiktoken_reference

    tables = os.path.join(root, ".deps", "npm", "node_modules", "tiktoken", "encoders")
    return {e: tiktoken_reference.npm_encoding(tables, e) for e in ("cl100k_base", "o200k_base")}


def estimate(text, ratio=3.5):
    import math

    return math.ceil(len(tiktoken_text(text).encode("utf-8")) / ratio)


# Every entry point of the counters that takes a text: what it gives, and what it must give (from tiktoken).
TEXT_ENTRY_POINTS = {
    "TiktokenCounter(gpt-4o).count_tokens": (
        lambda t: TiktokenCounter(model="gpt-4o").count_tokens(t),
        lambda refs, t: len(refs["o200k_base"].encode(t, allowed_special="all"))),
    "TiktokenCounter(gpt-4).count_tokens": (
        lambda t: TiktokenCounter(model="gpt-4").count_tokens(t),
        lambda refs, t: len(refs["cl100k_base"].encode(t, allowed_special="all"))),
    "EstimateCounter.count_tokens": (lambda t: EstimateCounter().count_tokens(t), lambda refs, t: estimate(t)),
    "EstimateCounter(2.0).count_tokens": (
        lambda t: EstimateCounter(chars_per_token=2.0).count_tokens(t), lambda refs, t: estimate(t, 2.0)),
    "estimate_tokens": (lambda t: drovik.estimate_tokens(t), lambda refs, t: estimate(t)),
}


@pytest.mark.parametrize("count, expected", TEXT_ENTRY_POINTS.values(), ids=TEXT_ENTRY_POINTS.keys())
def test_texts_with_surrogates_count_as_tiktoken_counts_them(count, expected):
    refs = reference_encodings()
    for text in SURROGATE_TEXTS:
        with pytest.raises(UnicodeEncodeError):
            text.encode("utf-8")
        assert count(text) == expected(refs, text), ascii(text)
        assert count(text) == count(tiktoken_text(text)), ascii(text)  # the same as the replaced text


def test_the_base_counter_refuses_a_text_with_surrogates_only_as_not_implemented():
    with pytest.raises(NotImplementedError, match=r"subclass must override count_tokens\(\)"):
        TokenCounter().count_tokens("a\ud800b")
