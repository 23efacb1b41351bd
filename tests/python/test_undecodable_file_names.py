"""A file name that is not UTF-8, as os.listdir and os.fsdecode give it (a str whose undecodable bytes are escaped
as lone surrogates), is taken by every class that takes a path: its bytes reach the system, and what gives the path
back gives the same str (a getter) or shows its bytes, the undecodable ones as \\xNN (a repr, which prints on any
terminal)."""

import asyncio
import os
import pathlib
import sys

import pytest

import drovik

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "fixtures"))

BAD = os.fsdecode(b"/tmp/undecodable-\xff")
SHOWN = "/tmp/undecodable-\\xff"  # how a repr shows it

# (class, field, the other constructor arguments, whether the repr shows the field)
OPTION_PATHS = [
    (drovik.LlamaCppOptions, "model_path", {}, True),
    (drovik.LlamaCppOptions, "cache_dir", {}, False),
    (drovik.EmbedOptions, "cache_dir", {}, True),
    (drovik.OnnxEmbedOptions, "cache_dir", {}, False),
    (drovik.TensorEmbedOptions, "cache_dir", {}, False),
    (drovik.TensorLlmOptions, "cache_dir", {}, False),
    (drovik.WhisperOptions, "cache_dir", {}, False),
    (drovik.PiperOptions, "cache_dir", {}, False),
    (drovik.DiffusionOptions, "cache_dir", {}, False),
    (drovik.MistralEngineOptions, "cache_dir", {"model_id": "org/repo"}, False),
]


@pytest.mark.parametrize("cls, field, others, shown", OPTION_PATHS, ids=[f"{c.__name__}.{f}" for c, f, _, _ in OPTION_PATHS])
def test_option_paths_keep_an_undecodable_name(cls, field, others, shown):
    o = cls(**others, **{field: BAD})
    assert getattr(o, field) == BAD
    assert (SHOWN in repr(o)) == shown and repr(o).isprintable()
    setattr(o, field, BAD + "-2")
    assert getattr(o, field) == BAD + "-2"
    # A NUL is still taken here, as before: the engine's file steps refuse it.
    setattr(o, field, "a\0b")
    assert getattr(o, field) == "a\0b"
    with pytest.raises(TypeError, match="value"):
        setattr(o, field, b"/tmp/x")
    assert getattr(o, field) == "a\0b"


def test_factories_and_getters_keep_an_undecodable_name():
    src = drovik.ImageSource.file(BAD + ".png")
    assert src.path == pathlib.Path(BAD + ".png") and SHOWN + ".png" in repr(src) and repr(src).isprintable()
    assert drovik.InferenceImageSource.path(BAD + ".png").path_value == pathlib.Path(BAD + ".png")
    assert drovik.InferenceImage.from_path(BAD + ".png").source.path_value == pathlib.Path(BAD + ".png")
    req = drovik.TranscriptionRequest.from_file(BAD + ".wav", language="en")
    assert req.language == "en" and req.audio_url == ""
    provider = drovik.LlamaCppProvider(options=drovik.LlamaCppOptions(model_path=BAD + ".gguf"))
    assert provider.model_id == BAD + ".gguf" and repr(provider) == f"LlamaCppProvider(model_id='{SHOWN}.gguf')"
    for bad_nul in (lambda: drovik.ImageSource.file("a\0b"), lambda: drovik.InferenceImage.from_path("a\0b")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            bad_nul()


def undecodable_dir(tmp_path):
    d = os.path.join(os.fsdecode(bytes(tmp_path)), os.fsdecode(b"dir-\xfe"))
    os.mkdir(d)
    return d


def test_files_under_an_undecodable_name_are_opened(tmp_path):
    d = undecodable_dir(tmp_path)
    r = drovik.PromptRegistry()
    r.register("greet", drovik.PromptTemplate("Hello {{who}}!"))
    r.to_file(os.path.join(d, os.fsdecode(b"p-\xff.yaml")))
    assert os.listdir(os.fsencode(d)) == [b"p-\xff.yaml"]
    assert drovik.PromptRegistry.from_dir(d).render("greet", who="x").content == "Hello x!"

    store = drovik.ContentStore.local_file(d)
    assert "dir-\\xfe" in repr(store) and repr(store).isprintable()

    wav = os.path.join(d, os.fsdecode(b"a-\xff.wav"))
    open(wav, "wb").close()
    assert drovik.TranscriptionRequest.from_file(wav) is not None


def test_a_gguf_under_an_undecodable_name_loads(tmp_path):
    from tiny_gguf import write_tiny_llama

    path = os.path.join(undecodable_dir(tmp_path), os.fsdecode(b"m-\xff.gguf"))
    write_tiny_llama(path)
    provider = drovik.LlamaCppProvider(options=drovik.LlamaCppOptions(model_path=path))
    assert provider.model_id == path

    async def load():
        await provider.load()
        loaded = await provider.is_loaded()
        await provider.unload()
        return loaded

    assert asyncio.run(load()) is True
