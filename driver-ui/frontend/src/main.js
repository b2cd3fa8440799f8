import { createApp } from 'vue'
import 'bootstrap/dist/css/bootstrap.min.css'
import '@fontsource/nunito/latin-400.css'
import './style.css'
import App from './App.vue'

async function start() {
  // In a plain browser during development there is no shell: a stand-in
  // plays the program with a scripted event feed. Production builds drop
  // this branch, stand-in included.
  if (import.meta.env.DEV && !window.qor) {
    const { installDevShell } = await import('./standin/dev.js')
    installDevShell()
  }
  createApp(App).mount('#app')
}

start()
