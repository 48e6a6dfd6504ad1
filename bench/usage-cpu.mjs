// CPU of the app during 60 s of tracking with usage sampling every second (the foreground
// window is another program's), against the same 60 s signed in without a timer, and the
// sampling alone (window query every second, store write every five) without a timer. Counts
// the UI process (velmora-desktop: input thread, window queries), the web content process
// and the network process, from /proc/<pid>/stat.
// Run: bash e2e/with-display.sh node bench/usage-cpu.mjs   (after scripts/build.sh ci)
// BENCH_SECONDS (default 60) sets the length of each window.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { appDataDir, launchApp, sleep, waitFor } from '../e2e/lib/app.mjs';
import { startBackend } from '../e2e/lib/backend.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../e2e/lib/ui.mjs';

const SECONDS = Number(process.env.BENCH_SECONDS ?? 60);
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(rest[1]), cpuTicks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}

function appProcesses(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) if (/^\d+$/.test(name)) parents.set(Number(name), stat(name)?.ppid);
  const roles = {};
  const queue = [root];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [pid, ppid] of parents) {
      if (ppid !== parent) continue;
      queue.push(pid);
      let comm = '';
      try {
        comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      } catch {
        continue;
      }
      const role = /WebProces/i.test(comm) ? 'web' : /NetworkPr/i.test(comm) ? 'network' : /velmora/i.test(comm) ? 'ui' : null;
      if (role) (roles[role] ??= []).push(pid);
    }
  }
  return roles;
}

async function measure(roles, label) {
  const cpu = () => Object.fromEntries(Object.entries(roles).map(([r, pids]) => [r, pids.reduce((s, p) => s + (stat(p)?.cpuTicks ?? 0), 0)]));
  const before = cpu();
  const started = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const after = cpu();
  const rows = {};
  let total = 0;
  for (const role of Object.keys(roles)) {
    const seconds = (after[role] - before[role]) / TICKS;
    total += seconds;
    rows[role] = { cpuSeconds: Number(seconds.toFixed(2)), percentOfOneCore: Number(((seconds / wall) * 100).toFixed(2)) };
  }
  rows.total = { cpuSeconds: Number(total.toFixed(2)), percentOfOneCore: Number(((total / wall) * 100).toFixed(2)) };
  console.log(`\n${label} (${wall.toFixed(1)} s wall)`);
  console.table(rows);
  return rows;
}

const backend = await startBackend({ port: 8000 });
const profile = profileFor('bench-usage-cpu', backend.apiBaseUrl);
let app;
let other;
try {
  app = await launchApp(profile);
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 20000 });
  const roles = appProcesses(app.driverProcess.pid);
  await sleep(5000);
  const idle = await measure(roles, 'signed in, no timer');

  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  // Another program in the foreground: every sample names a window that is not ours.
  other = spawn('xmessage', ['-title', 'Benchmark notes', 'usage'], { stdio: 'ignore' });
  await sleep(1000);
  const tracking = await measure(roles, `tracking with usage sampling every 1 s`);

  const queue = JSON.parse(readFileSync(join(appDataDir(profile), 'tracker-usage-queue.json'), 'utf8')).usage_queue ?? [];
  const sampled = queue.reduce((s, i) => s + (i.total_duration ?? 0), 0);
  console.log(`usage checkpoint of the running session: ${sampled} s counted (${JSON.stringify(queue.map((i) => i.usage_data))})`);
  const extra = tracking.total.cpuSeconds - idle.total.cpuSeconds;
  console.log(
    `\ntracking cost over the idle window: ${extra.toFixed(2)} CPU s per ${SECONDS} s (${((extra / SECONDS) * 100).toFixed(2)}% of one core);` +
      ` UI process alone while tracking: ${tracking.ui?.percentOfOneCore ?? '?'}% of one core`,
  );
  await clickButton(app, 'Stop Timer');
  await waitForText(app, 'Start Timer');

  // The sampling alone, without a timer: the window query every second and a store write
  // every five, as the page does them while tracking.
  await app.eval(`
    const v = window.velmora;
    window.__benchSampling = [
      setInterval(() => v.invoke('get_current_window_info').catch(() => null), 1000),
      setInterval(() => v.invoke('store:open', { path: 'bench-usage.json' })
        .then(() => v.invoke('store:set', { path: 'bench-usage.json', key: 'k', value: [{ type: 'app', name: 'xmessage', time_spent: Date.now() % 97 }] }))
        .then(() => v.invoke('store:save', { path: 'bench-usage.json' })).catch(() => null), 5000),
    ];`);
  await sleep(2000);
  const sampling = await measure(roles, 'usage sampling alone (no timer)');
  await app.eval(`for (const t of window.__benchSampling) clearInterval(t);`);
  const sampleCost = sampling.total.cpuSeconds - idle.total.cpuSeconds;
  console.log(`sampling alone over the idle window: ${sampleCost.toFixed(2)} CPU s per ${SECONDS} s (${((sampleCost / SECONDS) * 100).toFixed(2)}% of one core)`);
} finally {
  other?.kill();
  await app?.quit();
  await backend.stop();
}
