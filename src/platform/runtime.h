#pragma once
// The shared async runtime: a worker pool for tasks (C++20 coroutines on standalone Asio),
// a separate pool for blocking jobs, timers on the monotonic clock, an async lock whose
// waiters are suspended coroutines, and plain native threads.
//
// Both pools are created on first use and live until the process ends.
//
//   qv::platform::start_task([req = std::move(req)]() mutable -> Awaitable<void> {
//     auto job = [path] { return read_chunk(path); };   // named: see start_blocking_job
//     auto bytes = co_await start_blocking_job(std::move(job));
//     ...
//   });
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
// A standard header first: Asio picks its allocation functions from the library's
// configuration macros, and every file must see the same choice.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace qv::platform {

template <class T>
using Awaitable = asio::awaitable<T>;

// Executor of the worker pool (created on first use). Tasks run here.
asio::any_io_executor worker_executor();
// Executor of the blocking pool (created on first use), separate from the workers.
asio::any_io_executor blocking_executor();

// Runs a task on the worker pool, detached: nobody waits for it or learns of its end.
// An exception escaping the task is a programming error and ends the process.
void start_task(Awaitable<void> task);

// Same, for a callable returning Awaitable<void>. The callable is moved into the task's
// frame first, so lambda captures stay alive for the whole task (unlike a capturing lambda
// coroutine called in place, whose captures die with the lambda object).
template <class F>
  requires std::is_invocable_r_v<Awaitable<void>, F&>
void start_task(F fn) {
  start_task([](F f) -> Awaitable<void> { co_await f(); }(std::move(fn)));
}

namespace detail {
template <class T>
struct FlattenResult {
  using type = Result<T>;
};
template <class T>
struct FlattenResult<Result<T>> {
  using type = Result<T>;
};
template <class T>
using blocking_result_t = typename FlattenResult<T>::type;

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

template <class F>
auto run_catching(F& fn) -> blocking_result_t<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Result<void>();
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return make_error(e.what());
  } catch (...) {
    return make_error("unknown exception");
  }
}
}  // namespace detail

// Runs fn on the blocking pool. The awaiting coroutine is suspended meanwhile (it occupies
// no worker thread) and resumes on its own executor with the job's result.
//
// COMPILER FAULT (GCC 12.2, this project's compiler): a lambda with captures (or any braced
// aggregate) written directly inside a co_await expression has its members destroyed twice,
// which double-frees captured strings. Always name the callable first:
//
//   auto job = [path = std::move(path)] { return read(path); };
//   auto r = co_await start_blocking_job(std::move(job));          // right
//   auto r = co_await start_blocking_job([path] { return read(path); });  // WRONG: double free
//
// The same holds for every coroutine or awaitable call inside co_await.
// fn returning T gives Result<T>; fn returning Result<T> gives that Result<T> as it is;
// fn returning void gives Result<void>. A job that throws gives an error carrying the
// exception's text (what()).
template <class F>
auto start_blocking_job(F fn) -> Awaitable<detail::blocking_result_t<std::invoke_result_t<F&>>> {
  using R = detail::blocking_result_t<std::invoke_result_t<F&>>;
  auto job = std::make_shared<F>(std::move(fn));
  auto initiate = [job](auto handler) {
    asio::post(blocking_executor(), [job, handler = std::move(handler)]() mutable {
      // Result<T> is not default-constructible; it travels in an optional.
      std::optional<R> r(detail::run_catching(*job));
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
    });
  };
  std::optional<R> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(initiate,
                                                                                          asio::use_awaitable);
  co_return std::move(*out);
}

// Suspends the calling task for d, measured on the monotonic clock.
Awaitable<void> pause_task(std::chrono::steady_clock::duration d);

// An async mutex with one holder at a time. Waiters are suspended coroutines (no thread is
// blocked); they get the lock in the order they asked. The lock is taken as usual after a
// holder failed (there is no poisoning).
//
//   auto guard = co_await lock.lock();   // released when guard is destroyed
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    // Releases early; the guard then holds nothing.
    void release();
    bool holds() const { return lock_ != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* l) : lock_(l) {}
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  Awaitable<Guard> lock();
  // Takes the lock when it is free; otherwise gives an empty guard.
  Guard try_lock();
  bool is_locked() const;

 private:
  void unlock();
  mutable std::mutex m_;
  bool held_ = false;
  // Each waiter is resumed by posting this to its own executor; ownership passes to it.
  std::deque<std::function<void()>> waiters_;
};

// Names the calling thread (cut to the system's 15 characters), as ps -L and /proc/<pid>/task/
// <tid>/comm show it. The application's own threads are named "qv-..."; the main thread keeps
// the program's name, which is the process's name on Linux.
void name_this_thread(std::string_view name);

// The default stack of a thread started here: 2 MiB.
inline constexpr std::size_t DEFAULT_THREAD_STACK = 2u * 1024u * 1024u;

// A native thread. Destroying the handle without join() detaches the thread.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept;
  ThreadHandle& operator=(ThreadHandle&&) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();
  // Blocks until the thread has ended.
  void join();
  bool joinable() const { return started_; }

 private:
  friend Result<ThreadHandle> start_thread(std::optional<std::string>, std::size_t,
                                           std::function<void()>);
  unsigned long id_ = 0;  // pthread_t
  bool started_ = false;
};

// Starts a native thread running body with the given stack size (0 = DEFAULT_THREAD_STACK)
// and, when given, the name (cut to the system's 15 characters). An error carries the
// system's text when the thread cannot be created; callers treat that as fatal with their
// own message, e.g. fatal_error("failed to spawn thread: " + r.error()).
// An exception escaping body ends the process.
Result<ThreadHandle> start_thread(std::optional<std::string> name, std::size_t stack_size,
                                  std::function<void()> body);

// A thread whose body gives a value. wait_thread() blocks until it has ended and gives the
// body's value, or an error (the "ended in a fatal error" mark, with the exception's text)
// when the body threw.
template <class T>
class JoinHandle {
 public:
  JoinHandle(ThreadHandle thread, std::shared_ptr<std::optional<Result<T>>> slot)
      : thread_(std::move(thread)), slot_(std::move(slot)) {}
  Result<T> wait() {
    thread_.join();
    if (!slot_ || !slot_->has_value()) return make_error("the thread ended without a result");
    return std::move(**slot_);
  }

 private:
  ThreadHandle thread_;
  std::shared_ptr<std::optional<Result<T>>> slot_;
};

// Starts a thread like start_thread, for a body returning T (or Result<T>).
template <class F, class T = typename detail::ResultValue<
                              detail::blocking_result_t<std::invoke_result_t<F&>>>::type>
Result<JoinHandle<T>> start_thread_with_result(std::optional<std::string> name, std::size_t stack_size,
                                               F body) {
  auto slot = std::make_shared<std::optional<Result<T>>>();
  auto fn = std::make_shared<F>(std::move(body));  // std::function needs a copyable callable
  auto t = start_thread(std::move(name), stack_size, [slot, fn] { slot->emplace(detail::run_catching(*fn)); });
  if (!t.ok()) return Error{t.error()};
  return JoinHandle<T>(std::move(t).value(), std::move(slot));
}

template <class T>
Result<T> wait_thread(JoinHandle<T>& handle) {
  return handle.wait();
}

// Blocks the calling thread for d; a signal interruption does not cut the pause short.
void pause_thread(std::chrono::nanoseconds d);

// A fatal programming error: writes message and a line feed to standard error and aborts.
[[noreturn]] void fatal_error(const std::string& message);

}  // namespace qv::platform
