// The real folder picker on the GTK backend under a virtual display: the panel the folder
// commands open is a folder chooser with their title, modal to the main window, opening in
// the start folder; the chosen folder comes back to the waiting thread. (One application per
// process on this backend, so the cancel answer is left to the headless tests.) The toolkit
// writes its settings, recent files and cache into the program's own home (temp_home.h).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "folder_watch/commands.h"
#include "platform/app.h"
#include "platform/facilities/dialogs.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/testing/admit_all.h"
#include "../platform/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pf = qv::platform;
namespace fw = qv::folder_watch;

// Xvfb on a display it picks itself; ended by its pid.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                          "-nolisten", "tcp", nullptr};
    if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    ::close(fds[1]);
    char buf[16] = {};
    const ssize_t n = pid_ > 0 ? ::read(fds[0], buf, sizeof buf - 1) : -1;
    ::close(fds[0]);
    if (n > 0) display_ = ":" + std::string(buf, static_cast<std::size_t>(n) - (buf[n - 1] == '\n'));
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What the panel looked like when it was found, and how the test answered it.
struct Seen {
  std::string title;
  bool modal = false;
  bool parented_to_main = false;
  std::string current_folder;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
};

GtkWindow* find_panel(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (GTK_IS_FILE_CHOOSER(w) && t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

struct PickerRun {
  fs::path start, chosen;
  GtkWindow* main_window = nullptr;
  std::optional<Seen> seen;
  pf::FolderPickerAnswer answer;
  bool answered = false;
  int polls = 0;
};

// Polls the UI for the panel, notes what it shows, then answers it.
gboolean answer_panel(gpointer data) {
  auto* run = static_cast<PickerRun*>(data);
  GtkWindow* panel = find_panel(std::string(fw::PICKER_TITLE));
  if (!panel) return G_SOURCE_CONTINUE;
  // The folder listing loads asynchronously; wait until it shows the start folder.
  char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(panel));
  std::string folder = current ? current : "";
  g_free(current);
  // Give up waiting for the listing after about five seconds and answer anyway.
  const bool late = ++run->polls > 100;
  if (!run->seen) {
    if (folder.empty() && !late) return G_SOURCE_CONTINUE;
    Seen s;
    s.title = gtk_window_get_title(panel);
    s.modal = gtk_window_get_modal(panel);
    s.parented_to_main = gtk_window_get_transient_for(panel) == run->main_window;
    s.current_folder = folder;
    s.action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel));
    run->seen = s;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), run->chosen.c_str());
    return G_SOURCE_CONTINUE;
  }
  if (folder != run->chosen.string() && !late) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

// Builds the application on the GTK backend, opens the main window, asks the picker from a
// plain thread (as the blocking pool does) and ends the loop when the answer is in.
void run_picker(PickerRun& run) {
  pf::AppBuilder builder;
  builder.register_plugin(pf::make_dialog_plugin());
  builder.set_admission(pf::testing::admit_all());
  std::thread asker;
  builder.set_setup_hook([&](pf::AppContext ctx) -> qv::Result<void> {
    pf::WindowSettings ws;
    ws.title = "main";
    auto main = pf::create_window_with_page(ctx, "main", "about:blank", ws, {});
    if (!main.ok()) return qv::make_error(main.error());
    auto view = pf::native_window_view(*main);
    if (view.ok()) run.main_window = GTK_WINDOW(*view);
    g_timeout_add(50, answer_panel, &run);
    asker = std::thread([&run, ctx, parent = view.ok() ? *view : nullptr] {
      pf::FolderPickerOptions options{std::string(fw::PICKER_TITLE), parent, run.start.string()};
      run.answer = ctx.service<pf::DialogService>()->choose_folder(options);
      run.answered = true;
      pf::exit_app(ctx, 0);
    });
    return {};
  });
  pf::AppSettings settings;
  settings.bundle_identifier = "test.quorvane.picker";
  settings.product_name = "Quorvane";
  settings.version = "1.0.0";
  auto app = pf::build_app(pf::make_gtk_backend(), std::move(builder), settings);
  ASSERT_TRUE(app.ok()) << app.error();
  pf::run_event_loop(std::move(*app), nullptr);
  asker.join();
}

TEST(FolderPicker, RealPanelChoosesAFolder) {
  VirtualDisplay xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  // No settings daemon and no session bus: a bus started for this display would close with
  // it and end the test process.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  const fs::path root = fs::path(::testing::TempDir()) / ("qv_picker_" + std::to_string(::getpid()));
  fs::create_directories(root / "Downloads");
  fs::create_directories(root / "Pictures");

  PickerRun run;
  run.start = fs::canonical(root / "Downloads");
  run.chosen = fs::canonical(root / "Pictures");
  run_picker(run);
  ASSERT_TRUE(run.answered);
  ASSERT_TRUE(run.seen);
  EXPECT_EQ(run.seen->title, "Choose a folder to upload from");
  EXPECT_EQ(run.seen->action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(run.seen->modal);
  EXPECT_TRUE(run.seen->parented_to_main);
  EXPECT_EQ(run.seen->current_folder, run.start.string());
  ASSERT_TRUE(run.answer);
  ASSERT_TRUE(run.answer->ok()) << run.answer->error();
  EXPECT_EQ(run.answer->value(), run.chosen.string());

  fs::remove_all(root);
}

}  // namespace
