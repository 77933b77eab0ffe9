// The main window's page script: run in the main frame at the start of every document, after
// the global page interface. On the web application's own pages (its host, its www form and
// the loopback hosts) it tells the page that it runs in the desktop shell, keeps links that
// would open a second window in this one, and shows the page's notifications natively.
// The build writes the web application's host into the host test below.
(function () {
  'use strict';

  var host = location.host;
  var loopback = /^(localhost|127\.0\.0\.1)(:[0-9]+)?$/;
  if (host !== '@APP_HOST@' && host !== 'www.@APP_HOST@' && !loopback.test(host)) return;

  var mac = String(navigator.platform).indexOf('Mac') !== -1;
  var platform = mac ? 'mac' : 'win';

  window.__QUORVANE_DESKTOP__ = true;
  window.__QUORVANE_PLATFORM__ = platform;
  window.__QUORVANE_FOLDER_UPLOADS__ = true;

  function apply() {
    var root = document.documentElement;
    root.dataset.desktop = '1';
    root.dataset.platform = platform;
    root.style.setProperty('--titlebar', mac ? '38px' : '0px');
  }
  if (document.documentElement) {
    apply();
  } else {
    document.addEventListener('DOMContentLoaded', apply);
  }

  // Links that ask for a second window open in this one; the navigation filter then decides
  // whether the address stays here or goes to the system browser.
  document.addEventListener('click', function (event) {
    var target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    var anchor = target.closest('a[target="_blank"]');
    if (!anchor || anchor.getAttribute('target') !== '_blank') return;
    var href = anchor.href;
    if (typeof href !== 'string' || href === '') return;
    if (href.indexOf('http:') !== 0 && href.indexOf('https:') !== 0) return;
    event.preventDefault();
    location.href = href;
  }, true);

  window.open = function (url) {
    if (url) location.href = String(url);
    return null;
  };

  // Notifications through the global page interface's command and plugin-listener calls.
  var shell = window.__SHELL__;
  var core = shell && shell.core;
  var api = core && typeof core.invoke === 'function' && typeof core.addPluginListener === 'function'
    ? core : null;
  var ignore = function () {};

  var notifSeq = 1;

  // A notification's link, resolved against the page, when it is a web address. A link often
  // carries what users wrote: a javascript: link would run in whatever page is loaded at the
  // click, and a data: page would pass for the application's own, so no other scheme is
  // followed.
  function webLink(href) {
    var url;
    try {
      url = new URL(String(href), location.href);
    } catch (e) {
      return null;
    }
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  }

  function startClickListener() {
    if (!api) return;
    api.addPluginListener('notifications', 'notificationClicked', function (event) {
      api.invoke('focus_main_window').catch(ignore);
      var data = event && event.data;
      var href = data && data.href;
      var link = href ? webLink(href) : null;
      if (link) location.href = link;
    }).then(function () {
      api.invoke('plugin:notifications|set_click_listener_active', { active: true }).catch(ignore);
    }, ignore);
  }
  if (document.readyState !== 'loading') {
    startClickListener();
  } else {
    document.addEventListener('DOMContentLoaded', startClickListener);
  }

  function requestPermission() {
    if (!api) return Promise.resolve('denied');
    return api.invoke('plugin:notifications|is_permission_granted').then(function (granted) {
      if (granted) return 'granted';
      return api.invoke('plugin:notifications|request_permission');
    }).catch(function () {
      return 'denied';
    });
  }

  function BridgedNotification(title, options) {
    if (!api) return;
    var data = options && options.data;
    var href = data && data.href;
    var payload = { id: notifSeq++, title: title };
    if (options && options.body !== undefined) payload.body = options.body;
    if (href) payload.extra = { href: String(href) };
    requestPermission().then(function (permission) {
      if (permission === 'granted') {
        api.invoke('plugin:notifications|notify', { options: payload }).catch(ignore);
      }
    });
  }

  BridgedNotification.permission = 'granted';
  BridgedNotification.requestPermission = requestPermission;
  window.Notification = BridgedNotification;
})();
