#include "asyncio_bridge.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "task_runtime.h"
#include "text.h"

// One asynchronous call, from the caller's thread to the loop's:
//
//   caller (lock held)   finds the running loop, copies the context, makes
//                        the future, adds the done callback, starts the task
//   worker thread        hands the work to the blocking pool
//   pool thread          runs the work without the interpreter lock, then
//                        takes the lock and schedules the completor with
//                        call_soon_threadsafe in the captured context
//   loop thread          the completor sets the result or the exception,
//                        unless the future was cancelled meanwhile
//
// The references to the future, the loop and the context belong to the
// call's PendingCall. Whoever ends the call takes them, exactly once, and
// releases them with the interpreter lock held: the completion, or the done
// callback of a cancelled future. Taking them is the cancel signal: once the
// done callback has them, the task's completion finds nothing to do and the
// work's result, when it comes, is released on its pool thread.

namespace nimbrook::python {

namespace {

// ---------------------------------------------------------------------------
// Interpreter shutdown. Work may outlive the interpreter; a pool thread that
// asked for the interpreter lock once finalisation has begun would hang, end
// the thread under our frames, or crash on a freed interpreter. So every
// completion passes this gate, and at exit (an atexit handler, which runs
// before finalisation starts) the gate closes and waits for the completions
// already inside. Work that ends later drops its result and leaks its few
// references.

class PythonGate {
 public:
  // Admits the calling thread unless the gate is closed. Leaving happens on
  // destruction, which must follow the release of the interpreter lock.
  class Entry {
   public:
    Entry() {
      std::lock_guard lock(mutex_);
      admitted_ = !closed_;
      if (admitted_) ++inside_;
    }
    ~Entry() {
      if (!admitted_) return;
      std::lock_guard lock(mutex_);
      --inside_;
      left_.notify_all();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    bool admitted_ = false;
  };

  static bool closed() { return closed_.load(); }

  // In a child made by fork(): the completions counted inside were threads
  // of the parent, and the gate's lock may have been held by one of them.
  static void reset_in_child() {
    new (&mutex_) std::mutex();
    new (&left_) std::condition_variable();
    inside_ = 0;
  }

  // With the interpreter lock held; lets it go while waiting, since the
  // completions inside need it to finish.
  static void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (inside_ == 0) return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    {
      std::unique_lock lock(mutex_);
      left_.wait(lock, [] { return inside_ == 0; });
    }
    PyEval_RestoreThread(saved);
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable left_;
  static inline std::atomic<bool> closed_ = false;
  static inline std::size_t inside_ = 0;
};

// A strong reference, released on destruction unless the interpreter is
// exiting. A daemon thread inside a call when the interpreter finalises is
// ended by the host as soon as Python code it runs asks for the interpreter
// lock again, and the unwinding runs these destructors on a thread that does
// not hold that lock: releasing then could free objects under the finalising
// thread. From the exit handler on, such references are leaked instead.
class LocalRef {
 public:
  LocalRef() = default;
  explicit LocalRef(PyObject* owned) : p_(owned) {}  // takes a new reference (may be null)
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  LocalRef(LocalRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  LocalRef& operator=(LocalRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~LocalRef() { reset(); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void reset() {
    if (p_ && !PythonGate::closed()) Py_DECREF(p_);
    p_ = nullptr;
  }
  PyObject* p_ = nullptr;
};

PyObject* close_gate_at_exit(PyObject*, PyObject*) {
  PythonGate::close();
  return none();
}

PyMethodDef close_gate_def = {"_nimbrook_async_exit", close_gate_at_exit, METH_NOARGS, nullptr};

// Registers the gate's closing with atexit, and its reset in children made
// by fork(), once per process.
bool register_exit_handler() {
  static bool registered = false;
  if (registered) return true;
  static const bool fork_handled = pthread_atfork(nullptr, nullptr, PythonGate::reset_in_child) == 0;
  if (!fork_handled) {
    PyErr_SetString(PyExc_RuntimeError, "could not register the fork handler of the asynchronous methods");
    return false;
  }
  LocalRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  LocalRef handler(PyCFunction_NewEx(&close_gate_def, nullptr, nullptr));
  if (!handler) return false;
  LocalRef register_fn(PyObject_GetAttrString(atexit.get(), "register"));
  if (!register_fn) return false;
  LocalRef done(PyObject_CallFunctionObjArgs(register_fn.get(), handler.get(), nullptr));
  if (!done) return false;
  registered = true;
  return true;
}

// The interpreter lock for the current thread, released on destruction.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// ---------------------------------------------------------------------------
// Python helpers. Each needs the interpreter lock.

// Prints the pending error through the host's error display.
void print_error() {
  if (PyErr_Occurred()) PyErr_PrintEx(0);
}

// `object.name()`: a new reference, or null with an error set.
PyObject* call_method(PyObject* object, const char* name) {
  LocalRef method(PyObject_GetAttrString(object, name));
  if (!method) return nullptr;
  return PyObject_CallFunctionObjArgs(method.get(), nullptr);
}

// future.cancelled(): 1, 0, or -1 with an error set.
int is_cancelled(PyObject* future) {
  LocalRef answer(call_method(future, "cancelled"));
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

// The pending Python error as an exception object (a new reference); null
// when none is pending.
PyObject* take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// The exception `raise(error)` would raise, as an object; null with an error
// set when it cannot be made.
PyObject* exception_object(const PendingError& error) {
  raise(error);
  PyObject* value = take_pending_exception();
  if (!value) PyErr_SetString(PyExc_SystemError, "exception object could not be made");
  return value;
}

// The exception a future receives when its task itself failed (rather than
// its work, whose failures are NimBrookError "task join error: ..."). Kept
// under the name Python code written against earlier builds knows it by.
PyObject* task_failure(std::string_view message) {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("pyo3_async_runtimes.RustPanic", PyExc_Exception, nullptr);
    if (!type) return nullptr;
  }
  LocalRef text(to_py(text::fill("rust future panicked: {}", message)));
  if (!text) return nullptr;
  return PyObject_CallFunctionObjArgs(type, text.get(), nullptr);
}

// The message of a join error: "task {} panicked with message {:?}", or
// "task {} panicked" when the failure carried no message.
std::string describe(const JoinError& error) {
  if (!error.message) return text::fill("task {} panicked", error.task_id);
  return text::fill("task {} panicked with message {}", error.task_id, quote(*error.message));
}

// ---------------------------------------------------------------------------
// The completor, scheduled on the loop: completor(future, method, value)
// calls method(value) unless the future is cancelled by now.

PyObject* run_completor(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* method = nullptr;
  PyObject* value = nullptr;
  if (PyTuple_Size(args) != 3) {
    PyErr_SetString(PyExc_TypeError, "completor expects (future, method, value)");
    return nullptr;
  }
  future = PyTuple_GetItem(args, 0);
  method = PyTuple_GetItem(args, 1);
  value = PyTuple_GetItem(args, 2);
  int cancelled = is_cancelled(future);
  if (cancelled < 0) return nullptr;
  if (cancelled == 1) return none();
  LocalRef done(PyObject_CallFunctionObjArgs(method, value, nullptr));
  if (!done) return nullptr;
  return none();
}

PyMethodDef completor_def = {"_nimbrook_complete", run_completor, METH_VARARGS, nullptr};

// Borrowed; made once per process. Null with an error set on failure.
PyObject* completor() {
  static PyObject* function = nullptr;
  if (!function) function = PyCFunction_NewEx(&completor_def, nullptr, nullptr);
  return function;
}

// ---------------------------------------------------------------------------
// One call's state.

// Owned references; released only with the interpreter lock held.
struct PythonSide {
  PyObject* future = nullptr;
  PyObject* loop = nullptr;
  PyObject* context = nullptr;

  void release() {
    Py_XDECREF(future);
    Py_XDECREF(loop);
    Py_XDECREF(context);
    future = loop = context = nullptr;
  }
};

class PendingCall {
 public:
  // With the interpreter lock held: takes a reference to each.
  PendingCall(PyObject* future, PyObject* loop, PyObject* context) {
    Py_INCREF(future);
    Py_INCREF(loop);
    Py_INCREF(context);
    side_ = PythonSide{future, loop, context};
  }
  // May run on any thread, with or without the interpreter lock: references
  // nobody took (the interpreter was shutting down) are left alone.
  ~PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The references, to the first taker only.
  std::optional<PythonSide> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(side_, std::nullopt);
  }

 private:
  // Taken without the interpreter lock by pool threads, and with it by the
  // done callback; nobody asks for the interpreter lock while holding it.
  std::mutex mutex_;
  std::optional<PythonSide> side_;
};

// The done callback, added to the future at the call: fires the cancel
// signal (takes and releases the call's references) when the future was
// cancelled. Its receiver is a capsule holding the call's shared pointer.

constexpr const char* kCallCapsule = "nimbrook.pending_call";

void free_call_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* call = static_cast<std::shared_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
  if (!call) return nullptr;
  int cancelled = is_cancelled(future);
  if (cancelled < 0) print_error();  // taken as not cancelled
  if (cancelled == 1) {
    if (auto side = (*call)->take()) side->release();
  }
  return none();
}

PyMethodDef done_callback_def = {"_nimbrook_on_done", on_future_done, METH_O, nullptr};

// A new done callback for `call`; null with an error set.
PyObject* make_done_callback(const std::shared_ptr<PendingCall>& call) {
  auto* held = new std::shared_ptr<PendingCall>(call);
  PyObject* capsule = PyCapsule_New(held, kCallCapsule, free_call_capsule);
  if (!capsule) {
    delete held;
    return nullptr;
  }
  LocalRef owner(capsule);
  return PyCFunction_NewEx(&done_callback_def, owner.get(), nullptr);
}

// ---------------------------------------------------------------------------
// Completion, on a runtime thread without the interpreter lock.

// Makes what the future receives: sets `is_exception` and returns the value
// or the exception object (a new reference), or null with an error set.
using MakeDelivery = std::move_only_function<PyObject*(bool& is_exception)>;

// With the interpreter lock held.
void deliver(const PythonSide& side, MakeDelivery& make) {
  int cancelled = is_cancelled(side.future);
  if (cancelled < 0) print_error();  // taken as not cancelled
  if (cancelled == 1) return;
  bool is_exception = false;
  LocalRef value;
  TaskRuntime::run_catching(
      [&] { value = LocalRef(make(is_exception)); },
      [&](std::optional<std::string> message) {
        value = LocalRef(task_failure(message.value_or("unknown error")));
        is_exception = true;
      });
  if (!value) {
    // The value could not be made (no memory, most likely): the future gets
    // that error instead.
    value = LocalRef(take_pending_exception());
    is_exception = true;
    if (!value) return;
  }
  LocalRef method(PyObject_GetAttrString(side.future, is_exception ? "set_exception" : "set_result"));
  LocalRef function(PyObject_GetAttrString(side.loop, "call_soon_threadsafe"));
  LocalRef args(method && function ? PyTuple_Pack(4, completor(), side.future, method.get(), value.get()) : nullptr);
  LocalRef kwargs(args ? PyDict_New() : nullptr);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", side.context) < 0) {
    print_error();
    return;
  }
  // Fails when the loop is closed; the future then never completes.
  LocalRef scheduled(PyObject_Call(function.get(), args.get(), kwargs.get()));
  if (!scheduled) print_error();
}

void complete(PendingCall& call, MakeDelivery make) {
  std::optional<PythonSide> side = call.take();
  if (!side) return;  // cancelled: the done callback released the references
  PythonGate::Entry entry;
  if (!entry) return;  // the interpreter is going away: leave Python alone
  InterpreterLock lock;
  deliver(*side, make);
  side->release();
}

MakeDelivery delivery_of(std::expected<WorkResult, JoinError> outcome) {
  return [outcome = std::move(outcome)](bool& is_exception) mutable -> PyObject* {
    if (!outcome) {
      is_exception = true;
      return exception_object(PendingError{PendingError::Type::NimBrook,
                                           text::fill("task join error: {}", describe(outcome.error()))});
    }
    if (!*outcome) {
      is_exception = true;
      return exception_object(outcome->error());
    }
    is_exception = false;
    return (**outcome)();
  };
}

}  // namespace

PyObject* spawn_awaitable(BackgroundWork work) {
  if (PythonGate::closed()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot schedule new asynchronous work after interpreter shutdown");
    return nullptr;
  }
  LocalRef asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  LocalRef get_running_loop(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!get_running_loop) return nullptr;
  LocalRef loop(PyObject_CallFunctionObjArgs(get_running_loop.get(), nullptr));
  if (!loop) return nullptr;  // RuntimeError: no running event loop

  LocalRef contextvars(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  LocalRef context(call_method(contextvars.get(), "copy_context"));
  if (!context) return nullptr;

  LocalRef future(call_method(loop.get(), "create_future"));
  if (!future) return nullptr;
  auto call = std::make_shared<PendingCall>(future.get(), loop.get(), context.get());
  // On a failure from here on the task never starts, so its references are
  // released here.
  auto abandon = [&] {
    if (auto side = call->take()) side->release();
    return nullptr;
  };
  LocalRef done_callback(make_done_callback(call));
  if (!done_callback) return abandon();
  LocalRef add_done_callback(PyObject_GetAttrString(future.get(), "add_done_callback"));
  if (!add_done_callback) return abandon();
  LocalRef added(PyObject_CallFunctionObjArgs(add_done_callback.get(), done_callback.get(), nullptr));
  if (!added) return abandon();
  if (!completor() || !register_exit_handler()) return abandon();

  auto runtime = TaskRuntime::process_runtime();
  if (!runtime) {
    abandon();
    return panic(runtime.error());
  }
  TaskRuntime* rt = *runtime;
  rt->spawn([rt, call, work = std::move(work)]() mutable {
    // The runtime task, on a worker thread: the work goes to the blocking
    // pool, whose thread then completes the future.
    TaskRuntime::run_catching(
        [&] {
          rt->spawn_blocking<WorkResult>(std::move(work), [call](std::expected<WorkResult, JoinError> outcome) {
            complete(*call, delivery_of(std::move(outcome)));
          });
        },
        [&](std::optional<std::string> message) {
          std::string text = message.value_or("unknown error");
          complete(*call, [text](bool& is_exception) {
            is_exception = true;
            return task_failure(text);
          });
        });
  });
  return future.release();
}

}  // namespace nimbrook::python
