import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  // The shell serves the files from inside the program under its own scheme:
  // every reference must be relative, and stable names let the program list
  // the files without reading the build's manifest.
  base: './',
  build: {
    assetsInlineLimit: 0,
    rolldownOptions: {
      // The timing report is advice about plugins, printed on slow machines.
      checks: { bundlerTimings: false },
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
  },
})
