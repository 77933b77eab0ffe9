#include "platform/facilities/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <list>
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

// One second launch being read, with the timer that drops it when it stays silent. Touched
// only on the listener's strand.
struct Connection {
  explicit Connection(stream::socket s) : socket(std::move(s)), idle(socket.get_executor()) {}
  stream::socket socket;
  asio::steady_timer idle;
};

// The listening side, shared by the facility and its tasks. Everything that touches the
// acceptor or the open connections runs on its strand.
struct Listener {
  Listener(std::string p, SecondInstanceCallback cb, std::weak_ptr<detail::AppCore> c)
      : path(std::move(p)), callback(std::move(cb)), core(std::move(c)),
        strand(asio::make_strand(worker_executor())), acceptor(strand) {}

  std::string path;
  SecondInstanceCallback callback;
  std::weak_ptr<detail::AppCore> core;
  asio::strand<asio::any_io_executor> strand;
  stream::acceptor acceptor;
  // The connections being read, oldest first; at most MAX_OPEN_SECOND_LAUNCHES.
  std::list<std::shared_ptr<Connection>> open;
  // Set when the application leaves: a launch read after that is not handed on.
  std::atomic<bool> closed{false};
  // The socket file this process made, to remove exactly that one.
  std::mutex m;
  bool bound = false;
  FileIdentity file;
};

void remove_own_socket_file(Listener& l) {
  std::lock_guard lk(l.m);
  if (!l.bound) return;
  l.bound = false;
  remove_leftover(l.path, l.file);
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
  // bind() does not follow a link: whatever appeared at the path since it was looked at makes
  // it fail.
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
    l.file = {st.st_dev, st.st_ino};
  }
  l.acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) remove_own_socket_file(l);
  return !ec;
}

// Closes a connection and forgets it. On the strand.
void drop(Listener& l, std::shared_ptr<Connection> c) {
  std::error_code ignored;
  c->idle.cancel();
  c->socket.close(ignored);
  l.open.remove(c);
}

// Reads the connection to its end into `bytes`. False when it sends more than
// MAX_SECOND_LAUNCH_BYTES, stays silent for SECOND_LAUNCH_IDLE_TIMEOUT, is dropped or fails.
Awaitable<bool> read_to_end(std::shared_ptr<Connection> c, std::string& bytes) {
  char chunk[16384];
  for (;;) {
    // Re-arming cancels the previous wait; a wait that runs out closes the socket, which ends
    // the read below.
    c->idle.expires_after(SECOND_LAUNCH_IDLE_TIMEOUT);
    c->idle.async_wait([c](const std::error_code& ec) {
      if (ec) return;
      std::error_code ignored;
      c->socket.close(ignored);
    });
    std::error_code ec;
    std::size_t n = co_await c->socket.async_read_some(asio::buffer(chunk),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
    if (n > MAX_SECOND_LAUNCH_BYTES - bytes.size()) co_return false;
    bytes.append(chunk, n);
  }
}

// Hands one second launch on, off the strand.
Awaitable<void> deliver(std::shared_ptr<Listener> l, std::string bytes) {
  auto core = l->core.lock();
  if (!core || l->closed) co_return;
  AppContext app(core);
  SecondLaunchMessage message = decode_second_launch(bytes);
  if (auto links = app.try_service<DeepLinkService>()) links->open_links_in_arguments(message.args);
  if (l->callback) l->callback(app, std::move(message.args), std::move(message.cwd));
}

// Reads one second launch, on the strand; a connection that cannot be read is skipped.
Awaitable<void> serve_connection(std::shared_ptr<Listener> l, std::shared_ptr<Connection> c) {
  std::string bytes;
  const bool complete = co_await read_to_end(c, bytes);
  drop(*l, c);
  if (complete) start_task(deliver(l, std::move(bytes)));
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
    // A launch writes at once; the connection that has waited longest is the one to give up
    // when the limit is reached, so a pile of silent connections cannot keep a new one out.
    if (l->open.size() >= MAX_OPEN_SECOND_LAUNCHES) drop(*l, l->open.front());
    auto c = std::make_shared<Connection>(std::move(socket));
    l->open.push_back(c);
    asio::co_spawn(l->strand, serve_connection(l, c), asio::detached);
  }
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceOptions options) : options_(std::move(options)) {}

  std::string name() const override { return SINGLE_INSTANCE_COMPONENT; }

  Result<void> init(const AppContext& app) override {
    HandOverResult found =
        hand_over_to_running_instance(options_.socket_path, current_second_launch_message());
    switch (found.outcome) {
      case HandOver::Done:
        std::fflush(nullptr);
        std::_Exit(0);
      case HandOver::Unusable:
        if (!found.problem.empty()) std::fprintf(stderr, "%s\n", found.problem.c_str());
        return {};
      case HandOver::Free:
        break;
    }
    // A crashed instance's socket, or another file of this user's, goes; nothing else does.
    if (found.leftover) remove_leftover(options_.socket_path, *found.leftover);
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
    listener_->closed = true;
    remove_own_socket_file(*listener_);
    auto l = listener_;
    asio::post(l->strand, [l] {
      std::error_code ignored;
      l->acceptor.close(ignored);
      while (!l->open.empty()) drop(*l, l->open.front());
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
