// A day at work with every service on at once, in the real window against the local backend:
// the client enforces screenshots (every minute, no preview, no blur) and idle detection (one
// minute) on the project, while the user's own settings say the opposite; the user's webcam
// photos are off (not locked by the client). Sign in, start, type for a while, a screenshot
// and usage reach the server, the idle rule stops the entry at the last input and input
// resumes it, a lock stops and an unlock with input resumes it, the client turns blur on
// mid-run and the next capture is blurred, sign out. The server's records are checked at the end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { appDataDir, artifactsDir, launchApp, sleep, waitFor, windowFacts, writeStoreFile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { track } from '../lib/children.mjs';
import { startFakeLogind } from '../lib/fakeLogind.mjs';
import { choose, clickButton, profileFor, seeBriefly, signIn, waitForText } from '../lib/ui.mjs';

const run = promisify(execFile);
const ANA = 1;
const ROUTE_OPTIMISER = 2;
const NOTES = 'Route planning for the depot';

let backend;
let logind;

before(async () => {
  backend = await startBackend({ port: 8000 });
  logind = await startFakeLogind();
});

after(async () => {
  await logind?.stop();
  await backend?.stop();
});

// What Northwind enforces on the project. The webcam is left to the user.
const enforced = (blur) => ({
  client_owner_id: 2,
  is_locked: true,
  has_enforced_prefs: true,
  lock_state: {
    screenshotEnabled: true,
    screenshotInterval: true,
    screenshotBlur: true,
    showPreview: true,
    overlayPreview: true,
    idleEnabled: true,
    idleTimeout: true,
    camCaptureEnabled: false,
    camCaptureInterval: false,
  },
  effective_prefs: {
    screenshots_enabled: true,
    screenshot_interval_minutes: 1,
    screenshots_blur_enabled: blur,
    show_preview: false,
    overlay_preview: false,
    idle_detection_enabled: true,
    idle_timeout_minutes: 1,
    cam_captures_enabled: null,
    cam_capture_interval_minutes: null,
  },
});

const table = (name, query = '') => backend.control('GET', `/tables/${name}?${query}`);
const lastRequestId = async () => (await backend.control('GET', '/state')).last_request_id;
const xdotool = async (...args) => (await run('xdotool', args, { timeout: 10000 })).stdout.trim();

// The user at the keyboard: a key every `everyMs` until `stop()`; `last` is the last press.
function typist(everyMs = 1500) {
  const state = { last: 0, running: true };
  const done = (async () => {
    while (state.running) {
      await xdotool('key', 'shift');
      state.last = Date.now();
      await sleep(everyMs);
    }
  })();
  return {
    get last() {
      return state.last;
    },
    async stop() {
      state.running = false;
      await done;
      return state.last;
    },
  };
}

// The share of pixels that differ sharply from their neighbour: text and window borders make
// edges; the blur (a downscaled copy drawn back smoothly) leaves almost none.
async function edginess(id, token) {
  const res = await fetch(`${backend.apiBaseUrl}/screenshots/${id}/image`, { headers: { Authorization: `Bearer ${token}`, Accept: '*/*' } });
  assert.equal(res.status, 200, `image of screenshot ${id}`);
  const file = join(mkdtempSync(join(tmpdir(), 'velmora-shot-')), `${id}.webp`);
  writeFileSync(file, Buffer.from(await res.arrayBuffer()));
  const { stdout } = await run('convert', [file, '-colorspace', 'gray', '(', '+clone', '-roll', '+1+0', ')', '-compose', 'difference', '-composite', '-shave', '1x0', '-threshold', '30%', '-format', '%[fx:mean]', 'info:']);
  return Number(stdout.trim());
}

async function apiToken() {
  const res = await fetch(`${backend.apiBaseUrl}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify({ email: 'ana@example.com', password: 'velmora-demo' }),
  });
  return (await res.json()).data.token;
}

const near = (iso, ms, slack, what) =>
  assert.ok(Math.abs(Date.parse(iso) - ms) <= slack, `${what}: ${iso} vs ${new Date(ms).toISOString()}`);

test('a day at work: enforced capture and idle rules, lock, a mid-run rule change and sign-out leave clean records', { timeout: 300000 }, async (t) => {
  await backend.control('PUT', `/projects/${ROUTE_OPTIMISER}/preferences`, { ...enforced(false), notify: false });
  const firstEntryId = Math.max(0, ...(await table('time_entries')).map((e) => e.id)) + 1;

  const profile = profileFor('day-at-work', backend.apiBaseUrl);
  // The user's own settings say the opposite of the client's rules, which must win. All three
  // files exist, so the server's values are not copied into them on the first load.
  writeStoreFile(profile, 'screenshot-settings.json', {
    settings: { enabled: false, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10, blurEnabled: true, useOverlayPreview: true },
  });
  writeStoreFile(profile, 'idle-settings.json', { settings: { enabled: false, thresholdMinutes: 15, behavior: 'auto_pause' } });
  // No camera here: the user's own webcam photos are off, which the client allows.
  writeStoreFile(profile, 'cam-capture-settings.json', { settings: { enabled: false, intervalMinutes: 10, showPreview: false, previewTimeoutSeconds: 10 } });

  const app = await launchApp(profile, { env: { VELMORA_CONSOLE_TO_STDOUT: '1' } });
  const programs = [];
  let typing = null;
  t.after(async () => {
    await typing?.stop();
    for (const p of programs) p.kill();
    await app.quit();
    writeFileSync(join(profile.root, 'app.log'), `${app.stdout}${app.stderr}`);
  });
  const t0 = Date.now();
  mkdirSync(artifactsDir, { recursive: true });
  // Each step in both themes, with the time it was reached (for a run that runs long).
  // Taken from the X display: WebDriver's own screenshot waits for the page's next paint, and
  // a page at rest after an automatic stop was seen to hold it for most of a minute.
  const snap = async (name) => {
    t.diagnostic(`${((Date.now() - t0) / 1000).toFixed(1)} s: ${name}`);
    const { id } = await windowFacts();
    const before = await app.eval(`return document.documentElement.getAttribute('data-theme')`);
    for (const theme of ['light', 'dark']) {
      await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, theme);
      await sleep(250);
      await run('import', ['-window', id, join(artifactsDir, `${name}-${theme}.png`)], { timeout: 15000 });
    }
    await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, before);
  };
  const shotStatus = () => app.eval(`const n = document.querySelector('.shot-status'); return n && n.textContent`);
  const entries = async () => (await table('time_entries', `user_id=${ANA}`)).filter((e) => e.id >= firstEntryId);
  const runningEntry = async () => (await entries()).find((e) => e.ended_at === null);

  // Sign in.
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  await snap('day-signed-in');

  // Start on the enforced project.
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  await (await app.session.findElement(By.id('tracker-notes'))).sendKeys(NOTES);
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  const started = Date.now();
  const first = await waitFor(runningEntry, { what: 'the first server entry' });
  assert.equal(first.project_id, ROUTE_OPTIMISER);
  // The client's interval, not the user's ten minutes (nor their "screenshots off").
  await waitFor(async () => (await shotStatus()) === '📸Next in ~1min', { what: 'the enforced one-minute schedule' });
  await snap('day-running');

  // Work in another program for a while, with real keys.
  const note = track(spawn('xmessage', ['-title', 'Depot notes', 'Routes for Monday'], { stdio: 'ignore' }));
  programs.push(note);
  const noteWindow = await waitFor(async () => (await xdotool('search', '--onlyvisible', '--classname', 'xmessage').catch(() => '')).split('\n')[0], {
    what: "xmessage's window",
  });
  await xdotool('windowactivate', '--sync', noteWindow);
  typing = typist(1000);
  await sleep(Math.max(0, started + 18000 - Date.now()));
  const lastBeforeIdle = await typing.stop();
  typing = null;
  // Back to the tracker (the web view paints a window without the focus only now and then,
  // which stalls WebDriver's screenshots).
  await xdotool('windowactivate', '--sync', (await windowFacts()).id);

  // One minute after the start the capture goes straight to the server: no preview window.
  const [firstShot] = await waitFor(async () => {
    const rows = await table('screenshots', `time_entry_id=${first.id}`);
    return rows.length > 0 && rows;
  }, { what: 'the first screenshot', timeout: 70000, interval: 500 });
  assert.equal(await xdotool('search', '--onlyvisible', '--name', '^Capture Preview$').catch(() => ''), '');
  await waitFor(async () => /^(✅Uploaded!|📸Last: )/.test((await shotStatus()) ?? ''), { what: 'the status after the upload' });
  await snap('day-screenshot-uploaded');

  // No input: the idle rule stops the entry at the last input.
  const idleStop = await waitFor(async () => (await entries()).find((e) => e.id === first.id && e.ended_at !== null), {
    what: 'the idle stop',
    timeout: 75000,
    interval: 500,
  });
  assert.equal(idleStop.stop_reason, 'auto_idle');
  near(idleStop.ended_at, lastBeforeIdle, 2500, 'idle stop at the last input');
  await seeBriefly(app, 'Timer paused due to idle');
  await snap('day-idle-paused');
  // Usage of the first entry reached the server with its stop.
  await waitFor(async () => (await table('usage_items', `time_entry_id=${first.id}`)).some((u) => u.name === 'xmessage'), {
    what: 'usage of the first entry',
    timeout: 15000,
  });
  t.diagnostic(`${((Date.now() - t0) / 1000).toFixed(1)} s: usage of the first entry on the server`);

  // Input again: the same work resumes. The idle service polls every 5 s and counts the user
  // back only with less than 3 s of idle time, so the user keeps typing, as people do.
  typing = typist(1000);
  const second = await waitFor(async () => (await runningEntry()) ?? false, { what: 'the entry resumed after idle', timeout: 20000, interval: 250 });
  const secondSeen = Date.now();
  await seeBriefly(app, 'Timer resumed automatically');
  await waitForText(app, 'Stop Timer');
  await snap('day-resumed-after-idle');

  // Lock after a few seconds of work (past the resume guard); unlock and type: resumed again.
  await sleep(Math.max(0, secondSeen + 4500 - Date.now()));
  const lastBeforeLock = await typing.stop();
  typing = null;
  await sleep(2500);
  logind.send('lock');
  const lockStop = await waitFor(async () => (await entries()).find((e) => e.id === second.id && e.ended_at !== null), {
    what: 'the lock stop',
    timeout: 15000,
    interval: 250,
  });
  assert.equal(lockStop.stop_reason, 'auto_lock');
  near(lockStop.ended_at, lastBeforeLock, 2000, 'lock stop at the last input');
  await seeBriefly(app, 'Timer paused due to screen lock');
  await snap('day-locked');
  logind.send('unlock');
  await sleep(700);
  typing = typist(1000);
  const third = await waitFor(async () => (await runningEntry()) ?? false, { what: 'the entry resumed after unlock', timeout: 15000, interval: 250 });
  const thirdStarted = Date.now();
  await seeBriefly(app, 'Timer resumed automatically');
  await snap('day-resumed-after-unlock');

  // The client turns blur on while the timer runs; the app hears it over the realtime channel.
  const since = await lastRequestId();
  await backend.control('PUT', `/projects/${ROUTE_OPTIMISER}/preferences`, enforced(true));
  await waitFor(async () => (await backend.control('GET', `/requests?since=${since}&path=/api/v1/projects/${ROUTE_OPTIMISER}/effective-preferences`)).length > 0, {
    what: 'the preferences reloaded after the push',
    timeout: 10000,
  });
  const [blurredShot] = await waitFor(async () => {
    const rows = await table('screenshots', `time_entry_id=${third.id}`);
    return rows.length > 0 && rows;
  }, { what: 'the capture after the change', timeout: thirdStarted + 80000 - Date.now(), interval: 500 });
  // A new entry's schedule starts with it: its first capture comes one interval after its start.
  const sinceStart = Date.parse(blurredShot.captured_at) - Date.parse(third.started_at);
  assert.ok(sinceStart >= 55000, `first capture of entry ${third.id} ${sinceStart} ms after its start`);
  await snap('day-blurred-capture');
  await typing.stop();
  typing = null;

  // Sign out with the timer running: it is stopped first.
  await (await app.session.findElement(By.css('button[title="Preferences"]'))).click();
  await waitForText(app, 'Log Out');
  await snap('day-preferences-before-sign-out');
  await clickButton(app, 'Log Out');
  await waitFor(() => app.eval('return !!document.getElementById("login-email")'), { what: 'the sign-in form', timeout: 20000 });
  const signedOut = Date.now();
  await snap('day-signed-out');

  // The server's records of the day.
  const day = await waitFor(async () => {
    const rows = await entries();
    return rows.every((e) => e.ended_at !== null) && rows;
  }, { what: 'every entry ended', timeout: 15000 });
  assert.deepEqual(day.map((e) => e.id), [first.id, second.id, third.id], 'three entries, none duplicated');
  assert.deepEqual(day.map((e) => e.stop_reason), ['auto_idle', 'auto_lock', 'app_close']);
  for (const e of day) {
    assert.equal(e.project_id, ROUTE_OPTIMISER);
    assert.equal(e.task_id, first.task_id);
    assert.equal(e.notes, NOTES);
  }
  near(day[2].ended_at, signedOut, 20000, 'sign-out stop');
  for (let i = 1; i < day.length; i++) assert.ok(Date.parse(day[i].started_at) >= Date.parse(day[i - 1].ended_at), 'entries do not overlap');
  assert.ok(day[0].keyboard_count > 0, `keyboard_count ${day[0].keyboard_count}`);

  const shots = await table('screenshots', `user_id=${ANA}`);
  assert.equal(new Set(shots.map((s) => s.client_uid)).size, shots.length, 'no screenshot twice');
  const perEntry = day.map((e) => shots.filter((s) => s.time_entry_id === e.id).length);
  assert.deepEqual(perEntry, [1, 0, 1], 'one capture per minute-long entry');
  const token = await apiToken();
  const sharp = await edginess(firstShot.id, token);
  const blurred = await edginess(blurredShot.id, token);
  assert.ok(sharp > 0.001 && blurred < sharp / 10, `the first capture is sharp (${sharp}), the one after the change blurred (${blurred})`);
  assert.deepEqual(await table('cam_captures', `user_id=${ANA}`), [], 'no webcam photos');

  const uploads = (await table('usage_uploads', `user_id=${ANA}`)).filter((u) => u.time_entry_id >= firstEntryId);
  const ops = uploads.map((u) => u.operation_id).filter(Boolean);
  assert.equal(new Set(ops).size, ops.length, 'no usage operation twice');
  for (const e of [day[0], day[2]]) assert.ok(uploads.some((u) => u.time_entry_id === e.id), `usage for entry ${e.id}`);
  for (const e of day) {
    const seconds = uploads.filter((u) => u.time_entry_id === e.id).reduce((s, u) => s + u.total_seconds, 0);
    const ran = (Date.parse(e.updated_at) - Date.parse(e.started_at)) / 1000;
    assert.ok(seconds <= Math.ceil(ran) + 2, `entry ${e.id}: ${seconds} s of usage in ${ran} s`);
  }

  // Nothing left behind on this machine either.
  const queue = join(appDataDir(profile), 'tracker-screenshot-queue.json');
  if (existsSync(queue)) assert.deepEqual(JSON.parse(readFileSync(queue, 'utf8')).screenshots_queue ?? [], []);
  assert.deepEqual((await table('time_entries', `user_id=${ANA}`)).filter((e) => e.ended_at === null), [], 'nothing left running');
});
