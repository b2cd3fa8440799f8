// The three module views of the start-up screen (manager, device identity,
// card-processing engine) share one behaviour; what differs is held here as
// data: the sub-states with their tables of values, where a new input value
// is filed, which values grant a start-up step and when the module as a whole
// has succeeded.

import { EventType as T, Code as C } from './constants.js'

export const Colour = Object.freeze({
  neutral: 'neutral',
  progress: 'progress',
  failure: 'failure',
  success: 'success',
})

// Divided in this order, in double precision: the eight steps then add up to
// exactly 100, which is what switches the page to the home view.
export const MANAGER_PROGRESS_VALUE = 100 / 3 / 1
export const MTLS_PROGRESS_VALUE = 100 / 3 / 4
export const PROCESSOR_PROGRESS_VALUE = 100 / 3 / 3

// Order in which a value is looked up in the lists; a value sits in one list
// only, but the order is the rule should a table ever list it twice.
const LIST_ORDER = [Colour.neutral, Colour.progress, Colour.failure, Colour.success]

function subState(rows, extra = {}) {
  return { rows: new Map(rows.map(([value, text, list]) => [value, { text, list }])), initial: null, unsetText: '', ...extra }
}

function withLists(def) {
  const lists = Object.fromEntries(LIST_ORDER.map((l) => [l, new Set()]))
  for (const s of def.subStates) for (const [value, row] of s.rows) lists[row.list].add(value)
  return Object.freeze({ ...def, lists })
}

function firstHolding(def, order, value) {
  return order.find((i) => def.subStates[i].rows.has(value)) ?? -1
}

export const managerModule = withLists({
  name: 'Manager',
  progressValue: MANAGER_PROGRESS_VALUE,
  subStates: [
    subState([
      [T.MANAGER__CLOSE, 'Fermé', Colour.failure],
      [T.MANAGER__READY, 'Prêt', Colour.success],
      [T.MANAGER__NOT_READY, 'Pas prêt', Colour.progress],
    ]),
  ],
  // The only sub-state takes every value, known or not.
  file: () => 0,
  grants(index, value) {
    return value === T.MANAGER__READY
  },
  succeeded(values) {
    return values[0] === T.MANAGER__READY
  },
})

const REGISTRATION = 0
const CERTIFICATE = 3

export const mtlsModule = withLists({
  name: 'mTLS',
  progressValue: MTLS_PROGRESS_VALUE,
  subStates: [
    subState(
      [
        [T.MTLS__REGISTER_RES_ERR, 'Demande refusée', Colour.failure],
        [T.MTLS__REGISTERING, 'Enregistrement', Colour.progress],
        [T.MTLS__REGISTERED, 'Enregistré', Colour.success],
        [T.MTLS__NOT_AVAILABLE, 'Pas disponible', Colour.failure],
      ],
      // A device that loads an existing identity never goes through
      // registration, so an unset registration reads as done.
      { unsetText: 'Enregistré' },
    ),
    subState([
      [T.MTLS__LOAD_ERROR, 'Chargement échoué', Colour.failure],
      [T.MTLS__LOADED, 'Chargé', Colour.success],
    ]),
    subState([
      [T.MTLS__PAIRED, 'Appairé', Colour.success],
      [T.MTLS__PAIRING_RES_ERR, "Tentative d'appairage échouée", Colour.failure],
      [T.MTLS__NOT_PAIRED, 'Non appairé', Colour.failure],
    ]),
    subState(
      [
        [T.MTLS__RENEWING, 'Renouvellement certificats', Colour.progress],
        [T.MTLS__RENEW_NOT_REQUIRED, 'Renouvellement non requis', Colour.neutral],
        [T.MTLS__RENEW_REQ_ERR, 'Renouvellement impossible', Colour.failure],
        [T.MTLS__AUTO_RENEW_DISABLED, 'Auto desactivé', Colour.neutral],
        [T.MTLS__RENEWED, 'Certificats renouvellés', Colour.success],
        [T.MTLS__RENEWING_CHECK_ERR, 'Verification impossible', Colour.failure],
        [T.MTLS__RENEWING_ERR, 'Génération impossible', Colour.failure],
        [T.MTLS__RENEWING_RES_ERR, 'Génération impossible', Colour.failure],
        [T.MTLS__APP_DETAILS_RES_ERR, 'Détails erreur', Colour.failure],
      ],
      { initial: T.MTLS__RENEW_NOT_REQUIRED },
    ),
  ],
  file(input, value) {
    return firstHolding(this, [0, 1, 2, 3], value)
  },
  grants(index, value) {
    switch (index) {
      case REGISTRATION:
        return value === null || value === T.MTLS__REGISTERED
      case 1:
        return value === T.MTLS__LOADED
      case 2:
        return value === T.MTLS__PAIRED
      case CERTIFICATE:
        return [T.MTLS__RENEWED, T.MTLS__RENEW_NOT_REQUIRED, T.MTLS__AUTO_RENEW_DISABLED].includes(value)
      default:
        return false
    }
  },
  succeeded(values) {
    const notFailed = (v) => v === null || !this.lists.failure.has(v)
    return (
      notFailed(values[REGISTRATION]) &&
      values[1] === T.MTLS__LOADED &&
      values[2] === T.MTLS__PAIRED &&
      notFailed(values[CERTIFICATE])
    )
  },
})

const CONNECTION = 2

export const processorModule = withLists({
  name: 'Processor',
  progressValue: PROCESSOR_PROGRESS_VALUE,
  subStates: [
    subState([
      [T.PROCESSOR__AUTO_LOAD_OFF, 'Auto chargement off', Colour.neutral],
      [T.PROCESSOR__NOT_LOADED, 'Non chargé', Colour.failure],
      [T.PROCESSOR__ALREADY_LOADED, 'Chargé', Colour.neutral],
      [T.PROCESSOR__LOADING_START, 'Chargement en cours...', Colour.progress],
      [T.PROCESSOR__LOADING_SUCCESS, 'Chargé', Colour.success],
      [T.PROCESSOR__LOADING_ERROR, 'Chargement échoué', Colour.failure],
    ]),
    subState([
      [T.PROCESSOR__INIT_START, 'Initialisation en cours', Colour.progress],
      [T.PROCESSOR__INIT_SUCCESS, 'Initialisé', Colour.success],
      [T.PROCESSOR__INIT_ERROR, 'Initialisation echouée', Colour.failure],
      [C.OK__INITIALIZED, 'Initialisé', Colour.success],
    ]),
    subState([
      [T.PROCESSOR__CONNECT_RES_ERR, 'Connexion échouée', Colour.failure],
      [T.PROCESSOR__CONNECTION_STARTED, 'Connexion en cours', Colour.progress],
      [T.PROCESSOR__OUT_EVENT, 'Connexion réussie', Colour.success],
      [C.OK__CONNECTED, 'Connecté', Colour.success],
    ]),
  ],
  // Input 0 is the supervisor's state, looked up in initialisation first;
  // input 1 is the engine's code, which always goes to the connection.
  file(input, value) {
    return input === 0 ? firstHolding(this, [1, 0, 2], value) : CONNECTION
  },
  grants(index, value) {
    return this.lists.success.has(value)
  },
  succeeded(values) {
    return values.every((v) => this.lists.success.has(v))
  },
})

// Colour of one sub-state's small pill: only its own table counts.
export function subStateColour(sub, value) {
  return sub.rows.get(value)?.list ?? Colour.neutral
}

export function subStateText(sub, value) {
  if (value === null) return sub.unsetText
  return sub.rows.get(value)?.text ?? ''
}

// Colour of the module's large pill: here the view's lists count, whatever
// table the value came from.
export function moduleColour(def, values) {
  if (def.succeeded(values)) return Colour.success
  if (values.some((v) => def.lists.progress.has(v))) return Colour.progress
  if (values.some((v) => def.lists.failure.has(v))) return Colour.failure
  return Colour.neutral
}
