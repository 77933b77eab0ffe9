// The web process's side of the frame probe (frame_probe.h). Every frame of every page is
// noted when its window object is set up; a probe looks, in each live frame of the page, for
// a frame element that names the target. The look runs in a script world of its own, where
// the page's scripts cannot change the DOM functions it calls.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "frame_probe.h"

namespace qv::frame_probe {
namespace {

// Does a frame element of this document name the address u, with another document still in it
// (its navigation there pending)? A frame that already shows u is not the one navigating there.
constexpr const char* FRAME_ELEMENT_SEARCH =
    "(function (u) {"
    "  var list = document.querySelectorAll('iframe, frame');"
    "  for (var i = 0; i < list.length; i++) {"
    "    var e = list[i];"
    "    var named = u === 'about:srcdoc' ? e.hasAttribute('srcdoc') : e.src === u;"
    "    if (!named) continue;"
    "    var shown = null;"
    "    try { shown = e.contentDocument && e.contentDocument.URL; } catch (x) {}"
    "    if (shown !== u) return true;"
    "  }"
    "  return false;"
    "})";

WebKitScriptWorld* probe_world = nullptr;

struct FrameRef {
  GWeakRef ref;
  explicit FrameRef(WebKitFrame* frame) { g_weak_ref_init(&ref, frame); }
  ~FrameRef() { g_weak_ref_clear(&ref); }
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;
};

// The frames seen, by page id; gone frames are dropped at the next note or probe.
std::map<guint64, std::vector<std::unique_ptr<FrameRef>>> frames_by_page;

// Each live frame of the page once (a strong reference each, for the caller to release).
std::vector<WebKitFrame*> live_frames(guint64 page_id) {
  std::vector<WebKitFrame*> out;
  auto it = frames_by_page.find(page_id);
  if (it == frames_by_page.end()) return out;
  auto& refs = it->second;
  for (auto r = refs.begin(); r != refs.end();) {
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&(*r)->ref));
    if (!frame) {
      r = refs.erase(r);
      continue;
    }
    out.push_back(frame);
    ++r;
  }
  if (refs.empty()) frames_by_page.erase(it);
  return out;
}

void note_frame(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const guint64 id = webkit_web_page_get_id(page);
  auto frames = live_frames(id);
  bool known = std::find(frames.begin(), frames.end(), frame) != frames.end();
  for (WebKitFrame* f : frames) g_object_unref(f);
  if (!known) frames_by_page[id].push_back(std::make_unique<FrameRef>(frame));
}

bool names_address(WebKitFrame* frame, const char* url) {
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, probe_world);
  if (!js) return false;
  bool found = false;
  JSCValue* search = jsc_context_evaluate(js, FRAME_ELEMENT_SEARCH, -1);
  if (search && jsc_value_is_function(search)) {
    JSCValue* result = jsc_value_function_call(search, G_TYPE_STRING, url, G_TYPE_NONE);
    if (result) {
      found = jsc_value_is_boolean(result) && jsc_value_to_boolean(result);
      g_object_unref(result);
    }
  }
  if (search) g_object_unref(search);
  jsc_context_clear_exception(js);
  g_object_unref(js);
  return found;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, FRAME_PROBE_MESSAGE) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  bool found = false;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(FRAME_PROBE_QUERY_TYPE))) {
    const char* url = nullptr;
    g_variant_get(params, "(&s)", &url);
    for (WebKitFrame* frame : live_frames(webkit_web_page_get_id(page))) {
      if (!found && url) found = names_address(frame, url);
      g_object_unref(frame);
    }
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(FRAME_PROBE_MESSAGE, g_variant_new(FRAME_PROBE_REPLY_TYPE, found)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

void install_frame_probe(WebKitWebExtension* extension) {
  probe_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(note_frame), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

}  // namespace qv::frame_probe
