#include "task_runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <system_error>
#include <thread>

#include "text.h"

namespace nimbrook::python {

// ---------------------------------------------------------------------------
// Settings.

std::expected<std::size_t, std::string> parse_worker_threads(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::size_t count = 0;
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(text::fill("TOKIO_WORKER_THREADS must be a whole number of at least 1, got {}",
                                      text::debug_quoted(text::lossy(value))));
  }
  if (count == 0) return std::unexpected(std::string("TOKIO_WORKER_THREADS cannot be set to 0"));
  return count;
}

namespace {

std::size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Thread names show in debuggers and in /proc; at most 15 bytes. Named by
// the thread that starts them, so that a thread already counts under its
// name when the start returns, whether or not it has been scheduled yet.
void name_thread(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

}  // namespace

std::expected<RuntimeSettings, std::string> settings_from_environment() {
  RuntimeSettings settings;
  if (const char* value = std::getenv("TOKIO_WORKER_THREADS")) {
    auto count = parse_worker_threads(value);
    if (!count) return std::unexpected(count.error());
    settings.worker_threads = *count;
  } else {
    settings.worker_threads = processor_count();
  }
  return settings;
}

// No UBSan "null" and "alignment" checks (which are the checks of a reference
// binding): the handler of a forced unwinding binds a null reference
// (the unwinding has no exception object) that is never read.
[[gnu::no_sanitize("null", "alignment")]] void TaskRuntime::run_catching(const std::function<void()>& body,
                               const std::function<void(std::optional<std::string>)>& failed) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; swallowing this would abort the process
  } catch (const std::exception& e) {
    failed(std::string(e.what()));
  } catch (...) {
    failed(std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Worker threads: a fixed number, all taking tasks from one queue.

struct TaskRuntime::WorkerState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t live = 0;
  bool stopping = false;
};

// ---------------------------------------------------------------------------
// The blocking pool: threads are started on demand up to a limit, and an
// idle one ends after the keep-alive time. A job handed in while a thread is
// idle claims that thread (`idle` down, `claims` up), so that two jobs never
// count on the same idle thread.

struct TaskRuntime::PoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t live = 0;    // threads alive
  std::size_t idle = 0;    // idle threads no job has claimed
  std::size_t claims = 0;  // idle threads claimed but not yet awake
  std::chrono::milliseconds keep_alive{};
  bool stopping = false;
};

void TaskRuntime::worker_loop(std::shared_ptr<WorkerState> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    if (state->queue.empty()) break;  // stopping, and nothing left to run
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    TaskRuntime::run_catching([&] { task(); }, [](std::optional<std::string>) {});
    task = nullptr;  // what the task holds is released outside the lock
    lock.lock();
  }
  --state->live;
  state->ended.notify_all();
}

void TaskRuntime::pool_loop(std::shared_ptr<PoolState> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    while (!state->queue.empty()) {
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      TaskRuntime::run_catching([&] { job(); }, [](std::optional<std::string>) {});
      job = nullptr;
      lock.lock();
    }
    if (state->stopping) break;
    ++state->idle;
    auto deadline = std::chrono::steady_clock::now() + state->keep_alive;
    bool claimed = false;
    for (;;) {
      if (state->claims > 0) {
        --state->claims;
        claimed = true;
        break;
      }
      if (state->stopping) break;
      if (state->wake.wait_until(lock, deadline) == std::cv_status::timeout && state->claims == 0) break;
    }
    if (!claimed) {
      // Timed out or stopping with no job for this thread. Jobs queued since
      // would have claimed it, so the queue is empty unless stopping.
      --state->idle;
      if (!state->stopping || state->queue.empty()) break;
    }
  }
  --state->live;
  state->ended.notify_all();
}

TaskRuntime::TaskRuntime(RuntimeSettings settings)
    : settings_(settings), workers_(std::make_shared<WorkerState>()), pool_(std::make_shared<PoolState>()) {
  pool_->keep_alive = settings_.blocking_keep_alive;
  for (std::size_t i = 0; i < settings_.worker_threads; ++i) {
    std::thread thread(worker_loop, workers_);  // throws when the thread cannot start
    name_thread(thread, "nimbrook-worker");
    std::lock_guard lock(workers_->mutex);
    ++workers_->live;
    thread.detach();
  }
}

TaskRuntime::~TaskRuntime() {
  {
    std::unique_lock lock(workers_->mutex);
    workers_->stopping = true;
    workers_->wake.notify_all();
    workers_->ended.wait(lock, [&] { return workers_->live == 0; });
  }
  std::unique_lock lock(pool_->mutex);
  pool_->stopping = true;
  pool_->wake.notify_all();
  pool_->ended.wait(lock, [&] { return pool_->live == 0; });
}

namespace {

// The one runtime of the process and the outcome of building it. Once a
// build has failed, the failure stays: later calls get its message.
std::mutex runtime_settings_mutex;
TaskRuntime* process_runtime_instance = nullptr;

// A child made by fork() has none of its parent's threads, so the parent's
// runtime would take work in it and never run it. The child's first
// asynchronous call builds a runtime of its own; the parent's is left alone.
void forget_runtime_in_child() { process_runtime_instance = nullptr; }
std::optional<std::string> process_runtime_failure;

}  // namespace

std::expected<TaskRuntime*, std::string> TaskRuntime::process_runtime() {
  std::lock_guard lock(runtime_settings_mutex);
  if (process_runtime_instance) return process_runtime_instance;
  if (process_runtime_failure) {
    return std::unexpected(text::fill("the task runtime could not be built earlier: {}", *process_runtime_failure));
  }
  auto settings = settings_from_environment();
  if (!settings) {
    process_runtime_failure = settings.error();
    return std::unexpected(settings.error());
  }
  try {
    // Never deleted: its threads live until the process ends.
    process_runtime_instance = new TaskRuntime(*settings);
    static const bool forgotten_in_children = pthread_atfork(nullptr, nullptr, forget_runtime_in_child) == 0;
    (void)forgotten_in_children;
  } catch (const std::exception& e) {
    process_runtime_failure = text::fill("the task runtime's threads could not start: {}", e.what());
    return std::unexpected(*process_runtime_failure);
  }
  return process_runtime_instance;
}

std::uint64_t TaskRuntime::next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void TaskRuntime::spawn(std::move_only_function<void()> task) {
  next_task_id();  // tasks and blocking jobs share one numbering
  std::lock_guard lock(workers_->mutex);
  workers_->queue.push_back(std::move(task));
  workers_->wake.notify_one();
}

void TaskRuntime::spawn_blocking_raw(std::move_only_function<void()> job) {
  std::lock_guard lock(pool_->mutex);
  pool_->queue.push_back(std::move(job));
  if (pool_->idle > 0) {
    --pool_->idle;
    ++pool_->claims;
    pool_->wake.notify_one();
    return;
  }
  if (pool_->live >= settings_.max_blocking_threads) return;  // a busy thread takes it when free
  try {
    std::thread thread(pool_loop, pool_);
    name_thread(thread, "nimbrook-pool");
    ++pool_->live;
    thread.detach();
  } catch (const std::system_error&) {
    if (pool_->live > 0) return;  // a running thread takes it when free
    pool_->queue.pop_back();
    throw;
  }
}

std::size_t TaskRuntime::blocking_threads() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->live;
}

std::size_t TaskRuntime::idle_blocking_threads() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle;
}

}  // namespace nimbrook::python
