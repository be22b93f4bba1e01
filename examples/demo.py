"""A tour of nimbrook over examples/sample-graph.

Run it with `scripts/demo`, which builds the module first. To run it by hand,
put the build directory on the path: PYTHONPATH=build python3 examples/demo.py

It reads the sample graph in place and makes its changes in a temporary copy,
so the sample stays as it is.
"""

import pathlib
import shutil
import sys
import tempfile

try:
    import nimbrook._nimbrook as nb
except ImportError:
    sys.exit("nimbrook._nimbrook is not importable: run scripts/demo, or set PYTHONPATH to the build directory")

SAMPLE = pathlib.Path(__file__).resolve().parent / "sample-graph"


def heading(text):
    print(f"\n== {text} ==")


def main():
    # The report draws paths with an arrow; never fail on a terminal that cannot show it.
    sys.stdout.reconfigure(errors="backslashreplace")
    index = nb.open_index(str(SAMPLE))
    print(index)

    heading("Nodes")
    for node_id in index.list_nodes():
        node = index.read_node(node_id)
        print(f"{node_id:18} {node.node_type:10} {node.relative_path}")

    heading("One node: nimbus")
    nimbus = index.read_node("nimbus")
    print(repr(nimbus))
    for key, value in nimbus.to_dict().items():
        if key != "body":
            print(f"  {key}: {value!r}")
    print(nimbus.body.rstrip())

    heading("Suppressed nodes stay readable")
    old = index.read_node("old-idea").to_dict()
    print(f"old-idea: suppressed={old['suppressed']!r}, reason={old['suppressed_reason']!r}")

    heading("Backlinks")
    for node_id in ["nimbus", "decision-storage", "standup-may-1"]:
        print(f"{node_id} <- {', '.join(index.backlinks(node_id)) or '(none)'}")

    heading("Traversal from index, depth 2, breadth first")
    result = index.traverse("index", depth=2, order="bfs")
    print(repr(result))
    for reached in result.nodes:
        print(f"  {'  ' * reached.depth}{reached.id}  ({' -> '.join(reached.path)})")
    print()
    print(result.to_markdown(index), end="")

    heading("Changes, in a temporary copy")
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "graph"
        shutil.copytree(SAMPLE, copy)
        work = nb.open_index(str(copy))

        created = work.create_node("retro", "meeting", "We shipped the [[milestone-beta]].", ["alice", "bob"])
        print(f"created {created!r} at {created.relative_path}")
        print(f"milestone-beta <- {', '.join(work.backlinks('milestone-beta'))}")

        work.update_node("retro", "We shipped the [[milestone-beta]] on time.")
        print("updated retro; its file now reads:")
        print((copy / "retro.md").read_text().rstrip())

        work.suppress_node("retro", reason="demo")
        print(f"suppressed retro: {work.read_node('retro').to_dict()['suppressed_reason']!r}")

        work.delete_node("retro")
        print(f"deleted retro; file exists: {(copy / 'retro.md').exists()}; nodes: {len(work)}")

        try:
            work.read_node("retro")
        except nb.NimBrookError as error:
            print(f"reading it again: NimBrookError: {error}")

    print(f"\nThe sample graph still has {len(nb.open_index(str(SAMPLE)))} nodes.")


if __name__ == "__main__":
    main()
