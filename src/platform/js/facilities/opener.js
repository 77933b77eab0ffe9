// Page interface of the opener facility. A click on a link that would open a new window
// (target "_blank", or Ctrl or Shift held) to a web, mail or telephone address hands the link
// to the desktop's default handler instead. The listener runs in the bubbling phase, so that
// a page (or an earlier handler) that takes the click itself is left alone. Where the global
// page interface takes new properties, __SHELL__.opener offers openUrl and revealItemInDir.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell) return;
  var invoke = shell.core.invoke;
  var PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];

  function openUrl(url, withProgram) {
    var args = { url: String(url) };
    if (withProgram !== undefined) args['with'] = withProgram;
    return invoke('plugin:opener|open_url', args);
  }

  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var start = e.target;
    if (!(start instanceof Element)) start = start && start.parentElement;
    var link = start ? start.closest('a[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    if (PROTOCOLS.indexOf(link.protocol) < 0) return;
    e.preventDefault();
    openUrl(link.href).catch(function () {});
  });

  if (Object.isExtensible(shell) && !('opener' in shell)) {
    shell.opener = Object.freeze({
      openUrl: openUrl,
      revealItemInDir: function (path) { return invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }); }
    });
  }
})();
