/*
 * Holds the script that gives a page its calls and events. A call becomes a POST whose content
 * type tells JSON from raw bytes, and the answer's status decides between a result and a thrown
 * error. Events come back through the deliver function, which looks up the handlers that listen
 * registered under the event's name.
 */
#include "shell/bridge_script.hpp"

namespace quorvel::shell {

std::string_view bridge_script() {
  // Handlers of one event share a single native subscription: the first listen sends event.listen,
  // later ones await the same promise, and event.unlisten goes out when the last handler is
  // removed. A failed subscription is forgotten, so a later listen tries again. Delivery walks a
  // copy of the handler set, so handlers may add or remove others meanwhile, and one that throws
  // does not stop the rest.
  static constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.__QUORVEL__) return;
  const post = window.fetch.bind(window);
  const listeners = new Map();    // event name -> Set of handlers
  const subscribed = new Map();   // event name -> Promise of the native subscription

  async function invoke(command, args = {}) {
    const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await post('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': binary ? 'application/octet-stream' : 'application/json' },
      body: binary ? args : JSON.stringify(args === undefined ? {} : args),
    });
    const type = response.headers.get('Content-Type') || '';
    if (response.ok) {
      if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
      return JSON.parse(await response.text());
    }
    const text = await response.text();
    let message = text;
    try { message = JSON.parse(text); } catch (e) {}
    throw message;
  }

  async function listen(event, handler) {
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      listeners.set(event, handlers);
    }
    handlers.add(handler);
    if (!subscribed.has(event)) subscribed.set(event, invoke('event.listen', { event }));
    try {
      await subscribed.get(event);
    } catch (error) {
      subscribed.delete(event);
      handlers.delete(handler);
      throw error;
    }
    return () => unlisten(event, handler);
  }

  async function unlisten(event, handler) {
    const handlers = listeners.get(event);
    if (!handlers || !handlers.delete(handler) || handlers.size > 0) return;
    listeners.delete(event);
    subscribed.delete(event);
    await invoke('event.unlisten', { event });
  }

  function deliver(event, text) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload = text;
    try { payload = JSON.parse(text); } catch (e) {}
    for (const handler of [...handlers]) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  }

  Object.defineProperty(window, '__QUORVEL_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__QUORVEL__', {
    value: Object.freeze({ invoke, listen, unlisten }),
  });
})();
)js";
  // The view points at static storage and stays valid for the life of the program.
  return kScript;
}

}  // namespace quorvel::shell
