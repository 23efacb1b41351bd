"""Tool, StructuredOutput and TypedTool; a typed tool's schema sent to the loopback OpenAI mock and the model's
arguments parsed back into the Pydantic model."""
import asyncio
import inspect

import pytest

pydantic = pytest.importorskip("pydantic")

from drovik import (  # noqa: E402
    ChatMessage,
    CompletionModel,
    CompletionOptions,
    ProviderOptions,
    ResponseFormat,
    StructuredOutput,
    Tool,
    ToolDef,
    TypedTool,
)
from mock_openai import MockOpenAI, Reply  # noqa: E402


class City(pydantic.BaseModel):
    city: str
    days: int = 1


class Forecast(pydantic.BaseModel):
    city: str
    text: str


def forecast(args: City) -> Forecast:
    return Forecast(city=args.city, text=f"{args.days} day(s) of sun")


async def aforecast(args: City) -> dict:
    await asyncio.sleep(0)
    return {"city": args.city}


def test_base_classes_refuse_until_overridden():
    with pytest.raises(NotImplementedError, match="^subclass must override definition\\(\\)$"):
        Tool().definition()
    with pytest.raises(NotImplementedError, match="^subclass must override execute\\(\\)$"):
        Tool().execute({})
    with pytest.raises(NotImplementedError, match="^subclass must override extract\\(\\)$"):
        StructuredOutput().extract([])
    with pytest.raises(TypeError):
        Tool(1)

    class Mine(Tool):
        def definition(self):
            return "mine"

        def execute(self, arguments):
            return arguments

    assert (Mine().definition(), Mine().execute(3)) == ("mine", 3)


def test_typed_tool_fields_and_wrapper():
    tool = TypedTool(name="forecast", description="weather", args_model=City, handler=forecast)
    assert repr(tool) == 'TypedTool(name="forecast")'
    assert tool.parameters == City.model_json_schema() and tool.parameters is not tool.parameters
    assert tool.handler is tool.handler and tool.handler.__name__ == "_wrapper"
    assert not inspect.iscoroutinefunction(tool.handler)
    assert tool.handler({"city": "Oslo", "days": 2}) == {"city": "Oslo", "text": "2 day(s) of sun"}
    with pytest.raises(pydantic.ValidationError):
        tool.handler(None)

    exit_tool = tool.exit_tool(True)
    assert (tool.is_exit, exit_tool.is_exit, exit_tool.exit_tool(True).is_exit) == (False, True, True)
    assert exit_tool.handler is tool.handler
    td = exit_tool.as_tool_def()
    assert isinstance(td, ToolDef) and td.handler is tool.handler and td.is_exit and td.name == "forecast"

    atool = TypedTool(name="a", description="d", args_model=City, handler=aforecast)
    assert inspect.iscoroutinefunction(atool.handler)
    assert asyncio.run(atool.handler({"city": "Rome"})) == {"city": "Rome"}


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(args_model=City(city="x")), TypeError, "argument 'args_model'"),
    (dict(is_exit=1), TypeError, "argument 'is_exit'"),
    (dict(name=None), TypeError, "argument 'name'"),
    (dict(args_model=int), AttributeError, "model_json_schema"),
])
def test_typed_tool_refusals(kwargs, exc, text):
    args = dict(name="t", description="d", args_model=City, handler=forecast) | kwargs
    with pytest.raises(exc, match=text):
        TypedTool(**args)
    with pytest.raises(TypeError, match="argument 'exit'"):
        TypedTool(name="t", description="d", args_model=City, handler=forecast).exit_tool(1)


async def test_schema_sent_and_arguments_parsed_back():
    tool = TypedTool(name="forecast", description="weather", args_model=City, handler=forecast)
    with MockOpenAI() as srv:
        srv.push(Reply(kind="json", body={
            "id": "x", "object": "chat.completion", "created": 1, "model": "gpt-mock",
            "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                "role": "assistant", "content": None, "tool_calls": [{
                    "id": "c1", "type": "function",
                    "function": {"name": "forecast", "arguments": '{"city":"Oslo","days":3}'}}]}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}))
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
        resp = await model.complete([ChatMessage.user("weather?")], CompletionOptions(tools=[tool.as_tool_def()]))
        sent = srv.last_body["tools"]
    assert sent == [{"type": "function", "function": {"name": "forecast", "description": "weather",
                                                      "parameters": City.model_json_schema()}}]
    (call,) = resp.tool_calls
    assert City(**call.arguments) == City(city="Oslo", days=3)
    assert tool.handler(call.arguments) == {"city": "Oslo", "text": "3 day(s) of sun"}


def test_response_format_variants():
    for fmt, kind in ((ResponseFormat.text(), "text"), (ResponseFormat.json_object(), "json_object")):
        assert (fmt.kind, fmt.schema_name, fmt.schema, fmt.strict, fmt.to_dict()) == (kind, None, None, False,
                                                                                      {"type": kind})
    fmt = ResponseFormat.json_schema("Person", {"type": "object"})
    assert repr(fmt) == 'ResponseFormat(kind="json_schema")'
    assert list(fmt.to_dict().items()) == [("name", "Person"), ("schema", {"type": "object"}), ("strict", True),
                                           ("type", "json_schema")]
    assert ResponseFormat.json_schema(name="P", schema={}, strict=False).strict is False
    for kwargs, name in ((dict(name=1, schema={}), "name"), (dict(name="P", schema={}, strict=1), "strict")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            ResponseFormat.json_schema(**kwargs)


async def test_structured_output_schema_sent_and_reply_parsed_into_the_model():
    fmt = ResponseFormat.json_schema("City", City.model_json_schema())
    with MockOpenAI() as srv:
        srv.push(Reply.chat('{"city": "Oslo", "days": 4}'))
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
        resp = await model.complete([ChatMessage.user("plan")], CompletionOptions(response_format=fmt.to_dict()))
        sent = srv.last_body["response_format"]
    assert sent == {"type": "json_schema",
                    "json_schema": {"name": "City", "schema": City.model_json_schema(), "strict": True}}
    assert City.model_validate_json(resp.content) == City(city="Oslo", days=4)
