"""OpenAiCompatConfig (argument rules, authentication method, repr without the key), OpenAiCompatProvider and the
embedding models built from provider objects, against the loopback OpenAI-format mock."""

import urllib.parse

import pytest

import drovik
from drovik import AuthMethod, ChatMessage, OpenAiCompatConfig, OpenAiCompatProvider, ProviderOptions

MSGS = [ChatMessage.user("hi")]


@pytest.fixture
def oai():
    from mock_openai import MockOpenAI

    with MockOpenAI() as s:
        yield s


def config(url="http://127.0.0.1:9/v1", **kw):
    base = dict(provider_name="acme", base_url=url, api_key="sk-secret-1", default_model="acme-chat")
    base.update(kw)
    return OpenAiCompatConfig(**base)


def test_config_fields_and_repr_hide_the_key():
    c = config(provider_name='ac"me')
    assert (c.provider_name, c.base_url, c.default_model) == ('ac"me', "http://127.0.0.1:9/v1", "acme-chat")
    assert repr(c) == 'OpenAiCompatConfig(provider_name="ac\\"me", base_url="http://127.0.0.1:9/v1", default_model="acme-chat")'
    assert "sk-secret-1" not in repr(c)
    for hidden in ("api_key", "auth_method", "extra_headers", "query_params", "supports_model_listing"):
        assert not hasattr(c, hidden)
    with pytest.raises(AttributeError):
        c.base_url = "x"


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"auth_method": AuthMethod.ApiKeyHeader}, ValueError, "AuthMethod.ApiKeyHeader requires api_key_header to be set"),
    ({"auth_method": AuthMethod.ApiKeyHeader, "api_key_header": None}, ValueError, "requires api_key_header"),
    ({"auth_method": 1}, TypeError, "argument 'auth_method'"),
    ({"extra_headers": {"X-A": "1"}}, TypeError, "argument 'extra_headers'"),
    ({"extra_headers": "X-A"}, TypeError, "argument 'extra_headers'"),
    ({"extra_headers": [["X-A", "1"]]}, TypeError, "argument 'extra_headers'"),
    ({"query_params": [("a", 1)]}, TypeError, "argument 'query_params'"),
    ({"query_params": [("a",)]}, ValueError, "length 2"),
    ({"supports_model_listing": 1}, TypeError, "argument 'supports_model_listing'"),
    ({"api_key": None}, TypeError, "argument 'api_key'"),
    ({"default_model": 3}, TypeError, "argument 'default_model'"),
    ({"api_key_header": 5, "auth_method": AuthMethod.ApiKeyHeader}, TypeError, "argument 'api_key_header'"),
])
def test_config_argument_errors(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        config(**kwargs)


def test_config_needs_keywords():
    with pytest.raises(TypeError):
        OpenAiCompatConfig("acme", "u", "k", "m")
    with pytest.raises(TypeError, match="provider_nam'"):
        OpenAiCompatConfig(provider_nam="acme", base_url="u", api_key="k", default_model="m")


@pytest.mark.parametrize("kwargs, header, value", [
    ({}, "Authorization", "Bearer sk-secret-1"),
    ({"auth_method": AuthMethod.Bearer, "api_key_header": "X-Ignored"}, "Authorization", "Bearer sk-secret-1"),
    ({"auth_method": AuthMethod.ApiKeyHeader, "api_key_header": "X-Acme-Key"}, "X-Acme-Key", "sk-secret-1"),
    ({"auth_method": AuthMethod.AzureApiKey}, "api-key", "sk-secret-1"),
    ({"auth_method": AuthMethod.KeyPrefix}, "Authorization", "Key sk-secret-1"),
])
async def test_provider_sends_the_key_as_configured(oai, kwargs, header, value):
    p = OpenAiCompatProvider(config=config(oai.url, **kwargs))
    assert (await p.complete(MSGS)).content == "hello"
    got = oai.requests[-1]["headers"]
    assert got[header] == value
    if header != "Authorization":
        assert "Authorization" not in got
    if "api_key_header" in kwargs and header == "Authorization":
        assert kwargs["api_key_header"] not in got


async def test_provider_headers_query_model_and_stream(oai):
    p = OpenAiCompatProvider(config=config(oai.url, extra_headers=[("X-A", "1"), ("X-B", "2")],
                                           query_params=[("tenant", "t 1"), ("v", "2")]))
    assert p.model_id == "acme-chat"
    assert repr(p) == "OpenAiCompatProvider(provider_name=\"acme\", model_id='acme-chat')"
    await p.complete(MSGS)
    req = oai.requests[-1]
    path, _, query = req["path"].partition("?")
    assert path == "/v1/chat/completions"
    assert urllib.parse.parse_qsl(query) == [("tenant", "t 1"), ("v", "2")]
    assert (req["headers"]["X-A"], req["headers"]["X-B"]) == ("1", "2")
    assert req["body"]["model"] == "acme-chat"
    chunks = [c async for c in p.stream(MSGS)]
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello!"
    again = p.with_retry_config(drovik.RetryConfig())
    assert type(again) is OpenAiCompatProvider and repr(again) == repr(p)
    assert isinstance(p.http_client(), drovik.HttpClientHandle)


async def test_provider_with_an_empty_key_needs_no_environment(oai, monkeypatch):
    for var in ("OPENAI_API_KEY",):
        monkeypatch.delenv(var, raising=False)
    p = OpenAiCompatProvider(config=config(oai.url, api_key=""))
    await p.complete(MSGS)
    assert oai.requests[-1]["headers"]["Authorization"].rstrip() == "Bearer"


def test_provider_argument_rules():
    with pytest.raises(TypeError):
        OpenAiCompatProvider()
    with pytest.raises(TypeError, match="argument 'config'"):
        OpenAiCompatProvider(config=None)
    with pytest.raises(TypeError):
        OpenAiCompatProvider(config())  # keyword only
    with pytest.raises(TypeError):
        type("Sub", (OpenAiCompatProvider,), {})


async def test_embedding_models_from_the_config(oai):
    p = OpenAiCompatProvider(config=config(oai.url, auth_method=AuthMethod.KeyPrefix))
    emb = p.embedding_model(model="acme-embed", dimensions=3)
    assert type(emb) is drovik.EmbeddingModel
    r = await emb.embed(["a", "b"])
    assert len(r.embeddings) == 2
    req = oai.requests[-1]
    assert req["path"] == "/v1/embeddings" and req["body"]["model"] == "acme-embed"
    assert req["headers"]["Authorization"] == "Key sk-secret-1"
    with pytest.raises(TypeError):
        p.embedding_model("acme-embed", 3)

    free = drovik.OpenAiCompatEmbeddingModel(config=config(oai.url), model="acme-embed", dimensions=768)
    assert (free.model_id, free.dimensions) == ("acme-embed", 768)
    assert repr(free) == "OpenAiCompatEmbeddingModel(model_id='acme-embed', dimensions=768)"
    assert len((await free.embed(["x"])).embeddings) == 1
    assert oai.requests[-1]["headers"]["Authorization"] == "Bearer sk-secret-1"
    copy = free.with_retry_config(drovik.RetryConfig())
    assert type(copy) is drovik.OpenAiCompatEmbeddingModel and repr(copy) == repr(free)
    assert isinstance(free.http_client(), drovik.HttpClientHandle)
    with pytest.raises(OverflowError):
        drovik.OpenAiCompatEmbeddingModel(config=config(), model="m", dimensions=-1)
    with pytest.raises(TypeError, match="argument 'texts'"):
        free.embed("not a list")


@pytest.mark.parametrize("cls_name, var, model, dims", [
    ("TogetherProvider", "TOGETHER_API_KEY", "togethercomputer/m2-bert-80M-8k-retrieval", 768),
    ("FireworksProvider", "FIREWORKS_API_KEY", "nomic-ai/nomic-embed-text-v1.5", 768),
    ("CohereProvider", "COHERE_API_KEY", "embed-v4.0", 1024),
])
async def test_presets_build_embedding_models_from_their_options(oai, monkeypatch, cls_name, var, model, dims):
    monkeypatch.delenv(var, raising=False)
    cls = getattr(drovik, cls_name)
    opts = ProviderOptions(api_key="emb-key", base_url=oai.url)
    p = cls(options=opts)
    opts.api_key = "changed-later"  # the provider keeps the options it was built from
    emb = p.embedding_model()
    assert type(emb) is drovik.EmbeddingModel
    assert (emb.model_id, emb.dimensions) == (model, dims)
    await emb.embed(["q"])
    req = oai.requests[-1]
    assert req["path"] == "/v1/embeddings" and req["body"]["model"] == model
    assert req["headers"]["Authorization"] == "Bearer emb-key"
    # carried over by with_retry_config; a chat model given in the options is the embedding model's id too
    assert p.with_retry_config(drovik.RetryConfig()).embedding_model().model_id == model
    assert cls(options=ProviderOptions(api_key="k", model="chat-x")).embedding_model().model_id == "chat-x"
    monkeypatch.setenv(var, "env-key")
    keyless = cls()
    monkeypatch.delenv(var)
    with pytest.raises(drovik.AuthError, match=var):
        keyless.embedding_model()


@pytest.mark.parametrize("kwargs, model, dims", [
    ({}, "opt-model", 1536),
    ({"model": "text-embedding-3-large"}, "text-embedding-3-large", 1536),
    ({"model": "m", "dimensions": 3}, "m", 3),
    ({"dimensions": 3}, "text-embedding-3-small", 3),  # dimensions alone selects the default model
])
async def test_openai_embedding_model_class(oai, monkeypatch, kwargs, model, dims):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    m = drovik.OpenAiEmbeddingModel(options=ProviderOptions(api_key="oa-key", base_url=oai.url, model="opt-model"),
                                    **kwargs)
    assert (m.model_id, m.dimensions) == (model, dims)
    assert repr(m) == f"OpenAiEmbeddingModel(model_id='{model}', dimensions={dims})"
    if dims == 3:
        r = await m.embed(["a"])
        assert len(r.embeddings) == 1
        req = oai.requests[-1]
        assert (req["path"], req["body"]["model"]) == ("/v1/embeddings", model)
        assert req["headers"]["Authorization"] == "Bearer oa-key"
    copy = m.with_retry_config(drovik.RetryConfig())
    assert type(copy) is drovik.OpenAiEmbeddingModel and repr(copy) == repr(m)


EMBEDDING_CLASSES = [
    lambda url: drovik.OpenAiEmbeddingModel(options=ProviderOptions(api_key="oa-key", base_url=url), dimensions=3),
    lambda url: drovik.OpenAiCompatEmbeddingModel(config=config(url), model="acme-embed", dimensions=3),
]


@pytest.mark.parametrize("make", EMBEDDING_CLASSES, ids=["OpenAiEmbeddingModel", "OpenAiCompatEmbeddingModel"])
@pytest.mark.parametrize("status, exc, text", [
    (401, ValueError, "authentication failed: authentication failed"),
    (429, RuntimeError, "LLM error: rate limited"),
    (500, RuntimeError, "LLM error: {name} HTTP 500 at {url}/embeddings: boom"),
])
async def test_embedding_classes_raise_the_builtin_errors_of_a_failed_embed(oai, make, status, exc, text):
    from mock_openai import Reply

    m = make(oai.url)
    oai.push(Reply.error(status, "boom"))
    with pytest.raises(exc) as info:
        await m.embed(["a"])
    name = "openai" if type(m) is drovik.OpenAiEmbeddingModel else "acme"
    assert type(info.value) is exc and str(info.value) == text.format(name=name, url=oai.url)


def test_openai_embedding_model_needs_a_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(drovik.AuthError, match="OPENAI_API_KEY"):
        drovik.OpenAiEmbeddingModel()
    monkeypatch.setenv("OPENAI_API_KEY", "env-key")
    assert drovik.OpenAiEmbeddingModel().model_id == "text-embedding-3-small"
    with pytest.raises(TypeError, match="argument 'model'"):
        drovik.OpenAiEmbeddingModel(model=5)
    with pytest.raises(TypeError):
        drovik.OpenAiEmbeddingModel(None)
