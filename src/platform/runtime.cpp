#include "platform/runtime.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace qv::platform {

namespace {

std::size_t worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, n == 0 ? 4 : n);
}

constexpr std::size_t BLOCKING_THREADS = 16;

// The stack of a pool thread: the system's usual default, which the pools had before their
// threads were started here.
constexpr std::size_t POOL_THREAD_STACK = 8u * 1024u * 1024u;

// A pool without threads of its own: each thread is started here under the pool's name and
// joins it, so that ps -L and system monitors tell the pools apart. Never destroyed: detached
// tasks may still run while static destructors do.
asio::thread_pool* named_pool(std::size_t threads, const char* name) {
  auto* pool = new asio::thread_pool(0);
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = start_thread(std::string(name), POOL_THREAD_STACK, [pool] { pool->attach(); });
    if (!t) fatal_error("failed to spawn thread: " + t.error());
  }
  return pool;
}

asio::thread_pool& worker_pool() {
  static auto* pool = named_pool(worker_count(), "qv-worker");
  return *pool;
}

// Blocking jobs (chunk reads, a dialog's wait, transfers) may each hold a thread for long.
asio::thread_pool& blocking_pool() {
  static auto* pool = named_pool(BLOCKING_THREADS, "qv-blocking");
  return *pool;
}

}  // namespace

asio::any_io_executor worker_executor() { return worker_pool().get_executor(); }
asio::any_io_executor blocking_executor() { return blocking_pool().get_executor(); }

void start_task(Awaitable<void> task) {
  asio::co_spawn(worker_executor(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fatal_error(std::string("task ended with an exception: ") + ex.what());
    } catch (...) {
      fatal_error("task ended with an unknown exception");
    }
  });
}

Awaitable<void> pause_task(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- AsyncLock ----

Awaitable<AsyncLock::Guard> AsyncLock::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lk(m_);
        if (!held_) {
          held_ = true;
          lk.unlock();
          // Resume through the handler's executor; the caller owns the lock now.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
          return;
        }
        // std::function needs a copyable callable; the handler is move-only.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back([h]() mutable {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  co_return Guard(this);
}

AsyncLock::Guard AsyncLock::try_lock() {
  std::lock_guard lk(m_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

bool AsyncLock::is_locked() const {
  std::lock_guard lk(m_);
  return held_;
}

void AsyncLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Ownership passes straight to the first waiter: held_ stays true.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

void AsyncLock::Guard::release() {
  if (lock_) std::exchange(lock_, nullptr)->unlock();
}

// ---- threads ----

namespace {
struct ThreadStart {
  std::optional<std::string> name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (start->name) name_this_thread(*start->name);
  try {
    start->body();
  } catch (const std::exception& e) {
    fatal_error(std::string("thread ended with an exception: ") + e.what());
  } catch (...) {
    fatal_error("thread ended with an unknown exception");
  }
  return nullptr;
}
}  // namespace

void name_this_thread(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

ThreadHandle::ThreadHandle(ThreadHandle&& o) noexcept
    : id_(std::exchange(o.id_, 0)), started_(std::exchange(o.started_, false)) {}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& o) noexcept {
  if (this != &o) {
    if (started_) pthread_detach(static_cast<pthread_t>(id_));
    id_ = std::exchange(o.id_, 0);
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (started_) pthread_detach(static_cast<pthread_t>(id_));
}

void ThreadHandle::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(id_), nullptr);
  started_ = false;
}

Result<ThreadHandle> start_thread(std::optional<std::string> name, std::size_t stack_size,
                                  std::function<void()> body) {
  static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
  if (stack_size == 0) stack_size = DEFAULT_THREAD_STACK;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return make_error(std::strerror(rc));
  rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return make_error(std::strerror(rc));
  }
  auto* start = new ThreadStart{std::move(name), std::move(body)};
  pthread_t tid;
  rc = pthread_create(&tid, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return make_error(std::strerror(rc));
  }
  ThreadHandle h;
  h.id_ = static_cast<unsigned long>(tid);
  h.started_ = true;
  return h;
}

void pause_thread(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  // An absolute deadline on the monotonic clock: a signal interrupts, the loop resumes, and the
  // total pause stays d.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + d;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(total);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(secs.count());
  deadline.tv_nsec = static_cast<long>((total - secs).count());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void fatal_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv::platform
