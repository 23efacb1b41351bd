"""Token counting of drovik.TiktokenCounter against PyPI tiktoken, in one process.

    python bench/tokens_bench.py [--rounds 7] [--mb 1]

For cl100k_base (model gpt-4) and o200k_base (model gpt-4o) and each corpus (about --mb MB of prose, of code and
of non-ASCII text, and 5,000 chat-sized messages counted one by one), times `TiktokenCounter.count_tokens`
and `len(tiktoken_encoding.encode(text, allowed_special="all"))` in alternation, --rounds times, and prints the
median of each and the median of the per-round ratios (tiktoken time / drovik time: > 1 means drovik is faster).
tiktoken's encodings are built from the npm rank tables the module embeds (no network). A count that differs
from tiktoken's is reported and makes the exit status 1.
"""

import argparse
import os
import random
import statistics
import sys
import time

import drovik

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cpp", "llm"))

import tiktoken_reference  # noqa: E402  (rank-table loading shared with the parity test)

ENCODINGS = [("cl100k_base", "gpt-4"), ("o200k_base", "gpt-4o")]

WORDS = (
    "the of and to in is was that for it with as his on be at by had this not are but from or have an they which "
    "one you were her all she there would their we him been has when who will more no if out so said what up its "
    "about into than them can only other new some could time these two may then do first any my now such like our "
    "over man me even most made after also did many before must through back years where much your way well down "
    "should because each just those people how too little state good very make world still own see men work long "
    "get here between both life being under never day same another know while last might us great old year off "
    "come since against go came right used take three system government development information understanding "
    "responsibility extraordinary unbelievably tokenization asynchronous"
).split()
CONTRACTIONS = ["don't", "it's", "they're", "we'll", "I'm", "you've", "she'd", "can't", "won't", "ISN'T"]


def prose(rng, n_bytes):
    out, size = [], 0
    while size < n_bytes:
        words = [rng.choice(WORDS) for _ in range(rng.randrange(6, 24))]
        if rng.random() < 0.3:
            words[rng.randrange(len(words))] = rng.choice(CONTRACTIONS)
        if rng.random() < 0.2:
            words.insert(rng.randrange(len(words)), f"{rng.randrange(1, 100000):,}")
        if rng.random() < 0.1:
            words.insert(rng.randrange(len(words)), f"{rng.random() * 100:.2f}%")
        words[0] = words[0].capitalize()
        s = " ".join(words) + rng.choice([". ", ". ", "? ", "! ", ".\n\n", "; ", ", and "])
        out.append(s)
        size += len(s)
    return "".join(out)


def code(rng, n_bytes):
    names = ["value", "count", "items", "result", "buffer", "index", "total", "config", "request", "handler",
             "user_id", "maxSize", "parse_json", "HttpClient", "self", "ctx", "i", "j", "n"]
    lines = [
        "def {a}({b}, {c}=None):\n    \"\"\"Return the {a} of {b}.\"\"\"\n",
        "    if {b} is None or len({c}) > {n}:\n        raise ValueError(f\"bad {{{b}!r}}\")\n",
        "    for {a} in range({n}):\n        {b}[{a}] += {c}.get('{a}', {n}) * 2\n",
        "    return {{\"{a}\": {b}, \"status\": {n}}}\n\n",
        "for (int {a} = 0; {a} < {b}.size(); ++{a}) {{ {c} += {b}[{a}] * 0x{n:x}; }}\n",
        "\tstd::vector<std::string> {a}{{\"{b}\", \"{c}\"}};  // {n} entries\n",
        "const {a} = await fetch(`/api/v1/{b}/${{{c}}}`, {{ method: 'POST' }});\n",
        "    {a}->{b} = std::make_unique<{c}>({n});\r\n",
        "SELECT {a}, COUNT(*) FROM {b} WHERE {c} >= {n} GROUP BY {a};\n",
        "        \n\t\t\n",
    ]
    out, size = [], 0
    while size < n_bytes:
        s = rng.choice(lines).format(a=rng.choice(names), b=rng.choice(names), c=rng.choice(names),
                                     n=rng.randrange(100000))
        out.append(s)
        size += len(s)
    return "".join(out)


def non_ascii(rng, n_bytes):
    hanzi = [chr(cp) for cp in range(0x4E00, 0x4E00 + 2500)]
    kana = [chr(cp) for cp in range(0x3041, 0x3097)] + [chr(cp) for cp in range(0x30A1, 0x30FB)]
    cyrillic = "привет мир как дела сегодня хорошая погода программирование машинное обучение".split()
    arabic = "مرحبا بالعالم كيف حالك اليوم الطقس جميل".split()
    latin = "naïve café résumé Ünïcödé façade coöperate Straße ΣΊΣΥΦΟΣ ὈΔΥΣΣΕΎΣ İstanbul".split()
    emoji = ["🎉", "🚀", "👩\u200d💻", "🇩🇪", "❤️", "👋🏽", "😀", "🤖"]
    out, size = [], 0
    while size < n_bytes:
        roll = rng.random()
        if roll < 0.35:
            s = "".join(rng.choice(hanzi) for _ in range(rng.randrange(4, 30))) + rng.choice("，。！？、")
        elif roll < 0.55:
            s = "".join(rng.choice(kana if rng.random() < 0.7 else hanzi) for _ in range(rng.randrange(4, 20))) + "。"
        elif roll < 0.75:
            s = " ".join(rng.choice(cyrillic) for _ in range(rng.randrange(3, 12))) + ". "
        elif roll < 0.85:
            s = " ".join(rng.choice(arabic) for _ in range(rng.randrange(3, 10))) + "، "
        elif roll < 0.95:
            s = " ".join(rng.choice(latin) for _ in range(rng.randrange(3, 10))) + " — "
        else:
            s = "".join(rng.choice(emoji) for _ in range(rng.randrange(1, 6))) + " "
        out.append(s)
        size += len(s.encode("utf-8"))
    return "".join(out)


def chat(rng, count):
    makers = [prose, code, non_ascii]
    weights = [0.6, 0.25, 0.15]
    return [rng.choices(makers, weights)[0](rng, rng.randrange(20, 600)) for _ in range(count)]


def timed(fn):
    t0 = time.perf_counter()
    n = fn()
    return time.perf_counter() - t0, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--mb", type=float, default=1.0)
    ap.add_argument("--tables", default=os.path.join(ROOT, ".deps/npm/node_modules/tiktoken/encoders"))
    args = ap.parse_args()

    rng = random.Random(40)
    size = int(args.mb * 1024 * 1024)
    corpora = [("prose", [prose(rng, size)]), ("code", [code(rng, size)]), ("non-ASCII", [non_ascii(rng, size)]),
               ("chat messages", chat(rng, 5000))]
    print(f"tiktoken {tiktoken_reference.tiktoken.__version__}; ratio = tiktoken time / drovik time, "
          f"medians of {args.rounds} interleaved rounds")
    status = 0
    for encoding, model in ENCODINGS:
        counter = drovik.TiktokenCounter(model=model)
        enc = tiktoken_reference.package_encoding(args.tables, encoding)
        for name, texts in corpora:
            ours = lambda: sum(counter.count_tokens(t) for t in texts)  # noqa: E731
            theirs = lambda: sum(len(enc.encode(t, allowed_special="all")) for t in texts)  # noqa: E731
            ours()
            theirs()  # warm both
            ts_ours, ts_theirs, ratios = [], [], []
            n_ours = n_theirs = 0
            for _ in range(args.rounds):
                a, n_ours = timed(ours)
                b, n_theirs = timed(theirs)
                ts_ours.append(a)
                ts_theirs.append(b)
                ratios.append(b / a)
            mb = sum(len(t.encode("utf-8")) for t in texts) / 1e6
            print(f"{encoding:12} {name:14} {mb:5.2f} MB {n_ours:8} tokens  drovik {statistics.median(ts_ours) * 1e3:8.2f} ms"
                  f"  tiktoken {statistics.median(ts_theirs) * 1e3:8.2f} ms  ratio {statistics.median(ratios):5.2f}x")
            if n_ours != n_theirs:
                print(f"  COUNTS DIFFER: drovik {n_ours}, tiktoken {n_theirs}")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
