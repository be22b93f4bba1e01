// The task runtime is built into the Python module only; it uses no Python,
// so it is compiled into this test directly.
#include "../../src/python/task_runtime.cpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nimbrook::python::JoinError;
using nimbrook::python::parse_worker_threads;
using nimbrook::python::RuntimeSettings;
using nimbrook::python::TaskRuntime;

namespace {

// A one-shot flag the test waits on, with a deadline so that a fault fails
// the test instead of hanging it.
class Flag {
 public:
  // The flag is set and notified under the mutex, so a waiter can neither miss the notification
  // nor see a half-done set.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any sleep, so a set() that came first returns at once. On
    // timeout it returns the flag's state, false if never set.
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Polls `done` until it holds or the deadline passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The poll runs every 5 ms. It returns false only once the deadline has passed with `done` still
  // false.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

RuntimeSettings settings(std::size_t workers, std::size_t max_blocking = 512,
                         std::chrono::milliseconds keep_alive = 10'000ms) {
  // The fields are, in order, the worker count, the blocking pool's thread limit and how long an
  // idle pool thread lives.
  return RuntimeSettings{workers, max_blocking, keep_alive};
}

}  // namespace

// Accepted forms include one leading '+' and leading zeros. Zero has its own message, and other
// text gets a general one that quotes the input.
TEST(TaskRuntime, WorkerThreadCountIsAPositiveDecimal) {
  const struct {
    const char* text;
    std::size_t count;
  } good[] = {{"1", 1}, {"+2", 2}, {"007", 7}, {"64", 64}};
  for (const auto& c : good) {
    auto parsed = parse_worker_threads(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.count) << c.text;
  }
  EXPECT_EQ(parse_worker_threads("0").error(), "TOKIO_WORKER_THREADS cannot be set to 0");
  EXPECT_EQ(parse_worker_threads("+0").error(), "TOKIO_WORKER_THREADS cannot be set to 0");
  EXPECT_EQ(parse_worker_threads("abc").error(), "TOKIO_WORKER_THREADS must be a whole number of at least 1, got \"abc\"");
  // Spaces, a doubled or minus sign, fractions, hex and a count too large for size_t must all
  // fail. Their messages are not checked.
  for (const char* bad : {"", "+", "++1", "-1", " 3", "3 ", "1.5", "0x10", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_worker_threads(bad).has_value()) << '"' << bad << '"';
  }
}

// Twenty jobs record their thread ids. With two workers there can be at most two distinct ids, and
// none may be the test's own, so spawn never runs a job inline. The check is LE, not EQ, because
// one worker may take every job.
TEST(TaskRuntime, SpawnRunsOnWorkerThreads) {
  TaskRuntime runtime(settings(2));
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::latch done(20);
  for (int i = 0; i < 20; ++i) {
    runtime.spawn([&] {
      {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      }
      done.count_down();
    });
  }
  done.wait();
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(TaskRuntime, BlockingJobsRunSideBySideWhateverTheWorkerCount) {
  // One worker, and every job waits until all of them have started: they
  // can only finish if each runs on its own pool thread.
  TaskRuntime runtime(settings(1));
  constexpr int kJobs = 16;
  std::latch all_started(kJobs);
  std::latch all_done(kJobs);
  std::atomic<int> ok{0};
  for (int i = 0; i < kJobs; ++i) {
    // arrive_and_wait holds each job until all sixteen have arrived. If the pool ran fewer side by
    // side, the test would hang here, since it has no deadline.
    runtime.spawn([&] {
      runtime.spawn_blocking<bool>(
          [&] {
            all_started.arrive_and_wait();
            return true;
          },
          [&](std::expected<bool, JoinError> r) {
            if (r && *r) ++ok;
            all_done.count_down();
          });
    });
  }
  all_done.wait();
  EXPECT_EQ(ok.load(), kJobs);
}

TEST(TaskRuntime, AnExceptionEscapingAJobIsAJoinError) {
  TaskRuntime runtime(settings(1));
  std::optional<std::expected<int, JoinError>> with_message, without_message, fine;
  Flag a, b, c;
  runtime.spawn_blocking<int>([]() -> int { throw std::runtime_error("boom \"x\""); },
                              [&](std::expected<int, JoinError> r) { with_message = std::move(r), a.set(); });
  runtime.spawn_blocking<int>([]() -> int { throw 7; },
                              [&](std::expected<int, JoinError> r) { without_message = std::move(r), b.set(); });
  runtime.spawn_blocking<int>([] { return 42; }, [&](std::expected<int, JoinError> r) { fine = std::move(r), c.set(); });
  ASSERT_TRUE(a.wait() && b.wait() && c.wait());

  ASSERT_FALSE(with_message->has_value());
  EXPECT_EQ(with_message->error().message, std::optional<std::string>("boom \"x\""));
  ASSERT_FALSE(without_message->has_value());
  EXPECT_EQ(without_message->error().message, std::nullopt);
  // The first job spawned carries the lower task id.
  EXPECT_LT(with_message->error().task_id, without_message->error().task_id);
  ASSERT_TRUE(fine->has_value());
  EXPECT_EQ(**fine, 42);

  // The pool survives its jobs' failures.
  Flag d;
  runtime.spawn_blocking<int>([] { return 1; }, [&](std::expected<int, JoinError>) { d.set(); });
  EXPECT_TRUE(d.wait());
}

// The pool is limited to two threads and all five jobs block until `open`. Two must run while the
// three others wait in the queue, and `most` confirms that no more than two ever ran at once.
TEST(TaskRuntime, ThePoolStopsGrowingAtItsLimitAndQueuesTheRest) {
  TaskRuntime runtime(settings(1, /*max_blocking=*/2));
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;
  std::latch done(5);
  for (int i = 0; i < 5; ++i) {
    runtime.spawn_blocking<int>(
        [&] {
          std::unique_lock lock(mutex);
          most = std::max(most, ++running);
          // wait releases the mutex, so other jobs can count themselves and the test can read
          // `running`.
          cv.wait(lock, [&] { return open; });
          --running;
          return 0;
        },
        [&](std::expected<int, JoinError>) { done.count_down(); });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return running == 2;
  }));
  EXPECT_EQ(runtime.blocking_threads(), 2u);
  {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  done.wait();
  EXPECT_EQ(most, 2);
}

TEST(TaskRuntime, AnIdlePoolThreadIsReusedAndEndsAfterTheKeepAlive) {
  TaskRuntime reusing(settings(1, 512, 10'000ms));
  std::thread::id first, second;
  Flag one, two;
  reusing.spawn_blocking<int>([&] { return first = std::this_thread::get_id(), 0; },
                              [&](std::expected<int, JoinError>) { one.set(); });
  ASSERT_TRUE(one.wait());
  // The thread counts itself idle once its job and continuation are over.
  ASSERT_TRUE(eventually([&] { return reusing.idle_blocking_threads() == 1; }));
  // Spawning before the thread counts itself idle could start a second thread and make `first`
  // differ from `second`.
  reusing.spawn_blocking<int>([&] { return second = std::this_thread::get_id(), 0; },
                              [&](std::expected<int, JoinError>) { two.set(); });
  ASSERT_TRUE(two.wait());
  EXPECT_EQ(first, second);
  EXPECT_EQ(reusing.blocking_threads(), 1u);

  // A 20 ms keep-alive lets the idle thread exit soon after its job. The count then drops to zero,
  // which is why it is polled.
  TaskRuntime expiring(settings(1, 512, 20ms));
  Flag three;
  expiring.spawn_blocking<int>([] { return 0; }, [&](std::expected<int, JoinError>) { three.set(); });
  ASSERT_TRUE(three.wait());
  EXPECT_TRUE(eventually([&] { return expiring.blocking_threads() == 0; }));
  // A later job starts a new thread.
  Flag four;
  expiring.spawn_blocking<int>([] { return 0; }, [&](std::expected<int, JoinError>) { four.set(); });
  EXPECT_TRUE(four.wait());
}
