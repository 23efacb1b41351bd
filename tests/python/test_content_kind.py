"""ContentKind and ProviderId (one shared instance per variant, wire-name text forms, from_str, the MIME and
extension look-ups) and ContentHandle (constructor types, read-only fields, repr, pickling)."""

import pickle

import pytest

from drovik import ContentHandle, ContentKind, ProviderId

KINDS = ["Image", "Audio", "Video", "Document", "ThreeDModel", "Cad", "Archive", "Font", "Code", "Data", "Other"]
WIRE = ["image", "audio", "video", "document", "three_d_model", "cad", "archive", "font", "code", "data", "other"]


def test_members_numbers_and_text_forms():
    for number, (name, wire) in enumerate(zip(KINDS, WIRE)):
        kind = getattr(ContentKind, name)
        assert int(kind) == number and kind == number
        assert str(kind) == wire and kind.name_str == wire and repr(kind) == f"ContentKind.{wire}"
        assert ContentKind.from_str(wire) is kind


def test_comparisons_and_hashing():
    assert ContentKind.Cad == 5 and ContentKind.Other == 10
    assert ContentKind.Other != "other" and ContentKind.Image != ContentKind.Audio
    with pytest.raises(TypeError):
        ContentKind.Image < ContentKind.Audio
    with pytest.raises(TypeError):
        {ContentKind.Image}
    with pytest.raises(TypeError):
        ContentKind()


@pytest.mark.parametrize("call, want", [
    (lambda: ContentKind.from_extension("PNG"), ContentKind.Image),
    (lambda: ContentKind.from_extension(".png"), ContentKind.Other),
    (lambda: ContentKind.from_extension("asm"), ContentKind.Cad),
    (lambda: ContentKind.from_mime("text/plain"), ContentKind.Code),
    (lambda: ContentKind.from_mime("application/json; charset=utf-8"), ContentKind.Other),
    (lambda: ContentKind.from_mime(mime="model/gltf-binary"), ContentKind.ThreeDModel),
])
def test_lookups_give_the_shared_instance(call, want):
    assert call() is want


@pytest.mark.parametrize("value", ["Image", "", "image ", "three-d-model", "image\0png", "\u00e9"])
def test_from_str_refuses_other_texts(value):
    with pytest.raises(ValueError) as e:
        ContentKind.from_str(value)
    assert str(e.value) == f"unknown content kind: '{value}'"


def test_lookups_take_only_str():
    with pytest.raises(TypeError, match="argument 'mime'"):
        ContentKind.from_mime(None)
    with pytest.raises(TypeError, match="argument 'ext'"):
        ContentKind.from_extension(b"png")


def test_handle_fields_and_repr():
    h = ContentHandle("img-1", ContentKind.Image, mime_type="image/png", byte_size=1024)
    assert (h.id, h.mime_type, h.byte_size, h.display_name) == ("img-1", "image/png", 1024, None)
    assert h.kind is ContentKind.Image
    assert repr(h) == ('ContentHandle(id=\'img-1\', kind=image, mime_type=Some("image/png"), byte_size=Some(1024), '
                       'display_name=None)')
    bare = ContentHandle(id="a", kind=ContentKind.Audio)
    assert repr(bare) == "ContentHandle(id='a', kind=audio, mime_type=None, byte_size=None, display_name=None)"
    named = ContentHandle("n", ContentKind.Other, display_name='say "hi"\n')
    assert repr(named).endswith('display_name=Some("say \\"hi\\"\\n"))')
    with pytest.raises(AttributeError):
        h.id = "other"


@pytest.mark.parametrize("kwargs, param", [
    ({"id": "x", "kind": "image"}, "kind"),
    ({"id": 1, "kind": ContentKind.Image}, "id"),
    ({"id": "x", "kind": ContentKind.Image, "byte_size": "5"}, "byte_size"),
    ({"id": "x", "kind": ContentKind.Image, "mime_type": 3}, "mime_type"),
])
def test_handle_argument_types(kwargs, param):
    with pytest.raises(TypeError, match=f"argument '{param}'"):
        ContentHandle(**kwargs)


def test_handle_range_and_positional_rules():
    with pytest.raises(OverflowError):
        ContentHandle("x", ContentKind.Image, byte_size=-1)
    with pytest.raises(OverflowError):
        ContentHandle("x", ContentKind.Image, byte_size=2**64)
    assert ContentHandle("x", ContentKind.Image, byte_size=2**64 - 1).byte_size == 2**64 - 1
    with pytest.raises(TypeError):
        ContentHandle("x", ContentKind.Image, "image/png")  # mime_type is keyword-only


def test_handle_pickles():
    h = ContentHandle("drovik_1", ContentKind.ThreeDModel, mime_type="model/gltf-binary", byte_size=7,
                      display_name="ship.glb")
    for proto in (2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(h, protocol=proto))
        assert repr(back) == repr(h) and back.kind is ContentKind.ThreeDModel


PROVIDERS = [("OpenAi", "openai"), ("OpenAiCompat", "openai_compat"), ("Azure", "azure"), ("Anthropic", "anthropic"),
             ("Gemini", "gemini"), ("Responses", "responses"), ("Fal", "fal")]


def test_provider_ids():
    for number, (name, wire) in enumerate(PROVIDERS):
        p = getattr(ProviderId, name)
        assert int(p) == number and p == number and p.name_str == wire
        assert repr(p) == str(p) == f"ProviderId.{wire}"
        assert ProviderId.from_str(value=wire) is p
    assert ProviderId.OpenAiCompat == True and ProviderId.Fal != "fal"  # noqa: E712
    with pytest.raises(TypeError):
        ProviderId.Fal < ProviderId.Gemini
    with pytest.raises(TypeError):
        hash(ProviderId.Fal)
    with pytest.raises(ValueError) as e:
        ProviderId.from_str("Gemini")
    assert str(e.value) == "unknown provider id: 'Gemini'"
    with pytest.raises(TypeError, match="argument 'value'"):
        ProviderId.from_str(4)
    with pytest.raises(TypeError):
        ProviderId()
