/*
 * Provides the folder picker in two forms: a GTK native chooser bound to the application core, and
 * a scripted picker whose answers are queued by a caller. The GTK choose_folder posts the panel's
 * creation to the backend and then blocks on a future, which the response handler fulfils. Once
 * the panel is shown, that handler owns the heap PickerCall. Each plugin registers its service in
 * init. The GTK plugin first attaches the core so its service can reach the backend. Scripted
 * requests are recorded and answered from one queue under one mutex, and close() releases every
 * waiter.
 */
#include "platform/facilities/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <utility>

#include "support/text.h"

namespace qv::platform {

namespace {

// The facility: registers its picker as the DialogService. It has no page commands of its
// own here (the pages are given none).
class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<DialogService> service) : service_(std::move(service)) {}
  std::string name() const override { return DIALOG_COMPONENT; }
  Result<void> init(const AppContext& ctx) override {
    ctx.manage<DialogService>(service_);
    return {};
  }

 protected:
  std::shared_ptr<DialogService> service_;
};

// One open panel: the answer travels back to the waiting thread through the promise.
struct PickerCall {
  std::promise<FolderPickerAnswer> answer;
};

// A response other than accept, or an accept with no file, leaves the answer empty, meaning
// cancel. The handler fulfils the promise, frees the call and drops the dialog's creation
// reference, so it is the call's only owner once connected.
void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<PickerCall*>(data);
  FolderPickerAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // A chosen location without a local path, where g_file_get_path gives null, becomes an error
      // naming its URI instead.
      if (char* path = g_file_get_path(file)) {
        answer = Result<std::string>(std::string(path));
        g_free(path);
      } else {
        char* uri = g_file_get_uri(file);
        answer = Result<std::string>(make_error(format_text(NOT_A_LOCAL_PATH, {uri ? uri : ""})));
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  call->answer.set_value(std::move(answer));
  delete call;
  g_object_unref(dialog);
}

// GtkFileChooserNative in folder mode, modal to the parent window when one is given.
class GtkDialogService : public DialogService {
 public:
  // Must run before choose_folder: until then core_ is empty and choose_folder returns no answer.
  void attach(const AppContext& ctx) { core_ = ctx.core_ptr(); }

  FolderPickerAnswer choose_folder(const FolderPickerOptions& options) override {
    auto core = core_.lock();
    // With the core gone there is no loop to show the panel on, so the answer is nothing.
    if (!core) return std::nullopt;
    const AppContext ctx(core);
    auto* call = new PickerCall;
    auto answer = call->answer.get_future();
    // options is captured by copy, so the posted lambda does not rely on the caller's reference.
    Result<void> shown = with_backend<void>(ctx, [call, options](Backend&) -> Result<void> {
      GtkWindow* parent = options.parent ? GTK_WINDOW(options.parent) : nullptr;
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      if (options.start_folder) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                            options.start_folder->c_str());
      }
      g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), call);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      return {};
    });
    if (!shown.ok()) {
      // The posted call never ran (the loop is gone), so nothing else owns the call.
      delete call;
      return std::nullopt;
    }
    // A broken promise surfaces as future_error and is reported as no answer.
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

 private:
  // Weak: the service lives inside the application core it refers to.
  std::weak_ptr<detail::AppCore> core_;
};

class GtkDialogPlugin : public DialogPlugin {
 public:
  GtkDialogPlugin() : DialogPlugin(std::make_shared<GtkDialogService>()) {}
  Result<void> init(const AppContext& ctx) override {
    // The constructor always stores a GtkDialogService, so the cast holds; attaching before
    // registration lets the first choose_folder find the core.
    std::static_pointer_cast<GtkDialogService>(service_)->attach(ctx);
    return DialogPlugin::init(ctx);
  }
};

}  // namespace

std::shared_ptr<Plugin> make_dialog_plugin() { return std::make_shared<GtkDialogPlugin>(); }

std::shared_ptr<Plugin> make_scripted_dialog_plugin(std::shared_ptr<ScriptedDialogs> dialogs) {
  return std::make_shared<DialogPlugin>(std::move(dialogs));
}

// ---- scripted picker ----

FolderPickerAnswer ScriptedDialogs::choose_folder(const FolderPickerOptions& options) {
  // The request is recorded and counted before the wait, so requests() and waiting() show it while
  // it blocks.
  std::unique_lock lock(m_);
  requests_.push_back(options);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || !answers_.empty(); });
  --waiting_;
  // Queued answers are served before close takes effect: with two queued and close called, the
  // first two callers get them and the third gets nothing.
  if (answers_.empty()) return std::nullopt;
  FolderPickerAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void ScriptedDialogs::push(FolderPickerAnswer answer) {
  std::lock_guard lock(m_);
  answers_.push_back(std::move(answer));
  cv_.notify_all();
}

// A cancel is queued as an empty optional, the same value a user's cancel produces.
void ScriptedDialogs::answer_cancel() { push(std::nullopt); }
void ScriptedDialogs::answer_path(std::string path) {
  push(Result<std::string>(std::move(path)));
}
void ScriptedDialogs::answer_error(std::string text) {
  push(Result<std::string>(make_error(std::move(text))));
}

void ScriptedDialogs::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  cv_.notify_all();
}

std::vector<FolderPickerOptions> ScriptedDialogs::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::size_t ScriptedDialogs::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

}  // namespace qv::platform
