// The page's side of the desktop shell, put into our own page before its scripts run.
// It offers window.vd: invoke(command, args) -> Promise of the JSON answer (rejects with
// the error text), listen(event, handler) -> Promise of a function that stops listening
// (the handler gets each event's payload), dialog.open(options), opener.openUrl(url),
// app.getName(), app.getVersion(). It also takes over link clicks meant for a new window and
// opens them in the desktop's default handler. No code is built from text here: the page's
// policy forbids it.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'vd')) {
    return;
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.vd;
  if (!port) {
    return;
  }
  const post = port.postMessage.bind(port);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  let nextId = 1;

  async function invoke(command, args) {
    const message = stringify({ cmd: String(command), args: args === undefined ? {} : args });
    let text;
    try {
      text = await post(message);
    } catch (error) {
      throw error && typeof error.message === 'string' ? error.message : String(error);
    }
    return parse(text);
  }

  async function unlisten(event, id) {
    if (!listeners.delete(id)) {
      return;
    }
    await invoke('plugin:event|unlisten', { event, eventId: id });
  }

  async function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    listeners.set(id, { event: name, handler });
    try {
      await invoke('plugin:event|listen', { event: name, handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return () => unlisten(name, id);
  }

  function deliver(name, payload) {
    let value;
    try {
      value = parse(payload);
    } catch (error) {
      return;
    }
    for (const entry of Array.from(listeners.values())) {
      if (entry.event === name) {
        try {
          entry.handler(value);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  const api = Object.freeze({
    invoke,
    listen,
    dialog: Object.freeze({ open: (options) => invoke('plugin:dialog|open', options || {}) }),
    opener: Object.freeze({ openUrl: (url) => invoke('plugin:opener|open_url', { url }) }),
    app: Object.freeze({
      getName: () => invoke('plugin:app|name', {}),
      getVersion: () => invoke('plugin:app|version', {}),
    }),
  });
  Object.defineProperty(window, 'vd', { value: api, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__vdDeliver', {
    value: deliver,
    enumerable: false,
    configurable: false,
    writable: false,
  });

  const OPENED_OUTSIDE = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) {
      return;
    }
    const base = document.querySelector('base[target]');
    const target = link.target || (base ? base.target : '');
    if (!(target === '_blank' || event.ctrlKey || event.shiftKey)) {
      return;
    }
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (error) {
      return;
    }
    if (!OPENED_OUTSIDE.includes(url.protocol)) {
      return;
    }
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
  });
})();
