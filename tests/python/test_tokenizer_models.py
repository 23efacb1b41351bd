"""BPE (byte-level and with byte fallback), Unigram and WordLevel tokenizer.json files: the reader's ids, decoded texts and
token lookups equal PyPI `tokenizers` on the same files, which the fixture trains on a small corpus."""

import json
import re

import pytest

from private_helpers import helpers

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import (  # noqa: E402
    AddedToken, Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers)

CORPUS = [
    "The quick brown fox jumps over the lazy dog. It's what we've said they'll do, isn't it?",
    "Tokenizers split text into pieces; the pieces become ids. 12345 67890 3.14159",
    "naïve café résumé façade coöperate — Ünïcödé déjà vu",
    "Привет, мир! Как дела у тебя сегодня?",
    "Straße ΣΊΣΥΦΟΣ ὈΔΥΣΣΕΎΣ Ελληνικά",
    "def encode(self, text):\n    return [self.vocab[t] for t in text.split()]\n",
    "   indented\tline\twith  tabs   and  runs of   spaces   ",
    "hello hello hello world world words wording worded reword",
] * 4

TEXTS = [
    "Hello, world!",
    "",
    " ",
    "   leading and trailing   ",
    "a  b\t\tc\n\n\nd \n e",
    "The quick brown fox jumps over the lazy dog.",
    "It's THEY'LL we'VE isn't 's",
    "naïve café résumé — Ünïcödé",
    "日本語のテキストと中文字符",
    "emoji 😀🎉👩‍👩‍👧 and symbols ©®™ ½",
    "Привет, мир!",
    "مرحبا بالعالم",
    "tab\tnew\nline\r\x00ctl\u200bzero\ufffd",
    "1234567 3.14159 0x1F ½ ⅷ ① ٣٤ snake_case a+b=c <|> ‿ e\u0301\u0301",
    "<s>start</s> mid<unk>end",
    "special <|endoftext|> and <|im_start|>user\nhi<|im_end|>",
    "the word drovik is added, drovikdrovik twice, DROVIK Drovik",
    "a" + "\u0301" * 5 + "b",
    "ｆｕｌｌｗｉｄｔｈ ①②③ ﬁx ½ Ⅷ e\u0301 ㍿ ﾊﾝｶｸ",
    "Å Å 한국어 \u1112\u1161\u11ab \u1100\u1161 a\u0323\u0301 a\u0301\u0323 \u0958 \u1e31\u0323 ǅ ẛ̣ \u0f73 가\u11a8",
    "supercalifragilisticexpialidocious antidisestablishmentarianism",
    " ".join(CORPUS[:8]) * 3 + " ".join(["ünïcödé", "😀", "日本"] * 40),  # long input
]

LLAMA3_SPLIT = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|"
    r"\s+(?!\S)|\s+"
)


def add_byte_tokens(spec):
    """SentencePiece-style vocabularies carry the 256 byte tokens <0x00>..<0xFF> after the trained pieces."""
    model = spec["model"]
    if model["type"] == "Unigram":
        model["vocab"] += [[f"<0x{b:02X}>", 0.0] for b in range(256)]
    else:  # ids stay contiguous: the trained pieces, the byte tokens, then added tokens the vocabulary lacks
        pieces = sorted(model["vocab"], key=model["vocab"].get) + [f"<0x{b:02X}>" for b in range(256)]
        model["vocab"] = {piece: i for i, piece in enumerate(pieces)}
        for a in spec["added_tokens"]:
            a["id"] = model["vocab"].get(a["content"], len(pieces))
            if a["content"] not in model["vocab"]:
                pieces.append(a["content"])
    model["byte_fallback"] = True


def byte_level_gpt2(normalizer=None):
    t = Tokenizer(models.BPE())
    if normalizer:  # added tokens that are not special are then matched in the normalized text
        t.normalizer = normalizer
    t.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    t.decoder = decoders.ByteLevel()
    t.post_processor = processors.ByteLevel(trim_offsets=False)
    t.train_from_iterator(CORPUS, trainers.BpeTrainer(
        vocab_size=420, special_tokens=["<|endoftext|>"], initial_alphabet=pre_tokenizers.ByteLevel.alphabet()))
    t.add_special_tokens(["<|im_start|>", "<|im_end|>"])
    t.add_tokens(["drovik"])
    return t, None


def byte_level_llama3():
    t = Tokenizer(models.BPE(ignore_merges=True))
    t.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(LLAMA3_SPLIT), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    t.decoder = decoders.ByteLevel()
    t.train_from_iterator(CORPUS, trainers.BpeTrainer(
        vocab_size=420, special_tokens=["<|begin_of_text|>", "<|endoftext|>"],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet()))
    bos = t.token_to_id("<|begin_of_text|>")
    t.post_processor = processors.Sequence([
        processors.ByteLevel(trim_offsets=False),
        processors.TemplateProcessing(single="<|begin_of_text|> $A", special_tokens=[("<|begin_of_text|>", bos)]),
    ])
    return t, None


def sentencepiece_bpe(legacy):
    t = Tokenizer(models.BPE(unk_token="<unk>", fuse_unk=True, byte_fallback=True))
    t.pre_tokenizer = pre_tokenizers.Metaspace()
    t.train_from_iterator(CORPUS, trainers.BpeTrainer(
        vocab_size=300, special_tokens=["<unk>", "<s>", "</s>"], limit_alphabet=50))
    if legacy:  # the form of llama-2 / TinyLlama files
        t.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
        t.pre_tokenizer = None
        t.decoder = decoders.Sequence([
            decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse(), decoders.Strip(" ", 1, 0)])
    else:
        t.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme="first", split=False)
        t.decoder = decoders.Sequence([decoders.ByteFallback(), decoders.Metaspace(prepend_scheme="first")])
    t.post_processor = processors.TemplateProcessing(single="<s> $A", special_tokens=[("<s>", 1)])
    t.add_tokens(["drovik"])
    return t, add_byte_tokens


def word_level_splits():
    """A BPE whose pieces come from the word, digit and punctuation splitters."""
    t = Tokenizer(models.BPE(unk_token="<unk>"))
    t.normalizer = normalizers.Lowercase()
    t.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Whitespace(), pre_tokenizers.Digits(individual_digits=False), pre_tokenizers.Punctuation()])
    t.train_from_iterator(CORPUS, trainers.BpeTrainer(vocab_size=300, special_tokens=["<unk>", "<s>", "</s>"]))
    return t, None


def word_level():
    """Whole words of the whitespace splitter, the unknown token for the rest, and a single-word added token."""
    t = Tokenizer(models.WordLevel(unk_token="<unk>"))
    t.normalizer = normalizers.NFKC()
    t.pre_tokenizer = pre_tokenizers.Whitespace()
    t.train_from_iterator(CORPUS, trainers.WordLevelTrainer(vocab_size=120, special_tokens=["<unk>", "<s>", "</s>"]))
    t.post_processor = processors.TemplateProcessing(
        single="<s> $A </s>", special_tokens=[("<s>", t.token_to_id("<s>")), ("</s>", t.token_to_id("</s>"))])
    t.add_tokens([AddedToken("drovik", single_word=True)])
    return t, None


def unigram(byte_fallback):
    t = Tokenizer(models.Unigram())
    t.pre_tokenizer = pre_tokenizers.Metaspace()
    t.decoder = decoders.Metaspace()
    t.train_from_iterator(CORPUS, trainers.UnigramTrainer(
        vocab_size=200, special_tokens=["<unk>", "<s>", "</s>"], unk_token="<unk>"))
    return t, add_byte_tokens if byte_fallback else None


def proto_fields(data):
    """(field number, bytes or None) of a serialized protobuf message."""
    i = 0

    def varint():
        nonlocal i
        value = shift = 0
        while True:
            c = data[i]
            i += 1
            value |= (c & 0x7F) << shift
            shift += 7
            if c < 0x80:
                return value

    while i < len(data):
        key = varint()
        wire = key & 7
        if wire == 0:
            varint()
            yield key >> 3, None
        elif wire == 2:
            n = varint()
            yield key >> 3, data[i:i + n]
            i += n
        else:
            i += 8 if wire == 1 else 4
            yield key >> 3, None


def sentencepiece_unigram():
    """A Unigram model trained by PyPI sentencepiece with its NFKC rules, written as tokenizer.json with the
    precompiled normalization map the model file carries."""
    spm = pytest.importorskip("sentencepiece")
    import io

    buf = io.BytesIO()
    corpus = CORPUS + ["ｆｕｌｌｗｉｄｔｈ ①②③ ﬁ ligature ½ Ⅷ"] * 4
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(corpus), model_writer=buf, vocab_size=150, model_type="unigram",
        normalization_rule_name="nmt_nfkc", character_coverage=0.98, hard_vocab_limit=False, minloglevel=2)
    model = buf.getvalue()
    normalizer_spec = next(v for k, v in proto_fields(model) if k == 3)
    charsmap = next(v for k, v in proto_fields(normalizer_spec) if k == 2)
    sp = spm.SentencePieceProcessor(model_proto=model)
    vocab = [(sp.id_to_piece(i), sp.get_score(i)) for i in range(sp.get_piece_size())]
    t = Tokenizer(models.Unigram(vocab, unk_id=sp.unk_id(), byte_fallback=False))
    t.normalizer = normalizers.Sequence([normalizers.Precompiled(charsmap), normalizers.Replace(Regex(" {2,}"), " ")])
    t.pre_tokenizer = pre_tokenizers.Metaspace()
    t.decoder = decoders.Metaspace()
    t.add_special_tokens(["<unk>", "<s>", "</s>"])  # as converted SentencePiece models declare them
    return t, None


FILES = {
    "bytelevel-gpt2": byte_level_gpt2,
    "bytelevel-lowercase": lambda: byte_level_gpt2(normalizers.Lowercase()),
    "bytelevel-nfc": lambda: byte_level_gpt2(normalizers.NFC()),
    "bytelevel-nfkc": lambda: byte_level_gpt2(normalizers.Sequence([normalizers.NFKC(), normalizers.Strip()])),
    "bytelevel-nfd": lambda: byte_level_gpt2(normalizers.NFD()),
    "bytelevel-nfkd": lambda: byte_level_gpt2(normalizers.NFKD()),
    "bytelevel-llama3": byte_level_llama3,
    "sp-bpe-legacy": lambda: sentencepiece_bpe(True),
    "sp-bpe-metaspace": lambda: sentencepiece_bpe(False),
    "unigram": lambda: unigram(False),
    "bpe-word-splits": word_level_splits,
    "unigram-bytes": lambda: unigram(True),
    "unigram-precompiled": sentencepiece_unigram,
    "wordlevel": word_level,
}


@pytest.fixture(scope="module", params=sorted(FILES))
def tokenizer_file(request, tmp_path_factory):
    """(path, reference tokenizer) of one trained file."""
    t, edit = FILES[request.param]()
    spec = json.loads(t.to_str())
    if edit:
        edit(spec)
    path = tmp_path_factory.mktemp(request.param) / "tokenizer.json"
    path.write_text(json.dumps(spec, ensure_ascii=False), encoding="utf-8")
    return path, Tokenizer.from_file(str(path))


def test_ids_equal_the_reference(tokenizer_file):
    path, ref = tokenizer_file
    got = helpers().tokenizer_ids(str(path), TEXTS)
    for text, ids in zip(TEXTS, got):
        assert ids == ref.encode(text).ids, text
    plain = helpers().tokenizer_ids(str(path), TEXTS, add_special_tokens=False)
    for text, ids in zip(TEXTS, plain):
        assert ids == ref.encode(text, add_special_tokens=False).ids, text


@pytest.mark.parametrize("normalizer", [
    {"type": "Strip", "strip_left": True, "strip_right": True},
    {"type": "Strip", "strip_left": False, "strip_right": True},
    {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": False, "strip_accents": False,
     "lowercase": False},
    {"type": "Sequence", "normalizers": [{"type": "Lowercase"}, {"type": "Strip", "strip_left": True,
                                                                  "strip_right": False}]},
])
@pytest.mark.parametrize("split", [True, False])
def test_metaspace_prepends_to_the_first_piece_only_when_it_keeps_the_first_character(tmp_path, normalizer, split):
    # With the "first" scheme the reference prepends the replacement to the piece whose first character is the
    # text's own first one: a normalizer that drops leading characters leaves the piece without it.
    config = json.loads(sentencepiece_bpe(False)[0].to_str())
    config["normalizer"] = normalizer
    config["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": split}
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(config), encoding="utf-8")
    ref = Tokenizer.from_file(str(path))
    texts = ["  leading and trailing  ", " x", "leading", "\x00\x01the text", "\x00", "a</s> b", "</s>  b", ""]
    for special in (True, False):
        got = helpers().tokenizer_ids(str(path), texts, add_special_tokens=special)
        assert got == [ref.encode(t, add_special_tokens=special).ids for t in texts]


def test_decode_equals_the_reference(tokenizer_file):
    path, ref = tokenizer_file
    batches = [ref.encode(text).ids for text in TEXTS]
    batches.append([0, 1, 2, 3, 10**6])  # specials at the front, an id no token has
    for text in ("😀日本", "é😀"):  # cut inside the bytes of a character
        ids = ref.encode(text, add_special_tokens=False).ids
        batches += [ids[1:], ids[:-1], ids[1:-1]]
    for skip in (True, False):
        got = helpers().tokenizer_decode(str(path), batches, skip_special=skip)
        assert got == [ref.decode(ids, skip_special_tokens=skip) for ids in batches]


def test_token_lookup_takes_added_tokens_and_the_vocabulary(tokenizer_file):
    path, ref = tokenizer_file
    tokens = ["<s>", "</s>", "<unk>", "<|endoftext|>", "<|im_start|>", "drovik", "▁drovik", "▁the", "Ġthe", "the",
              "<0x41>", "no such token"]
    assert helpers().tokenizer_token_to_id(str(path), tokens) == [ref.token_to_id(t) for t in tokens]


def test_special_token_texts_can_stay_ordinary_text(tokenizer_file):
    """A user's text that spells a control token does not become that token when specials are not matched."""
    path, ref = tokenizer_file
    texts = [t for t in TEXTS if "<" in t]
    ref.encode_special_tokens = True
    want = [ref.encode(t, add_special_tokens=False).ids for t in texts]
    got = helpers().tokenizer_ids(str(path), texts, match_special=False)
    if json.loads(path.read_text(encoding="utf-8"))["model"]["type"] != "Unigram":
        assert got == want
    # A Unigram vocabulary holds the special texts as ordinary pieces, which the reference's lattice may pick;
    # ours never does in this mode.
    specials = {i for i in range(ref.get_vocab_size(with_added_tokens=True))
                if ref.id_to_token(i) in ("<s>", "</s>", "<|endoftext|>", "<|im_start|>", "<|im_end|>")}
    assert not specials & {i for ids in got for i in ids}


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda s: s.update(normalizer={"type": "Precompiled", "precompiled_charsmap": "AAAA"}),
         "invalid precompiled_charsmap"),
        (lambda s: s.update(normalizer={"type": "Precompiled", "precompiled_charsmap": "/////w=="}),
         "invalid precompiled_charsmap"),
        (lambda s: s.update(normalizer={"type": "ByteLevel"}), "unsupported normalizer: ByteLevel"),
        (lambda s: s["model"].update(dropout=0.1), "unsupported BPE dropout"),
        (lambda s: s["model"]["merges"].append("zz qq"), "BPE merge zz qq is not in the vocabulary"),
        (lambda s: s["model"]["merges"].append("a b c"), "invalid BPE merge: a b c"),
        (lambda s: s.update(model={"type": "WordLevel", "vocab": [["a", 0]], "unk_token": "<unk>"}),
         "WordLevel model without a vocabulary"),
        (lambda s: s.update(model={"type": "WordLevel", "vocab": {"a": 0}}), "WordLevel model without an unknown token"),
        (lambda s: s.update(decoder={"type": "CTC"}), "unsupported decoder: CTC"),
        # Read, as the reference reads it: only a text with a character no piece covers fails.
        (lambda s: s.update(model={"type": "Unigram", "vocab": [["a", -1.0]], "unk_id": None}),
         "Encountered an unknown token but `unk_id` is missing"),
        (lambda s: s.update(pre_tokenizer={"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}),
         "invalid split pattern"),
    ],
)
def test_files_this_reader_cannot_follow_are_refused(tmp_path, edit, message):
    spec = json.loads(byte_level_gpt2()[0].to_str())
    edit(spec)
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(spec), encoding="utf-8")
    with pytest.raises(ValueError, match=re.escape(message)):
        helpers().tokenizer_ids(str(path), ["x"])


def test_a_large_batch_equals_the_reference(tokenizer_file):
    # Large enough to be spread over threads, with the same words in many texts (each thread keeps the ids of
    # the words it merged); the files of the fixture follow one another on this thread.
    path = tokenizer_file[0]
    ref = Tokenizer.from_file(str(path))  # another test switches the shared one to plain special-token texts
    batch = [TEXTS[(i * 7) % len(TEXTS)] + " " + CORPUS[i % len(CORPUS)] * (1 + i % 5) for i in range(600)]
    assert sum(map(len, batch)) > 128 * 1024
    got = helpers().tokenizer_encode(str(path), batch)
    want = ref.encode_batch(batch)
    for text, g, w in zip(batch, got, want):
        assert list(g[0]) == w.ids, text[:80]


# Where a single-word added token ("drovik") stands beside word characters, and beside what is not one: ASCII
# and other letters, marks, digits and other numbers, the underscore, joiners, symbols, letters of the newest
# Unicode versions; next to white space, punctuation, other added tokens and itself.
SINGLE_WORD_TEXTS = [
    "drovik", "drovik drovik", "xdrovik", "drovikx", "adroviks", "drovik,drovik.", "(drovik)!", "_drovik", "drovik_",
    "2drovik", "drovik3", "édrovik", "drovikü", "日drovik", "drovik日", "Жdrovik drovikЖ", "drovik\u0301",
    "\u200ddrovik", "drovik\u200c", "²drovik", "drovik½", "Ⓐdrovik", "drovik🙂", "\u1c89drovik", "drovik\u088f",
    "\u00a0drovik\u3000", "  drovik  x", "x  drovik  ", "x\tdrovik\ny", "drovikdrovik", "drovik-drovik",
    "ddrovik drovikk drovik", "DROVIK Drovik drovik", "<|im_start|>drovik<|im_end|>", "x<|im_end|>drovik<|im_end|>x",
    "xdrovikvik vik drovik", "",
]


@pytest.mark.parametrize("options", [
    {},
    {"lstrip": True},
    {"rstrip": True},
    {"lstrip": True, "rstrip": True},
    {"normalized": True, "content": "Drovik"},  # matched in the lower-cased text
    {"normalized": False, "content": "Drovik"},  # matched in the text as written
    {"special": True, "normalized": False, "lstrip": True},
], ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()) or "plain")
def test_single_word_added_tokens_match_only_whole_words_as_in_the_reference(tmp_path, options):
    # "vik", an ordinary added token, is not looked for inside a "drovik" that is not a whole word.
    spec = json.loads(byte_level_gpt2(normalizers.Lowercase())[0].to_str())
    token = next(a for a in spec["added_tokens"] if a["content"] == "drovik")
    token.update(single_word=True, **options)
    spec["added_tokens"].append(dict(token, id=token["id"] + 1, content="vik", single_word=False, special=False,
                                     lstrip=False, rstrip=False, normalized=True))
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(spec, ensure_ascii=False), encoding="utf-8")
    ref = Tokenizer.from_file(str(path))
    got = helpers().tokenizer_ids(str(path), SINGLE_WORD_TEXTS)
    for text, ids in zip(SINGLE_WORD_TEXTS, got):
        assert ids == ref.encode(text).ids, ascii(text)
    if "content" not in options:
        assert got[1].count(token["id"]) == 2 and token["id"] not in got[2]
    # With the special tokens read as text, nothing inside one is matched either.
    ref.encode_special_tokens = True
    plain = helpers().tokenizer_ids(str(path), SINGLE_WORD_TEXTS, match_special=False)
    for text, ids in zip(SINGLE_WORD_TEXTS, plain):
        assert ids == ref.encode(text, add_special_tokens=False).ids, ascii(text)


@pytest.mark.parametrize("tokens, texts", [
    # The white space an rstrip token takes is still searched for tokens (as the reference's are).
    ([AddedToken("ab", rstrip=True), AddedToken(" c")], ["ab c", "ab   c d", "xab  cab c"]),
    ([AddedToken("ab", rstrip=True, special=True), AddedToken(" ", normalized=False)], ["ab   c", " ab  "]),
    ([AddedToken("ab", rstrip=True, single_word=True), AddedToken("  cd", lstrip=True)], ["ab  cd", "ab    cd ab"]),
])
def test_tokens_in_the_white_space_an_rstrip_token_takes_are_found(tmp_path, tokens, texts):
    t = byte_level_gpt2()[0]
    t.add_tokens(tokens)
    path = tmp_path / "tokenizer.json"
    path.write_text(t.to_str(), encoding="utf-8")
    ref = Tokenizer.from_file(str(path))
    assert helpers().tokenizer_ids(str(path), texts) == [ref.encode(x).ids for x in texts]
