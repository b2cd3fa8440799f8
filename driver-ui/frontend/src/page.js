// The page's reaction to what the program sends, as one pure step: the page
// state and a payload in, the next page state out. The views only draw the
// state this module returns, so every rule of the page (which view shows,
// which start-up step is granted, which card values hold, which failure is
// told to the person) is tested here on payloads the program itself wrote.
//
// The program sends state, not history: a page that loads late, or that is
// sent only the latest of several states, must still end where the device
// is. So beyond the transitions it sees, the page completes its start-up
// steps from what the state proves (the shared flags and the last state of
// each module), and a device that says it is ready always reaches the home
// view.

import { Code as C, EventType as T } from './constants.js'
import { managerModule, mtlsModule, processorModule } from './modules.js'

const MODULES = { manager: managerModule, mtls: mtlsModule, processor: processorModule }

// The card arguments the home view shows; each keeps its last known value
// until an engine event says otherwise.
export const CARD_ARGS = ['cpx__detected', 'cpx__pin_logged', 'cv__detected']

const PME_ERR_EVENTS = [T.PROCESSOR__INIT_ERROR, T.PROCESSOR__LOADING_ERROR]
const PE_ERR_EVENTS = [C.ERR__CONFIG_INIT, C.ERR__CLIENT_INIT, C.ERR__SVCARDS_INIT, C.ERR__MTLS_INIT]
const RETRY_KINDS = ['remote', 'engine', 'update']

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
const text = (v) => (typeof v === 'string' ? v : '')

function moduleState(def) {
  return { values: def.subStates.map((s) => s.initial), granted: def.subStates.map(() => 0) }
}

export function initialPageState() {
  return {
    modules: {},
    externalState: {},
    minimizeState: false,
    versions: {},
    // What each module view was last given, to file only changes.
    inputs: { me: 0, mtls: 0, pe: 0, code: 0 },
    progress: { manager: moduleState(managerModule), mtls: moduleState(mtlsModule), processor: moduleState(processorModule) },
    cards: Object.fromEntries(CARD_ARGS.map((k) => [k, null])),
    // The engine's own connection failure: its message and when its next
    // attempt comes (milliseconds since the epoch), and the engine event it
    // came from, so that the same event sent again keeps the same deadline.
    connect: { message: '', deadline: null, source: null },
    // What the program tries again by itself: {error, deadline, attempt}.
    retries: { remote: null, engine: null, update: null },
    modulesMessage: '',
    previousModuleMessage: '',
    askingCC: 0,
    settings: false,
    showRegister: false,
    showPair: false,
  }
}

// ---------------------------------------------------------------------------
// Start-up steps

function grant(def, m) {
  def.subStates.forEach((_, i) => {
    if (m.granted[i] === 0 && def.grants(i, m.values[i])) m.granted[i] = def.progressValue
  })
}

function file(def, m, input, value) {
  const index = def.file(input, value)
  if (index >= 0) m.values[index] = value
  grant(def, m)
}

// Sets a sub-state the state proves done, unless it already shows that, and
// grants its step.
function prove(def, m, index, value) {
  if (!def.grants(index, m.values[index])) m.values[index] = value
  if (m.granted[index] === 0) m.granted[index] = def.progressValue
}

// What the shared flags prove of the start-up steps. The manager sets
// "ready" before it announces itself; "registered" once an identity is
// loaded; "paired" once the service knows the application; "connected"
// once the engine was loaded, initialised and connected. A connected,
// paired device has a working certificate, whatever its last renewal said:
// that step is granted, its pill keeps telling the truth.
function completeFromState(s) {
  const e = s.externalState
  const { manager, mtls, processor } = s.progress
  if (e.ready === true) prove(managerModule, manager, 0, T.MANAGER__READY)
  if (e.registered === true) {
    prove(mtlsModule, mtls, 0, T.MTLS__REGISTERED)
    prove(mtlsModule, mtls, 1, T.MTLS__LOADED)
  }
  if (e.paired === true) prove(mtlsModule, mtls, 2, T.MTLS__PAIRED)
  // An engine that initialised was loaded first.
  if (processorModule.lists.success.has(processor.values[1])) prove(processorModule, processor, 0, T.PROCESSOR__LOADING_SUCCESS)
  if (e.connected === true) {
    prove(processorModule, processor, 0, T.PROCESSOR__LOADING_SUCCESS)
    prove(processorModule, processor, 1, T.PROCESSOR__INIT_SUCCESS)
    prove(processorModule, processor, 2, C.OK__CONNECTED)
    if (e.registered === true && e.paired === true && mtls.granted[3] === 0) mtls.granted[3] = mtlsModule.progressValue
  }
}

export function moduleProgress(m) {
  return m.granted.reduce((sum, p) => sum + p, 0)
}

// Added in this order, in double precision: the eight steps make exactly 100.
export function totalProgress(s) {
  return moduleProgress(s.progress.manager) + moduleProgress(s.progress.mtls) + moduleProgress(s.progress.processor)
}

export function reachedHome(s) {
  return totalProgress(s) >= 100
}

// ---------------------------------------------------------------------------
// Reading the payload

// "next_try" is RFC 3339; a time the page cannot read leaves the retry
// without a countdown rather than inventing one.
function readRetry(r) {
  if (!isObject(r)) return null
  const at = typeof r.next_try === 'string' ? Date.parse(r.next_try) : Number.NaN
  return {
    error: text(r.error),
    deadline: Number.isFinite(at) ? at : null,
    attempt: num(r.attempt),
  }
}

// "conn_next_try" is read as the integer at its start.
function nextTrySeconds(args) {
  const value = isObject(args) ? args.conn_next_try : undefined
  if (typeof value !== 'string' || value === '') return null
  const seconds = Number.parseInt(value, 10)
  return Number.isNaN(seconds) ? null : seconds
}

function modulesMessage(s, engineEvent) {
  const identityText = text(s.modules.Mtlse?.Content)
  if (identityText !== '') {
    s.previousModuleMessage = identityText
    return identityText
  }
  if (PE_ERR_EVENTS.includes(s.inputs.code)) {
    s.previousModuleMessage = text(engineEvent.Message)
    return s.previousModuleMessage
  }
  if (PME_ERR_EVENTS.includes(s.inputs.pe)) return s.previousModuleMessage
  return ''
}

export function engineEventOf(s) {
  const c = s.modules.Pe?.Content
  return isObject(c) ? c : {}
}

// One "event" payload. `now` is the time it arrived (milliseconds since the
// epoch), from which relative delays become deadlines.
export function reactToEvent(state, payload, now) {
  const s = structuredClone(state)
  const p = isObject(payload) ? payload : {}
  if (isObject(p.ExternalState)) s.externalState = p.ExternalState
  if (typeof p.minimizeState === 'boolean') s.minimizeState = p.minimizeState
  const previousPe = JSON.stringify(s.modules.Pe ?? null)
  if (isObject(p.Modules)) {
    for (const [key, value] of Object.entries(p.Modules)) s.modules[key] = structuredClone(value)
  }
  const peChanged = JSON.stringify(s.modules.Pe ?? null) !== previousPe

  // The module views file each change of their inputs, the engine's state
  // before its code.
  const inputs = {
    me: num(s.modules.Me?.State),
    mtls: num(s.modules.Mtlse?.State),
    pe: num(s.modules.Pe?.State),
    code: num(s.modules.Pe?.ProcessorState),
  }
  const { manager, mtls, processor } = s.progress
  if (inputs.me !== s.inputs.me) file(MODULES.manager, manager, 0, inputs.me)
  if (inputs.mtls !== s.inputs.mtls) file(MODULES.mtls, mtls, 0, inputs.mtls)
  if (inputs.pe !== s.inputs.pe) file(MODULES.processor, processor, 0, inputs.pe)
  if (inputs.code !== s.inputs.code) file(MODULES.processor, processor, 1, inputs.code)
  s.inputs = inputs
  completeFromState(s)

  const retry = isObject(s.externalState.retry) ? s.externalState.retry : {}
  for (const kind of RETRY_KINDS) s.retries[kind] = readRetry(retry[kind])

  const engineEvent = engineEventOf(s)
  // A new engine means card values no longer known; otherwise each value
  // holds until an engine event carries it again.
  if (inputs.pe === T.PROCESSOR__LOADING_START) for (const k of CARD_ARGS) s.cards[k] = null
  if (isObject(engineEvent.Args)) {
    for (const k of CARD_ARGS) if (typeof engineEvent.Args[k] === 'string') s.cards[k] = engineEvent.Args[k]
  }

  s.modulesMessage = modulesMessage(s, engineEvent)

  // A refused registration or pairing brings its form back, with the
  // refusal beside it; the flags say whether the device still needs it.
  const registered = s.externalState.registered === true
  const paired = s.externalState.paired === true
  if (inputs.mtls === T.MTLS__NOT_AVAILABLE || (inputs.mtls === T.MTLS__REGISTER_RES_ERR && !registered)) {
    s.showRegister = true
    s.showPair = false
    return s
  }
  s.showRegister = false
  if (inputs.mtls === T.MTLS__NOT_PAIRED || (inputs.mtls === T.MTLS__PAIRING_RES_ERR && registered && !paired)) {
    s.showPair = true
    return s
  }
  s.showPair = false

  if (inputs.pe === T.PROCESSOR__CONNECTION_STARTED || inputs.pe === T.PROCESSOR__ALREADY_CONNECTED) {
    s.connect.message = ''
  }
  if (inputs.code === C.OK__CONNECTED) {
    s.connect = { message: '', deadline: null, source: null }
  } else if (inputs.code === C.ERR__CONNECT || inputs.code === C.ERR__DICONNECTED) {
    s.connect.message = text(engineEvent.Message)
    // The same engine event sent again (another module changed) is the same
    // attempt: its countdown goes on. A new one starts it again.
    if (peChanged || s.connect.source === null) {
      const seconds = nextTrySeconds(engineEvent.Args)
      s.connect.deadline = seconds !== null && seconds > 0 ? now + seconds * 1000 : null
      s.connect.source = JSON.stringify(s.modules.Pe)
    }
  }

  s.settings = false
  s.askingCC = inputs.code === C.REQ__ASK_CARRIER_CODE ? 1 : inputs.code === C.ERR__CARRIER_CODE_INVALID ? 2 : 0
  return s
}

export function reactToVersions(state, payload) {
  return { ...state, versions: isObject(payload) ? payload : {} }
}

export function toggleSettings(state) {
  return { ...state, settings: !state.settings }
}

export function closeSettings(state) {
  return { ...state, settings: false }
}

// What shows below the header. An identity form stands alone: under the
// start-up screen or the home view it would be pushed out of the window.
export function viewOf(s) {
  if (s.showRegister) return 'register'
  if (s.showPair) return 'pair'
  if (!reachedHome(s)) return 'startup'
  if (s.settings) return s.askingCC === 0 ? 'settings' : 'none'
  return s.askingCC === 0 ? 'home' : 'carrier-code'
}

// The value a card pill shows: only the exact text "true" counts.
export function cardIsTrue(s, key) {
  return s.cards[key] === 'true'
}
