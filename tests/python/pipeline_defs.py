"""A three-stage pipeline shared by the in-process tests and the child processes of the cross-process test."""
import asyncio

from drovik import PipelineBuilder, Stage, StartEvent, StopEvent, Workflow, step


def adder(k, delay=0.0):
    @step
    async def add(ctx, ev: StartEvent) -> StopEvent:
        if delay:
            await asyncio.sleep(delay)
        return StopEvent(result={"n": ev.n + k, "trail": ev.trail + [k]})

    return Workflow(f"add{k}", [add])


def three_stage(slow_second=0.0):
    return (PipelineBuilder("three")
            .stage(Stage("a", adder(1)))
            .stage(Stage("b", adder(10, slow_second)))
            .stage(Stage("c", adder(100)))
            .build())
