// Bridge round-trip latency and start-up time to the page's load event, in the real app.
// Run: bash e2e/with-display.sh node bench/bridge.bench.mjs   (after scripts/build.sh ci)
import { launchApp, makeProfile } from '../e2e/lib/app.mjs';
import { startBackend } from '../e2e/lib/backend.mjs';

const runs = Number(process.env.STARTUP_RUNS ?? 5);
const calls = Number(process.env.ROUND_TRIPS ?? 500);

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const fmt = (n) => n.toFixed(2);

const backend = await startBackend({ port: 8000 });
const startups = [];
let httpTimes = null;
let roundTrips = null;
for (let i = 0; i < runs; i++) {
  const profile = makeProfile('bench');
  const requested = Date.now();
  const app = await launchApp(profile);
  const loadEnd = await app.eval(
    'const n = performance.getEntriesByType("navigation")[0]; return performance.timeOrigin + n.loadEventEnd;',
  );
  startups.push(loadEnd - requested);
  if (i === 0) {
    roundTrips = await app.session.executeAsyncScript(
      `const [n, done] = arguments;
       (async () => {
         // The page clock is coarse (1 ms), so time batches of calls and divide.
         const times = [];
         for (let k = 0; k < 20; k++) await window.velmora.invoke('shell:app_info');
         for (let b = 0; b < n / 50; b++) {
           const t = performance.now();
           for (let k = 0; k < 50; k++) await window.velmora.invoke('shell:app_info');
           times.push((performance.now() - t) / 50);
         }
         const big = 'x'.repeat(1024 * 1024);
         const t = performance.now();
         await window.velmora.invoke('shell:window_exists', { label: big });
         const megabyte = performance.now() - t;
         done({ times, megabyte });
       })();`,
      calls,
    );
  }
  if (i === 0) {
    // A GET of a tiny answer from the local backend through the page's bridge and libcurl.
    httpTimes = await app.session.executeAsyncScript(
      `const [url, done] = arguments;
       (async () => {
         const one = (rid) => window.velmora.invoke('http:fetch', { rid, method: 'GET', url, headers: [], body: null, connectTimeoutMs: null, timeoutMs: 5000 });
         for (let k = 0; k < 20; k++) await one(k);
         const times = [];
         for (let b = 0; b < 10; b++) {
           const t = performance.now();
           for (let k = 0; k < 20; k++) await one(1000 + b * 20 + k);
           times.push((performance.now() - t) / 20);
         }
         done(times);
       })();`,
      `${backend.apiBaseUrl}/health`,
    );
  }
  await app.quit();
}
await backend.stop();

const sortedTimes = [...roundTrips.times].sort((a, b) => a - b);
const sortedStart = [...startups].sort((a, b) => a - b);
console.log(`bridge round trip (${calls} sequential calls in batches of 50): mean per call median ${fmt(pct(sortedTimes, 50))} ms, worst batch ${fmt(sortedTimes.at(-1))} ms`);
console.log(`bridge round trip with a 1 MB argument: ${fmt(roundTrips.megabyte)} ms`);
const sortedHttp = [...httpTimes].sort((a, b) => a - b);
console.log(`http:fetch of /health from the page (200 sequential requests in batches of 20): mean per request median ${fmt(pct(sortedHttp, 50))} ms, worst batch ${fmt(sortedHttp.at(-1))} ms`);
console.log(`start-up to the load event (${runs} runs, launched through WebKitWebDriver): median ${fmt(pct(sortedStart, 50))} ms, min ${fmt(sortedStart[0])} ms, max ${fmt(sortedStart.at(-1))} ms`);
