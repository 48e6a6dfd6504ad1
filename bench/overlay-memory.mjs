// Memory the preview overlay costs: PSS and anonymous memory of the app's processes (UI, web,
// network) before the overlay window exists, while it shows a capture, and after it is hidden.
//   bash e2e/with-display.sh node bench/overlay-memory.mjs      (after scripts/build.sh ci)
// BENCH_SETTLE_MS (default 6000) is the wait before each reading.
import { readFileSync, readdirSync } from 'node:fs';
import { launchApp, makeProfile, sleep } from '../e2e/lib/app.mjs';

const SETTLE_MS = Number(process.env.BENCH_SETTLE_MS ?? 6000);
// A 4 × 4 PNG, so the reading is about the window and page, not the image.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAEAQMAAACTPww9AAAAA1BMVEX/AAAZ4gk3AAAAC0lEQVQI12NgQAcAABAAAR0T9rgAAAAASUVORK5CYII=';

const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(`/proc/${name}/stat`);
    if (stat) parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) for (const [pid, ppid] of parents) if (ppid === found[i]) found.push(pid);
  return found;
}

function roleOf(pid) {
  const command = (read(`/proc/${pid}/comm`) ?? '').trim();
  if (/WebKitWebProces/i.test(command)) return 'web';
  if (/WebKitNetworkPr/i.test(command)) return 'network';
  if (/velmora/i.test(command)) return 'ui';
  return null;
}

function reading(root) {
  const out = { processes: 0, pssMB: 0, anonMB: 0 };
  for (const pid of descendants(root)) {
    if (!roleOf(pid)) continue;
    const text = read(`/proc/${pid}/smaps_rollup`) ?? '';
    const kb = (key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) ?? [])[1] ?? 0);
    out.processes += 1;
    out.pssMB += kb('Pss') / 1024;
    out.anonMB += kb('Anonymous') / 1024;
  }
  return out;
}

const app = await launchApp(makeProfile('overlay-memory'));
const root = app.driverProcess.pid;
const rows = {};
try {
  await sleep(SETTLE_MS);
  rows['no overlay yet'] = reading(root);
  // The same wait again without the overlay: how much the readings drift on their own.
  await sleep(SETTLE_MS);
  rows['no overlay, later'] = reading(root);
  await app.invoke('set_overlay_data', { imageData: PNG, countdown: 60, clientUid: 'bench' });
  await app.invoke('show_screenshot_overlay');
  await sleep(SETTLE_MS);
  rows['overlay shown'] = reading(root);
  await app.invoke('close_screenshot_overlay');
  await sleep(SETTLE_MS);
  rows['overlay hidden'] = reading(root);
  await app.invoke('set_overlay_data', { imageData: PNG, countdown: 60, clientUid: 'bench-2' });
  await app.invoke('show_screenshot_overlay');
  await sleep(SETTLE_MS);
  rows['shown again'] = reading(root);
} finally {
  await app.invoke('process:exit', {}).catch(() => undefined);
  await app.quit();
}
const base = rows['no overlay yet'];
console.table(
  Object.fromEntries(
    Object.entries(rows).map(([name, r]) => [
      name,
      { processes: r.processes, 'PSS MB': r.pssMB.toFixed(1), 'anon MB': r.anonMB.toFixed(1), 'Δ PSS MB': (r.pssMB - base.pssMB).toFixed(1) },
    ]),
  ),
);
