// A stand-in for the `window.qor` object that the program's shell injects:
// bound methods answer from handlers given by the caller, page events are
// emitted by the caller, log lines are kept. Payloads go through JSON, as
// they do between the program and the page.

export function createShell(handlers = {}) {
  const listeners = new Map()
  const calls = []
  const logs = []
  const qor = {
    call(name, ...args) {
      calls.push([name, ...args])
      const handler = handlers[name]
      return Promise.resolve(handler ? handler(...args) : undefined)
    },
    on(name, handler) {
      if (!listeners.has(name)) listeners.set(name, [])
      listeners.get(name).push(handler)
    },
    log(text) {
      logs.push(text)
    },
  }
  function emit(name, payload) {
    const text = JSON.stringify(payload)
    for (const handler of listeners.get(name) ?? []) handler(text === undefined ? undefined : JSON.parse(text))
  }
  return { qor, calls, logs, emit, handlers, listeners }
}
