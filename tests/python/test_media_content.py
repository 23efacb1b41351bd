"""ImageSource (MediaSource), the media blocks, the MediaType constants and MessageContent: factories, read-only
attributes that give copies, reprs and argument errors."""

import pathlib

import pytest

import drovik
from drovik import (AudioContent, ContentPart, FileContent, ImageContent, ImageSource, MediaType, MessageContent,
                    VideoContent)


def test_sources():
    assert drovik.MediaSource is ImageSource
    url = ImageSource.url('https://e.invalid/a"b.png')
    assert (url.kind, url.url_value, url.data, url.path) == ("url", 'https://e.invalid/a"b.png', None, None)
    assert repr(url) == 'ImageSource.url("https://e.invalid/a\\"b.png")'
    b64 = ImageSource.base64(data="QUJDREVGRw")
    assert (b64.kind, b64.data, b64.url_value) == ("base64", "QUJDREVGRw", None)
    assert repr(b64) == "ImageSource.base64(<10 chars>)" and repr(ImageSource.base64("")) == "ImageSource.base64(<0 chars>)"
    as_path, as_str = ImageSource.file(pathlib.Path("/tmp/x y.png")), ImageSource.file("/tmp/x y.png")
    assert repr(as_path) == repr(as_str) and as_path.kind == "file"
    assert isinstance(as_str.path, pathlib.Path) and as_str.path == pathlib.Path("/tmp/x y.png")
    with pytest.raises(TypeError, match="^argument 'path': "):
        ImageSource.file(b"/tmp/x")
    with pytest.raises(TypeError, match="^argument 'url': "):
        ImageSource.url(None)
    with pytest.raises(TypeError):
        ImageSource()


def test_blocks():
    src = ImageSource.url("u")
    img = ImageContent(source=src)
    assert repr(img) == "ImageContent(media_type=None)"
    assert repr(ImageContent(source=src, media_type="image/png")) == 'ImageContent(media_type=Some("image/png"))'
    assert img.source is not img.source and repr(img.source) == repr(src)
    audio = AudioContent.from_url("https://e.invalid/a.mp3")
    assert (audio.media_type, audio.duration_seconds) == (None, None)
    assert repr(audio) == "AudioContent(media_type=None, duration_seconds=None)"
    assert AudioContent(source=src, duration_seconds=3).duration_seconds == 3.0
    short = VideoContent(source=src, duration_seconds=0.1)
    assert short.duration_seconds == 0.10000000149011612
    assert repr(short) == "VideoContent(media_type=None, duration_seconds=Some(0.1))"
    clip = VideoContent.from_base64("AAAA", "video/mp4")
    assert (clip.media_type, clip.source.data) == ("video/mp4", "AAAA")
    doc = FileContent(source=src, media_type="application/pdf")
    assert (doc.media_type, doc.filename) == ("application/pdf", None)
    assert repr(doc) == 'FileContent(media_type="application/pdf", filename=None)'
    with pytest.raises(TypeError):
        FileContent(source=src)  # media_type is required
    with pytest.raises(TypeError, match="^argument 'source': "):
        ImageContent(source="u")
    with pytest.raises(TypeError, match="^argument 'duration_seconds': "):
        AudioContent(source=src, duration_seconds="long")
    with pytest.raises(AttributeError):
        img.media_type = "x"


def test_media_type_constants():
    assert (MediaType.PNG, MediaType.M4A, MediaType.FBX, MediaType.USDZ) == (
        "image/png", "audio/mp4", "application/octet-stream", "model/vnd.usdz+zip")
    names = [n for n in vars(MediaType) if n.isupper()]
    assert len(names) == 24 and names[:3] == ["PNG", "JPEG", "WEBP"] and names[-1] == "PDF"
    with pytest.raises(TypeError):
        MediaType()


def test_message_content_variants():
    text = MessageContent.text("")
    assert (text.kind, text.text_value, text.text_content(), text.image_value, text.parts_value) == (
        "text", "", "", None, [])
    assert [repr(p) for p in text.as_parts()] == [repr(ContentPart.text(text=""))]
    assert not any((text.has_images(), text.has_audio(), text.has_video(), text.has_files()))
    assert repr(text) == 'MessageContent(kind="text")'

    image = MessageContent.image(ImageContent(source=ImageSource.url("u"), media_type="image/png"))
    assert (image.kind, image.text_value, image.text_content(), image.parts_value) == ("image", None, None, [])
    assert repr(image.image_value) == 'ImageContent(media_type=Some("image/png"))'
    assert len(image.as_parts()) == 1 and image.has_images() and not image.has_audio()

    parts = MessageContent.parts((ContentPart.text(text="a"), ContentPart.audio_base64(data="QQ==", media_type="audio/wav"),
                                  ContentPart.text(text="b")))
    assert (parts.kind, parts.text_content(), len(parts.parts_value)) == ("parts", "a\nb", 3)
    assert parts.has_audio() and not parts.has_images() and parts.parts_value[0] is not parts.parts_value[0]
    empty = MessageContent.parts([])
    assert (empty.text_content(), empty.parts_value, empty.as_parts()) == (None, [], [])


@pytest.mark.parametrize("call, param", [
    (lambda: MessageContent.parts("ab"), "parts"),
    (lambda: MessageContent.parts([ContentPart.text(text="a"), "b"]), "parts"),
    (lambda: MessageContent.parts(5), "parts"),
    (lambda: MessageContent.image(ImageSource.url("u")), "image"),
    (lambda: MessageContent.text(None), "text"),
])
def test_message_content_argument_errors(call, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        call()
