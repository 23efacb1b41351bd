"""No repr and no error text shows a key, a token or a password, URL user info included."""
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
])
def test_reprs_hide_credentials(make):
    obj = make()
    assert_clean(repr(obj))
    assert_clean(str(obj))


@pytest.mark.parametrize("make", [
    lambda: ProviderOptions(base_url=URL),
    lambda: OpenAiCompatConfig(provider_name="p", base_url=URL, api_key="k", default_model="m"),
    lambda: LangfuseConfig("pk", "sk", host=URL),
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
