"""Per-stage overhead of a pipeline of no-op stages against running the same workflows one after another by hand.

Run: python bench/pipeline_bench.py [stages]  (after installing the module). Both variants run `stages` workflows,
each a single coroutine step that stops with its input, in order, the output of one the input of the next:

  pipeline      a drovik Pipeline of `stages` sequential stages, awaited through PipelineHandler.result()
  by hand       a loop that awaits Workflow.run(...) and handler.result() for each workflow in turn

Prints the time per stage of each (best of five runs, in the same process and event loop) and the pipeline's
ratio to the hand-written loop.
"""
import asyncio
import sys
import time

from drovik import PipelineBuilder, Stage, StartEvent, StopEvent, Workflow, step


def noop_workflow(i: int) -> Workflow:
    @step
    async def noop(ctx, ev: StartEvent) -> StopEvent:
        return StopEvent(result={"i": ev.i + 1})

    return Workflow(f"noop{i}", [noop], auto_publish_events=False)


async def by_hand(workflows) -> int:
    value = {"i": 0}
    for wf in workflows:
        handler = await wf.run(**value)
        value = (await handler.result()).result
    return value["i"]


async def pipeline(workflows) -> int:
    b = PipelineBuilder("bench")
    for n, wf in enumerate(workflows):
        b.stage(Stage(f"s{n}", wf))
    handler = await b.build().start(i=0)
    return (await handler.result()).final_output["i"]


async def best_of(fn, workflows, runs=5):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        got = await fn(workflows)
        best = min(best, time.perf_counter() - t0)
        assert got == len(workflows), got
    return best


async def main(stages: int) -> None:
    workflows = [noop_workflow(i) for i in range(stages)]
    await by_hand(workflows[:2])  # warm-up: the run time and the bridge
    hand = await best_of(by_hand, workflows)
    pipe = await best_of(pipeline, workflows)
    print(f"stages: {stages}")
    print(f"  by hand   {hand / stages * 1e6:9.1f} us/stage")
    print(f"  pipeline  {pipe / stages * 1e6:9.1f} us/stage  ratio {pipe / hand:.2f}x "
          f"(overhead {(pipe - hand) / stages * 1e6:+.1f} us/stage)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200))
