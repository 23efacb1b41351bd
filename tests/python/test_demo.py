"""The example program runs, with and without a model endpoint configured."""
import pathlib

from mock_openai import MockOpenAI, Reply, chat_body

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_without_a_model_endpoint_says_how_to_configure_one(python_child):
    out = python_child(DEMO.read_text(), env={"DROVIK_DEMO_BASE_URL": "", "DROVIK_DEMO_API_KEY": ""}).stdout
    assert "'queue': 'billing'" in out and "'assignee': 'alice'" in out
    assert "set DROVIK_DEMO_BASE_URL and DROVIK_DEMO_API_KEY" in out


def test_demo_drafts_a_reply_through_a_configured_endpoint(python_child):
    with MockOpenAI() as srv:
        srv.push(Reply(body=chat_body("Sorry about that; we are on it.")))
        out = python_child(DEMO.read_text(), env={"DROVIK_DEMO_BASE_URL": srv.url, "DROVIK_DEMO_API_KEY": "k",
                                                  "DROVIK_DEMO_MODEL": "demo-model"}).stdout
        assert "reply: Sorry about that; we are on it." in out
        assert srv.last_body["model"] == "demo-model"
        assert srv.last_body["messages"][0]["role"] == "system"
