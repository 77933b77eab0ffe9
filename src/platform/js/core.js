// The global page interface, window.__SHELL__: put into the main frame of every page at
// document start, before the page's own scripts.
//
// Commands go through the transport that the window shell's web-process extension puts on the
// main frame's window before any script runs (frames get none):
//   window.__SHELL_CHANNEL__(key, payload, onReply, onError)
//     payload   the arguments as JSON text, or the bytes (an ArrayBuffer or a Uint8Array over
//               the bytes of a typed array or DataView)
//     onReply   a string (JSON text: resolves with the parsed value) or an ArrayBuffer (resolves
//               with it)
//     onError   the plain error text (rejects with it)
//   neither is called when the native side let the request go: the promise never settles.
// It is taken here and removed before the page's scripts run, together with
// window.__SHELL_DOCUMENT__, this document's generation (a decimal text no other document
// knows): every script that the native side runs for one document names it as the last
// argument of __callback, and a call for another document is ignored before anything else.
(function () {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;
  var send = window.__SHELL_CHANNEL__;
  var documentId = window.__SHELL_DOCUMENT__;
  delete window.__SHELL_CHANNEL__;
  delete window.__SHELL_DOCUMENT__;
  if (typeof send !== 'function') return;

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function encodePayload(args) {
    if (args instanceof ArrayBuffer) return args;
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    var text = JSON.stringify(args === undefined ? {} : args);
    return text === undefined ? 'null' : text;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      try {
        send(String(cmd), encodePayload(args), function (reply) {
          resolve(typeof reply === 'string' ? JSON.parse(reply) : reply);
        }, function (err) {
          reject(errorText(err));
        });
      } catch (e) {
        reject(errorText(e));
      }
    });
  }

  // Callbacks that native code calls through __callback(id, data).
  var callbacks = new Map();
  var nextCallbackId = 1;

  function transformCallback(fn, once) {
    if (typeof fn !== 'function') throw new TypeError('callback must be a function');
    var id = nextCallbackId++;
    callbacks.set(id, { fn: fn, once: once === true });
    return id;
  }

  // A script meant for the document this one replaced (queued before the switch) ends here,
  // before it touches anything the page's own scripts could have changed.
  function runCallback(id, data, forDocument) {
    if (forDocument !== undefined && forDocument !== documentId) return;
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }

  // event id -> callback id, so that unlisten also frees the callback.
  var listenerCallbacks = new Map();

  function unlisten(event, eventId) {
    var callbackId = listenerCallbacks.get(eventId);
    listenerCallbacks.delete(eventId);
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId }).then(function () {
      if (callbackId !== undefined) callbacks.delete(callbackId);
    });
  }

  // Resolves to a function that stops listening; its eventId property is the listener's id.
  function listen(event, handler) {
    var callbackId = transformCallback(handler);
    return invoke('plugin:event|listen', {
      event: event,
      target: { kind: 'Any' },
      handler: callbackId
    }).then(function (eventId) {
      listenerCallbacks.set(eventId, callbackId);
      var stop = function () { return unlisten(event, eventId); };
      Object.defineProperty(stop, 'eventId', { value: eventId });
      return Object.freeze(stop);
    }, function (err) {
      callbacks.delete(callbackId);
      throw err;
    });
  }

  function addPluginListener(plugin, event, cb) {
    var callbackId = transformCallback(cb);
    var prefix = 'plugin:' + plugin + '|';
    return invoke(prefix + 'register_listener', { event: event, handler: callbackId }).then(function () {
      return Object.freeze({
        unregister: function () {
          return invoke(prefix + 'remove_listener', { event: event, channelId: callbackId }).then(function () {
            callbacks.delete(callbackId);
          });
        }
      });
    }, function (err) {
      callbacks.delete(callbackId);
      throw err;
    });
  }

  // A primary-button press aimed at an element marked data-drag-region moves the window; a
  // double press toggles maximize. Only the marked element itself counts, not what lies inside
  // it: buttons, links and images in a drag area keep their own presses.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var target = e.target;
    if (!(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    if (e.detail === 2) {
      invoke('plugin:window|internal_toggle_maximize', {}).catch(function () {});
    } else if (e.detail === 1) {
      invoke('plugin:window|start_dragging', {}).catch(function () {});
    }
  });

  var shell = Object.freeze({
    core: Object.freeze({ invoke: invoke, addPluginListener: addPluginListener }),
    event: Object.freeze({ listen: listen, unlisten: unlisten }),
    transformCallback: transformCallback,
    __callback: runCallback
  });
  Object.defineProperty(window, '__SHELL__', {
    value: shell, enumerable: false, writable: false, configurable: false
  });
})();
