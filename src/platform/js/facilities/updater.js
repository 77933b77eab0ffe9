// Page interface of the updater facility: __SHELL__.updater. The application checks, downloads
// and installs updates itself and offers pages no updater calls, so the property is empty.
// Added only where the global page interface exists and takes new properties.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || !Object.isExtensible(shell) || 'updater' in shell) return;
  shell.updater = Object.freeze({});
})();
