"""The byte-pair encodings: their hand-written splitters cut every text exactly where the encodings' own
patterns (compiled by PCRE2) cut it (random texts over an alphabet of the characters the patterns treat
differently, random code points of every plane, long mixed texts), and the counts, which remember the pieces
they merged, stay those of tiktoken."""

import os
import random
import sys

import pytest

import drovik
from private_helpers import helpers

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLES = os.path.join(ROOT, ".deps", "npm", "node_modules", "tiktoken", "encoders")

ENCODINGS = ["gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base", "o200k_harmony"]

# Characters at the edges of the patterns' classes: contractions in both cases (and the long s that folds to s),
# the white space of the White_Space property and its near misses (U+180E, U+200B), new lines, the slash that
# o200k keeps after punctuation, marks (which are not letters), letters of every case category, numbers that
# are not digits, and characters outside every class.
ALPHABET = (
    list("aAzZqQ09") + ["'", "'s", "'S", "'t", "'T", "'re", "'RE", "'rE", "'ve", "'Ve", "'m", "'M", "'ll", "'LL",
                        "'lL", "'d", "'D", "'ſ", "'x", "''"]
    + [" ", "  ", "\t", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x85", "\xa0", "\u1680", "\u2000", "\u200a", "\u2028",
       "\u2029", "\u202f", "\u205f", "\u3000", "\u180e", "\u200b"]
    + list("/.,;!?-_()[]{}<>\"#$%&*+=@\\^`|~")
    + ["\u0301", "\u0903", "\u20dd", "\u0308"]                       # Mn, Mc, Me
    + ["É", "ß", "ǅ", "ᾈ", "ʰ", "ー", "中", "あ", "ا", "ſ", "Σ", "ς"]  # Lu, Ll, Lt, Lm, Lo
    + ["²", "Ⅷ", "٣", "①", "½", "𝟘"]                                  # N
    + ["©", "€", "😀", "👩\u200d💻", "🇩🇪", "\ufffd", "\x00", "\x7f", "\u0600"]
)


def random_code_point(rng):
    while True:
        cp = rng.randrange(0x3400) if rng.random() < 0.5 else rng.randrange(0x110000)
        if not 0xD800 <= cp <= 0xDFFF:
            return chr(cp)


def texts():
    rng = random.Random(40)
    out = []
    for _ in range(6000):
        n = rng.randrange(1, 40)
        out.append("".join(rng.choice(ALPHABET) if rng.random() < 0.85 else random_code_point(rng) for _ in range(n)))
    for _ in range(500):
        out.append("".join(random_code_point(rng) for _ in range(rng.randrange(1, 30))))
    prose = ("The quick brown fox's den, they'RE sure — we'll see. ", "def f(x):\n    return x/2  # ok\n\n",
             "東京は日本の首都です。", "naïve Ünïcödé\u0301 DŽungla ǅemal ", "1234567 ٣٣٣٣ ²²²²\t\t \n \n  ")
    out.append("".join(rng.choice(prose) for _ in range(20000)))
    return out


@pytest.fixture(scope="module")
def corpus():
    return texts()


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_splitter_cuts_where_the_pattern_cuts(encoding, corpus):
    h = helpers()
    assert h.bpe_has_splitter(encoding)
    fast = h.bpe_split(encoding, corpus)
    slow = h.bpe_split(encoding, corpus, by_pattern=True)
    for text, got, want in zip(corpus, fast, slow):
        if got != want:
            pytest.fail(f"{encoding}: {text[:200]!r}\n hand-written {got[:40]}\n pattern      {want[:40]}")
        assert b"".join(got) == text.encode("utf-8")


def test_counts_equal_tiktoken_with_two_encodings_alternating_on_one_thread():
    pytest.importorskip("tiktoken")
    sys.path.insert(0, os.path.join(ROOT, "tests", "cpp", "llm"))
    import tiktoken_reference

    rng = random.Random(41)
    # Few distinct words in many mixes: the same piece is counted again and again, by both encodings in turn,
    # among enough others to reuse every slot of the per-thread cache.
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyzÄé中文") for _ in range(rng.randrange(2, 30)))
             for _ in range(30000)]
    texts = [" ".join(rng.choice(words) for _ in range(rng.randrange(1, 60))) for _ in range(3000)]
    texts += ["x" * 200 + " <|endoftext|> " + "中" * 70, "<|endoftext|>", ""]
    pairs = [(drovik.TiktokenCounter(model=m), tiktoken_reference.npm_encoding(TABLES, e))
             for m, e in [("gpt-4", "cl100k_base"), ("gpt-4o", "o200k_base")]]
    for text in texts:
        for counter, ref in pairs:
            assert counter.count_tokens(text) == len(ref.encode(text, allowed_special="all")), text[:80]
