// Shared by the document-ownership test's pages, served from the application's origin and from
// its www form (which the access policy refuses).
'use strict';
var APP = 'https://app.quorvane.com';
var WWW = 'https://www.app.quorvane.com';
var shell = window.__SHELL__;
window.addEventListener('error', function (e) { report({pageError: String(e.message), at: location.href}); });

function report(value) {
  navigator.sendBeacon('/report', JSON.stringify(value));
}
report({loaded: location.href, shell: !!window.__SHELL__});
// An argument of about `bytes` bytes of JSON that is slow to read: many small values.
function bulky(bytes) {
  var items = new Array(Math.floor(bytes / 2));
  for (var i = 0; i < items.length; i++) items[i] = 0;
  return {items: items};
}
// Callbacks 1 to 60 of this document, each reporting what reaches it: ids that a document before
// this one may have used for its own listeners.
function catchAll(tag) {
  for (var i = 1; i <= 60; i++) {
    var id = shell.transformCallback((function (n) {
      return function (data) { report({leak: tag, callback: n, data: data, at: location.href}); };
    })(i));
    if (id !== i) report({oddCallbackId: id, expected: i, at: location.href});
  }
}
