import dataclasses
import json

import pytest

import drovik
from drovik import HistoryEventKind as K, PauseReason, WorkflowHistory

ZERO = "00000000-0000-0000-0000-000000000000"
RUN = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def every_kind():
    return [
        K.workflow_started({"b": 1, "a": [None, True, 1.5, "x", 18446744073709551615, -9223372036854775808]}),
        K.workflow_started(None),
        K.event_received("StartEvent"),
        K.event_received("E", "step_a"),
        K.step_dispatched("s", "E"),
        K.step_completed("s", 12, "StopEvent"),
        K.step_failed("s", "boom", 3),
        K.llm_call_started("openai", "gpt"),
        K.llm_call_completed("openai", "gpt", 4294967295, 2, 3, 18446744073709551615),
        K.llm_call_failed("openai", "gpt", "bad", 9),
        K.workflow_paused(PauseReason.InputRequired, 3),
        K.workflow_resumed(),
        K.input_requested("r1", "name?"),
        K.input_received(request_id="r1"),
        K.workflow_completed(100),
        K.workflow_failed("err", duration_ms=5),
        K.workflow_timed_out(300000),
    ]


def test_push_numbers_and_stamps_events():
    h = WorkflowHistory(ZERO, "demo")
    assert len(h) == 0 and h.len() == 0 and h.is_empty() and not h and h.events == []
    assert json.loads(h.to_json())["events"] == []
    h.push(K.workflow_resumed())
    h.push(K.workflow_completed(1))
    assert len(h) == 2 and h and not h.is_empty()
    a, b = h.events
    assert (a.sequence, b.sequence) == (0, 1)
    assert a.timestamp <= b.timestamp and a.timestamp.endswith("+00:00")
    assert a.to_dict()["timestamp"].endswith("Z")
    assert repr(h) == f"WorkflowHistory(run_id={ZERO}, name=demo, events=2)"
    assert repr(b) == "HistoryEvent(seq=1, kind=WorkflowCompleted)"
    # Handed-out values are copies.
    h.events.clear()
    h.to_dict()["events"].clear()
    assert len(h) == 2


@pytest.mark.parametrize("run_id", [RUN.upper(), RUN.replace("-", ""), "{" + RUN + "}", "urn:uuid:" + RUN])
def test_run_id_forms_are_shown_canonically(run_id):
    h = WorkflowHistory(run_id, "w")
    assert h.run_id == RUN
    assert RUN in repr(h) and json.loads(h.to_json())["run_id"] == RUN and h.to_dict()["run_id"] == RUN


def test_bad_arguments():
    with pytest.raises(ValueError, match=r"^invalid run_id UUID 'nope': "):
        WorkflowHistory("nope", "w")
    with pytest.raises(TypeError, match="name"):
        WorkflowHistory(ZERO, 5)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        K.llm_call_completed("p", "m", 4294967296, 0, 0, 0)
    with pytest.raises(OverflowError):
        K.step_completed("s", -1, "o")
    with pytest.raises(TypeError, match="reason"):
        K.workflow_paused(0, 3)
    with pytest.raises(TypeError, match="duration_ms"):
        K.workflow_completed("1")
    with pytest.raises(TypeError, match="kind"):
        WorkflowHistory(ZERO, "w").push({"type": "WorkflowResumed"})
    with pytest.raises(TypeError, match="kiwi"):
        K.input_received(kiwi="r")

    class Plain:
        pass

    with pytest.raises(RuntimeError, match=r"^Serialization error: unsupported type "):
        K.workflow_started({"x": Plain()})
    assert K.workflow_started({1, 2}).to_dict()["input"] in ([1, 2], [2, 1])


def test_kind_dicts():
    assert K.workflow_resumed().to_dict() == {"type": "WorkflowResumed"}
    assert K.workflow_resumed().type_name == "WorkflowResumed"
    assert repr(K.step_completed("s", 1, "o")) == "HistoryEventKind(StepCompleted)"
    assert K.event_received("E").to_dict() == {"type": "EventReceived", "event_type": "E", "source_step": None}
    assert list(K.llm_call_completed("p", "m", 1, 2, 3, 4).to_dict()) == [
        "type", "provider", "model", "prompt_tokens", "completion_tokens", "total_tokens", "duration_ms"]
    assert list(K.step_completed("s", 1, "o").to_dict()) == ["type", "step_name", "duration_ms", "output_type"]
    started = K.workflow_started({"b": 1, "a": 18446744073709551615}).to_dict()
    assert list(started["input"]) == ["a", "b"] and started["input"]["a"] == 18446744073709551615
    assert K.workflow_paused(PauseReason.Manual, 3).to_dict()["reason"] == "Manual"


def test_round_trips_keep_every_entry():
    h = WorkflowHistory(RUN, "demo")
    for k in every_kind():
        h.push(k)
    for back in (WorkflowHistory.from_json(h.to_json()), WorkflowHistory.from_dict(h.to_dict())):
        assert back.to_json() == h.to_json() and back.to_dict() == h.to_dict()
        assert [e.timestamp for e in back.events] == [e.timestamp for e in h.events]


def event_dict(kind, seq=0, ts="2024-01-01T12:00:00Z"):
    return {"timestamp": ts, "sequence": seq, "kind": kind}


def history_dict(*events):
    return {"run_id": ZERO, "workflow_name": "w", "events": list(events)}


def test_loaded_sequences_are_kept_and_push_uses_the_length():
    text = json.dumps(history_dict(*(event_dict({"type": "WorkflowResumed"}, s) for s in (7, 3, 3))))
    for h in (WorkflowHistory.from_json(text), WorkflowHistory.from_dict(json.loads(text))):
        assert [e.sequence for e in h.events] == [7, 3, 3]
        h.push(K.workflow_resumed())
        assert h.events[-1].sequence == 3


@dataclasses.dataclass
class EventRecord:
    timestamp: str
    sequence: int
    kind: dict


def test_from_dict_accepts_the_documented_forms():
    h = WorkflowHistory.from_dict({
        "run_id": RUN.upper(), "workflow_name": "w", "extra": object(),
        "events": (
            event_dict(["StepDispatched", "a", "E"], ts="2024-01-01T12:00:00+02:00"),
            event_dict({"type": "WorkflowResumed", "note": 1}, seq=True, ts="2024-01-01 10:00:00Z"),
            event_dict({"type": "WorkflowPaused", "reason": {"Manual": None}, "pending_count": 1}),
            EventRecord("2024-01-01T12:00:00Z", 3, {"type": "InputReceived", "request_id": "r"}),
        ),
    })
    d = h.to_dict()
    assert d["run_id"] == RUN
    assert [e["timestamp"] for e in d["events"][:2]] == ["2024-01-01T10:00:00Z"] * 2
    assert d["events"][0]["kind"] == {"type": "StepDispatched", "step_name": "a", "event_type": "E"}
    assert d["events"][1]["sequence"] == 1
    assert d["events"][2]["kind"]["reason"] == "Manual"
    assert d["events"][3]["kind"] == {"type": "InputReceived", "request_id": "r"}
    assert len(WorkflowHistory.from_dict({"run_id": ZERO, "workflow_name": "w", "events": ""})) == 0
    assert len(WorkflowHistory.from_dict({"run_id": ZERO, "workflow_name": "w", "events": set()})) == 0


def kind_failure(kind):
    with pytest.raises(RuntimeError) as info:
        WorkflowHistory.from_dict(history_dict(event_dict(kind)))
    return str(info.value)


@pytest.mark.parametrize("kind, part", [
    ({"type": "workflow_started", "input": 1}, "unknown variant `workflow_started`, expected one of `WorkflowStarted`"),
    ({"type": 5}, "dict keys must have type str"),
    ({"input": 1}, "missing field `type`"),
    ({"type": "LlmCallCompleted", "provider": "p", "model": "m", "prompt_tokens": 4294967296,
      "completion_tokens": 0, "total_tokens": 0, "duration_ms": 0}, "invalid value: integer `4294967296`"),
    ({"type": "WorkflowCompleted", "duration_ms": -1}, "invalid value: integer `-1`"),
    ({"type": "WorkflowCompleted", "duration_ms": 2.0}, "invalid type: floating point"),
    ({"type": "WorkflowCompleted", "duration_ms": True}, "invalid type: boolean `true`"),
    ({"type": "WorkflowPaused", "reason": "manual", "pending_count": 0},
     "unknown variant `manual`, expected `Manual` or `InputRequired`"),
    (["StepDispatched", "a"], "struct variant HistoryEventKind::StepDispatched with 2 elements"),
    ({"type": "WorkflowResumed", "junk": object()}, "unsupported type object"),
    (K.workflow_resumed(), "unsupported type HistoryEventKind"),
    ("WorkflowResumed", "internally tagged enum HistoryEventKind"),
])
def test_kind_refusals(kind, part):
    text = kind_failure(kind)
    assert text.startswith("Serialization error: ") and part in text, text


@pytest.mark.parametrize("value, text", [
    ({1: 2}, "invalid type: integer `1`, expected a string key"),
    ({"a": 1, None: 2}, "invalid type: unit value, expected a string"),
    ({"a": [{(1, 2): 3}]}, "invalid type: sequence, expected a string key"),
    ({b"k": 1}, "invalid type: byte array, expected a string key"),
    ({1.5: 1}, "invalid type: floating point `1.5`, expected a string key"),
])
def test_a_key_that_is_not_text_inside_the_input_is_refused_as_the_json_reader_words_it(value, text):
    with pytest.raises(RuntimeError) as made:
        K.workflow_started(value)
    assert str(made.value) == "Serialization error: " + text
    assert kind_failure({"type": "WorkflowStarted", "input": value}) == "Serialization error: " + text


def test_record_level_refusals():
    def failure(data):
        with pytest.raises(RuntimeError) as info:
            WorkflowHistory.from_dict(data)
        return str(info.value)

    assert failure({}) == "Serialization error: missing field `run_id`"
    assert "UUID parsing failed: " in failure({**history_dict(), "run_id": "x"})
    assert "is not an instance of 'Sequence'" in failure({**history_dict(), "events": {}})
    assert "is not an instance of 'Mapping'" in failure(history_dict(WorkflowHistory(ZERO, "w")))
    assert failure(history_dict({"sequence": 0})) == "Serialization error: missing field `timestamp`"
    assert "input is out of range" in failure(history_dict(event_dict({"type": "WorkflowResumed"}, ts="2024-13-01T00:00:00Z")))
    with pytest.raises(TypeError, match="data"):
        WorkflowHistory.from_dict([])
    with pytest.raises(RuntimeError, match="^Serialization error: .*trailing characters"):
        WorkflowHistory.from_json(WorkflowHistory(ZERO, "w").to_json() + " x")


def test_pause_reason_members():
    assert repr(PauseReason.Manual) == "PauseReason.Manual" and int(PauseReason.InputRequired) == 1
    assert PauseReason.Manual == 0 and PauseReason.InputRequired == 1 and PauseReason.Manual != "Manual"
    with pytest.raises(TypeError):
        PauseReason.Manual < PauseReason.InputRequired
    with pytest.raises(TypeError):
        hash(PauseReason.Manual)
    for cls in (drovik.HistoryEvent, drovik.HistoryEventKind, drovik.PauseReason):
        with pytest.raises(TypeError):
            cls()


def test_attribute_forms_of_a_stored_history():
    stamps = ["2025-01-01T00:00:00Z", "2025-01-01T00:00:00.005Z", "2025-01-01T00:00:00.000001Z",
              "2025-01-01T00:00:00.000000001+00:00"]
    h = WorkflowHistory.from_dict({
        "run_id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "workflow_name": "w",
        "events": [{"timestamp": t, "sequence": i, "kind": {"type": "WorkflowResumed"}} for i, t in enumerate(stamps)]})
    assert h.run_id == "6f9619ff-8b86-d011-b42d-00c04fc964ff"
    # The fraction only as long as the value needs (0, 3, 6 or 9 digits); the offset always written out.
    assert [e.timestamp for e in h.events] == [
        "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00.005+00:00", "2025-01-01T00:00:00.000001+00:00",
        "2025-01-01T00:00:00.000000001+00:00"]
    first, again = h.events, h.events
    assert first is not again and first[0] is not again[0] and [e.sequence for e in first] == [0, 1, 2, 3]
    assert first[0].kind.type_name == "WorkflowResumed"
    with pytest.raises(AttributeError):
        first[0].sequence = 5
