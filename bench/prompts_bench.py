"""Cost of finding the placeholders of a template as it grows: PromptTemplate(text) for texts of 1 000 to 100 000
placeholders, and rendering them.

Run: python bench/prompts_bench.py  (after installing the module). Prints, for each size, the time per placeholder
of creating the template (which extracts its variables) and of rendering it (best of five). The time per
placeholder should stay about the same as the text grows; one that grows with the size means a scan that
starts over from the beginning of the text.
"""
import time

from drovik import PromptTemplate


def best_of(fn, runs=5):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    for n in (1_000, 10_000, 100_000):
        text = "".join(f"word {{{{v{i % 50}}}}} " for i in range(n))
        values = {f"v{i}": f"value{i}" for i in range(50)}
        make = best_of(lambda: PromptTemplate(text))
        template = PromptTemplate(text)
        render = best_of(lambda: template.render(**values))
        print(f"placeholders {n:>7}: create {make / n * 1e9:8.1f} ns each, render {render / n * 1e9:8.1f} ns each")


if __name__ == "__main__":
    main()
