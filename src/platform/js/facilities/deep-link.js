// Page interface of the deep-link facility: __SHELL__.deepLink.onOpenUrl(handler) calls the
// handler with the array of opened URLs of every deep link, and resolves to a function that
// stops listening. Added only where the global page interface exists and takes new
// properties.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || !Object.isExtensible(shell) || 'deepLink' in shell) return;
  shell.deepLink = Object.freeze({
    onOpenUrl: function (handler) {
      return shell.event.listen('deep-link://new-url', function (e) { handler(e.payload); });
    }
  });
})();
