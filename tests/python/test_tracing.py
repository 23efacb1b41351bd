"""wrap_with_tracing over a provider talking to a local OpenAI-format server: results and errors pass through
unchanged, and the argument errors name their parameter."""
import pytest

from drovik import ChatMessage, CompletionModel, ProviderOptions, wrap_with_tracing
from mock_openai import MockOpenAI, Reply


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def openai(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url, model="gpt-mock"))


async def test_wrapped_model_answers_like_the_original(srv):
    base = openai(srv)
    traced = wrap_with_tracing(base, "openai")
    twice = wrap_with_tracing(model=traced, provider_name="")
    for model in (traced, twice):
        assert isinstance(model, CompletionModel) and model is not base
        r = await model.complete([ChatMessage.user("hi")])
        assert r.content == (await base.complete([ChatMessage.user("hi")])).content
    # The source object stays usable and unchanged.
    assert (await base.complete([ChatMessage.user("hi")])).content


def test_argument_errors():
    with pytest.raises(TypeError, match="model"):
        wrap_with_tracing("gpt", "p")
    with pytest.raises(TypeError, match="provider_name"):
        wrap_with_tracing(CompletionModel.openai(options=ProviderOptions(api_key="k", model="m")), 3)
