import drovik


def test_identity_and_version():
    assert drovik.__name__ == "drovik"
    assert drovik.__doc__ == "The top-level Python module for `Drovik`."
    assert drovik.__version__ == "0.1.161"


def test_all_lists_names_in_order_of_addition():
    names = drovik.__all__
    assert isinstance(names, list)
    assert names[0] == "__version__"
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(drovik, name), name
    # Constants keep their relative order of addition.
    order = [n for n in names if n in ("FINISH_WORKFLOW_TOOL_NAME", "PEER_TOKEN_ENV", "ENVELOPE_VERSION", "PROVIDER_ENV_VARS")]
    assert order == ["FINISH_WORKFLOW_TOOL_NAME", "PEER_TOKEN_ENV", "ENVELOPE_VERSION", "PROVIDER_ENV_VARS"]


def test_constants():
    assert type(drovik.ENVELOPE_VERSION) is int and drovik.ENVELOPE_VERSION == 1
    assert drovik.FINISH_WORKFLOW_TOOL_NAME == "finish_workflow"
    assert drovik.PEER_TOKEN_ENV == "DROVIK_PEER_TOKEN"
    rows = drovik.PROVIDER_ENV_VARS
    assert type(rows) is list and len(rows) == 15
    assert all(type(r) is tuple and len(r) == 2 and all(type(x) is str for x in r) for r in rows)
    assert rows[0] == ("openai", "OPENAI_API_KEY")
    assert rows[-1] == ("bedrock", "AWS_BEARER_TOKEN_BEDROCK")
    d = dict(rows)
    assert d["azure"] == "AZURE_OPENAI_API_KEY" and d["fal"] == "FAL_KEY"


def test_import_starts_no_thread(python_child):
    code = r"""
import os, threading
def os_threads():
    return len(os.listdir('/proc/self/task'))
before = (threading.active_count(), os_threads())
import drovik
after = (threading.active_count(), os_threads())
assert before == after, (before, after)
print("ok")
"""
    assert python_child(code).stdout.strip() == "ok"


def test_second_interpreter_is_refused(python_child):
    code = r"""
import _xxsubinterpreters as interpreters
import drovik
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import drovik")
except Exception as e:
    print("refused", type(e).__name__)
else:
    print("imported")
"""
    out = python_child(code).stdout
    assert "refused" in out


def test_bad_log_filter_does_not_break_import(python_child):
    for value in ["", "debug", "not-a-level", "drovik_core=nonsense", "a=b=c,,"]:
        proc = python_child("import drovik; print(drovik.__version__)", env={"DROVIK_LOG": value})
        assert proc.stdout.strip() == "0.1.161"
