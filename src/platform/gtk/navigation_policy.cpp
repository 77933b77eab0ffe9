#include "platform/gtk/navigation_policy.h"

#include <utility>

#include "platform/gtk/web_extension/frame_probe.h"

namespace qv::platform {

NavigationPolicy::NavigationPolicy(WebKitWebView* view, std::string label, std::function<BackendHost*()> host)
    : view_(view), label_(std::move(label)), host_(std::move(host)) {}

gboolean NavigationPolicy::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (!host_()) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (url.rfind("blob:", 0) == 0) return decide_blob_navigation(decision, url);
  return decide_navigation(decision, url);
}

// WebKitGTK does not tell which frame a navigation is for. The hook is asked for both kinds
// without acting; when the answers agree the navigation is decided at once, else the web
// process is asked whether a frame of the page names the address (frame_probe.h). A refusal
// is acted on (the address handed on, say) only for a top-level navigation.
gboolean NavigationPolicy::decide_navigation(WebKitPolicyDecision* decision, const std::string& url) {
  const std::string label = label_;
  BackendHost* host = host_();
  const bool as_main = host->on_navigation(label, NavigationRequest{url, true, false});
  const bool as_frame = host->on_navigation(label, NavigationRequest{url, false, false});
  auto act_on_refusal = [this, label, url] {
    if (BackendHost* h = host_()) h->on_navigation(label, NavigationRequest{url, true, true});
  };
  if (as_main && as_frame) return FALSE;  // WebKit's default: go ahead
  if (!as_main && !as_frame) {
    webkit_policy_decision_ignore(decision);
    probe_frame(url, [act_on_refusal](bool frame) {
      if (!frame) act_on_refusal();
    });
    return TRUE;
  }
  g_object_ref(decision);
  probe_frame(url, [decision, as_main, as_frame, act_on_refusal](bool frame) {
    const bool allow = frame ? as_frame : as_main;
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      if (!frame) act_on_refusal();
    }
    g_object_unref(decision);
  });
  return TRUE;
}

// A blob: address in the top frame is how a page saves what it made (<a download
// href="blob:...">); WebKit does not say, when it asks, whether the navigation would become a
// download, and a page's own blob shown in the window would be a page no filter admitted. So a
// top-level blob: navigation is saved as a download (with the name the page gave it, when it
// gave one) and never presented to the hook; a frame's goes to the hook like any frame's.
// Letting it start and judging its response instead would cancel the page's requests in flight.
gboolean NavigationPolicy::decide_blob_navigation(WebKitPolicyDecision* decision, const std::string& url) {
  g_object_ref(decision);
  const std::string label = label_;
  probe_frame(url, [this, decision, label, url](bool frame) {
    BackendHost* host = host_();
    if (!frame) {
      webkit_policy_decision_download(decision);
    } else if (host && host->on_navigation(label, NavigationRequest{url, false, true})) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    g_object_unref(decision);
  });
  return TRUE;
}

namespace {

struct FrameProbe {
  std::weak_ptr<bool> window_alive;
  std::function<void(bool)> done;
  GCancellable* cancel = nullptr;
  guint timeout = 0;
};

// How long an answer of the web process is waited for; without one the navigation counts as
// top-level, as it did before frames could be told apart.
constexpr guint FRAME_PROBE_WAIT_MS = 1500;

void on_frame_probe_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FrameProbe> probe(static_cast<FrameProbe*>(data));
  if (probe->timeout) g_source_remove(probe->timeout);
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  bool frame = false;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(frame_probe::FRAME_PROBE_REPLY_TYPE))) {
      gboolean value = FALSE;
      g_variant_get(params, "(b)", &value);
      frame = value != FALSE;
    }
    g_object_unref(reply);
  }
  g_object_unref(probe->cancel);
  if (!probe->window_alive.expired()) probe->done(frame);
}

}  // namespace

void NavigationPolicy::probe_frame(const std::string& url, std::function<void(bool frame)> done) {
  if (!g_utf8_validate(url.c_str(), static_cast<gssize>(url.size()), nullptr)) {
    done(false);
    return;
  }
  auto* probe = new FrameProbe;
  probe->window_alive = alive_;
  probe->done = std::move(done);
  probe->cancel = g_cancellable_new();
  probe->timeout = g_timeout_add(
      FRAME_PROBE_WAIT_MS,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<FrameProbe*>(data);
        p->timeout = 0;
        g_cancellable_cancel(p->cancel);
        return G_SOURCE_REMOVE;
      },
      probe);
  WebKitUserMessage* message = webkit_user_message_new(
      frame_probe::FRAME_PROBE_MESSAGE, g_variant_new(frame_probe::FRAME_PROBE_QUERY_TYPE, url.c_str()));
  webkit_web_view_send_message_to_page(view_, message, probe->cancel, on_frame_probe_reply, probe);
}

}  // namespace qv::platform
