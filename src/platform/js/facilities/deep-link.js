// Page interface of the deep-link facility: one property of the global page interface, filled
// in with the facility's calls. Does nothing in a page without the global page interface.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell) return;
  shell.deepLink = shell.deepLink || {};
})();
