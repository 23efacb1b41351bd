"""EmbeddingModel: construction, the factories, embed against a local OpenAI-format server, and Python subclasses
reached from the engine through their adapter."""
import asyncio
import dataclasses

import pytest

import drovik
from drovik import EmbeddingModel, EmbeddingResponse, ProviderOptions
from mock_openai import MockOpenAI, Reply, embedding_body
from private_helpers import helpers


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def openai_at(srv, **kw):
    return EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url), **kw)


def test_construction_init_and_repr():
    bare = EmbeddingModel()
    assert repr(bare) == "EmbeddingModel(model_id='', dimensions=0)"
    bare.__init__(model_id="m", dimensions=8)
    assert repr(bare) == "EmbeddingModel(model_id='m', dimensions=8)"
    for kwargs, exc in [({"dimensions": -1}, OverflowError), ({"dimensions": "8"}, TypeError),
                        ({"model_id": 1}, TypeError), ({"pricing": 1.0}, TypeError)]:
        with pytest.raises(exc):
            bare.__init__(**kwargs)
    assert (bare.model_id, bare.dimensions) == ("m", 8)

    class Sub(EmbeddingModel):
        def __init__(self, name):
            super().__init__(model_id=name, dimensions=2)

    assert Sub("x").model_id == "x"


def test_factory_defaults_and_argument_checks(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(drovik.AuthError):
        EmbeddingModel.openai()
    large = EmbeddingModel.openai(options=ProviderOptions(api_key="k"), model="text-embedding-3-large")
    assert (large.model_id, large.dimensions) == ("text-embedding-3-large", 1536)
    assert EmbeddingModel.openai(options=ProviderOptions(api_key="k"), dimensions=64).dimensions == 64
    large.__init__(model_id="ignored", dimensions=3)
    assert large.model_id == "text-embedding-3-large"
    with pytest.raises(TypeError, match="options"):
        EmbeddingModel.openai(options={"api_key": "k"})
    with pytest.raises(TypeError, match="texts"):
        large.embed("one string")
    with pytest.raises(TypeError, match="texts"):
        large.embed(["a", 2])
    # The local engine is tested in test_onnx_embed.py (loading it here would reach for the model hub).
    with pytest.raises(TypeError, match="options"):
        EmbeddingModel.local(options=ProviderOptions())


@pytest.mark.parametrize("name, var", [("together", "TOGETHER_API_KEY"), ("cohere", "COHERE_API_KEY"),
                                       ("fireworks", "FIREWORKS_API_KEY")])
async def test_compatible_factories(srv, monkeypatch, name, var):
    monkeypatch.delenv(var, raising=False)
    factory = getattr(EmbeddingModel, name)
    with pytest.raises(drovik.AuthError):
        factory()
    model = factory(options=ProviderOptions(api_key="k", base_url=srv.url))
    assert model.model_id and model.dimensions > 0
    resp = await model.embed(["a", "b"])
    assert len(resp.embeddings) == 2
    assert srv.last_body["input"] == ["a", "b"]


async def test_embed_against_the_server(srv):
    model = openai_at(srv, dimensions=3)
    resp = await model.embed(["x", "y", "z"])
    assert isinstance(resp, EmbeddingResponse)
    assert [v[0] for v in resp.embeddings] == [0.0, 1.0, 2.0]
    assert srv.last_body["input"] == ["x", "y", "z"]
    assert srv.last_body["model"] == "text-embedding-3-small"

    srv.push(Reply.error(401, "bad key"))
    with pytest.raises(ValueError, match="authentication failed"):
        await model.embed(["x"])
    srv.push(Reply.error(503))
    with pytest.raises(RuntimeError):
        await model.embed(["x"])


async def test_chosen_dimensions_stand_and_other_widths_fail(srv):
    model = openai_at(srv, dimensions=8)
    srv.push(Reply(kind="json", body=embedding_body(1, dims=2)))
    with pytest.raises(Exception, match="embedding vectors have 2 dimensions, 8 were configured"):
        await model.embed(["x"])
    assert model.dimensions == 8
    srv.push(Reply(kind="json", body=embedding_body(2, dims=8)))
    resp, _ = await asyncio.gather(model.embed(["x", "y"]), asyncio.sleep(0))
    assert [len(v) for v in resp.embeddings] == [8, 8]
    assert model.dimensions == 8
    # Without a chosen size the default stands and the service's width is taken as it comes.
    default = openai_at(srv)
    srv.push(Reply(kind="json", body=embedding_body(1, dims=2)))
    assert len((await default.embed(["x"])).embeddings[0]) == 2
    assert default.dimensions == 1536


def test_embed_on_a_bare_object_raises_at_the_call():
    with pytest.raises(NotImplementedError, match=r"^subclass must override embed\(\)$"):
        EmbeddingModel().embed(["a"])


# ---- Python subclasses through the engine adapter -------------------------------------------------------------


@dataclasses.dataclass
class DataReply:
    embeddings: list
    model: str
    metadata: dict
    extra: int = 0


class Shaped(EmbeddingModel):
    def __init__(self, result):
        super().__init__(model_id="shaped", dimensions=2)
        self.result = result
        self.seen = []

    async def embed(self, texts):
        self.seen.append(texts)
        r = self.result
        return r(texts) if callable(r) else r


@pytest.mark.parametrize(
    "result",
    [
        {"embeddings": [[0.1, 0.2]], "model": "m", "metadata": {}},
        DataReply(embeddings=[[0.1, 0.2]], model="m", metadata={}, extra=5),
    ],
)
async def test_subclass_results_decode(result):
    model = Shaped(result)
    resp = await helpers().engine_embed(model, ["t"])
    assert resp.model == "m"
    assert resp.embeddings[0] == pytest.approx([0.1, 0.2])
    assert model.seen == [["t"]]


async def test_subclass_returning_an_embedding_response():
    inner = await openai_at_response()
    model = Shaped(inner)
    assert (await helpers().engine_embed(model, ["q"])).model == inner.model


async def openai_at_response():
    with MockOpenAI() as srv:
        return await openai_at(srv).embed(["q"])


class NoOverride(EmbeddingModel):
    pass


class RaisesInside(EmbeddingModel):
    async def embed(self, texts):
        raise ValueError("bad size")


class PlainDef(EmbeddingModel):
    def embed(self, texts):
        return {"embeddings": [], "model": "m", "metadata": {}}


@pytest.mark.parametrize(
    "model, text",
    [
        (Shaped({"embeddings": [[0.1]], "model": "m"}),
         "subclass error: failed to decode subclass embed() result: ValueError: subclass embed() must return "
         "EmbeddingResponse or a compatible dict: missing field `metadata`"),
        (NoOverride(), "subclass error: dispatch setup failed: RuntimeError: subclass embed() raised before yielding "
                       "a coroutine: NotImplementedError: subclass must override embed()"),
        (RaisesInside(), "subclass error: subclass embed() raised: ValueError: bad size"),
        (PlainDef(), "subclass error: dispatch setup failed: TypeError: subclass embed() must be an async def "
                     "returning a coroutine: TypeError: "),
    ],
)
async def test_subclass_failures(model, text):
    with pytest.raises(RuntimeError) as info:
        await helpers().engine_embed(model, ["t"])
    assert str(info.value).startswith(text), str(info.value)


def test_adapter_copies_id_and_dimensions_when_made():
    class Uninit(EmbeddingModel):
        def __init__(self):
            pass

    assert tuple(helpers().embedding_adapter_info(Uninit())) == ("subclass", 0)
    m = Shaped({})
    assert tuple(helpers().embedding_adapter_info(m)) == ("shaped", 2)
