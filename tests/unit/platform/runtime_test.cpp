// The async runtime: tasks, the blocking pool, timers, the async lock and native threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/runtime.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Runs a task and waits (on the test thread) for its result.
template <class T, class F>
T run_task(F body) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start_task([p, body = std::move(body)]() mutable -> Awaitable<void> { p->set_value(co_await body()); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(Runtime, BlockingJobsGiveValuesAndFailureTexts) {
  auto v = run_task<Result<int>>([]() -> Awaitable<Result<int>> { co_return co_await start_blocking_job([] { return 41 + 1; }); });
  EXPECT_EQ(*v, 42);
  auto thrown = run_task<Result<int>>([]() -> Awaitable<Result<int>> {
    co_return co_await start_blocking_job([]() -> int { throw std::runtime_error("disk on fire"); });
  });
  EXPECT_EQ(thrown.error(), "disk on fire");
  // A job giving a Result is passed through as it stands.
  auto inner = run_task<Result<std::string>>([]() -> Awaitable<Result<std::string>> {
    co_return co_await start_blocking_job([]() -> Result<std::string> { return make_error("gone"); });
  });
  EXPECT_EQ(inner.error(), "gone");
}

TEST(Runtime, WaitingOnBlockingJobsOccupiesNoWorker) {
  // Far more waiting tasks than worker threads, each waiting for a job that blocks until a
  // later task releases it: if waiting held a worker, the releasing task could never run.
  // More waiters than worker threads, fewer than blocking threads (16).
  const int waiters = std::min(static_cast<int>(std::thread::hardware_concurrency()) + 2, 15);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  std::atomic<int> jobs_started{0};
  for (int i = 0; i < waiters; ++i) {
    start_task([&, released]() -> Awaitable<void> {
      auto job = [&, released] {
        ++jobs_started;
        released.wait();
      };
      auto r = co_await start_blocking_job(std::move(job));
      EXPECT_TRUE(r.ok());
      ++finished;
    });
  }
  // Worker-only tasks still run meanwhile.
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_f = ran->get_future();
  for (int i = 0; i < waiters; ++i)
    start_task([ran, i, waiters]() -> Awaitable<void> {
      if (i == waiters - 1) ran->set_value();
      co_return;
    });
  EXPECT_EQ(ran_f.wait_for(10s), std::future_status::ready);
  release.set_value();
  for (int i = 0; i < 1000 && finished < waiters; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), waiters);
}

TEST(Runtime, AsyncLockHasOneHolder) {
  AsyncLock lock;
  std::atomic<int> holders{0}, max_holders{0};
  std::atomic<int> done{0};
  // Held by the test while the tasks start, so that they all queue up.
  auto first = lock.try_lock();
  ASSERT_TRUE(first.holds());
  EXPECT_FALSE(lock.try_lock().holds());
  constexpr int N = 20;
  for (int i = 0; i < N; ++i) {
    start_task([&]() -> Awaitable<void> {
      auto g = co_await lock.lock();
      int now = ++holders;
      max_holders = std::max(max_holders.load(), now);
      co_await pause_task(1ms);  // suspended while holding: nobody else may enter
      --holders;
      ++done;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0);
  first.release();
  for (int i = 0; i < 1000 && done < N; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), N);
  EXPECT_EQ(max_holders.load(), 1);
  EXPECT_FALSE(lock.is_locked());
}

TEST(Runtime, PauseTaskWaitsOnTheMonotonicClock) {
  auto start = std::chrono::steady_clock::now();
  auto waited = run_task<std::chrono::steady_clock::duration>([start]() -> Awaitable<std::chrono::steady_clock::duration> {
    co_await pause_task(30ms);
    co_return std::chrono::steady_clock::now() - start;
  });
  EXPECT_GE(waited, 30ms);
}

TEST(Runtime, ThreadsGetTheirNameAndStack) {
  std::string name;
  std::size_t stack = 0;
  auto t = start_thread("qv-config-thread-long-name", 8 * 1024 * 1024, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.ok()) << t.error();
  t->join();
  EXPECT_EQ(name, "qv-config-threa");  // the system keeps 15 characters
  EXPECT_GE(stack, 8u * 1024 * 1024);
  auto huge = start_thread(std::nullopt, std::size_t(1) << 62, [] {});
  EXPECT_FALSE(huge.ok());
}

TEST(Runtime, WaitingForAThreadGivesItsValueOrItsFailure) {
  auto ok = start_thread_with_result("qv-config", 8 * 1024 * 1024, [] { return std::string("context"); });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*wait_thread(*ok), "context");
  auto failed = start_thread_with_result(std::nullopt, 0, []() -> int { throw std::runtime_error("bad table"); });
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(wait_thread(*failed).error(), "bad table");
}

TEST(Runtime, PauseThreadResumesAfterSignals) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the sleep is interrupted
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration took{};
  std::thread sleeper([&] {
    auto t0 = std::chrono::steady_clock::now();
    pause_thread(200ms);
    took = std::chrono::steady_clock::now() - t0;
    done = true;
  });
  pthread_t id = sleeper.native_handle();
  for (int i = 0; i < 5 && !done; ++i) {
    std::this_thread::sleep_for(20ms);
    if (!done) pthread_kill(id, SIGUSR1);
  }
  sleeper.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(took, 200ms);
}

}  // namespace
}  // namespace qv::platform
