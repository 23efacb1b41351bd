"""Small tokenizer.json files of tests/fixtures/tokenizer_json with the ids PyPI `tokenizers` gave on them,
recorded in the files: the reader gives the same ids without the reference installed. Each file shows one
place where the two once parted: a Unigram text holding "<unk>" with the special texts read as text, added
tokens whose recorded ids disagree with the vocabulary, an lstrip token in the white space another token's
rstrip took, a Metaspace "first" after a pre-tokenizer that drops the text's start, models without a "type",
the character classes of the Digits and Punctuation pre-tokenizers, a truncation whose stride forbids the cut,
and a Unigram model without an unknown token."""

import json
import pathlib

import pytest

from private_helpers import helpers

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures" / "tokenizer_json"


def load(name):
    return json.loads((FIXTURES / name).read_text(encoding="utf-8"))


def write(tmp_path, spec, name="tokenizer.json"):
    path = tmp_path / name
    path.write_text(json.dumps(spec, ensure_ascii=False), encoding="utf-8")
    return str(path)


def check(path, cases, **kw):
    texts = [text for text, _ in cases]
    got = helpers().tokenizer_ids(path, texts, add_special_tokens=False, **kw)
    assert [[ascii(t), ids] for t, ids in zip(texts, got)] == [[ascii(t), ids] for t, ids in cases]


@pytest.mark.parametrize("name, variant", [
    ("unigram_unk_as_text.json", "plain"), ("unigram_unk_as_text.json", "byte-fallback"),
    *[("untyped_models.json", k) for k in ("bpe", "wordpiece", "wordlevel", "unigram")],
    ("added_token_strips.json", "space-both-strips"), ("added_token_strips.json", "space-after-rstrip"),
    *[("metaspace_first_after_split.json", k) for k in ("whitespace", "whitespace-split", "bert", "split-removed",
                                                         "punctuation-removed", "digits")],
    *[("digits_punctuation.json", k) for k in ("digits", "individual-digits", "punctuation",
                                               "punctuation-contiguous")],
])
def test_ids_equal_the_recorded_ones(tmp_path, name, variant):
    doc = load(name)[variant]
    path = write(tmp_path, doc["tokenizer"])
    if "as_text" in doc:
        check(path, doc["as_text"], match_special=False)  # the special texts are ordinary text
        check(path, doc["as_tokens"])
    else:
        check(path, doc["cases"])


def test_added_tokens_take_the_ids_the_reference_gives_them(tmp_path):
    # The recorded ids of the file's added tokens are ignored: a text of the vocabulary keeps its id there, the
    # others follow the vocabulary's size in turn (even onto an id of the vocabulary), a text met twice keeps
    # its first id, an empty one gets none.
    doc = load("added_token_ids.json")
    path = write(tmp_path, doc["tokenizer"])
    check(path, doc["cases"])
    assert [[t, i] for t, i in zip([t for t, _ in doc["token_to_id"]],
                                   helpers().tokenizer_token_to_id(path, [t for t, _ in doc["token_to_id"]]))] \
        == doc["token_to_id"]
    batches = [ids for ids, _, _ in doc["decode"]]
    assert helpers().tokenizer_decode(path, batches, skip_special=False) == [d for _, d, _ in doc["decode"]]
    assert helpers().tokenizer_decode(path, batches, skip_special=True) == [d for _, _, d in doc["decode"]]


def test_a_model_without_a_type_that_fits_no_kind_is_refused(tmp_path):
    base = load("untyped_models.json")["bpe"]["tokenizer"]
    for model in ({}, {"vocab": {}}, {"vocab": {"a": 0}, "continuing_subword_prefix": "##"}, {"merges": []},
                  {"type": None, "vocab": {"a": 0}, "unk_token": "a"}):
        path = write(tmp_path, dict(base, model=model))
        with pytest.raises(ValueError):
            helpers().tokenizer_ids(path, ["a"])


@pytest.mark.parametrize("name, variant", [
    *[("truncation_stride.json", k) for k in ("room-3-stride-3", "room-1-stride-1-left", "room-0-stride-2",
                                               "under-specials", "no-specials-stride-5", "room-4-stride-3",
                                               "only-second")],
    *[("unigram_without_unk.json", k) for k in ("no-unk", "no-unk-field", "no-unk-byte-fallback")],
])
def test_texts_fail_where_the_reference_fails(tmp_path, name, variant):
    # A text longer than the file's maximum (less the special tokens) cannot be cut with a stride that is not
    # below what is kept, and a Unigram model without an unknown token (which reads) cannot encode a character
    # no piece covers: the reference fails on those texts alone, and so does the reader.
    doc = load(name)[variant]
    path = write(tmp_path, doc["tokenizer"])
    for text, want in doc["cases"]:
        if isinstance(want, str):
            with pytest.raises(ValueError) as failed:
                helpers().tokenizer_ids(path, [text])
            assert str(failed.value) == want, text
            with pytest.raises(ValueError):
                helpers().tokenizer_encode(path, ["a", text])
        else:
            assert helpers().tokenizer_ids(path, [text]) == [want], text
