"""Multimodal user messages written the way the README and the stub show them, sent to the loopback OpenAI
mock: which content parts reach the wire, in the service's format."""
import base64

import pytest

from drovik import (ChatMessage, CompletionModel, ContentPart, ImageContent, ImageSource, MessageContent,
                    ProviderOptions)
from mock_openai import MockOpenAI, Reply

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(32))
B64 = base64.b64encode(PNG).decode()


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def image_file(tmp_path):
    p = tmp_path / "cat.png"
    p.write_bytes(PNG)
    return p


def url_part(url):
    return {"type": "image_url", "image_url": {"url": url}}


# (message builder taking the temporary image file, the "content" the service receives for that message)
CASES = [
    pytest.param(lambda f: ChatMessage.user_image_url(text="what is it?", url="https://h/cat.png"),
                 [{"type": "text", "text": "what is it?"}, url_part("https://h/cat.png")], id="url-factory"),
    pytest.param(lambda f: ChatMessage.user_image_base64(text="and this?", data=B64, media_type="image/png"),
                 [{"type": "text", "text": "and this?"}, url_part("data:image/png;base64," + B64)],
                 id="base64-factory"),
    pytest.param(lambda f: ChatMessage.user_parts(parts=[
        ContentPart.text(text="two"), ContentPart.image_url(url="https://h/a.png"),
        ContentPart.image_base64(data=B64, media_type="image/jpeg")]),
                 [{"type": "text", "text": "two"}, url_part("https://h/a.png"),
                  url_part("data:image/jpeg;base64," + B64)], id="parts"),
    # A whole MessageContent as the message's content: the single-image form.
    pytest.param(lambda f: ChatMessage("user", MessageContent.image(
        ImageContent(source=ImageSource.base64(B64), media_type="image/webp"))),
                 [url_part("data:image/webp;base64," + B64)], id="message-content-image"),
    pytest.param(lambda f: ChatMessage("user", MessageContent.parts([ContentPart.text(text="hi")])),
                 [{"type": "text", "text": "hi"}], id="message-content-parts"),
    # An image given by file path: the file's bytes read by the caller go as a data URL.
    pytest.param(lambda f: ChatMessage.user_image_base64(
        text="from disk", data=base64.b64encode(f.read_bytes()).decode(), media_type="image/png"),
                 [{"type": "text", "text": "from disk"}, url_part("data:image/png;base64," + B64)],
                 id="file-read-to-base64"),
    # A local-file source cannot travel in this format: it is left out (with a warning), the request still goes.
    pytest.param(lambda f: ChatMessage("user", MessageContent.image(ImageContent(source=ImageSource.file(f)))),
                 [], id="file-source-left-out"),
]


@pytest.mark.parametrize("build, wire", CASES)
async def test_user_images_reach_the_wire(srv, tmp_path, build, wire):
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
    srv.push(Reply.chat("a cat"))
    resp = await model.complete([build(image_file(tmp_path))])
    assert resp.content == "a cat"
    assert srv.last_body["messages"] == [{"role": "user", "content": wire}]


def test_a_message_content_given_to_the_constructor():
    img = MessageContent.image(ImageContent(source=ImageSource.url("https://h/x.png")))
    msg = ChatMessage("user", img)
    assert msg.content is None and repr(msg) == "ChatMessage(role='user', content='')"
    assert ChatMessage("system", MessageContent.text("be brief")).content == "be brief"
    # `parts` wins over `content`, as for a text content.
    assert ChatMessage("user", MessageContent.text("dropped"), []).content is None
    with pytest.raises(TypeError, match="^argument 'content': 'ImageContent' object is not an instance of 'str'$"):
        ChatMessage("user", ImageContent(source=ImageSource.url("https://h/x.png")))
