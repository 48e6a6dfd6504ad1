// Lock, unlock, idle and shutdown with a running timer, in the real window against the local
// backend, with a fake logind on a private system bus and xdotool for the user's input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { appDataDir, launchApp, sleep, waitFor, writeStoreFile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { startFakeLogind } from '../lib/fakeLogind.mjs';
import { sleepSystem } from '../lib/systemSleep.mjs';
import { choose, clickButton, profileFor, seeBriefly, shoot, signIn, waitForText } from '../lib/ui.mjs';

const execFileP = promisify(execFile);
const BACKEND_PORT = 8000;
const ANA = 1;

let backend;
let fake;

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
  fake = await startFakeLogind();
});

after(async () => {
  await fake?.stop();
  await backend?.stop();
});

const entries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const running = async () => (await entries()).filter((e) => e.ended_at === null);
const stopsSince = (since) => backend.control('GET', `/requests?since=${since}&method=POST&path=/time-entries/*/stop`);
const lastRequestId = async () => (await backend.control('GET', '/state')).last_request_id;
const press = (key = 'shift') => execFileP('xdotool', ['key', key]);

async function cleanUp() {
  for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
}

async function signedInAna(name, idleSettings) {
  const profile = profileFor(name, backend.apiBaseUrl);
  if (idleSettings) writeStoreFile(profile, 'idle-settings.json', { settings: idleSettings });
  // No camera here: the user's own webcam photos are off.
  writeStoreFile(profile, 'cam-capture-settings.json', { settings: { enabled: false, intervalMinutes: 10, showPreview: false, previewTimeoutSeconds: 10 } });
  const app = await launchApp(profile, { env: { VELMORA_CONSOLE_TO_STDOUT: '1' } });
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  return { app, profile };
}

// The automatic pause and resume need the controller's one stop and start and the native
// input answers; a build without them cannot show these flows.
async function missing(app, needs) {
  const lacks = [];
  if (!(await app.eval('return typeof window.__velmoraTracker?.startTimer === "function"'))) lacks.push('controller start/stop');
  for (const command of needs) {
    const answer = await app.invoke(command);
    if (!answer.ok) lacks.push(command);
  }
  return lacks;
}

// A failed wait says what the app itself saw of the session events.
async function withAppLog(app, wait) {
  try {
    return await wait();
  } catch (error) {
    const seen = `${app.stdout}${app.stderr}`
      .split('\n')
      .filter((l) => /\[(WTS|AutoPause|Idle|Stop|System|Timer|Shell|Controller)/.test(l))
      .slice(-60);
    error.message += `\n--- app log\n${seen.join('\n')}`;
    throw error;
  }
}

async function startWithNotes(app, notes) {
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  const field = await app.session.findElement(By.id('tracker-notes'));
  await field.sendKeys(notes);
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  return waitFor(async () => (await running())[0], { what: 'the running server entry' });
}

test('lock stops at the last input with "auto_lock"; unlock and a key press resume the same timer', async (t) => {
  await cleanUp();
  const { app } = await signedInAna('sys-lock');
  t.after(() => app.quit());
  const lacks = await missing(app, ['get_idle_ms', 'get_and_reset_activity']);
  if (lacks.length) return t.skip(`needs ${lacks.join(', ')}`);

  const entry = await startWithNotes(app, 'Lock and come back');
  await press();
  const lastInput = Date.now();
  await sleep(3000);
  const since = await lastRequestId();
  fake.send('lock');
  const stop = await withAppLog(app, () =>
    waitFor(async () => (await stopsSince(since)).find((s) => s.path.includes(`/${entry.id}/`)), {
      what: 'the automatic stop',
      timeout: 10000,
    }),
  );
  assert.equal(stop.body.reason, 'auto_lock');
  const endedAt = Date.parse(stop.body.ended_at);
  assert.ok(Math.abs(endedAt - lastInput) < 2000, `ended ${stop.body.ended_at}, last input ${new Date(lastInput).toISOString()}`);
  await seeBriefly(app, 'Timer paused due to screen lock');
  await shoot(app, 'system-events-paused-on-lock');
  await waitForText(app, 'Start Timer');

  fake.send('unlock');
  await sleep(700);
  await press('a');
  const resumed = await waitFor(async () => (await running()).find((e) => e.id !== entry.id), { what: 'the resumed entry', timeout: 10000 });
  assert.equal(resumed.project_id, entry.project_id);
  assert.equal(resumed.task_id, entry.task_id);
  assert.equal(resumed.notes, 'Lock and come back');
  await seeBriefly(app, 'Timer resumed automatically');
  await shoot(app, 'system-events-resumed');
});

test('a signalled sleep stops with "auto_sleep" at the sleep, not at the wake; a key after the wake resumes', async (t) => {
  await cleanUp();
  const { app } = await signedInAna('sys-sleep');
  t.after(() => app.quit());
  const lacks = await missing(app, ['get_idle_ms', 'is_workstation_locked']);
  if (lacks.length) return t.skip(`needs ${lacks.join(', ')}`);

  const entry = await startWithNotes(app, 'Until the lid closed');
  await press();
  const lastInput = Date.now();
  await sleep(2000);
  const since = await lastRequestId();
  // Shorter than the 30 s a poll gap needs: only logind's notice tells of this sleep.
  const slept = await sleepSystem(app, fake, 6000);
  const stop = await withAppLog(app, () =>
    waitFor(async () => (await stopsSince(since)).find((s) => s.path.includes(`/${entry.id}/`)), {
      what: 'the sleep stop',
      timeout: 15000,
    }),
  );
  assert.equal(stop.body.reason, 'auto_sleep');
  const endedAt = Date.parse(stop.body.ended_at);
  const when = `ended ${stop.body.ended_at}; last input ${new Date(lastInput).toISOString()}, sleep ${new Date(slept.before).toISOString()}, wake ${new Date(slept.wokeAt).toISOString()}`;
  assert.ok(endedAt >= lastInput - 1000 && endedAt <= slept.after + 1000, when);
  assert.match(app.stdout, /\[System\] Emitted system_sleep_started event/);
  assert.match(app.stdout, /\[System\] Emitted system_resumed event/);
  await seeBriefly(app, 'Timer paused due to system sleep');
  await shoot(app, 'system-events-paused-on-sleep');
  await waitForText(app, 'Start Timer');

  // The user is back and types: the idle service's next poll sees input under 3 s old.
  const resumed = await waitFor(
    async () => (await running()).find((e) => e.id !== entry.id) ?? void (await press()),
    { what: 'the resumed entry', timeout: 15000, interval: 1000 },
  );
  assert.equal(resumed.project_id, entry.project_id);
  assert.equal(resumed.notes, 'Until the lid closed');
  assert.equal((await entries()).find((e) => e.id === entry.id).ended_at !== null, true);
});

test('idle past a one-minute threshold stops with "auto_idle"', async (t) => {
  await cleanUp();
  // The project's server preferences would beat the user's own threshold: without them, the own settings apply.
  await backend.control('DELETE', '/projects/2/preferences');
  const { app } = await signedInAna('sys-idle', { enabled: true, thresholdMinutes: 1, behavior: 'auto_pause' });
  t.after(() => app.quit());
  const lacks = await missing(app, ['get_idle_ms', 'is_workstation_locked']);
  if (lacks.length) return t.skip(`needs ${lacks.join(', ')}`);

  const entry = await startWithNotes(app, 'Stepping away');
  const since = await lastRequestId();
  const stop = await waitFor(async () => (await stopsSince(since)).find((s) => s.path.includes(`/${entry.id}/`)), {
    what: 'the idle stop',
    timeout: 80000,
    interval: 1000,
  });
  assert.equal(stop.body.reason, 'auto_idle');
});

test('a session ending writes the marker before the event and stops the server entry with "shutdown"', async (t) => {
  await cleanUp();
  const { app, profile } = await signedInAna('sys-shutdown');
  t.after(() => app.quit());
  const lacks = await missing(app, []);
  if (lacks.length) return t.skip(`needs ${lacks.join(', ')}`);

  const entry = await startWithNotes(app, 'Until the end');
  const since = await lastRequestId();
  const pid = Number(execFileSync('pgrep', ['-P', String(app.driverProcess.pid)]).toString().trim().split('\n')[0]);
  process.kill(pid, 'SIGTERM');
  const stop = await waitFor(async () => (await stopsSince(since)).find((s) => s.path.includes(`/${entry.id}/`)), {
    what: 'the shutdown stop',
    timeout: 10000,
  });
  assert.equal(stop.body.reason, 'shutdown');
  const file = JSON.parse(readFileSync(join(appDataDir(profile), 'tracker-timer-state.json'), 'utf8'));
  assert.equal(file.last_stop_info.reason, 'shutdown');
  const out = app.stdout;
  assert.ok(
    out.indexOf('[Shutdown] ✓ Successfully saved last_stop_info=shutdown to store') < out.indexOf('[System] Emitted system_shutdown_detected event'),
    'the marker is saved before the event is emitted',
  );
});
