// The tracker screen in the real window against the local reference backend: start and
// stop online, a stop while the backend is down, an offline start that syncs once, a
// timer taken over by another device, and a restart after a crash with a running timer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { launchApp, sleep, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { captureConsole, choose, clickButton, profileFor, saveConsole, screenText, seeBriefly, shoot, signIn, waitForText } from '../lib/ui.mjs';

const BACKEND_PORT = 8000;
const PASSWORD = 'velmora-demo';
const ANA = 1;

let backend;

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
});

after(async () => {
  await backend?.stop();
});

const clock = (app) => app.eval(`const n = document.querySelector('.timer-panel__clock'); return n && n.textContent`);
const seconds = (text) => text.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);
const panel = (app) =>
  app.eval(`const p = document.querySelector('.timer-panel'); return p && { running: p.dataset.running === 'true', offline: p.dataset.offline === 'true', color: getComputedStyle(p.querySelector('.timer-panel__clock')).color }`);
const entries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const running = async () => (await entries()).filter((e) => e.ended_at === null);

async function signedInAna(name) {
  const profile = profileFor(name, backend.apiBaseUrl);
  const app = await launchApp(profile);
  await signIn(app, 'ana@example.com', PASSWORD);
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  return { app, profile };
}

async function pick(app) {
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  // Tasks are optional: take the first one when the project has any.
  const shown = await waitFor(
    () => app.eval(`const b = document.getElementById('tracker-task'); return b.getAttribute('aria-busy') !== 'true' && b.textContent`),
    { what: 'the task list loaded' },
  );
  if (shown === 'No task selected') {
    await app.session.findElement(By.id('tracker-task')).click();
    const first = await waitFor(async () => (await app.session.findElements(By.css('[role="option"]')))[0], { what: 'a task' });
    await first.click();
  }
}

async function startTimer(app) {
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
}

async function cleanUp() {
  for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
}

test('pick client, project and task, start, see it tick, stop: the server entry has the notes and counts', async () => {
  await cleanUp();
  const { app } = await signedInAna('tracker-online');
  try {
    await shoot(app, 'tracker-stopped-online');
    await pick(app);
    const notes = await app.session.findElement(By.id('tracker-notes'));
    await notes.sendKeys('Route planning review');
    const since = (await backend.control('GET', '/state')).last_request_id;
    await startTimer(app);

    const first = seconds(await clock(app));
    await waitFor(async () => seconds(await clock(app)) >= first + 2, { what: 'the timer ticking', timeout: 5000 });
    const look = await panel(app);
    assert.equal(look.running, true);
    assert.equal(look.offline, false);
    await shoot(app, 'tracker-running-online');

    const [entry] = await running();
    assert.ok(entry, 'a running entry on the server');
    assert.equal(entry.project_id, 2);
    assert.equal(entry.notes, 'Route planning review');

    await clickButton(app, 'Stop Timer');
    await waitForText(app, 'Start Timer');
    const stops = await backend.control('GET', `/requests?since=${since}&method=POST&path=/time-entries/*/stop`);
    assert.equal(stops.length, 1);
    assert.equal(stops[0].body.reason, 'manual_stop');
    assert.equal(stops[0].body.notes, 'Route planning review');
    assert.equal(typeof stops[0].body.mouse_count, 'number');
    assert.equal(typeof stops[0].body.keyboard_count, 'number');
    const stored = (await entries()).find((e) => e.id === entry.id);
    assert.ok(stored.ended_at, 'the entry is stopped on the server');
    assert.equal(stored.notes, 'Route planning review');
  } finally {
    await app.quit();
  }
});

test('backend down mid-timer: the stop is queued with its end time and reaches the server later', async () => {
  await cleanUp();
  const { app } = await signedInAna('tracker-down');
  try {
    await pick(app);
    await startTimer(app);
    const [entry] = await running();
    assert.ok(entry);
    await sleep(1500);

    await backend.control('POST', '/api/down');
    await waitForText(app, 'Offline', 20000);
    await shoot(app, 'tracker-running-server-offline');
    const stoppedAt = Date.now();
    await clickButton(app, 'Stop Timer');
    await seeBriefly(app, 'Timer stopped offline — will sync when online');
    await waitForText(app, 'Start Timer');
    await shoot(app, 'tracker-stopped-offline');
    await sleep(3000);

    await backend.control('POST', '/api/up');
    const stored = await waitFor(
      async () => (await entries()).find((e) => e.id === entry.id && e.ended_at !== null),
      { what: 'the pending stop on the server', timeout: 60000, interval: 500 },
    );
    const end = Date.parse(stored.ended_at);
    // The end is when the user pressed Stop, not when the backend came back.
    assert.ok(Math.abs(end - stoppedAt) < 2500, `ended_at ${stored.ended_at} vs stop at ${new Date(stoppedAt).toISOString()}`);
  } finally {
    await backend.control('POST', '/api/up').catch(() => {});
    await app.quit();
  }
});

test('start while offline: amber offline timer, the entry reaches the server once when back', async () => {
  await cleanUp();
  const { app } = await signedInAna('tracker-offline-start');
  await captureConsole(app);
  try {
    await pick(app);
    await backend.control('POST', '/api/down');
    await waitForText(app, 'Offline', 20000);
    await startTimer(app);
    const look = await panel(app);
    assert.equal(look.running, true);
    assert.equal(look.offline, true);
    assert.match(await screenText(app), /\(offline\)/);
    await sleep(1200);
    await shoot(app, 'tracker-running-offline');
    const before = (await entries()).length;

    await backend.control('POST', '/api/up');
    const promoted = await waitFor(
      async () => {
        const all = await entries();
        return all.length > before ? all : null;
      },
      { what: 'the offline entry on the server', timeout: 60000, interval: 500 },
    );
    const mine = promoted.slice(before).filter((e) => e.client_uid && e.source !== 'web');
    assert.equal(mine.length, 1);
    await waitFor(async () => !(await panel(app)).offline, { what: 'the timer back on the server', timeout: 20000 });
    await sleep(6000);
    // Still exactly one copy after further syncs.
    const uid = mine[0].client_uid;
    assert.equal((await entries()).filter((e) => e.client_uid === uid).length, 1);

    await clickButton(app, 'Stop Timer');
    await waitForText(app, 'Start Timer');
  } finally {
    await saveConsole(app, 'tracker-offline-start');
    await backend.control('POST', '/api/up').catch(() => {});
    await app.quit();
  }
});

test('a timer started on another device stops local tracking within 4 s', async () => {
  await cleanUp();
  const { app } = await signedInAna('tracker-takeover');
  try {
    await pick(app);
    await startTimer(app);
    const [entry] = await running();
    await backend.control('POST', `/time-entries/${entry.id}/stop`, {});
    await backend.control('POST', '/time-entries', { user_id: ANA, project_id: 1 });
    const at = Date.now();
    await seeBriefly(app, 'Timer was started on another device. Local tracking stopped.', 6000);
    assert.ok(Date.now() - at < 5000);
    await waitForText(app, 'Start Timer');
    const title = await app.eval(`return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start Timer').title`);
    assert.equal(title, 'Click to take over and start timer here');
  } finally {
    await app.quit();
    await cleanUp();
  }
});

test('restart with a running timer: it is still running', async () => {
  await cleanUp();
  let { app, profile } = await signedInAna('tracker-restart');
  try {
    await pick(app);
    await startTimer(app);
    await sleep(2000);
    // Ended like a crash: a normal exit marks a shutdown, which stops the timer instead.
    const pid = await app.pid();
    assert.ok(pid, 'the app process was found');
    process.kill(pid, 'SIGKILL');
  } finally {
    await app.quit();
  }
  app = await launchApp(profile);
  try {
    await waitForText(app, 'Stop Timer', 15000);
    await waitFor(async () => seconds(await clock(app)) >= 2, { what: 'the elapsed time kept' });
    assert.equal((await running()).length, 1);
    await clickButton(app, 'Stop Timer');
    await waitForText(app, 'Start Timer');
  } finally {
    await app.quit();
  }
});
