// Page interface of the window-state facility: __SHELL__.windowState. The facility saves and
// restores the windows' geometry by itself and offers pages no calls, so the property is
// empty. Added only where the global page interface exists and takes new properties.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || !Object.isExtensible(shell) || 'windowState' in shell) return;
  shell.windowState = Object.freeze({});
})();
