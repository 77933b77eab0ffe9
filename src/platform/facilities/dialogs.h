#pragma once
// The dialog facility: a modal folder picker attached to a window.
//
// The application registers make_dialog_plugin() (GtkFileChooserNative in folder mode); unit
// tests on the headless backend register make_scripted_dialog_plugin() with a ScriptedDialogs
// whose answers the test gives (cancel, a path, an error). Either way the service is found by
// kind:
//
//   auto dialogs = ctx.service<qv::platform::DialogService>();
//   FolderPickerAnswer a = dialogs->choose_folder({title, parent_view, start_folder});
//
// choose_folder blocks the calling thread until the user answers, so it runs on the blocking
// pool (start_blocking_job), never on the UI thread and never on a worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plugin.h"
#include "platform/app_context.h"
#include "support/result.h"

namespace qv::platform {

// The component name of the facility.
inline constexpr const char* DIALOG_COMPONENT = "dialog";

// Error of a chosen location that names no local path ({} = its URI).
inline constexpr const char* NOT_A_LOCAL_PATH = "the chosen location is not a local path: {}";

struct FolderPickerOptions {
  std::string title;
  // The native view the panel is modal to (native_window_view); none = no parent.
  void* parent = nullptr;
  // The folder the panel opens in; none = the toolkit's choice.
  std::optional<std::string> start_folder;
};

// Nothing: the user cancelled or no answer came. Otherwise the chosen local path, or an error
// text when the chosen location is not a local path.
using FolderPickerAnswer = std::optional<Result<std::string>>;

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Shows the panel on the UI thread and waits for its answer. Must not be called on the UI
  // thread (the panel's answer is delivered there).
  virtual FolderPickerAnswer choose_folder(const FolderPickerOptions& options) = 0;
};

// The facility with the real folder picker (GTK backend).
std::shared_ptr<Plugin> make_dialog_plugin();

// A folder picker whose answers a test scripts. choose_folder records the request and then
// waits until an answer is queued (answers queued earlier are used in order), or until
// close() is called, which makes every waiting and later request see "no answer".
class ScriptedDialogs : public DialogService {
 public:
  FolderPickerAnswer choose_folder(const FolderPickerOptions& options) override;

  void answer_cancel();
  void answer_path(std::string path);
  void answer_error(std::string text);
  void close();

  std::vector<FolderPickerOptions> requests() const;
  // Requests currently waiting for an answer.
  std::size_t waiting() const;

 private:
  void push(FolderPickerAnswer answer);
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<FolderPickerAnswer> answers_;
  std::vector<FolderPickerOptions> requests_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

// The facility serving the given scripted picker (headless backend).
std::shared_ptr<Plugin> make_scripted_dialog_plugin(std::shared_ptr<ScriptedDialogs> dialogs);

}  // namespace qv::platform
