import { describe, expect, it } from 'vitest'
import { looksUnreachable, noticeOf, retryWhen } from '../src/notices.js'
import { initialPageState, reactToEvent } from '../src/page.js'

describe('notices', () => {
  it.each([
    [5000, 'nouvelle tentative dans 5 s'],
    [4001, 'nouvelle tentative dans 5 s'],
    [1, 'nouvelle tentative dans 1 s'],
    [0, 'nouvelle tentative en cours'],
    [-30000, 'nouvelle tentative en cours'],
    [65000, 'nouvelle tentative dans 1 min 5 s'],
    [null, 'nouvelle tentative prochainement'],
  ])('%s ms before the next try: "%s"', (left, words) => {
    const now = 1798797600000
    expect(retryWhen(left === null ? null : now + left, now)).toBe(words)
  })

  it.each([
    ['Get "https://x/my-app": Failed to connect to 127.0.0.1 port 8443 after 0 ms: Couldn\'t connect to server', true],
    ['Could not resolve host: api.example', true],
    ['Operation timed out after 30000 milliseconds', true],
    ['remote answered 503', true],
    ['failed to sign csr on remote api : {"error":"device id is not valid"}', false],
    ['certificate request without common name', false],
    ['', false],
  ])('%j reads as unreachable: %s', (detail, unreachable) => {
    expect(looksUnreachable(detail)).toBe(unreachable)
  })
})

describe('the engine gone', () => {
  it.each([
    ['once it had run', true, 'Moteur de cartes arrêté.'],
    ['before it ever ran (a connect request too early)', false, null],
  ])('the supervisor reporting it not loaded %s', (_, home, sentence) => {
    const flags = home
      ? { ready: true, registered: true, paired: true, connected: true }
      : { ready: true, registered: true, paired: true, connected: false }
    let s = reactToEvent(initialPageState(), { ExternalState: flags, Modules: { Me: { State: 1003 } } }, 0)
    s = reactToEvent(s, { ExternalState: { ...flags, connected: false }, Modules: { Pe: { State: 1302, ProcessorState: 0, Content: { Code: 0, Message: '', Args: null } } } }, 0)
    expect(noticeOf(s, 0)?.text ?? null).toBe(sentence)
  })
})
