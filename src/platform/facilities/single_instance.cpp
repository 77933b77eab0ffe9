#include "platform/facilities/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/app_core.h"
#include "platform/facilities/deep_link.h"
#include "platform/runtime.h"
#include "support/files.h"

namespace qv::platform {
namespace {

using stream = asio::local::stream_protocol;

constexpr int LISTEN_BACKLOG = 16;

void set_close_on_exec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The listening side, shared by the facility and its tasks. Everything that touches the
// acceptor runs on its strand.
struct Listener {
  Listener(std::string p, SecondInstanceCallback cb, std::weak_ptr<detail::AppCore> c)
      : path(std::move(p)), callback(std::move(cb)), core(std::move(c)),
        strand(asio::make_strand(worker_executor())), acceptor(strand) {}

  std::string path;
  SecondInstanceCallback callback;
  std::weak_ptr<detail::AppCore> core;
  asio::strand<asio::any_io_executor> strand;
  stream::acceptor acceptor;
  // The socket file this process made, to remove exactly that one.
  std::mutex m;
  bool bound = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

void remove_own_socket_file(Listener& l) {
  std::lock_guard lk(l.m);
  if (!l.bound) return;
  l.bound = false;
  struct stat st {};
  if (lstat(l.path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino)
    unlink(l.path.c_str());
}

// Binds the path owner-only (the mode is set before listen(), so nobody can connect while it
// is wider), then listens. False when any step fails.
bool bind_owner_only(Listener& l) {
  std::error_code ec;
  l.acceptor.open(stream(), ec);
  if (ec) return false;
  // Programs the application starts (the web view's processes among them) must not keep the
  // socket alive after this process ends.
  set_close_on_exec(l.acceptor.native_handle());
  l.acceptor.bind(stream::endpoint(l.path), ec);
  if (ec) return false;
  struct stat st {};
  if (chmod(l.path.c_str(), S_IRUSR | S_IWUSR) != 0 || lstat(l.path.c_str(), &st) != 0) {
    unlink(l.path.c_str());
    return false;
  }
  {
    std::lock_guard lk(l.m);
    l.bound = true;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
  }
  l.acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) remove_own_socket_file(l);
  return !ec;
}

// Reads one second launch to its end and hands it on.
Awaitable<void> serve_connection(std::shared_ptr<Listener> l, stream::socket socket) {
  std::string bytes;
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto buffer = asio::dynamic_buffer(bytes);
  co_await asio::async_read(socket, buffer, token);
  if (ec != asio::error::eof) co_return;  // a connection that cannot be read is skipped
  auto core = l->core.lock();
  if (!core) co_return;
  AppContext app(core);
  SecondLaunchMessage message = decode_second_launch(bytes);
  if (auto links = app.try_service<DeepLinkService>()) links->open_links_in_arguments(message.args);
  if (l->callback) l->callback(app, std::move(message.args), std::move(message.cwd));
}

Awaitable<void> accept_loop(std::shared_ptr<Listener> l) {
  for (;;) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    stream::socket socket = co_await l->acceptor.async_accept(token);
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again a little later rather than spin.
      co_await pause_task(std::chrono::milliseconds(100));
      continue;
    }
    set_close_on_exec(socket.native_handle());
    if (!peer_is_same_user(socket.native_handle())) continue;  // closed unread
    start_task(serve_connection(l, std::move(socket)));
  }
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceOptions options) : options_(std::move(options)) {}

  std::string name() const override { return SINGLE_INSTANCE_COMPONENT; }

  Result<void> init(const AppContext& app) override {
    switch (hand_over_to_running_instance(options_.socket_path, current_second_launch_message())) {
      case HandOver::Done:
        std::fflush(nullptr);
        std::_Exit(0);
      case HandOver::Unusable:
        return {};
      case HandOver::Free:
        break;
    }
    // A crashed instance may have left its file behind; whatever is there goes.
    unlink(options_.socket_path.c_str());
    // Bound here, before anything else runs, so that a launch right after this one finds it;
    // a path that cannot be bound leaves the process without a listener.
    auto l = std::make_shared<Listener>(options_.socket_path, options_.on_second_instance,
                                        app.core_ptr());
    if (!bind_owner_only(*l)) {
      std::error_code ignored;
      l->acceptor.close(ignored);
      return {};
    }
    listener_ = l;
    asio::co_spawn(l->strand, accept_loop(l), [](std::exception_ptr e) {
      if (e) fatal_error("the single-instance listener ended with an exception");
    });
    return {};
  }

  void on_run_event(const AppContext&, const RunEvent& event) override {
    if (event.kind != RunEvent::Kind::Exit || !listener_) return;
    remove_own_socket_file(*listener_);
    auto l = listener_;
    asio::post(l->strand, [l] {
      std::error_code ignored;
      l->acceptor.close(ignored);
    });
  }

 private:
  SingleInstanceOptions options_;
  std::shared_ptr<Listener> listener_;
};

bool is_valid_text(const std::string& s) { return lossy_utf8(s) == s; }

}  // namespace

SecondLaunchMessage current_second_launch_message() {
  SecondLaunchMessage message;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (!ec && is_valid_text(cwd)) message.cwd = std::move(cwd);
  for (auto& arg : program_arguments()) message.args.push_back(lossy_utf8(arg));
  return message;
}

std::shared_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options) {
  return std::make_shared<SingleInstancePlugin>(std::move(options));
}

}  // namespace qv::platform
