#pragma once
// For targets that drive the desktop shell: an application of the headless backend with the
// shell's main window, running on a thread of its own (its UI thread) for the whole run. Each
// call of run() hands one job to that thread and waits for it. Nothing of it is ever
// destroyed, so the process may end while the thread still waits.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/main_window.h"
#include "desktop/pages.h"
#include "fuzz.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace qv::fuzz {

class MainWindowApp {
 public:
  // What a job is given: the application, its backend and the main window.
  struct Parts {
    const platform::AppContext& app;
    platform::HeadlessBackend& backend;
    const platform::ShellWindow& window;
  };
  using Job = std::function<void(const Parts&)>;

  // Starts the application, with the given identifier (which names its data folder).
  static MainWindowApp& get(const std::string& identifier) {
    static MainWindowApp* app = new MainWindowApp(identifier);
    return *app;
  }

  void run(Job job) {
    std::unique_lock lk(m_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  explicit MainWindowApp(std::string identifier) {
    std::thread([this, identifier] { loop(identifier); }).detach();
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return ready_; });
  }

  void loop(const std::string& identifier) {
    auto backend = std::make_shared<platform::HeadlessBackend>();
    platform::AppBuilder builder;
    builder.set_admission(platform::testing::admit_all());
    auto app = platform::build_app(backend, std::move(builder),
                                   platform::AppSettings{identifier, "Fuzz", "1.0.0", true, {}});
    if (!app) fail("the application does not build", app.error());
    const platform::AppContext ctx = app->context();
    backend->set_driver([&] {
      auto window = desktop::create_main_window(ctx, desktop::boot_page_address());
      if (!window) fail("the main window is not made", window.error());
      const Parts parts{ctx, *backend, *window};
      std::unique_lock lk(m_);
      ready_ = true;
      cv_.notify_all();
      for (;;) {
        cv_.wait(lk, [&] { return job_.has_value(); });
        const Job job = *std::move(job_);
        job_.reset();
        lk.unlock();
        job(parts);
        lk.lock();
        done_ = true;
        cv_.notify_all();
      }
    });
    platform::run_event_loop(std::move(*app), {});
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool done_ = false;
  std::optional<Job> job_;
};

}  // namespace qv::fuzz
