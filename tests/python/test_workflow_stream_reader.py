"""The stream reader hands out the events one wake-up takes from the stream, one per iteration.

Each behaviour is checked with the run's engine work on the loop's thread and on the run time's workers (the
`placement` fixture): the end of the stream inside a batch, a reader cancelled with events of its batch unread,
a reader cancelled after its event arrived, a full stream and events written after the reader stopped, and a
reader on another loop than the run's.
"""
import asyncio
import threading
import time

import pytest

from drovik import Event, StopEvent, Workflow, step
from private_helpers import LOAD_HELPERS

HANG_GUARD = 60  # seconds: only a hang reaches it


def body_step(body, plain):
    """A step named talk, plain or a coroutine as `plain` says, that returns body(ctx)."""
    if plain:
        @step
        def talk(ctx, ev):
            return body(ctx)
    else:
        @step
        async def talk(ctx, ev):
            return body(ctx)
    return talk


def writer(count, gate=None, written=None, plain=False):
    """A step that writes `count` events to the stream (then sets `written`, when given), waits for `gate` (when
    given), writes one more event, and stops."""
    if plain:
        @step
        def talk(ctx, ev):
            for i in range(count):
                ctx.write_event_to_stream(Event("note", i=i))
            if gate is not None:
                assert gate.wait(HANG_GUARD)
                ctx.write_event_to_stream(Event("note", i=count))
            return StopEvent(result=count)
    else:
        @step
        async def talk(ctx, ev):
            for i in range(count):
                ctx.write_event_to_stream(Event("note", i=i))
            if written is not None:
                written.set()
            if gate is not None:
                await asyncio.wait_for(gate.wait(), HANG_GUARD)
                ctx.write_event_to_stream(Event("note", i=count))
            return StopEvent(result=count)
    return Workflow("talk", [talk], auto_publish_events=False)


async def read_all(stream):
    return [ev.i async for ev in stream]


@pytest.mark.parametrize("plain", [False, True], ids=["async-def", "def"])
async def test_a_batch_with_the_end_inside_ends_one_iteration(placement, plain):
    handler = await writer(5, plain=plain).run()
    assert (await handler.result()).result == 5  # events and end marker all wait in the stream: one wake-up
    stream = handler.stream_events()
    first = stream.__anext__()
    assert (await first).i == 0 and (await first).i == 0  # awaited again: the same event
    # what __anext__ gives works wherever an awaitable does
    assert [ev.i for ev in await asyncio.gather(stream.__anext__(), stream.__anext__())] == [1, 2]
    assert (await asyncio.wait_for(stream.__anext__(), HANG_GUARD)).i == 3
    assert await asyncio.wait_for(read_all(stream), HANG_GUARD) == [4]
    ended = stream.__anext__()
    for _ in range(2):  # ended for good, however often it is asked
        with pytest.raises(StopAsyncIteration):
            await ended
    assert await asyncio.wait_for(read_all(handler.stream_events()), HANG_GUARD) == []


async def test_iterations_of_two_streams_take_one_burst_in_order(placement):
    # Three iterations wait before anything is written (one through the engine, the others for their turn); one
    # burst then arrives. Between them they get the first three events, each one once (on the run time's workers
    # the order in which waiting iterations take their turn is not the order they were asked in); the rest go out
    # in order, one per iteration, whichever of the handler's two streams asks, and both streams then end.
    gate = asyncio.Event()

    @step
    async def talk(ctx, ev):
        await asyncio.wait_for(gate.wait(), HANG_GUARD)
        for i in range(7):
            ctx.write_event_to_stream(Event("note", i=i))
        return StopEvent(result=7)

    handler = await Workflow("burst", [talk], auto_publish_events=False).run()
    one, two = handler.stream_events(), handler.stream_events()
    waiting = [asyncio.ensure_future(s.__anext__()) for s in (one, two, one)]
    for _ in range(5):
        await asyncio.sleep(0)
    assert not any(w.done() for w in waiting)
    gate.set()
    got = sorted([(await asyncio.wait_for(w, HANG_GUARD)).i for w in waiting])
    got += [(await asyncio.wait_for(s.__anext__(), HANG_GUARD)).i for s in (two, one, one, two)]
    assert got == list(range(7))
    assert (await handler.result()).result == 7
    for s in (one, two):
        assert await asyncio.wait_for(read_all(s), HANG_GUARD) == []


async def test_a_reader_cancelled_mid_batch_leaves_the_rest_to_the_next(placement):
    gate, written = asyncio.Event(), asyncio.Event()
    handler = await writer(10, gate, written).run()
    await asyncio.wait_for(written.wait(), HANG_GUARD)  # the first wake-up takes all ten
    took, parked = [], asyncio.Event()

    async def take_three():
        async for ev in handler.stream_events():
            took.append(ev.i)
            if len(took) == 3:
                parked.set()
                await asyncio.Event().wait()  # cancelled here, with the batch's other events unread

    reader = asyncio.ensure_future(take_three())
    await asyncio.wait_for(parked.wait(), HANG_GUARD)
    reader.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reader
    gate.set()
    rest = await asyncio.wait_for(read_all(handler.stream_events()), HANG_GUARD)
    assert took + rest == list(range(11))
    assert (await handler.result()).result == 10


async def test_a_reader_cancelled_after_its_event_arrived_leaves_it_to_the_next():
    # The event reaches the waiting iteration while the loop is busy; the reader is cancelled before the loop
    # hands it over. The next iteration gets it.
    gate = threading.Event()
    handler = await writer(3, gate, plain=True).run()
    stream = handler.stream_events()
    first = await asyncio.wait_for(stream.__anext__(), HANG_GUARD)
    assert [first.i] + [(await stream.__anext__()).i for _ in range(2)] == [0, 1, 2]
    waiting = asyncio.ensure_future(stream.__anext__())
    for _ in range(5):
        await asyncio.sleep(0)
    gate.set()
    time.sleep(0.3)  # the last event arrives meanwhile; the loop cannot hand it over yet
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    assert await asyncio.wait_for(read_all(stream), HANG_GUARD) == [3]
    assert (await handler.result()).result == 3


async def test_events_written_after_the_reader_stopped_do_not_hold_the_run(placement):
    gate, written = asyncio.Event(), asyncio.Event()

    @step
    async def talk(ctx, ev):
        for i in range(3):
            ctx.write_event_to_stream(Event("note", i=i))
        written.set()
        await asyncio.wait_for(gate.wait(), HANG_GUARD)
        for i in range(3, 303):  # nobody reads now: more than the stream keeps
            ctx.write_event_to_stream(Event("note", i=i))
        return StopEvent(result="done")

    handler = await Workflow("talk", [talk], auto_publish_events=False).run()
    await asyncio.wait_for(written.wait(), HANG_GUARD)  # the first wake-up takes all three
    async for ev in handler.stream_events():
        if ev.i == 1:
            break  # one event of the batch is left unread
    gate.set()
    assert (await asyncio.wait_for(handler.result(), HANG_GUARD)).result == "done"
    late = await asyncio.wait_for(read_all(handler.stream_events()), HANG_GUARD)
    # in order, none read twice, the newest kept
    assert late == sorted(set(late)) and late[0] >= 2 and late[-1] == 302 and len(late) > 200
    if placement:  # the writes reach the stream at once: the event left in the batch is read first
        assert late[0] == 2 and late[1:] == list(range(303 - len(late) + 1, 303))


async def test_a_reader_on_another_loop_than_the_runs(placement):
    owner = asyncio.new_event_loop()
    runner = threading.Thread(target=owner.run_forever, daemon=True)
    runner.start()
    try:
        async def start():
            return await writer(50).run()

        handler = asyncio.run_coroutine_threadsafe(start(), owner).result(HANG_GUARD)
        assert await asyncio.wait_for(read_all(handler.stream_events()), HANG_GUARD) == list(range(50))
        assert (await asyncio.wait_for(handler.result(), HANG_GUARD)).result == 50
    finally:
        owner.call_soon_threadsafe(owner.stop)
        runner.join(HANG_GUARD)
        owner.close()


REQUEST = "drovik::InputRequestEvent"


@step(accepts=["drovik::InputResponseEvent"])
def answered(ctx, ev):
    return StopEvent(result=ev.response)


@pytest.mark.parametrize("plain", [False, True], ids=["async-def", "def"])
async def test_events_written_while_no_iteration_waits_are_taken_by_the_next_one(placement, plain):
    """Bursts written while the reader is busy elsewhere (nothing of an earlier wake-up left, no iteration
    waiting) are taken by the next iteration from the stream as they stand, in order; an input request among them
    is recorded before the reader sees it, so that an answer given at once finds it pending; and the end of a run
    that ended meanwhile ends the iteration after its last event."""
    gates = [threading.Event() if plain else asyncio.Event() for _ in range(2)]
    written = [threading.Event() for _ in range(2)]

    def burst(ctx, first, last, request=False):
        for i in range(first, last):
            ctx.write_event_to_stream(Event("note", i=i))
            if request and i == first + 1:
                ctx.write_event_to_stream(Event(REQUEST, request_id="r1", prompt="?"))

    if plain:
        @step
        def talk(ctx, ev):
            burst(ctx, 0, 3)
            written[0].set()
            assert gates[0].wait(HANG_GUARD)
            burst(ctx, 3, 6, request=True)
            written[1].set()
            assert gates[1].wait(HANG_GUARD)
            return Event(REQUEST, request_id="r1", prompt="?")
    else:
        @step
        async def talk(ctx, ev):
            burst(ctx, 0, 3)
            written[0].set()
            await asyncio.wait_for(gates[0].wait(), HANG_GUARD)
            burst(ctx, 3, 6, request=True)
            written[1].set()
            await asyncio.wait_for(gates[1].wait(), HANG_GUARD)
            return Event(REQUEST, request_id="r1", prompt="?")

    async def until(flag):
        for _ in range(HANG_GUARD * 200):
            if flag.is_set():
                return
            await asyncio.sleep(0.005)
        raise AssertionError("the step never got there")

    handler = await Workflow("bursts", [talk, answered], auto_publish_events=False).run()
    stream = handler.stream_events()
    await until(written[0])
    seen = [(await asyncio.wait_for(stream.__anext__(), HANG_GUARD)).i for _ in range(3)]
    gates[0].set()
    await until(written[1])
    for _ in range(4):
        ev = await asyncio.wait_for(stream.__anext__(), HANG_GUARD)
        if ev.event_type == REQUEST:
            seen.append(ev.request_id)
            await handler.respond_to_input(ev.request_id, "early")  # before the step returns the request
        else:
            seen.append(ev.i)
    gates[1].set()
    assert (await asyncio.wait_for(handler.result(), HANG_GUARD)).result == "early"
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(stream.__anext__(), HANG_GUARD)
    assert seen == [0, 1, 2, 3, 4, "r1", 5]
    assert await asyncio.wait_for(read_all(handler.stream_events()), HANG_GUARD) == []


@pytest.mark.parametrize("ending", ["suspends", "raises", "returns-behind", "raises-behind"])
async def test_a_waiting_reader_is_woken_however_the_writing_step_goes_on(placement, ending):
    """A reader waits before the step writes. What the write starts for it is taken up wherever the step's turn of
    the loop ends: the step suspends until the reader has the event (it is handed over meanwhile), raises, or
    returns or raises while other callbacks of the loop are ready. A wake-up left out shows as a timeout."""
    saw_first = asyncio.Event()

    @step
    async def talk(ctx, ev):
        ctx.write_event_to_stream(Event("note", i=0))
        if ending == "suspends":
            await asyncio.wait_for(saw_first.wait(), HANG_GUARD)
            ctx.write_event_to_stream(Event("note", i=1))
        elif ending.endswith("behind"):
            asyncio.get_running_loop().call_soon(lambda: None)
        if ending.startswith("raises"):
            raise ValueError("boom")
        return StopEvent(result=ending)

    handler = await Workflow("wake", [talk], auto_publish_events=False).run()
    stream = handler.stream_events()
    first = stream.__anext__()  # before the step has run: this iteration waits
    seen = [(await asyncio.wait_for(first, HANG_GUARD)).i]
    saw_first.set()
    seen += await asyncio.wait_for(read_all(stream), HANG_GUARD)
    assert seen == ([0, 1] if ending == "suspends" else [0])
    if ending.startswith("raises"):
        with pytest.raises(RuntimeError, match="step .talk. failed: ValueError: boom"):
            await asyncio.wait_for(handler.result(), HANG_GUARD)
    else:
        assert (await asyncio.wait_for(handler.result(), HANG_GUARD)).result == ending


@pytest.mark.parametrize("loop_thread", [True, False], ids=["loop-thread", "run-time"])
def test_a_full_stream_while_a_batch_is_held_is_reported_once(python_child, loop_thread):
    # The reader holds a batch of events it has not handed out while 300 more are written: the stream keeps the
    # 256 most recent, the batch stays whole, and the gap is reported once with its size.
    code = LOAD_HELPERS + f"""
import asyncio
from drovik import Event, StopEvent, Workflow, step
helpers.set_loop_engine({loop_thread})

async def main():
    go, ten, written = asyncio.Event(), asyncio.Event(), asyncio.Event()

    @step
    async def bursts(ctx, ev):
        for n in range(10):
            ctx.write_event_to_stream(Event("tick", n=n))
        ten.set()
        await go.wait()
        for n in range(10, 310):
            ctx.write_event_to_stream(Event("tick", n=n))
        written.set()
        return StopEvent(result="done")

    handler = await Workflow("w", [bursts], auto_publish_events=False).run()
    await ten.wait()
    seen = []
    async for ev in handler.stream_events():
        seen.append(ev.n)
        if ev.n == 0:
            go.set()
            await written.wait()
    print(" ".join(map(str, seen)))
    print((await handler.result()).result)

asyncio.run(main())
"""
    proc = python_child(code, env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    lines = proc.stdout.splitlines()
    assert lines[1:] == ["done"], proc.stdout + proc.stderr
    seen = [int(n) for n in lines[0].split()]
    warnings = [line for line in proc.stderr.splitlines() if "drovik::stream" in line]
    lost = [int(line.split("lost=")[1].split()[0]) for line in warnings]
    assert all(f"{n} events were lost" in line for n, line in zip(lost, warnings)), proc.stderr
    # every event is either read, in order, or counted as lost; the newest ones are read
    assert seen == sorted(set(seen)) and seen[0] == 0 and seen[-1] == 309 and len(seen) + sum(lost) == 310
    if loop_thread:  # the writes reach the stream at once: the one wake-up took all ten, one gap
        assert seen == [*range(10), *range(54, 310)] and lost == [44]
    else:  # the writes may still reach the stream while the reader reads again: more than one gap is possible
        assert lost


@pytest.mark.parametrize("plain", [False, True], ids=["async-def", "def"])
async def test_live_values_in_streamed_and_final_events_resolve_for_the_reader(placement, plain):
    """Events carrying a value without a JSON form (kept in the run's registry) and events of plain data side by
    side: the reader gets the very object back from the stream and from the result, and `async for` over the
    stream ends at the stream's end."""
    live = object()

    def body(ctx):
        ev = Event("note", obj=live, i=0)
        assert ev.obj is live  # read back inside the step
        ctx.write_event_to_stream(ev)
        ctx.write_event_to_stream(Event("note", i=1))
        return StopEvent(result={"obj": live})

    talk = body_step(body, plain)

    handler = await Workflow("live", [talk], auto_publish_events=False).run()
    seen = [ev async for ev in handler.stream_events() if ev.event_type == "note"]
    assert [ev.i for ev in seen] == [0, 1]
    assert seen[0].obj is live and seen[0].to_dict()["obj"] is live
    assert (await handler.result()).result["obj"] is live


@pytest.mark.parametrize("plain", [False, True], ids=["async-def", "def"])
async def test_a_written_event_and_its_read_copies_stay_apart(placement, plain):
    """The stream hands on an event's data without copying it: the writer's event, every event read back and
    their types stay each their own, with interleaved type names read in any order."""
    def body(ctx):
        ev = Event("first", payload={"list": [1, 2], "text": "t"})
        ctx.write_event_to_stream(ev)
        ev.event_type = "second"  # after the write: the written event keeps its type
        ctx.write_event_to_stream(ev)
        ctx.write_event_to_stream(Event("third", n=3))
        assert ev.event_type == "second" and ev.payload == {"list": [1, 2], "text": "t"}
        return StopEvent(result=ev.to_dict())

    talk = body_step(body, plain)

    handler = await Workflow("apart", [talk], auto_publish_events=False).run()
    seen = [ev async for ev in handler.stream_events()]
    assert [ev.event_type for ev in seen] == ["first", "second", "third"]
    seen[0].event_type = "renamed"
    assert [ev.event_type for ev in reversed(seen)] == ["third", "second", "renamed"]
    seen[0].payload["list"].append(3)  # a read value is a fresh object: the event's data stays as it was
    assert seen[0].payload == seen[1].payload == {"list": [1, 2], "text": "t"}
    assert seen[2].to_dict() == {"n": 3}
    assert (await handler.result()).result == {"payload": {"list": [1, 2], "text": "t"}}


class Tick(Event):
    pass


@pytest.mark.parametrize("plain", [False, True], ids=["async-def", "def"])
async def test_events_written_as_they_are_made_read_as_the_engine_shows_them(placement, plain):
    """Events written straight from their making (no other reference to them) read as events made from the
    engine's: the built-in type names with their data reshaped, a subclass's event as a plain Event, a live
    value resolved through the run; an event the writer kept and changed afterwards reads as it was written."""
    live = object()
    kept = []

    def body(ctx):
        ctx.write_event_to_stream(Event("note", i=0))
        ctx.write_event_to_stream(Event("drovik::StopEvent", result=5, extra=1))
        ctx.write_event_to_stream(Event("drovik::StartEvent", data={"a": 1}, extra=1))
        ctx.write_event_to_stream(Tick(i=3))
        ctx.write_event_to_stream(Event("note", obj=live))
        ev = Event("note", i=5)
        ctx.write_event_to_stream(ev)
        ev.event_type = "renamed"
        kept.append(ev)
        ctx.write_event_to_stream(Event(i=6))
        return StopEvent(result=0)

    handler = await Workflow("made", [body_step(body, plain)], auto_publish_events=False).run()
    seen = [ev async for ev in handler.stream_events()]
    assert [(type(ev), ev.event_type) for ev in seen] == [
        (Event, "note"), (Event, "drovik::StopEvent"), (Event, "drovik::StartEvent"), (Event, "Tick"),
        (Event, "note"), (Event, "note"), (Event, "")]
    assert [ev.to_dict() for ev in seen[:4]] == [{"i": 0}, {"result": 5}, {"a": 1}, {"i": 3}]
    assert seen[4].obj is live and seen[4].to_dict() == {"obj": live}
    assert seen[5] is not kept[0] and seen[5].i == 5 and kept[0].event_type == "renamed"
    assert repr(seen[6]) == "Event('', {\"i\":6})"
    assert (await handler.result()).result == 0


@pytest.mark.parametrize("plain", [False, True], ids=["async-def", "def"])
async def test_a_long_burst_of_mixed_events_reads_back_whole_and_in_order(placement, plain):
    """A burst of events of every kind the writer hands over (written straight from their making, kept by the
    writer, written twice, without data, with nested data, under a built-in name) reads back whole and in
    order: the reader, which works through the burst ahead of the event it hands out, gives each event its own
    contents whatever its neighbours are, and never the writer's own objects."""
    kept = []
    expected = []

    def body(ctx):
        for i in range(60):
            kind = i % 5
            if kind == 0:
                ctx.write_event_to_stream(Event("tick", i=i))
                expected.append(("tick", {"i": i}))
            elif kind == 1:
                ev = Event("kept", i=i, nested={"deep": [i, {"x": str(i)}]})
                kept.append(ev)
                ctx.write_event_to_stream(ev)
                expected.append(("kept", {"i": i, "nested": {"deep": [i, {"x": str(i)}]}}))
            elif kind == 2:
                ev = Event("twice", i=i, f=i / 4)
                ctx.write_event_to_stream(ev)
                ctx.write_event_to_stream(ev)
                expected.extend([("twice", {"i": i, "f": i / 4})] * 2)
            elif kind == 3:
                ctx.write_event_to_stream(Event("empty"))
                expected.append(("empty", {}))
            else:
                ctx.write_event_to_stream(Event("drovik::StopEvent", result=i))
                expected.append(("drovik::StopEvent", {"result": i}))
        return StopEvent(result=len(kept))

    handler = await Workflow("burst", [body_step(body, plain)], auto_publish_events=False).run()
    seen = [ev async for ev in handler.stream_events()]
    assert [(ev.event_type, ev.to_dict()) for ev in seen] == expected
    assert all(type(ev) is Event for ev in seen)
    assert not {id(ev) for ev in seen} & {id(ev) for ev in kept}
    assert (await handler.result()).result == 12


@pytest.mark.parametrize("plain", [False, True], ids=["async-def", "def"])
async def test_every_call_shape_of_the_event_methods_is_served_or_refused_as_declared(plain):
    """A step's usual call (one Event by position) and every other shape of the call: by keyword it is served
    alike, and the wrong shapes are refused with the method's own texts; only the served events are delivered,
    in the order written."""
    def body(ctx):
        refused = []
        calls = [
            lambda: ctx.write_event_to_stream(Event("a", n=1)),
            lambda: ctx.write_event_to_stream(event=Event("b", n=2)),
            lambda: ctx.write_event_to_stream(),
            lambda: ctx.write_event_to_stream(Event("x"), Event("y")),
            lambda: ctx.write_event_to_stream(ev=Event("x")),
            lambda: ctx.write_event_to_stream({"event_type": "x"}),
            lambda: ctx.send_event(),
            lambda: ctx.send_event(*[Event("x")] * 9),
            lambda: ctx.write_event_to_stream(Event("c", n=3)),
        ]
        for call in calls:
            try:
                assert call() is None
            except TypeError as e:
                refused.append(str(e))
        return StopEvent(result=refused)

    talk = body_step(body, plain)

    handler = await Workflow("shapes", [talk], auto_publish_events=False).run()
    seen = [(ev.event_type, ev.to_dict()) async for ev in handler.stream_events()]
    assert seen == [("a", {"n": 1}), ("b", {"n": 2}), ("c", {"n": 3})]
    assert (await handler.result()).result == [
        "Context.write_event_to_stream() missing 1 required positional argument: 'event'",
        "Context.write_event_to_stream() takes 1 positional argument but 2 were given",
        "Context.write_event_to_stream() got an unexpected keyword argument 'ev'",
        "'event' must be an Event, not 'dict'",
        "Context.send_event() missing 1 required positional argument: 'event'",
        "Context.send_event() takes 1 positional argument but 9 were given",
    ]
