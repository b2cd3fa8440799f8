// The placeholder page: everything through window.qor, as the real page.
const $ = (id) => document.getElementById(id);
const qor = window.qor;

function show(state) {
  const ext = state.ExternalState || {};
  const pe = (state.Modules || {}).Pe || {};
  const parts = [];
  parts.push(ext.ready ? 'prêt' : 'démarrage');
  parts.push(ext.registered ? `enregistré (${ext.id || ''})` : 'non enregistré');
  parts.push(ext.paired ? 'appairé' : 'non appairé');
  parts.push(ext.connected ? 'connecté' : ext.connecting ? 'connexion…' : 'déconnecté');
  $('status').textContent = parts.join(' · ');
  const content = pe.Content || {};
  $('card').textContent = pe.ProcessorState ? `Moteur : ${pe.ProcessorState} ${content.Message || ''}` : '';
  // REQ__ASK_CARRIER_CODE asks for the carrier code.
  $('carrier').hidden = pe.ProcessorState !== 305;
  $('minimize').checked = !!state.minimizeState;
}

if (qor) {
  qor.on('event', show);
  qor.on('versions', (v) => {
    $('versions').textContent = v ? Object.entries(v).map(([k, x]) => `${k} ${x}`).join(' · ') : '';
  });
  $('carrier').addEventListener('submit', (e) => {
    e.preventDefault();
    qor.call('SendCarrierCode', $('code').value).catch((err) => qor.log(`SendCarrierCode: ${err.message}`));
    $('code').value = '';
  });
  $('cancel').addEventListener('click', () => qor.call('CancelAskCarrierCode').catch(() => {}));
  $('minimize').addEventListener('change', (e) => qor.call('SetSettings', e.target.checked).catch(() => {}));
  qor.call('GetMinimizeState').then((on) => { $('minimize').checked = on; }).catch(() => {});
} else {
  $('status').textContent = 'Page ouverte hors de l’application.';
}
