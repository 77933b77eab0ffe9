#include "platform/gtk/navigation_policy.h"

#include <utility>

#include "platform/gtk/downloads.h"

namespace qv::platform {

NavigationPolicy::NavigationPolicy(WebKitWebView* view, std::string label, std::function<BackendHost*()> host)
    : view_(view), label_(std::move(label)), host_(std::move(host)) {}

gboolean NavigationPolicy::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  BackendHost* host = host_();
  if (!host) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(*host, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  const bool by_user = webkit_navigation_action_is_user_gesture(action);
  if (by_user) Downloads::of_process().note_user_gesture(view_, url);

  // A blob: address is how a page saves what it made (<a download href="blob:...">). WebKit does
  // not say, when it asks, whether the navigation would become a download, and a page's own blob
  // shown in the window would be a page no filter admitted; so it is saved (with the name the
  // page gave it, when it gave one), within the downloads' own limits, and never presented to
  // the hook. Letting it start and judging its response instead would cancel the page's
  // requests in flight.
  if (url.rfind("blob:", 0) == 0) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }

  // A new window's navigation is a top level's; the hook's answer for a frame does not apply.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool as_main = host->on_navigation(label_, NavigationRequest{url, true, false});
  const bool as_frame = new_window ? as_main : host->on_navigation(label_, NavigationRequest{url, false, false});
  if (as_main || as_frame) return FALSE;  // WebKit's default: go ahead
  webkit_policy_decision_ignore(decision);
  if (by_user) host->on_navigation(label_, NavigationRequest{url, true, true});
  return TRUE;
}

// A document's response says for certain whether it is the top level's: one that went ahead on
// the other kind's answer is judged here by its own.
gboolean NavigationPolicy::decide_response(BackendHost& host, WebKitResponsePolicyDecision* decision) {
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  const bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(decision);
  if (host.on_navigation(label_, NavigationRequest{uri ? uri : "", main_frame, false})) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

bool NavigationPolicy::top_level_committed(const char* uri) {
  const std::string url = uri ? uri : "";
  BackendHost* host = host_();
  if (!host || host->on_navigation(label_, NavigationRequest{url, true, false})) {
    last_admitted_ = url;
    return true;
  }
  if (!last_admitted_.empty()) webkit_web_view_load_uri(view_, last_admitted_.c_str());
  return false;
}

}  // namespace qv::platform
