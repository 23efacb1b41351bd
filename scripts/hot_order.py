"""Writes the link order of the module's hot functions (cmake/module_hot.order) from an instruction profile.

Run: python scripts/hot_order.py --module <unstripped module .so> [--out cmake/module_hot.order]

The module must be built as usual (its functions in sections of their own) with its symbols kept:
  .venv/bin/python -m pip install --no-build-isolation --no-deps -C cmake.define.DROVIK_PY_KEEP_SYMBOLS=ON .
  .venv/bin/python scripts/hot_order.py --module build/py/<wheel tag>/src/py/drovik/__init__.<abi tag>.so
then install it again with DROVIK_PY_KEEP_SYMBOLS=OFF (the build tree keeps the value it was given last), which
relinks the module stripped and with the new order. The script runs the drovik workloads of
bench/workflow_peer_bench.py (chain, fan-out, one step, stream; async def and def steps) under callgrind twice,
with few and with more runs of each, and keeps the functions of the module whose instruction count grows with the
number of runs: those run on every run, while import and first-use set-up do not. They are written hottest first,
one input section name per line (.text.<symbol>; the split-off cold part of a function is .text.unlikely.<symbol>).
Behind them come the functions that ran in the profile only a fixed number of times (import, and the set-up of a
process's first run: starting the run time's workers, making registries and pools on first use), by name: placed
together, the code a process executes once lies on a few pages too, instead of a page here and there over the
whole module, each of which the kernel maps with its neighbours (up to 64 KiB a fault) into the resident set.
In the profile-guided build (cmake/pgo.cmake) GCC names the sections of the functions its training run executed
.text.hot.<symbol>: cmake/layout.cmake adds that name beside each entry, so the order is written the same way.

The linker places those sections together and in that order, everything else as before. An entry that no
longer names a section (a function renamed, inlined or removed since) is ignored by the linker: a stale order only
costs speed. Regenerate it after larger changes to the per-run path.
"""
import argparse
import asyncio
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def workload(runs: int) -> None:
    """The profiled part: `runs` runs of every drovik workload of the peer bench."""
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    import workflow_peer_bench as bench

    asyncio.run(bench.drovik_workloads(runs))


def profile(module_dir: str, runs: int, out: str) -> None:
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--dump-line=no", "--compress-strings=no",
                    "--compress-pos=no", f"--callgrind-out-file={out}", sys.executable, os.path.abspath(__file__),
                    "--workload", str(runs)], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def costs(path: str, module: str) -> dict[str, int]:
    """Instructions spent in each function of `module` itself (self cost, calls into other functions excluded)."""
    module = os.path.realpath(module)
    total: dict[str, int] = {}
    ob = fn = None
    in_call = False
    with open(path) as f:
        for line in f:
            if line.startswith("ob="):
                ob = os.path.realpath(line[3:].strip())
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("calls="):
                in_call = True  # the next cost line is the inclusive cost of that call, not self cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                if in_call:
                    in_call = False
                    continue
                if ob == module and fn is not None:
                    parts = line.split()
                    if len(parts) >= 2:
                        total[fn] = total.get(fn, 0) + int(parts[1])
    return total


def sections(symbol: str) -> list[str]:
    """The input sections that may hold the code of `symbol` (callgrind's name for it)."""
    symbol = re.sub(r"'\d+$", "", symbol)  # callgrind's mark of a recursive call's depth
    # A thunk that adjusts `this` is emitted into the section of the function it calls.
    symbol = re.sub(r"^_ZTh[n]?\d+_", "_Z", symbol)
    prefix = ".text."
    if re.search(r"\.cold(\.\d+)?$", symbol):
        # The part of a function the compiler split off as unlikely to run.
        prefix, symbol = ".text.unlikely.", re.sub(r"\.cold(\.\d+)?$", "", symbol)
    names = [prefix + symbol]
    # A complete-object constructor or destructor (C1, D1) is an alias of the base-object one (C2, D2), whose
    # name the section carries; both are written, the one that names no section is ignored.
    last = None
    for last in re.finditer(r"(C1|D1)(?=[EI])", symbol):
        pass
    if last is not None:
        names.append(prefix + symbol[:last.start()] + last.group(1)[0] + "2" + symbol[last.end():])
    return names


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--workload":
        workload(int(sys.argv[2]))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True, help="the unstripped module built with function sections")
    ap.add_argument("--out", default=os.path.join(ROOT, "cmake", "module_hot.order"))
    ap.add_argument("--few", type=int, default=2)
    ap.add_argument("--many", type=int, default=8)
    args = ap.parse_args()

    # The profiled interpreter imports the package drovik from a directory holding nothing but this module.
    with tempfile.TemporaryDirectory() as tmp:
        pkg = os.path.join(tmp, "site", "drovik")
        src_pkg = os.path.dirname(os.path.abspath(args.module))
        os.makedirs(os.path.dirname(pkg))
        os.symlink(src_pkg, pkg)
        few, many = os.path.join(tmp, "few.out"), os.path.join(tmp, "many.out")
        profile(os.path.dirname(pkg), args.few, few)
        profile(os.path.dirname(pkg), args.many, many)
        a, b = costs(few, args.module), costs(many, args.module)

    # A function that runs on every run costs more in the longer profile; set-up that runs once does not.
    per_run = {fn: (b[fn] - a.get(fn, 0)) / (args.many - args.few) for fn in b if b[fn] > a.get(fn, 0)}
    names = sorted(per_run, key=lambda fn: (-per_run[fn], fn))
    names += sorted(fn for fn in b if fn not in per_run)
    seen = set()
    lines = []
    for fn in names:
        for sec in sections(fn):
            if sec not in seen:
                seen.add(sec)
                lines.append(sec)
    with open(args.out, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    print(f"{len(lines)} sections ({len(per_run)} functions run on every run), {sum(per_run.values()):.0f} "
          f"instructions per round of runs in the module", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
