#!/usr/bin/python3
"""Time the query methods through the Python module against the Python baseline.

    bench/query_bench.py [--nodes 20000,100000] [--seed 1] [--repeat 7] [--tools DIR]

For each graph (made once by make_vault.py, kept under /tmp like bench/run's)
it runs py_baseline.py for its mean time per query over its default query mix,
then, in a fresh interpreter, opens the graph with nimbrook._nimbrook and times
what users call: search over the same queries and a tag-filtered empty query,
hybrid_search (each query alone, and with seeds and semantic scores for 1,000
ids), changed_since and recall_bundle. Every figure is the median of --repeat
runs after one warm-up; the peak memory of an operation is the growth of the
process's peak resident set (VmHWM, reset before each operation) over what it
held before. It prints one Markdown table per graph and a met/MISSED line per
target; the ratios compare figures of one run.
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

from bench_common import DEFAULT_TOOLS, PYTHON, REPO, build, machine, vault

# py_baseline.py's default queries: the mix the 10x target is measured on.
QUERIES = ("decision", "alpha", "note-0001", "the", "no-such-text")
TAG = "research"          # about one node in seven carries it
SEEDS = 5                 # seed ids of the hybrid benchmark
SEMANTIC_IDS = 1000       # ids with a semantic score
RECALL_IDS = 20           # distinct ids asked for a recall bundle
LATEST = 1767225600       # make_vault's times end here (2026-01-01T00:00:00Z)


# --- the parent: build, graphs, baseline, report --------------------------------

def run_json(cmd, env=None):
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, env=env).stdout
    return json.loads(out)


def ms(seconds):
    return "%.2f ms" % (seconds * 1000.0)


def mib(n):
    return "%.1f MiB" % (n / 1048576.0)


def report(nodes, py, nb):
    print("### %d nodes (open %s, index RSS %s)" % (nodes, ms(nb["open_s"]), mib(nb["index_rss"])))
    print()
    print("| operation | rows | median | peak memory |")
    print("|---|---|---|---|")
    for row in nb["rows"]:
        print("| %s | %d | %s | %s |" % (row["name"], row["rows"], ms(row["median_s"]), mib(row["peak_bytes"])))
    mix = nb["search_mix_s"]
    speedup = py["search_mean_s"] / mix
    print()
    print("- search, mean of the medians over the baseline's queries: %s; py_baseline: %s per query: %.1fx"
          % (ms(mix), ms(py["search_mean_s"]), speedup))
    checks = [("search at least 10x faster than py_baseline (%.1fx)" % speedup, speedup >= 10)]
    for label, key in [("query alone", "hybrid_alone_ratio"), ("query, seeds and semantic scores",
                                                               "hybrid_full_ratio")]:
        worst = max(nb[key].values())
        shown = ", ".join("%s %.2fx" % (q or '""', r) for q, r in nb[key].items())
        print("- hybrid_search (%s) / search, same query: %s" % (label, shown))
        checks.append(("hybrid_search (%s) at most 2x search (worst %.2fx)" % (label, worst), worst <= 2.0))
    print()
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", default="20000,100000")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--tools", default=DEFAULT_TOOLS)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    parser.add_argument("--no-build", action="store_true", help="use the module already in --build-dir")
    parser.add_argument("--child", metavar="ROOT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.repeat)))
        return 0

    if not args.no_build:
        build(args.build_dir, "_nimbrook")
    env = dict(os.environ, PYTHONPATH=args.build_dir)
    results = []
    for nodes in [int(n) for n in args.nodes.split(",") if n]:
        root = vault(args.tools, nodes, args.seed)
        print("timing %s ..." % root, file=sys.stderr)
        py = run_json([PYTHON, os.path.join(args.tools, "py_baseline.py"), root, "--repeat", "3"])
        nb = run_json([PYTHON, os.path.abspath(__file__), "--child", root, "--repeat", str(args.repeat)], env=env)
        results.append((nodes, py, nb))

    commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    print("date: %s; commit: %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), commit or "unknown"))
    print("machine: %s" % machine())
    print()
    checks = []
    for nodes, py, nb in results:
        checks += [(nodes, name, ok) for name, ok in report(nodes, py, nb)]
    for nodes, name, ok in checks:
        print("- %d nodes: %s: %s" % (nodes, name, "met" if ok else "MISSED"))
    return 0 if all(ok for _, _, ok in checks) else 1


# --- the child: one graph, every operation ---------------------------------------

LIBC = ctypes.CDLL(None)


def rss(field):
    """VmRSS or VmHWM of this process, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    """Gives freed heap back and starts a new peak at the current RSS."""
    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def timed(call, repeat):
    """(median seconds, rows of the last run, peak bytes above the start)."""
    call()  # warm-up: page cache, inode cache, lazily made Python objects
    result = None
    reset_peak()
    start = rss("VmRSS")
    times = []
    for _ in range(repeat):
        result = None  # the previous result is released before the next run
        began = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - began)
    peak = max(0, rss("VmHWM") - start)
    rows = len(result) if isinstance(result, list) else 1
    return statistics.median(times), rows, peak


def measure(root, repeat):
    import nimbrook._nimbrook as nb

    began = time.perf_counter()
    index = nb.open_index(root)
    open_s = time.perf_counter() - began
    LIBC.malloc_trim(0)
    ids = index.list_nodes()
    step = max(1, len(ids) // SEMANTIC_IDS)
    semantic = {ids[i * step % len(ids)]: (i % 97) / 97.0 for i in range(SEMANTIC_IDS)}
    seeds = [ids[i * len(ids) // SEEDS] for i in range(SEEDS)]
    recall_ids = [ids[i * len(ids) // RECALL_IDS] for i in range(RECALL_IDS)]

    out = {"open_s": open_s, "index_rss": rss("VmRSS"), "rows": [],
           "hybrid_alone_ratio": {}, "hybrid_full_ratio": {}}

    def row(name, call, runs=repeat):
        median, rows, peak = timed(call, runs)
        out["rows"].append({"name": name, "rows": rows, "median_s": median, "peak_bytes": peak})
        return median

    search_s = {}
    for q in QUERIES:
        search_s[q] = row("search(%r)" % q, lambda: index.search(q))
    out["search_mix_s"] = statistics.mean(search_s.values())
    row("search(tags=[%r])" % TAG, lambda: index.search(tags=[TAG]))
    row("search() (no query)", lambda: index.search())
    for q in QUERIES:
        alone = row("hybrid_search(%r)" % q, lambda: index.hybrid_search(q))
        full = row("hybrid_search(%r, %d seeds, %d semantic)" % (q, SEEDS, SEMANTIC_IDS),
                   lambda: index.hybrid_search(q, seed_ids=seeds, semantic_scores=semantic))
        out["hybrid_alone_ratio"][q] = alone / search_s[q]
        out["hybrid_full_ratio"][q] = full / search_s[q]
    row("hybrid_search(%d seeds, %d semantic), no query" % (SEEDS, SEMANTIC_IDS),
        lambda: index.hybrid_search(seed_ids=seeds, semantic_scores=semantic))
    row("changed_since(last 7 days)", lambda: index.changed_since(LATEST - 7 * 86400))
    row("changed_since(0): every node", lambda: index.changed_since(0))
    turn = iter(range(10**9))
    row("recall_bundle (%d ids in turn)" % RECALL_IDS,
        lambda: index.recall_bundle(recall_ids[next(turn) % RECALL_IDS], "bench"), runs=max(repeat, RECALL_IDS))
    return out


if __name__ == "__main__":
    sys.exit(main())
