// What a page of the step-by-step tests needs: report(value) posts a report (POST /report),
// settle(promise) gives {ok: value} or {error: text}, and step(n) waits until the test's control
// (GET /control) has reached step n and gives the control.
'use strict';
function report(value) {
  navigator.sendBeacon('/report', JSON.stringify(value));
}
function settle(p) {
  return p.then(function (v) { return {ok: v}; }, function (e) { return {error: String(e)}; });
}
async function step(n) {
  for (;;) {
    var control = await (await fetch('/control', {cache: 'no-store'})).json();
    if ((control.step || 0) >= n) return control;
    await new Promise(function (r) { setTimeout(r, 100); });
  }
}
