import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { startedPage } from './harness.js'

const DIGITS = 'Le code porteur doit contenir que des nombres.'
const LENGTH = 'Le code porteur doit respecter une longueur de 4.'

async function askedPage(handlers) {
  const page = await startedPage(handlers)
  await page.engine('REQ__ASK_CARRIER_CODE')
  return page
}

const field = (page) => page.find('#carrier-code-field')
const errors = (page) => (page.find('.errors').exists() ? page.find('.errors').text() : '')
const checking = (page) => page.find('.checking').exists()
const button = (page, label) => page.findAll('button').find((b) => b.text() === label)

// Enter in the field submits its form, as a browser does.
async function typeAndEnter(page, code) {
  await field(page).setValue(code)
  await page.find('form.carrier-code').trigger('submit')
}

describe('carrier code', () => {
  it('opens with the field focused and labelled', async () => {
    const page = await askedPage()
    expect(page.find('label[for="carrier-code-field"]').text()).toBe('Code porteur')
    expect(field(page).attributes('type')).toBe('password')
    expect(document.activeElement).toBe(field(page).element)
  })

  it.each([
    ['12a4', DIGITS],
    ['123', LENGTH],
    ['', DIGITS],
    ['12345', LENGTH],
    [' 1234', DIGITS],
    ['１２３４', DIGITS],
    ['0000', null],
  ])('code %j', async (code, message) => {
    const page = await askedPage()
    await typeAndEnter(page, code)
    if (message === null) {
      expect(page.calls('SendCarrierCode')).toEqual([[code]])
      expect(checking(page)).toBe(true)
      expect(page.text()).toContain('Vérification en cours ...')
    } else {
      expect(page.calls('SendCarrierCode')).toEqual([])
      expect(errors(page)).toBe(message)
      expect(checking(page)).toBe(false)
    }
  })

  it('clears the previous message on each submission', async () => {
    const page = await askedPage()
    await typeAndEnter(page, '12')
    await field(page).setValue('1234')
    await button(page, 'Valider').trigger('click')
    expect(errors(page)).toBe('')
    expect(page.calls('SendCarrierCode')).toEqual([['1234']])
  })

  it('shows a refused code, empties the field and lets the user type again', async () => {
    const page = await askedPage()
    await typeAndEnter(page, '1111')
    await page.engine('ERR__CARRIER_CODE_INVALID', 'invalid carrier code')
    expect(checking(page)).toBe(false)
    expect(errors(page)).toBe('Code porteur incorrect.')
    expect(field(page).element.value).toBe('')
    expect(document.activeElement).toBe(field(page).element)

    // A second refusal in a row is no change of the engine's request: the
    // check goes on until the engine asks again.
    await typeAndEnter(page, '2222')
    await page.engine('ERR__CARRIER_CODE_INVALID', 'invalid carrier code')
    expect(checking(page)).toBe(true)
    await page.engine('REQ__ASK_CARRIER_CODE')
    expect(checking(page)).toBe(false)
    expect(errors(page)).toBe('')

    await typeAndEnter(page, '1234')
    await page.engine('OK__CARRIER_CODE_ISVALID')
    expect(page.find('.carrier-code').exists()).toBe(false)
    expect(page.find('.homepage').exists()).toBe(true)
  })

  it.each([
    ['the "Annuler" button', (page) => button(page, 'Annuler').trigger('click')],
    ['Escape in the field', (page) => field(page).trigger('keydown', { key: 'Escape' })],
  ])('cancels with %s and stays until the next event', async (_, cancel) => {
    const page = await askedPage()
    await cancel(page)
    expect(page.calls('CancelAskCarrierCode')).toEqual([[]])
    expect(page.find('.carrier-code').exists()).toBe(true)
    await page.engine('RES__SV_STATE', '', { cpx__detected: 'true' })
    expect(page.find('.carrier-code').exists()).toBe(false)
  })

  it('opens over the settings, and shows no refusal it did not see happen', async () => {
    const page = await startedPage()
    await page.find('.gear').trigger('click')
    expect(page.find('.settings').exists()).toBe(true)
    await page.engine('ERR__CARRIER_CODE_INVALID')
    expect(page.find('.settings').exists()).toBe(false)
    expect(page.find('.carrier-code').exists()).toBe(true)
    expect(errors(page)).toBe('')
  })

  it('leaves the area empty when the gear is clicked over it, until the next event', async () => {
    const page = await askedPage()
    await page.find('.gear').trigger('click')
    expect(page.find('main').text()).toBe('')
    await page.engine('REQ__ASK_CARRIER_CODE')
    expect(page.find('.carrier-code').exists()).toBe(true)
  })
})

describe('settings', () => {
  const toggle = (page) => page.find('#minimize-switch')

  async function openSettings(page) {
    await page.find('.gear').trigger('click')
    await flushPromises()
  }

  it('takes the setting from the program, and "Valider" closes then sets', async () => {
    let setting = true
    const page = await startedPage({ GetMinimizeState: () => setting, SetSettings: (v) => (setting = v) })
    await openSettings(page)
    expect(page.find('label[for="minimize-switch"]').text()).toBe('Mode caché')
    expect(toggle(page).element.checked).toBe(true)
    expect(document.activeElement).toBe(toggle(page).element)
    await toggle(page).setValue(false)
    await button(page, 'Valider').trigger('click')
    expect(page.find('.settings').exists()).toBe(false)
    expect(page.calls('SetSettings')).toEqual([[false]])
    expect(setting).toBe(false)
  })

  it('validates with Enter on the switch', async () => {
    const page = await startedPage({ GetMinimizeState: () => false })
    await openSettings(page)
    await toggle(page).setValue(true)
    await toggle(page).trigger('keydown', { key: 'Enter' })
    expect(page.calls('SetSettings')).toEqual([[true]])
    expect(page.find('.settings').exists()).toBe(false)
  })

  it.each([
    ['the gear', (page) => page.find('.gear').trigger('click')],
    ['Escape', (page) => toggle(page).trigger('keydown', { key: 'Escape' })],
    ['an event that reaches the carrier-code step', (page) => page.publish('UPDATER__START')],
  ])('drops an unconfirmed change when closed by %s', async (_, close) => {
    const page = await startedPage({ GetMinimizeState: () => false })
    await openSettings(page)
    await toggle(page).setValue(true)
    await close(page)
    expect(page.find('.settings').exists()).toBe(false)
    expect(page.calls('SetSettings')).toEqual([])
    // Reopened, the switch starts again from the program's value.
    await openSettings(page)
    expect(toggle(page).element.checked).toBe(false)
  })

  it('gives way to an identity form, which stands alone in the window', async () => {
    const page = await startedPage({ GetMinimizeState: () => false })
    await openSettings(page)
    await page.publish('MTLS__NOT_PAIRED')
    expect(page.find('.settings').exists()).toBe(false)
    expect(page.find('.homepage').exists()).toBe(false)
    expect(document.activeElement).toBe(page.find('#pairing-code-field').element)
  })
})
