// The background task runtime behind the module's awaitable methods: a fixed
// set of worker threads that run short tasks, and a blocking pool that runs
// work which may wait for files. One runtime per process, built on the first
// asynchronous call from TOKIO_WORKER_THREADS (or the processor count) and
// never shut down.
//
// No Python here: the asyncio bridge (asyncio_bridge.h) decides what runs on
// these threads and when the interpreter lock is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrook::python {

struct RuntimeSettings {
  std::size_t worker_threads = 1;
  std::size_t max_blocking_threads = 512;
  // How long a blocking-pool thread waits for new work before it exits.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

// How a blocking job ended when it did not return: the job's task number,
// and the message of the C++ exception that escaped it, when it had one.
struct JoinError {
  std::uint64_t task_id = 0;
  std::optional<std::string> message;
};

// TOKIO_WORKER_THREADS as the worker count: a decimal integer of at least 1,
// an optional leading "+" allowed. The error text says what is wrong.
std::expected<std::size_t, std::string> parse_worker_threads(std::string_view value);

// The settings of the process's runtime: TOKIO_WORKER_THREADS when set,
// else the number of processors this process may run on (1 when unknown).
std::expected<RuntimeSettings, std::string> settings_from_environment();

class TaskRuntime {
 public:
  // Starts the worker threads. Throws std::system_error when one cannot start.
  explicit TaskRuntime(RuntimeSettings settings);
  // Lets the queued jobs run, then waits for every thread to end. Only
  // runtimes made for tests are destroyed: the process's runtime never is.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // The process's runtime, built on the first call (a child made by fork()
  // builds its own on its first call). A failed build (an
  // unusable TOKIO_WORKER_THREADS, a thread that cannot start) is final:
  // this and every later call return its message.
  static std::expected<TaskRuntime*, std::string> process_runtime();

  // Runs `task` on a worker thread. Tasks must not wait for long: they share
  // the few worker threads. An exception escaping a task is dropped.
  void spawn(std::move_only_function<void()> task);

  // Runs `job` on a blocking-pool thread, then `then` on the same thread
  // with the job's result, or with a JoinError when an exception escaped the
  // job. The job, and what it owns, is released before `then` runs. A thread is started when none is idle, up to max_blocking_threads;
  // beyond that the job waits for a free thread. Throws std::system_error
  // when no pool thread exists and none can be started.
  template <class T>
  void spawn_blocking(std::move_only_function<T()> job, std::move_only_function<void(std::expected<T, JoinError>)> then) {
    std::uint64_t id = next_task_id();
    spawn_blocking_raw([id, job = std::move(job), then = std::move(then)]() mutable {
      std::optional<std::expected<T, JoinError>> outcome;
      run_catching(
          [&] { outcome.emplace(job()); },
          [&](std::optional<std::string> message) { outcome.emplace(std::unexpected(JoinError{id, std::move(message)})); });
      job = nullptr;  // what the job owned goes now, before `then` may wait for anything
      then(std::move(*outcome));
    });
  }

  std::size_t worker_threads() const { return settings_.worker_threads; }
  // Pool threads alive now, busy or idle; and of those, the idle ones.
  std::size_t blocking_threads() const;
  std::size_t idle_blocking_threads() const;

  // Runs `body`; when a C++ exception escapes it, runs `failed` with the
  // exception's message (none for an exception that is no std::exception).
  // The unwinding that ends a thread (pthread_exit) passes through.
  static void run_catching(const std::function<void()>& body,
                           const std::function<void(std::optional<std::string>)>& failed);

 private:
  struct WorkerState;
  struct PoolState;
  static void worker_loop(std::shared_ptr<WorkerState> state);
  static void pool_loop(std::shared_ptr<PoolState> state);

  std::uint64_t next_task_id();
  void spawn_blocking_raw(std::move_only_function<void()> job);

  RuntimeSettings settings_;
  // Shared with the threads, which may outlive a waiting destructor by the
  // few instructions after their last notify.
  std::shared_ptr<WorkerState> workers_;
  std::shared_ptr<PoolState> pool_;
};

}  // namespace nimbrook::python
