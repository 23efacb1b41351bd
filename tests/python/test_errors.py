"""Exception classes of the module and the mapping of engine, bridge and model-layer errors to exceptions."""
import builtins
import importlib.machinery
import importlib.util
import sys

import pytest

import drovik


def load_helper():
    mod = sys.modules.get("_drovik_asyncio")
    if mod is None:
        loader = importlib.machinery.ExtensionFileLoader("_drovik_asyncio", drovik.__file__)
        spec = importlib.util.spec_from_file_location("_drovik_asyncio", drovik.__file__, loader=loader)
        mod = importlib.util.module_from_spec(spec)
        loader.exec_module(mod)
        sys.modules["_drovik_asyncio"] = mod
    return mod


h = load_helper()

# (module attribute, __name__, base attribute or None for the built-in Exception)
HIERARCHY = [
    ("DrovikError", "DrovikException", None),
    ("AuthError", "AuthError", "DrovikError"),
    ("RateLimitError", "RateLimitError", "DrovikError"),
    ("TimeoutError", "DrovikTimeoutError", "DrovikError"),
    ("ValidationError", "ValidationError", "DrovikError"),
    ("ContentPolicyError", "ContentPolicyError", "DrovikError"),
    ("ProviderError", "ProviderError", "DrovikError"),
    ("UnsupportedError", "UnsupportedError", "DrovikError"),
    ("ComputeError", "ComputeError", "DrovikError"),
    ("MediaError", "MediaError", "DrovikError"),
    ("LlamaCppError", "LlamaCppError", "ProviderError"),
    ("TensorLlmError", "TensorLlmError", "ProviderError"),
    ("TensorEmbedError", "TensorEmbedError", "ProviderError"),
    ("MistralEngineError", "MistralEngineError", "ProviderError"),
    ("WhisperError", "WhisperError", "ProviderError"),
    ("PiperError", "PiperError", "ProviderError"),
    ("DiffusionError", "DiffusionError", "ProviderError"),
    ("OnnxEmbedError", "OnnxEmbedError", "ProviderError"),
    ("PipelineError", "PipelineException", "DrovikError"),
    ("PersistError", "PersistException", "DrovikError"),
    ("PeerError", "PeerException", "DrovikError"),
    ("CacheError", "CacheException", "DrovikError"),
    ("MemoryError", "MemoryException", "DrovikError"),
    ("PromptError", "PromptException", "DrovikError"),
]
GENERAL = [row[0] for row in HIERARCHY[:18]]
AREA = [row[0] for row in HIERARCHY[18:]]


@pytest.mark.parametrize("attr,name,base", HIERARCHY)
def test_class_shape(attr, name, base):
    cls = getattr(drovik, attr)
    assert cls.__name__ == name
    assert cls.__module__ == "drovik"
    assert cls.__doc__ is None
    assert cls.__bases__ == ((getattr(drovik, base),) if base else (Exception,))
    # Raised, caught by the root, subclassed from Python.
    with pytest.raises(drovik.DrovikError) as info:
        raise cls("boom")
    assert info.value.args == ("boom",) and str(info.value) == "boom"
    assert issubclass(type("Sub", (cls,), {}), drovik.DrovikError)


def test_builtin_names_are_not_builtins():
    for attr in ("TimeoutError", "MemoryError"):
        mine, builtin = getattr(drovik, attr), getattr(builtins, attr)
        assert mine is not builtin and not issubclass(mine, builtin)
        with pytest.raises(mine):
            try:
                raise mine("x")
            except builtin:  # must not catch the module's class
                pytest.fail(f"built-in {attr} caught drovik.{attr}")


def test_order_in_all():
    names = drovik.__all__
    # The general classes close the list, in their fixed order.
    assert names[-18:] == GENERAL
    # The area classes come inside their groups, before the general ones, in group order.
    positions = [names.index(a) for a in AREA]
    assert positions == sorted(positions) and positions[-1] < len(names) - 18


def test_provider_error_made_in_python_has_no_details():
    e = drovik.ProviderError("plain")
    assert e.args == ("plain",)
    with pytest.raises(AttributeError):
        e.status


def test_reimport_reuses_class_objects(python_child):
    code = r"""
import sys, drovik
first = [getattr(drovik, n) for n in ("DrovikError", "ProviderError", "PromptError", "OnnxEmbedError")]
del sys.modules["drovik"]
import drovik as again
assert again is not drovik
assert [getattr(again, n) for n in ("DrovikError", "ProviderError", "PromptError", "OnnxEmbedError")] == first
assert all(a is b for a, b in zip(first, [again.DrovikError, again.ProviderError, again.PromptError, again.OnnxEmbedError]))
print("ok")
"""
    assert python_child(code).stdout.strip() == "ok"


# ----- bridge error value ----------------------------------------------------------------------------------------

WORKFLOW, LLM, TIMEOUT, INVALID, EVENT, SERIALIZATION = range(6)


@pytest.mark.parametrize(
    "kind,exc,text",
    [
        (TIMEOUT, builtins.TimeoutError, "T"),
        (INVALID, ValueError, "T"),
        (WORKFLOW, RuntimeError, "Workflow error: T"),
        (LLM, RuntimeError, "LLM error: T"),
        (EVENT, RuntimeError, "Event error: T"),
        (SERIALIZATION, RuntimeError, "Serialization error: T"),
    ],
)
def test_binding_error_to_builtin(kind, exc, text):
    with pytest.raises(exc) as info:
        h.raise_binding_error(kind, "T")
    assert type(info.value) is exc
    assert info.value.args == (text,)


@pytest.mark.parametrize(
    "variant,arg,exc,text",
    [
        ("timeout", "1500", builtins.TimeoutError, "workflow timed out after 1.5s"),
        ("validation", "no steps", ValueError, "no steps"),
        ("paused", "", RuntimeError, "Workflow error: workflow paused"),
        ("channel_closed", "", RuntimeError, "Workflow error: internal channel closed"),
        ("no_handler", "app.Ev", RuntimeError, "Workflow error: no handler for event type: app.Ev"),
        ("snapshot_version", "7", RuntimeError, "Workflow error: snapshot version 7 is newer than supported version 1"),
    ],
)
def test_workflow_error_through_binding_error(variant, arg, exc, text):
    with pytest.raises(exc) as info:
        h.raise_workflow_error(variant, arg)
    assert type(info.value) is exc and str(info.value) == text


# ----- model-layer error ----------------------------------------------------------------------------------------

(AUTH, RATE, LTIMEOUT, PROVIDER, PROVIDER_HTTP, VALIDATION, POLICY, UNSUPPORTED, SER, REQUEST, COMPLETION, COMPUTE,
 MEDIA, TOOL) = range(14)


@pytest.mark.parametrize(
    "kind,args,cls,text",
    [
        (AUTH, {"text": "bad key"}, "AuthError", "bad key"),
        (RATE, {"retry_after_ms": 1500}, "RateLimitError", "rate limited: retry after 1500ms"),
        (RATE, {}, "RateLimitError", "rate limited"),
        (LTIMEOUT, {"elapsed_ms": 20}, "TimeoutError", "timed out after 20ms"),
        (VALIDATION, {"text": "x"}, "ValidationError", "invalid input: x"),
        (POLICY, {"text": "nope"}, "ContentPolicyError", "nope"),
        (UNSUPPORTED, {"text": "video"}, "UnsupportedError", "video"),
        (COMPUTE, {"text": "gpu"}, "ComputeError", "compute error: job failed: gpu"),
        (MEDIA, {"text": "codec"}, "MediaError", "media error: invalid media: codec"),
        (SER, {"text": "s"}, "DrovikError", "serialization error: s"),
        (REQUEST, {"text": "r"}, "DrovikError", "request failed: r"),
        (COMPLETION, {"text": "c"}, "DrovikError", "completion error: stream error: c"),
        (TOOL, {"text": "t"}, "DrovikError", "tool error: t"),
    ],
)
def test_llm_error_classes(kind, args, cls, text):
    with pytest.raises(drovik.DrovikError) as info:
        h.raise_llm_error(kind, **args)
    assert type(info.value) is getattr(drovik, cls)  # the root class itself where the kind says so
    assert info.value.args == (text,)


def test_llm_timeout_is_not_the_builtin_one():
    with pytest.raises(drovik.TimeoutError) as info:
        h.raise_llm_error(LTIMEOUT, elapsed_ms=5)
    assert not isinstance(info.value, builtins.TimeoutError)


DETAILS = ("provider", "status", "endpoint", "request_id", "detail", "raw_body", "retry_after_ms")


def test_provider_http_error_attributes():
    with pytest.raises(drovik.ProviderError) as info:
        h.raise_llm_error(PROVIDER_HTTP, provider="openai", status=404,
                          endpoint="/v1/chat", detail="not found", raw_body="{}")
    e = info.value
    assert type(e) is drovik.ProviderError and e.args == ("openai HTTP 404 at /v1/chat: not found",)
    assert [getattr(e, a) for a in DETAILS] == ["openai", 404, "/v1/chat", None, "not found", "{}", None]
    assert type(e.status) is int


def test_provider_error_without_status():
    with pytest.raises(drovik.ProviderError) as info:
        h.raise_llm_error(PROVIDER, "overloaded", provider="groq")
    e = info.value
    assert e.provider == "groq"
    assert [getattr(e, a) for a in DETAILS[1:]] == [None] * 6
    assert str(e) == "groq error: overloaded"


def test_provider_http_error_never_carries_credentials():
    # The endpoint is stored redacted, so neither the attribute nor the message shows the key or the password.
    with pytest.raises(drovik.ProviderError) as info:
        h.raise_llm_error(PROVIDER_HTTP, provider="azure", status=401,
                          endpoint="https://bob:hunter2@example.test/v1/chat?api_key=sk-123&x=1", raw_body="denied")
    e = info.value
    assert e.endpoint == "https://example.test/v1/chat?api_key=REDACTED&x=1"
    assert str(e) == "azure HTTP 401 at https://example.test/v1/chat?api_key=REDACTED&x=1: denied"
    assert e.raw_body == "denied" and e.status == 401
