// The page by keyboard alone: what a key does depends on where it is pressed
// and released, and the focus never falls to the page body.
import indexHtml from '../index.html?raw'
import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { startedPage } from './harness.js'

const gear = (page) => page.find('.gear')
const toggle = (page) => page.find('#minimize-switch')

async function openSettings(page) {
  await gear(page).trigger('click')
  await flushPromises()
}

describe('keyboard', () => {
  it('the Enter that opens the settings from the gear is released on the switch and changes nothing', async () => {
    const page = await startedPage({ GetMinimizeState: () => true })
    await openSettings(page)
    expect(document.activeElement).toBe(toggle(page).element)
    await toggle(page).trigger('keyup', { key: 'Enter' })
    expect(page.calls('SetSettings')).toEqual([])
    expect(page.find('.settings').exists()).toBe(true)
  })

  it.each([
    ['Escape', (page) => toggle(page).trigger('keydown', { key: 'Escape' })],
    ['Enter on the switch', (page) => toggle(page).trigger('keydown', { key: 'Enter' })],
    ['"Valider"', (page) => page.find('.settings button').trigger('click')],
  ])('closing the settings with %s gives the focus back to the gear', async (_, close) => {
    const page = await startedPage({ GetMinimizeState: () => false })
    await openSettings(page)
    await close(page)
    await flushPromises()
    expect(page.find('.settings').exists()).toBe(false)
    expect(document.activeElement).toBe(gear(page).element)
  })

  it('the focus goes to the gear when the carrier-code form it was in goes away', async () => {
    const page = await startedPage()
    await page.engine('REQ__ASK_CARRIER_CODE')
    await flushPromises()
    expect(document.activeElement.id).toBe('carrier-code-field')
    await page.engine('OK__CARRIER_CODE_ISVALID')
    await flushPromises()
    expect(page.find('.homepage').exists()).toBe(true)
    expect(document.activeElement).toBe(gear(page).element)
  })

  it('the carrier code takes four characters at most', async () => {
    const page = await startedPage()
    await page.engine('REQ__ASK_CARRIER_CODE')
    expect(page.find('#carrier-code-field').attributes('maxlength')).toBe('4')
  })
})

describe('the document', () => {
  it('declares French', () => {
    expect(indexHtml).toMatch(/<html lang="fr">/)
  })
})

describe('the carrier code checked', () => {
  it('keeps the focus in the form while the code is checked, and gives it to the gear once accepted', async () => {
    const page = await startedPage()
    await page.engine('REQ__ASK_CARRIER_CODE')
    await page.find('#carrier-code-field').setValue('1234')
    await page.find('form.carrier-code').trigger('submit')
    await flushPromises()
    expect(document.activeElement).toBe(page.find('.checking').element)
    await page.engine('OK__CARRIER_CODE_ISVALID')
    await flushPromises()
    expect(document.activeElement).toBe(page.find('.gear').element)
  })
})
