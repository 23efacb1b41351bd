"""What `import drovik` costs a program: CPU time and peak memory of a whole process that imports the module,
above a process that runs `python -c pass`, against the budget of 20 ms of CPU and 15 MiB.

Both kinds of process run interleaved, so that a busy machine weighs on both alike; the figures are medians.
A ratio below 1 is within the budget.

    python bench/import_bench.py [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys

CPU_BUDGET_MS = 20.0
MEMORY_BUDGET_MIB = 15.0

REFERENCE = "pass"
IMPORT = "import drovik"


def measure(code):
    """CPU time (user + system, ms) and peak resident memory (MiB) of one process running `code`."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"import_bench: `python -c {code!r}` exited with {proc.returncode}")
    return (usage.ru_utime + usage.ru_stime) * 1000.0, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=21, help="processes of each kind (default 21)")
    args = parser.parse_args()

    measure(IMPORT)  # the first run reads the files from disk
    ref_cpu, ref_mem, imp_cpu, imp_mem = [], [], [], []
    for _ in range(args.runs):
        cpu, mem = measure(REFERENCE)
        ref_cpu.append(cpu)
        ref_mem.append(mem)
        cpu, mem = measure(IMPORT)
        imp_cpu.append(cpu)
        imp_mem.append(mem)

    cpu = statistics.median(imp_cpu) - statistics.median(ref_cpu)
    mem = statistics.median(imp_mem) - statistics.median(ref_mem)
    print(f"python -c pass       cpu {statistics.median(ref_cpu):7.1f} ms   peak {statistics.median(ref_mem):6.1f} MiB")
    print(f"python -c 'import drovik'  cpu {statistics.median(imp_cpu):7.1f} ms   peak {statistics.median(imp_mem):6.1f} MiB")
    print(f"import drovik costs  cpu {cpu:7.1f} ms   peak {mem:6.1f} MiB   (medians of {args.runs} processes each)")
    print(f"ratio to the budget  cpu {cpu / CPU_BUDGET_MS:7.2f} (of {CPU_BUDGET_MS:.0f} ms)   "
          f"peak {mem / MEMORY_BUDGET_MIB:6.2f} (of {MEMORY_BUDGET_MIB:.0f} MiB)")


if __name__ == "__main__":
    main()
