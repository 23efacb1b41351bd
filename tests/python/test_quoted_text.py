"""Texts that reprs and error messages show in double quotes: a character that is not printable or that extends the
grapheme before it is escaped, so that nothing in the text can hide, reorder or join what a reader sees."""

import json

import pytest

import drovik

# A C1 control, zero-width space, left-to-right mark, byte-order mark, line separator, combining acute at the start
# and after a letter, the no-break and ideographic spaces, private use, unassigned and a tag character; letters, CJK,
# an emoji and the single quote stay as they are.
TEXT = 'a"\\\t\u0085\u200b\u200e\ufeff\u2028\u0301e\u0301\u00a0\u3000é中😀\'\ue000\u0378\U000e0041'
QUOTED = ('"a\\"\\\\\\t\\u{85}\\u{200b}\\u{200e}\\u{feff}\\u{2028}\\u{301}e\\u{301}\\u{a0}\\u{3000}é中😀\'\\u{e000}'
          '\\u{378}\\u{e0041}"')


def simhash_error(text):
    with pytest.raises(ValueError) as e:
        drovik.simhash_from_hex(text)
    return str(e.value)


def snapshot(name):
    return drovik.PipelineSnapshot.from_json(json.dumps({
        "pipeline_name": name, "run_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "timestamp": "2025-01-02T03:04:05Z",
        "current_stage_index": 0, "completed_stages": [], "active_snapshots": [], "shared_state": {}, "input": {}}))


@pytest.mark.parametrize("show, expected", [
    (lambda t, d: repr(drovik.ModelCache.with_dir(d / t)).replace(str(d) + "/", "", 1), "ModelCache(cache_dir={q})"),
    (lambda t, d: repr(drovik.CustomProvider(object(), provider_id=t)), "CustomProvider(provider_id={q})"),
    (lambda t, d: repr(drovik.ImageRequest(prompt=t)), "ImageRequest(prompt={q})"),
    (lambda t, d: repr(drovik.MemoryEntry(text=t, id="k")), 'MemoryEntry(id="k", text={q})'),
    (lambda t, d: repr(snapshot(t)), "PipelineSnapshot(pipeline_name={q}, current_stage_index=0, completed_stages=0)"),
    (lambda t, d: repr(drovik.SubWorkflowRequest(t, [], {})),
     "SubWorkflowRequest(workflow_name={q}, steps=0, timeout_secs=None)"),
    (lambda t, d: repr(drovik.LangfuseConfig("pk", "sk", host=t)),
     "LangfuseConfig(public_key=pk, host=Some({q}), batch_size=100, flush_interval_ms=5000)"),
    (lambda t, d: repr(drovik.HttpClientConfig(user_agent=t)),
     "HttpClientConfig(request_timeout=Some(60.0), connect_timeout=Some(10.0), user_agent=Some({q}))"),
    (lambda t, d: simhash_error(t), "invalid 128-bit hex SimHash: {q}"),
], ids=["ModelCache", "CustomProvider", "ImageRequest", "MemoryEntry", "PipelineSnapshot", "SubWorkflowRequest",
        "LangfuseConfig", "HttpClientConfig", "simhash_from_hex"])
def test_quoted_texts_escape_what_is_not_printable(show, expected, tmp_path):
    assert show(TEXT, tmp_path) == expected.replace("{q}", QUOTED)
