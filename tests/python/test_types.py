"""Class type objects: names, modules, flags, docstrings and signatures, class attributes, borrow flags and the
conversions of results into Python values. The machinery is exercised through the module's own classes and
through the probe classes of the private helper module."""

import inspect
import struct
import sys
import threading
import weakref

import pytest

import drovik
from private_helpers import LOAD_HELPERS, helpers


@pytest.fixture(scope="module")
def st():
    return helpers().selftest


def module_classes():
    return [(name, getattr(drovik, name)) for name in drovik.__all__ if isinstance(getattr(drovik, name), type)
            and not issubclass(getattr(drovik, name), BaseException)]


def test_every_module_class_is_its_own_type_object():
    classes = module_classes()
    assert classes, "the module adds classes"
    for name, cls in classes:
        if cls.__name__ != name:  # an alias binds another class under a second name
            assert getattr(drovik, cls.__name__) is cls
            continue
        assert cls.__qualname__ == name
        assert cls.__module__ == ("drovik" if name == "HttpClientHandle" else "builtins"), name
        assert repr(cls) == f"<class '{cls.__module__}.{name}'>"
        assert drovik.__all__.count(name) == 1


@pytest.mark.parametrize(
    "getter, module, name",
    [("record_type", "builtins", "_ProbeRecord"), ("borrow_type", "builtins", "_ProbeBorrow"),
     ("in_module_type", "drovik", "_ProbeInModule")],
)
def test_names_and_modules(st, getter, module, name):
    cls = getattr(st, getter)()
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, module)
    assert getattr(st, getter)() is cls  # built once


@pytest.mark.parametrize("getter, full_name", [("record_type", "builtins._ProbeRecord"),
                                               ("in_module_type", "drovik._ProbeInModule")])
def test_classes_without_constructor_refuse_instantiation(st, getter, full_name):
    cls = getattr(st, getter)()
    with pytest.raises(TypeError, match=f"cannot create '{full_name}' instances"):
        cls()
    assert "__new__" not in cls.__dict__


def test_final_and_subclassable_classes(st):
    for final in (st.record_type(), st.borrow_type(), st.derived_type()):
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (final,), {})

    class Sub(st.base_type()):
        def __init__(self, x):  # does not call the base: construction happened in __new__
            self.x = x

    obj = Sub(7)
    assert (obj.x, obj.kind()) == (7, "base")
    assert st.is_base(obj) and st.is_base(st.make_derived())
    assert not st.is_base(object())


def test_a_base_class_is_built_before_its_subclass(python_child):
    code = LOAD_HELPERS + r"""
derived = selftest.derived_type()
base = selftest.base_type()
assert derived.__bases__ == (base,), derived.__bases__
assert isinstance(selftest.make_derived(), base)
print("ok")
"""
    assert python_child(code).stdout.strip() == "ok"


def test_instance_attributes_and_weak_references(st):
    with_dict = st.with_dict_type()
    obj = with_dict()
    obj.anything = 1
    assert obj.__dict__ == {"anything": 1}
    probe = st.borrow_type()(1)
    with pytest.raises(AttributeError):
        probe.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(probe)
    # Class objects stay open to new attributes.
    st.borrow_type().some_marker = 3
    assert st.borrow_type().some_marker == 3


def test_equality_without_hash_makes_instances_unhashable(st):
    b = st.borrow_type()
    assert b(2) == b(2) and b(2) != b(3)
    assert b.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        hash(b(2))
    record = st.records(["x"])[0]
    assert hash(record) == hash(record)  # no equality defined: identity hash


def test_class_docstrings_and_signatures(st):
    b = st.borrow_type()
    assert b.__text_signature__ == "(value=0)"
    assert b.__doc__ == "A probe of borrow flags."
    assert str(inspect.signature(b)) == "(value=0)"
    # Signature only: empty doc text.
    w = st.with_dict_type()
    assert (w.__text_signature__, w.__doc__) == ("()", "")
    # No constructor: the description alone.
    r = st.record_type()
    assert (r.__text_signature__, r.__doc__) == (None, "A record handed out by the probes.")
    base = st.base_type()
    assert str(inspect.signature(base)) == "(*_args, **_kwargs)"

    class Inherits(base):
        pass

    class OwnInit(base):
        def __init__(self, x):
            pass

    assert str(inspect.signature(Inherits)) == "(*_args, **_kwargs)"
    assert str(inspect.signature(OwnInit)) == "(x)"


def test_method_docstrings_and_signatures(st):
    b = st.borrow_type()
    assert b.read.__text_signature__ == "($self)"
    assert b.read.__doc__ == "The value, under a shared borrow."
    assert str(inspect.signature(b.read)) == "(self, /)"
    assert str(inspect.signature(b.write)) == "(self, /, value)"
    obj = b(1)
    assert str(inspect.signature(obj.write)) == "(value)"
    assert obj.write.__doc__ == "Replaces the value, under an exclusive borrow."
    assert b.make.__text_signature__ == "(value)"
    assert str(inspect.signature(b.make)) == "(value)"
    assert b.make(4).read() == 4
    # A function without a text signature keeps its generated documentation.
    assert st.records.__text_signature__ is None
    assert "records" in st.records.__doc__


def test_failing_class_attribute_reports_the_chain_and_is_retried(python_child):
    code = LOAD_HELPERS + r"""
try:
    selftest.flaky_type(True)
except RuntimeError as e:
    chain = [str(e), str(e.__cause__), type(e.__cause__.__cause__).__name__, str(e.__cause__.__cause__)]
    print(chain)
else:
    raise SystemExit("no error")
print(selftest.flaky_type(False).VALUE)
"""
    out = python_child(code).stdout.splitlines()
    assert out[0] == str(["An error occurred while initializing class _ProbeFlaky",
                          "An error occurred while initializing `_ProbeFlaky.VALUE`", "ValueError",
                          "flaky attribute"])
    assert out[1] == "42"


def test_a_class_that_cannot_be_built_fails_the_call_and_reports_unraisable(st):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        with pytest.raises(RuntimeError, match="failed to create type object for `_ProbeMissing`"):
            st.missing_instance()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert str(seen[0].exc_value) == "An error occurred while initializing class _ProbeMissing"
    assert "no registered definition" in str(seen[0].exc_value.__cause__)


def test_concurrent_first_use_gives_one_type(python_child):
    # The attribute's value function lets go of the interpreter lock; a second thread arrives meanwhile.
    code = LOAD_HELPERS + r"""
import threading, time
started = threading.Event()
def hook():
    started.set()
    time.sleep(0.2)
    return threading.get_ident()
selftest.set_slow_hook(hook)
results = []
def worker():
    results.append(selftest.slow_type())
threads = [threading.Thread(target=worker) for _ in range(2)]
threads[0].start(); started.wait(); threads[1].start()
for t in threads: t.join()
assert results[0] is results[1]
assert isinstance(results[0].VALUE, int)
print(selftest.slow_calls())
"""
    assert python_child(code).stdout.strip() in ("1", "2")


# ---- borrow flags ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "outer, inner, error",
    [("with_mut", "read", "Already mutably borrowed"),
     ("with_mut", "write", "Already borrowed"),
     ("with_shared", "write", "Already borrowed"),
     ("with_shared", "read", None)],
)
def test_borrow_conflicts_raise_at_once(st, outer, inner, error):
    probe = st.borrow_type()(5)
    call = (lambda: probe.read()) if inner == "read" else (lambda: probe.write(9))
    if error is None:
        assert getattr(probe, outer)(call) == 5
    else:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            getattr(probe, outer)(call)
    # The borrow is given back whatever happened.
    probe.write(6)
    assert probe.read() == 6


def test_a_borrow_held_on_another_thread_is_not_waited_for(st):
    probe = st.borrow_type()(1)
    holding, release = threading.Event(), threading.Event()

    def hold():
        holding.set()
        release.wait(5)  # waits without the interpreter lock while the borrow is held

    t = threading.Thread(target=probe.with_mut, args=(hold,))
    t.start()
    holding.wait(5)
    try:
        with pytest.raises(RuntimeError, match="Already mutably borrowed"):
            probe.read()
    finally:
        release.set()
        t.join()
    assert probe.read() == 1


# ---- result conversions ---------------------------------------------------------------------------------------

def test_record_lists_are_fresh_snapshots(st):
    assert st.records([]) == []
    first, second = st.records(["a", "b"]), st.records(["a", "b"])
    assert first is not second and first[0] is not second[0]
    assert [type(r) for r in first] == [st.record_type()] * 2
    assert [r.text for r in first] == ["a", "b"] and first[1].upper() == "B"
    assert st.optional_record(None) is None
    assert st.optional_record("z").text == "z"


def test_embeddings_widen_float32_values(st):
    out = st.embeddings([[0.1, -2.5], []])
    assert out == [[struct.unpack("f", struct.pack("f", 0.1))[0], -2.5], []]
    assert out[0][0] != 0.1 and type(out[0][0]) is float


def test_paths(st):
    import pathlib

    assert st.path(None) is None
    p = st.path("/tmp/caf\u00e9".encode())
    assert isinstance(p, pathlib.Path) and str(p) == "/tmp/caf\u00e9"
    raw = st.path(b"/tmp/a\xff")
    assert str(raw) == "/tmp/a\udcff" and bytes(raw) == b"/tmp/a\xff"


def test_copy_routines(st):
    assert st.clone_strings(["b", "a", "b"]) == ["b", "a", "b"]
    assert sorted(st.collect_set(["x", "y", "x"])) == ["x", "y"]
    assert st.collect_set([]) == []


def test_a_class_whose_items_failed_is_built_again_on_the_next_use(python_child):
    code = LOAD_HELPERS + r"""
import warnings
warnings.simplefilter("error")  # nanobind warns when a type is registered twice
try:
    selftest.fragile_type(True)
except RuntimeError as e:
    print([str(e), str(e.__cause__)])
else:
    raise SystemExit("no error")
cls = selftest.fragile_type(False)
obj = cls()
print(type(obj) is cls, obj.value, obj.twice(), cls.__module__, cls.__text_signature__)
made = selftest.fragile_instance()
print(type(made) is cls, made.twice())
print(selftest.fragile_type(True) is cls)
"""
    out = python_child(code).stdout.splitlines()
    assert out[0] == str(["An error occurred while initializing class _ProbeFragile", "fragile items"])
    assert out[1] == "True 7 14 builtins ()"
    assert out[2] == "True 14"
    assert out[3] == "True"


# Behaviour that the class docstrings state, as users read it in help().
DOC_STATEMENTS = [
    ("EstimateCounter", "Default ratio is 3.5 chars/token"),
    ("CachedCompletionModel", "Streaming requests are never cached and always pass through."),
    ("MiddlewareStack", "The first layer added becomes the outermost wrapper"),
    ("Middleware", "`stream` on a model built with it streams from the model below the layer, unchanged"),
    ("SubWorkflowStep", '"<step_name>::output"'),
    ("Context", "JSON-serialisable values, raw bytes, picklable objects, or live references for unpicklable objects"),
    ("WorkflowBuilder", "returns the builder itself, so calls chain; `build()` produces"),
    ("UsageEvent", "`Pipeline` and `WorkflowHandler` sum these events into `usage_total` and `cost_total_usd`"),
    ("_EventStream", 'Iteration ends at the end-of-stream event "drovik::StreamEnd"'),
    ("WorkflowHandler", "`result()` awaits the final result; `stream_events()` iterates"),
    ("WorkflowResult", "the session-reference registry that owns the objects"),
    ("StepRegistration", "the step's handler is not exposed; every other field is readable"),
    ("StepOutput", "`Single` (one event, routed normally), `Multiple` (every entry dispatched) and `None`"),
    ("StateValue", '"json", "bytes" or "native"'),
    ("RegistryKey", "`RegistryKey.new_random()`"),
    ("StateNamespace", "The first three tiers survive pause, resume and checkpoint stores"),
    ("SessionNamespace", "Identity is preserved within a single workflow run"),
    ("HttpClientHandle", "This class cannot be constructed directly from Python"),
    ("LlmPayload", "there is no public `__init__`"),
    ("FinishReason", 'an unknown value gives the kind "other"'),
    ("CompletionResponse", "Supports both attribute access and dict-style access for backwards compatibility"),
    ("MediaOutput", "At least one of `url`, `base64`, or `raw_content` will be populated."),
    ("InputRequestEvent", "Triggers auto-pause."),
    ("SessionPausePolicy", "PickleOrSerialize"),
    ("RefLifetime", "UntilParentFinish"),
    ("StepDeserializerRegistry", "Every instance shows the same registry"),
]


@pytest.mark.parametrize("name, statement", DOC_STATEMENTS)
def test_class_docstrings_state_their_behaviour(name, statement):
    assert statement in " ".join(getattr(drovik, name).__doc__.split())


@pytest.mark.parametrize("name, signature", [
    ("HttpClientConfig", "(*, request_timeout=..., connect_timeout=..., user_agent=None)"),
    ("ChatMessage", '(role="user", content=None, parts=None, *, tool_calls=None)'),
    ("AzureOptions", "(resource_name, deployment_name, *, api_key=None, model=None, base_url=None, api_version=None)"),
    ("BedrockOptions", "(region, *, api_key=None, model=None, base_url=None)"),
    ("CompletionModel", "(*_args, **_kwargs)"),
    ("EmbeddingModel", "(*_args, **_kwargs)"),
])
def test_text_signatures(name, signature):
    cls = getattr(drovik, name)
    assert cls.__text_signature__ == signature
    params = inspect.signature(cls).parameters
    if name == "HttpClientConfig":
        assert params["request_timeout"].default is ... and params["connect_timeout"].default is ...


def test_positional_region_and_resource_names():
    a = drovik.AzureOptions("res", "dep", api_version="v1")
    assert (a.resource_name, a.deployment_name, a.api_version) == ("res", "dep", "v1")
    assert drovik.BedrockOptions("eu-west-1").region == "eu-west-1"
    with pytest.raises(TypeError):
        drovik.BedrockOptions("eu-west-1", "key")
