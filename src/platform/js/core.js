// The global page interface, window.__SHELL__: put into the main frame of every page at
// document start, before the page's own scripts.
//
// Page -> native: one message per command to the script-message handler "shell" (registered
// with reply):
//   {cmd: <key>, args: <the arguments as JSON text>, t: <channel token>}
//   {cmd: <key>, bytes: <base64 of the bytes>, t: <channel token>}   (ArrayBuffer, typed array)
// The channel token is left by the window shell's first main-frame script in
// window.__SHELL_CHANNEL__; it is taken here and removed before the page's scripts run, so
// that frames (which can reach the handler too) cannot send commands in the page's name.
// Native -> page, the reply value:
//   {json: <JSON text>}                                  resolves with the parsed value
//   {bytes: <base64>}                                    resolves with an ArrayBuffer
//   a rejected reply (error message)                     rejects with the plain text
//   undefined (the native side let the request go)       never settles
(function () {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;
  var token = window.__SHELL_CHANNEL__;
  delete window.__SHELL_CHANNEL__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.shell;
  if (!channel || typeof channel.postMessage !== 'function') return;
  // Bound now, so that page code replacing the handler object later cannot intercept commands.
  var post = channel.postMessage.bind(channel);

  var hasOwn = Object.prototype.hasOwnProperty;

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

  function toBase64(u8) {
    if (typeof u8.toBase64 === 'function') return u8.toBase64();
    var out = '';
    var i = 0;
    for (; i + 2 < u8.length; i += 3) {
      var n = (u8[i] << 16) | (u8[i + 1] << 8) | u8[i + 2];
      out += B64[n >> 18] + B64[(n >> 12) & 63] + B64[(n >> 6) & 63] + B64[n & 63];
    }
    if (i < u8.length) {
      var rest = u8.length - i;
      var m = (u8[i] << 16) | (rest > 1 ? u8[i + 1] << 8 : 0);
      out += B64[m >> 18] + B64[(m >> 12) & 63] + (rest > 1 ? B64[(m >> 6) & 63] : '=') + '=';
    }
    return out;
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text).buffer;
    var bin = atob(text);
    var u8 = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) u8[i] = bin.charCodeAt(i);
    return u8.buffer;
  }

  function encodeMessage(cmd, args) {
    if (args instanceof ArrayBuffer) {
      return { cmd: cmd, bytes: toBase64(new Uint8Array(args)), t: token };
    }
    if (ArrayBuffer.isView(args)) {
      return { cmd: cmd, bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)), t: token };
    }
    var text = JSON.stringify(args === undefined ? {} : args);
    return { cmd: cmd, args: text === undefined ? 'null' : text, t: token };
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var message;
      try {
        message = encodeMessage(String(cmd), args);
      } catch (e) {
        reject(errorText(e));
        return;
      }
      post(message).then(function (reply) {
        if (reply === undefined || reply === null) return;  // released unanswered
        if (hasOwn.call(reply, 'bytes')) {
          resolve(fromBase64(reply.bytes));
        } else {
          resolve(JSON.parse(reply.json));
        }
      }, function (err) {
        reject(errorText(err));
      });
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

  function runCallback(id, data) {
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

  // A primary-button press on an element marked data-drag-region (or inside one) moves the
  // window; a double press toggles maximize.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var target = e.target;
    if (!(target instanceof Element) || !target.closest('[data-drag-region]')) return;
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
