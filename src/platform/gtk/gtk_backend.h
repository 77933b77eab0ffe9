#pragma once
// The real window shell: GTK 3 windows, each holding one WebKitGTK 4.1 web view.
//
// Pages get their scripts as user scripts of the main frame at document start, talk to native
// code through the page channel (page_channel.h and its web-process extension in
// web_extension/), and are evaluated into with webkit_web_view_evaluate_javascript. The GTK main loop runs on the thread that calls
// run_loop(), which must be the thread that created the backend (the process's main thread).
#include <memory>

#include "platform/backend.h"

namespace qv::platform {

std::shared_ptr<Backend> make_gtk_backend();

}  // namespace qv::platform
