// The app against a bare GTK3 + WebKitGTK window with the app's web view settings
// (bench/baseline/bare-webview.c, built here): CPU and wake-ups per second per process, PSS and
// anonymous memory per process, and start-up, in one run, alternating app and baseline rounds.
//   bash e2e/with-display.sh node bench/vs-baseline.mjs      (after scripts/build.sh ci)
// BENCH_SECONDS (default 30) is each measuring window, BENCH_ROUNDS (default 2) the rounds;
// BENCH_COMPARE=/path/to/velmora-desktop adds another build of the app to each round (before/after).
// BENCH_APP_ENV="NAME=value ..." starts the app with these added to its environment (trials).
// BENCH_HOLD_HIDDEN=<seconds> keeps the app hidden with its timer that long after measuring (strace, gdb).
// BENCH_THREADS=1 also lists, per window, the threads that woke most (by process role and thread name).
// The app runs a real day's services: the client enforces screenshots on the shortest interval
// (one minute, uploaded without a preview) and idle detection (15 minutes; a key press before
// the start keeps the quiet display from stopping the timer); usage tracking runs, the webcam is off, and the realtime
// channel must be connected before any window is measured. BENCH_DAY=0 measures a bare timer.
// The app runs under WebKitWebDriver (to sign in and start a timer); the baseline runs alone.
// PSS of file pages is shared with every other WebKit process on the machine: compare anon too.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { appBinary, launchApp, repoRoot, sleep, waitFor, windowFacts, writeStoreFile } from '../e2e/lib/app.mjs';
import { startBackend } from '../e2e/lib/backend.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../e2e/lib/ui.mjs';

const SECONDS = Number(process.env.BENCH_SECONDS ?? 30);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 2);
const SETTLE_MS = 5000;
const DAY = process.env.BENCH_DAY !== '0';
const ROUTE_OPTIMISER = 2;
const run = promisify(execFile);
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function buildBaseline() {
  const out = join(repoRoot, 'build/bench');
  mkdirSync(out, { recursive: true });
  const binary = join(out, 'bare-webview');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0', 'webkit2gtk-4.1']).toString().trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-o', binary, join(repoRoot, 'bench/baseline/bare-webview.c'), ...flags]);
  return binary;
}

const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

function stat(pid) {
  const text = read(`/proc/${pid}/stat`);
  if (!text) return null;
  const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { ppid: Number(rest[1]), cpuTicks: Number(rest[11]) + Number(rest[12]), startTicks: Number(rest[19]) };
}

// Times each thread of the process was put on a CPU (each is a wake-up of that thread), by thread:
// threads come and go, so windows compare thread by thread.
function wakeups(pid, into) {
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return into;
  }
  for (const tid of tasks) {
    const fields = (read(`/proc/${pid}/task/${tid}/schedstat`) ?? '').trim().split(' ');
    into.set(`${pid}/${tid}`, Number(fields[2] ?? 0) || 0);
    // Unnamed threads carry the process's name: the main thread is told apart from them.
    const name = (read(`/proc/${pid}/task/${tid}/comm`) ?? '?').trim();
    if (!threadNames.has(`${pid}/${tid}`)) threadNames.set(`${pid}/${tid}`, String(tid) === String(pid) ? `${name} (main)` : name);
  }
  return into;
}
const threadNames = new Map();

function busiestThreads(role, before, after, wall) {
  const byName = new Map();
  for (const [tid, count] of after) {
    const name = `${role}: ${threadNames.get(tid) ?? '?'}`;
    byName.set(name, (byName.get(name) ?? 0) + (count - (before.get(tid) ?? 0)) / wall);
  }
  return [...byName].filter(([, rate]) => rate >= 0.5);
}

function wakeupsBetween(before, after) {
  let sum = 0;
  for (const [tid, count] of after) sum += count - (before.get(tid) ?? 0);
  return sum;
}

function memory(pid) {
  const text = read(`/proc/${pid}/smaps_rollup`) ?? '';
  const kb = (key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) ?? [])[1] ?? 0);
  return { pssMB: kb('Pss') / 1024, anonMB: kb('Anonymous') / 1024 };
}

function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (s) parents.set(Number(name), s.ppid);
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) for (const [pid, ppid] of parents) if (ppid === found[i]) found.push(pid);
  return found;
}

function roleOf(pid) {
  const command = (read(`/proc/${pid}/comm`) ?? '').trim();
  if (/WebKitWebProces|WebProcess/i.test(command)) return 'web';
  if (/WebKitNetworkPr|NetworkProcess/i.test(command)) return 'network';
  if (/velmora|bare-webview/i.test(command)) return 'ui';
  return null;
}

function processesUnder(root) {
  const roles = {};
  for (const pid of descendants(root)) {
    const role = roleOf(pid);
    if (role) (roles[role] ??= []).push(pid);
  }
  return roles;
}

const uptimeSeconds = () => Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
// Milliseconds since the process was exec'd (10 ms resolution).
const msSinceStart = (pid) => (uptimeSeconds() - stat(pid).startTicks / TICKS) * 1000;

function sample(roles) {
  const out = {};
  for (const [role, pids] of Object.entries(roles)) {
    out[role] = { cpu: 0, wake: new Map() };
    for (const pid of pids) {
      out[role].cpu += stat(pid)?.cpuTicks ?? 0;
      wakeups(pid, out[role].wake);
    }
  }
  return out;
}

async function measure(roles, label) {
  const before = sample(roles);
  const started = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const after = sample(roles);
  const rows = {};
  const threads = [];
  for (const role of ['ui', 'web', 'network']) {
    if (!roles[role]) continue;
    threads.push(...busiestThreads(role, before[role].wake, after[role].wake, wall));
    const mem = roles[role].map(memory).reduce((a, b) => ({ pssMB: a.pssMB + b.pssMB, anonMB: a.anonMB + b.anonMB }), { pssMB: 0, anonMB: 0 });
    rows[role] = {
      cpuPercent: (((after[role].cpu - before[role].cpu) / TICKS / wall) * 100),
      wakeupsPerSecond: wakeupsBetween(before[role].wake, after[role].wake) / wall,
      ...mem,
    };
  }
  rows.total = Object.values(rows).reduce(
    (a, r) => ({ cpuPercent: a.cpuPercent + r.cpuPercent, wakeupsPerSecond: a.wakeupsPerSecond + r.wakeupsPerSecond, pssMB: a.pssMB + r.pssMB, anonMB: a.anonMB + r.anonMB }),
    { cpuPercent: 0, wakeupsPerSecond: 0, pssMB: 0, anonMB: 0 },
  );
  if (process.env.BENCH_THREADS === '1') {
    threads.sort((a, b) => b[1] - a[1]);
    console.log(`busiest threads, ${label}:`);
    console.log(threads.slice(0, 14).map(([name, rate]) => `  ${rate.toFixed(1).padStart(6)}/s  ${name}`).join('\n'));
  }
  return rows;
}

async function runBaseline(binary, mode) {
  const child = spawn(binary, [mode], { stdio: ['ignore', 'pipe', 'inherit'] });
  let startupMs = null;
  const loaded = new Promise((resolve) => {
    let buffer = '';
    child.stdout.on('data', (d) => {
      buffer += d;
      if (startupMs === null && /loaded/.test(buffer)) {
        startupMs = msSinceStart(child.pid);
        resolve();
      }
    });
  });
  try {
    await Promise.race([loaded, sleep(20000)]);
    await sleep(SETTLE_MS);
    const rows = await measure(processesUnder(child.pid), `bare, ${mode}`);
    return { startupMs, rows };
  } finally {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await exited;
  }
}

// Counts the page's bridge calls by command (and store file or URL path) during a window.
const countCalls = (app) =>
  app.eval(`
    // Each access gives a new handler object: wrap its prototype's method.
    const proto = Object.getPrototypeOf(window.webkit.messageHandlers.velmora);
    if (!window.__benchCalls) {
      const post = proto.postMessage;
      const count = (m) => {
        const a = m.args || {};
        const what = m.cmd + (a.path ? ' ' + a.path + (a.key ? '/' + a.key : '') : a.url ? ' ' + new URL(a.url).pathname : '');
        window.__benchCalls[what] = (window.__benchCalls[what] || 0) + 1;
      };
      proto.postMessage = function (m) {
        window.__benchMessages += 1;
        // A batch is one message carrying several calls: count the calls inside it.
        if (m.cmd === 'batch') for (const call of m.args.calls) count(call);
        else count(m);
        return post.call(this, m);
      };
    }
    window.__benchCalls = {};
    window.__benchMessages = 0;
  `);
const reportCalls = async (app, label) => {
  const calls = Object.entries(await app.eval('return window.__benchCalls')).sort((a, b) => b[1] - a[1]);
  const messages = await app.eval('return window.__benchMessages');
  const total = calls.reduce((n, [, c]) => n + c, 0);
  console.log(
    `bridge calls, ${label}: ${(total / SECONDS).toFixed(2)}/s in ${(messages / SECONDS).toFixed(2)} messages/s\n${calls.map(([w, c]) => `  ${String(c).padStart(4)}  ${w}`).join('\n')}`,
  );
};

async function measureApp(app, label) {
  if (process.env.BENCH_THREADS === '1') await countCalls(app);
  const rows = await measure(processesUnder(app.driverProcess.pid), label);
  if (process.env.BENCH_THREADS === '1') await reportCalls(app, label);
  return rows;
}

// What the client enforces on the project for a day at work.
const enforcedDay = {
  client_owner_id: 2,
  is_locked: true,
  has_enforced_prefs: true,
  lock_state: {
    screenshotEnabled: true, screenshotInterval: true, screenshotBlur: true, showPreview: true, overlayPreview: true,
    idleEnabled: true, idleTimeout: true, camCaptureEnabled: false, camCaptureInterval: false,
  },
  effective_prefs: {
    screenshots_enabled: true, screenshot_interval_minutes: 1, screenshots_blur_enabled: false, show_preview: false, overlay_preview: false,
    idle_detection_enabled: true, idle_timeout_minutes: 15, cam_captures_enabled: null, cam_capture_interval_minutes: null,
  },
  notify: false,
};

// The realtime channel is up when a raw event on the user's private channel reaches a subscriber.
const realtimeConnected = (backend) =>
  waitFor(async () => (await backend.control('POST', '/broadcast', { channel: 'private-App.Models.User.1', event: 'bench.probe', data: {} })).delivered > 0, {
    what: 'the realtime channel',
    timeout: 20000,
    interval: 250,
  });

async function runApp(backend, round, binary, label) {
  const launched = Date.now();
  const env = Object.fromEntries((process.env.BENCH_APP_ENV ?? '').split(/\s+/).filter(Boolean).map((pair) => pair.split(/=(.*)/s).slice(0, 2)));
  const profile = profileFor(`bench-vs-baseline-${round}-${label}`, backend.apiBaseUrl);
  if (DAY) {
    // All three files exist, so the first answer does not seed them from the server's values:
    // the webcam is the user's to choose, off here (there is no camera).
    writeStoreFile(profile, 'screenshot-settings.json', {
      settings: { enabled: true, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10, blurEnabled: false, useOverlayPreview: true },
    });
    writeStoreFile(profile, 'idle-settings.json', { settings: { enabled: true, thresholdMinutes: 15, behavior: 'auto_pause' } });
    writeStoreFile(profile, 'cam-capture-settings.json', { settings: { enabled: false, intervalMinutes: 10, showPreview: false, previewTimeoutSeconds: 10 } });
  }
  const app = await launchApp(profile, { binary, env });
  try {
    await waitFor(() => app.eval(`const f = document.getElementById('login-email'); return !!f && !f.disabled`), {
      what: 'the sign-in form',
      timeout: 20000,
      interval: 20,
    });
    const roles = processesUnder(app.driverProcess.pid);
    const uiPid = roles.ui?.[0];
    const startupMs = uiPid ? msSinceStart(uiPid) : Date.now() - launched;
    await signIn(app, 'ana@example.com', 'velmora-demo');
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 20000 });
    await sleep(SETTLE_MS);
    if (DAY) await realtimeConnected(backend);
    const idle = await measureApp(app, 'signed in, no timer');
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', 'Route Optimiser');
    // Real input: the display's idle time counts from its last key, not from WebDriver's clicks.
    if (DAY) await run('xdotool', ['key', 'shift']);
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
    if (DAY) {
      await waitFor(async () => /^📸Next in/.test((await app.eval(`const n = document.querySelector('.shot-status'); return n && n.textContent`)) ?? ''), {
        what: 'the screenshot schedule',
      });
      await realtimeConnected(backend);
    }
    await sleep(SETTLE_MS);
    const tracking = await measureApp(app, 'timer running');
    // Another program's window over the whole tracker, as when the user works.
    const cover = spawn('xmessage', ['-geometry', '1280x800+0+0', '-title', 'Covering window', 'Work in another program'], { stdio: 'ignore' });
    let covered;
    try {
      const coverWindow = await waitFor(async () => (await run('xdotool', ['search', '--onlyvisible', '--name', '^Covering window$']).catch(() => ({ stdout: '' }))).stdout.trim().split('\n')[0], {
        what: 'the covering window',
      });
      await run('xdotool', ['windowactivate', '--sync', coverWindow]);
      await sleep(SETTLE_MS);
      covered = await measureApp(app, 'timer running, window covered');
    } finally {
      cover.kill();
    }
    await run('xdotool', ['windowactivate', '--sync', (await windowFacts()).id]).catch(() => undefined);
    // Hidden to the tray, as an all-day tracker mostly is.
    await app.eval(`return window.velmora.invoke('shell:window_visibility', { label: 'main', visible: false })`);
    await sleep(SETTLE_MS);
    const hidden = await measureApp(app, 'timer running, window hidden');
    // BENCH_HOLD_HIDDEN=<seconds>: stay hidden that long after measuring, for strace or gdb.
    if (Number(process.env.BENCH_HOLD_HIDDEN) > 0) {
      console.log(`holding the hidden state ${process.env.BENCH_HOLD_HIDDEN} s; app pid ${await app.pid()}`);
      await sleep(Number(process.env.BENCH_HOLD_HIDDEN) * 1000);
    }
    await app.eval(`return window.velmora.invoke('shell:window_visibility', { label: 'main', visible: true })`);
    await app.eval(`return window.__velmoraTracker && window.__velmoraTracker.handleStop()`);
    return { startupMs, idle, tracking, covered, hidden };
  } finally {
    await app.quit();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};
const fmt = (rows) =>
  Object.fromEntries(
    Object.entries(rows).map(([role, r]) => [
      role,
      { 'CPU %': r.cpuPercent.toFixed(2), 'wake-ups/s': r.wakeupsPerSecond.toFixed(1), 'PSS MB': r.pssMB.toFixed(1), 'anon MB': r.anonMB.toFixed(1) },
    ]),
  );

const binary = buildBaseline();
const builds = [['app', appBinary], ...(process.env.BENCH_COMPARE ? [['compared', process.env.BENCH_COMPARE]] : [])];
const backend = await startBackend({ port: 8000 });
if (DAY) await backend.control('PUT', `/projects/${ROUTE_OPTIMISER}/preferences`, enforcedDay);
const results = Object.fromEntries(builds.map(([name]) => [name, []]));
try {
  for (let round = 1; round <= ROUNDS; round++) {
    const bareStatic = await runBaseline(binary, 'static');
    const bareTicking = await runBaseline(binary, 'ticking');
    console.log(`\nround ${round}: bare start-up ${bareStatic.startupMs?.toFixed(0)} ms to its load event`);
    for (const [label, rows] of [
      ['bare, static page', bareStatic.rows],
      ['bare, ticking clock', bareTicking.rows],
    ]) {
      console.log(label);
      console.table(fmt(rows));
    }
    for (const [name, path] of builds) {
      const app = await runApp(backend, round, path, name);
      results[name].push({ bareStatic, bareTicking, app });
      console.log(`${name} (${path}): start-up ${app.startupMs.toFixed(0)} ms to the sign-in form`);
      for (const [label, rows] of [
        [`${name}, signed in, no timer`, app.idle],
        [`${name}, timer running`, app.tracking],
        [`${name}, timer running, window covered`, app.covered],
        [`${name}, timer running, window hidden`, app.hidden],
      ]) {
        console.log(label);
        console.table(fmt(rows));
      }
    }
  }
} finally {
  await backend.stop();
}

for (const [name, path] of builds) summarise(name, path, results[name]);

function summarise(name, path, rounds) {
  const ratio = (pick) => median(rounds.map(pick)).toFixed(2);
  console.log(`\n${name} (${path}): median ratios over ${rounds.length} round(s), ${SECONDS} s windows (goal in brackets):`);
  console.table({
    'CPU, timer running / bare ticking (≤1.5)': ratio((r) => r.app.tracking.total.cpuPercent / r.bareTicking.rows.total.cpuPercent),
    'CPU, idle signed in / bare static (≤1.2)': ratio((r) => r.app.idle.total.cpuPercent / r.bareStatic.rows.total.cpuPercent),
    'wake-ups, timer running / bare ticking (≤1.5)': ratio((r) => r.app.tracking.total.wakeupsPerSecond / r.bareTicking.rows.total.wakeupsPerSecond),
    'wake-ups, idle signed in / bare ticking (≤1.5)': ratio((r) => r.app.idle.total.wakeupsPerSecond / r.bareTicking.rows.total.wakeupsPerSecond),
    'wake-ups/s, timer running, window hidden (<19)': median(rounds.map((r) => r.app.hidden.total.wakeupsPerSecond)).toFixed(1),
    'wake-ups, timer running, covered / bare ticking': ratio((r) => r.app.covered.total.wakeupsPerSecond / r.bareTicking.rows.total.wakeupsPerSecond),
    'PSS, timer running / bare static (≤1.25)': ratio((r) => r.app.tracking.total.pssMB / r.bareStatic.rows.total.pssMB),
    'anon, timer running / bare static': ratio((r) => r.app.tracking.total.anonMB / r.bareStatic.rows.total.anonMB),
    'start-up, sign-in form / bare load (≤1.3)': ratio((r) => r.app.startupMs / r.bareStatic.startupMs),
  });
}
