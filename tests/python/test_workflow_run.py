"""Python workflows end to end: the step decorator, running a Workflow, its handler's result and the context."""
import asyncio
import collections
import math
import json
import contextvars
import gc
import inspect
import os
import threading
import time
import warnings
import weakref

import pytest

import drovik
from drovik import Context, Event, StartEvent, StopEvent, Workflow, WorkflowResult, step
from private_helpers import helpers


async def run(steps, **kwargs):
    handler = await Workflow("w", steps).run(**kwargs)
    return await handler.result()


# ---- the decorator and the wrapper ----------------------------------------------------------------------


class Custom(Event):
    pass


def inferred(fn):
    return step(fn).accepts


def test_accepts_inferred_from_the_event_annotation():
    def by_ev(ctx, ev: Custom): ...
    def by_event(ctx, event: Custom): ...
    def ev_wins(ctx, ev: StopEvent, event: Custom): ...
    def start(ctx, ev: StartEvent): ...
    def base(ctx, ev: Event): ...
    def not_event(ctx, ev: int): ...
    def union(ctx, ev: Custom | None): ...
    def unresolvable(ctx, ev: "Missing"): ...  # noqa: F821
    def none(ctx, ev): ...

    assert inferred(by_ev) == ["Custom"]
    assert inferred(by_event) == ["Custom"]
    assert inferred(ev_wins) == ["drovik::StopEvent"]
    for fn in (start, base, not_event, union, unresolvable, none):
        assert inferred(fn) == ["drovik::StartEvent"], fn.__name__


def test_decorator_forms_and_wrapper_attributes():
    async def a(ctx, ev: Custom): ...

    w = step(accepts=["x", 'q"t'], emits=["y"], max_concurrency=2)(a)
    assert (w.name, w.accepts, w.emits, w.max_concurrency) == ("a", ["x", 'q"t'], ["y"], 2)
    assert repr(w) == "_StepWrapper(name='a', accepts=[\"x\", \"q\\\"t\"], emits=[\"y\"])"
    bare = step(a)
    assert (bare.accepts, bare.emits, bare.max_concurrency) == (["Custom"], [], 0)
    assert repr(bare) == "_StepWrapper(name='a', accepts=[\"Custom\"], emits=[])"

    # each call of the returned decorator builds its own wrapper
    deco = step(accepts=["x"])
    w1, w2 = deco(a), deco(a)
    w1.accepts = ["changed"]
    assert w2.accepts == ["x"]
    # it takes the function as its first positional argument and ignores whatever else it is given
    w3 = deco(a, "extra", stacklevel=2)
    assert (w3.name, w3.accepts) == ("a", ["x"])
    with pytest.raises(IndexError):
        deco()

    w.emits = []
    w.max_concurrency = 0
    assert (w.emits, w.max_concurrency) == ([], 0)
    with pytest.raises(AttributeError):
        w.name = "other"
    with pytest.raises(AttributeError):
        del w.accepts


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"accepts": "x"}, TypeError),
        ({"accepts": [1]}, TypeError),
        ({"emits": "y"}, TypeError),
        ({"max_concurrency": -1}, OverflowError),
        ({"max_concurrency": "2"}, TypeError),
    ],
)
def test_bad_decorator_arguments(kwargs, exc):
    with pytest.raises(exc):
        step(lambda ctx, ev: None, **kwargs)


def test_wrapper_setters_check_types_and_the_wrapper_is_callable():
    w = step(lambda ctx, ev: (ctx, ev))
    with pytest.raises(TypeError):
        w.accepts = "x"
    with pytest.raises(OverflowError):
        w.max_concurrency = -3
    assert w(1, 2) == (1, 2)
    with pytest.raises(TypeError):
        type(w)()


# ---- runs -----------------------------------------------------------------------------------------------


async def test_plain_and_coroutine_steps_chain_to_a_result():
    seen = {}

    @step
    def begin(ctx, ev):
        seen["plain_thread"] = threading.current_thread() is not threading.main_thread()
        ctx.set("doubled", ev.n * 2)
        return Event("mid", n=ev.n + 1)

    @step(accepts=["mid"])
    async def finish(ctx, ev):
        seen["async_thread"] = threading.current_thread() is threading.main_thread()
        await asyncio.sleep(0)
        return StopEvent(result={"doubled": ctx.get("doubled"), "n": ev.n})

    result = await run([begin, finish], n=3)
    assert isinstance(result, WorkflowResult)
    assert result.result == {"doubled": 6, "n": 4}
    assert result.event_type == "drovik::StopEvent"
    assert result.cost_total_usd == 0.0
    # plain steps run off the loop's thread, coroutine steps on it
    assert seen == {"plain_thread": True, "async_thread": True}


async def test_list_output_fans_out_and_none_emits_nothing():
    @step
    def fan(ctx, ev):
        return [Event("part", i=i) for i in range(3)]

    # parts run side by side and may finish in any order: the one that finds every write done goes on
    @step(accepts=["part"])
    def part(ctx, ev):
        ctx.set(f"p{ev.i}", True)
        if not all(ctx.get(f"p{i}") for i in range(3)):
            return None
        return Event("done")

    @step(accepts=["done"])
    def done(ctx, ev):
        # The three invocations of `part` run at once: "done" may come before the other two have set
        # their keys, so wait for them (bounded; a part that never ran leaves its key unset).
        for _ in range(500):
            if ctx.get("p0") and ctx.get("p1"):
                break
            time.sleep(0.01)
        return StopEvent(result=[ctx.get("p0"), ctx.get("p1"), ctx.get("p2")])

    assert (await run([fan, part, done])).result == [True, True, True]


async def test_coroutine_step_runs_in_the_callers_context():
    var = contextvars.ContextVar("wf_test_var", default="unset")
    var.set("caller")

    @step
    async def read(ctx, ev):
        return StopEvent(result=var.get())

    assert (await run([read])).result == "caller"


class Boom(Exception):
    def __str__(self):
        return "bad thing"


class Unprintable(Exception):
    def __str__(self):
        raise ValueError


def raising_plain(ctx, ev):
    raise Boom()


async def raising_async(ctx, ev):
    await asyncio.sleep(0)
    raise KeyError("k")


def returns_tuple(ctx, ev):
    return (StopEvent(result=1),)


def returns_none_in_list(ctx, ev):
    return [StopEvent(result=1), None]


def returns_coroutine(ctx, ev):
    return raising_async(ctx, ev)


def unprintable(ctx, ev):
    raise Unprintable()


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize(
    "fn, message",
    [
        (raising_plain, "Boom: bad thing"),
        (raising_async, "KeyError: 'k'"),
        (unprintable, "Unprintable: <exception str() failed>"),
        (returns_tuple, "step must return an Event, list of Events, or None: "
                        "'tuple' object is not an instance of 'Event'"),
        (returns_none_in_list, "step must return an Event, list of Events, or None: "
                               "'None' is not an instance of 'Event'"),
        (returns_coroutine, "step must return an Event, list of Events, or None: "
                            "'coroutine' object is not an instance of 'Event'"),
    ],
)
async def test_step_failures_end_the_run(fn, message):
    with pytest.raises(RuntimeError) as info:
        await run([step(fn)])
    text = str(info.value)
    assert text.startswith("Workflow error: ")
    assert fn.__name__ in text
    assert message in text


async def test_run_checks_at_call_time():
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        Workflow("empty", []).run()
    wf = Workflow("w", [step(lambda ctx, ev: StopEvent(result=None))])
    with pytest.raises(TypeError):
        wf.run(1)
    with pytest.raises(TypeError):
        wf.run(x=object())
    with pytest.raises(ValueError, match="negative"):
        Workflow("w", wf_steps(), timeout=-1.0).run()


def wf_steps():
    return [step(lambda ctx, ev: StopEvent(result=None))]


def test_workflow_constructor():
    assert repr(Workflow("w", wf_steps(), timeout=5, auto_publish_events=False)) == "Workflow(...)"
    assert repr(Workflow("w", tuple(wf_steps()), session_pause_policy=drovik.SessionPausePolicy.WarnDrop)) == \
        "Workflow(...)"
    for bad in ("steps", [object()], 5):
        with pytest.raises(TypeError):
            Workflow("w", bad)
    with pytest.raises(TypeError):
        Workflow("w", wf_steps(), timeout="soon")


def test_run_without_a_running_loop_is_refused():
    with pytest.raises(RuntimeError):
        Workflow("w", wf_steps()).run()


async def test_wrapper_changes_reach_later_runs_and_runs_are_independent():
    @step
    def first(ctx, ev):
        return StopEvent(result=ev.tag)

    wf = Workflow("w", [first])
    h1, h2 = await wf.run(tag=1), await wf.run(tag=2)
    assert [(await h1.result()).result, (await h2.result()).result] == [1, 2]
    first.accepts = ["never"]
    with pytest.raises(RuntimeError):
        await (await wf.run()).result()


async def test_runs_of_one_workflow_at_once_keep_their_callers_context_and_state():
    var = contextvars.ContextVar("wf_shared_var", default="unset")
    gate = asyncio.Event()

    @step
    async def first(ctx, ev):
        ctx.set("tag", ev.tag)
        return Event("mid")

    @step(accepts=["mid"])
    async def second(ctx, ev):
        await gate.wait()
        return StopEvent(result=(var.get(), ctx.get("tag")))

    wf = Workflow("w", [first, second])

    async def one(tag):
        var.set(f"caller {tag}")
        return (await (await wf.run(tag=tag)).result()).result

    runs = [asyncio.ensure_future(one(tag)) for tag in range(3)]
    await asyncio.sleep(0.05)
    gate.set()
    assert await asyncio.gather(*runs) == [[f"caller {tag}", tag] for tag in range(3)]


# A step sees the context variables of the code that started its run, and what it sets there stays with its call:
# a plain step's setting no longer stays in its worker thread for the plain steps of later runs to read.
@pytest.mark.parametrize("plain", [True, False], ids=["plain", "coroutine"])
async def test_a_step_sees_its_callers_context_variables_and_leaves_none_behind(plain):
    var = contextvars.ContextVar("step_caller_var", default="unset")

    def body(ctx, ev):
        seen = var.get()
        var.set("set by a step")
        return StopEvent(result=seen)

    async def coroutine_body(ctx, ev):
        return body(ctx, ev)

    wf = Workflow("w", [step(body) if plain else step(coroutine_body)])

    async def one(tag):
        var.set(f"caller {tag}")
        return (await (await wf.run()).result()).result

    assert [await one(tag) for tag in range(30)] == [f"caller {tag}" for tag in range(30)]
    assert await asyncio.gather(*[one(tag) for tag in range(30)]) == [f"caller {tag}" for tag in range(30)]
    assert var.get() == "caller 29"


def test_one_workflow_runs_on_two_loops_at_once():
    started = threading.Barrier(2, timeout=10)

    @step
    async def where(ctx, ev):
        await asyncio.get_running_loop().run_in_executor(None, started.wait)
        return StopEvent(result=(threading.get_ident(), id(asyncio.get_running_loop())))

    wf = Workflow("w", [where])
    seen = {}

    def thread_main():
        async def main():
            return (await (await wf.run()).result()).result, id(asyncio.get_running_loop())
        seen[threading.get_ident()] = asyncio.run(main())

    threads = [threading.Thread(target=thread_main) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert len(seen) == 2
    for ident, ((step_thread, step_loop), loop) in seen.items():
        assert (step_thread, step_loop) == (ident, loop)


@pytest.mark.parametrize("coroutine", [True, False])
async def test_a_concurrency_limit_changed_between_runs_holds_for_each_later_run(coroutine):
    # Each call waits (bounded) until as many calls as the limit allows are in at once, then a little longer, so
    # a call that the limit should hold back would overlap them.
    active = {"now": 0, "most": 0, "target": 0}
    lock = threading.Lock()

    def enter():
        with lock:
            active["now"] += 1
            active["most"] = max(active["most"], active["now"])

    def leave():
        with lock:
            active["now"] -= 1

    def full():
        return active["most"] >= active["target"]

    @step
    def fan(ctx, ev):
        return [Event("item", i=i) for i in range(3)]

    if coroutine:
        @step(accepts=["item"])
        async def work(ctx, ev):
            enter()
            for _ in range(500):
                if full():
                    break
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.02)
            leave()
            return Event("done")
    else:
        @step(accepts=["item"])
        def work(ctx, ev):
            enter()
            for _ in range(500):
                if full():
                    break
                time.sleep(0.01)
            time.sleep(0.02)
            leave()
            return Event("done")

    # Plain calls of `collect` may run at once: the count is taken under the lock.
    @step(accepts=["done"])
    def collect(ctx, ev):
        with lock:
            active["done"] += 1
            n = active["done"]
        return StopEvent(result=n) if n == 3 else None

    wf = Workflow("w", [fan, work, collect])
    for limit in [0, 1, 0, 2]:
        work.max_concurrency = limit
        active.update(most=0, target=limit or 3, done=0)
        assert (await (await wf.run()).result()).result == 3
        assert active["most"] == (limit or 3), limit


async def test_result_is_consumed_once():
    handler = await Workflow("w", wf_steps()).run()
    await handler.result()
    with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
        await handler.result()


async def test_concurrency_limit_is_kept():
    state = {"now": 0, "peak": 0}

    @step
    def fan(ctx, ev):
        return [Event("job", i=i) for i in range(6)]

    @step(accepts=["job"], max_concurrency=2)
    async def job(ctx, ev):
        state["now"] += 1
        state["peak"] = max(state["peak"], state["now"])
        await asyncio.sleep(0.01)
        state["now"] -= 1
        ctx.set(f"j{ev.i}", 1)
        if all(ctx.get(f"j{i}") for i in range(6)):
            return StopEvent(result="ok")
        return None

    assert (await run([fan, job])).result == "ok"
    assert state["peak"] <= 2


async def never_started(ctx, ev):
    return StopEvent(result="ran")


def coroutine_exists(fn):
    return any(inspect.iscoroutine(o) and o.cr_code is fn.__code__ for o in gc.get_objects())


async def start_run(workflow):
    return await workflow.run()


async def abort_run(handler):
    await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await handler.result()


async def routed_past_first(handler):
    snap = json.loads(await handler.snapshot())
    return "first" in snap["context_state"] and not snap["pending_events"]


def test_a_coroutine_step_dropped_before_its_task_starts_is_never_made():
    # The run's coroutine steps go to `owner`, which is idle while the step is started and the run is aborted from
    # another loop: the queued start then finds the step cancelled and makes nothing.
    release = threading.Event()

    @step
    def first(ctx, ev):
        release.wait(30)
        ctx.set("first", True)
        return Event("go")

    owner = asyncio.new_event_loop()
    try:
        handler = owner.run_until_complete(start_run(Workflow("w", [first, step(accepts=["go"])(never_started)])))
        release.set()
        for _ in range(2000):
            if asyncio.run(routed_past_first(handler)):
                break
            time.sleep(0.005)
        else:
            raise AssertionError("the run never routed the first step's event")
        assert not coroutine_exists(never_started)
        asyncio.run(abort_run(handler))
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            owner.run_until_complete(asyncio.sleep(0))
            gc.collect()
        assert [str(w.message) for w in seen if w.category is RuntimeWarning] == []
        assert not coroutine_exists(never_started)
    finally:
        owner.close()


def test_a_coroutine_step_of_a_closed_loop_fails_the_run():
    # The loop that started the run has closed before its coroutine step starts: the step fails at once instead
    # of waiting for a loop that never runs again.
    release = threading.Event()

    @step
    def first(ctx, ev):
        release.wait(30)
        return Event("go")

    owner = asyncio.new_event_loop()
    handler = owner.run_until_complete(start_run(Workflow("w", [first, step(accepts=["go"])(never_started)])))
    owner.close()
    release.set()

    async def outcome():
        with pytest.raises(RuntimeError, match="the event loop is closed"):
            await asyncio.wait_for(handler.result(), 30)

    asyncio.run(outcome())


WAITS_NOBODY_ELSE_HOLDS = {
    "future": lambda: asyncio.Future(),
    "event": lambda: asyncio.Event().wait(),
    "queue": lambda: asyncio.Queue().get(),
}


@pytest.mark.parametrize("waits", WAITS_NOBODY_ELSE_HOLDS)
async def test_a_coroutine_step_waiting_on_what_only_it_holds_lives_until_its_run_ends(waits):
    # What the step awaits is reachable from its own task alone, so the loop does not keep that task: the run's
    # call does, and a collection meanwhile neither ends the step nor reports its task destroyed.
    seen, started = [], asyncio.Event()
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda lp, context: reported.append(context["message"]))

    @step
    async def hold(ctx, ev):
        started.set()
        try:
            await WAITS_NOBODY_ELSE_HOLDS[waits]()
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise
        finally:
            seen.append("left")
        return StopEvent(result=None)

    try:
        handler = await Workflow("w", [hold]).run()
        await started.wait()
        for _ in range(3):
            gc.collect()
            await asyncio.sleep(0)
        assert seen == []
        await handler.abort()
        with pytest.raises(RuntimeError, match="aborted"):
            await asyncio.wait_for(handler.result(), 30)
        for _ in range(50):
            if seen:
                break
            await asyncio.sleep(0.01)
        assert seen == ["cancelled", "left"] and reported == []
    finally:
        loop.set_exception_handler(None)


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors: engine work reaches it through call_soon_threadsafe only."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


LOOP_KINDS = [pytest.param(asyncio.new_event_loop, id="watches-descriptors"), pytest.param(NoReaderLoop, id="no-readers")]


@pytest.mark.parametrize("make_loop", LOOP_KINDS)
def test_coroutine_and_plain_steps_run_on_either_kind_of_loop(make_loop):
    @step
    async def first(ctx, ev):
        await asyncio.sleep(0)
        return Event("mid", n=1)

    @step(accepts=["mid"])
    def middle(ctx, ev):
        return Event("last", n=ev.n + 1)

    @step(accepts=["last"])
    async def last(ctx, ev):
        return StopEvent(result=ev.n + 1)

    loop = make_loop()
    try:
        for _ in range(3):  # later runs find the loop's wake-up in place
            assert loop.run_until_complete(run([first, middle, last])).result == 3
    finally:
        loop.close()


class MakingLoop(asyncio.SelectorEventLoop):
    """A loop whose class makes its tasks and futures itself, counting them."""

    def __init__(self):
        super().__init__()
        self.made = collections.Counter()

    def create_task(self, coro, **kwargs):
        self.made["task"] += 1
        return super().create_task(coro, **kwargs)

    def create_future(self):
        self.made["future"] += 1
        return super().create_future()


def loop_with_task_factory():
    loop = asyncio.new_event_loop()
    loop.made = collections.Counter()

    def factory(owner, coro, **kwargs):
        loop.made["task"] += 1
        return asyncio.Task(coro, loop=owner, **kwargs)

    loop.set_task_factory(factory)
    return loop


def loop_with_methods_of_its_own():
    """A plain loop whose instance replaces the methods of its class."""
    loop = asyncio.new_event_loop()
    loop.made = collections.Counter()
    create_task, create_future = loop.create_task, loop.create_future

    def task(coro, **kwargs):
        loop.made["task"] += 1
        return create_task(coro, **kwargs)

    def future():
        loop.made["future"] += 1
        return create_future()

    loop.create_task, loop.create_future = task, future
    return loop


@pytest.mark.parametrize(
    "make_loop, asks_for_futures",
    [
        pytest.param(MakingLoop, True, id="subclass"),
        pytest.param(loop_with_task_factory, False, id="task-factory"),
        pytest.param(loop_with_methods_of_its_own, True, id="instance-methods"),
    ],
)
def test_a_loop_that_makes_its_own_tasks_is_asked_for_them(make_loop, asks_for_futures):
    seen = contextvars.ContextVar("seen")

    @step
    async def first(ctx, ev):
        return Event("next", seen=seen.get())

    @step(accepts=["next"])
    async def last(ctx, ev):
        return StopEvent(result=[ev.seen, seen.get()])

    async def main():
        seen.set("caller")
        before = collections.Counter(loop.made)
        results = []
        for _ in range(2):  # the second run finds the loop's bridge in place
            handler = await Workflow("w", [first, last]).run()
            results.append((await handler.result()).result)
        return results, loop.made - before

    loop = make_loop()
    try:
        results, made = loop.run_until_complete(main())
    finally:
        loop.close()
    assert results == [["caller", "caller"]] * 2
    assert made["task"] == 4  # one per step of each run
    assert made["future"] >= (2 if asks_for_futures else 0)  # at least the awaitable of each run()


class CountingFuture(asyncio.Future):
    def set_result(self, value):
        self._loop.made["set_result"] += 1
        super().set_result(value)


def loop_making_future_subclasses():
    loop = asyncio.new_event_loop()
    loop.made = collections.Counter()
    loop.create_future = lambda: CountingFuture(loop=loop)
    return loop


def loop_whose_futures_carry_their_own_methods():
    """Futures of asyncio's own type, each with set_result and done replaced on the instance."""
    loop = asyncio.new_event_loop()
    loop.made = collections.Counter()
    make = loop.create_future

    def future():
        fut = make()
        set_result, done = fut.set_result, fut.done

        def counted_set_result(value):
            loop.made["set_result"] += 1
            set_result(value)

        def counted_done():
            loop.made["done"] += 1
            return done()

        fut.set_result, fut.done = counted_set_result, counted_done
        return fut

    loop.create_future = future
    return loop


@pytest.mark.parametrize("make_loop", [loop_making_future_subclasses, loop_whose_futures_carry_their_own_methods])
def test_the_futures_of_run_and_result_are_completed_through_their_own_methods(make_loop):
    # The engine completes asyncio's own futures through their type's methods: a subclass's methods, and methods
    # put on a future itself, are the ones called.
    @step
    async def only(ctx, ev):
        return StopEvent(result=7)

    async def main():
        handler = await Workflow("w", [only]).run()
        return (await handler.result()).result

    loop = make_loop()
    try:
        assert loop.run_until_complete(main()) == 7
    finally:
        loop.close()
    assert loop.made["set_result"] >= 1  # result()'s future (run() hands over a started run without one)
    if make_loop is loop_whose_futures_carry_their_own_methods:
        assert loop.made["done"] >= 1


@pytest.mark.parametrize("make_loop", LOOP_KINDS)
def test_a_loop_closed_with_engine_work_announced_fails_the_run(make_loop):
    # The step's successor is queued for the loop while the loop is not running (its wake-up is pending), and then
    # the loop closes: the queued start fails instead of waiting for a loop that never runs again.
    release, returned = threading.Event(), threading.Event()

    @step
    def first(ctx, ev):
        release.wait(30)  # until the loop has stopped running
        returned.set()
        return Event("go")

    owner = make_loop()
    owner.run_until_complete(asyncio.sleep(0))  # the loop has drained once: its wake-up is in place
    handler = owner.run_until_complete(start_run(Workflow("w", [first, step(accepts=["go"])(never_started)])))
    release.set()
    assert returned.wait(30)
    time.sleep(0.2)  # the engine routes "go" meanwhile (were it later, the start would meet a closed loop anyway)
    owner.close()

    async def outcome():
        with pytest.raises(RuntimeError, match="the event loop is closed"):
            await asyncio.wait_for(handler.result(), 30)

    asyncio.run(outcome())


# ---- the context ----------------------------------------------------------------------------------------


async def test_context_state_round_trips():
    out = {}

    class Live:
        pass

    live = Live()

    @step
    def use(ctx, ev):
        assert repr(ctx) == "Context()"
        ctx.set("n", {"a": [1, 2.5, None]})
        ctx.set("none", None)
        ctx.set("raw", bytearray(b"ab"))
        ctx.set("live", live)
        ctx.set_bytes("b", b"\x00\xff")
        out["n"] = ctx.get("n")
        out["missing"] = (ctx.get("missing"), ctx.get("missing", 5), ctx.get("none", 5))
        out["raw"] = (ctx.get_bytes("raw"), ctx.get_bytes("n", b"d"), ctx.get_bytes("missing", bytearray(b"z")))
        out["b"] = ctx.get("b")
        out["live"] = ctx.get("live") is live
        out["run_id"] = ctx.run_id()
        with pytest.raises(TypeError):
            ctx.set_bytes("x", bytearray(b"a"))
        with pytest.raises(TypeError):
            ctx.set(1, 2)
        return StopEvent(result=None)

    await run([use])
    assert out["n"] == {"a": [1, 2.5, None]}
    assert out["missing"] == (None, 5, 5)
    assert out["raw"] == (b"ab", b"d", b"z")
    assert out["b"] == b"\x00\xff"
    assert out["live"] is True
    assert len(out["run_id"]) == 36 and out["run_id"] == out["run_id"].lower()


async def test_context_send_event_and_stream_write():
    @step
    async def start(ctx, ev):
        ctx.write_event_to_stream(Event("note", x=1))
        ctx.send_event(Event("routed", x=2))
        with pytest.raises(TypeError):
            ctx.send_event(drovik.DynamicEvent("routed", {}))
        return None

    @step(accepts=["routed"])
    def routed(ctx, ev):
        return StopEvent(result=ev.x)

    assert (await run([start, routed])).result == 2


async def test_state_and_session_namespaces():
    out = {}
    marker = object()

    @step
    def use(ctx, ev):
        state, session = ctx.state, ctx.session
        assert (repr(state), repr(session)) == ("StateNamespace()", "SessionNamespace()")
        assert ctx.state is not state
        state["a"] = [1]
        ctx.state.set("none", None)
        out["state"] = (ctx.get("a"), state["a"], "a" in state, "none" in state, "missing" in state)
        for ns in (state, session):
            with pytest.raises(KeyError) as info:
                ns["missing"]
            assert info.value.args == ("missing",)
            with pytest.raises(NotImplementedError):
                del ns["a"]

        session["obj"] = marker
        session.set("nothing", None)
        out["session"] = (session.get("nothing", 5), session.has("nothing"), "obj" in session,
                          session["obj"] is marker, ctx.get("nothing", 5), ctx.get("obj") is marker)
        ctx.set("obj", 5)  # a state entry now shadows the object for Context.get
        out["shadow"] = (ctx.get("obj"), session.get("obj") is marker)
        session.remove("obj")
        session.remove("never-set")
        out["removed"] = (session.has("obj"), session.get("obj", "gone"))
        return StopEvent(result=None)

    await run([use])
    assert out["state"] == ([1], [1], True, False, False)
    assert out["session"] == (None, True, True, True, 5, True)
    assert out["shadow"] == (5, True)
    assert out["removed"] == (False, "gone")


async def test_plain_steps_do_not_hold_up_the_loop():
    released = threading.Event()

    @step
    def waits(ctx, ev):
        # runs off the loop's thread until the coroutine step, on the loop, lets it go
        assert released.wait(10)
        return StopEvent(result="released")

    @step
    async def releases(ctx, ev):
        await asyncio.sleep(0)
        released.set()
        return None

    assert (await run([waits, releases])).result == "released"


@pytest.mark.parametrize("hold", [0.02, 0.00002, 0.0], ids=["past-the-spin", "short", "none"])
async def test_a_plain_step_waits_out_the_loop_holding_the_interpreter_lock(hold):
    # The step's thread finds the lock held by the loop's thread, which goes on with Python work after the run's
    # start: for longer than the thread waits for it by spinning, briefly, or not at all. The step runs off the loop
    # each time, once the loop lets go, and the runs after it go on as before.
    @step
    def only(ctx, ev):
        return StopEvent(result=threading.get_ident())

    wf = Workflow("w", [only])
    for _ in range(3):
        handler = await wf.run()
        end = time.perf_counter() + hold
        while time.perf_counter() < end:
            pass
        assert (await handler.result()).result != threading.get_ident()


async def await_at_once(handler):
    return await handler.result()


async def await_after_the_run_ended(handler):
    await asyncio.sleep(0.05)  # the run has long ended, and the loop's wake-up for its result has come and gone
    return await handler.result()


async def await_after_holding_the_loop(handler):
    end = time.perf_counter() + 0.01  # the stop event comes while the loop's thread is busy in Python
    while time.perf_counter() < end:
        pass
    return await handler.result()


async def await_on_another_loop(handler):
    async def there():
        return await handler.result()
    return await asyncio.to_thread(asyncio.run, there())


@pytest.mark.parametrize("awaiting", [await_at_once, await_after_the_run_ended, await_after_holding_the_loop,
                                      await_on_another_loop],
                         ids=["at-once", "after-the-end", "after-holding-the-loop", "on-another-loop"])
async def test_a_plain_steps_stop_event_reaches_the_result_however_it_is_awaited(awaiting):
    # A plain step's stop event wakes the run's loop ahead of the run's result: a result awaited later, while the
    # loop is busy, or on another loop still comes, and so do the results of runs that end side by side.
    @step
    def only(ctx, ev):
        return StopEvent(result=ev.n)

    wf = Workflow("w", [only])
    for n in range(3):
        assert (await asyncio.wait_for(awaiting(await wf.run(n=n)), 30)).result == n
    handlers = [await wf.run(n=n) for n in range(8)]
    results = await asyncio.wait_for(asyncio.gather(*(awaiting(h) for h in handlers)), 30)
    assert [r.result for r in results] == list(range(8))


def needs_a_coroutine_on_the_loop(loop, ticks):
    async def doubled(n):
        return 2 * n
    return lambda n: asyncio.run_coroutine_threadsafe(doubled(n), loop).result(30)


def needs_a_loop_callback(loop, ticks):
    def call(n):
        ran = threading.Event()
        loop.call_soon_threadsafe(ran.set)
        return 2 * n if ran.wait(30) else None
    return call


def needs_another_tasks_turns(loop, ticks):
    def call(n):
        seen = ticks[0]
        end = time.monotonic() + 30
        while ticks[0] < seen + 10 and time.monotonic() < end:
            time.sleep(0.0001)
        return 2 * n if ticks[0] >= seen + 10 else None
    return call


@pytest.mark.parametrize("needs", [needs_a_coroutine_on_the_loop, needs_a_loop_callback, needs_another_tasks_turns],
                         ids=["coroutine", "callback", "other-task"])
async def test_a_plain_step_that_needs_the_loop_ends_while_its_result_is_awaited_at_once(needs):
    # The loop's thread waits a short while in result() for a plain step's run to end: a step that needs the loop
    # meanwhile (a coroutine run on it, a callback, another task's turns) still gets it, in runs one right after
    # the other and after a pause.
    ticks = [0]
    stop = asyncio.Event()

    async def ticker():
        while not stop.is_set():
            ticks[0] += 1
            await asyncio.sleep(0)

    call = needs(asyncio.get_running_loop(), ticks)

    @step
    def only(ctx, ev):
        return StopEvent(result=call(ev.n))

    wf = Workflow("w", [only])
    task = asyncio.create_task(ticker())
    try:
        for n in [1, 2, 3, None, 4]:
            if n is None:
                await asyncio.sleep(0.03)
                continue
            handler = await wf.run(n=n)
            assert (await asyncio.wait_for(handler.result(), 30)).result == 2 * n
    finally:
        stop.set()
        await task


def fan_of_plain_steps(parties, barrier):
    """A start step fanning out to `parties` plain steps that can only go on together (the barrier) and then use
    the run's context, and a collector."""
    @step
    def start(ctx, ev):
        return [Event("item", i=i) for i in range(parties)]

    @step(accepts=["item"])
    def work(ctx, ev):
        barrier.wait()
        ctx.set(f"k{ev.i}", ev.i * 10)
        ctx.state.set(f"s{ev.i}", [ev.i])
        return Event("done", i=ctx.get(f"k{ev.i}") + ctx.state.get(f"s{ev.i}")[0])

    @step(accepts=["done"], max_concurrency=1)
    def collect(ctx, ev):
        got = ctx.get("got", []) + [ev.i]
        ctx.set("got", got)
        return StopEvent(result=sorted(got)) if len(got) == parties else None

    return [start, work, collect]


async def test_more_plain_steps_than_workers_run_at_once_and_wait_on_their_context():
    # Every worker of the run time is taken by a waiting plain step, and more steps than that must be running
    # before any goes on; then each waits on its own run's context, which needs the run time. As many as may run
    # at once: processors + 4 (up to 32), more than the run time's workers.
    parties = helpers().plain_step_threads()
    barrier = threading.Barrier(parties, timeout=30)
    handler = await Workflow("w", fan_of_plain_steps(parties, barrier), timeout=60).run()
    assert (await handler.result()).result == [i * 11 for i in range(parties)]
    assert not barrier.broken


async def test_many_runs_of_plain_steps_at_once():
    # Each run's parties meet at their own barrier, so every run needs its steps running side by side: as many
    # runs as fit in the plain steps that may run at once, whatever order their steps start in.
    parties = 3
    runs = helpers().plain_step_threads() // parties
    handlers = [await Workflow("w", fan_of_plain_steps(parties, threading.Barrier(parties, timeout=30)),
                               timeout=60).run() for _ in range(runs)]
    results = await asyncio.gather(*(h.result() for h in handlers))
    assert [r.result for r in results] == [[0, 11, 22]] * runs


@pytest.mark.parametrize("make, abort, error, match", [
    (lambda steps: Workflow.builder("w").step(steps[0]).step_timeout(0.05).build(), False, RuntimeError, "blocked"),
    (lambda steps: Workflow("w", steps, timeout=0.05), False, TimeoutError, None),
    (lambda steps: Workflow("w", steps), True, RuntimeError, "^Workflow error: workflow aborted$"),
], ids=["step-timeout", "run-timeout", "abort"])
async def test_a_run_ends_while_its_plain_step_is_still_blocked(make, abort, error, match):
    entered, release, left = threading.Event(), threading.Event(), threading.Event()

    @step
    def blocked(ctx, ev):
        entered.set()
        release.wait(30)
        left.set()
        return StopEvent(result="late")

    handler = await make([blocked]).run()
    assert await asyncio.to_thread(entered.wait, 30)
    if abort:
        await handler.abort()
    with pytest.raises(error, match=match):
        await asyncio.wait_for(handler.result(), 30)
    # the step's thread was never stopped: it is still in the function, and its late output is dropped
    assert not left.is_set()
    release.set()
    assert await asyncio.to_thread(left.wait, 30)

    @step
    def quick(ctx, ev):
        return StopEvent(result="after")

    assert (await run([quick])).result == "after"


async def test_a_plain_step_can_start_and_await_a_run_on_the_callers_loop():
    @step
    def doubled(ctx, ev):
        return StopEvent(result=ev.n * 2)

    child = Workflow("child", [doubled])
    loop = asyncio.get_running_loop()

    async def finish(started):
        handler = await started
        return (await handler.result()).result

    @step
    def parent(ctx, ev):
        # the awaitables made here belong to the loop that started the parent run
        started = child.run(n=ev.n)
        assert started.get_loop() is loop
        return StopEvent(result=asyncio.run_coroutine_threadsafe(finish(started), loop).result(30))

    assert (await run([parent], n=21)).result == 42


async def test_plain_steps_keep_their_threads_python_state_between_runs():
    # The worker threads are long-lived: what one step leaves in a threading.local is there for the next step
    # that runs on the same thread (a per-thread connection or cache is not rebuilt for every step).
    local = threading.local()

    @step
    def mark(ctx, ev):
        seen = getattr(local, "mark", None)
        local.mark = threading.get_ident()
        return StopEvent(result=(seen, threading.get_ident()))

    wf = Workflow("marks", [mark])
    outcomes = [(await (await wf.run()).result()).result for _ in range(100)]
    assert any(seen == me for seen, me in outcomes)
    assert all(seen in (None, me) for seen, me in outcomes)


def test_context_classes_cannot_be_made_from_python():
    for cls in (Context, drovik.StateNamespace, drovik.SessionNamespace):
        with pytest.raises(TypeError):
            cls()


def test_workflow_result_made_by_hand():
    r = WorkflowResult(StopEvent(result=5))
    assert r.result == 5
    assert r.event_type == "drovik::StopEvent"
    assert repr(r).endswith("cost_total_usd=0)")
    assert WorkflowResult(Event("x", x=1)).result == {"x": 1}
    assert repr(WorkflowResult(Event("x"), cost_total_usd=1.5)).endswith("cost_total_usd=1.5)")
    ev = Event("x")
    assert WorkflowResult(ev).event is ev
    with pytest.raises(TypeError):
        WorkflowResult(object())


# ---- the builder and the time limits --------------------------------------------------------------------


def test_builder_settings_chain_and_build():
    b = drovik.WorkflowBuilder("w")
    assert repr(b) == 'WorkflowBuilder(name="w", steps=0, timeout=Some(300.0))'
    assert b.no_timeout() is b
    assert repr(b) == 'WorkflowBuilder(name="w", steps=0, timeout=None)'
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        b.build()
    s = step(lambda ctx, ev: StopEvent(result=1))
    # checkpoint_store, checkpoint_after_step and with_history stay on the builder (test_workflow_handler.py)
    same = (b.step(s).timeout(60.0).no_step_timeout().checkpoint_after_step(True).auto_publish_events(False)
            .checkpoint_store(object()).with_history().session_pause_policy(drovik.SessionPausePolicy.HardError))
    assert same is b
    assert repr(b) == 'WorkflowBuilder(name="w", steps=1, timeout=Some(60.0))'
    assert b.name == "w"
    assert isinstance(b.build(), Workflow) and isinstance(Workflow.builder("x"), drovik.WorkflowBuilder)
    with pytest.raises(TypeError):
        b.step(lambda ctx, ev: None)
    with pytest.raises(ValueError, match="negative"):
        b.step_timeout(-1.0)


async def test_the_lifecycle_flag_takes_numpy_booleans_and_refuses_integers():
    np = pytest.importorskip("numpy")
    s = step(lambda ctx, ev: StopEvent(result=1))
    quiet = [
        Workflow.builder("w").step(s).auto_publish_events(np.bool_(False)).build(),
        Workflow("w", [s], auto_publish_events=np.bool_(False)),
    ]
    for wf in quiet:
        handler = await wf.run()
        await handler.result()
        assert "drovik::lifecycle" not in [e.event_type async for e in handler.stream_events()]
    assert Workflow.builder("w").checkpoint_after_step(np.True_) is not None
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="'enabled' must be a bool"):
            Workflow.builder("w").auto_publish_events(bad)
        with pytest.raises(TypeError, match="'enabled' must be a bool"):
            Workflow.builder("w").checkpoint_after_step(bad)
    with pytest.raises(TypeError, match="'auto_publish_events' must be a bool or None"):
        Workflow("w", [s], auto_publish_events=1)


@pytest.mark.parametrize("make", [
    lambda steps: Workflow("w", steps, timeout=math.inf),
    lambda steps: Workflow.builder("w").step(steps[0]).timeout(math.inf).build(),
    lambda steps: Workflow.builder("w").step(steps[0]).step_timeout(math.inf).build(),
], ids=["workflow", "builder", "step-timeout"])
async def test_an_infinite_time_limit_is_no_limit(make):
    wf = make([step(lambda ctx, ev: StopEvent(result="ran"))])
    assert (await (await wf.run()).result()).result == "ran"


@pytest.mark.parametrize("make", [
    lambda steps: Workflow("w", steps, timeout=1e10),
    lambda steps: Workflow.builder("w").step(steps[0]).timeout(2.0 ** 63).build(),
    lambda steps: Workflow.builder("w").step(steps[0]).step_timeout(1e10).build(),
    lambda steps: Workflow.builder("w").step(steps[0]).step_timeout(2.0 ** 64 - 2.0 ** 11).build(),
    lambda steps: Workflow.builder("w").add_subworkflow_step(drovik.SubWorkflowStep(
        "sub", ["drovik::StartEvent"], [], Workflow("c", steps), timeout=1e19)).step(
            step(accepts=["sub::output"])(lambda ctx, ev: StopEvent(result="ran"))).build(),
], ids=["workflow", "builder", "step-timeout", "step-timeout-below-2**64", "sub-workflow"])
async def test_a_finite_limit_below_2_to_the_64_seconds_is_accepted(make):
    # Longer than a nanosecond count holds, but a duration all the same: taken as a limit never reached.
    wf = make([step(lambda ctx, ev: StopEvent(result="ran"))])
    assert (await (await wf.run()).result()).result == "ran"


async def test_an_infinite_builder_limit_reads_as_no_timeout_and_other_non_numbers_stay_refused():
    assert repr(drovik.WorkflowBuilder("w").timeout(math.inf)) == repr(drovik.WorkflowBuilder("w").no_timeout())
    for bad in (-math.inf, math.nan):
        with pytest.raises(ValueError, match="^cannot convert float seconds to Duration"):
            drovik.WorkflowBuilder("w").step_timeout(bad)
        with pytest.raises(ValueError, match="^cannot convert float seconds to Duration"):
            Workflow("w", wf_steps(), timeout=bad).run()


async def test_builder_workflow_runs():
    wf = Workflow.builder("w").step(step(lambda ctx, ev: StopEvent(result=ev.x + 1))).build()
    assert (await (await wf.run(x=1)).result()).result == 2


@step
async def sleeper(ctx, ev):
    await asyncio.sleep(30)
    return StopEvent(result="late")


async def test_step_timeout_and_run_timeout_end_the_run():
    wf = Workflow.builder("w").step(sleeper).step_timeout(0.05).build()
    with pytest.raises(RuntimeError, match="sleeper"):
        await (await wf.run()).result()
    with pytest.raises(TimeoutError):
        await (await Workflow("w", [sleeper], timeout=0.05).run()).result()


# ---- the event stream -----------------------------------------------------------------------------------


async def test_stream_events_shows_published_events_then_ends():
    @step
    def publish(ctx, ev):
        ctx.write_event_to_stream(Event("note", x=1))
        return StopEvent(result=2)

    quiet = await Workflow("w", [publish], auto_publish_events=False).run()
    events = [e async for e in quiet.stream_events()]
    assert [(type(e), e.event_type, e.x) for e in events] == [(Event, "note", 1)]
    assert (await quiet.result()).result == 2
    # after the end every iterator of the handler is exhausted
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await quiet.stream_events().__anext__()

    loud = await Workflow("w", [publish]).run()
    types = [e.event_type async for e in loud.stream_events()]
    assert "note" in types and "drovik::lifecycle" in types
    assert "drovik::StreamEnd" not in types


async def test_handler_controls():
    aborted = await Workflow("w", [sleeper]).run()
    assert await aborted.abort() is None
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await aborted.result()
    for control in (aborted.pause, aborted.resume_in_place, aborted.abort):
        with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
            await control()

    @step
    async def slow(ctx, ev):
        await asyncio.sleep(0.05)
        return Event("next")

    @step(accepts=["next"])
    def last(ctx, ev):
        return StopEvent(result="done")

    paused = await Workflow("w", [slow, last]).run()
    await paused.pause()
    await paused.resume_in_place()
    assert (await paused.result()).result == "done"


@pytest.mark.parametrize("obj, phrases", [
    (Workflow, ["300 seconds", "math.inf", "waits for human input", "internal channel closed", "result()"]),
    (drovik.WorkflowBuilder.timeout, ["300", "math.inf", "no_timeout()"]),
    (drovik.WorkflowHandler.respond_to_input, ["300 seconds", "math.inf", "internal channel closed", "result()"]),
    (drovik.WorkflowHandler.snapshot, ["internal channel closed", "result()"]),
    (drovik.WorkflowHandler.result, ["time limit"]),
])
def test_docstrings_say_what_the_time_limit_covers_and_where_an_ended_run_says_why(obj, phrases):
    doc = " ".join(obj.__doc__.split())
    assert [p for p in phrases if p not in doc] == []


# ---- what run() hands out ----------------------------------------------------------------------------------


async def test_a_started_run_is_handed_over_at_once_to_every_kind_of_awaiting():
    @step
    async def echo(ctx, ev):
        return StopEvent(result=ev.n)

    wf = Workflow("w", [echo])
    loop = asyncio.get_running_loop()
    turned = []
    loop.call_soon(turned.append, True)
    started = wf.run(n=1)
    assert inspect.isawaitable(started)
    handler = await started
    assert turned == []  # no turn of the loop in between
    assert await started is handler  # awaited again: the same handler
    assert (await handler.result()).result == 1
    drivers = {
        "ensure_future": asyncio.ensure_future,
        "wait_for": lambda a: asyncio.wait_for(a, 30),
        "gather": lambda a: asyncio.gather(a),
        "create_task": lambda a: asyncio.create_task(await_it(a)),
    }
    for n, (name, drive) in enumerate(drivers.items(), start=2):
        got = await drive(wf.run(n=n))
        if isinstance(got, list):
            (got,) = got
        assert (await got.result()).result == n, name


async def await_it(awaitable):
    return await awaitable


# ---- a run whose handler nobody took ---------------------------------------------------------------------------


def held_run(log, gate):
    """A run without a time limit whose one coroutine step waits for `gate`; `log` says whether the step started,
    was cancelled (its run aborted) or finished."""

    @step
    async def hold(ctx, ev):
        log.append("started")
        try:
            await gate.wait()
        except asyncio.CancelledError:
            log.append("cancelled")
            raise
        log.append("finished")
        return StopEvent(result="done")

    held_run.last_log = log
    return Workflow("held", [hold], timeout=math.inf)


async def until_logged(log, what):
    for i in range(2000):
        if what in log:
            return
        await asyncio.sleep(0.01)
        if i % 10 == 9:
            gc.collect()  # a cancelled gather keeps what it was given in a reference cycle until the collector runs
    raise AssertionError(f"{what!r} never logged: {log}")


async def cancel_ensured(wf):
    f = asyncio.ensure_future(wf.run())
    f.cancel()
    with pytest.raises(asyncio.CancelledError):
        await f


async def wait_for_no_time(wf):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(wf.run(), 0)


async def cancel_gathered(wf):
    g = asyncio.gather(wf.run())
    g.cancel()
    with pytest.raises(asyncio.CancelledError):
        await g


async def cancel_task(wf):
    t = asyncio.create_task(await_it(wf.run()))
    t.cancel()
    with pytest.raises(asyncio.CancelledError):
        await t


async def cancel_ensured_and_kept(wf):
    f = asyncio.ensure_future(wf.run())
    f.cancel()
    with pytest.raises(asyncio.CancelledError):
        await f
    return f  # a cancelled task keeps its coroutine for as long as it lives


async def cancel_gathered_and_kept(wf):
    g = asyncio.gather(wf.run())
    g.cancel()
    with pytest.raises(asyncio.CancelledError):
        await g
    return g


async def cancel_created_task_and_kept(wf):
    t = asyncio.create_task(wf.run())
    t.cancel()
    with pytest.raises(asyncio.CancelledError):
        await t
    return t


async def never_awaited(wf):
    log = held_run.last_log
    started = wf.run()
    while "started" not in log:  # the run's step starts (on a busy machine, after more than one turn of the loop)
        await asyncio.sleep(0.001)
    del started


async def collected_in_a_cycle(wf):
    box = [wf.run()]
    box.append(box)
    del box
    await asyncio.sleep(0)
    gc.collect()


@pytest.mark.parametrize("drop", [cancel_ensured, wait_for_no_time, cancel_gathered, cancel_task, never_awaited,
                                  collected_in_a_cycle, cancel_ensured_and_kept, cancel_gathered_and_kept,
                                  cancel_created_task_and_kept])
async def test_a_run_whose_handler_nobody_took_is_aborted(drop):
    # Repeated: the abort must win whatever the run has got to when its awaitable goes.
    for _ in range(20):
        log, gate = [], asyncio.Event()
        kept = await drop(held_run(log, gate))
        await until_logged(log, "cancelled")
        assert log == ["started", "cancelled"]
        del kept


@pytest.mark.parametrize("take", [
    lambda wf: wf.run(),
    lambda wf: asyncio.ensure_future(wf.run()),
    lambda wf: asyncio.wait_for(wf.run(), 30),
    lambda wf: asyncio.create_task(await_it(wf.run())),
    lambda wf: asyncio.create_task(wf.run()),
], ids=["await", "ensure_future", "wait_for", "create_task", "create_task of the run"])
async def test_a_run_whose_handler_was_taken_goes_on_without_it(take):
    log, gate = [], asyncio.Event()
    started = take(held_run(log, gate))
    handler = await started
    del handler, started  # the run's handler was handed out: dropping it leaves the run alone
    gc.collect()
    await until_logged(log, "started")
    gate.set()
    await until_logged(log, "finished")
    assert log == ["started", "finished"]


PROBE = contextvars.ContextVar("probe")


class Probe:
    pass


async def until_released(ref):
    """Waits until `ref`'s object is freed: what a run holds goes once the run has ended."""
    for i in range(2000):
        Event("drain")  # module code lets go of what engine threads released
        if i % 10 == 0:
            gc.collect()
        if ref() is None:
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the run still holds what it was started with")


async def test_a_resumed_run_whose_future_was_cancelled_is_aborted():
    # A snapshot whose pending start event goes to a step that waits for ever: the resumed run has no time limit,
    # so only an abort ends it. The run holds the context its resume() was called in (its steps run in it), so the
    # probe set there is freed once the run has ended, whether the cancel came before or after its start.
    snapshot = json.dumps({
        "version": 1, "workflow_name": "held", "run_id": "0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81",
        "timestamp": "2025-03-01T14:00:00Z", "collected_events": {}, "metadata": {}, "context_state": {},
        "pending_events": [{"event_type": "drovik::StartEvent", "data": {}, "source_step": None}],
    })
    started = threading.Event()

    @step
    def first(ctx, ev):
        started.set()
        return Event("hold")

    @step(accepts=["hold"])
    async def hold(ctx, ev):
        await asyncio.Event().wait()

    def resume_with_probe(probe):
        PROBE.set(probe)
        return Workflow.resume(snapshot, [first, hold])

    for wait_for_start in (False, True):
        for _ in range(10):
            started.clear()
            probe = Probe()
            ref = weakref.ref(probe)
            resumed = contextvars.copy_context().run(resume_with_probe, probe)
            del probe
            if wait_for_start:
                assert started.wait(30)  # the run is going (this thread blocked: its future is still pending)
            resumed.cancel()
            await until_released(ref)


HELD_SNAPSHOT = json.dumps({
    "version": 1, "workflow_name": "held", "run_id": "5d0e7b3c-8a41-4f2e-b6c9-1e3a7d9f2c40",
    "timestamp": "2025-03-01T14:00:00Z", "collected_events": {}, "metadata": {}, "context_state": {},
    "pending_events": [{"event_type": "drovik::StartEvent", "data": {}, "source_step": None}],
})


def probed_steps(probe, log, gate):
    """One coroutine step that holds `probe` for as long as its run lasts and waits for `gate`, which nobody sets;
    `log` says whether it started and whether it was cancelled (its run aborted)."""

    @step
    async def hold(ctx, ev):
        probe.started = True
        log.append("started")
        try:
            await gate.wait()
        except asyncio.CancelledError:
            log.append("cancelled")
            raise

    return [hold]


def let_go_on_a_thread(awaitable, how, loop):
    """What a plain step does with an awaitable it will not await."""
    if how == "cancelled":
        loop.call_soon_threadsafe(awaitable.cancel)
    elif how == "dropped once done":
        while not awaitable.done():
            time.sleep(0.001)


async def let_go_on_the_loop(awaitable, how):
    if how == "cancelled":
        awaitable.cancel()
    elif how == "dropped once done":
        while not awaitable.done():
            await asyncio.sleep(0.001)


async def started_on_the_loop(start, probe, log, gate, how):
    awaitable = start(probed_steps(probe, log, gate))
    await let_go_on_the_loop(awaitable, how)


async def started_in_a_plain_step(start, probe, log, gate, how):
    loop = asyncio.get_running_loop()
    box = [probe]

    @step
    def outer(ctx, ev):
        awaitable = start(probed_steps(box.pop(), log, gate))
        let_go_on_a_thread(awaitable, how, loop)
        return StopEvent(result="left")

    handler = await Workflow("outer", [outer]).run()
    assert (await handler.result()).result == "left"


@pytest.mark.parametrize("how", ["dropped", "dropped once done", "cancelled"])
@pytest.mark.parametrize("where, start", [
    (started_on_the_loop, lambda steps: Workflow.resume(HELD_SNAPSHOT, steps)),
    (started_on_the_loop, lambda steps: Workflow.resume_with_session_refs(HELD_SNAPSHOT, steps)),
    (started_in_a_plain_step, lambda steps: Workflow.resume(HELD_SNAPSHOT, steps)),
    (started_in_a_plain_step, lambda steps: Workflow("held", steps, timeout=math.inf).run()),
], ids=["resume", "resume_with_session_refs", "resume in a plain step", "run in a plain step"])
async def test_a_started_run_whose_awaitable_nobody_awaits_is_aborted(where, start, how):
    # The run has no time limit and its step waits for ever: only an abort ends it, and then its step is cancelled
    # (or never started) and the run lets go of its steps. Repeated: the abort must win whatever the run has got to.
    for _ in range(5):
        log, gate, probe = [], asyncio.Event(), Probe()
        ref = weakref.ref(probe)
        await where(start, probe, log, gate, how)
        del probe
        await until_released(ref)
        assert log in ([], ["started", "cancelled"])
        assert asyncio.all_tasks() == {asyncio.current_task()}
