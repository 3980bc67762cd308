// The page bridge of the Quillet shell. Put into the top frame of pages served
// from quillet://app/ at document start, before any page script runs:
//
//   window.__QUILLET__ (frozen, read-only)
//     invoke(cmd, args = {})     -> Promise: the command's parsed JSON reply
//                                   (null for none); rejects with the plain
//                                   error text (a string, not an Error).
//     listen(event, handler)     -> Promise of an unsubscribe function; the
//                                   handler receives only the payload.
//     convertFileSrc(path)       -> "quillet-file://localhost/" +
//                                   encodeURIComponent(path)
//     revealItemInDir(path | [path]) -> Promise of null; rejects with a plain
//                                   text when no file manager showed it.
//     mediaUrl(path)             -> Promise of the loopback URL under which
//                                   the audio element plays a file that
//                                   prepare_audio_preview answered with.
//
// Calls and reveals go one at a time, as one JSON text each, through the
// "quillet" script-message handler; the native side answers every message
// with {"ok":true,"value":…} or {"ok":false,"error":"…"} in the order the
// messages were sent. Events come from the native side as calls of the
// non-enumerable __emit(name, payload) before the reply of the command that
// emitted them, most often many at once as __emitBatch(json_text). A large
// answer comes ahead of its message's answer as texts given to the
// non-enumerable __replyPiece(text), after the command's events; the answer
// itself is then {"pieces":N}, and the N pieces joined are the answer.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillet;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "__QUILLET__")) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let changes = 0;
  let pieces = [];

  const errorText = (e) => (e && typeof e.message === "string" ? e.message : String(e));

  function send(message) {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then(
      (answer) => {
        let a = JSON.parse(answer);
        if (typeof a.pieces === "number") a = JSON.parse(joinPieces(a.pieces));
        if (a.ok) return a.value;
        throw a.error;
      },
      (e) => {
        throw errorText(e);
      },
    );
  }

  function replyPiece(text) {
    pieces.push(String(text));
  }

  // The pieces of the answer in hand, parsed once by the caller.
  function joinPieces(count) {
    const parts = pieces;
    pieces = [];
    if (parts.length !== count) throw "the reply reached the page incomplete";
    return parts.join("");
  }

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return send({ cmd: String(cmd), bytes: true });
    return send({ cmd: String(cmd), args: args === undefined ? {} : args });
  }

  // Each event name has an array of listener entries that is replaced, never
  // changed, on listen and unsubscribe: an event runs the listeners that
  // stood when it began, without a copy per event.
  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen: the handler is not a function");
    const entry = { handler };
    listeners.set(name, [...(listeners.get(name) || []), entry]);
    changes++;
    return Promise.resolve(() => {
      const list = listeners.get(name);
      if (!list || !list.includes(entry)) return;
      const rest = list.filter((e) => e !== entry);
      if (rest.length) listeners.set(name, rest);
      else listeners.delete(name);
      changes++;
    });
  }

  // A throwing listener is reported and does not stop the others.
  function run(list, payload) {
    for (let i = 0; i < list.length; i++) {
      const handler = list[i].handler;
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  function emit(name, payload) {
    const list = listeners.get(name);
    if (list) run(list, payload);
  }

  // Events in bulk: the text of a JSON array of [name, payload] pairs. Most
  // batches are runs of one event name, so the listeners are looked up again
  // only when the name changes or a listener came or went.
  function emitBatch(text) {
    const events = JSON.parse(text);
    let name;
    let list;
    let seen = -1;
    for (let i = 0; i < events.length; i++) {
      const event = events[i];
      if (event[0] !== name || seen !== changes) {
        name = event[0];
        list = listeners.get(name);
        seen = changes;
      }
      if (list) run(list, event[1]);
    }
  }

  function convertFileSrc(path) {
    return "quillet-file://localhost/" + encodeURIComponent(String(path));
  }

  function revealItemInDir(path) {
    const paths = Array.isArray(path) ? path.map(String) : [String(path)];
    return send({ reveal: paths });
  }

  function mediaUrl(path) {
    return send({ media: String(path) });
  }

  const bridge = { invoke, listen, convertFileSrc, revealItemInDir, mediaUrl };
  Object.defineProperty(bridge, "__emit", { value: emit });
  Object.defineProperty(bridge, "__emitBatch", { value: emitBatch });
  Object.defineProperty(bridge, "__replyPiece", { value: replyPiece });
  Object.defineProperty(window, "__QUILLET__", {
    value: Object.freeze(bridge),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
