// Full sync of 1,000 stopped offline entries (two organisations) against the local
// reference backend: requests made and wall time.
// Run from the repository root: node bench/sync.bench.mjs   (ENTRIES=n to change the count)
// The UI modules are loaded through Vite so they see the same build-time values as the app.
import { createServer } from '../ui/node_modules/vite/dist/node/index.js';
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../ui', import.meta.url));
const vite = await createServer({
  root: ui,
  configFile: false,
  logLevel: 'error',
  server: { middlewareMode: true, hmr: false, fs: { allow: [fileURLToPath(new URL('..', import.meta.url))] } },
  optimizeDeps: { noDiscovery: true, include: [] },
});
try {
  const { runSyncBench } = await vite.ssrLoadModule(fileURLToPath(new URL('./syncBench.ts', import.meta.url)));
  const report = await runSyncBench(Number(process.env.ENTRIES ?? 1000));
  console.log(JSON.stringify(report, null, 2));
} finally {
  await vite.close();
}
