"""ContentKind, ContentHandle and the content-reference schema functions."""

import pytest

import drovik
from drovik import ContentHandle, ContentKind

WIRE = ["image", "audio", "video", "document", "three_d_model", "cad", "archive", "font", "code", "data", "other"]
NAMES = ["Image", "Audio", "Video", "Document", "ThreeDModel", "Cad", "Archive", "Font", "Code", "Data", "Other"]


def test_members_numbers_wire_names_and_text_forms():
    for i, (name, wire) in enumerate(zip(NAMES, WIRE)):
        k = getattr(ContentKind, name)
        assert (int(k), str(k), repr(k), k.name_str) == (i, wire, "ContentKind." + wire, wire)
        assert ContentKind.from_str(wire) is k
        assert k == i and k != i + 1
    assert ContentKind.Other != "other"
    with pytest.raises(TypeError):
        ContentKind.Image < ContentKind.Audio
    with pytest.raises(TypeError):
        hash(ContentKind.Image)
    with pytest.raises(TypeError):
        ContentKind()


def test_from_str_is_exact():
    with pytest.raises(ValueError) as e:
        ContentKind.from_str("Image")
    assert str(e.value) == "unknown content kind: 'Image'"


@pytest.mark.parametrize("ext,kind", [
    ("PNG", ContentKind.Image), (".png", ContentKind.Other), ("", ContentKind.Other), ("asm", ContentKind.Cad),
    ("ts", ContentKind.Code), ("txt", ContentKind.Document), ("x_t", ContentKind.Cad), ("woff2", ContentKind.Font),
    ("sql", ContentKind.Code), ("xml", ContentKind.Data), ("svg", ContentKind.Image), ("blend", ContentKind.ThreeDModel),
])
def test_from_extension(ext, kind):
    assert ContentKind.from_extension(ext) is kind


@pytest.mark.parametrize("mime,kind", [
    ("text/plain", ContentKind.Code), ("TEXT/CSV", ContentKind.Data), ("image", ContentKind.Image),
    ("text", ContentKind.Code), ("application/json; charset=utf-8", ContentKind.Other),
    ("text/html; charset=utf-8", ContentKind.Code), ("application/vnd.ms-pki.stl", ContentKind.Cad),
    ("application/x-foo-gltf", ContentKind.ThreeDModel), ("application/octet-stream", ContentKind.Other),
    ("application/vnd.ms-fontobject", ContentKind.Font), ("model/obj", ContentKind.ThreeDModel),
    ("application/epub+zip", ContentKind.Document), ("application/x-7z-compressed", ContentKind.Archive),
])
def test_from_mime(mime, kind):
    assert ContentKind.from_mime(mime) is kind


def test_handle_values_and_repr():
    h = ContentHandle("abc", ContentKind.Audio)
    assert repr(h) == "ContentHandle(id='abc', kind=audio, mime_type=None, byte_size=None, display_name=None)"
    assert (h.mime_type, h.byte_size, h.display_name) == (None, None, None)
    h = ContentHandle("i", ContentKind.Image, mime_type="image/png", byte_size=1024, display_name='a "b"')
    assert h.kind is ContentKind.Image
    assert repr(h) == ('ContentHandle(id=\'i\', kind=image, mime_type=Some("image/png"), byte_size=Some(1024), '
                       'display_name=Some("a \\"b\\""))')
    with pytest.raises(AttributeError):
        h.id = "other"
    with pytest.raises(TypeError, match="kind"):
        ContentHandle("x", "image")
    with pytest.raises(OverflowError):
        ContentHandle("x", ContentKind.Image, byte_size=-1)


def test_schema_functions():
    prop = drovik.content_ref_property(ContentKind.Cad, "a part")
    assert prop == {"description": "a part", "type": "string", "x-drovik-content-ref": {"kind": "cad"}}
    for fn, kind in [(drovik.image_input, "image"), (drovik.audio_input, "audio"), (drovik.video_input, "video"),
                     (drovik.file_input, "document"), (drovik.three_d_input, "three_d_model"),
                     (drovik.cad_input, "cad")]:
        s = fn("photo", description="D")
        assert list(s) == ["properties", "required", "type"] and s["required"] == ["photo"]
        assert s["properties"]["photo"]["x-drovik-content-ref"] == {"kind": kind}
    s = drovik.content_ref_required_object("photo", ContentKind.Image, "D",
                                           extra_properties={"photo": {"type": "integer"}, "caption": {"type": "string"}})
    assert list(s["properties"]) == ["caption", "photo"] and s["required"] == ["photo"]
    assert s["properties"]["photo"] == drovik.content_ref_property(ContentKind.Image, "D")
    with pytest.raises(TypeError, match="extra_properties"):
        drovik.content_ref_required_object("p", ContentKind.Image, "D", extra_properties=[1])
