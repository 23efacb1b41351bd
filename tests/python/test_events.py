"""Event classes: construction, attribute lookup, JSON forms, subclassing, equality rules, reprs and errors;
usage and progress records; the event-deserializer registry functions."""

import inspect
import json
import re

import pytest

import drovik
from private_helpers import helpers
from drovik import (
    DynamicEvent,
    Event,
    EventEnvelope,
    InputRequestEvent,
    InputResponseEvent,
    Modality,
    ProgressEvent,
    ProgressKind,
    StartEvent,
    StopEvent,
    UsageEvent,
)


# ---- Event ----------------------------------------------------------------------------------------------


def test_empty_event():
    e = Event()
    assert e.event_type == ""
    assert e.to_dict() == {}
    assert repr(e) == str(e) == "Event('', {})"
    assert Event(None).event_type == ""


@pytest.mark.parametrize("args, kwargs, expected", [
    (("t",), {"a": 1}, ("t", {"a": 1})),
    ((None,), {}, ("", {})),
    ((), {"event_type": "t", "a": 1}, ("t", {"a": 1})),  # the name given by keyword
    ((), {"a": [1, "x"]}, ("", {"a": [1, "x"]})),
])
def test_calling_the_class_and_its_new_make_the_same_event(args, kwargs, expected):
    for made in (Event(*args, **kwargs), Event.__new__(Event, *args, **kwargs)):
        assert type(made) is Event and (made.event_type, made.to_dict()) == expected


@pytest.mark.parametrize("args, kwargs, error", [
    ((1,), {}, "Event() argument 'event_type' must be str or None, not int"),
    (("a", "b"), {}, "Event.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (("a",), {"x": object()}, "cannot serialize `object` to JSON outside an active workflow step"),
])
def test_calling_the_class_with_bad_arguments_raises_type_error(args, kwargs, error):
    with pytest.raises(TypeError, match=re.escape(error)):
        Event(*args, **kwargs)


def _outcome(call):
    try:
        made = call()
        return type(made), repr(made), made.to_dict()
    except Exception as e:  # noqa: BLE001 - the outcome compared is the error itself
        return type(e), str(e)


_nested = {"d": 1}
for _ in range(600):
    _nested = {"d": _nested}
_looped = []
_looped.append(_looped)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("t",), {"b": 1, "a": [1, {"z": None, "y": 2.5}], "c": "x"}),
    ((None,), {"n": -3, "u": 2**64 - 1, "f": float("nan"), "t": True}),
    ((), {"event_type": "k", "a": 1}),
    (("t",), {"x": {"__drovik_session_ref__": "not-a-uuid"}}),
    (("t",), {"deep": _nested}),
    (("t",), {"loop": _looped}),
    (("t",), {"x": object()}),
    ((1,), {"a": 1}),
    (("a", "b"), {}),
    (("t",), {"\u00e9t\u00e9": "\u00fc", "\ud800": 1}),
    # Records of scalars only, made straight from the call's arguments.
    (("t",), {"e": False, "b": 1, "d": None, "a": 2.5, "c": "x"}),
    (("t",), {"abcdefgh2": 1, "abcdefgh1": 2, "abcdefgh": 3, "ab": 4, "abc": 5}),
    (("t",), {"big": 2**62, "neg": -(2**40), "inf": float("inf"), "s": "\u00e9"}),
    (("t",), {"__drovik_session_ref__": "not-a-uuid"}),
    (("t",), {"__drovik_session_ref__": 1}),
    (("t",), {"__drovik_session_ref__": "not-a-uuid", "other": 1}),
])
def test_a_direct_call_of_the_class_matches_the_call_through_its_metatype(args, kwargs):
    # A direct call takes the class's own entry; type(Event).__call__ takes the generic path through __new__.
    direct = _outcome(lambda: Event(*args, **kwargs))
    assert direct == _outcome(lambda: type(Event).__call__(Event, *args, **kwargs))


def test_a_class_deriving_from_event_is_called_the_usual_way():
    class Tick(Event):
        def __init__(self, n=0):
            self.seen = n

    made = Tick(n=3)
    assert (made.event_type, made.seen, made.to_dict(), type(type(made)) is type(Event)) == ("Tick", 3, {"n": 3}, True)


def test_data_is_sorted_by_key_whatever_the_keyword_order():
    e = Event("X", b=1, a=2)
    assert list(e.to_dict()) == ["a", "b"]
    assert repr(e) == 'Event(\'X\', {"a":2,"b":1})'


def test_call_sites_naming_the_same_keys_in_other_orders_each_get_their_values():
    # Each call site passes its own tuple of keyword names; alternating between them must not mix up their orders.
    made = []
    for i in range(3):
        made.append(Event("X", b=i, a=-i, c="c"))
        made.append(Event("X", c="c", a=-i, b=i))
        made.append(Event("X", a=-i, b=i))
    assert [(list(e.to_dict()), e.a, e.b) for e in made] == [
        (keys, -i, i) for i in range(3) for keys in (["a", "b", "c"], ["a", "b", "c"], ["a", "b"])]


def test_events_made_after_many_were_freed_hold_their_own_data():
    # The memory of freed events is used again for new ones.
    for round_ in range(3):
        batch = [Event(f"e{round_}", i=i, s=str(i)) for i in range(300)]
        assert [(e.event_type, e.i, e.s) for e in batch] == [(f"e{round_}", i, str(i)) for i in range(300)]
        del batch


def test_repr_keeps_type_unescaped_and_data_compact():
    e = Event("it's", s="é", n=None, xs=[1, 2.5, True], d={"k": "v"})
    assert repr(e) == 'Event(\'it\'s\', {"d":{"k":"v"},"n":null,"s":"é","xs":[1,2.5,true]})'


def test_attribute_lookup():
    e = Event("X", name="Alice", items=[1, 2], to_dict="shadowed")
    assert e.name == "Alice"
    first, second = e.items, e.items
    assert first == second == [1, 2] and first is not second
    first.append(3)
    assert e.items == [1, 2]
    # Ordinary attributes win over data members.
    assert callable(e.to_dict) and e.to_dict()["to_dict"] == "shadowed"
    assert e.event_type == "X"


@pytest.mark.parametrize("make", [lambda: Event("X", a=1), lambda: StopEvent(result=1)])
def test_missing_attribute_names_event_for_every_class(make):
    with pytest.raises(AttributeError) as info:
        make().missing
    assert str(info.value) == "'Event' object has no attribute 'missing'"


def test_attributes_cannot_be_written_on_the_base_class():
    e = Event("X", a=1)
    with pytest.raises(AttributeError):
        e.a = 2
    e.event_type = "Y"
    assert e.event_type == "Y" and e.a == 1


def test_errors_of_ordinary_lookup_pass_through():
    class Broken(Event):
        @property
        def boom(self):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        Broken(boom=1).boom


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda: Event(3), "event_type"),
        (lambda: DynamicEvent(3), "event_type"),
        (lambda: EventEnvelope({"a": 1}), "event"),
        (lambda: EventEnvelope(Event(), source_step=1), "source_step"),
        (lambda: InputRequestEvent(1), "request_id"),
        (lambda: InputRequestEvent("r", prompt=1), "prompt"),
        (lambda: InputRequestEvent("r", metadata=[1]), "metadata"),
    ],
)
def test_wrong_argument_types_name_the_argument(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call()


def test_event_type_reads_follow_the_class_attribute():
    # Reading `event_type` takes a short path on the base class; whatever the class says must still win.
    class Renamed(Event):
        event_type = property(lambda self: "from-subclass", lambda self, value: None)

    e = Event("X")
    e.event_type = "Y"
    assert e.event_type == "Y" and getattr(e, "event_type") == "Y"
    assert Renamed().event_type == "from-subclass"
    original = Event.__dict__["event_type"]
    try:
        Event.event_type = property(lambda self: "patched")
        assert Event("X").event_type == "patched"
        del Event.event_type
        with pytest.raises(AttributeError):
            Event("X").event_type
    finally:
        Event.event_type = original
    assert Event("X").event_type == "X"


def test_event_type_setter_takes_text_only():
    e = Event()
    with pytest.raises(TypeError):
        e.event_type = 5
    assert e.event_type == ""


def test_value_outside_a_run_that_is_not_json_fails():
    with pytest.raises(TypeError):
        Event("X", obj=object())


def test_start_and_stop_events():
    stop = StopEvent(result=42)
    assert isinstance(stop, Event) and type(stop) is StopEvent
    assert stop.event_type == "drovik::StopEvent" and stop.result == 42
    assert repr(stop) == 'Event(\'drovik::StopEvent\', {"result":42})'
    start = StartEvent(x=1)
    assert start.event_type == "drovik::StartEvent" and start.x == 1
    # No event_type parameter: the keyword is data.
    assert StopEvent(event_type="Y").to_dict() == {"event_type": "Y"}
    for cls in (StartEvent, StopEvent):
        with pytest.raises(TypeError):

            class Sub(cls):
                pass


class Ticket(Event):
    pass


@pytest.mark.parametrize("make, event_type", [
    (Event, ""),
    (lambda **kw: Event("t", **kw), "t"),
    (StartEvent, "drovik::StartEvent"),
    (StopEvent, "drovik::StopEvent"),
    (Ticket, "Ticket"),
    (lambda **kw: DynamicEvent("d", **kw), "d"),
    (lambda **kw: DynamicEvent(event_type="d", **kw), "d"),
])
@pytest.mark.parametrize("key", ["cls", "self", "kwargs", "args"])
def test_any_keyword_name_is_data(make, event_type, key):
    # Names that the constructors' own parameters might take are data like any other keyword.
    made = make(**{key: 1, "other": [key]})
    assert (made.event_type, made.to_dict()) == (event_type, {key: 1, "other": [key]})


def test_fixed_events_take_no_positional_argument():
    for cls in (StartEvent, StopEvent):
        with pytest.raises(TypeError, match="takes no positional arguments"):
            cls("x")
    with pytest.raises(TypeError, match=re.escape("got multiple values for argument 'event_type'")):
        Ticket("a", event_type="b")
    with pytest.raises(TypeError, match=re.escape("got multiple values for argument 'event_type'")):
        DynamicEvent("a", event_type="b")
    with pytest.raises(TypeError, match="positional arguments"):
        DynamicEvent("a", {})


def test_event_is_hashable_by_identity():
    a, b = Event("X", v=1), Event("X", v=1)
    assert a != b and a == a
    assert len({a, b}) == 2


# ---- subclasses -----------------------------------------------------------------------------------------


class GreetEvent(Event):
    name: str
    style: str


def test_subclass_takes_its_class_name_as_type():
    g = GreetEvent(name="Alice", style="formal")
    assert type(g) is GreetEvent and isinstance(g, Event)
    assert g.event_type == "GreetEvent"
    assert g.to_dict() == {"name": "Alice", "style": "formal"}
    assert (g.name, g.style) == ("Alice", "formal")
    assert GreetEvent(event_type="X").event_type == "GreetEvent"


def test_generated_initialiser_takes_keywords_only():
    with pytest.raises(TypeError, match="positional"):
        GreetEvent("Alice")


def test_nested_subclass_gets_its_own_name_and_instance_attributes_win():
    class Base(Event):
        pass

    class Leaf(Base):
        pass

    leaf = Leaf(x=1)
    assert leaf.event_type == "Leaf"
    leaf.x = "own"
    assert leaf.x == "own" and leaf.to_dict() == {"x": 1}


def test_a_subclass_named_like_a_builtin_event_gets_no_initialiser():
    class StopEvent(Event):
        pass

    assert StopEvent(a=1).event_type == ""


def test_own_initialiser_runs_and_type_is_still_the_class_name():
    class Custom(Event):
        def __init__(self, *args, **kwargs):
            self.seen = (self.event_type, args, kwargs)

    c = Custom("ignored", a=2)
    assert c.seen == ("Custom", ("ignored",), {"a": 2})
    assert c.event_type == "Custom" and c.a == 2

    class Child(Custom):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.child = True

    child = Child(b=3)
    assert child.child and child.seen == ("Custom", (), {"b": 3})
    assert child.event_type == "Child"

    class Inherits(Custom):
        pass

    inherits = Inherits(c=4)
    assert inherits.seen == ("Inherits", (), {"c": 4}) and inherits.event_type == "Inherits"


def test_events_of_every_class_made_every_way_live_and_go_in_any_order():
    """Objects of Event itself (by a call, through __new__, from the engine, from an envelope), of a subclass and
    of the built-in classes, made interleaved, kept or let go in another order, read the same and free cleanly
    (a wrong deallocation aborts the process)."""
    class Note(Event):
        pass

    makers = [
        lambda i: Event("a", i=i),
        lambda i: Event.__new__(Event, "b", i=i),
        lambda i: Note(i=i),
        lambda i: StopEvent(result=i),
        lambda i: StartEvent(i=i),
        lambda i: EventEnvelope(Event("c", i=i)).event,
        lambda i: helpers().engine_event_to_py("dynamic:d", json.dumps({"i": i})),
    ]
    kept = []
    for i in range(300):
        made = [make(i) for make in makers]
        kept.extend(made[i % len(makers):])  # the rest goes at once
        if len(kept) > 500:
            del kept[::2]
    for ev in kept:
        shown = ev.to_dict()
        assert shown.get("i", shown.get("result")) is not None
        assert type(ev) in (Event, Note, StopEvent, StartEvent)
    assert sorted({type(ev).__name__ for ev in kept}) == ["Event", "Note", "StartEvent", "StopEvent"]
    del kept


def test_init_subclass_ignores_class_keywords():
    class Tagged(Event, flavour="x"):
        pass

    assert Tagged().event_type == "Tagged"


# ---- DynamicEvent and EventEnvelope ---------------------------------------------------------------------


def test_dynamic_event():
    d = DynamicEvent("t", b=[1], a="x")
    assert not isinstance(d, Event)
    assert d.event_type == "t" and d.to_dict() == {"a": "x", "b": [1]}
    assert repr(d) == 'DynamicEvent(\'t\', {"a":"x","b":[1]})'
    with pytest.raises(AttributeError):
        d.a
    with pytest.raises(AttributeError):
        d.event_type = "u"
    with pytest.raises(TypeError):
        DynamicEvent()


def test_envelope_copies_the_event():
    stop = StopEvent(result=1)
    env = EventEnvelope(stop, "step_a")
    stop.event_type = "changed"
    first, second = env.event, env.event
    assert first is not second
    assert type(first) is Event and type(second) is Event
    assert first.event_type == env.event_type == "drovik::StopEvent" and first.result == 1
    assert env.source_step == "step_a"
    assert EventEnvelope(GreetEvent(name="A")).source_step is None
    with pytest.raises(TypeError):
        EventEnvelope(DynamicEvent("t"))


@pytest.mark.parametrize(
    "step, text",
    [
        (None, "EventEnvelope(event_type='X', source_step=None)"),
        ("a", 'EventEnvelope(event_type=\'X\', source_step=Some("a"))'),
        ('q"\\\n', 'EventEnvelope(event_type=\'X\', source_step=Some("q\\"\\\\\\n"))'),
    ],
)
def test_envelope_repr(step, text):
    assert repr(EventEnvelope(Event("X"), source_step=step)) == text


# ---- human input ----------------------------------------------------------------------------------------


def test_input_request_event():
    r = InputRequestEvent("r1")
    assert (r.request_id, r.prompt, r.metadata) == ("r1", "", None)
    assert repr(r) == "InputRequestEvent(request_id='r1', prompt='', metadata=null)"
    r = InputRequestEvent("r1", prompt="Name?", metadata={"b": 1, "a": [True]})
    assert r.metadata == {"a": [True], "b": 1}
    assert repr(r) == 'InputRequestEvent(request_id=\'r1\', prompt=\'Name?\', metadata={"a":[true],"b":1})'
    r.request_id, r.prompt = "r2", "Age?"
    assert (r.request_id, r.prompt) == ("r2", "Age?")
    with pytest.raises(AttributeError):
        r.metadata = {}


def test_input_response_event():
    r = InputResponseEvent("r1", ["yes", 2])
    assert r.response == ["yes", 2] and r.response is not r.response
    assert repr(r) == 'InputResponseEvent(request_id=\'r1\', response=["yes",2])'
    assert InputResponseEvent("r", None).response is None
    with pytest.raises(TypeError):
        InputResponseEvent("r", object())


# ---- Modality -------------------------------------------------------------------------------------------

FIXED = [
    ("llm", "Llm"),
    ("embedding", "Embedding"),
    ("image_gen", "ImageGen"),
    ("audio_tts", "AudioTts"),
    ("audio_stt", "AudioStt"),
    ("video", "Video"),
    ("three_d", "ThreeD"),
    ("background_removal", "BackgroundRemoval"),
]


@pytest.mark.parametrize("ctor, kind", FIXED)
def test_fixed_modalities(ctor, kind):
    m = getattr(Modality, ctor)()
    assert m.kind == kind and m.custom_label is None and not m.is_custom()
    assert repr(m) == f"Modality.{kind}"
    assert m == getattr(Modality, ctor)()
    others = [getattr(Modality, c)() for c, _ in FIXED if c != ctor]
    assert all(m != o for o in others)


def test_custom_modality():
    m = Modality.custom("Llm")
    assert m.kind == "Custom" and m.custom_label == "Llm" and m.is_custom()
    assert m != Modality.llm() and not (m == Modality.llm())
    assert Modality.custom(label="x") == Modality.custom("x") != Modality.custom("y")
    assert Modality.custom("").custom_label == ""
    assert repr(Modality.custom('a"b')) == 'Modality.Custom("a\\"b")'
    with pytest.raises(TypeError, match="'label'"):
        Modality.custom(1)


def test_modality_comparisons_and_hash():
    assert Modality() == Modality.llm()
    assert (Modality.custom("x") == "x") is False
    assert (Modality.custom("x") != "x") is True
    with pytest.raises(TypeError):
        Modality() < Modality()
    with pytest.raises(TypeError):
        hash(Modality())


# ---- UsageEvent -----------------------------------------------------------------------------------------


def test_usage_event_defaults():
    u = UsageEvent(provider="p", model="m")
    assert u.modality == Modality.llm() and u.cost_usd is None
    counters = ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_input_tokens",
                "audio_input_tokens", "audio_output_tokens", "image_count", "latency_ms"]
    assert all(getattr(u, c) == 0 for c in counters)
    assert (u.audio_seconds, u.video_seconds) == (0.0, 0.0)
    assert len(u.run_id) == 36 and u.run_id != UsageEvent(provider="p", model="m").run_id
    assert repr(u) == 'UsageEvent(provider="p", model="m", modality=Llm, total_tokens=0, cost_usd=None)'


def test_usage_event_values():
    u = UsageEvent(provider="p", model="m", modality=Modality.custom("x"), total_tokens=7, cost_usd=1,
                   audio_seconds=2, latency_ms=2**64 - 1, prompt_tokens=2**32 - 1)
    assert u.cost_usd == 1.0 and isinstance(u.cost_usd, float) and u.audio_seconds == 2.0
    assert u.latency_ms == 2**64 - 1 and u.prompt_tokens == 2**32 - 1
    assert repr(u) == ('UsageEvent(provider="p", model="m", modality=Custom("x"), total_tokens=7, '
                       'cost_usd=Some(1.0))')
    with pytest.raises(TypeError):
        UsageEvent("p", "m")
    with pytest.raises(OverflowError):
        UsageEvent(provider="p", model="m", total_tokens=2**32)
    with pytest.raises(OverflowError):
        UsageEvent(provider="p", model="m", image_count=-1)
    with pytest.raises(TypeError, match="'modality'"):
        UsageEvent(provider="p", model="m", modality="Llm")


@pytest.mark.parametrize("cost, text", [(0.5, "0.5"), (1e16, "1e16"), (1.5e-5, "1.5e-5"), (0.0, "0.0"),
                                        (123456.25, "123456.25")])
def test_usage_event_cost_repr(cost, text):
    assert repr(UsageEvent(provider="p", model="m", cost_usd=cost)).endswith(f"cost_usd=Some({text}))")


@pytest.mark.parametrize("cls_kwargs", [
    dict(cls=UsageEvent, provider="p", model="m"),
    dict(cls=ProgressEvent, kind=ProgressKind.Stage, current=0, label="l"),
])
def test_run_id_forms(cls_kwargs):
    cls = cls_kwargs.pop("cls")
    canonical = "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8"
    for text in [canonical.upper(), "{" + canonical + "}", canonical.replace("-", ""), "urn:uuid:" + canonical]:
        assert cls(**cls_kwargs, run_id=text).run_id == canonical
    with pytest.raises(ValueError, match="^invalid run_id: "):
        cls(**cls_kwargs, run_id="nope")


# ---- ProgressEvent and ProgressSnapshot -----------------------------------------------------------------


def test_progress_event():
    p = ProgressEvent(kind=ProgressKind.Stage, current=1, total=3, percent=33.3, label='a "b"')
    assert p.kind is ProgressKind.Stage and p.kind == 3
    assert (p.current, p.total, p.label) == (1, 3, 'a "b"')
    assert p.percent == 33.29999923706055
    assert repr(p) == 'ProgressEvent(kind=Stage, current=1, total=Some(3), label="a \\"b\\"")'
    q = ProgressEvent(kind=ProgressKind.Workflow, current=0, percent=150, label="")
    assert q.percent == 150.0 and q.total is None and int(q.kind) == 1
    assert repr(q) == 'ProgressEvent(kind=Workflow, current=0, total=None, label="")'
    assert ProgressEvent(kind=ProgressKind.Pipeline, current=0, label="").percent is None
    with pytest.raises(TypeError, match="'kind'"):
        ProgressEvent(kind=0, current=0, label="")
    with pytest.raises(TypeError):
        ProgressEvent(kind=ProgressKind.Stage, current=0)


def test_progress_snapshot_has_no_constructor():
    with pytest.raises(TypeError):
        drovik.ProgressSnapshot()


# ---- signatures and classes -----------------------------------------------------------------------------


@pytest.mark.parametrize("cls, sig", [
    (Event, "(event_type=None, **kwargs)"),
    (DynamicEvent, "(event_type, **kwargs)"),
    (EventEnvelope, "(event, source_step=None)"),
    (InputRequestEvent, "(request_id, prompt=None, metadata=None)"),
    (ProgressEvent, "(*, kind, current, total=None, percent=None, label, run_id=None)"),
])
def test_signatures(cls, sig):
    assert str(inspect.signature(cls)) == sig


@pytest.mark.parametrize("cls", [DynamicEvent, EventEnvelope, InputRequestEvent, InputResponseEvent, Modality,
                                 UsageEvent, ProgressEvent, drovik.ProgressSnapshot])
def test_final_classes(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_to_dict_doc():
    assert Event.to_dict.__doc__ == "Convert the event data to a Python dict."


# ---- deserializer registry ------------------------------------------------------------------------------


def test_intern_event_type():
    assert drovik.intern_event_type("my::Type") == "my::Type" == drovik.intern_event_type("my::Type")
    with pytest.raises(TypeError, match="'name'"):
        drovik.intern_event_type(1)


def test_unregistered_name_and_bad_json():
    assert drovik.try_deserialize_event("nobody::Registered", ' \n{"a": 1}\t\r\n') is None
    for bad in ["{", "{} x", "nul"]:
        with pytest.raises(ValueError, match="^invalid JSON: "):
            drovik.try_deserialize_event("nobody::Registered", bad)
    with pytest.raises(TypeError, match="'json_str'"):
        drovik.try_deserialize_event("x", 1)


def test_registered_deserializer_builds_a_base_event():
    seen = []

    def build(data):
        seen.append(data)
        return GreetEvent(**data) if isinstance(data, dict) else Event("Greet", items=data)

    drovik.register_event_deserializer("test::Greet", build)
    ev = drovik.try_deserialize_event("test::Greet", json.dumps({"name": "Alice"}))
    assert type(ev) is Event and ev.event_type == "GreetEvent" and ev.name == "Alice"
    ev = drovik.try_deserialize_event("test::Greet", "[1, 2]")
    assert ev.items == [1, 2]
    assert seen == [{"name": "Alice"}, [1, 2]]


@pytest.mark.parametrize("deserializer", [lambda d: 1 / 0, lambda d: dict(d), "not callable",
                                          lambda d: DynamicEvent("t")])
def test_failing_deserializers_give_none(deserializer):
    drovik.register_event_deserializer("test::Failing", deserializer)
    assert drovik.try_deserialize_event("test::Failing", "{}") is None


def test_registration_replaces_and_may_happen_inside_a_deserializer():
    drovik.register_event_deserializer("test::Replace", lambda d: Event("first"))
    drovik.register_event_deserializer("test::Replace", lambda d: Event("second"))
    assert drovik.try_deserialize_event("test::Replace", "{}").event_type == "second"

    def registering(data):
        drovik.register_event_deserializer("test::Inner", lambda d: Event("inner", **d))
        return Event("outer")

    drovik.register_event_deserializer("test::Outer", registering)
    assert drovik.try_deserialize_event("test::Outer", "{}").event_type == "outer"
    assert drovik.try_deserialize_event("test::Inner", '{"v": 1}').v == 1


def test_builtin_names_are_shown_like_the_builtin_events(python_child):
    # Registering a deserializer under the engine's own names is process-wide, so it runs in a fresh process.
    proc = python_child(
        """
import drovik
from drovik import Event, try_deserialize_event as load
assert load("drovik::StopEvent", '{"result": 1}') is None  # no run has registered the engine's readers yet
drovik.register_event_deserializer("drovik::StopEvent", lambda d: Event("drovik::StopEvent", **d))
drovik.register_event_deserializer("drovik::StartEvent", lambda d: Event("drovik::StartEvent", **d))
print(load("drovik::StopEvent", '{"result": [1, 2]}'))
print(load("drovik::StopEvent", '{"answer": 42}'))
start = load("drovik::StartEvent", '{"data": {"q": "hi"}}')
print(start, start.q)
bare = load("drovik::StartEvent", '{"other": 1}')
print(bare, bare.to_dict())
try:
    bare.other
except AttributeError as e:
    print(e)
"""
    )
    assert proc.stdout.splitlines() == [
        "Event('drovik::StopEvent', {\"result\":[1,2]})",
        "Event('drovik::StopEvent', {\"result\":null})",
        "Event('drovik::StartEvent', {\"q\":\"hi\"}) hi",
        "Event('drovik::StartEvent', null) None",
        "'Event' object has no attribute 'other'",
    ]


def test_list_data_from_the_engine_has_no_attributes(python_child):
    proc = python_child(
        """
import drovik
drovik.register_event_deserializer("drovik::StartEvent", lambda d: drovik.Event("drovik::StartEvent", data=d))
ev = drovik.try_deserialize_event("drovik::StartEvent", "[1, 2]")
print(ev.to_dict(), hasattr(ev, "data"), hasattr(ev, "count"))
"""
    )
    assert proc.stdout.split() == ["[1,", "2]", "False", "False"]


def test_live_values_resolve_against_the_events_own_registry():
    reg = helpers()._TestRegistry()
    obj = object()
    ev, env_holder = reg.run(lambda: (Event("X", obj=obj, nested=[obj]), DynamicEvent("D", obj=obj)))
    assert "__drovik_session_ref__" in repr(ev)
    # Read outside the run: the registry kept with the event resolves the markers.
    assert ev.obj is obj and ev.to_dict()["nested"][0] is obj
    assert env_holder.to_dict()["obj"] is obj
    assert EventEnvelope(ev).event.obj is obj
    # The slot is restored afterwards: a plain conversion outside the run finds no registry.
    with pytest.raises(TypeError):
        Event("Y", other=object())


# ---- the conversions at the engine boundary -------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, data, shown",
    [
        ("stop", "42", ("drovik::StopEvent", {"result": 42})),
        ("stop", "null", ("drovik::StopEvent", {"result": None})),
        ("start", '{"q": 1}', ("drovik::StartEvent", {"q": 1})),
        ("start", "[1]", ("drovik::StartEvent", [1])),
        ("input_request", '{"request_id": "r", "prompt": "p", "metadata": {"m": 1}}',
         ("drovik::InputRequestEvent", {"request_id": "r", "prompt": "p", "metadata": {"m": 1}})),
        ("dynamic:my::T", '{"a": 1}', ("my::T", {"a": 1})),
        ("dynamic:my::T", '"text"', ("my::T", "text")),
        ("dynamic:drovik::StopEvent", '{"a": 1}', ("drovik::StopEvent", {"result": None})),
        ("dynamic:drovik::StopEvent", '{"result": 2}', ("drovik::StopEvent", {"result": 2})),
        ("dynamic:drovik::StartEvent", '{"data": {"x": 1}}', ("drovik::StartEvent", {"x": 1})),
    ],
)
def test_engine_events_shown_to_python(kind, data, shown):
    ev = helpers().engine_event_to_py(kind, data)
    assert type(ev) is Event
    assert (ev.event_type, ev.to_dict()) == shown


def test_engine_progress_event_shows_its_json_form():
    ev = helpers().engine_event_to_py("progress", "null")
    assert ev.event_type == "drovik::ProgressEvent" and isinstance(ev.to_dict(), dict)


@pytest.mark.parametrize(
    "make, engine",
    [
        (lambda: StopEvent(result=[1]), ("StopEvent", "drovik::StopEvent", '{"result":[1]}')),
        (lambda: StopEvent(), ("StopEvent", "drovik::StopEvent", '{"result":{}}')),
        (lambda: Event("drovik::StopEvent", answer=42), ("StopEvent", "drovik::StopEvent", '{"result":{"answer":42}}')),
        (lambda: StartEvent(a=1), ("StartEvent", "drovik::StartEvent", '{"data":{"a":1}}')),
        (lambda: GreetEvent(name="A"), ("DynamicEvent", "GreetEvent", '{"name":"A"}')),
        (lambda: Event(), ("DynamicEvent", "", "{}")),
    ],
)
def test_python_events_to_engine(make, engine):
    assert helpers().py_event_to_engine(make()) == engine


@pytest.mark.parametrize(
    "percent, shown, text",
    [(50, 50.0, "50.00"), (12.345, 12.345000267028809, "12.35"), (0, 0.0, "0.00")],
)
def test_progress_snapshot(percent, shown, text):
    snap = helpers().progress_snapshot(2, 5, percent, "load" if percent else None)
    assert type(snap) is drovik.ProgressSnapshot
    assert (snap.current_stage_index, snap.total_stages, snap.percent) == (2, 5, shown)
    assert snap.current_stage_name == ("load" if percent else None)
    assert repr(snap) == f"ProgressSnapshot(current_stage_index=2, total_stages=5, percent={text})"


def test_deserializing_and_registering_on_many_threads():
    import threading

    drovik.register_event_deserializer("test::Threads", lambda d: Event("T", **d))
    errors = []

    def work(i):
        try:
            for j in range(200):
                if j % 50 == 0:
                    drovik.register_event_deserializer("test::Threads", lambda d: Event("T", **d))
                ev = drovik.try_deserialize_event("test::Threads", json.dumps({"i": i, "j": j}))
                assert (ev.i, ev.j) == (i, j)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and errors == []
