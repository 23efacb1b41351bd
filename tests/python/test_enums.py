"""Enumeration classes: one shared member object per member, comparisons against members and integers only,
no ordering, no hashing, no construction, no subclassing."""

import pytest

import drovik
from private_helpers import LOAD_HELPERS, helpers

ENUMS = {
    "ProgressKind": ["Pipeline", "Workflow", "SubWorkflow", "Stage"],
    "RefLifetime": ["UntilContextDrop", "UntilExplicitDrop", "UntilSnapshot", "UntilParentFinish"],
    "SessionPausePolicy": ["PickleOrError", "PickleOrSerialize", "WarnDrop", "HardError"],
    "AuthMethod": ["Bearer", "ApiKeyHeader", "AzureApiKey", "KeyPrefix"],
    "CacheStrategy": ["Off", "ContentHash", "AnthropicEphemeral", "Auto"],
    "ChatRole": ["System", "User", "Assistant", "Tool"],
    "Device": ["Cpu", "Cuda", "Metal", "Vulkan", "Rocm"],
    "DiffusionScheduler": ["Euler", "EulerA", "Dpm", "Ddim"],
    "FalLlmEndpointKind": ["OpenAiChat", "OpenAiResponses", "OpenAiEmbeddings", "OpenRouter", "AnyLlm"],
    "LlamaCppChatRole": ["System", "User", "Assistant", "Tool"],
    "PauseReason": ["Manual", "InputRequired"],
    "Quantization": ["F32", "F16", "BF16", "Q8_0", "Q6K", "Q5KM", "Q5KS", "Q4KM", "Q4KS", "Q3KM", "Q2K", "Gptq4Bit",
                     "Awq4Bit"],
    "StageKind": ["Sequential", "Parallel"],
    "TemplateRole": ["System", "User", "Assistant"],
    "WhisperModel": ["Tiny", "Base", "Small", "Medium", "LargeV3"],
}


@pytest.fixture(params=sorted(ENUMS))
def enum(request):
    return getattr(drovik, request.param), ENUMS[request.param]


def test_members_in_order_with_repr_and_int(enum):
    cls, members = enum
    for index, name in enumerate(members):
        member = getattr(cls, name)
        assert type(member) is cls
        assert getattr(cls, name) is member
        assert repr(member) == f"{cls.__name__}.{name}"
        assert int(member) == index


def test_comparisons(enum):
    cls, members = enum
    first, second = getattr(cls, members[0]), getattr(cls, members[1])
    assert first == first and first != second and not (first == second)
    assert first == 0 and 0 == first and second == 1 and second != 0
    assert first == False and second == True  # noqa: E712 - bool is an int
    assert first != 0.0 and not (first == "0") and first != members[0] and first != None  # noqa: E711
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b", {"a": first, "b": second})
        with pytest.raises(TypeError):
            eval(f"a {op} 1", {"a": first})


def test_unhashable(enum):
    cls, members = enum
    member = getattr(cls, members[0])
    with pytest.raises(TypeError, match="unhashable"):
        hash(member)
    with pytest.raises(TypeError):
        {member: 1}
    with pytest.raises(TypeError):
        {member}


def test_no_constructor_no_subclass(enum):
    cls, _ = enum
    with pytest.raises(TypeError, match="cannot create"):
        cls()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    assert cls.__module__ == "builtins" and cls.__text_signature__ is None


def test_members_of_different_enumerations_differ():
    # Same index, different classes: neither side converts to an integer.
    assert drovik.ProgressKind.Workflow != drovik.RefLifetime.UntilExplicitDrop
    assert not (drovik.ProgressKind.Workflow == drovik.SessionPausePolicy.PickleOrSerialize)


def test_docstrings_name_their_members():
    doc = drovik.RefLifetime.__doc__
    assert all(m in doc for m in ENUMS["RefLifetime"]) and "default" in doc
    doc = drovik.SessionPausePolicy.__doc__
    assert "Variants:" in doc and all(m in doc for m in ENUMS["SessionPausePolicy"])


def test_engine_values_convert_to_the_shared_members():
    st = helpers().selftest
    color = st.color_type()
    assert [st.color(i) for i in range(3)] == [color.Red, color.Green, color.Blue]
    assert st.color(1) is color.Green
    assert st.color_index(color.Blue) == 2
    with pytest.raises(TypeError):
        st.color_index(2)  # an int is not a member
    with pytest.raises(TypeError):
        st.color_index(drovik.ProgressKind.Stage)


def test_first_use_from_many_threads_gives_one_member_each(python_child):
    # The probe enumeration is not part of drovik, so nothing has built it yet in a fresh process.
    code = LOAD_HELPERS + r"""
import threading
assert not selftest.color_is_created()
barrier = threading.Barrier(8)
got = [None] * 8
def worker(i):
    barrier.wait()
    got[i] = selftest.color(i % 3)
threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
cls = selftest.color_type()
members = [cls.Red, cls.Green, cls.Blue]
assert all(got[i] is members[i % 3] for i in range(8)), got
print("ok")
"""
    assert python_child(code).stdout.strip() == "ok"
