"""Provider key and error-text functions."""
import pytest

import drovik


def test_env_var_lookup_is_exact():
    assert drovik.env_var_for_provider("openai") == "OPENAI_API_KEY"
    assert drovik.env_var_for_provider("OpenAI") is None
    assert drovik.env_var_for_provider("") is None
    for provider, variable in drovik.PROVIDER_ENV_VARS:
        assert drovik.env_var_for_provider(provider) == variable
    with pytest.raises(TypeError, match="argument 'provider'"):
        drovik.env_var_for_provider(None)


def test_resolve_prefers_a_non_empty_explicit_key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "from-env")
    assert drovik.resolve_api_key("openai", explicit="sk-x") == "sk-x"
    assert drovik.resolve_api_key("openai", explicit="") == "from-env"
    assert drovik.resolve_api_key("openai") == "from-env"
    monkeypatch.setenv("OPENAI_API_KEY", "  spaced  ")
    assert drovik.resolve_api_key("openai") == "  spaced  "
    with pytest.raises(TypeError):
        drovik.resolve_api_key("openai", "positional")


def test_resolve_without_a_key_raises_auth_error(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(drovik.AuthError) as info:
        drovik.resolve_api_key("openai", explicit="")
    assert "OPENAI_API_KEY" in str(info.value)
    assert not str(info.value).startswith("authentication failed")
    with pytest.raises(drovik.AuthError):
        drovik.resolve_api_key("no-such-provider")


def test_http_tail_forms():
    assert drovik.format_provider_http_tail("raw body", detail="structured") == "structured"
    assert drovik.format_provider_http_tail("é" * 250) == "é" * 200
    assert drovik.format_provider_http_tail("b", request_id="r-1") == "b (request-id=r-1)"
    with pytest.raises(TypeError, match="argument 'detail'"):
        drovik.format_provider_http_tail("b", detail=3)
