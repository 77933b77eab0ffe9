// Page interface of the dialog facility. The page's alert and confirm become the facility's
// message commands: alert sends its text and returns at once, confirm returns a promise of
// the answer. (A page that may not send dialog commands gets no dialog: alert shows nothing
// and the promise of confirm is rejected.) Where the global page interface takes new
// properties, __SHELL__.dialog offers the same two calls.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell) return;
  var invoke = shell.core.invoke;

  function text(message) {
    return message === undefined ? '' : String(message);
  }
  function message(value) {
    return invoke('plugin:dialog|message', { message: text(value) });
  }
  function confirm(value) {
    return invoke('plugin:dialog|confirm', { message: text(value) });
  }

  window.alert = function (value) {
    message(value).catch(function () {});
  };
  window.confirm = async function (value) {
    return confirm(value);
  };
  if (Object.isExtensible(shell) && !('dialog' in shell)) {
    shell.dialog = Object.freeze({ message: message, confirm: confirm });
  }
})();
