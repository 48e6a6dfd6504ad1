// Time integrity under faults, in the real window against the local reference backend: the
// app killed during a sync sends its queued entry once at the next start; a stop the server
// refused, followed by kill -9, still ends the entry at the click; a start whose answer was
// lost leaves one server entry; a shutdown while the backend is unreachable queues its stop,
// clears the timer state before the process ends, and the next start sends that stop once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { appDataDir, launchApp, sleep, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { captureConsole, choose, clickButton, profileFor, saveConsole, screenText, signIn, waitForText } from '../lib/ui.mjs';

const execFileP = promisify(execFile);
const BACKEND_PORT = 8000;
const PASSWORD = 'velmora-demo';
const ANA = 1;
const BATCH = '/sync/time-entries/batch';

let backend;

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
});

after(async () => {
  await backend?.stop();
});

const step = (what) => console.error(`[integrity e2e] ${new Date().toISOString()} ${what}`);
const entries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const lastRequestId = async () => (await backend.control('GET', '/state')).last_request_id;
const requests = (since, method, path) => backend.control('GET', `/requests?since=${since}&method=${method}&path=${path}`);

async function onTracker(app) {
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 20000 });
}

async function signedInAna(name, options = {}) {
  const profile = profileFor(name, backend.apiBaseUrl);
  const app = await launchApp(profile, options);
  await signIn(app, 'ana@example.com', PASSWORD);
  await onTracker(app);
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  return { app, profile };
}

// kill -9 of the app itself (the driver's child), then the driver.
async function killApp(app) {
  const { stdout } = await execFileP('pgrep', ['-P', String(app.driverProcess.pid)]);
  const pids = stdout.split(/\s+/).filter(Boolean);
  assert.ok(pids.length > 0, 'the app process was found');
  for (const pid of pids) process.kill(Number(pid), 'SIGKILL');
  await app.quit();
}

// The offline queue as the app left it on disk.
function queueOnDisk(profile) {
  try {
    const file = JSON.parse(readFileSync(join(appDataDir(profile), 'tracker-offline-queue.json'), 'utf8'));
    const list = file.time_entries_queue;
    return typeof list === 'string' ? JSON.parse(list) : (list ?? []);
  } catch {
    return [];
  }
}

function pendingStopsOnDisk(profile) {
  try {
    const file = JSON.parse(readFileSync(join(appDataDir(profile), 'tracker-pending-stops.json'), 'utf8'));
    const list = file.pending_stops;
    return typeof list === 'string' ? JSON.parse(list) : (list ?? []);
  } catch {
    return [];
  }
}

function timerStateOnDisk(profile) {
  try {
    return JSON.parse(readFileSync(join(appDataDir(profile), 'tracker-timer-state.json'), 'utf8'));
  } catch {
    return {};
  }
}

const CONSOLE = { env: { VELMORA_CONSOLE_TO_STDOUT: '1' } };

async function reset() {
  await backend.control('DELETE', '/faults');
  await backend.control('POST', '/api/up');
  for (const e of (await entries()).filter((x) => x.ended_at === null)) {
    await backend.control('POST', `/time-entries/${e.id}/stop`, {});
  }
}

test('killed during a sync: the next start sends the queued entry, and the server holds it once', async () => {
  await reset();
  let { app, profile } = await signedInAna('integrity-kill-sync');
  let uid;
  try {
    step('an offline entry while the backend is down');
    await backend.control('POST', '/api/down');
    await waitForText(app, 'Offline', 20000);
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
    await sleep(1500);
    await clickButton(app, 'Stop Timer');
    await waitForText(app, 'Start Timer');

    step('the batch hangs (and is never handled); the app is killed while it waits');
    const since = await lastRequestId();
    await backend.control('POST', '/faults', { path: BATCH, method: 'POST', delay_ms: 60000, drop: true });
    await backend.control('POST', '/api/up');
    await waitFor(async () => (await requests(since, 'POST', BATCH)).length > 0, { what: 'the batch on its way', timeout: 40000 });
    const syncing = await waitFor(() => queueOnDisk(profile).find((e) => e.status === 'syncing'), {
      what: 'the entry marked syncing on disk',
    });
    uid = syncing.client_uid;
    await killApp(app);
  } catch (error) {
    await app.quit();
    throw error;
  }

  await backend.control('DELETE', '/faults');
  const since = await lastRequestId();
  step('restart');
  app = await launchApp(profile);
  try {
    await onTracker(app);
    const stored = await waitFor(async () => {
      const found = (await entries()).filter((e) => e.client_uid === uid);
      return found.length > 0 ? found : null;
    }, { what: 'the queued entry on the server', timeout: 40000 });
    await sleep(3000);
    assert.equal((await entries()).filter((e) => e.client_uid === uid).length, 1, 'stored exactly once');
    assert.ok(stored[0].ended_at);
    const resent = (await requests(since, 'POST', BATCH)).filter((r) => (r.body?.entries ?? []).some((e) => e.client_uid === uid));
    assert.equal(resent.length, 1, 'sent once after the restart');
  } finally {
    await app.quit();
  }
});

test('kill -9 after a stop the server refused: the entry ends at the click, and is not resumed', async () => {
  await reset();
  let { app, profile } = await signedInAna('integrity-failed-stop');
  let clickedAt;
  try {
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
    await sleep(2000);
    await backend.control('POST', '/faults', { path: '/time-entries/*/stop', method: 'POST', status: 500, body: { message: 'Server Error' } });
    const before = Date.now();
    await clickButton(app, 'Stop Timer');
    clickedAt = { before, after: Date.now() };
    await waitForText(app, 'Timer stopped offline');
    await killApp(app);
  } catch (error) {
    await app.quit();
    throw error;
  }

  // Some time passes before the app comes back; the server must not bill it.
  await sleep(4000);
  await backend.control('DELETE', '/faults');
  step('restart');
  app = await launchApp(profile);
  try {
    await onTracker(app);
    const [entry] = await waitFor(async () => {
      const all = await entries();
      const last = all[all.length - 1];
      return last && last.ended_at ? [last] : null;
    }, { what: 'the queued stop on the server', timeout: 40000 });
    // The click lies between the two readings; the restart came seconds later.
    const ended = Date.parse(entry.ended_at);
    assert.ok(ended >= clickedAt.before - 1000 && ended <= clickedAt.after + 1000, `ended ${ended - clickedAt.after} ms after the click returned`);
    await waitForText(app, 'Start Timer');
    assert.equal(await app.eval(`return document.querySelector('.timer-panel')?.dataset.running ?? null`), 'false');
  } finally {
    await app.quit();
  }
});

for (const [times, how] of [
  [1, 'the transport retries the request and meets its own entry'],
  [20, 'the start falls back to an offline entry'],
]) {
  test(`a start whose answer was lost (${how}): one server entry, adopted by the timer`, async () => {
    await reset();
    const { app } = await signedInAna(`integrity-lost-start-${times}`);
    await captureConsole(app);
    try {
      const before = (await entries()).length;
      await backend.control('POST', '/faults', { path: '/time-entries', method: 'POST', drop_answer: true, times });
      await clickButton(app, 'Start Timer');
      await waitForText(app, 'Stop Timer');
      // The timer ends up on the server entry the lost answer created.
      await waitFor(() => app.eval(`return document.querySelector('.timer-panel')?.dataset.offline === 'false'`), {
        what: 'the timer backed by the server entry',
        timeout: 40000,
      });
      await sleep(2000);
      assert.equal((await entries()).length, before + 1, 'one server entry for one click');
      await clickButton(app, 'Stop Timer');
      await waitForText(app, 'Start Timer');
      await sleep(2000);
      const all = await entries();
      assert.equal(all.length, before + 1, 'still one entry after the stop and its sync');
      assert.ok(all[all.length - 1].ended_at);
    } finally {
      await saveConsole(app, `integrity-lost-start-${times}`);
      await backend.control('DELETE', '/faults');
      await app.quit();
    }
  });
}

test('a stop that keeps failing, kill -9 and restart while it still fails: no ghost, the entry ends at the click', async () => {
  await reset();
  let { app, profile } = await signedInAna('integrity-ghost');
  let clickedAt;
  const stopFault = { path: '/time-entries/*/stop', method: 'POST', status: 500, body: { message: 'Server Error' } };
  let faultUntil;
  try {
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
    await sleep(3000);
    await backend.control('POST', '/faults', stopFault);
    faultUntil = Date.now() + 20000;
    const before = Date.now();
    await clickButton(app, 'Stop Timer');
    clickedAt = { before, after: Date.now() };
    await waitForText(app, 'Timer stopped offline');
    await killApp(app);
  } catch (error) {
    await app.quit();
    throw error;
  }

  await sleep(2000);
  step('restart while the stop is still refused');
  app = await launchApp(profile, { env: { VELMORA_CONSOLE_TO_STDOUT: '1' } });
  try {
    await onTracker(app);
    // Watched until the refused stop is let through: never shown running, never announced.
    while (Date.now() < faultUntil) {
      const seen = await app.eval(
        `return { running: document.querySelector('.timer-panel')?.dataset.running ?? null, text: document.body.innerText }`,
      );
      assert.notEqual(seen.running, 'true', 'the stopped entry is not restored');
      assert.ok(!seen.text.includes('Recovering timer from previous session'), 'nor announced as recovered');
      await sleep(500);
    }
    // The refused stop waits, with the click as its end; the growing wait between attempts
    // (30 s, 60 s, …) decides when it goes out, not this scenario.
    const stop = pendingStopsOnDisk(profile).find((p) => p.reason === 'manual_stop');
    assert.ok(stop, 'the pending stop is kept');
    const ended = Date.parse(stop.intended_ended_at);
    assert.ok(ended >= clickedAt.before - 1000 && ended <= clickedAt.after + 1000, `ends ${ended - clickedAt.after} ms after the click returned`);
    assert.ok((await entries()).every((e) => e.ended_at !== null || e.id === stop.server_time_entry_id), 'nothing else runs');
    assert.equal(await app.eval(`return document.querySelector('.timer-panel')?.dataset.running ?? null`), 'false');
  } finally {
    await app.quit();
  }
});

test('stop while the network is gone, start again at once, stop, network back: two entries, none merged', async () => {
  await reset();
  const { app } = await signedInAna('integrity-no-merge');
  await captureConsole(app);
  try {
    const before = (await entries()).length;
    const clicks = {};
    const click = async (name, text) => {
      const at = Date.now();
      await clickButton(app, text);
      clicks[name] = { before: at, after: Date.now() };
    };
    await click('start1', 'Start Timer');
    await waitForText(app, 'Stop Timer');
    await sleep(3000);
    step('the network drops: connections closed without an answer');
    await backend.control('POST', '/faults', { path: '**', drop: true });
    await click('stop1', 'Stop Timer');
    await waitForText(app, 'Start Timer', 30000);
    await click('start2', 'Start Timer');
    await waitForText(app, 'Stop Timer', 30000);
    await sleep(3000);
    await click('stop2', 'Stop Timer');
    await waitForText(app, 'Start Timer', 30000);
    step('the network returns');
    await backend.control('DELETE', '/faults');
    const all = await waitFor(async () => {
      const list = (await entries()).slice(before);
      return list.length === 2 && list.every((e) => e.ended_at) ? list : null;
    }, { what: 'two ended entries on the server', timeout: 90000 });
    await sleep(3000);
    assert.equal((await entries()).length, before + 2, 'nothing more arrived');
    const near = (iso, c) => Date.parse(iso) >= c.before - 2000 && Date.parse(iso) <= c.after + 2000;
    const [first, second] = all.sort((a, b) => Date.parse(a.started_at) - Date.parse(b.started_at));
    assert.ok(near(first.started_at, clicks.start1) && near(first.ended_at, clicks.stop1), `first: ${JSON.stringify(first)}`);
    assert.ok(near(second.started_at, clicks.start2) && near(second.ended_at, clicks.stop2), `second: ${JSON.stringify(second)}`);
  } finally {
    await saveConsole(app, 'integrity-no-merge');
    await backend.control('DELETE', '/faults');
    await app.quit();
  }
});

test('shutdown while the backend is unreachable: the stop is queued, the timer state cleared before the end; the next start sends it once, after the shutdown rule', async () => {
  await reset();
  let { app, profile } = await signedInAna('integrity-shutdown-offline', CONSOLE);
  let shutdownAt;
  let entry;
  try {
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
    entry = await waitFor(async () => (await entries()).find((e) => e.ended_at === null), { what: 'the running server entry' });
    await sleep(2000);
    step('the backend goes away; the session ends (SIGTERM)');
    await backend.control('POST', '/api/down');
    const pid = await app.pid();
    shutdownAt = { before: Date.now() };
    process.kill(pid, 'SIGTERM');
    shutdownAt.after = Date.now();
    // The native layer gives the page 3 s, then ends.
    await waitFor(() => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[2] === 'Z', {
      what: 'the app to end after its grace period',
      timeout: 20000,
    });
    assert.match(`${app.stdout}${app.stderr}`, /\[TimerPersist\] Cleared timer state/, 'cleared before the process ended');
    const state = timerStateOnDisk(profile);
    assert.equal(state.running_timer ?? null, null, 'no running timer left on disk');
    assert.equal(state.last_stop_info?.reason, 'shutdown');
    const stops = pendingStopsOnDisk(profile);
    assert.deepEqual(stops.map((p) => [p.server_time_entry_id, p.reason]), [[entry.id, 'shutdown']], 'the stop is queued');
  } finally {
    await app.quit();
  }

  await backend.control('POST', '/api/up');
  const since = await lastRequestId();
  step('restart with the backend back');
  app = await launchApp(profile, CONSOLE);
  try {
    await onTracker(app);
    const ended = await waitFor(async () => (await entries()).find((e) => e.id === entry.id && e.ended_at), {
      what: 'the shutdown stop on the server',
      timeout: 40000,
    });
    // Room for a second stop to show up, were one to be sent.
    await sleep(4000);
    const sent = await requests(since, 'POST', `/time-entries/${entry.id}/stop`);
    assert.equal(sent.length, 1, `one stop for the entry, not ${sent.length}`);
    const end = Date.parse(ended.ended_at);
    assert.ok(end >= shutdownAt.before - 2000 && end <= shutdownAt.after + 2000, `ends ${end - shutdownAt.after} ms after the shutdown`);
    const out = `${app.stdout}${app.stderr}`;
    const rule = out.indexOf('[Startup] Detected previous shutdown stop');
    const firstSync = out.indexOf('[SyncManager] forceSync START');
    assert.ok(rule >= 0, 'the shutdown rule ran');
    assert.ok(firstSync < 0 || rule < firstSync, 'the shutdown rule ran before the first sync');
    assert.equal(await app.eval(`return document.querySelector('.timer-panel')?.dataset.running ?? null`), 'false');
  } finally {
    await app.quit();
  }
});
