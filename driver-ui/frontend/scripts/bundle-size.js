// Prints the built page's size, gzipped at the highest level, fonts apart:
//   node scripts/bundle-size.js [dist folder]
// The goal for the page without its fonts is under 400 KB gzipped.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { gzipSync } from 'node:zlib'

const root = process.argv[2] ?? 'dist'
const FONT = /\.(woff2?|ttf|otf|eot)$/

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? files(path) : [path]
  })
}

const totals = { page: { raw: 0, gzip: 0 }, fonts: { raw: 0, gzip: 0 } }
for (const path of files(root).sort()) {
  const bytes = readFileSync(path)
  const gzip = gzipSync(bytes, { level: 9 }).length
  const kind = FONT.test(path) ? 'fonts' : 'page'
  totals[kind].raw += bytes.length
  totals[kind].gzip += gzip
  console.log(`${relative(root, path).padEnd(44)} ${String(bytes.length).padStart(8)} B  ${String(gzip).padStart(8)} B gzipped`)
}
const kb = (n) => (n / 1024).toFixed(1)
console.log(`page without fonts: ${kb(totals.page.raw)} KB, ${kb(totals.page.gzip)} KB gzipped (goal < 400 KB gzipped)`)
console.log(`fonts: ${kb(totals.fonts.raw)} KB, ${kb(totals.fonts.gzip)} KB gzipped`)
