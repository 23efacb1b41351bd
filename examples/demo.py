"""drovik demo: a Python workflow that triages support tickets.

It branches on the ticket, runs two analysis steps concurrently on one event, shares state through the run
context, writes its own events to the run's stream (printed as they arrive), asks a person who takes an urgent
ticket (answered here by the program watching the stream) and ends with a result.

When an OpenAI-compatible endpoint is configured, a last workflow asks the model to draft a reply:
    DROVIK_DEMO_BASE_URL  base URL of the service, e.g. https://api.openai.com/v1 or http://127.0.0.1:8080/v1
    DROVIK_DEMO_API_KEY   its API key (OPENAI_API_KEY is used when this is not set)
    DROVIK_DEMO_MODEL     model name (optional; the provider's default otherwise)
"""
import asyncio
import os

import drovik
from drovik import ChatMessage, CompletionModel, Event, ProviderOptions, StopEvent, Workflow, step

ASK = "drovik::InputRequestEvent"
ANSWER = "drovik::InputResponseEvent"


@step
def classify(ctx, ev):
    ticket = ev.text
    ctx.set("ticket", ticket)
    urgent = any(word in ticket for word in ("down", "outage"))
    ctx.write_event_to_stream(Event("note", step="classify", urgent=urgent))
    return Event("urgent" if urgent else "routine", text=ticket)


@step(accepts=["routine"])
async def sentiment(ctx, ev):
    mood = "frustrated" if "!" in ev.text else "calm"
    ctx.set("sentiment", mood)
    ctx.write_event_to_stream(Event("note", step="sentiment", mood=mood))
    return Event("analysed", part="sentiment")


@step(accepts=["routine"])
def keywords(ctx, ev):
    words = [w for w in ("invoice", "login", "refund", "password") if w in ev.text]
    ctx.set("keywords", words)
    ctx.write_event_to_stream(Event("note", step="keywords", keywords=words))
    return Event("analysed", part="keywords")


@step(accepts=["urgent"])
def escalate(ctx, ev):
    # Ask a person; the run pauses until the answer comes back as an input response event.
    request = Event(ASK, request_id="assign-" + ctx.run_id()[:8], prompt="Who takes this outage?",
                    metadata={"ticket": ev.text})
    ctx.write_event_to_stream(request)  # so that whoever watches the run sees the question
    return request


@step(accepts=["analysed", ANSWER], max_concurrency=1)
def route(ctx, ev):
    result = {"ticket": ctx.get("ticket"), "sentiment": ctx.get("sentiment")}
    if ev.event_type == ANSWER:
        return StopEvent(result={**result, "queue": "on-call", "assignee": ev.response["name"]})
    done = ctx.get("analyses_done", 0) + 1  # one at a time (max_concurrency=1)
    ctx.set("analyses_done", done)
    if done < 2:
        return None  # wait for the other analysis
    queue = "billing" if "invoice" in (ctx.get("keywords") or []) else "support"
    return StopEvent(result={**result, "queue": queue})


async def triage(text: str) -> None:
    print(f"\n== ticket: {text!r}")
    workflow = Workflow("ticket-triage", [classify, sentiment, keywords, escalate, route])
    handler = await workflow.run(text=text)
    async for event in handler.stream_events():
        if event.event_type == "note":
            print(f"  event {event.to_dict()}")
        elif event.event_type == ASK:
            print(f"  asked: {event.prompt} -> answering 'alice'")
            await handler.respond_to_input(event.request_id, {"name": "alice"})
    result = await handler.result()
    print(f"  result: {result.result}")


def configured_model():
    base_url = os.environ.get("DROVIK_DEMO_BASE_URL")
    api_key = os.environ.get("DROVIK_DEMO_API_KEY") or os.environ.get("OPENAI_API_KEY")
    if not base_url or not api_key:
        return None
    options = ProviderOptions(api_key=api_key, base_url=base_url, model=os.environ.get("DROVIK_DEMO_MODEL"))
    return CompletionModel.openai(options=options).with_retry()


async def draft_reply(model, text: str) -> None:
    @step
    async def draft(ctx, ev):
        messages = [ChatMessage.system("You answer customer support tickets in two sentences."),
                    ChatMessage.user(ev.text)]
        response = await model.complete(messages)
        tokens = response.usage.total_tokens if response.usage else None
        return StopEvent(result={"reply": response.content, "tokens": tokens})

    print(f"\n== drafting a reply with {model.model_id!r}")
    handler = await Workflow("draft-reply", [draft], timeout=120).run(text=text)
    result = await handler.result()
    print(f"  reply: {result.result['reply']} ({result.result['tokens']} tokens)")


async def main() -> None:
    print(f"drovik {drovik.__version__}: {drovik.__doc__}")
    await triage("I cannot login and my invoice is wrong!")
    await triage("Checkout is down for everyone")
    model = configured_model()
    if model is None:
        print("\n(no model endpoint configured: set DROVIK_DEMO_BASE_URL and DROVIK_DEMO_API_KEY to an "
              "OpenAI-compatible service to let the demo draft a reply with a model)")
    else:
        await draft_reply(model, "I cannot login and my invoice is wrong!")


if __name__ == "__main__":
    asyncio.run(main())
