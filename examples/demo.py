"""A tour of nimbrook over examples/sample-graph.

Run it with `scripts/demo`, which builds the module first. To run it by hand,
put the build directory on the path: PYTHONPATH=build python3 examples/demo.py

It reads the sample graph in place and makes its changes in a temporary copy,
so the sample stays as it is.
"""

import asyncio
import pathlib
import shutil
import sys
import tempfile

try:
    import nimbrook._nimbrook as nb
except ImportError:
    sys.exit("nimbrook._nimbrook is not importable: run scripts/demo, or set PYTHONPATH to the build directory")

EXAMPLES = pathlib.Path(__file__).resolve().parent
SAMPLE = EXAMPLES / "sample-graph"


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

        heading("Agent memory, in the same copy")
        memory = work.create_memory_node(
            "pref-dark-mode", "preference", "Alice prefers dark mode.", ["alice"],
            project="nimbus", source_session="s-42", confidence=0.9)
        print(f"created {memory!r}; its frontmatter:")
        print((copy / "pref-dark-mode.md").read_text().split("---")[1].strip())
        batch = [
            {"op": "update", "id": "pref-dark-mode", "body": "Alice prefers dark mode, everywhere."},
            {"op": "suppress", "id": "old-idea", "reason": "superseded"},
            {"op": "merge", "target_id": "people", "source_id": "bob"},
        ]
        print(f"preview: {work.apply_memory_batch(batch, preview=True)}")
        print(f"apply:   {work.apply_memory_batch(batch)}")
        try:
            work.apply_memory_batch([{"op": "update", "id": "alice", "body": "x"},
                                     {"op": "unsuppress", "id": "bob"}])
        except nb.NimBrookError as error:
            print(f"a batch naming a merged node changes nothing: NimBrookError: {error}")
        print(f"alice's body is unchanged: {work.read_node('alice').body.strip()[:40]!r}...")

        heading("Lakehouse mode, in the same copy")
        lake = pathlib.Path(tmp) / "lake"
        lake.mkdir()
        (lake / "metrics.csv").write_text("day,visits\n2024-05-01,120\n")
        config_path = pathlib.Path(tmp) / "lakehouse.toml"
        config_path.write_text(
            '[storage]\nmode = "lakehouse"\nroot_path = "graph"\n\n'
            f'[[lakehouse.remote_sources]]\nuri = "file://{lake}"\nformat = "csv"\n')
        work.create_node("metrics", "dataset", "Daily visits.")
        text = (copy / "metrics.md").read_text().replace("type: dataset", "type: dataset\nsource: metrics.csv")
        (copy / "metrics.md").write_text(text)
        lake_config = nb.load_config(str(config_path))
        print(repr(lake_config))
        lake_index = lake_config.open_index()
        reader = lake_config.open_lakehouse_reader()
        pair = reader.read_node(lake_index, "metrics")
        print(repr(pair), repr(pair.content))
        print(pair.content.to_markdown())
        print(f"cached: {reader.cache_len()} entry, {reader.cache_bytes()} bytes")

    heading("Configuration and awaitable reads")
    config = nb.load_config(str(EXAMPLES / "nimbrook.toml"))
    print(repr(config))
    configured = config.open_index()
    reader = config.open_lakehouse_reader()

    async def read_concurrently():
        return await asyncio.gather(
            configured.read_node_async("nimbus"),
            configured.traverse_async("index", depth=1),
            reader.read_node_async(configured, "glossary"))

    node, reached, pair = asyncio.run(read_concurrently())
    print(f"read_node_async: {node!r}")
    print(f"traverse_async:  {[n.id for n in reached.nodes]}")
    print(f"reader.read_node_async: {pair!r}, {len(pair.content.body)} characters of body")

    print(f"\nThe sample graph still has {len(nb.open_index(str(SAMPLE)))} nodes.")


if __name__ == "__main__":
    main()
