"""Reference token ids for the BPE parity test (tests/cpp/llm/test_tokens.cpp).

Builds a fixed corpus and encodes it with PyPI tiktoken, using the rank tables
of the npm package that the C++ library embeds, so no network is needed. Two
reference encodings per name:

  npm_pattern:     tiktoken.Encoding built from the npm JSON (its pat_str,
                   ranks and special tokens);
  package_pattern: the package's own encoding definition (its pattern and
                   special tokens), fed the same ranks.

Usage: tiktoken_reference.py --tables DIR --encoding NAME --out FILE
Exit status 3 when tiktoken is not installed (the test then skips).
"""

import argparse
import base64
import json
import random
import sys
import unicodedata

try:
    import tiktoken
    import tiktoken_ext.openai_public as openai_public
except ImportError:
    sys.exit(3)

WANT_VERSION = "0.14.0"


def load_npm(tables, name):
    with open(f"{tables}/{name}.json", encoding="utf-8") as f:
        doc = json.load(f)
    ranks = {}
    for line in doc["bpe_ranks"].split("\n"):
        if not line:
            continue
        fields = line.split(" ")
        first = int(fields[1])
        for i, tok in enumerate(fields[2:]):
            ranks[base64.b64decode(tok)] = first + i
    return doc, ranks


def package_encoding(tables, name):
    """The package's own definition of `name`, its rank files read from `tables`."""
    def ranks_from(url, *args, **kwargs):
        stem = url.rsplit("/", 1)[-1].split(".")[0]
        return load_npm(tables, stem)[1]

    def gpt2_ranks(*args, **kwargs):
        return load_npm(tables, "gpt2")[1]

    openai_public.load_tiktoken_bpe = ranks_from
    openai_public.data_gym_to_mergeable_bpe_ranks = gpt2_ranks
    definition = openai_public.ENCODING_CONSTRUCTORS[name]()
    return tiktoken.Encoding(
        definition["name"],
        pat_str=definition["pat_str"],
        mergeable_ranks=definition["mergeable_ranks"],
        special_tokens=definition["special_tokens"],
    )


def npm_encoding(tables, name):
    doc, ranks = load_npm(tables, name)
    return tiktoken.Encoding(
        name, pat_str=doc["pat_str"], mergeable_ranks=ranks, special_tokens=doc["special_tokens"]
    )


def random_unicode(rng, n_bytes):
    """Assigned code points of every plane, mixed with ASCII and white space."""
    spaces = " \t\n\r\u00a0\u1680\u180e\u2003\u2028\u3000\u0085\u000b\u000c"
    out, size = [], 0
    while size < n_bytes:
        roll = rng.random()
        if roll < 0.15:
            ch = chr(rng.randrange(0x20, 0x7F))
        elif roll < 0.25:
            ch = rng.choice(spaces)
        else:
            cp = rng.randrange(0x110000) if roll < 0.7 else rng.randrange(0x10000)
            ch = chr(cp)
            cat = unicodedata.category(ch)
            if cat in ("Cn", "Cs"):
                continue
        out.append(ch)
        size += len(ch.encode("utf-8"))
    return "".join(out)


# Letters, marks, digits and symbols first assigned in each Unicode version after 14.0 (the tables
# of many system regex libraries), up to the version of the reference splitter (16.0) and one past it.
LATER_CODE_POINTS = {
    "15.0": "1DF25 1DF28 1123F 31B54 1E030 1E04F ECE 13449 CF3 11F35 11F50 1E4F0 1D2C0 1D2CA 11B00 11F44 1F6DC 1FA88",
    "15.1": "2EBF0 2ED27 2FFC 2FFE",
    "16.0": "1C89 10D58 1C8A 10D79 105C0 13C17 10D4E 16D41 897 11F5A 113B8 113C9 10D40 16130 1B4E 113D8 2427 1CD7B",
    "17.0": "A7CE 16EAB A7CF 16EC7 88F 32B86 A7F1 16FF2 1ACF 1AE4 11B61 11B65 11DE0 11DE5 16FF4 10ED0 2B96 1CEC3",
}


def later_unicode(rng, n_chars):
    """The later-assigned code points between ASCII letters, digits, spaces and punctuation."""
    chars = [chr(int(h, 16)) for group in LATER_CODE_POINTS.values() for h in group.split()]
    fixed = "".join(f"a{c}b {c}{c}1{c}'s {c}! x{c}" for c in chars)
    mixed = "".join(rng.choice(chars) if rng.random() < 0.5 else rng.choice(" aZ19'\t\n.!")
                    for _ in range(n_chars))
    return fixed + mixed


def corpus():
    rng = random.Random(20250614)
    english = (
        "The quick brown fox jumps over the lazy dog. It's a well-known pangram; "
        "they're using it because it contains every letter of the English alphabet. "
        "Don't forget: we'll test contractions like I'M, YOU'RE, she'd and it'S too.\n"
    )
    code = (
        "def fib(n: int) -> int:\n"
        "    \"\"\"Return the n-th Fibonacci number.\"\"\"\n"
        "    a, b = 0, 1\n"
        "    for _ in range(n):\n"
        "        a, b = b, a + b\n"
        "    return a\n\n"
        "int main(int argc, char** argv) {\r\n\tstd::vector<int> v{1, 2, 3};\r\n"
        "\tif (v.size() >= 3 && argv[0] != nullptr) { return 0x7f; }\r\n}\r\n"
        "path/to/file.txt // comment\n    \n\t\t\n"
    )
    cjk = (
        "机器学习是人工智能的一个分支。今天天气很好，我们去公园散步吧！"
        "東京は日本の首都です。ひらがなとカタカナ、漢字を混ぜて書きます。"
        "한국어 문장도 포함합니다: 안녕하세요, 만나서 반갑습니다."
    )
    emoji = (
        "Hello 👋🏽 world 🌍! Family: 👨‍👩‍👧‍👦, flags 🇫🇷🇯🇵🇺🇸, "
        "keycap 1️⃣, hearts ❤️🧡💛💚💙💜, and text ✔︎ vs emoji ✔️. 🤖🤖🤖"
    )
    specials = (
        "<|endoftext|>plain<|endoftext|><|endoftext|> <|fim_prefix|>def f(<|fim_suffix|>)<|fim_middle|>"
        " <|endofprompt|> <|endoftext| <|start|>assistant<|channel|>final<|message|>hi<|end|>"
        " <|reserved_200500|> <<|endoftext|>> <|return|><|call|> <|startoftext|>"
    )
    cases = [
        ("empty", ""),
        ("english", english * 3),
        ("code", code),
        ("cjk", cjk),
        ("emoji", emoji),
        ("specials", specials),
        ("numbers", "1234567890 3.14159 1,000,000 007 ٣٤٥ 12345678901234567890"),
        ("contractions", "I'm you're they'LL He'S we'VE it'd 'ſ 'S 'ſt DON'T x'll'd"),
        ("space_runs", "a" + " " * 1000 + "b" + "\n" * 7 + "  \t \r\n \u3000\u3000x  \u00a0 y   "),
        ("only_spaces", " " * 5000),
        ("newline_runs", "\n\n\n\r\n\r\n  \n\t\n" * 50 + "end\n\n"),
        ("trailing_space", "ends with spaces   "),
        ("unicode_spaces", "a\u180eb c\u2028d\u00a0\u00a0e\u0085f\u000b\u000cg\u1680h"),
        ("long_word", "a" * 3000),
        ("long_letters", "".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGH") for _ in range(2500))),
        ("long_cjk_run", "".join(chr(rng.randrange(0x4E00, 0x9FA5)) for _ in range(2000))),
        ("long_punct", "".join(rng.choice("!@#$%^&*()_+-=[]{};:,.<>/?|~`\"'") for _ in range(1500))),
        ("random_unicode_100k", random_unicode(rng, 100 * 1024)),
        ("later_unicode", later_unicode(rng, 6000)),
    ]
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tables", required=True)
    ap.add_argument("--encoding", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    by_pattern = {"npm_pattern": npm_encoding(args.tables, args.encoding) if args.encoding != "o200k_harmony"
                  else None,
                  "package_pattern": package_encoding(args.tables, args.encoding)}
    if by_pattern["npm_pattern"] is None:
        # The npm package ships no harmony table: it is o200k_base with more special tokens.
        base = npm_encoding(args.tables, "o200k_base")
        pkg = by_pattern["package_pattern"]
        by_pattern["npm_pattern"] = tiktoken.Encoding(
            "o200k_harmony", pat_str=base._pat_str, mergeable_ranks=base._mergeable_ranks,
            special_tokens=pkg._special_tokens)

    cases = []
    for name, text in corpus():
        expected = {k: enc.encode(text, allowed_special="all") for k, enc in by_pattern.items()}
        ordinary = by_pattern["package_pattern"].encode_ordinary(text)
        cases.append({"name": name, "text": text, "expected": expected, "ordinary": ordinary})
    doc = {"tiktoken_version": tiktoken.__version__, "want_version": WANT_VERSION,
           "encoding": args.encoding, "cases": cases}
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
