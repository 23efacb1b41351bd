"""Provider and model description classes and the registration of a model's price."""
import pytest

import drovik
from drovik import ModelCapabilities, ModelInfo, ModelPricing, ModelRegistry, ProviderCapabilities, ProviderConfig
from drovik import ProviderInfo

MODEL_FLAGS = ["chat", "streaming", "tool_use", "structured_output", "vision", "image_generation", "embeddings",
               "video_generation", "text_to_speech", "speech_to_text", "audio_generation", "three_d_generation"]
PROVIDER_FLAGS = ["streaming", "tool_calling", "structured_output", "vision", "model_listing", "embeddings"]


@pytest.mark.parametrize("cls, flags", [(ModelCapabilities, MODEL_FLAGS), (ProviderCapabilities, PROVIDER_FLAGS)])
def test_each_flag_is_its_own_field(cls, flags):
    for flag in flags:
        obj = cls(**{flag: True})
        assert [getattr(obj, f) for f in flags] == [f == flag for f in flags]
    with pytest.raises(TypeError, match=f"argument '{flags[0]}': 'int' object is not an instance of 'bool'"):
        cls(**{flags[0]: 1})
    with pytest.raises(TypeError):
        cls(True)


def test_capability_reprs_show_their_selected_flags():
    assert repr(ModelCapabilities()) == "ModelCapabilities(chat=false, streaming=false, tool_use=false, vision=false)"
    assert repr(ModelCapabilities(vision=True, embeddings=True)) == (
        "ModelCapabilities(chat=false, streaming=false, tool_use=false, vision=true)")
    assert repr(ProviderCapabilities(tool_calling=True, model_listing=True)) == (
        "ProviderCapabilities(streaming=false, tool_calling=true, vision=false, embeddings=false)")


def test_model_info_fields_and_repr():
    p = ModelPricing(input_per_million=1.0)
    info = ModelInfo(id="gpt-4o", provider="openai", context_length=128000, pricing=p, name="GPT")
    assert repr(info) == "ModelInfo(id=gpt-4o, provider=openai, context_length=Some(128000))"
    assert (info.id, info.provider, info.name, info.context_length) == ("gpt-4o", "openai", "GPT", 128000)
    assert info.pricing is not info.pricing and info.pricing.input_per_million == 1.0
    assert not hasattr(info, "capabilities")
    bare = ModelInfo(id="a", provider="b")
    assert (bare.name, bare.context_length, bare.pricing) == (None, None, None)
    assert repr(bare) == "ModelInfo(id=a, provider=b, context_length=None)"
    with pytest.raises(TypeError):
        ModelInfo(id="a")
    with pytest.raises(OverflowError):
        ModelInfo(id="a", provider="b", context_length=-1)
    with pytest.raises(TypeError, match="argument 'pricing'"):
        ModelInfo(id="a", provider="b", pricing={"input_per_million": 1})


@pytest.mark.parametrize(
    "caps, ok, expected",
    [({"chat": True}, True, None), ({"chat": True, "not_a_flag": 5}, True, None), ({"chat": None}, False, "'bool'"),
     (ModelCapabilities(chat=True), False, "'ModelCapabilities' object is not an instance of 'dict'"),
     ([("chat", True)], False, "'list' object is not an instance of 'dict'"), ({"vision": 1}, False, "'bool'")],
)
def test_model_info_reads_capabilities_from_a_dict(caps, ok, expected):
    if ok:
        ModelInfo(id="a", provider="b", capabilities=caps)
    else:
        with pytest.raises(TypeError, match="argument 'capabilities'") as info:
            ModelInfo(id="a", provider="b", capabilities=caps)
        assert str(info.value).endswith(expected)


def test_provider_config_fields_and_repr():
    assert repr(ProviderConfig(name="x")) == 'ProviderConfig(name=Some("x"), provider_id=None, model_id=None)'
    assert repr(ProviderConfig(name='a"b', provider_id="p", model_id="m")) == (
        'ProviderConfig(name=Some("a\\"b"), provider_id=Some("p"), model_id=Some("m"))')
    caps = ModelCapabilities(chat=True)
    cfg = ProviderConfig(base_url="http://127.0.0.1:1", context_length=8, max_output_tokens=2,
                         vram_estimate_bytes=2**64 - 1, pricing=ModelPricing(per_image=0.1), capabilities=caps)
    assert (cfg.base_url, cfg.context_length, cfg.max_output_tokens, cfg.vram_estimate_bytes) == (
        "http://127.0.0.1:1", 8, 2, 2**64 - 1)
    assert cfg.pricing.per_image == 0.1 and cfg.capabilities.chat is True and cfg.capabilities is not caps
    assert ProviderConfig().pricing is None and ProviderConfig().capabilities is None
    with pytest.raises(TypeError, match="argument 'capabilities'"):
        ProviderConfig(capabilities={"chat": True})
    with pytest.raises(AttributeError):
        cfg.name = "y"


@pytest.mark.parametrize("cls", [ModelCapabilities, ProviderCapabilities, ModelInfo, ProviderConfig])
def test_value_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_abstract_bases_raise_until_overridden():
    base = ProviderInfo()
    for name in ("provider_name", "base_url", "capabilities"):
        with pytest.raises(NotImplementedError, match=rf"^subclass must override {name}\(\)$"):
            getattr(base, name)()
    reg = ModelRegistry()
    with pytest.raises(NotImplementedError, match=r"subclass must override list_models\(\)"):
        reg.list_models()
    with pytest.raises(TypeError, match="argument '_model_id'"):
        reg.get_model(1)
    with pytest.raises(NotImplementedError, match=r"subclass must override get_model\(\)"):
        reg.get_model("m")
    with pytest.raises(TypeError):
        ProviderInfo(1)

    class Mine(ProviderInfo):
        def provider_name(self):
            return "mine"

    assert Mine().provider_name() == "mine" and isinstance(Mine(), ProviderInfo)


def test_register_from_model_info():
    drovik.register_from_model_info(ModelInfo(id="desc-no-price", provider="p"))
    drovik.register_from_model_info(ModelInfo(id="desc-empty-price", provider="p", pricing=ModelPricing()))
    assert drovik.lookup_pricing("desc-no-price") is None and drovik.lookup_pricing("desc-empty-price") is None
    drovik.register_from_model_info(
        ModelInfo(id="vendor/Desc-Input-Only-2024-01-01", provider="p", pricing=ModelPricing(input_per_million=2.5)))
    got = drovik.lookup_pricing("desc-input-only")
    assert (got.input_per_million, got.output_per_million, got.per_image) == (2.5, 0.0, None)
    drovik.register_from_model_info(ModelInfo(id="desc-images", provider="p", pricing=ModelPricing(per_image=0.25)))
    assert drovik.compute_image_cost("desc-images", 4) == 1.0
    with pytest.raises(TypeError, match="argument 'info'"):
        drovik.register_from_model_info({"id": "x"})
