// The page's only way to the program: the `window.qor` object that the shell
// injects before the page's scripts run (a stand-in plays it in a plain
// browser). It is looked up at each use so that a stand-in installed after
// this module was loaded still counts.

function shell() {
  const q = typeof window !== 'undefined' ? window.qor : undefined
  return q && typeof q === 'object' ? q : undefined
}

// Calls a bound method; the answer, or the reason there is none, comes back
// as a promise.
export function call(name, ...args) {
  const q = shell()
  if (!q || typeof q.call !== 'function') {
    return Promise.reject(new Error(`no shell to call ${name}`))
  }
  try {
    return Promise.resolve(q.call(name, ...args))
  } catch (err) {
    return Promise.reject(err)
  }
}

// Calls a bound method whose answer the page does not wait for. A failed call
// still reaches the standard log, so that it is not lost silently.
export function send(name, ...args) {
  call(name, ...args).catch((err) => {
    log(`[UI][Page] ${name} failed : ${err?.message ?? err}`)
  })
}

// Receives a page event. The argument is the program's JSON value, taken as
// an object or as its text; a handler's failure is logged rather than thrown
// back into the shell's dispatch.
export function on(name, handler) {
  const q = shell()
  if (!q || typeof q.on !== 'function') {
    console.error(`no shell to receive page event ${name}`)
    return
  }
  q.on(name, (payload) => {
    try {
      handler(typeof payload === 'string' ? JSON.parse(payload) : payload)
    } catch (err) {
      log(`[UI][Page] page event ${name} failed : ${err?.message ?? err}`)
    }
  })
}

export function log(text) {
  const q = shell()
  if (q && typeof q.log === 'function') {
    try {
      q.log(text)
      return
    } catch {
      // Fall through to the console: a line is better shown there than lost.
    }
  }
  console.info(text)
}
