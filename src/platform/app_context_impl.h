#pragma once
// Template bodies of app_context.h; include app_context.h, not this file.
#include <future>
#include <memory>
#include <optional>

namespace qv::platform {

// Text of the error given when the UI loop has ended and a posted operation cannot run.
inline constexpr const char* UI_LOOP_GONE = "the UI event loop is not running";

namespace detail {
Backend& backend_of(const AppContext& ctx);
}

template <class T>
Result<T> with_backend(const AppContext& ctx, std::function<Result<T>(Backend&)> fn) {
  Backend& backend = detail::backend_of(ctx);
  if (backend.is_ui_thread()) return fn(backend);
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  // The core handle keeps the backend alive while the call waits in the queue.
  bool posted = backend.post_to_ui(
      [promise, fn = std::move(fn), keep = ctx.core_ptr(), &backend]() mutable {
        promise->set_value(fn(backend));
      });
  if (!posted) return make_error(UI_LOOP_GONE);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop ended with the call still queued.
    return make_error(UI_LOOP_GONE);
  }
}

}  // namespace qv::platform
