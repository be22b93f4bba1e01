"""Holding awaitable work back where a test needs it.

Node files never make a read wait, so a test that needs work still to come
holds the blocking pool instead: the thread that completes an awaitable asks
its future whether it was cancelled, and a HeldFuture's answer waits until the
loop's gate opens. With every pool thread waiting so, work started afterwards
waits for a thread, and runs only once the gate opens."""

import asyncio
import threading

POOL_THREADS = 512  # the blocking pool's limit
TIMEOUT = 30  # seconds; only ever reached when something is broken


class HeldFuture(asyncio.Future):
    def cancelled(self):
        # Only the completing thread waits; the loop's own questions do not.
        if threading.get_ident() != self.loop_thread:
            self.entered.release()
            self.gate.wait(self.hold_for)
        return super().cancelled()


class HoldingLoop(asyncio.SelectorEventLoop):
    """Makes HeldFutures while `holding`, completed only once `gate` is set."""

    def __init__(self, hold_for=TIMEOUT):
        super().__init__()
        self.hold_for = hold_for  # seconds a completion waits for the gate at most
        self.gate = threading.Event()
        self.entered = threading.Semaphore(0)  # released by each held completion
        self.holding = False

    def create_future(self):
        if not self.holding:
            return super().create_future()
        future = HeldFuture(loop=self)
        future.gate, future.entered, future.hold_for = self.gate, self.entered, self.hold_for
        future.loop_thread = threading.get_ident()
        return future


def hold_the_pool(index):
    """From a coroutine on a HoldingLoop: fills the blocking pool with reads
    of `index`'s node b that complete only once the gate opens, and returns
    their futures once every pool thread holds one."""
    loop = asyncio.get_running_loop()
    loop.holding = True
    try:
        held = [index.read_node_async("b") for _ in range(POOL_THREADS)]
    finally:
        loop.holding = False
    # The reads reach the pool through the worker threads, in no set order:
    # later work must not overtake them.
    for _ in held:
        assert loop.entered.acquire(timeout=TIMEOUT), "the blocking pool was not filled"
    return held


def run_holding(main):
    """Runs the coroutine function `main` on a new HoldingLoop; the gate is
    opened however `main` ends, so that no pool thread stays held."""
    loop = HoldingLoop()
    try:
        return loop.run_until_complete(main())
    finally:
        loop.gate.set()
        loop.close()
