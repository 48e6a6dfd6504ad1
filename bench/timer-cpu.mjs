// CPU used by the app while a timer runs with the window visible, against the same window
// signed in with no timer: the UI process (velmora-desktop), the web content process and
// the network process, read from /proc/<pid>/stat before and after each window.
// Run: bash e2e/with-display.sh node bench/timer-cpu.mjs   (after scripts/build.sh ci)
// BENCH_SECONDS (default 60) sets the length of each window; BENCH_BASELINE=0 skips the idle one.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { launchApp, sleep, waitFor } from '../e2e/lib/app.mjs';
import { startBackend } from '../e2e/lib/backend.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../e2e/lib/ui.mjs';

const SECONDS = Number(process.env.BENCH_SECONDS ?? 60);
const BASELINE = process.env.BENCH_BASELINE !== '0';
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name is in parentheses and may hold spaces: split after it.
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(rest[1]), cpuTicks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}

function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// Every process below `root` (the WebKitWebDriver that started the app).
function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (s) parents.set(Number(name), s.ppid);
  }
  const found = [];
  const queue = [root];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [pid, ppid] of parents) {
      if (ppid === parent) {
        found.push(pid);
        queue.push(pid);
      }
    }
  }
  return found;
}

function roleOf(command) {
  if (/WebKitWebProces|WebProcess/i.test(command)) return 'web';
  if (/WebKitNetworkPr|NetworkProcess/i.test(command)) return 'network';
  if (/velmora/i.test(command)) return 'ui';
  return null;
}

function appProcesses(driverPid) {
  const roles = {};
  for (const pid of descendants(driverPid)) {
    const role = roleOf(commandOf(pid));
    if (role) (roles[role] ??= []).push(pid);
  }
  return roles;
}

function sample(roles) {
  const out = {};
  for (const [role, pids] of Object.entries(roles)) {
    out[role] = pids.reduce((sum, pid) => sum + (stat(pid)?.cpuTicks ?? 0), 0);
  }
  return out;
}

async function measure(roles, label) {
  const before = sample(roles);
  const started = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const wallSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  const after = sample(roles);
  const rows = {};
  let total = 0;
  for (const role of Object.keys(roles)) {
    const cpuSeconds = (after[role] - before[role]) / TICKS;
    total += cpuSeconds;
    rows[role] = { cpuSeconds: Number(cpuSeconds.toFixed(2)), percentOfOneCore: Number(((cpuSeconds / wallSeconds) * 100).toFixed(2)) };
  }
  rows.total = { cpuSeconds: Number(total.toFixed(2)), percentOfOneCore: Number(((total / wallSeconds) * 100).toFixed(2)) };
  console.log(`\n${label} (${wallSeconds.toFixed(1)} s wall)`);
  console.table(rows);
  return rows;
}

async function startBackendOn8000() {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startBackend({ port: 8000 });
    } catch (error) {
      if (attempt >= 30) throw error;
      console.log('port 8000 busy, retrying in 10 s');
      await sleep(10000);
    }
  }
}

const backend = await startBackendOn8000();
let app;
try {
  app = await launchApp(profileFor('bench-timer-cpu', backend.apiBaseUrl));
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 20000 });
  const roles = appProcesses(app.driverProcess.pid);
  console.log('processes:', Object.fromEntries(Object.entries(roles).map(([role, pids]) => [role, pids.join(',')])));
  for (const role of ['ui', 'web', 'network']) if (!roles[role]) console.warn(`no ${role} process found`);

  // Let the first catalogue loads and sync checks settle.
  await sleep(5000);
  const idle = BASELINE ? await measure(roles, 'signed in, no timer') : null;

  let through = 'the tracker screen';
  try {
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', 'Route Optimiser');
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
  } catch (error) {
    through = 'the diagnostics handle';
    console.warn('start through the screen failed, using the controller directly:', error.message);
    await app.eval(
      `const c = window.__velmoraTracker;
       c.setSelection({ clientId: null, clientName: null, projectId: 3, projectName: 'Driver App', taskId: null, taskName: null });
       return c.handleStart();`,
    );
  }
  const runningOnServer = await waitFor(
    async () => (await backend.control('GET', '/tables/time_entries?user_id=1')).some((e) => e.ended_at === null),
    { what: 'a running entry on the server', timeout: 10000 },
  );
  console.log(`timer started through ${through}; running on the server: ${runningOnServer}`);
  const running = await measure(roles, 'timer running, window visible');

  if (idle) {
    const extra = running.total.cpuSeconds - idle.total.cpuSeconds;
    console.log(`\ntimer cost over the idle window: ${extra.toFixed(2)} CPU s per ${SECONDS} s (${((extra / SECONDS) * 100).toFixed(2)}% of one core)`);
  }
  await app.eval(`return window.__velmoraTracker && window.__velmoraTracker.handleStop()`);
} finally {
  await app?.quit();
  await backend.stop();
}
