// What the program's page bridge does with the bus events, in JavaScript: it
// keeps the last event of each module and builds the "event" payload from it.
// The stand-in of the shell uses it so that the page can be driven, in a
// plain browser and in the tests, by the same event sequences the program
// produces, written by name.

import { EventType, Code } from '../constants.js'

const TYPE_NAMES = new Map(Object.entries(EventType).map(([name, value]) => [value, name]))

export function emptyEngineEvent() {
  return { Code: 0, Message: '', Args: null }
}

export function engineEvent(code, message = '', args = null) {
  return { Code: typeof code === 'string' ? Code[code] : code, Message: message, Args: args }
}

export function progress(total, done, message = '') {
  return { Total: total, Done: done, Message: message }
}

const OPTIONAL_KEYS = new Set(['id', 'paired_app_id', 'paired_app_name'])

function isEngineEvent(content) {
  return content !== null && typeof content === 'object' && typeof content.Code === 'number'
}

function isLogCode(code) {
  return code >= Code.LOG__DEBUG && code <= Code.LOG__ERROR
}

export class PageState {
  constructor() {
    this.record = {
      Err: 0,
      Me: { State: 0, Content: '' },
      Mtlse: { State: 0, Content: '' },
      Pe: { State: 0, ProcessorState: 0, Content: emptyEngineEvent() },
      Ue: { State: 0, Content: progress(0, 0) },
    }
    this.external = { ready: false, up_to_date: false, registered: false, paired: false, connecting: false, connected: false, retry: {} }
    this.minimize = false
  }

  // Folds one bus event, given by type name or number, into the record.
  // Returns false for the engine's log lines, which never reach the page.
  fold(type, content = null) {
    const number = typeof type === 'string' ? EventType[type] : type
    if (number === undefined) throw new Error(`unknown event type ${type}`)
    if (number === EventType.PROCESSOR__OUT_EVENT && isEngineEvent(content) && isLogCode(content.Code)) {
      return false
    }
    const name = TYPE_NAMES.get(number) ?? ''
    const r = this.record
    if (name.startsWith('MTLS__')) {
      if (typeof content === 'string') r.Mtlse.Content = content
      r.Mtlse.State = number
    } else if (name.startsWith('UPDATER__')) {
      r.Ue.Content = { ...progress(0, 0), ...(content ?? {}) }
      r.Ue.State = number
    } else if (name.startsWith('MANAGER__')) {
      if (typeof content === 'string') r.Me.Content = content
      r.Me.State = number
    } else if (name.startsWith('PROCESSOR__')) {
      const engine = isEngineEvent(content)
      r.Pe.ProcessorState = engine ? content.Code : 0
      r.Pe.Content = engine ? { ...emptyEngineEvent(), ...content } : emptyEngineEvent()
      r.Pe.State = number
    } else {
      r.Err = number
    }
    return true
  }

  // Sets flags of the shared state; a text set to null is left out, as the
  // program leaves out the ids it does not have.
  setExternal(flags) {
    Object.assign(this.external, flags)
  }

  payload() {
    const external = {}
    for (const key of ['ready', 'up_to_date', 'id', 'registered', 'paired', 'paired_app_id', 'paired_app_name', 'connecting', 'connected']) {
      const value = this.external[key]
      if (!OPTIONAL_KEYS.has(key)) external[key] = Boolean(value)
      else if (value !== undefined && value !== null) external[key] = value
    }
    // What is retried, and when: {remote, engine, update}, each present only
    // while pending.
    external.retry = { ...this.external.retry }
    return structuredClone({ Modules: this.record, ExternalState: external, minimizeState: this.minimize })
  }
}
