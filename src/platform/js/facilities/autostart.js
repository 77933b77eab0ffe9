// Page interface of the start-at-login facility: __SHELL__.autostart with its three calls,
// each a promise of the command's answer. Added only where the global page interface exists
// and takes new properties.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || !Object.isExtensible(shell) || 'autostart' in shell) return;
  var invoke = shell.core.invoke;
  shell.autostart = Object.freeze({
    enable: function () { return invoke('plugin:autostart|enable', {}); },
    disable: function () { return invoke('plugin:autostart|disable', {}); },
    isEnabled: function () { return invoke('plugin:autostart|is_enabled', {}); }
  });
})();
