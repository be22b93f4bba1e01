#!/usr/bin/python3
"""Time the same Python workload against two builds of the module, side by side.

    bench/compare_builds.py --base BUILD_DIR [--build-dir BUILD_DIR] [--nodes 20000]
                            [--seed 1] [--rounds 24] [--per-process 3] [--cpu N] [--tools DIR]

BUILD_DIR is a build directory holding nimbrook/_nimbrook.abi3.so (another
worktree's `build` or `build-bench`, say of the commit to compare with); the
second build is --build-dir (default: this tree's build-bench, built first
unless --no-build). Both read one graph, made once by make_vault.py under /tmp
like bench/run's.

One interpreter per build opens the graph and waits for orders on a pipe; the
two run each operation in turn, one right after the other (which goes first
alternates), so that a machine whose speed drifts moves both figures of a
pair alike. The operations: open_index, read_node over every id, search,
hybrid_search, changed_since and backlinks. With --writes, the operations
write instead, each interpreter in a graph of its own under /tmp (WRITE_NODES
nodes in four directories, made when it starts, removed when it ends):
create_node, update_node and delete_node, each on WRITE_CALLS nodes in turn
(one call each), and apply_memory_batch of BATCH_OPERATIONS operations. After
one warm-up of each, every round times each operation once on both builds; a
new pair of interpreters takes over every --per-process rounds. The table shows each build's median
time and the median of the per-pair ratios (ours / base) with the range of
the middle half of them.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import DEFAULT_TOOLS, PYTHON, REPO, build, machine, vault

QUERIES = ("decision", "alpha", "note-0001", "the", "no-such-text")
SEEDS = 5
SEMANTIC_IDS = 1000
BACKLINK_IDS = 200
LATEST = 1767225600  # make_vault's times end here (2026-01-01T00:00:00Z)
WRITE_NODES = 1000
WRITE_CALLS = 20
BATCH_OPERATIONS = 50


# --- the parent -------------------------------------------------------------------

def module_dir(build_dir):
    build_dir = os.path.abspath(build_dir)
    if not os.path.exists(os.path.join(build_dir, "nimbrook", "_nimbrook.abi3.so")):
        sys.exit("no nimbrook/_nimbrook.abi3.so under %s" % build_dir)
    return build_dir


class Child:
    """One interpreter holding one build's module and an open index."""

    def __init__(self, build_dir, root, cpu, writes=False):
        cmd = [PYTHON, os.path.abspath(__file__), "--child-writes" if writes else "--child", root]
        if cpu is not None:
            cmd = ["taskset", "-c", str(cpu)] + cmd
        env = dict(os.environ, PYTHONPATH=build_dir)
        self.process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.operations = json.loads(self.process.stdout.readline())

    def time(self, operation):
        self.process.stdin.write(operation + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def describe(build_dir):
    """The commit a build directory's source tree is at, when it is a git checkout."""
    source = None
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
    except OSError:
        pass
    commit = ""
    if source:
        commit = subprocess.run(["git", "-C", source, "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout.strip()
    return "%s (%s)" % (build_dir, commit or "commit unknown")


def ms(seconds):
    return "%.2f ms" % (seconds * 1000.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", help="build directory of the build compared with (required)")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    parser.add_argument("--no-build", action="store_true", help="use the module already in --build-dir")
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=24)
    parser.add_argument("--per-process", type=int, default=3, help="rounds run by one pair of interpreters")
    parser.add_argument("--cpu", type=int, help="run both builds on this processor (taskset)")
    parser.add_argument("--tools", default=DEFAULT_TOOLS)
    parser.add_argument("--writes", action="store_true", help="time the write operations instead")
    parser.add_argument("--child", metavar="ROOT", help=argparse.SUPPRESS)
    parser.add_argument("--child-writes", metavar="ROOT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return serve(args.child)
    if args.child_writes:
        return serve_writes(args.child_writes)

    if not args.base:
        parser.error("--base is required")
    if not args.no_build:
        build(args.build_dir, "_nimbrook")
    base, ours = module_dir(args.base), module_dir(args.build_dir)
    root = "/tmp" if args.writes else vault(args.tools, args.nodes, args.seed)
    times = None
    for r in range(args.rounds):
        print("round %d of %d ..." % (r + 1, args.rounds), file=sys.stderr)
        if r % args.per_process == 0:
            # Fresh interpreters every few rounds: one process's heap layout
            # or placement can make it a few percent faster or slower for its
            # whole life, whatever it runs.
            children = {"base": Child(base, root, args.cpu, args.writes),
                        "ours": Child(ours, root, args.cpu, args.writes)}
            operations = children["base"].operations
            if times is None:
                times = {name: {op: [] for op in operations} for name in children}
            for op in operations:  # warm-up: page cache, inode cache, lazily made Python objects
                for child in children.values():
                    child.time(op)
        order = ["base", "ours"] if r % 2 == 0 else ["ours", "base"]
        for op in operations:
            for name in order:
                times[name][op].append(children[name].time(op))
        if (r + 1) % args.per_process == 0 or r + 1 == args.rounds:
            for child in children.values():
                child.close()

    print("date: %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    print("machine: %s%s" % (machine(), "; pinned to processor %d" % args.cpu if args.cpu is not None else ""))
    print("base: %s" % describe(base))
    print("ours: %s" % describe(ours))
    graph = "one of %d nodes per interpreter under /tmp" % WRITE_NODES if args.writes else root
    print("graph: %s, %d rounds, %d by each pair of interpreters" % (graph, args.rounds, args.per_process))
    print()
    print("| operation | base | ours | ours / base: median | middle half |")
    print("|---|---|---|---|---|")
    for op in operations:
        base_s, ours_s = times["base"][op], times["ours"][op]
        ratios = sorted(o / b for o, b in zip(ours_s, base_s))
        quarter = len(ratios) // 4
        print("| %s | %s | %s | %.2fx | %.2fx to %.2fx |" % (
            op, ms(statistics.median(base_s)), ms(statistics.median(ours_s)),
            statistics.median(ratios), ratios[quarter], ratios[-1 - quarter]))
    return 0


# --- the child: one build, every operation -----------------------------------------

def serve(root):
    import nimbrook._nimbrook as nb

    index = nb.open_index(root)
    ids = index.list_nodes()
    step = max(1, len(ids) // SEMANTIC_IDS)
    semantic = {ids[i * step % len(ids)]: (i % 97) / 97.0 for i in range(SEMANTIC_IDS)}
    seeds = [ids[i * len(ids) // SEEDS] for i in range(SEEDS)]
    backlink_ids = [ids[i * len(ids) // BACKLINK_IDS] for i in range(BACKLINK_IDS)]

    def read_all():
        for i in ids:
            index.read_node(i)

    def search():
        for q in QUERIES:
            index.search(q)

    def hybrid():
        for q in QUERIES:
            index.hybrid_search(q)
            index.hybrid_search(q, seed_ids=seeds, semantic_scores=semantic)

    def backlinks():
        for i in backlink_ids:
            index.backlinks(i)

    operations = {
        "open_index": lambda: nb.open_index(root),
        "read_node, every id": read_all,
        "search, 5 queries": search,
        "hybrid_search, 5 queries alone and with seeds": hybrid,
        "changed_since(last 7 days)": lambda: index.changed_since(LATEST - 7 * 86400),
        "changed_since(0)": lambda: index.changed_since(0),
        "backlinks, %d ids" % BACKLINK_IDS: backlinks,
    }
    print(json.dumps(list(operations)), flush=True)
    for line in sys.stdin:
        call = operations[line.rstrip("\n")]
        began = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - began
        del result  # released outside the timing, as the next call's would be
        print(repr(elapsed), flush=True)
    return 0


def serve_writes(parent):
    """The write operations, in a graph of this interpreter's own under `parent`."""
    import nimbrook._nimbrook as nb

    root = tempfile.mkdtemp(prefix="nimbrook-writes-", dir=parent)
    try:
        for i in range(WRITE_NODES):
            directory = os.path.join(root, "d%d" % (i % 4))
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, "n%04d.md" % i), "w") as f:
                f.write("---\nid: d%d/n%04d\ntype: note\n---\nbody %d\n" % (i % 4, i, i))
        index = nb.open_index(root)
        ids = sorted(index.list_nodes())
        batch_ids = ids[:BATCH_OPERATIONS]
        created = []
        serial = [0]

        def create():
            serial[0] += 1
            created[:] = ["w/c%d-%d" % (serial[0], i) for i in range(WRITE_CALLS)]
            for node_id in created:
                index.create_node(node_id, body="new\n")

        def update():
            for node_id in created:
                index.update_node(node_id, "changed\n")

        def delete():
            for node_id in created:
                index.delete_node(node_id)

        def batch():
            serial[0] += 1
            operations = [{"op": "update", "id": node_id, "body": "batch %d\n" % serial[0]} for node_id in batch_ids]
            index.apply_memory_batch(operations)

        operations = {
            "create_node, %d calls" % WRITE_CALLS: create,
            "update_node, %d calls" % WRITE_CALLS: update,
            "delete_node, %d calls" % WRITE_CALLS: delete,
            "apply_memory_batch, %d updates" % BATCH_OPERATIONS: batch,
        }
        print(json.dumps(list(operations)), flush=True)
        for line in sys.stdin:
            call = operations[line.rstrip("\n")]
            began = time.perf_counter()
            call()
            print(repr(time.perf_counter() - began), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
