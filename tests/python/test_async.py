"""The awaitable reads GraphIndex.traverse_async, GraphIndex.read_node_async
and LakehouseReader.read_node_async: what they check at the call, what they
copy, how their futures complete, fail and are cancelled, the task runtime's
settings, and what happens when the loop or the interpreter goes away.

Work is held back where a test needs it by filling the blocking pool with
reads whose completions wait for the test (held_pool)."""

import asyncio
import contextvars
import errno
import gc
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import nimbrook._nimbrook as nb
from conftest import forks_while_threads_run, write_node
from held_pool import hold_the_pool, run_holding

TIMEOUT = 30  # seconds; only ever reached when something is broken

NODE_TEXT = "---\nid: a\ntype: note\n---\nWritten after the call\n"


def run_script(script, *args, env=None):
    environment = dict(os.environ)
    environment.pop("TOKIO_WORKER_THREADS", None)
    # The scripts import the test helpers too.
    here = os.path.dirname(os.path.abspath(__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [environment.get("PYTHONPATH"), here]))
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=environment)


def shape(result):
    return (result.start, result.max_depth, result.order, [(n.id, n.depth, n.path) for n in result.nodes])


def make_config(tmp_path, root):
    config = tmp_path / "nimbrook.toml"
    config.write_text(f'[storage]\nmode = "local"\nroot_path = "{root}"\n', encoding="utf-8")
    return nb.load_config(str(config))


# --- Results and errors ------------------------------------------------------------


def test_results_match_the_synchronous_twins(index):
    async def main():
        futures = [index.read_node_async("a"), index.traverse_async("a"),
                   index.traverse_async(from_id="a", depth=1, order="DFS"), index.traverse_async("a", 5, "BFS")]
        assert all(isinstance(f, asyncio.Future) for f in futures)
        return await asyncio.gather(*futures)

    node, default, dfs, bfs = asyncio.run(main())
    assert type(node) is nb.Node and node.to_dict() == index.read_node("a").to_dict()
    assert type(default) is nb.TraversalResult
    assert shape(default) == shape(index.traverse("a", 2, "bfs"))
    assert shape(dfs) == shape(index.traverse("a", 1, "dfs")) and dfs.order == "dfs"
    assert shape(bfs) == shape(index.traverse("a", 5, "bfs")) and bfs.order == "bfs"


def test_errors_of_the_work_arrive_through_the_future(index, graph_root):
    (graph_root / "d.md").unlink()  # still indexed

    async def outcome(future):
        try:
            return await future
        except nb.NimBrookError as e:
            return str(e)

    async def main():
        return [await outcome(f) for f in (index.read_node_async("zz"), index.traverse_async("zz", order="dfs"),
                                           index.read_node_async("d"))]

    missing_read, missing_traverse, unreadable = asyncio.run(main())
    assert missing_read == missing_traverse == "node zz not found"
    assert unreadable.startswith("failed to read node at ") and unreadable.endswith("(os error 2)")


def test_argument_errors_are_raised_at_the_call(index):
    cases = [
        (lambda: index.traverse_async("a", order="xyz"), ValueError, "order must be 'bfs' or 'dfs', got \"xyz\""),
        (lambda: index.traverse_async("a", -1), OverflowError, None),
        (lambda: index.traverse_async(5), TypeError, "argument 'from_id': 'int' object cannot be cast as 'str'"),
        (lambda: index.read_node_async(), TypeError,
         "GraphIndex.read_node_async() missing 1 required positional argument: 'node_id'"),
        (lambda: index.traverse_async("a", x=1), TypeError,
         "GraphIndex.traverse_async() got an unexpected keyword argument 'x'"),
    ]

    async def inside_a_loop():
        for call, error, message in cases:
            with pytest.raises(error) as raised:
                call()
            if message:
                assert str(raised.value) == message

    asyncio.run(inside_a_loop())
    # Arguments are checked before the loop is looked for.
    for call, error, _ in cases:
        with pytest.raises(error):
            call()


def test_signatures():
    assert nb.GraphIndex.read_node_async.__text_signature__ == "($self, node_id)"
    assert nb.GraphIndex.traverse_async.__text_signature__ == '($self, from_id, depth=2, order="bfs")'
    assert nb.LakehouseReader.read_node_async.__text_signature__ == "($self, index, node_id)"
    doc = nb.LakehouseReader.read_node_async.__doc__
    assert doc.startswith("Read a node and resolve its external content asynchronously.\n\n"
                          "Returns an awaitable :class:`NodeWithContent`. ")
    assert doc.count("\n") == 3 and "thread pool" in doc and "event loop" in doc


# --- What the work sees ----------------------------------------------------------------


def test_the_work_uses_the_index_as_it_was_at_the_call(index, graph_root):
    other = nb.open_index(str(graph_root))

    async def main():
        created_later = index.read_node_async("new")
        index.create_node("new", body="x\n")
        before_delete = index.traverse_async("a", 1)
        index.delete_node("b")
        released = other.read_node_async("c")
        return created_later, before_delete, released

    async def run():
        created_later, before_delete, released = await main()
        nonlocal other
        del other
        gc.collect()
        with pytest.raises(nb.NimBrookError, match="^node new not found$"):
            await created_later
        return await before_delete, await released

    traversal, node = asyncio.run(run())
    assert [n.id for n in traversal.nodes] == ["a", "b", "c"]
    assert node.id == "c" and node.body == "C body\n"


def test_the_node_file_is_read_when_the_work_runs(index, graph_root):
    async def main():
        held = hold_the_pool(index)
        # The work waits for a pool thread; the loop keeps running meanwhile.
        future = index.read_node_async("a")
        await asyncio.sleep(0.05)
        write_node(graph_root, "a.md", "a", body="Written after the call\n")
        asyncio.get_running_loop().gate.set()
        await asyncio.wait_for(asyncio.gather(*held), TIMEOUT)
        return await asyncio.wait_for(future, TIMEOUT)

    assert run_holding(main).body == "Written after the call\n"


def test_the_completion_runs_in_the_context_of_the_call(index):
    var = contextvars.ContextVar("var")
    seen = []

    class RecordingFuture(asyncio.Future):
        def set_result(self, value):
            seen.append(var.get(None))
            super().set_result(value)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return RecordingFuture(loop=self)

    async def main():
        var.set("at the call")
        future = index.read_node_async("a")
        var.set("later")
        assert type(future) is RecordingFuture
        return await future

    loop = Loop()
    try:
        assert loop.run_until_complete(main()).id == "a"
    finally:
        loop.close()
    assert seen == ["at the call"]


# --- Cancellation --------------------------------------------------------------------


def test_a_cancelled_future_stays_cancelled_while_the_work_runs_to_its_end(tmp_path, graph_root):
    config = lake_config(tmp_path, graph_root)
    index, reader = config.open_index(), config.open_lakehouse_reader()
    problems = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _, context: problems.append(context))
        held = hold_the_pool(index)
        future = reader.read_node_async(index, "csv")
        future.cancel()
        assert future.cancelled()
        await asyncio.sleep(0.05)
        assert reader.cache_len() == 0  # the work has not run yet
        loop.gate.set()
        await asyncio.wait_for(asyncio.gather(*held), TIMEOUT)
        # The work still runs to its end: it fills the reader's cache.
        deadline = time.monotonic() + TIMEOUT
        while reader.cache_len() == 0:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)
        # Later work still completes, and nothing reached the cancelled future.
        assert (await asyncio.wait_for(index.read_node_async("b"), TIMEOUT)).id == "b"
        for _ in range(20):
            await asyncio.sleep(0)
        assert future.cancelled()
        with pytest.raises(asyncio.CancelledError):
            await future

    run_holding(main)
    assert problems == []


# --- LakehouseReader.read_node_async -----------------------------------------------------


def test_reader_read_node_async(tmp_path, graph_root):
    config = make_config(tmp_path, graph_root)
    index, reader = config.open_index(), config.open_lakehouse_reader()

    async def main():
        result = await reader.read_node_async(index, "a")
        keyword = await reader.read_node_async(index=index, node_id="b")
        with pytest.raises(nb.NimBrookError, match="^node zz not found$"):
            await reader.read_node_async(index, "zz")
        with pytest.raises(TypeError, match="^argument 'index': 'str' object cannot be cast as 'GraphIndex'$"):
            reader.read_node_async("a", "a")
        return result, keyword

    result, keyword = asyncio.run(main())
    assert type(result) is nb.NodeWithContent and repr(result) == 'NodeWithContent(id="a", kind="local")'
    assert result.node.to_dict() == reader.read_node(index, "a").node.to_dict()
    assert keyword.content.body == "B body\n"
    with pytest.raises(RuntimeError):
        reader.read_node_async(index, "a")


def lake_config(tmp_path, graph_root):
    """A lakehouse configuration over `graph_root`, whose node csv has its
    content in lake/t.csv."""
    lake = tmp_path / "lake"
    lake.mkdir()
    (lake / "t.csv").write_text("a,b\n1,2\n", encoding="utf-8")
    write_node(graph_root, "csv.md", "csv", extra="source: t.csv")
    path = tmp_path / "lake.toml"
    path.write_text(f'[storage]\nmode = "lakehouse"\nroot_path = "{graph_root}"\n\n'
                    f'[[lakehouse.remote_sources]]\nuri = "file://{lake}/"\nformat = "csv"\n', encoding="utf-8")
    return nb.load_config(str(path))


def test_reader_read_node_async_fills_the_readers_own_cache(tmp_path, graph_root):
    config = lake_config(tmp_path, graph_root)
    index, reader, other = config.open_index(), config.open_lakehouse_reader(), config.open_lakehouse_reader()

    async def read():
        return await reader.read_node_async(index, "csv")

    result = asyncio.run(read())
    assert (result.content.kind, result.content.body) == ("text", "a,b\n1,2\n")
    assert (reader.cache_len(), other.cache_len()) == (1, 0)
    # The synchronous read is served from the cache that the awaitable one filled.
    (tmp_path / "lake" / "t.csv").write_text("changed\n", encoding="utf-8")
    assert reader.read_node(index, "csv").content.body == "a,b\n1,2\n"


# --- The runtime, the loop and the interpreter going away ------------------------------------

NO_LOOP_AND_PANIC_SCRIPT = """
    import asyncio, os, sys
    import nimbrook._nimbrook as nb
    root, config = sys.argv[1], sys.argv[2]
    index = nb.open_index(root)
    reader = nb.load_config(config).open_lakehouse_reader()
    calls = [lambda: index.read_node_async("a"), lambda: index.traverse_async("a"),
             lambda: reader.read_node_async(index, "a")]
    threads = len(os.listdir("/proc/self/task"))
    for call in calls:
        try:
            call()
        except RuntimeError as e:
            print("RuntimeError", e)
    print("threads", len(os.listdir("/proc/self/task")) - threads)

    async def main():
        for call in calls:
            try:
                print(type(await call()).__name__)
            except BaseException as e:
                print(type(e).__name__, isinstance(e, Exception), e)
    asyncio.run(main())
    print(index.read_node("a").id, reader.read_node(index, "a").node.id)
    names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
    print("workers", names.count("nimbrook-worker"))
"""


@pytest.mark.parametrize("value,workers", [("3", 3), ("+2", 2), (None, len(os.sched_getaffinity(0)))])
def test_no_running_loop_raises_at_once_and_the_runtime_takes_its_worker_count(tmp_path, graph_root, value,
                                                                                workers):
    config = make_config(tmp_path, graph_root)
    run = run_script(NO_LOOP_AND_PANIC_SCRIPT, graph_root, config.config_path,
                     env={"TOKIO_WORKER_THREADS": value} if value else None)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["RuntimeError no running event loop"] * 3 + [
        "threads 0", "Node", "TraversalResult", "NodeWithContent", "a a", f"workers {workers}"]


@pytest.mark.parametrize("value", ["0", "abc", "", "-1", "1.5", " 2"])
def test_an_unusable_worker_count_fails_every_asynchronous_call(tmp_path, graph_root, value):
    config = make_config(tmp_path, graph_root)
    run = run_script(NO_LOOP_AND_PANIC_SCRIPT, graph_root, config.config_path, env={"TOKIO_WORKER_THREADS": value})
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    # Without a loop nothing is built, so the error is asyncio's.
    assert lines[:4] == ["RuntimeError no running event loop"] * 3 + ["threads 0"]
    first, *later = lines[4:7]
    expected = ("TOKIO_WORKER_THREADS cannot be set to 0" if value == "0" else
                f'TOKIO_WORKER_THREADS must be a whole number of at least 1, got "{value}"')
    assert first == f"PanicException False {expected}"
    assert later == [f"PanicException False the task runtime could not be built earlier: {expected}"] * 2
    # Synchronous methods are unaffected.
    assert lines[7:] == ["a a", "workers 0"]


def test_a_node_file_too_large_for_memory_fails_through_the_future(tmp_path, graph_root, sparse):
    config = make_config(tmp_path, graph_root)
    index, reader = config.open_index(), config.open_lakehouse_reader()
    huge = graph_root / "a.md"
    sparse(huge, 1 << 40)
    too_large = f"^failed to read node at {re.escape(str(huge))}: file of 1099511627776 bytes is too large to read into memory"

    async def main():
        for call in [lambda: index.read_node_async("a"), lambda: reader.read_node_async(index, "a")]:
            with pytest.raises(nb.NimBrookError, match=too_large):
                await asyncio.wait_for(call(), TIMEOUT)
        # The reader stays usable.
        return (await reader.read_node_async(index, "b")).node.id

    assert asyncio.run(main()) == "b"
    assert reader.read_node(index, "b").node.id == "b"


CLOSED_LOOP_SCRIPT = """
    import asyncio, io, sys, threading
    import nimbrook._nimbrook as nb
    from held_pool import HoldingLoop
    index = nb.open_index(sys.argv[1])
    printed, written = threading.Event(), []

    class Stderr(io.StringIO):
        def write(self, s):
            written.append(s)
            if "Event loop is closed" in "".join(written):
                printed.set()
            return len(s)

    loop = HoldingLoop()
    async def start():
        loop.holding = True
        return index.read_node_async("a")
    future = loop.run_until_complete(start())
    loop.close()
    sys.stderr = Stderr()
    loop.gate.set()  # lets the completion go on
    print(printed.wait(30), future.done())
    sys.stderr = sys.__stderr__
    print("RuntimeError: Event loop is closed" in "".join(written))
"""


def test_completing_on_a_closed_loop_prints_the_error(graph_root):
    run = run_script(CLOSED_LOOP_SCRIPT, graph_root)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["True False", "True"]


SHUTDOWN_SCRIPT = """
    import asyncio, atexit, sys
    import nimbrook._nimbrook as nb
    from held_pool import HoldingLoop, hold_the_pool
    index = nb.open_index(sys.argv[1])
    # Without the release the held completions give up after a while: the
    # exit waits for completions that are inside Python.
    loop = HoldingLoop(hold_for=0.5)

    async def main():
        held = hold_the_pool(index)
        pending = index.read_node_async("a")  # waits for a pool thread
        for future in held:
            future.cancel()
        return pending, index.read_node_async("b")
    pending, done = loop.run_until_complete(main())
    loop.close()

    if sys.argv[2] == "yes":
        # Registered after the module's own exit handler, so it runs first:
        # the work runs and ends while the interpreter shuts down.
        atexit.register(loop.gate.set)
    print("exiting")
"""


@pytest.mark.parametrize("release", ["yes", "no"])
def test_the_interpreter_exits_cleanly_while_work_is_pending(graph_root, release):
    # A completion that raced the interpreter's finalisation crashed about
    # one run in six; a few runs make that show.
    for _ in range(8):
        run = run_script(SHUTDOWN_SCRIPT, graph_root, release)
        assert (run.returncode, run.stdout) == (0, "exiting\n"), run.stderr
        assert "Fatal" not in run.stderr, run.stderr


DAEMON_THREAD_SCRIPT = """
    import asyncio, sys, threading, time, types
    import nimbrook._nimbrook as nb
    index = nb.open_index(sys.argv[1])
    inside = threading.Event()

    class Loop(asyncio.SelectorEventLoop):
        slow = False

        def create_future(self):
            if self.slow:
                # Runs inside read_node_async. The interpreter finalises meanwhile, and the
                # host ends this thread when it asks for the interpreter lock again.
                inside.set()
                time.sleep(0.2)
            return super().create_future()

    async def main():
        await index.read_node_async("a")
        asyncio.get_running_loop().slow = True
        index.read_node_async("a")

    class SlowToFinalise:
        def __del__(self, sleep=time.sleep):
            sleep(1)  # keeps the interpreter finalising until the thread has woken

    # In a module of its own: the thread's frames keep the globals here alive.
    holder = types.ModuleType("holder")
    holder.keep = SlowToFinalise()
    sys.modules["holder"] = holder
    del holder
    threading.Thread(target=lambda: Loop().run_until_complete(main()), daemon=True).start()
    inside.wait(30)
    print("exiting")
"""


def test_a_daemon_thread_ended_inside_a_call_at_exit_leaves_python_alone(graph_root):
    run = run_script(DAEMON_THREAD_SCRIPT, graph_root)
    assert (run.returncode, run.stdout) == (0, "exiting\n"), run.stderr
    assert "Fatal" not in run.stderr and "invariant" not in run.stderr, run.stderr


FORK_SCRIPT = """
    import asyncio, os, sys
    import nimbrook._nimbrook as nb
    index = nb.open_index(sys.argv[1])

    async def read():
        return (await asyncio.wait_for(index.read_node_async("a"), 30)).id

    print("parent", asyncio.run(read()), flush=True)  # builds the runtime
    pid = os.fork()
    if pid == 0:
        try:
            print("child", asyncio.run(read()), flush=True)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    print("parent", asyncio.run(read()))
"""


@forks_while_threads_run
def test_a_forked_child_runs_its_awaitables_on_a_runtime_of_its_own(graph_root):
    run = run_script(FORK_SCRIPT, graph_root)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["parent a", "child a", "parent a"], run.stderr
