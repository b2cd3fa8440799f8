import { describe, expect, it } from 'vitest'
import { mountPage, STARTUP } from './harness.js'
import { engineEvent, progress } from '../src/standin/bridge.js'

const M = 100 / 3
const T = 100 / 3 / 4
const P = 100 / 3 / 3

function moduleOf(page, name) {
  const m = page.find(`[data-module="${name}"]`)
  return {
    colour: () => m.find('.state-pill').attributes('data-colour'),
    texts: () => m.findAll('.sub-state').map((s) => s.text()),
    pills: () => m.findAll('.state-pill-small').map((s) => s.attributes('data-colour')),
  }
}

describe('start-up screen', () => {
  it('starts empty and neutral before any event', async () => {
    const page = await mountPage()
    expect(page.progress()).toBe(0)
    for (const name of ['Manager', 'mTLS', 'Processor']) {
      const m = moduleOf(page, name)
      expect(m.colour()).toBe('neutral')
      expect(m.pills().every((c) => c === 'neutral')).toBe(true)
    }
    expect(moduleOf(page, 'mTLS').texts()).toEqual(['Enregistré', '', '', 'Renouvellement non requis'])
    expect(page.find('.updater-indicator').exists()).toBe(true)
    expect(page.find('.updater-message').text()).toBe('')
    expect(page.find('.modules-message').text()).toBe('')
  })

  it('grants each start-up step once and reaches exactly 100 with the home view', async () => {
    const page = await mountPage()
    // Progress after each event of a registered, paired device; the identity's
    // first event also grants the unset registration and the certificate that
    // starts as not needing renewal.
    const expected = [M, M + 3 * T, M + 4 * T, M + 4 * T, M + 4 * T + P, M + 4 * T + 2 * P]
    for (let i = 0; i < expected.length; i++) {
      await page.publish(...STARTUP[i])
      const width = parseFloat(page.find('.progress-bar').element.style.width)
      expect(width, STARTUP[i][0]).toBeCloseTo(expected[i], 10)
      expect(page.startupVisible()).toBe(true)
    }
    await page.publish(...STARTUP[6])
    expect(page.find('.startup').exists()).toBe(false)
    expect(page.find('.homepage').exists()).toBe(true)
    // Later failures stay on the home side.
    await page.publish('MANAGER__CLOSE')
    await page.publish('PROCESSOR__LOADING_ERROR', 'dlopen failed')
    expect(page.find('.startup').exists()).toBe(false)
  })

  it.each([
    ['a renewal completes the identity', [['MTLS__RENEWED'], ['MTLS__LOADED'], ['MTLS__PAIRED']], 'success', 4 * T],
    ['renewal disabled counts as done', [['MTLS__AUTO_RENEW_DISABLED'], ['MTLS__LOADED'], ['MTLS__PAIRED']], 'success', 4 * T],
    ['a failed renewal grants no certificate step', [['MTLS__RENEWING_ERR', 'renew: key'], ['MTLS__LOADED'], ['MTLS__PAIRED']], 'failure', 3 * T],
    ['a renewal in progress draws amber and holds the certificate step', [['MTLS__RENEWING']], 'progress', T],
    ['a renewal in progress after loading and pairing is still a success', [['MTLS__LOADED'], ['MTLS__PAIRED'], ['MTLS__RENEWING']], 'success', 4 * T],
  ])('identity module: %s', async (_, events, colour, mtlsProgress) => {
    const page = await mountPage()
    await page.sequence(events)
    expect(moduleOf(page, 'mTLS').colour()).toBe(colour)
    expect(parseFloat(page.find('.progress-bar').element.style.width)).toBeCloseTo(mtlsProgress, 10)
  })

  it.each([
    // events, large pill, sub-state texts, small pills
    [[['MANAGER__READY']], 'Manager', 'success', ['Prêt'], ['success']],
    [[['MANAGER__CLOSE']], 'Manager', 'failure', ['Fermé'], ['failure']],
    [[['MTLS__REGISTER_RES_ERR', 'x'], ['MTLS__LOAD_ERROR', 'y']], 'mTLS', 'failure',
      ['Demande refusée', 'Chargement échoué', '', 'Renouvellement non requis'], ['failure', 'failure', 'neutral', 'neutral']],
    [[['PROCESSOR__LOADING_START']], 'Processor', 'progress', ['Chargement en cours...', '', ''], ['progress', 'neutral', 'neutral']],
    [[['PROCESSOR__LOADING_SUCCESS'], ['PROCESSOR__INIT_ERROR', 'init']], 'Processor', 'failure',
      ['Chargé', 'Initialisation echouée', ''], ['success', 'failure', 'neutral']],
    [[['PROCESSOR__LOADING_SUCCESS'], ['PROCESSOR__INIT_SUCCESS'], ['PROCESSOR__CONNECTION_STARTED']], 'Processor', 'progress',
      ['Chargé', 'Initialisé', 'Connexion en cours'], ['success', 'success', 'progress']],
    // The engine's code goes to the connection after the module state: an
    // unlisted code draws neutral and shows no text there.
    [[['PROCESSOR__OUT_EVENT', engineEvent('OK__INITIALIZED')]], 'Processor', 'neutral', ['', '', ''], ['neutral', 'neutral', 'neutral']],
    [[['PROCESSOR__OUT_EVENT', engineEvent('OK__CONNECTED')]], 'Processor', 'neutral', ['', '', 'Connecté'], ['neutral', 'neutral', 'success']],
  ])('module pills after %j', async (events, name, large, texts, pills) => {
    const page = await mountPage()
    await page.sequence(events)
    const m = moduleOf(page, name)
    expect(m.colour()).toBe(large)
    expect(m.texts()).toEqual(texts)
    expect(m.pills()).toEqual(pills)
  })

  it('grants the connection step on an engine event, filed before its code', async () => {
    const page = await mountPage()
    await page.engine('OK__INITIALIZED')
    expect(parseFloat(page.find('.progress-bar').element.style.width)).toBeCloseTo(P, 10)
  })

  // The failure told at the bottom left: a French sentence, then the
  // program's own text.
  it.each([
    ['an unreadable identity', [['MTLS__LOAD_ERROR', 'load: bad certificate']], "Identité de l'appareil illisible.", 'load: bad certificate'],
    ['a later identity failure replaces it', [['MTLS__LOAD_ERROR', 'load: a'], ['MTLS__RENEWING_ERR', 'renew: b']], 'Renouvellement du certificat échoué.', 'renew: b'],
    ['an engine initialisation error', [['PROCESSOR__OUT_EVENT', engineEvent('ERR__SVCARDS_INIT', 'no reader')]], "Le moteur de cartes n'a pas pu démarrer.", 'no reader'],
    ['and while the supervisor reports the failed initialisation', [['PROCESSOR__OUT_EVENT', engineEvent('ERR__MTLS_INIT', 'no identity')], ['PROCESSOR__INIT_ERROR', 'init failed']], "Le moteur de cartes n'a pas pu démarrer.", 'no identity'],
    ['a failed update', [['UPDATER__END_FAILED', progress(0, 0, 'Unable to get last updates from remote service')]], 'Mise à jour échouée.', 'Unable to get last updates from remote service'],
    ['a new loading clears it', [['PROCESSOR__OUT_EVENT', engineEvent('ERR__CONFIG_INIT', 'bad config')], ['PROCESSOR__LOADING_START']], null, null],
    ['an identity text left from a failure that is over is not told', [['MTLS__LOAD_ERROR', 'load: a'], ['MTLS__LOADED']], null, null],
  ])('failure message: %s', async (_, events, sentence, detail) => {
    const page = await mountPage()
    await page.sequence(events)
    const m = page.find('.modules-message')
    if (sentence === null) {
      expect(m.text()).toBe('')
    } else {
      expect(m.find('.notice-text').text()).toBe(sentence)
      expect(m.find('.notice-detail').text()).toBe(detail)
    }
  })

  it.each([
    ['start', [['UPDATER__START', progress(2, 0)]], 'text-light', ''],
    ['progress', [['UPDATER__PROGRESS', progress(2, 1, 'fsv')]], 'text-light', 'fsv'],
    ['failure stays red', [['UPDATER__END_FAILED', progress(2, 1, 'Unable to get last updates from remote service')], ['MANAGER__READY'], ['MTLS__LOADED']],
      'text-danger', 'Unable to get last updates from remote service'],
    ['end hides it', [['UPDATER__START', progress(1, 0)], ['UPDATER__END', progress(1, 1, 'Updater disabled')]], null, 'Updater disabled'],
    ['end after installing shows no message', [['UPDATER__PROGRESS', progress(1, 0, 'fsv')], ['UPDATER__END', progress(1, 1)]], null, ''],
  ])('updater indicator: %s', async (_, events, colour, message) => {
    const page = await mountPage()
    await page.sequence(events)
    const indicator = page.find('.updater-indicator')
    if (colour === null) expect(indicator.exists()).toBe(false)
    else expect(indicator.classes()).toContain(colour)
    expect(page.find('.updater-message').text()).toBe(message)
  })
})
