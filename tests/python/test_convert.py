"""Conversion between Python objects and engine JSON values, session-reference markers and their payloads."""
import base64
import decimal
import enum
import fractions
import gc
import importlib.machinery
import importlib.util
import json
import math
import pickle
import random
import struct
import sys
import uuid

import pytest

import drovik


def load_helper():
    mod = sys.modules.get("_drovik_asyncio")
    if mod is None:
        loader = importlib.machinery.ExtensionFileLoader("_drovik_asyncio", drovik.__file__)
        spec = importlib.util.spec_from_file_location("_drovik_asyncio", drovik.__file__, loader=loader)
        mod = importlib.util.module_from_spec(spec)
        loader.exec_module(mod)
        sys.modules["_drovik_asyncio"] = mod
    return mod


h = load_helper()
MARKER = "__drovik_session_ref__"


class Color(enum.IntEnum):
    RED = 3


class Index:
    def __index__(self):
        return 9


@pytest.mark.parametrize(
    "value,text",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        (1, "1"),
        (-1, "-1"),
        (0, "0"),
        (-(2**63), "-9223372036854775808"),
        (2**63 - 1, "9223372036854775807"),
        (2**63, "9223372036854775808"),  # the unsigned range stays exact
        (2**64 - 1, "18446744073709551615"),
        (2**64, "1.8446744073709552e+19"),  # beyond 64 bits: the nearest double
        (-(2**63) - 1, "-9.223372036854776e+18"),
        (Color.RED, "3"),
        (Index(), "9"),
        (1.5, "1.5"),
        (float("nan"), "null"),
        (float("inf"), "null"),
        (float("-inf"), "null"),
        (decimal.Decimal("2.5"), "2.5"),
        (fractions.Fraction(1, 4), "0.25"),
        ("h\u00e9llo", '"h\u00e9llo"'),
        ((1, 2), "[1,2]"),
        ([1, [2, {"a": None}]], '[1,[2,{"a":null}]]'),
        ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
        ({1: "x", "1": "y"}, '{"1":"y"}'),  # the later item wins
        ({None: 1, (1, 2): 2}, '{"(1, 2)":2,"None":1}'),
    ],
)
def test_py_to_json(value, text):
    out = h.to_json(value)
    assert json.loads(out) == json.loads(text) if "e+" in text else out == text
    assert h.plain_to_json(value) == out


@pytest.mark.parametrize(
    "value",
    [2**k + d for k in (15, 30, 45, 60, 62) for d in (-1, 0, 1)] + [-(2**k) + d for k in (15, 30, 45, 60, 62) for d in (-1, 0, 1)],
)
def test_ints_around_digit_boundaries(value):
    # Each side of the places where an int's stored digits turn over, in a list and as a dict member.
    assert h.to_json([value, {"k": value}]) == f'[{value},{{"k":{value}}}]'
    back = h.roundtrip({"v": [value]})["v"][0]
    assert back == value and type(back) is int


@pytest.mark.parametrize(
    "value,text",
    [
        ({"1": "y", 1: "x"}, '{"1":"x"}'),  # the later item wins, whichever form comes first
        ({"b": 0, 1: "x", "a": 2, "1": "y"}, '{"1":"y","a":2,"b":0}'),
        ({"a": 0, "b": 1, "c": 2}, '{"a":0,"b":1,"c":2}'),
        ({"c": 0, "b": 1, "a": 2}, '{"a":2,"b":1,"c":0}'),
        ({"ab": 1, "a": 2, "a\x00": 3, "": 4}, '{"":4,"a":2,"a\\u0000":3,"ab":1}'),
        ({"\u00e9": 1, "e": 2, "\U0001f600": 3}, '{"e":2,"\u00e9":1,"\U0001f600":3}'),
    ],
)
def test_member_order_and_repeated_keys(value, text):
    assert h.to_json(value) == text
    assert h.dict_to_json(value) == text


@pytest.mark.parametrize("wrap", [lambda v: [v], lambda v: {"k": v}, lambda v: (v,)])
@pytest.mark.parametrize("leaf", [1, -5, 2**40, "s", None, True, 1.5, [], {}])
def test_depth_bound_counts_scalars(wrap, leaf):
    def nest(depth):
        v = leaf
        for _ in range(depth):
            v = wrap(v)
        return v

    assert json.loads(h.to_json(nest(512))) == json.loads(compact(nest(512)))
    for convert in (h.to_json, h.plain_to_json):
        with pytest.raises(RecursionError, match="maximum nesting depth of 512 exceeded while converting to JSON"):
            convert(nest(513))


def float_digits(text):
    """The significant digits of a float's text and where its decimal point falls, whatever the layout."""
    mantissa, _, exp = text.lstrip("-").partition("e")
    whole, _, frac = mantissa.partition(".")
    digits = (whole + frac).lstrip("0")
    point = len(whole) - (len(whole + frac) - len(digits)) + int(exp or 0)
    return digits.rstrip("0"), point


def test_floats_have_the_digits_of_repr():
    rnd = random.Random(17)
    values = [rnd.uniform(-1e3, 1e3) for _ in range(20000)] + [rnd.uniform(0, 1) for _ in range(5000)]
    values += [rnd.uniform(-1e17, 1e17) for _ in range(5000)]
    while len(values) < 50000:  # any bit pattern but the non-finite ones
        x = struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x) and x != 0:
            values.append(x)
    texts = json.loads(h.to_json(values), parse_float=str)
    wrong = [(repr(x), t) for x, t in zip(values, texts) if float_digits(t) != float_digits(repr(x)) or float(t) != x]
    assert wrong[:5] == []


@pytest.mark.parametrize(
    "text,value",
    [
        ("18446744073709551615", 2**64 - 1),
        ("9223372036854775808", 2**63),
        ("-9223372036854775808", -(2**63)),
        ('{"b":1,"a":[1.5,"x",null,true]}', {"a": [1.5, "x", None, True], "b": 1}),
    ],
)
def test_json_to_py(text, value):
    out = h.from_json(text)
    assert out == value and type(out) is type(value)
    if isinstance(value, int):
        assert type(out) is int


# Text of every storage width Python has (ASCII, one byte, two, four), mixed, with escapes among it, at lengths
# around the eight- and sixteen-byte steps of the writer and reader, past the key cache's 64 bytes, and on both
# sides of the 256 bytes up to which text is decoded in one pass.
TEXTS = [
    "", "plain", "\u00e9", "\u00ff", "\u0100", "\u4e2d\u6587", "\uffff", "\U0001f389", "\U0010ffff",
    "\u00dcn\u00efc\u00f6d\u00e9 abcdef \u4e2d\u6587 \U0001f389", "na\u00efve caf\u00e9 r\u00e9sum\u00e9",
    "x" * 7 + "\u00e9" + "y" * 9, "x" * 15 + "\u4e2d", "\U0001f680" + "z" * 16, "\u00e9" * 40, "\u4e2d" * 30 + "!",
    'q"uote\\back \u00e9\n\t\x00\x1f\x7f \u2014 \U0001f389"', "\U0001f389" * 20 + "\u00e9" * 3 + "a" * 70,
    "\u00e9" * 128, "\u00e9" * 128 + "a", "\U0001f389" * 64, "a" * 252 + "\U0001f389", "a" * 253 + "\u4e2d",
    "\u4e2d" * 85 + "\u00e9",
    # Long text whose wider characters fall before, on and after each sixteen-byte step of its decoding.
    *(("x" * k + "\u00e9") * 24 for k in (14, 15, 16, 17)), ("y" * 16 + "\U0001f389") * 20, "\u4e2d" + "z" * 300,
    "z" * 300 + "\u00ff",
]


@pytest.mark.parametrize("text", TEXTS)
def test_text_of_every_width_travels_unchanged(text):
    value = {"k": text, text: [text, {"t": text}], "n": [text + "\u00e9", "\U0001f389" + text]}
    assert h.dump_json(value) == compact(value).encode()
    assert h.to_json(value) == compact(value)
    # str equality also compares the storage width: a str made wider than its text needs is unequal.
    assert h.load_json(compact(value).encode()) == value
    assert h.from_json(compact(value)) == value
    assert h.roundtrip(value) == value
    assert drovik.StateValue.json(value).as_json() == value


def test_text_that_is_no_utf8_is_not_json():
    for value in ["\ud800", ["a", "\udfff b"], {"k": "x\udc80"}]:
        with pytest.raises(TypeError, match="cannot serialize `str` to JSON outside an active workflow step"):
            h.to_json(value)
    with pytest.raises(ValueError):
        h.load_json(b'["\xc3"]')


def test_keys_come_back_sorted():
    assert list(h.roundtrip({"b": 1, "a": 2, "\u00e9": 3})) == ["a", "b", "\u00e9"]
    assert h.roundtrip((1, 2)) == [1, 2]


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_keys_of_any_dict_come_out_sorted():
    rnd = random.Random(5)
    keys = [f"k{i:03d}" for i in range(40)] + ["a", "a\x00", "ab", "shared_prefix_1", "shared_prefix_0", "\u00e9", "z"]
    for n in (2, 5, 16, 17, len(keys)):  # the short and the long ordering paths
        chosen = rnd.sample(keys, n)
        d = {k: [i, {k: i}] for i, k in enumerate(chosen)}
        assert h.to_json(d) == compact(d)
    # Keys written alike: the later one wins, in the long path too.
    big = {f"n{i}": i for i in range(30)}
    big[7] = "int"
    big["7"] = "str"
    big[8.5] = "first"
    big["8.5"] = "second"
    out = json.loads(h.to_json(big))
    assert out["7"] == "str" and out["8.5"] == "second" and len(out) == 32


def test_short_keys_that_share_bytes_sort_and_come_back():
    # Keys of every length up to past eight bytes that differ in one place only: the first, the middle or the
    # last byte, or only in length (a trailing NUL).
    keys = ["", "a", "a\x00", "b", "aa", "ab", "ba", "aab", "aba", "abb", "abab", "abba", "abbb", "aabbb", "ababb",
            "abcdef", "abcdeg", "abcxef", "abcdefg", "abcdefh", "abcxefg", "abcdefgh", "abcdefgi", "abcdefg\x00",
            "abcdefghi", "abcdefghj", "abcdxfghi"]
    rnd = random.Random(9)
    for n in (2, 3, 5, 8, 16, 17, len(keys)):
        for _ in range(20):
            chosen = rnd.sample(keys, n)
            d = {k: i for i, k in enumerate(chosen)}
            assert h.to_json(d) == compact(d)
            assert list(h.roundtrip(d)) == sorted(chosen)
    # Longer keys alike but for a byte in the middle, alternating from record to record: each comes back as itself.
    long_keys = ["x" * 8 + c + "y" * 8 for c in "abcdefgh"] + ["p" * 30 + c + "q" * 30 for c in "ab"]
    rows = [{k: i, long_keys[(i + 1) % len(long_keys)]: -i} for i, k in enumerate(long_keys * 3)]
    assert h.roundtrip(rows) == rows


def test_records_that_share_or_change_their_keys():
    # Records one after another with the same key objects, the same keys in another dict order, equal keys made
    # anew, keys of the last record freed meanwhile, and different key sets: each is sorted as itself.
    def fresh(text):
        return "".join(list(text))  # an equal str that is another object

    same = [{"id": i, "name": f"n{i}", "score": i / 3, "ok": i % 2 == 0, "note": None} for i in range(40)]
    reordered = [{"note": None, "ok": True, "score": 0.5, "name": "x", "id": 1}, {"id": 2, "name": "y"}]
    anew = [{fresh("id"): i, fresh("name"): str(i), fresh("a"): -i} for i in range(5)]
    varied = [{f"k{i}": i, f"j{10 - i}": -i, "m": [i]} for i in range(10)]
    mixed = same[:3] + reordered + anew + varied + same[3:6] + [{"b": 1, "a": {"d": 1, "c": 2}}]
    for rows in (same, reordered, anew, varied, mixed, [dict(reversed(list(r.items()))) for r in mixed]):
        assert h.to_json(rows) == compact(rows)
        assert h.roundtrip(rows) == rows
    # A record's key texts freed between two conversions and made again with other texts in the same order.
    for n in range(3):
        rows = [{fresh(f"z{n}"): 1, fresh(f"a{n}"): 2}, {fresh(f"y{n}"): 3, fresh(f"b{n}"): 4}]
        assert h.to_json(rows) == compact(rows)


def dicts_in(value):
    """Every dict within `value`, in an order that does not depend on their key order."""
    out, stack = [], [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            out.append(v)
            stack.extend(v[k] for k in sorted(v))
        elif isinstance(v, list):
            stack.extend(v)
    return out


def nest(levels, leaf):
    for level in range(levels):
        leaf = {"down": leaf, "at": level}
    return leaf


# Records on the way back to Python: shared keys, key sets that alternate, rotate or change for a while, sizes
# around the ones kept, records deeper than the first levels, keys of every kind, containers among the values.
RECORDS = {
    "shared": [{"id": i, "name": f"n{i}", "tags": [i], "sub": {"b": i, "a": -i}} for i in range(50)],
    "alternating": [{"a": i, "b": i} if i % 2 else {"c": i, "d": [i]} for i in range(30)],
    "rotating": [[{"x": i, "y": i}, {"x": i, "z": i}, {"y": i, "z": {"w": i}}][i % 3] for i in range(30)],
    "changing": [{"p": i, "q": i} for i in range(10)] + [{"p": i, "r": [i]} for i in range(10)]
    + [{"p": i, "q": i} for i in range(10)],
    "sizes": [{f"k{j:02d}": j for j in range(n)} for n in (1, 2, 31, 32, 33, 2, 32, 33)] * 3,
    "deep": [nest(20, {"x": i, "y": [i]}) for i in range(4)] + [nest(3, i) for i in range(4)],
    "keys": [{"\u00e9": i, "k" * 70: [i], "a\x00": i, "": i, "\U0001f389 t": i} for i in range(5)],
    "empty": [{"a": None, "b": {}}, {"a": [], "b": {}}, {"a": {}, "b": []}] * 3,
}


@pytest.mark.parametrize("rows", RECORDS.values(), ids=RECORDS.keys())
def test_records_come_back_as_dicts_of_their_own(rows):
    text = json.dumps(rows)
    built = dicts_in(json.loads(text))  # the dicts as Python builds them, key by key
    for got in (h.roundtrip(rows), h.load_json(text.encode()), h.roundtrip(rows)):
        assert got == rows
        dicts = dicts_in(got)
        assert [list(d) for d in dicts] == [sorted(d) for d in built]
        # The collector tracks a dict that holds a container, as it tracks one built by insertion.
        assert [gc.is_tracked(d) for d in dicts] == [gc.is_tracked(d) for d in built]
    # Each dict is its own: changing them leaves the next conversion as it was.
    for d in dicts_in(h.roundtrip(rows)):
        for key in list(d)[:1]:
            del d[key]
        d["added"] = 1
    assert h.roundtrip(rows) == rows


def test_a_failure_inside_a_record_leaves_the_next_conversion_whole():
    rows = [{"id": i, "ref": {"x": i}, "tags": [i]} for i in range(10)]
    bad = [dict(r) for r in rows]
    bad[6]["ref"] = {MARKER: "zzz"}
    reg = h._TestRegistry()
    for _ in range(3):
        with pytest.raises(ValueError, match="^malformed session ref uuid `zzz`"):
            reg.run(lambda: h.from_json(json.dumps(bad)))
        assert h.from_json(json.dumps(rows)) == rows


class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class SubDict(dict):
    pass


def with_holes(d, removed):
    # The same members with deleted entries among them in the dict's table.
    out = {**{f"gone{i}": i for i in range(removed)}, **d}
    for i in range(removed):
        del out[f"gone{i}"]
    return out


def general(d):
    # A table that once held a key other than a str keeps taking keys of any type.
    out = {0: None, **d}
    del out[0]
    return out


def moved_to_end(d, key):
    out = dict(d)
    out[key] = out.pop(key)
    return out


@pytest.mark.parametrize(
    "make",
    [
        dict,
        lambda d: with_holes(d, 1),
        lambda d: with_holes(d, 12),  # holes past the size of the dict
        lambda d: moved_to_end(d, "id"),  # a deleted entry at the front, the key again at the end
        lambda d: Attrs(**d).__dict__,  # a table whose values lie apart from its keys
        SubDict,
        lambda d: general(d),  # a table that takes keys of any type
        lambda d: {k.encode().decode("ascii") if k != "name" else "n\u00e4me": v for k, v in d.items()},
    ],
    ids=["display", "hole", "holes", "moved", "attrs", "subclass", "general", "non_ascii_key"],
)
def test_records_of_every_kind_of_dict(make):
    # Records of one kind of dict after records of another, the same key objects throughout: the kinds that share
    # the last record's keys, and those that do not, each come out as themselves.
    base = [{"id": i, "name": f"r{i}", "score": i / 4, "ok": i % 2 == 0, "note": None} for i in range(4)]
    rows = [make(r) for r in base]
    for value in (rows, base[:2] + rows + base[2:], [dict(r) for r in rows] + rows):
        assert h.to_json(value) == compact(value)
        assert h.roundtrip(value) == json.loads(compact(value))


def test_texts_of_every_length_convert_again_after_a_teardown():
    # The strings of a large value freed are kept with their buffers and filled again by the next conversions:
    # each string made holds its own characters, whatever the string whose buffer it took held.
    rnd = random.Random(3)
    alphabet = "ab\u00e9\u4e2d\U0001f389\"\\\n"
    lengths = [0, 1, 7, 15, 16, 17, 31, 32, 33, 100, 255, 271, 272, 300, 1000]

    def text(n):
        return "".join(rnd.choice(alphabet) for _ in range(n))

    for _ in range(6):
        rows = [{"t": text(rnd.choice(lengths)), "u": [text(rnd.choice(lengths))] * 2} for _ in range(64)]
        assert h.roundtrip(rows) == rows
        assert h.to_json(rows) == compact(rows)
        assert drovik.StateValue.json(rows).as_json() == rows


def test_record_scalars_at_their_limits():
    rows = [{"u": 2**64 - 1, "i": -(2**63), "big": 2**64, "f": -0.0, "nan": math.nan, "inf": -math.inf,
             "s": "tab\there \"q\" \u00e9 \U0001f600", "b": False, "n": None, "digits": 2**60, "neg": -(2**60)},
            {"u": 2**63, "i": 2**63 - 1, "big": -(2**63) - 1, "f": 5e-324, "nan": 1e308, "inf": 0.1,
             "s": "", "b": True, "n": None, "digits": 2**30, "neg": -(2**30)}]
    assert json.loads(h.to_json(rows)) == [
        {"u": 2**64 - 1, "i": -(2**63), "big": 1.8446744073709552e19, "f": -0.0, "nan": None, "inf": None,
         "s": rows[0]["s"], "b": False, "n": None, "digits": 2**60, "neg": -(2**60)},
        {"u": 2**63, "i": 2**63 - 1, "big": -9.223372036854776e18, "f": 5e-324, "nan": 1e308, "inf": 0.1,
         "s": "", "b": True, "n": None, "digits": 2**30, "neg": -(2**30)}]
    assert h.to_json([{"f": -0.0, "g": 1.0}]) == '[{"f":-0.0,"g":1.0}]'


class Reenter:
    """An __index__ that converts another value while the outer conversion is half done."""

    def __init__(self, inner):
        self.inner = inner

    def __index__(self):
        assert h.to_json(self.inner) == compact(self.inner)
        return 7


def test_conversions_started_by_python_code_inside_a_conversion():
    inner = {"z": [1, {"y": 2, "x": [3] * 50}], "a": None, "m": list(range(100))}
    value = {"m": [1, {"q": Reenter(inner), "b": [Reenter(inner), 2]}], "c": Reenter(inner), "a": [Reenter(inner)] * 3}
    assert h.to_json(value) == '{"a":[7,7,7],"c":7,"m":[1,{"b":[7,2],"q":7}]}'
    with pytest.raises(KeyError):  # a failure half way leaves nothing behind for the next conversion
        h.to_json({"b": [1, {"x": Reenter(inner), "y": RaisingIndex()}], "a": 1})
    assert h.to_json(value) == '{"a":[7,7,7],"c":7,"m":[1,{"b":[7,2],"q":7}]}'


SURROGATE = "bad\ud800"


@pytest.mark.parametrize(
    "value,name",
    [(b"x", "bytes"), ({1}, "set"), (object(), "object"), (10**400, "int"), (SURROGATE, "str"), (bytearray(), "bytearray")],
)
def test_non_json_values_outside_a_run(value, name):
    with pytest.raises(TypeError) as info:
        h.to_json([1, {"k": value}])
    assert str(info.value) == (
        f"cannot serialize `{name}` to JSON outside an active workflow step. Construct the event inside a "
        "`@step`-decorated function so non-JSON values can be auto-routed to the session registry, or convert the "
        "value to a JSON-serializable form first."
    )
    with pytest.raises(TypeError, match=f"^not JSON-serializable: {name}$"):
        h.plain_to_json(value)


def test_live_objects_travel_as_markers():
    reg = h._TestRegistry()
    obj, other = object(), {1, 2}

    def body():
        first = json.loads(h.to_json({"o": obj, "nested": [other]}))
        second = json.loads(h.to_json(obj))
        return first, second, h.from_json(json.dumps(first)), h.from_json(json.dumps(second))

    first, second, back, back2 = reg.run(body)
    key1, key2 = first["o"][MARKER], second[MARKER]
    assert key1 != key2 and str(uuid.UUID(key1)) == key1  # fresh lower-case hyphenated keys
    assert back["o"] is obj and back["nested"][0] is other and back2 is obj
    assert len(reg) == 3 and not reg.is_serializable(key1)
    # Markers stay resolvable after the Python side let go of the object.
    del obj
    assert reg.run(lambda: type(h.from_json(json.dumps(second)))) is object


def test_marker_text_forms():
    reg = h._TestRegistry()
    obj = object()
    key = reg.run(lambda: json.loads(h.to_json(obj))[MARKER])
    u = uuid.UUID(key)
    for form in (key.upper(), "{" + key + "}", "urn:uuid:" + key, u.hex, u.hex.upper()):
        assert reg.run(lambda: h.from_json(json.dumps({MARKER: form}))) is obj


def marker(text):
    return json.dumps({MARKER: text})


def test_marker_failures():
    reg = h._TestRegistry()
    gone = str(uuid.uuid4())
    with pytest.raises(ValueError, match=r"^malformed session ref uuid `zzz`: .+ the key `__drovik_session_ref__`"):
        reg.run(lambda: h.from_json(marker("zzz")))
    # Ordinary data that happens to use the reserved key, read back outside any run.
    value = drovik.StateValue.json({MARKER: "abc"})
    with pytest.raises(ValueError, match=r"^malformed session ref uuid `abc`: .+ the key `__drovik_session_ref__`"):
        value.as_json()
    with pytest.raises(RuntimeError) as info:
        h.from_json(marker(gone.upper()))
    assert str(info.value) == (
        f"session ref `{gone.upper()}` cannot be resolved: no registry is installed (this value can only be read "
        "from inside an active workflow step or the workflow handler that produced it)"
    )
    with pytest.raises(RuntimeError) as info:
        reg.run(lambda: h.from_json(marker(gone)))
    assert str(info.value) == (
        f"session ref `{gone}` no longer available (the workflow may have been resumed in a different process, or "
        "the registry was cleared)"
    )
    reg.add_remote(gone, "node-7")
    with pytest.raises(RuntimeError) as info:
        reg.run(lambda: h.from_json(marker(gone)))
    assert str(info.value) == (
        f"session ref `{gone}` is a remote ref on peer `node-7` \u2014 call peer_client.deref_session_ref('{gone}') "
        "to fetch the value, or use Workflow.run_remote() which handles this automatically"
    )
    foreign = reg.insert_foreign()
    with pytest.raises(RuntimeError, match="has unexpected runtime type .*got cross-runtime entry"):
        reg.run(lambda: h.from_json(marker(foreign)))


def test_removed_entry_is_no_longer_available():
    reg = h._TestRegistry()
    obj = object()
    text = reg.run(lambda: h.to_json(obj))
    assert reg.remove(json.loads(text)[MARKER])
    with pytest.raises(RuntimeError, match="no longer available"):
        reg.run(lambda: h.from_json(text))


@pytest.mark.parametrize(
    "data",
    [
        {MARKER: str(uuid.uuid4()), "k": 1},  # more than one entry: never a marker
        {MARKER: 5},  # marker value not text
        {"__drovik_pickled__": base64.b64encode(pickle.dumps([1, 2])).decode()},  # never unpickled
        {"__drovik_pickled__": "not base64!"},
    ],
)
def test_objects_that_are_not_markers(data):
    assert h.from_json(json.dumps(data)) == data


def test_pickled_marker_runs_no_code(tmp_path):
    target = tmp_path / "pwned"

    class Evil:
        def __reduce__(self):
            return (open, (str(target), "w"))

    data = {"__drovik_pickled__": base64.b64encode(pickle.dumps(Evil())).decode()}
    assert h.from_json(json.dumps(data)) == data
    assert not target.exists()


def test_registry_capacity():
    reg = h._TestRegistry()
    reg.fill(10000)
    with pytest.raises(RuntimeError) as info:
        reg.run(lambda: h.to_json(object()))
    assert str(info.value) == (
        "session ref registry capacity exceeded (10000 entries) \u2014 too many live references in this workflow run"
    )
    assert len(reg) == 10000
    assert reg.remove(reg.keys()[0])
    reg.run(lambda: h.to_json(object()))
    assert len(reg) == 10000


# ----- objects that serialise themselves ---------------------------------------------------------------------------


class Blob:
    def __init__(self, data=b"\x00\x00\x00\x05"):
        self.data = data

    def __drovik_serialize__(self):
        return self.data

    @classmethod
    def __drovik_deserialize__(cls, data):
        return cls(data)


class Broken:
    def __drovik_serialize__(self):
        raise ValueError("nope")


TAG = f"{__name__}.Blob".encode()


def test_serializable_entry_and_payload():
    reg = h._TestRegistry()
    blob = Blob()
    key = reg.run(lambda: json.loads(h.to_json(blob))[MARKER])
    assert reg.is_serializable(key)
    assert reg.payload(key) == len(TAG).to_bytes(4, "big") + TAG + b"\x00\x00\x00\x05"
    assert reg.run(lambda: h.from_json(marker(key))) is blob
    # A failing __drovik_serialize__ still travels, as a live entry.
    broken = Broken()
    key2 = reg.run(lambda: json.loads(h.to_json(broken))[MARKER])
    assert not reg.is_serializable(key2) and reg.run(lambda: h.from_json(marker(key2))) is broken


@pytest.mark.parametrize(
    "result,payload",
    [(b"", b""), ([1, 2, 3], b"\x01\x02\x03"), (bytearray(b"ab"), b"ab"), ((255,), b"\xff")],
)
def test_serialize_accepts_bytes_like(result, payload):
    data = h.serialize_session_ref(Blob(result))
    assert data == len(TAG).to_bytes(4, "big") + TAG + payload
    back = h.deserialize_session_ref(data)
    assert type(back) is Blob and back.data == payload


@pytest.mark.parametrize("result,name", [("abc", "str"), (7, "int"), ([1, 256], "list")])
def test_serialize_refuses_non_bytes(result, name):
    with pytest.raises(TypeError) as info:
        h.serialize_session_ref(Blob(result))
    assert str(info.value) == f"__drovik_serialize__ on {__name__}.Blob must return bytes, got {name}"


def test_serialize_propagates_the_method_error():
    with pytest.raises(ValueError, match="nope"):
        h.serialize_session_ref(Broken())


def payload(tag: bytes, data=b""):
    return len(tag).to_bytes(4, "big") + tag + data


@pytest.mark.parametrize(
    "data,message",
    [
        (b"\x00\x00\x00", "session ref serialization failed for type_tag <unknown>: payload too short to contain type tag prefix"),
        ((100).to_bytes(4, "big") + b"x" * 20, "session ref serialization failed for type_tag <unknown>: payload shorter than declared type tag length"),
        (payload(b"\xff\xfe.X"), "session ref serialization failed for type_tag <unknown>: "),
        (payload(b"no_such_module_xyz.Blob"), "session ref serialization failed for type_tag no_such_module_xyz.Blob: ModuleNotFoundError"),
        (payload(f"{__name__}.Missing".encode()), f"session ref serialization failed for type_tag {__name__}.Missing: failed to resolve `Missing` while looking up {__name__}.Missing: AttributeError"),
        (payload(f"{__name__}.Broken".encode()), f"session ref serialization failed for type_tag {__name__}.Broken: __drovik_deserialize__ raised while reconstructing {__name__}.Broken: AttributeError"),
    ],
)
def test_deserialize_failures(data, message):
    with pytest.raises(RuntimeError) as info:
        h.deserialize_session_ref(data)
    assert str(info.value).startswith(message)


def test_type_tags_are_interned():
    a, b = h.intern_type_tag("app.models.Blob"), h.intern_type_tag("app.models." + "Blob")
    assert a == b and a != h.intern_type_tag("app.models.Other")


# ----- hostile values ----------------------------------------------------------------------------------------


def nested_list(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


def test_nesting_depth_is_bounded():
    assert h.to_json(nested_list(500)).count("[") == 500
    with pytest.raises(RecursionError):
        h.to_json(nested_list(100_000))
    with pytest.raises(RecursionError):
        h.deep_json(100_000)
    assert h.deep_json(500) == nested_list(500)
    loop = []
    loop.append(loop)
    cyc = {}
    cyc["self"] = cyc
    for value in (loop, cyc):
        with pytest.raises(RecursionError):
            h.to_json(value)
        with pytest.raises(RecursionError):
            h.plain_to_json(value)
    assert h.to_json([1]) == "[1]"  # still in working order


class RaisingStr:
    def __str__(self):
        raise ZeroDivisionError("no text")

    def __hash__(self):
        return 1


class RaisingIndex:
    def __index__(self):
        raise KeyError("idx")


class RaisingFloat:
    def __float__(self):
        raise LookupError("flt")


@pytest.mark.parametrize(
    "value,exc",
    [({RaisingStr(): 1}, ZeroDivisionError), ([RaisingIndex()], KeyError), ({"k": RaisingFloat()}, LookupError)],
)
def test_errors_of_python_code_pass_unchanged(value, exc):
    with pytest.raises(exc):
        h.to_json(value)


def test_raising_str_value_is_only_named_by_type():
    with pytest.raises(TypeError, match="`RaisingStr`"):
        h.to_json(RaisingStr())


def test_dict_changed_during_conversion():
    d = {}

    class Grow:
        def __str__(self):
            d["new"] = 1
            return "g"

    d[Grow()] = 1
    d["z"] = 2
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        h.to_json(d)

    d2 = {}

    class Swap:
        def __str__(self):
            del d2[self]
            d2["other"] = 1
            return "s"

    d2[Swap()] = 1
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        h.to_json(d2)


class ReplaceMember:
    """An __index__ that takes one member out of its dict and puts another in, leaving the size as it was."""

    def __init__(self, d, gone):
        self.d, self.gone = d, gone

    def __index__(self):
        if self.gone is not None:
            del self.d[self.gone]
        self.d["b2"] = 5
        return 1


KEYS_CHANGED = "dictionary keys changed during iteration"
SIZE_CHANGED = "dictionary changed size during iteration"


@pytest.mark.parametrize(
    "gone,changer,result",
    [
        ("c", "a", '{"a":1,"b2":5,"z":1}'),
        ("z", "a", '{"a":1,"b2":5,"c":1}'),
        ("z", "c", '{"a":1,"b2":5,"c":1}'),
        ("a", "a", KEYS_CHANGED),
        ("a", "z", KEYS_CHANGED),
        ("c", "c", KEYS_CHANGED),
        ("z", "z", KEYS_CHANGED),
        (None, "a", SIZE_CHANGED),  # a member added: whichever value adds it, the last one too
        (None, "z", SIZE_CHANGED),
    ],
)
def test_dict_members_replaced_during_conversion(gone, changer, result):
    # The members read before the change keep their values, the new one is read in its turn, and a member read
    # twice over is refused.
    d = {}
    for k in ("a", "c", "z"):
        d[k] = ReplaceMember(d, gone) if k == changer else len(k)
    if result in (KEYS_CHANGED, SIZE_CHANGED):
        with pytest.raises(RuntimeError, match=f"^{result}$"):
            h.to_json(d)
    else:
        assert h.to_json(d) == result


def test_list_shrinking_during_conversion():
    lst = []

    class Shrink:
        def __index__(self):
            lst.clear()
            return 1

    lst.extend([Shrink(), 2, 3])
    assert h.to_json(lst) == "[1]"


def test_numpy_scalars():
    np = pytest.importorskip("numpy")
    assert h.to_json([np.bool_(True), np.int64(-3), np.float32(0.5), np.float64("nan")]) == "[true,-3,0.5,null]"
