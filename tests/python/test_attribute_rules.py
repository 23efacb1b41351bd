"""The shared rules of the option and configuration attributes: what reading gives, what an assignment
accepts, the errors of a refused value (with the name the class gives the assigned value), that a refused
value leaves the field unchanged, and that deleting an attribute is refused."""

import math

import pytest

import drovik as d

# Field kinds: the values an assignment must accept (with what reads back) and must refuse.
U32_MAX = 4294967295
U64_MAX = 18446744073709551615
RANGE = "out of range integral type conversion attempted"

ACCEPT = {
    "str": [("", ""), ("x/é", "x/é")],
    "opt_str": [(None, None), ("", ""), ("q8_0", "q8_0")],
    "u32": [(0, 0), (U32_MAX, U32_MAX), (True, 1)],
    "u64": [(0, 0), (U64_MAX, U64_MAX)],
    "bool": [(True, True), (False, False)],
    "f32": [(None, None), (0.1, 0.10000000149011612), (8, 8.0), (-1.0, -1.0), (1e39, math.inf)],
}
ACCEPT["opt_u32"] = ACCEPT["u32"] + [(None, None)]
ACCEPT["opt_u64"] = ACCEPT["u64"] + [(None, None)]
ACCEPT["opt_bool"] = ACCEPT["bool"] + [(None, None)]

# (value, exception, message; None: only the argument prefix is checked; "{arg}" stands for the name)
REFUSE = {
    "str": [
        (None, TypeError, "argument '{arg}': 'None' is not an instance of 'str'"),
        (5, TypeError, "argument '{arg}': 'int' object is not an instance of 'str'"),
        (b"x", TypeError, "argument '{arg}': 'bytes' object is not an instance of 'str'"),
        ("\ud800", UnicodeEncodeError, ""),  # a lone surrogate has no UTF-8 form
    ],
    "u32": [(-1, OverflowError, RANGE), (U32_MAX + 1, OverflowError, RANGE), (2.0, TypeError, None),
            ("1", TypeError, None)],
    "u64": [(-1, OverflowError, ""), (U64_MAX + 1, OverflowError, ""), (2.0, TypeError, None)],
    "bool": [(1, TypeError, "argument '{arg}': 'int' object is not an instance of 'bool'"),
             (None, TypeError, "argument '{arg}': 'None' is not an instance of 'bool'")],
    "f32": [("7.5", TypeError, None)],
}
REFUSE["opt_str"] = REFUSE["str"][1:]
REFUSE["opt_u32"] = [r for r in REFUSE["u32"]]
REFUSE["opt_u64"] = REFUSE["u64"]
REFUSE["opt_bool"] = REFUSE["bool"][:1]


def _class_fields():
    """(constructor, argument name, [(attribute, kind)]) for every class with assignable attributes."""
    opt3 = [("api_key", "opt_str"), ("model", "opt_str"), ("base_url", "opt_str")]
    return [
        (d.ProviderOptions, "value", opt3),
        (lambda: d.AzureOptions("res", "dep"), "value",
         [("resource_name", "str"), ("deployment_name", "str"), ("api_version", "opt_str")] + opt3),
        (lambda: d.BedrockOptions("us-east-1"), "value", [("region", "str")] + opt3),
        (d.FalOptions, "value", opt3 + [("enterprise", "bool"), ("auto_route_modality", "bool")]),
        (d.CompletionOptions, None,
         [("temperature", "f32"), ("top_p", "f32"), ("max_tokens", "opt_u32"), ("model", "opt_str")]),
        (d.RetryConfig, "v", [("max_retries", "u32"), ("initial_delay_ms", "u64"), ("max_delay_ms", "u64"),
                              ("honor_retry_after", "bool"), ("jitter", "bool")]),
        (d.CacheConfig, "v", [("ttl_seconds", "u64"), ("max_entries", "u64")]),
        (lambda: d.LangfuseConfig("pk", "sk"), "v",
         [("public_key", "str"), ("secret_key", "str"), ("host", "opt_str"), ("batch_size", "u64"),
          ("flush_interval_ms", "u64")]),
        (lambda: d.OtlpConfig(endpoint="http://127.0.0.1:4317", service_name="svc"), "v",
         [("endpoint", "str"), ("service_name", "str")]),
        (d.LlamaCppOptions, "value",
         [("model_path", "opt_str"), ("device", "opt_str"), ("quantization", "opt_str"),
          ("context_length", "opt_u64"), ("n_gpu_layers", "opt_u32"), ("cache_dir", "opt_str")]),
        (d.TensorEmbedOptions, "value",
         [("model_id", "opt_str"), ("device", "opt_str"), ("revision", "opt_str"), ("cache_dir", "opt_str")]),
        (lambda: d.MistralEngineOptions("m"), "value",
         [("model_id", "str"), ("quantization", "opt_str"), ("device", "opt_str"), ("context_length", "opt_u64"),
          ("max_batch_size", "opt_u64"), ("chat_template", "opt_str"), ("cache_dir", "opt_str")]),
        (d.DiffusionOptions, "value",
         [("model_id", "opt_str"), ("device", "opt_str"), ("width", "opt_u32"), ("height", "opt_u32"),
          ("num_inference_steps", "opt_u32"), ("guidance_scale", "f32"), ("cache_dir", "opt_str")]),
        (d.WhisperOptions, "value",
         [("device", "opt_str"), ("language", "opt_str"), ("diarize", "opt_bool"), ("cache_dir", "opt_str")]),
        (d.PiperOptions, "value",
         [("model_id", "opt_str"), ("speaker_id", "opt_u32"), ("sample_rate", "opt_u32"), ("cache_dir", "opt_str")]),
        (d.OnnxEmbedOptions, "value",
         [("model_name", "opt_str"), ("cache_dir", "opt_str"), ("max_batch_size", "opt_u64"),
          ("show_download_progress", "opt_bool")]),
        (d.EmbedOptions, "value",
         [("model_name", "opt_str"), ("cache_dir", "opt_str"), ("max_batch_size", "opt_u64"),
          ("show_download_progress", "opt_bool")]),
    ]


def _cases():
    for make, arg, fields in _class_fields():
        for attr, kind in fields:
            name = getattr(make, "__name__", None)
            cls_name = name if name and name != "<lambda>" else type(make()).__name__
            yield pytest.param(make, arg or attr, attr, kind, id=f"{cls_name}.{attr}")


@pytest.mark.parametrize("make, arg, attr, kind", list(_cases()))
def test_assignment_converts_or_refuses_and_leaves_the_field(make, arg, attr, kind):
    obj = make()
    for value, expected in ACCEPT[kind]:
        setattr(obj, attr, value)
        got = getattr(obj, attr)
        assert got == expected and type(got) is type(expected), (value, got)
    keep = ACCEPT[kind][-1][0]
    setattr(obj, attr, keep)
    before = getattr(obj, attr)
    for value, exc, message in REFUSE[kind]:
        with pytest.raises(exc) as info:
            setattr(obj, attr, value)
        text = str(info.value)
        if message is None:
            assert text.startswith(f"argument '{arg}': "), text
            assert isinstance(info.value.__cause__, TypeError)
        elif message:
            assert text == message.format(arg=arg)
        if exc is not TypeError:
            assert not text.startswith("argument")
        assert getattr(obj, attr) == before
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(obj, attr)
    assert getattr(obj, attr) == before


@pytest.mark.parametrize(
    "make, expected",
    [
        (d.CompletionOptions, dict(temperature=None, max_tokens=None, top_p=None, model=None, tools=None,
                                   response_format=None)),
        (d.RetryConfig, dict(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, honor_retry_after=True,
                             jitter=True)),
        (d.CacheConfig, dict(ttl_seconds=300, max_entries=1000)),
        (lambda: d.LangfuseConfig("pk", "sk"), dict(public_key="pk", secret_key="sk", host=None, batch_size=100,
                                                    flush_interval_ms=5000)),
        (d.FalOptions, dict(api_key=None, enterprise=False, auto_route_modality=True)),
        (d.WhisperOptions, dict(device=None, language=None, diarize=None, cache_dir=None)),
        (d.DiffusionOptions, dict(model_id=None, width=None, height=None, num_inference_steps=None,
                                  guidance_scale=None, cache_dir=None)),
        (d.TensorEmbedOptions, dict(model_id=None, device=None, revision=None, cache_dir=None)),
        (d.PiperOptions, dict(model_id=None, speaker_id=None, sample_rate=None, cache_dir=None)),
    ],
)
def test_defaults_after_construction(make, expected):
    obj = make()
    assert {k: getattr(obj, k) for k in expected} == expected


@pytest.mark.parametrize(
    "make, attr",
    [
        (lambda: d.OpenAiCompatConfig(provider_name="p", base_url="http://h", api_key="k", default_model="m"),
         "api_key"),
        (d.FalOptions, "endpoint"),
        (d.WhisperOptions, "model"),
        (lambda: d.ModelInfo(id="m", provider="p", capabilities={"vision": True}), "vision"),
    ],
)
def test_fields_without_an_attribute(make, attr):
    obj = make()
    with pytest.raises(AttributeError):
        getattr(obj, attr)


@pytest.mark.parametrize(
    "make, attr, value",
    [
        (lambda: d.OpenAiCompatConfig(provider_name="p", base_url="http://h", api_key="k", default_model="m"),
         "base_url", "http://other"),
        (lambda: d.ModelInfo(id="m", provider="p"), "id", "x"),
        (lambda: d.WorkflowHistory("6F9619FF-8B86-D011-B42D-00C04FC964FF", "wf"), "workflow_name", "x"),
        (d.WhisperOptions, "model", d.WhisperModel.Base),
    ],
)
def test_read_only_attributes_refuse_assignment(make, attr, value):
    obj = make()
    with pytest.raises(AttributeError):
        setattr(obj, attr, value)


def test_enumeration_fields_hand_out_the_shared_members():
    opts = d.DiffusionOptions()
    assert opts.scheduler is d.DiffusionScheduler.EulerA
    opts.scheduler = d.DiffusionScheduler.Ddim
    assert opts.scheduler is opts.scheduler is d.DiffusionScheduler.Ddim
    for bad, name in [("ddim", "str"), (None, None), (d.Quantization.Q8_0, "Quantization")]:
        with pytest.raises(TypeError) as info:
            opts.scheduler = bad
        head = "'None' is not" if bad is None else f"'{name}' object is not"
        assert str(info.value) == f"argument 'value': {head} an instance of 'DiffusionScheduler'"
        assert opts.scheduler is d.DiffusionScheduler.Ddim

    cache = d.CacheConfig()
    assert cache.strategy is d.CacheStrategy.ContentHash
    cache.strategy = d.CacheStrategy.Off
    assert cache.strategy is d.CacheStrategy.Off
    with pytest.raises(TypeError, match=r"^argument 'v': 'None' is not an instance of 'CacheStrategy'$"):
        cache.strategy = None
    assert cache.strategy is d.CacheStrategy.Off


def test_enumeration_members_given_to_a_constructor_read_back_as_text():
    opts = d.MistralEngineOptions("m", quantization=d.Quantization.Q4KM, device=d.Device.Cpu)
    assert (opts.quantization, opts.device) == ("q4_k_m", "cpu")
    with pytest.raises(TypeError, match=r"^argument 'value': 'Quantization' object is not an instance of 'str'$"):
        opts.quantization = d.Quantization.Q8_0
    assert opts.quantization == "q4_k_m"


def test_completion_option_tools_and_response_format_are_kept_by_reference():
    t1 = d.ToolDef(name="a", description="", parameters={}, handler=lambda: None)
    t2 = d.ToolDef(name="b", description="", parameters={}, handler=lambda: None)
    opts = d.CompletionOptions()
    opts.tools = (t1, t2)
    first, second = opts.tools, opts.tools
    assert first is not second and first[0] is t1 and first[1] is t2
    for bad, text in [("ab", None), ({"a": t1}, "'dict' object is not an instance of 'Sequence'"),
                      ([t1, 5], "'int' object is not an instance of 'ToolDef'")]:
        with pytest.raises(TypeError) as info:
            opts.tools = bad
        assert str(info.value).startswith("argument 'tools': ")
        if text:
            assert str(info.value) == "argument 'tools': " + text
        assert opts.tools == [t1, t2]
    opts.tools = []
    assert opts.tools == []
    fmt = {"type": "json_object"}
    opts.response_format = fmt
    assert opts.response_format is fmt
    opts.response_format = None
    assert opts.response_format is None


def test_nested_records_read_as_fresh_copies():
    info = d.ModelInfo(id="m", provider="p", pricing=d.ModelPricing(input_per_million=1.5))
    a, b = info.pricing, info.pricing
    assert a is not b and a.input_per_million == b.input_per_million == 1.5
    bare = d.ModelInfo(id="m", provider="p")
    assert (bare.name, bare.context_length, bare.pricing) == (None, None, None)


def test_every_assignable_attribute_of_the_module_refuses_deletion():
    seen = 0
    for name in dir(d):
        cls = getattr(d, name)
        if not isinstance(cls, type):
            continue
        for attr, prop in vars(cls).items():
            if isinstance(prop, property) and prop.fset is not None:
                seen += 1
                assert prop.fdel is not None, f"{name}.{attr}"
                with pytest.raises(AttributeError, match="^property has no deleter$"):
                    prop.fdel(object())
    assert seen  # the sweep found the module's assignable attributes


def test_a_finaliser_run_by_a_replaced_value_meets_the_writer_at_once():
    # The previous value is released while the setter still holds the object exclusively.
    opts = d.CompletionOptions(model="m")
    seen = []

    class Format(dict):
        def __del__(self):
            try:
                seen.append(opts.model)
            except RuntimeError as e:
                seen.append(str(e))

    opts.response_format = Format()
    opts.response_format = None
    assert seen == ["Already mutably borrowed"]
    assert opts.model == "m" and opts.response_format is None
