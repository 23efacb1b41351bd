"""Pipelines shared by the in-process tests and the child processes of the cross-process and telemetry tests."""
import asyncio

from drovik import (ParallelStage, ParallelSubWorkflowsStep, PipelineBuilder, Stage, StartEvent, StopEvent,
                    SubWorkflowStep, Workflow, WorkflowBuilder, step)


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


START = "drovik::StartEvent"


def nested_pipeline():
    """"pipe": a sequential stage "seq" whose workflow "outer" runs the sub-workflow "inner" in its step "sub",
    then a parallel stage "par" of the branches "left" (workflow "left") and "right" (workflow "fanout", whose
    step "fan" runs "inner2" as its one parallel branch "pb"). Every step has a name of its own."""

    @step
    def leaf_inner(ctx, ev):
        return StopEvent(result=1)

    @step
    def leaf_inner2(ctx, ev):
        return StopEvent(result=2)

    @step
    def leaf_left(ctx, ev):
        return StopEvent(result=3)

    @step(accepts=["sub::output"])
    def after_sub(ctx, ev):
        return StopEvent(result=4)

    @step(accepts=["pb::output"])
    def after_fan(ctx, ev):
        return StopEvent(result=5)

    outer = (WorkflowBuilder("outer")
             .add_subworkflow_step(SubWorkflowStep("sub", [START], [], Workflow("inner", [leaf_inner])))
             .step(after_sub).build())
    fanout = (WorkflowBuilder("fanout")
              .add_parallel_subworkflows(ParallelSubWorkflowsStep(
                  "fan", [START], [], [SubWorkflowStep("pb", [START], [], Workflow("inner2", [leaf_inner2]))]))
              .step(after_fan).build())
    return (PipelineBuilder("pipe")
            .stage(Stage("seq", outer))
            .parallel(ParallelStage("par", [Stage("left", Workflow("left", [leaf_left])), Stage("right", fanout)]))
            .build())


async def run_nested_pipeline():
    handler = await nested_pipeline().start()
    return await handler.result()
