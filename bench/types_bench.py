"""Building a 20-message conversation with tools from Python and reading a response's fields: drovik's classes
next to plain dicts and pydantic models, measured in the same run.

Run: python bench/types_bench.py  (after installing the module; pydantic from requirements-dev.txt). Prints the time
per iteration of each form and the ratio drovik / reference (below 1 means drovik is faster).
"""
import json
import timeit

from drovik import ChatMessage, CompletionResponse, ContentPart, ToolCall, ToolDefinition

try:
    import pydantic
except ImportError:  # pragma: no cover - the bench still compares against dicts
    pydantic = None

TURNS = 5  # 4 messages per turn: user, assistant with a tool call, tool result, assistant answer
SCHEMA = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
RESPONSE_JSON = json.dumps({
    "content": "It is sunny in Oslo.", "tool_calls": [{"id": "c9", "name": "weather", "arguments": {"city": "Oslo"}}],
    "usage": {"prompt_tokens": 120, "completion_tokens": 12, "total_tokens": 132, "reasoning_tokens": 0,
              "cached_input_tokens": 0, "audio_input_tokens": 0, "audio_output_tokens": 0},
    "model": "gpt-mock", "finish_reason": "stop"})


def drovik_conversation():
    tools = [ToolDefinition(name="weather", description="weather of a city", parameters=SCHEMA)]
    msgs = [ChatMessage.system("be brief")]
    for i in range(TURNS):
        call = ToolCall(id=f"c{i}", name="weather", arguments={"city": f"city {i}"})
        msgs.append(ChatMessage.user(f"weather in city {i}?"))
        msgs.append(ChatMessage.assistant("", tool_calls=[call]))
        msgs.append(ChatMessage.tool_result_parts(call_id=call.id, name="weather",
                                                  parts=[ContentPart.text(text="sunny")]))
        msgs.append(ChatMessage.assistant(f"sunny in city {i}"))
    return msgs[:20], tools


RESPONSE = CompletionResponse._from_json(RESPONSE_JSON)


def drovik_read():
    r = RESPONSE
    return r.content, r.model, r.finish_reason, r.usage, [(c.id, c.name, c.arguments) for c in r.tool_calls]


def dict_conversation():
    tools = [{"type": "function", "function": {"name": "weather", "description": "weather of a city",
                                               "parameters": SCHEMA}}]
    msgs = [{"role": "system", "content": "be brief"}]
    for i in range(TURNS):
        call = {"id": f"c{i}", "type": "function",
                "function": {"name": "weather", "arguments": json.dumps({"city": f"city {i}"})}}
        msgs.append({"role": "user", "content": f"weather in city {i}?"})
        msgs.append({"role": "assistant", "content": None, "tool_calls": [call]})
        msgs.append({"role": "tool", "tool_call_id": call["id"], "content": [{"type": "text", "text": "sunny"}]})
        msgs.append({"role": "assistant", "content": f"sunny in city {i}"})
    return msgs[:20], tools


DICT_RESPONSE = json.loads(RESPONSE_JSON)


def dict_read():
    r = DICT_RESPONSE
    return (r["content"], r["model"], r["finish_reason"], r["usage"],
            [(c["id"], c["name"], c["arguments"]) for c in r["tool_calls"]])


if pydantic is not None:
    from typing import Any, Optional

    class PCall(pydantic.BaseModel):
        id: str
        name: str
        arguments: Any

    class PPart(pydantic.BaseModel):
        type: str
        text: str

    class PMessage(pydantic.BaseModel):
        role: str
        content: Optional[str] = None
        parts: Optional[list[PPart]] = None
        tool_calls: list[PCall] = []
        tool_call_id: Optional[str] = None
        name: Optional[str] = None

    class PTool(pydantic.BaseModel):
        name: str
        description: str
        parameters: dict

    class PUsage(pydantic.BaseModel):
        prompt_tokens: int
        completion_tokens: int
        total_tokens: int

    class PResponse(pydantic.BaseModel):
        content: Optional[str]
        tool_calls: list[PCall]
        usage: PUsage
        model: str
        finish_reason: Optional[str]

    def pydantic_conversation():
        tools = [PTool(name="weather", description="weather of a city", parameters=SCHEMA)]
        msgs = [PMessage(role="system", content="be brief")]
        for i in range(TURNS):
            call = PCall(id=f"c{i}", name="weather", arguments={"city": f"city {i}"})
            msgs.append(PMessage(role="user", content=f"weather in city {i}?"))
            msgs.append(PMessage(role="assistant", content="", tool_calls=[call]))
            msgs.append(PMessage(role="tool", tool_call_id=call.id, name="weather",
                                 parts=[PPart(type="text", text="sunny")]))
            msgs.append(PMessage(role="assistant", content=f"sunny in city {i}"))
        return msgs[:20], tools

    P_RESPONSE = PResponse.model_validate_json(RESPONSE_JSON)

    def pydantic_read():
        r = P_RESPONSE
        return r.content, r.model, r.finish_reason, r.usage, [(c.id, c.name, c.arguments) for c in r.tool_calls]


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    cases = [("build 20-message conversation with tools", drovik_conversation, dict_conversation,
              pydantic_conversation if pydantic else None, 2_000),
             ("read response fields", drovik_read, dict_read, pydantic_read if pydantic else None, 50_000)]
    for label, ours, plain, typed, number in cases:
        t_ours, t_plain = per_call(ours, number), per_call(plain, number)
        line = f"{label}: drovik {t_ours * 1e6:.2f} us, dicts {t_plain * 1e6:.2f} us (ratio {t_ours / t_plain:.2f})"
        if typed:
            t_typed = per_call(typed, number)
            line += f", pydantic {t_typed * 1e6:.2f} us (ratio {t_ours / t_typed:.2f})"
        print(line)


if __name__ == "__main__":
    main()
