// Page interface of the start-at-login facility: one property of the global page interface, filled
// in with the facility's calls. Does nothing in a page without the global page interface.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell) return;
  shell.autostart = shell.autostart || {};
})();
