import { afterEach, describe, expect, it, vi } from 'vitest'
import fixtures from './fixtures/bridge-payloads.json'
import { mountPage, startedPage, STARTUP } from './harness.js'

afterEach(() => vi.useRealTimers())

describe('identity forms', () => {
  it.each([
    ['MTLS__NOT_AVAILABLE', '#device-id-field', 'Device ID', 'SendDeviceId'],
    ['MTLS__NOT_PAIRED', '#pairing-code-field', "Code d'appairage", 'SendPairingCode'],
  ])('%s shows its form over a hidden start-up screen until the identity moves on', async (type, field, label, method) => {
    const page = await mountPage()
    await page.publish('MANAGER__READY')
    await page.publish(type)
    expect(page.startupVisible()).toBe(false)
    const input = page.find(field)
    expect(page.find(`label[for="${field.slice(1)}"]`).text()).toBe(label)
    expect(document.activeElement).toBe(input.element)

    // Sent as typed, by Enter in the field (which submits the form) or by
    // "Valider".
    await page.find('form.mtls-form').trigger('submit')
    await input.setValue(' dev-42 ')
    await page.find('.mtls-form button').trigger('click')
    expect(page.calls(method)).toEqual([[''], [' dev-42 ']])
    // The start-up screen was hidden, not rebuilt: its progress is kept.
    await page.publish(type === 'MTLS__NOT_AVAILABLE' ? 'MTLS__REGISTER_REQ' : 'MTLS__PAIRING_REQ')
    expect(page.find(field).exists()).toBe(false)
    expect(page.startupVisible()).toBe(true)
    // The certificate step, and the registration unless it was refused.
    expect(page.progress()).toBe(type === 'MTLS__NOT_AVAILABLE' ? 42 : 50)
  })

  it('goes from the device-id form to the pairing form as the identity moves on', async () => {
    const page = await mountPage()
    await page.sequence([['MTLS__NOT_AVAILABLE'], ['MTLS__REGISTERED'], ['MTLS__LOADED'], ['MTLS__NOT_PAIRED']])
    expect(page.find('#device-id-field').exists()).toBe(false)
    expect(document.activeElement).toBe(page.find('#pairing-code-field').element)
  })
})

describe('connection details', () => {
  it('counts down to the next attempt and clears on connection', async () => {
    vi.useFakeTimers()
    const page = await startedPage()
    await page.engine('ERR__CONNECT', 'connection refused', { conn_next_try: '30' })
    expect(page.find('.connect-details').text()).toBe('Détails : connection refused')
    expect(page.find('.countdown').text()).toBe('Prochaine tentative dans : 30s')
    await vi.advanceTimersByTimeAsync(3000)
    expect(page.find('.countdown').text()).toBe('Prochaine tentative dans : 27s')
    // A later event of another module keeps the details.
    await page.publish('UPDATER__START')
    expect(page.find('.connect-details').exists()).toBe(true)
    // A lost connection with a new delay starts again from it.
    await page.engine('ERR__DICONNECTED', 'connection lost', { conn_next_try: '65' })
    expect(page.find('.countdown').text()).toBe('Prochaine tentative dans : 1min5s')
    await vi.advanceTimersByTimeAsync(65000)
    expect(page.find('.countdown').exists()).toBe(false)
    expect(page.find('.connect-details').text()).toBe('Détails : connection lost')
    await page.engine('OK__CONNECTED')
    expect(page.find('.connect-details').exists()).toBe(false)
    expect(page.find('.countdown').exists()).toBe(false)
  })

  it.each([
    [{ conn_next_try: '45' }, 'Prochaine tentative dans : 45s'],
    [{ conn_next_try: '120' }, 'Prochaine tentative dans : 2min0s'],
    [{ conn_next_try: '12 s' }, 'Prochaine tentative dans : 12s'],
    [{ conn_next_try: 'soon' }, null],
    [{ conn_next_try: '' }, null],
    [{ conn_next_try: '0' }, null],
    [{ conn_next_try: '-5' }, null],
    [null, null],
  ])('conn_next_try %j', async (args, countdown) => {
    vi.useFakeTimers()
    const page = await startedPage()
    await page.engine('ERR__CONNECT', 'refused', args)
    const c = page.find('.countdown')
    if (countdown === null) expect(c.exists()).toBe(false)
    else expect(c.text()).toBe(countdown)
  })

  it('a new connection attempt clears the message but keeps the countdown', async () => {
    vi.useFakeTimers()
    const page = await startedPage()
    await page.engine('ERR__CONNECT', 'refused', { conn_next_try: '30' })
    await page.publish('PROCESSOR__CONNECTION_STARTED')
    expect(page.find('.connect-details').exists()).toBe(false)
    expect(page.find('.countdown').exists()).toBe(true)
  })
})

describe('home view', () => {
  const texts = (page) => page.findAll('.home-column').map((c) => c.findAll('.statut-details').map((d) => d.text()))

  it.each([
    [{}, {}, [['Absente', 'Verrouillé'], ['Absente'], ['Mise à jour requise', 'Pas prêt', 'Pas connecté']]],
    [{ cpx__detected: 'true', cpx__pin_logged: 'true', cv__detected: 'true' }, { up_to_date: true, ready: true, connected: true },
      [['Présente', 'Déverrouillé'], ['Présente'], ['A jour', 'Prêt', 'Connecté']]],
    // Only the exact text "true" counts.
    [{ cpx__detected: 'True', cv__detected: '1' }, { connecting: true }, [['Absente', 'Verrouillé'], ['Absente'], ['Mise à jour requise', 'Pas prêt', 'Connexion ...']]],
  ])('card args %j and flags %j', async (args, flags, expected) => {
    const page = await startedPage()
    page.state.setExternal(flags)
    await page.engine('RES__SV_STATE', '', args)
    expect(texts(page)).toEqual(expected)
    const blinking = page.findAll('.state-pill-blink')
    expect(blinking.length).toBe(flags.connecting ? 1 : 0)
  })

  it('copies the ids to the clipboard and shows the paired application', async () => {
    const page = await startedPage()
    const buttons = () => page.findAll('.copy-id')
    await buttons()[1].trigger('click')
    page.state.setExternal({ id: 'dev-1', paired_app_id: 'app-9', paired_app_name: 'Cabinet Martin' })
    await page.publish('MTLS__PAIRED')
    await buttons()[0].trigger('click')
    await buttons()[1].trigger('click')
    expect(page.calls('SetToClipboard')).toEqual([[''], ['dev-1'], ['app-9']])
    expect(page.find('.app-name').text()).toBe('Cabinet Martin')
    expect(page.textOf(buttons()[0])).toBe('Device ID : dev-1')
  })

  it.each([
    [{ fsv: '1.40.14', 'qor-driver-ui': '1.0.5' }, ['FSV 1.40.14', '1.0.5']],
    [{ 'qor-driver-ui': '1.0.5' }, null],
    [{ fsv: '', 'qor-driver-ui': '1.0.5' }, null],
    [null, null],
  ])('versions %j', async (versions, bar) => {
    const page = await startedPage()
    page.shell.emit('versions', versions)
    await page.publish('MTLS__PAIRED')
    const b = page.find('.version-bar')
    if (bar === null) expect(b.exists()).toBe(false)
    else expect([b.find('.version-fsv').text(), b.find('.version-ui').text()]).toEqual(bar)
  })
})

describe('payloads', () => {
  it('logs the modules as they were before each delivery', async () => {
    const page = await mountPage()
    await page.publish('MANAGER__READY')
    await page.publish('MTLS__LOADED')
    expect(page.shell.logs[0]).toBe('New Event received triggered : {}')
    const before = JSON.parse(page.shell.logs[1].slice('New Event received triggered : '.length))
    expect(before.Me).toEqual({ State: 1003, Content: '' })
    expect(before.Mtlse.State).toBe(0)
  })

  it('keeps its copies when keys are missing and survives malformed payloads', async () => {
    const page = await startedPage()
    page.state.setExternal({ id: 'dev-1', ready: true })
    await page.engine('RES__SV_STATE', '', { cpx__detected: 'true' })
    for (const bad of [null, 'text', 42, [], {}, { Modules: null, ExternalState: 'x', minimizeState: 'yes' },
      { Modules: { Pe: null } }, { Modules: { Pe: { State: 'x', ProcessorState: {}, Content: { Args: 'x', Message: 5 } } } },
      { Modules: { Pe: { State: 1300, ProcessorState: 17, Content: { Message: null, Args: { conn_next_try: 7 } } } } }]) {
      await page.deliver(bad)
    }
    // The page is still alive and still reads good payloads.
    expect(page.find('.homepage').exists()).toBe(true)
    expect(page.textOf(page.find('.copy-id'))).toBe('Device ID : dev-1')
    await page.engine('RES__SV_STATE', '', { cpx__detected: 'true' })
    expect(page.find('.statut-details').text()).toBe('Présente')
  })

  it('reads a payload given as JSON text, and logs one that is not JSON', async () => {
    const page = await mountPage()
    page.state.fold('MANAGER__READY')
    await page.deliver(JSON.stringify(page.state.payload()))
    expect(page.find('[data-module="Manager"] .sub-state').text()).toBe('Prêt')
    await page.deliver('{not json')
    expect(page.shell.logs.at(-1)).toMatch(/^\[UI\]\[Page\] page event event failed : /)
    page.shell.emit('versions', JSON.stringify({ fsv: '1', 'qor-driver-ui': '2' }))
    await page.sequence(STARTUP)
    expect(page.find('.version-bar').exists()).toBe(true)
  })
})

describe('failures told in French', () => {
  it.each([
    ['MTLS__REGISTER_RES_ERR', 'MTLS__NOT_AVAILABLE', '#device-id-field', 'Identifiant refusé : corrigez-le puis validez.', false],
    ['MTLS__PAIRING_RES_ERR', 'MTLS__NOT_PAIRED', '#pairing-code-field', "Code d'appairage refusé : vérifiez-le puis validez.", true],
  ])('%s brings its form back with the refusal beside the field', async (refusal, ask, field, sentence, registered) => {
    const page = await mountPage()
    page.state.setExternal({ ready: true, registered })
    await page.publish('MANAGER__READY')
    await page.publish(ask)
    await page.publish(refusal, 'refused : {"error":"not valid"}')
    const input = page.find(field)
    expect(input.exists()).toBe(true)
    expect(document.activeElement).toBe(input.element)
    const notice = page.find(`#${input.attributes('aria-describedby')}`)
    expect(notice.attributes('role')).toBe('alert')
    expect(notice.find('.notice-text').text()).toBe(sentence)
    expect(notice.find('.notice-detail').text()).toBe('refused : {"error":"not valid"}')
  })

  it.each([
    ['MTLS__NOT_AVAILABLE', 'MTLS__REGISTER_RES_ERR', '#device-id-field', false],
    ['MTLS__NOT_PAIRED', 'MTLS__PAIRING_RES_ERR', '#pairing-code-field', true],
  ])('after %s, a refusal that the page sees without the request leaves the refused text selected', async (ask, refusal, field, registered) => {
    const page = await mountPage()
    page.state.setExternal({ ready: true, registered })
    await page.publish('MANAGER__READY')
    await page.publish(ask)
    const input = page.find(field)
    await input.setValue('000000')
    await page.find('form.mtls-form').trigger('submit')
    await page.publish(refusal, 'refused')
    const kept = page.find(field).element
    expect(document.activeElement).toBe(kept)
    expect([kept.selectionStart, kept.selectionEnd]).toEqual([0, 6])
    // The same refusal sent again (a later payload) leaves what is being typed alone.
    kept.setSelectionRange(6, 6)
    await page.publish(refusal, 'refused')
    expect([kept.selectionStart, kept.selectionEnd]).toEqual([6, 6])
  })

  it('counts down to the next try of an outage on the home view, then says it is under way', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2027-01-01T10:00:00.000Z'))
    const page = await startedPage()
    page.state.setExternal({ retry: { engine: { error: 'the engine can no longer answer', next_try: '2027-01-01T10:00:05.000Z', attempt: 1 } } })
    await page.engine('REQ__TERMINATING')
    const text = () => page.find('.homepage .notice-text').text()
    expect(text()).toBe('Moteur de cartes indisponible : nouvelle tentative dans 5 s.')
    expect(page.find('.homepage .notice-detail').text()).toBe('the engine can no longer answer')
    await vi.advanceTimersByTimeAsync(3000)
    expect(text()).toBe('Moteur de cartes indisponible : nouvelle tentative dans 2 s.')
    await vi.advanceTimersByTimeAsync(3000)
    expect(text()).toBe('Moteur de cartes indisponible : nouvelle tentative en cours.')
    page.state.setExternal({ retry: {} })
    await page.engine('OK__CONNECTED')
    expect(page.find('.homepage .notice').exists()).toBe(false)
  })
})

describe('the page as the program drives it', () => {
  const steps = (name) => fixtures.scenarios[name].steps

  it.each([
    ['a reload or a late page (the last payload only)', (s) => s.slice(-1)],
    ['coalesced payloads (every third one and the last)', (s) => s.filter((_, i) => i % 3 === 2 || i === s.length - 1)],
  ])('a connected device reaches the home view after %s', async (_, pick) => {
    const page = await mountPage()
    for (const step of pick(steps('registered_start'))) await page.deliver(step.payload)
    expect(page.find('.homepage').exists()).toBe(true)
    expect(page.find('.startup').exists()).toBe(false)
  })

  it('the professional card stays present while its code is checked and accepted', async () => {
    const page = await mountPage()
    const cps = () => page.findAll('.home-column')[0].findAll('.statut-details').map((d) => d.text())
    const seen = []
    for (const step of steps('carrier_code')) {
      await page.deliver(step.payload)
      if (page.find('.homepage').exists() && step.event !== 'PROCESSOR__OUT_EVENT RES__SV_STATE') seen.push([step.event, ...cps()])
    }
    const afterCode = seen.slice(seen.findIndex(([e]) => e === 'PROCESSOR__OUT_EVENT OK__CARRIER_CODE_ISVALID'))
    expect(afterCode).toEqual([
      ['PROCESSOR__OUT_EVENT OK__CARRIER_CODE_ISVALID', 'Présente', 'Verrouillé'],
      ['UPDATER__START', 'Présente', 'Déverrouillé'],
      ['PROCESSOR__OUT_EVENT OK__CONNECTED', 'Présente', 'Déverrouillé'],
    ])
  })

  it('the countdown of the next connection goes on when the home view is drawn again', async () => {
    vi.useFakeTimers()
    const page = await startedPage({ GetMinimizeState: () => false })
    await page.engine('ERR__CONNECT', 'connection refused', { conn_next_try: '30' })
    await vi.advanceTimersByTimeAsync(10000)
    await page.find('.gear').trigger('click')
    await page.find('.gear').trigger('click')
    expect(page.find('.countdown').text()).toBe('Prochaine tentative dans : 20s')
  })
})
