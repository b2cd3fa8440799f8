// Injected by the shell before the page's own scripts run. The page uses
// nothing of the shell but this:
//   window.qor.call(method, ...args) -> Promise of the method's result
//   window.qor.on(name, handler)     -> function that removes the handler
//   window.qor.log(text)
// The shell answers calls and sends events through window.__qorShell.
(() => {
  'use strict';
  if (window.qor) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qor;
  const post = (message) => {
    if (!channel) throw new Error('the shell is not reachable');
    channel.postMessage(message);
  };
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  let listening = false;

  const shell = {
    resolve(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(new Error(String(value)));
    },
    emit(name, data) {
      for (const handler of [...(handlers.get(name) || [])]) {
        try {
          handler(data);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };

  const qor = {
    call(method, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post({ kind: 'call', id, method: String(method), args });
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    },
    on(name, handler) {
      if (typeof handler !== 'function') throw new TypeError('window.qor.on needs a function');
      const key = String(name);
      if (!handlers.has(key)) handlers.set(key, []);
      handlers.get(key).push(handler);
      // The page listens from its first handler on: the shell then sends
      // the state at once. Handlers registered in the same turn are in
      // place by then.
      if (!listening) {
        listening = true;
        setTimeout(() => post({ kind: 'ready' }), 0);
      }
      return () => {
        const list = handlers.get(key) || [];
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    },
    log(text) {
      post({ kind: 'log', text: String(text) });
    },
  };

  Object.defineProperty(window, '__qorShell', { value: Object.freeze(shell) });
  Object.defineProperty(window, 'qor', { value: Object.freeze(qor), enumerable: true });
})();
