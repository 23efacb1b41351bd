"""Hostile keyword dicts against every constructor of the module, and against its module functions; a keyword
name without a UTF-8 form against every public callable (functions, classes, their static and class methods,
descriptors, and the methods of every instance that benign arguments can make).

A keyword name without a UTF-8 form, or a value whose conversion hooks raise, must end in an ordinary
exception; nothing may take the interpreter down, leave an error set without reporting it (SystemError), or
leak a C++ exception text. The calls run in a child interpreter, so that a crash is reported as a failure
with its output instead of ending the test session.
"""

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import drovik

BAD_NAMES = ["\ud800", "a\udcff", "\udfff" * 3]


class Boom(Exception):
    pass


def _raise(*_a, **_k):
    raise Boom("hostile")


class RaisingIndex:
    __index__ = _raise


class RaisingFloat:
    __float__ = _raise


class RaisingStr:
    __str__ = _raise
    __repr__ = _raise


class RaisingAll:
    __index__ = __int__ = __float__ = __str__ = __repr__ = __bool__ = __len__ = __iter__ = _raise
    __hash__ = __eq__ = __fspath__ = __getitem__ = _raise


class RaisingIntSub(int):
    __index__ = __int__ = __float__ = __str__ = __repr__ = _raise


class RaisingStrSub(str):
    __str__ = __repr__ = __len__ = __iter__ = __hash__ = __eq__ = _raise


class RaisingFloatSub(float):
    __float__ = __index__ = __repr__ = _raise


class RaisingMapping(dict):
    keys = items = values = __iter__ = __getitem__ = __len__ = _raise


class RaisingList(list):
    __iter__ = __len__ = __getitem__ = _raise


def hostile_values():
    return [
        RaisingIndex(), RaisingFloat(), RaisingStr(), RaisingAll(), RaisingIntSub(3), RaisingStrSub("x"),
        RaisingFloatSub(1.5), RaisingMapping(a=1), RaisingList([1]), "\ud800", {"\ud800": 1}, ["\ud800"],
        2**70, -(2**70), float("nan"), float("inf"), b"\xff", object(), {1: 2}, [[[]]],
    ]


def benign(annotation: str):
    """A value of the annotated type, where one is easy to make; None otherwise."""
    a = annotation.replace("builtins.", "")
    for prefix, value in (("int", 1), ("float", 1.0), ("str", "x"), ("bool", True), ("bytes", b"x")):
        if a == prefix or a.startswith(prefix + " |"):
            return value
    if a.startswith(("list", "typing.Sequence", "collections.abc.Sequence")):
        return []
    if a.startswith(("dict", "typing.Mapping", "collections.abc.Mapping")):
        return {}
    return None


def constructor_params():
    """(class name, [(parameter, annotation, required, keyword-only or positional-or-keyword)]) from the stub."""
    stub = Path(drovik.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    out = []
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name in ("__new__", "__init__"):
                args = item.args
                params = []
                positional = args.posonlyargs + args.args
                pos_defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
                for a, d in list(zip(positional, pos_defaults))[1:]:
                    params.append((a.arg, ast.unparse(a.annotation) if a.annotation else "", d is None))
                for a, d in zip(args.kwonlyargs, args.kw_defaults):
                    params.append((a.arg, ast.unparse(a.annotation) if a.annotation else "", d is None))
                out.append((node.name, params, args.kwarg is not None))
                break
    return out


def check(where, fn, kwargs, failures):
    try:
        fn(**kwargs)
    except Exception as e:  # noqa: BLE001 -- any ordinary exception is a sound outcome
        text = str(e) if not isinstance(e, Boom) else ""
        if isinstance(e, SystemError) or "std::" in text or "bad_cast" in text:
            failures.append(f"{where}: {type(e).__name__}: {text[:200]!a}")
    except BaseException as e:  # noqa: BLE001
        failures.append(f"{where}: {type(e).__name__} escaped")


def fuzz():
    failures = []
    classes = 0
    for name, params, _ in constructor_params():
        cls = getattr(drovik, name, None)
        if not isinstance(cls, type):
            continue
        classes += 1
        base = {p: benign(ann) for p, ann, required in params if required}
        for bad in BAD_NAMES:
            for kwargs in ({bad: 1}, {**base, bad: 1}):
                try:
                    cls(**kwargs)
                except (TypeError, UnicodeEncodeError):
                    pass
                except BaseException as e:  # noqa: BLE001
                    failures.append(f"{name}(**{{{bad!a}: 1}}): {type(e).__name__}: {str(e)[:200]!a}")
                else:
                    failures.append(f"{name}(**{{{bad!a}: 1}}) was accepted")
        for p, _, _ in params:
            for value in hostile_values():
                check(f"{name}({p}={type(value).__name__})", cls, {**base, p: value}, failures)
    functions = 0
    for fname in drovik.__all__:
        fn = getattr(drovik, fname)
        if isinstance(fn, type) or not callable(fn):
            continue
        functions += 1
        for bad in BAD_NAMES:
            try:
                fn(**{bad: 1})
            except (TypeError, UnicodeEncodeError):
                pass
            except BaseException as e:  # noqa: BLE001
                failures.append(f"{fname}(**{{{bad!a}: 1}}): {type(e).__name__}: {str(e)[:200]!a}")
    assert classes > 40 and functions > 3, (classes, functions)
    return failures


def test_hostile_keyword_dicts_never_crash(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DROVIK_LOG",)}
    proc = subprocess.run([sys.executable, __file__], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}"
    assert proc.stdout.strip().endswith("fuzz: ok"), proc.stdout[-4000:]


def test_bad_keyword_name_is_named():
    for cls, kwargs in ((drovik.TokenUsage, {}), (drovik.HttpClientConfig, {}), (drovik.ChatMessage,
                                                                               {"role": "user", "content": "x"})):
        try:
            cls(**kwargs, **{"\ud800": 1})
        except TypeError as e:
            assert str(e) == f"{cls.__name__}.__init__() got an unexpected keyword argument '\\ud800'"
        else:
            raise AssertionError(f"{cls.__name__} accepted the name")


def test_bad_keyword_name_is_named_by_static_factories():
    # Factories reached through a descriptor of their own, not through the class dictionary.
    source = drovik.InferenceImageSource
    for qualname, fn, args in (("InferenceImageSource.path", source.path, ("x",)),
                               ("InferenceImageSource.bytes", source.bytes, (b"x",)),
                               ("Memory.local", drovik.Memory.local, ())):
        with pytest.raises(TypeError) as caught:
            fn(*args, **{"\ud800": 1})
        assert str(caught.value) == f"{qualname}() got an unexpected keyword argument '\\ud800'"


def cheap_instance(cls, ctor_params):
    """An instance made from benign arguments, or None when the class needs more than that."""
    params = ctor_params.get(cls.__name__, [])
    base = {p: benign(ann) for p, ann, required in params if required}
    try:
        return cls(**base)
    except Exception:  # noqa: BLE001 -- a class that needs real arguments is swept through its class only
        return None


def sweep_callables(obj, where):
    """(label, callable) for obj itself and every callable attribute that its type or class dictionary shows."""
    out = [(where, obj)] if callable(obj) else []
    owner = obj if isinstance(obj, type) else type(obj)
    names = set()
    for klass in owner.__mro__:
        if getattr(drovik, klass.__name__, None) is klass:
            names.update(vars(klass))
    for name in sorted(names):
        try:
            attr = getattr(obj, name)
        except Exception:  # noqa: BLE001 -- a property that raises on this object is not a callable
            continue
        if callable(attr) and not isinstance(attr, type):
            out.append((f"{where}.{name}", attr))
    return out


def sweep(first, last):
    """Every public callable of the names drovik.__all__[first:last], with a keyword name that has no UTF-8 form.

    Each callable is announced before it is called, so that a crash names it in the child's output."""
    ctor_params = {name: params for name, params, _ in constructor_params()}
    failures = []
    for export in drovik.__all__[first:last]:
        obj = getattr(drovik, export)
        targets = sweep_callables(obj, export)
        if isinstance(obj, type):
            instance = cheap_instance(obj, ctor_params)
            if instance is not None:
                targets += sweep_callables(instance, f"{export}()")[1 if callable(instance) else 0:]
                targets += [(f"{export}()", instance)] if callable(instance) else []
        for label, fn in targets:
            print("calling", label, flush=True)
            try:
                fn(**{BAD_NAMES[0]: 1})
            except (TypeError, UnicodeEncodeError):
                pass
            except BaseException as e:  # noqa: BLE001
                failures.append(f"{label}(**{{'\\ud800': 1}}): {type(e).__name__}: {str(e)[:200]!a}")
            else:
                failures.append(f"{label}(**{{'\\ud800': 1}}) was accepted")
    return failures


SWEEP_BATCH = 40


@pytest.mark.parametrize("first", range(0, len(drovik.__all__), SWEEP_BATCH))
def test_every_callable_refuses_a_keyword_name_without_utf8(first, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DROVIK_LOG",)}
    proc = subprocess.run([sys.executable, __file__, "sweep", str(first), str(first + SWEEP_BATCH)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=300)
    calls = [line for line in proc.stdout.splitlines() if line.startswith("calling ")]
    last = calls[-1] if calls else "before the first call"
    assert proc.returncode == 0, f"child ended with {proc.returncode} at {last}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    assert proc.stdout.strip().endswith("sweep: ok"), proc.stdout[-4000:]


if __name__ == "__main__" and sys.argv[1:2] == ["sweep"]:
    found = sweep(int(sys.argv[2]), int(sys.argv[3]))
    for line in found:
        print(line)
    print("sweep: ok" if not found else f"sweep: {len(found)} failures")
    sys.exit(1 if found else 0)

if __name__ == "__main__":
    found = fuzz()
    for line in found:
        print(line)
    print("fuzz: ok" if not found else f"fuzz: {len(found)} failures")
    sys.exit(1 if found else 0)
