// "plugin:webview|…": the page view inside its window. Each window holds one page, labelled
// like its window.
#include "platform/app_core.h"
#include "platform/command_table.h"

namespace qv::platform {

using json = nlohmann::ordered_json;

namespace {

class WebviewPlugin final : public TablePlugin {
 public:
  WebviewPlugin() : TablePlugin("webview") {
    // [{label, windowLabel}, ...]
    add("get_all_webviews", [](CommandRequest& req) {
      json list = json::array();
      for (const auto& l : req.app.core().backend->window_labels())
        list.push_back(json{{"label", l}, {"windowLabel", l}});
      reply_to_page(req.reply, list);
    });
    // {label}: {x, y} of the page from the window's outer top-left corner (below the title
    // and menu bars), physical pixels like the window queries.
    add("webview_position", [](CommandRequest& req) {
      auto i = req.app.core().backend->window_info(read_window_label_arg(req));
      if (!i) return reply_to_page(req.reply, Error{i.error()});
      reply_to_page(req.reply, json{{"x", i->inner_x - i->outer_x}, {"y", i->inner_y - i->outer_y}});
    });
    // {label}: {width, height} of the page, physical pixels (the window's inner size).
    add("webview_size", [](CommandRequest& req) {
      auto i = req.app.core().backend->window_info(read_window_label_arg(req));
      if (!i) return reply_to_page(req.reply, Error{i.error()});
      reply_to_page(req.reply, json{{"width", i->inner_width}, {"height", i->inner_height}});
    });
    // {label}: opens or closes the page's inspector in a build with the developer tools; other
    // builds answer and open nothing.
    add("internal_toggle_devtools", [](CommandRequest& req) {
      auto r = req.app.core().backend->toggle_devtools(read_window_label_arg(req));
      if (!r) return reply_to_page(req.reply, Error{r.error()});
      reply_to_page(req.reply, json(nullptr));
    });
  }
};

}  // namespace

std::shared_ptr<Plugin> make_webview_plugin() { return std::make_shared<WebviewPlugin>(); }

}  // namespace qv::platform
