// Mounts the page against a stand-in shell and drives it with bus events,
// folded into payloads the way the program's bridge folds them.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, expect } from 'vitest'
import App from '../src/App.vue'
import { createShell } from '../src/standin/shell.js'
import { PageState, engineEvent } from '../src/standin/bridge.js'

let mounted = []
// A render error or a Vue warning is a fault of the page even when the
// assertions still hold.
let problems = []
afterEach(() => {
  for (const w of mounted) w.unmount()
  mounted = []
  delete window.qor
  document.body.innerHTML = ''
  const seen = problems
  problems = []
  expect(seen).toEqual([])
})

export async function mountPage(handlers = {}) {
  const shell = createShell(handlers)
  window.qor = shell.qor
  const state = new PageState()
  const wrapper = mount(App, {
    attachTo: document.body,
    global: {
      config: {
        errorHandler: (err) => problems.push(String(err)),
        warnHandler: (msg) => problems.push(msg),
      },
    },
  })
  mounted.push(wrapper)
  await flushPromises()

  const page = {
    wrapper,
    shell,
    state,
    // One bus event, by type name, with its content; returns after the page
    // has redrawn.
    async publish(type, content = null) {
      if (state.fold(type, content)) shell.emit('event', state.payload())
      await flushPromises()
    },
    async engine(code, message = '', args = null) {
      await page.publish('PROCESSOR__OUT_EVENT', engineEvent(code, message, args))
    },
    async sequence(events) {
      for (const [type, content] of events) await page.publish(type, content)
    },
    // A raw payload, for what the bridge would never fold.
    async deliver(payload) {
      shell.emit('event', payload)
      await flushPromises()
    },
    text: () => wrapper.text(),
    find: (selector) => wrapper.find(selector),
    findAll: (selector) => wrapper.findAll(selector),
    textOf: (w) => w.text().replace(/\s+/g, ' '),
    calls: (name) => shell.calls.filter(([n]) => n === name).map(([, ...args]) => args),
    progress: () => Number(wrapper.find('[role="progressbar"]').attributes('aria-valuenow')),
    startupVisible() {
      const s = wrapper.find('.startup')
      return s.exists() && s.isVisible()
    },
  }
  return page
}

// The events of a registered, paired device whose engine loads, initialises
// and connects: together they grant every start-up step.
export const STARTUP = [
  ['MANAGER__READY'],
  ['MTLS__LOADED'],
  ['MTLS__PAIRED'],
  ['MTLS__RENEW_NOT_REQUIRED'],
  ['PROCESSOR__LOADING_SUCCESS'],
  ['PROCESSOR__INIT_SUCCESS'],
  ['PROCESSOR__OUT_EVENT', engineEvent('RES__VERSIONS')],
]

export async function startedPage(handlers) {
  const page = await mountPage(handlers)
  await page.sequence(STARTUP)
  return page
}
