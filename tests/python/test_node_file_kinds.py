"""Node files that are not regular files, or are too large for memory: every
read of one fails at once as a read error, whatever operation reads it, and
never waits on a pipe, reads without end, or runs memory out.

Each case runs in a child process with a timeout, since a read that waits on
a pipe holds the interpreter lock and cannot be interrupted."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import write_node

HERE = os.path.dirname(os.path.abspath(__file__))

# Opens the index on argv[1], then replaces a.md by what argv[2] names, and
# reports how each operation that reads node a ends.
READS_SCRIPT = """
    import asyncio, os, socket, sys
    import nimbrook._nimbrook as nb
    root, kind = sys.argv[1], sys.argv[2]
    index = nb.open_index(root)
    a = os.path.join(root, "a.md")
    if kind == "pipe":
        os.unlink(a)
        os.mkfifo(a)
    elif kind in ("zero", "null"):
        os.unlink(a)
        os.symlink("/dev/" + kind, a)
    elif kind == "socket":
        os.unlink(a)
        os.chdir(root)  # a socket's path is bounded in length
        bound = socket.socket(socket.AF_UNIX)
        bound.bind("a.md")
    else:  # sparse: the file keeps its text and grows to a terabyte without using disk
        os.truncate(a, 1 << 40)

    def outcome(call):
        try:
            call()
            return "ok"
        except nb.NimBrookError as e:
            return str(e)

    async def read_async():
        return await index.read_node_async("a")

    async def many_async():
        # As many as the blocking pool has threads, and more: none may stay behind.
        failed = await asyncio.gather(*[index.read_node_async("a") for _ in range(600)], return_exceptions=True)
        assert all(isinstance(e, nb.NimBrookError) for e in failed)
        return (await asyncio.wait_for(index.read_node_async("b"), 30)).id

    calls = [lambda: index.read_node("a"), lambda: index.update_node("a", "new\\n"),
             lambda: index.suppress_node("a", "why"), lambda: index.merge_nodes("b", "a"),
             lambda: index.apply_memory_batch([{"op": "update", "id": "a", "body": "new\\n"}]),
             lambda: asyncio.run(read_async()), lambda: index.update_file("a.md")]
    for call in calls:
        print(outcome(call), flush=True)
    print(asyncio.run(many_async()))
    print(outcome(lambda: nb.open_index(root)))
"""


def run_script(script, *args, timeout=60):
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [environment.get("PYTHONPATH"), HERE]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=environment)


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="A\n")
    write_node(root, "b.md", "b", body="B\n")
    return root


@pytest.mark.parametrize("kind,reason,opens", [
    ("pipe", "not a regular file", "ok"),  # neither are nodes to the walk
    ("zero", "not a regular file", "ok"),
    ("null", "not a regular file", "ok"),
    ("socket", "not a regular file", "ok"),
    ("sparse", "file of 1099511627776 bytes is too large to read into memory", None),
])
def test_every_read_of_an_unreadable_node_file_fails_at_once(root, sparse, kind, reason, opens):
    if kind == "sparse":
        sparse(root / "probe", 1 << 40)  # skips where the file system has no sparse files
        (root / "probe").unlink()
    run = run_script(READS_SCRIPT, root, kind)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    failed = f"failed to read node at {root / 'a.md'}: {reason}"
    assert len(lines) == 9, run.stdout + run.stderr
    # update_file names the file by its path under the root, as given.
    for line in lines[:7]:
        assert line.startswith(failed), lines
    assert lines[7] == "b"
    assert lines[8] == (opens or lines[0]), lines


# Swaps argv[1]/a.md between a node file and a named pipe until killed.
SWAP_SCRIPT = """
    import os, sys
    a = os.path.join(sys.argv[1], "a.md")
    text = "---\\nid: a\\ntype: note\\n---\\nA\\n"
    staged_file, staged_pipe = a + ".file", a + ".pipe"
    print("swapping", flush=True)
    while True:
        with open(staged_file, "w") as f:
            f.write(text)
        os.replace(staged_file, a)
        os.mkfifo(staged_pipe)
        os.replace(staged_pipe, a)
"""

# Opens the graph and refreshes a.md again and again while the file changes.
REOPEN_SCRIPT = """
    import sys
    import nimbrook._nimbrook as nb
    root = sys.argv[1]
    outcomes = set()
    index = None
    for _ in range(int(sys.argv[2])):
        try:
            index = nb.open_index(root)
            outcomes.add("opened")
        except nb.NimBrookError as e:
            outcomes.add(str(e))
        if index is not None:
            try:
                index.update_file("a.md")
                outcomes.add("refreshed")
            except nb.NimBrookError as e:
                outcomes.add(str(e))
    print("\\n".join(sorted(outcomes)))
"""


def test_a_file_that_becomes_a_pipe_between_listing_and_reading_is_refused(root):
    for i in range(300):
        write_node(root, f"n{i:03}.md", f"n{i}", body="filler\n" * 20)
    swapper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SWAP_SCRIPT), str(root)],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert swapper.stdout.readline() == "swapping\n"
        run = run_script(REOPEN_SCRIPT, root, 200)
    finally:
        os.kill(swapper.pid, signal.SIGKILL)
        swapper.wait()
    assert run.returncode == 0, run.stderr
    allowed = {"opened", "refreshed", f"failed to read node at {root / 'a.md'}: not a regular file"}
    assert set(run.stdout.splitlines()) <= allowed, run.stdout
