// What the page tells the person about a failure: one short French sentence
// that says what happened and what happens next, and the program's own
// technical text, kept for support. Pure: the page state (and the time, for
// countdowns) in, the notice out.

import { Code as C, EventType as T } from './constants.js'
import { engineEventOf, reachedHome } from './page.js'

const text = (v) => (typeof v === 'string' ? v : '')

// Remote-service failures whose text says the service could not be reached
// at all (rather than that it answered no): the person cannot fix these by
// typing something else.
const UNREACHABLE = [
  /couldn'?t connect/i,
  /failed to connect/i,
  /could not resolve/i,
  /couldn'?t resolve/i,
  /timed? ?out/i,
  /connection refused/i,
  /connection reset/i,
  /ssl connect error/i,
  /\b50[234]\b/,
]

export function looksUnreachable(detail) {
  return UNREACHABLE.some((re) => re.test(detail))
}

// "nouvelle tentative dans 12 s", or "… en cours" once the time has come.
export function retryWhen(deadline, now) {
  if (typeof deadline !== 'number') return 'nouvelle tentative prochainement'
  const seconds = Math.ceil((deadline - now) / 1000)
  if (seconds <= 0) return 'nouvelle tentative en cours'
  if (seconds >= 60) return `nouvelle tentative dans ${Math.floor(seconds / 60)} min ${seconds % 60} s`
  return `nouvelle tentative dans ${seconds} s`
}

function withRetry(sentence, retry, now) {
  return retry ? `${sentence} : ${retryWhen(retry.deadline, now)}.` : `${sentence}.`
}

const MTLS_RENEWAL_ERRORS = [T.MTLS__RENEW_REQ_ERR, T.MTLS__RENEWING_CHECK_ERR, T.MTLS__RENEWING_ERR, T.MTLS__RENEWING_RES_ERR]
const ENGINE_INIT_ERRORS = [C.ERR__CONFIG_INIT, C.ERR__CLIENT_INIT, C.ERR__SVCARDS_INIT, C.ERR__MTLS_INIT]

// The notice for the current state, or null. kind: "refusal" (the person
// can act: the form is shown beside it), "outage" (the program tries again
// by itself), "failure" (anything else that went wrong).
export function noticeOf(s, now) {
  const mtlsState = s.inputs.mtls
  const mtlsText = text(s.modules.Mtlse?.Content)
  const { remote, engine, update } = s.retries

  // Refusals first: they come with the form that lets the person answer.
  if (s.showRegister && mtlsState === T.MTLS__REGISTER_RES_ERR) {
    if (looksUnreachable(mtlsText) || remote) {
      return { kind: 'outage', text: 'Service distant injoignable : validez à nouveau dans un instant.', detail: mtlsText }
    }
    return { kind: 'refusal', text: 'Identifiant refusé : corrigez-le puis validez.', detail: mtlsText }
  }
  if (s.showPair && mtlsState === T.MTLS__PAIRING_RES_ERR) {
    if (looksUnreachable(mtlsText) || remote) {
      return { kind: 'outage', text: 'Service distant injoignable : validez à nouveau dans un instant.', detail: mtlsText }
    }
    return { kind: 'refusal', text: "Code d'appairage refusé : vérifiez-le puis validez.", detail: mtlsText }
  }
  if (s.showRegister || s.showPair) return null

  if (remote) return { kind: 'outage', text: withRetry('Service distant injoignable', remote, now), detail: remote.error }
  if (engine) return { kind: 'outage', text: withRetry('Moteur de cartes indisponible', engine, now), detail: engine.error }
  if (update) return { kind: 'outage', text: withRetry('Mise à jour échouée', update, now), detail: update.error }

  if (mtlsState === T.MTLS__LOAD_ERROR) {
    return { kind: 'failure', text: "Identité de l'appareil illisible.", detail: mtlsText }
  }
  if (MTLS_RENEWAL_ERRORS.includes(mtlsState)) {
    return { kind: 'failure', text: 'Renouvellement du certificat échoué.', detail: mtlsText }
  }
  if (mtlsState === T.MTLS__APP_DETAILS_RES_ERR) {
    return { kind: 'failure', text: "Détails de l'application indisponibles.", detail: mtlsText }
  }

  const engineEvent = engineEventOf(s)
  const code = s.inputs.code
  // The engine announced its end, or went without a word once it had run.
  if (code === C.REQ__TERMINATING || (s.inputs.pe === T.PROCESSOR__NOT_LOADED && reachedHome(s))) {
    return { kind: 'failure', text: 'Moteur de cartes arrêté.', detail: text(engineEvent.Message) }
  }
  if (ENGINE_INIT_ERRORS.includes(code) || s.inputs.pe === T.PROCESSOR__INIT_ERROR) {
    return { kind: 'failure', text: "Le moteur de cartes n'a pas pu démarrer.", detail: s.modulesMessage }
  }
  if (s.inputs.pe === T.PROCESSOR__LOADING_ERROR) {
    return { kind: 'failure', text: "Le moteur de cartes n'a pas pu être chargé.", detail: s.modulesMessage }
  }
  if (s.connect.message !== '' || s.connect.deadline !== null) {
    return { kind: 'connect', text: "Le moteur de cartes n'est pas connecté à son service.", detail: s.connect.message }
  }
  if (s.modules.Ue?.State === T.UPDATER__END_FAILED) {
    return { kind: 'failure', text: 'Mise à jour échouée.', detail: text(s.modules.Ue?.Content?.Message) }
  }
  return null
}
