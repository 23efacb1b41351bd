"""The step-builder registry seen from Python, the read-only StepRegistration view and StepOutput records."""
import inspect

import pytest

import drovik
from drovik import (DynamicEvent, Event, StartEvent, StepDeserializerRegistry, StepOutput, StepRegistration,
                    StopEvent, Workflow, lookup_step_builder, register_step_builder, registered_step_ids, step)
from private_helpers import helpers


class Tagged(Event):
    pass


# ---- the registry ---------------------------------------------------------------------------------------


def test_registry_is_empty_and_every_view_agrees():
    a, b = StepDeserializerRegistry(), StepDeserializerRegistry()
    assert registered_step_ids() == [] == a.step_ids() == b.step_ids()
    assert (a.len(), a.is_empty(), repr(a)) == (0, True, "StepDeserializerRegistry(len=0)")
    for step_id in ("", "x", "drovik::StartEvent", "ünï"):
        assert lookup_step_builder(step_id) is False
        assert a.contains(step_id) is False
        assert b.contains(step_id=step_id) is False
    assert lookup_step_builder(step_id="x") is False


@pytest.mark.parametrize("builder", [lambda: None, None, 42, "not callable"])
def test_register_step_builder_always_refuses_and_registers_nothing(builder):
    with pytest.raises(NotImplementedError) as info:
        register_step_builder("x", builder)
    text = str(info.value)
    assert text.startswith("register_step_builder from Python is not yet supported -- the core registry requires a ")
    assert "cannot be constructed from a Python callable." in text
    assert registered_step_ids() == [] and lookup_step_builder("x") is False
    with pytest.raises(NotImplementedError):
        register_step_builder(_step_id="y", _builder=builder)


@pytest.mark.parametrize(
    "call",
    [
        lambda: lookup_step_builder(1),
        lambda: lookup_step_builder(None),
        lambda: lookup_step_builder(b"x"),
        lambda: StepDeserializerRegistry().contains(1),
        lambda: register_step_builder(1, lambda: None),
    ],
)
def test_non_text_ids_raise_type_error_naming_the_argument(call):
    with pytest.raises(TypeError, match="step_id"):
        call()


def test_missing_arguments_and_signatures():
    with pytest.raises(TypeError):
        lookup_step_builder()
    with pytest.raises(TypeError):
        register_step_builder("x")
    with pytest.raises(TypeError):
        StepDeserializerRegistry("extra")
    assert str(inspect.signature(lookup_step_builder)) == "(step_id)"
    assert str(inspect.signature(register_step_builder)) == "(_step_id, _builder)"
    assert str(inspect.signature(registered_step_ids)) == "()"
    assert str(inspect.signature(StepDeserializerRegistry.contains)) == "(self, /, step_id)"
    assert str(inspect.signature(StepDeserializerRegistry)) == "()"


def test_registry_class_is_final():
    with pytest.raises(TypeError):
        type("Sub", (StepDeserializerRegistry,), {})


# ---- StepRegistration -----------------------------------------------------------------------------------


def test_step_registration_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        StepRegistration()
    with pytest.raises(TypeError):
        type("Sub", (StepRegistration,), {})


def test_step_registration_view_of_a_native_registration():
    reg = helpers().step_registration('na"me', ["a", "b\n"], ["out"], 3)
    assert type(reg) is StepRegistration
    assert (reg.name, reg.accepts, reg.emits, reg.max_concurrency) == ('na"me', ["a", "b\n"], ["out"], 3)
    assert repr(reg) == ('StepRegistration(name="na\\"me", accepts=["a", "b\\n"], emits=["out"], '
                         "max_concurrency=3)")
    # lists are new on every read
    reg.accepts.append("changed")
    assert reg.accepts == ["a", "b\n"]
    unlimited = helpers().step_registration("s", [], [])
    assert repr(unlimited) == 'StepRegistration(name="s", accepts=[], emits=[], max_concurrency=0)'
    with pytest.raises(AttributeError):
        reg.name = "other"


# ---- StepOutput -----------------------------------------------------------------------------------------


def test_step_output_kinds():
    e1, e2 = Event("a", x=1), Tagged()
    none = StepOutput.none()
    assert (none.kind, none.is_none(), none.events(), repr(none)) == ("none", True, [], "StepOutput(kind=none, count=0)")

    single = StepOutput.single(e1)
    assert (single.kind, single.is_none(), repr(single)) == ("single", False, "StepOutput(kind=single, count=1)")
    assert single.events()[0] is e1
    assert StepOutput.single(event=e1).events()[0] is e1

    for events in ([e1, e2], (e1, e2)):
        multi = StepOutput.multiple(events)
        assert multi.kind == "multiple" and not multi.is_none()
        got = multi.events()
        assert len(got) == 2 and got[0] is e1 and got[1] is e2
        assert repr(multi) == "StepOutput(kind=multiple, count=2)"

    empty = StepOutput.multiple([])
    assert (empty.kind, empty.is_none(), empty.events()) == ("multiple", False, [])

    # the events are held by reference: a later change shows through, and events() is a new list each time
    e1.event_type = "renamed"
    assert single.events()[0].event_type == "renamed"
    assert single.events() is not single.events()


@pytest.mark.parametrize("event", [StartEvent(a=1), StopEvent(result=2), Tagged(), Event()])
def test_single_takes_every_event_class(event):
    assert StepOutput.single(event).events() == [event]


def events_gen():
    yield Event("a")


@pytest.mark.parametrize(
    "make, arg",
    [
        (lambda: StepOutput.single(DynamicEvent("d")), "event"),
        (lambda: StepOutput.single({"event_type": "a"}), "event"),
        (lambda: StepOutput.single(None), "event"),
        (lambda: StepOutput.multiple("ab"), "events"),
        (lambda: StepOutput.multiple(events_gen()), "events"),
        (lambda: StepOutput.multiple({Event("a")}), "events"),
        (lambda: StepOutput.multiple({"a": Event("a")}), "events"),
        (lambda: StepOutput.multiple([Event("a"), "b"]), "events"),
        (lambda: StepOutput.multiple([Event("a"), DynamicEvent("d")]), "events"),
        (lambda: StepOutput.multiple(None), "events"),
    ],
)
def test_step_output_argument_errors(make, arg):
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        make()


def test_errors_of_the_sequence_itself_propagate():
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i == 0:
                return Event("first")
            raise KeyError("iteration broke")

    with pytest.raises(KeyError, match="iteration broke"):
        StepOutput.multiple(Broken())

    class NoLength:
        def __getitem__(self, i):
            if i < 2:
                return Event(f"e{i}")
            raise IndexError

    # a failing length hint is only a hint
    assert [e.event_type for e in StepOutput.multiple(NoLength()).events()] == ["e0", "e1"]


def test_step_output_is_not_constructible_and_has_static_signatures():
    with pytest.raises(TypeError):
        StepOutput()
    assert str(inspect.signature(StepOutput.single)) == "(event)"
    assert str(inspect.signature(StepOutput.multiple)) == "(events)"
    assert str(inspect.signature(StepOutput.none)) == "()"


async def test_a_step_returning_a_step_output_fails_the_run():
    @step
    def bad(ctx, ev):
        return StepOutput.single(StopEvent(result=1))

    handler = await Workflow("w", [bad]).run()
    with pytest.raises(RuntimeError, match="step must return an Event, list of Events, or None: "):
        await handler.result()


def test_module_order_places_the_registry_names_together():
    names = drovik.__all__
    i = names.index("StepDeserializerRegistry")
    assert names[i:i + 3] == ["StepDeserializerRegistry", "StepOutput", "StepRegistration"]
    j = names.index("register_step_builder")
    assert names[j:j + 3] == ["register_step_builder", "lookup_step_builder", "registered_step_ids"]
