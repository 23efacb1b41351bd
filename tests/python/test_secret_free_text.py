"""No repr and no error text shows a key, a token or a password, URL user info included."""
import asyncio
import json
import re

import pytest

import drovik
from drovik import (
    AzureOptions,
    BedrockOptions,
    ChatMessage,
    Citation,
    CompletionModel,
    FalOptions,
    LangfuseConfig,
    OpenAiCompatConfig,
    OtlpConfig,
    ProviderConfig,
    ProviderOptions,
)
from mock_cloud import Canned, MockCloud
from mock_openai import MockOpenAI, Reply

SECRETS = ("sk-SECRET1", "PW-SECRET2", "Q-SECRET3")
URL = "https://alice:PW-SECRET2@api.example.invalid/v1?api_key=Q-SECRET3&region=eu"


def assert_clean(text):
    for s in SECRETS:
        assert s not in text, text


@pytest.mark.parametrize("make", [
    lambda: ProviderOptions(api_key="sk-SECRET1", base_url=URL, model="m"),
    lambda: AzureOptions("res", "dep", api_key="sk-SECRET1", base_url=URL),
    lambda: BedrockOptions("us-east-1", api_key="sk-SECRET1", base_url=URL),
    lambda: ProviderConfig(name="n", base_url=URL),
    lambda: Citation(url=URL, title="t"),
    lambda: CompletionModel.openai(options=ProviderOptions(api_key="sk-SECRET1", base_url=URL)),
    lambda: OpenAiCompatConfig(provider_name="p", base_url=URL, api_key="sk-SECRET1", default_model="m",
                               query_params=[("api_key", "Q-SECRET3")], extra_headers=[("X-Key", "sk-SECRET1")]),
    lambda: drovik.OpenAiCompatProvider(config=OpenAiCompatConfig(provider_name="p", base_url=URL,
                                                                  api_key="sk-SECRET1", default_model="m")),
    lambda: LangfuseConfig("pk-public", "sk-SECRET1", host=URL),
    lambda: OtlpConfig(endpoint=URL, service_name="svc"),
    lambda: FalOptions(api_key="sk-SECRET1", base_url=URL),
    lambda: drovik.FalProvider(options=FalOptions(api_key="sk-SECRET1", base_url=URL)),
    lambda: drovik.AnthropicProvider(options=ProviderOptions(api_key="sk-SECRET1", base_url=URL)),
    lambda: drovik.AzureOpenAiProvider(options=AzureOptions("res", "dep", api_key="sk-SECRET1", base_url=URL)),
    lambda: drovik.ContentStore.openai_files("sk-SECRET1", base_url=URL),
    lambda: drovik.ContentStore.anthropic_files("sk-SECRET1", base_url=URL),
    lambda: drovik.ContentStore.gemini_files("sk-SECRET1", base_url=URL),
    lambda: drovik.ContentStore.fal_storage("sk-SECRET1", base_url=URL),
    lambda: drovik.ImageSource.url(URL),
    lambda: drovik.UpscaleRequest(image_url=URL, scale=2),
    lambda: drovik.BackgroundRemovalRequest(image_url=URL),
    lambda: drovik.TranscriptionRequest(audio_url=URL),
    lambda: drovik.VoiceCloneRequest(name="n", reference_urls=["https://x.invalid/a.wav", URL]),
    lambda: drovik.RemoteWorkflowResponse(error=f"cannot reach {URL} with Bearer sk-SECRET1"),
])
def test_reprs_hide_credentials(make):
    obj = make()
    assert_clean(repr(obj))
    assert_clean(str(obj))


@pytest.mark.parametrize("make", [
    lambda: ProviderOptions(base_url=URL),
    lambda: OpenAiCompatConfig(provider_name="p", base_url=URL, api_key="k", default_model="m"),
    lambda: LangfuseConfig("pk", "sk", host=URL),
    lambda: drovik.ContentStore.fal_storage("k", base_url=URL),
    lambda: drovik.UpscaleRequest(image_url=URL, scale=2),
])
def test_reprs_keep_the_rest_of_the_url(make):
    text = repr(make())
    assert "api.example.invalid/v1" in text and "region=eu" in text and "alice" not in text


async def test_a_failed_call_names_no_credential():
    with MockOpenAI() as srv:
        host = srv.url.split("://", 1)[1]
        url = f"http://alice:PW-SECRET2@{host}?api_key=Q-SECRET3"
        srv.push(Reply.error(500, "internal"), Reply.error(500, "internal"), Reply.error(500, "internal"),
                 Reply.error(500, "internal"))
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-SECRET1", base_url=url))
        with pytest.raises(Exception) as e:
            await model.complete([ChatMessage.user("hi")])
    assert "500" in str(e.value)
    assert_clean(str(e.value))
    assert_clean(repr(e.value))


# ---- a secret in the base URL's query, echoed by the server ------------------------------------------------------

KEY = "sk-HEADER-SECRET9"
QUERY_SECRET = "QSECRET-in-query9"
QUERY = "?region=eu&api_key=" + QUERY_SECRET  # the secret is the last parameter


def echoing(req):
    """A refusal whose text quotes the request line and every header value, as some servers' errors do."""
    values = " ".join(str(v) for v in req["headers"].values())
    return Canned(status=400, body={"error": {"message": f"boom: {req['method']} {req['path']} {values}"}})


def plain_refusal(req):
    return Canned(status=400, body={"error": {"message": "boom"}})


async def collect(stream):
    return [c async for c in stream]


MSGS = [ChatMessage.user("hi")]


def compat_provider(base):
    return drovik.OpenAiCompatProvider(config=OpenAiCompatConfig(
        provider_name="p", base_url=base + "/v1" + QUERY, api_key=KEY, default_model="m"))


def options(base, path=""):
    return ProviderOptions(api_key=KEY, base_url=base + path + QUERY)


# Every provider's error path: (name, the call against the server's root)
PROVIDER_CALLS = {
    "openai complete": lambda b: CompletionModel.openai(options=options(b, "/v1")).complete(MSGS),
    "openai stream": lambda b: collect(CompletionModel.openai(options=options(b, "/v1")).stream(MSGS)),
    "openai embeddings": lambda b: drovik.EmbeddingModel.openai(options=options(b, "/v1")).embed(["t"]),
    "groq": lambda b: drovik.GroqProvider(options=options(b, "/v1")).complete(MSGS),
    "anthropic": lambda b: drovik.AnthropicProvider(options=options(b, "/v1")).complete(MSGS),
    "anthropic stream": lambda b: collect(drovik.AnthropicProvider(options=options(b, "/v1")).stream(MSGS)),
    "gemini": lambda b: drovik.GeminiProvider(options=options(b, "/v1beta")).complete(MSGS),
    "azure": lambda b: drovik.AzureOpenAiProvider(options=AzureOptions(
        "res", "dep", api_key=KEY, base_url=b + QUERY, api_version="v1")).complete(MSGS),
    "bedrock": lambda b: drovik.BedrockProvider(options=BedrockOptions(
        "us-east-1", api_key=KEY, base_url=b + "/v1" + QUERY)).complete(MSGS),
    "compat": lambda b: compat_provider(b).complete(MSGS),
    "compat embeddings": lambda b: compat_provider(b).embedding_model(model="e", dimensions=3).embed(["t"]),
    "fal": lambda b: drovik.FalProvider(options=FalOptions(api_key=KEY, base_url=b + QUERY)).run(
        drovik.ComputeRequest(model="owner/app", input={})),
}


def error_texts(err):
    texts = [str(err), repr(err)] + [str(a) for a in err.args]
    for name in ("detail", "raw_body", "endpoint", "request_id", "message"):
        value = getattr(err, name, None)
        if isinstance(value, str):
            texts.append(value)
    return texts


@pytest.mark.parametrize("name", PROVIDER_CALLS)
async def test_a_query_secret_is_masked_in_every_providers_error(name):
    call = PROVIDER_CALLS[name]
    streamed = name.endswith("stream")  # a refused stream's error carries no reply text
    with MockCloud(default=echoing) as srv:
        with pytest.raises(Exception) as info:
            await call(srv.root)
        assert QUERY_SECRET in srv.requests[-1]["path"]  # it did go out, and came back in the reply
    for text in error_texts(info.value):
        assert QUERY_SECRET not in text and KEY not in text, text
    assert streamed or "boom: POST /" in str(info.value), str(info.value)
    with MockCloud(default=plain_refusal) as srv:
        with pytest.raises(Exception) as info:
            await call(srv.root)
    text = str(info.value)
    assert QUERY_SECRET not in text
    # The endpoint keeps its other parameters, and the reply's text follows it after ": ".
    assert re.search(r"\?region=eu&api_key=REDACTED(&\S*)?: " + ("" if streamed else "boom"), text + " "), text


@pytest.mark.parametrize("text, masked", [
    ("HTTP 400 at https://h/v1?api_key=S3CRET: boom", "HTTP 400 at https://h/v1?api_key=REDACTED: boom"),
    ("see https://h/v1?token=abcd.", "see https://h/v1?token=REDACTED."),
    ("(https://h/v1?x=1&sig=abcd), then", "(https://h/v1?x=1&sig=REDACTED), then"),
    ("echo: GET /v1/models?key=abcdef&region=eu", "echo: GET /v1/models?key=REDACTED&region=eu"),
    ("path=/v1?X-Amz-Signature=ff00ff; done", "path=/v1?X-Amz-Signature=REDACTED; done"),
    ("'/v1?api_key=abcdef'", "'/v1?api_key=REDACTED'"),
    ("a?region=eu&b=2: boom", "a?region=eu&b=2: boom"),
])
async def test_reply_texts_mask_query_secrets_with_or_without_a_scheme(text, masked):
    with MockCloud(default=lambda req: Canned(status=400, body={"error": {"message": text}})) as srv:
        with pytest.raises(Exception) as info:
            await CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.root)).complete(MSGS)
    assert str(info.value).endswith(": " + masked), str(info.value)


@pytest.mark.parametrize("is_async", [False, True])
async def test_a_step_failure_that_quotes_a_credential_is_masked_in_the_run_error_and_its_stream(is_async):
    """The failure text of a step goes into the run's error and into its step_failed stream event."""
    def fail(ctx, ev):
        raise ValueError(f"cannot reach {URL} with Bearer sk-SECRET1-abcdef")

    async def afail(ctx, ev):
        fail(ctx, ev)

    handler = await drovik.Workflow("w", [drovik.step(afail if is_async else fail)]).run()
    events = []

    async def read():
        async for ev in handler.stream_events():
            events.append(str(ev.to_dict()))

    reader = asyncio.ensure_future(read())
    with pytest.raises(RuntimeError) as failed:
        await handler.result()
    await asyncio.wait_for(reader, 10)
    assert "https://api.example.invalid/v1?api_key=REDACTED&region=eu" in str(failed.value)
    assert_clean(str(failed.value))
    assert any("step_failed" in e for e in events)
    for e in events:
        assert_clean(e)


async def test_a_peer_reply_that_quotes_a_credential_is_masked_in_the_response_repr():
    """A JSON peer answers a failed run with a text that quotes a URL and a token: the record keeps the text, its
    repr masks it."""
    error = f"cannot reach {URL} with Bearer sk-SECRET1"
    body = json.dumps({"envelope_version": 1, "state_json": {}, "result_json": None, "remote_refs": {},
                       "error": error}).encode()

    async def answer(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        await reader.readexactly(length)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                     + body)
        await writer.drain()
        writer.close()

    server = await asyncio.start_server(answer, "127.0.0.1", 0)
    async with server:
        client = drovik.HttpPeerClient.new_http(f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", "n")
        resp = await client.invoke_sub_workflow(drovik.SubWorkflowRequest("w", ["s"]))
    assert resp.error == error
    assert_clean(repr(resp))
    assert "https://api.example.invalid/v1?api_key=REDACTED&region=eu" in repr(resp)



class _RaisingLayer(drovik.Middleware):
    async def apply(self, model, messages, options=None):
        raise ValueError(f"cannot reach {URL} with Bearer sk-SECRET1-abcdef")


class _RaisingBackend(drovik.MemoryBackend):
    async def put(self, entry):
        raise ValueError(f"cannot reach {URL} with Bearer sk-SECRET1-abcdef")


class _Model(drovik.CompletionModel):
    async def complete(self, messages, options=None):
        return {"content": "ok", "model": "m"}


# Python code the engine calls (a middleware layer, a memory backend) fails with a text that quotes a credential:
# the engine's error that carries that text masks it, as a step's failure text is masked.
@pytest.mark.parametrize("call", [
    lambda: drovik.MiddlewareStack().layer(_RaisingLayer()).apply(_Model()).complete(MSGS),
    lambda: drovik.Memory.local(_RaisingBackend()).add("m1", "text"),
], ids=["middleware layer", "memory backend"])
async def test_a_python_failure_that_quotes_a_credential_is_masked_in_the_engines_error(call):
    with pytest.raises(Exception) as failed:
        await call()
    assert "ValueError" in str(failed.value) and "api.example.invalid" in str(failed.value), str(failed.value)
    assert_clean(str(failed.value))
