// The page's reaction to the payloads the program's bridge writes (the
// fixtures come from the program's own code: see driver-ui/page_fixtures.h),
// delivered whole, late, or only in part, as a page that loads late, reloads
// or is sent only the latest state receives them.
import { describe, expect, it } from 'vitest'
import fixtures from './fixtures/bridge-payloads.json'
import { initialPageState, reactToEvent, totalProgress, viewOf } from '../src/page.js'
import { noticeOf } from '../src/notices.js'
import { Code, EventType } from '../src/constants.js'

const scenarios = fixtures.scenarios

function play(steps) {
  let s = initialPageState()
  for (const step of steps) s = reactToEvent(s, step.payload, step.at)
  return s
}

// The steps of a scenario up to and including the n-th (from 1) whose event
// name starts with `event`.
function upTo(name, event, n = 1) {
  const steps = scenarios[name].steps
  let seen = 0
  const i = steps.findIndex((s) => s.event.startsWith(event) && ++seen === n)
  if (i < 0) throw new Error(`${name} has no step ${event} #${n}`)
  return steps.slice(0, i + 1)
}

const DELIVERIES = {
  'every payload': (steps) => steps,
  'only the last (a late page, a reload)': (steps) => steps.slice(-1),
  'every other one and the last': (steps) => steps.filter((_, i) => i % 2 === 1 || i === steps.length - 1),
  'every third one and the last': (steps) => steps.filter((_, i) => i % 3 === 2 || i === steps.length - 1),
  'the first and the last': (steps) => [steps[0], steps.at(-1)],
  'the last two': (steps) => steps.slice(-2),
}

describe('the code tables', () => {
  it.each([
    ['event types', EventType, fixtures.tables.event_types],
    ['engine codes', Code, fixtures.tables.codes],
  ])("the page's %s are the program's", (_, page, program) => {
    expect({ ...page }).toEqual(program)
  })
})

describe('where a run ends, however much of it the page saw', () => {
  const cases = [
    ['registered_start', 'home'],
    ['new_device', 'home'],
    ['pairing_refused', 'home'],
    ['remote_down_at_start', 'home'],
    ['engine_restarted', 'home'],
    ['engine_offline', 'home'],
    ['carrier_code', 'home'],
    ['register_refused', 'pair'],
    ['register_unreachable', 'register'],
  ]
  for (const [name, view] of cases) {
    it.each(Object.entries(DELIVERIES))(`${name} ends on ${view} with %s`, (_, pick) => {
      const s = play(pick(scenarios[name].steps))
      expect(viewOf(s)).toBe(view)
      if (view === 'home') expect(totalProgress(s)).toBe(100)
    })
  }

  it('a device that says it is connected reaches home with green pills even from a failed renewal', () => {
    const last = structuredClone(scenarios.registered_start.steps.at(-1))
    last.payload.Modules.Mtlse = { State: EventType.MTLS__RENEWING_ERR, Content: 'renew: refused' }
    const s = play([last])
    expect(viewOf(s)).toBe('home')
    // The renewal's own pill still says what happened.
    expect(s.progress.mtls.values[3]).toBe(EventType.MTLS__RENEWING_ERR)
    expect(s.progress.processor.values).toEqual([EventType.PROCESSOR__LOADING_SUCCESS, EventType.PROCESSOR__INIT_SUCCESS, Code.OK__CONNECTED])
  })

  it('a late page of a device not yet connected shows what is proven and no more', () => {
    const s = play(upTo('registered_start', 'PROCESSOR__INIT_SUCCESS').slice(-1))
    expect(viewOf(s)).toBe('startup')
    // Manager, the four identity steps, and the engine's loading and
    // initialisation from its last state; not the connection.
    expect(totalProgress(s)).toBeCloseTo(100 / 3 + 100 / 3 + (2 * 100) / 9, 10)
  })
})

describe('along the way', () => {
  const at = (name, event, n = 1) => {
    const steps = upTo(name, event, n)
    return { s: play(steps), now: steps.at(-1).at }
  }

  it.each([
    ['register_refused', 'MTLS__REGISTER_RES_ERR', 'register', 'refusal', 'Identifiant refusé : corrigez-le puis validez.', 'device id is not valid'],
    ['register_unreachable', 'MTLS__REGISTER_RES_ERR', 'register', 'outage', 'Service distant injoignable : validez à nouveau dans un instant.', "Couldn't connect to server"],
    ['pairing_refused', 'MTLS__PAIRING_RES_ERR', 'pair', 'refusal', "Code d'appairage refusé : vérifiez-le puis validez.", 'invalid pairing code'],
    ['remote_down_at_start', 'MTLS__APP_DETAILS_RES_ERR', 'startup', 'outage', 'Service distant injoignable : nouvelle tentative dans 5 s.', "Couldn't connect to server"],
    ['engine_restarted', 'PROCESSOR__OUT_EVENT REQ__TERMINATING', 'home', 'outage', 'Moteur de cartes indisponible : nouvelle tentative dans 2 s.', 'the engine can no longer answer'],
    ['engine_load_failed', 'PROCESSOR__LOADING_ERROR', 'startup', 'outage', 'Moteur de cartes indisponible : nouvelle tentative dans 4 s.', 'qorproc library not found'],
    ['engine_offline', 'PROCESSOR__OUT_EVENT ERR__DICONNECTED', 'home', 'connect', "Le moteur de cartes n'est pas connecté à son service.", 'connection lost'],
  ])('%s after %s: %s, %s "%s"', (name, event, view, kind, text, detail) => {
    const { s, now } = at(name, event)
    expect(viewOf(s)).toBe(view)
    const n = noticeOf(s, now)
    expect(n).toMatchObject({ kind, text })
    expect(n.detail).toContain(detail)
  })

  it('a refused form goes while the next try is sent and comes back with the next refusal only', () => {
    expect(viewOf(play(upTo('register_refused', 'MTLS__REGISTER_REQ', 2)))).toBe('startup')
    expect(viewOf(play(upTo('pairing_refused', 'MTLS__PAIRING_REQ', 2)))).toBe('startup')
  })

  it('counts down to the next try from the time it was given, then says it is under way', () => {
    const { s, now } = at('remote_down_at_start', 'MTLS__APP_DETAILS_RES_ERR')
    expect(noticeOf(s, now + 2400).text).toBe('Service distant injoignable : nouvelle tentative dans 3 s.')
    expect(noticeOf(s, now + 5000).text).toBe('Service distant injoignable : nouvelle tentative en cours.')
    // The second failure brings the next time.
    const second = at('remote_down_at_start', 'MTLS__APP_DETAILS_RES_ERR', 2)
    expect(noticeOf(second.s, second.now).text).toBe('Service distant injoignable : nouvelle tentative dans 10 s.')
  })

  it("keeps the engine's countdown when its event is sent again, and starts it again on a new one", () => {
    const lost = at('engine_offline', 'PROCESSOR__OUT_EVENT ERR__DICONNECTED')
    expect(lost.s.connect.deadline).toBe(lost.now + 30000)
    const again = at('engine_offline', 'UPDATER__END', 2)
    expect(again.s.connect.deadline).toBe(lost.now + 30000)
    const refused = at('engine_offline', 'PROCESSOR__OUT_EVENT ERR__CONNECT')
    expect(refused.s.connect.deadline).toBe(refused.now + 30000)
    expect(refused.s.connect.message).toBe('connection refused')
    const back = at('engine_offline', 'PROCESSOR__OUT_EVENT OK__CONNECTED')
    expect(back.s.connect).toMatchObject({ message: '', deadline: null })
    expect(noticeOf(back.s, back.now)).toBeNull()
  })

  it.each([
    // step, asking for the code, CPS present, CPS unlocked
    ['PROCESSOR__OUT_EVENT REQ__ASK_CARRIER_CODE', 1, 1, 'carrier-code', 'true', 'false'],
    ['PROCESSOR__OUT_EVENT ERR__CARRIER_CODE_INVALID', 1, 2, 'carrier-code', 'true', 'false'],
    ['PROCESSOR__OUT_EVENT REQ__ASK_CARRIER_CODE', 2, 1, 'carrier-code', 'true', 'false'],
    // The code's acceptance carries no card: the card stays present.
    ['PROCESSOR__OUT_EVENT OK__CARRIER_CODE_ISVALID', 1, 0, 'home', 'true', 'false'],
    ['PROCESSOR__OUT_EVENT RES__SV_STATE', 3, 0, 'home', 'true', 'true'],
    ['UPDATER__START', 2, 0, 'home', 'true', 'true'],
    ['PROCESSOR__OUT_EVENT OK__CONNECTED', 2, 0, 'home', 'true', 'true'],
  ])('carrier code at %s #%i: asks %i, %s, CPS %s / %s', (event, n, asking, view, detected, unlocked) => {
    const { s } = at('carrier_code', event, n)
    expect(s.askingCC).toBe(asking)
    expect(viewOf(s)).toBe(view)
    expect([s.cards.cpx__detected, s.cards.cpx__pin_logged]).toEqual([detected, unlocked])
  })

  it('forgets the card values when the engine is loaded again', () => {
    const { s } = at('engine_restarted', 'PROCESSOR__LOADING_START', 2)
    expect(s.cards).toEqual({ cpx__detected: null, cpx__pin_logged: null, cv__detected: null })
  })
})
