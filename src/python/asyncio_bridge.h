// The asyncio side of the awaitable methods: an asyncio future on the
// caller's running loop for work that runs on the task runtime's blocking
// pool, completed back on that loop through call_soon_threadsafe in the
// context captured at the call, with cancellation, and with no Python touched
// once the interpreter has begun to shut down.
#pragma once

#include <expected>
#include <functional>

#include "frame.h"

namespace nimbrook::python {

// Makes the future's value from the work's result, on the completing thread
// with the interpreter lock held: a new reference, or null with a Python
// error set, which the future then raises.
using MakeValue = std::move_only_function<PyObject*()>;

// What background work hands back: the maker of its value, or the error the
// future raises.
using WorkResult = std::expected<MakeValue, PendingError>;

// Work for the blocking pool. It runs without the interpreter lock, so it
// must own everything it uses (copies, shares) and touch no Python object.
using BackgroundWork = std::move_only_function<WorkResult()>;

// Starts `work` and returns a new asyncio future of the calling thread's
// running loop that gives its result. Called with the interpreter lock held.
// Null with a Python error set: asyncio's RuntimeError when no loop runs in
// this thread (the runtime is then not built), an error of the loop's
// create_future or of the future's add_done_callback, the panic exception
// when the task runtime cannot be built, or RuntimeError once the
// interpreter is shutting down.
PyObject* spawn_awaitable(BackgroundWork work);

}  // namespace nimbrook::python
