// Shared by the command-sender test's pages, served from the application's origin and from its
// www form (which the access policy refuses).
'use strict';
var APP = 'https://app.quorvane.com';
var WWW = 'https://www.app.quorvane.com';
var invoke = window.__SHELL__.core.invoke;

function report(value) {
  navigator.sendBeacon('/report', JSON.stringify(value));
}
function settle(p) {
  return p.then(function (v) { return {ok: v}; }, function (e) { return {error: String(e)}; });
}
function sleep(ms) {
  return new Promise(function (r) { setTimeout(r, ms); });
}
async function step(n) {
  for (;;) {
    var control = await (await fetch('/control', {cache: 'no-store'})).json();
    if ((control.step || 0) >= n) return;
    await sleep(100);
  }
}
var seq = 0;
// The three commands a refused page must not get through, and their answers. A notification
// that got through would be shown under its title, which names the case.
function tryAll(tag) {
  seq += 1;
  return Promise.all([
    settle(invoke('app_version')),
    settle(invoke('plugin:autostart|enable')),
    settle(invoke('plugin:notifications|notify', {options: {id: seq, title: tag + ' ' + seq}}))]);
}
// Commands sent while the document goes away: their answers arrive after it, so only what
// they did (a notification, the start-at-login entry) can tell.
function sendLeaving(send, where, type) {
  var title = 'leaving ' + where + ' ' + type + ' @' + location.host;
  send('plugin:notifications|notify', {options: {id: 900, title: title}}).catch(function () {});
  send('plugin:autostart|enable', {}).catch(function () {});
}
