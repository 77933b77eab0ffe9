#pragma once
// How a window's web view decides where its pages may go: each navigation is put to the host's
// navigation hook (BackendHost::on_navigation), and a blob: address in the top frame is saved
// as a download. One object per web view, owned with its window.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/backend.h"

namespace qv::platform {

class NavigationPolicy {
 public:
  // host: the backend's host when a navigation is decided (there is one whenever decide runs
  // past its first check).
  NavigationPolicy(WebKitWebView* view, std::string label, std::function<BackendHost*()> host);
  NavigationPolicy(const NavigationPolicy&) = delete;
  NavigationPolicy& operator=(const NavigationPolicy&) = delete;

  // The web view's "decide-policy" answer: TRUE when this object took the decision over.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

 private:
  gboolean decide_navigation(WebKitPolicyDecision* decision, const std::string& url);
  gboolean decide_blob_navigation(WebKitPolicyDecision* decision, const std::string& url);
  void probe_frame(const std::string& url, std::function<void(bool frame)> done);

  WebKitWebView* const view_;
  const std::string label_;
  const std::function<BackendHost*()> host_;
  // Answers that arrive after the window is gone are dropped: they hold this only weakly.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::platform
