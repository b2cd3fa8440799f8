// The program, played in a plain browser for `npm run dev`: a stand-in shell
// whose bound methods answer as the program does and a scripted feed of the
// events a device sees from its first start to a professional card asking for
// its carrier code. `?scenario=registered` starts from a registered, paired
// device; `?then=settings` opens the settings instead of inserting the card at
// the end, `?then=none` does neither. From the browser console, `qorDev`
// inserts and removes the cards, drops the connection, makes the program wait
// to try something again, or publishes any event.

import { createShell } from './shell.js'
import { PageState, engineEvent, progress } from './bridge.js'

const CARRIER_CODE = '1234'
// The program's bridge sends at most one payload every 500 ms.
const PACE_MS = 500

export function installDevShell(params = new URLSearchParams(location.search)) {
  const scenario = params.get('scenario') ?? 'fresh'
  const then = params.get('then') ?? 'card'
  const state = new PageState()
  const cards = { cpx__detected: 'false', cpx__pin_logged: 'false', cv__detected: 'false' }
  const waiting = new Map()
  let queue = Promise.resolve()

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const waitFor = (method) => new Promise((resolve) => waiting.set(method, resolve))
  const answered = (method, value) => {
    const resolve = waiting.get(method)
    waiting.delete(method)
    resolve?.(value)
  }

  // Events are delivered one at a time, at the bridge's pace, in order.
  function publish(type, content = null) {
    queue = queue.then(async () => {
      if (state.fold(type, content)) {
        shell.emit('event', state.payload())
        await pause(PACE_MS)
      }
    })
    return queue
  }
  const engine = (code, message = '', args = null) => publish('PROCESSOR__OUT_EVENT', engineEvent(code, message, args))
  const cardState = () => engine('RES__SV_STATE', '', { ...cards, cpx__serial_number: '', cv__serial_number: '' })

  const shell = createShell({
    SendDeviceId(id) {
      publish('MTLS__REGISTER_REQ')
      answered('SendDeviceId', id)
    },
    SendPairingCode(code) {
      publish('MTLS__PAIRING_REQ')
      answered('SendPairingCode', code)
    },
    SendCarrierCode(code) {
      if (code === CARRIER_CODE) {
        cards.cpx__pin_logged = 'true'
        engine('OK__CARRIER_CODE_ISVALID').then(cardState)
      } else {
        engine('ERR__CARRIER_CODE_INVALID', 'invalid carrier code')
      }
    },
    CancelAskCarrierCode() {
      return cardState()
    },
    SetSettings(on) {
      state.minimize = on
    },
    GetMinimizeState() {
      return state.minimize
    },
    SetToClipboard(text) {
      return navigator.clipboard?.writeText(text).catch(() => {})
    },
  })
  shell.qor.log = (text) => console.info(text)
  window.qor = shell.qor

  async function register() {
    await publish('MTLS__NOT_AVAILABLE')
    for (;;) {
      const id = await waitFor('SendDeviceId')
      if (id.trim() !== '') break
      await publish('MTLS__REGISTER_RES_ERR', 'register: device id is empty')
      await publish('MTLS__NOT_AVAILABLE')
    }
    await publish('MTLS__REGISTERED')
    state.setExternal({ registered: true, id: crypto.randomUUID() })
    await publish('MTLS__LOADED')
    await publish('MTLS__NOT_PAIRED')
    await waitFor('SendPairingCode')
  }

  async function run() {
    await pause(300)
    state.setExternal({ ready: true })
    await publish('MANAGER__READY')
    if (scenario === 'registered') {
      state.setExternal({ registered: true, id: crypto.randomUUID() })
      await publish('MTLS__LOADED')
    } else {
      await register()
    }
    state.setExternal({ paired: true, paired_app_id: crypto.randomUUID(), paired_app_name: 'Cabinet Demo' })
    await publish('MTLS__PAIRED')
    await publish('MTLS__RENEW_NOT_REQUIRED')
    await publish('UPDATER__START', progress(1, 0))
    await publish('UPDATER__PROGRESS', progress(1, 1))
    state.setExternal({ up_to_date: true })
    await publish('UPDATER__END', progress(1, 1))
    await publish('PROCESSOR__LOADING_START')
    await publish('PROCESSOR__LOADING_SUCCESS')
    await publish('PROCESSOR__INIT_START')
    await publish('PROCESSOR__INIT_SUCCESS')
    shell.emit('versions', { fsv: '1.40.14', 'qor-driver-ui': '1.0.5' })
    await engine('RES__VERSIONS')
    state.setExternal({ connecting: true })
    await engine('OK__INITIALIZED')
    await engine('ERR__CONNECT', 'connection refused', { conn_next_try: '5' })
    await pause(5000)
    state.setExternal({ connected: true })
    await engine('OK__CONNECTED')
    await cardState()
    await pause(3000)
    if (then === 'card') await qorDev.insertCard()
    else if (then === 'settings') document.querySelector('.gear')?.click()
  }

  const qorDev = {
    publish,
    engine,
    insertCard() {
      cards.cpx__detected = 'true'
      cards.cpx__pin_logged = 'false'
      return cardState().then(() => engine('REQ__ASK_CARRIER_CODE'))
    },
    removeCard() {
      cards.cpx__detected = 'false'
      cards.cpx__pin_logged = 'false'
      return cardState()
    },
    insertVitale() {
      cards.cv__detected = 'true'
      return cardState()
    },
    // The program waits to try something again: "remote", "engine" or
    // "update"; seconds 0 ends the wait.
    retry(kind, seconds = 10, error = 'simulated failure') {
      const retry = { ...state.external.retry }
      if (seconds > 0) retry[kind] = { error, next_try: new Date(Date.now() + seconds * 1000).toISOString(), attempt: 1 }
      else delete retry[kind]
      state.setExternal({ retry })
      return publish('DEFAULT__EMPTY')
    },
    disconnect(seconds = 30) {
      state.setExternal({ connected: false, connecting: true })
      return engine('ERR__DICONNECTED', 'connection lost', { conn_next_try: String(seconds) })
    },
  }
  window.qorDev = qorDev
  run()
}
