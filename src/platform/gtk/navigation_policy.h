#pragma once
// How a window's web view decides where its pages may go: each navigation is put to the host's
// navigation hook (BackendHost::on_navigation), and a blob: address is saved as a download. One
// object per web view, owned with its window.
//
// WebKitGTK does not say which frame a navigation is for, and nothing a page shows can tell it
// reliably (a frame element's attributes are the page's to write). So the hook is asked for
// both kinds of frame without acting:
// - both admit the address: the navigation goes ahead;
// - neither does: it is refused, and what goes with a refusal (the address handed to another
//   program, say) is done only when the user's own click or key started the navigation;
// - only one does (a frame's own document such as about:blank, which the top level may not
//   show): the navigation goes ahead and is judged again where the frame is known for certain:
//   by the document's response (which says whether it is the top level's), and, for a document
//   without one, at the top level's commit (the web view's load events are the top level's
//   alone), where a document the top-level answer refuses is replaced by the page before it.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/backend.h"

namespace qv::platform {

class NavigationPolicy {
 public:
  // host: the backend's host when a navigation is decided (none: WebKit decides alone).
  NavigationPolicy(WebKitWebView* view, std::string label, std::function<BackendHost*()> host);
  NavigationPolicy(const NavigationPolicy&) = delete;
  NavigationPolicy& operator=(const NavigationPolicy&) = delete;

  // The web view's "decide-policy" answer: TRUE when this object took the decision over.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  // The top level committed a document at uri. False: it is not one the top level may show;
  // the page before it is loaded again (and the document is not to be reported).
  bool top_level_committed(const char* uri);

 private:
  gboolean decide_response(BackendHost& host, WebKitResponsePolicyDecision* decision);

  WebKitWebView* const view_;
  const std::string label_;
  const std::function<BackendHost*()> host_;
  std::string last_admitted_;  // the top level's last committed document that it may show
};

}  // namespace qv::platform
