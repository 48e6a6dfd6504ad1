// What the next start shows after the previous run ended: a normal quit (which writes the
// shutdown marker) stops the timer at that moment; a kill -9 brings it back still counting;
// an entry deleted on the server is forgotten; a timer left idle past the timeout ends at
// its last activity.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { appDataDir, launchApp, sleep, waitFor, writeStoreFile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, seeBriefly, shoot, signIn, waitForText } from '../lib/ui.mjs';

const BACKEND_PORT = 8000;
const PASSWORD = 'velmora-demo';
const ANA = 1;
const STATE_FILE = 'tracker-timer-state.json';

let backend;

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
});

after(async () => {
  await backend?.stop();
});

const clock = (app) => app.eval(`const n = document.querySelector('.timer-panel__clock'); return n && n.textContent`);
const seconds = (text) => text.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);
const entries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const running = async () => (await entries()).filter((e) => e.ended_at === null);
const timerStore = (profile) => JSON.parse(readFileSync(join(appDataDir(profile), STATE_FILE), 'utf8'));
const stopsSince = (since) => backend.control('GET', `/requests?since=${since}&method=POST&path=/time-entries/*/stop`);

async function cleanUp() {
  for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
}

// Signed in with a timer running on the server.
async function tracking(name) {
  await cleanUp();
  const profile = profileFor(name, backend.apiBaseUrl);
  const app = await launchApp(profile);
  await signIn(app, 'ana@example.com', PASSWORD);
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  const [entry] = await waitFor(async () => {
    const list = await running();
    return list.length === 1 ? list : null;
  }, { what: 'the running entry on the server' });
  return { app, profile, entry };
}

// kill -9 of the app: nothing of the exit path runs, so no shutdown marker is written.
async function crash(app) {
  const pid = await app.pid();
  assert.ok(pid, 'the app process was found');
  process.kill(pid, 'SIGKILL');
  await app.quit();
}

test('after a normal quit with a timer running: stopped as of the quit with "shutdown", not restored, and told so', async () => {
  let { app, profile, entry } = await tracking('recovery-shutdown');
  await sleep(1500);
  await app.quit();
  const marker = timerStore(profile).last_stop_info;
  assert.equal(marker?.reason, 'shutdown', 'the exit path wrote the shutdown marker');
  const since = (await backend.control('GET', '/state')).last_request_id;

  app = await launchApp(profile);
  try {
    await seeBriefly(app, 'Timer stopped due to system shutdown. Manual start required.', 15000);
    await waitForText(app, 'Start Timer');
    await shoot(app, 'recovery-shutdown-toast');
    const [stop] = await waitFor(async () => {
      const list = await stopsSince(since);
      return list.length > 0 ? list : null;
    }, { what: 'the shutdown stop sent', timeout: 15000 });
    assert.equal(stop.body.reason, 'shutdown');
    const stored = (await entries()).find((e) => e.id === entry.id);
    assert.ok(stored.ended_at, 'the entry is stopped on the server');
    assert.ok(Math.abs(Date.parse(stored.ended_at) - Date.parse(marker.timestamp)) < 1000, `ended ${stored.ended_at}, marker ${marker.timestamp}`);
    assert.equal((await running()).length, 0);
    const after = timerStore(profile);
    assert.equal(after.last_stop_info, undefined, 'the marker is used once');
    assert.equal(after.running_timer, undefined);
  } finally {
    await app.quit();
  }
});

test('after a kill -9 while tracking online: restored, counting from the original start', async () => {
  let { app, profile, entry } = await tracking('recovery-crash');
  await sleep(2000);
  await crash(app);
  await sleep(1000);

  app = await launchApp(profile);
  try {
    await seeBriefly(app, 'Recovering timer from previous session...', 15000);
    await shoot(app, 'recovery-restored-toast');
    await waitForText(app, 'Stop Timer');
    const expected = (Date.now() - Date.parse(entry.started_at)) / 1000;
    await waitFor(async () => seconds(await clock(app)) >= expected - 1, { what: 'the elapsed time from the original start' });
    const [still] = await running();
    assert.equal(still?.id, entry.id, 'the same entry runs on');
    await clickButton(app, 'Stop Timer');
    await waitForText(app, 'Start Timer');
  } finally {
    await app.quit();
  }
});

test('an entry deleted on the server while the app was down: state cleared, nothing restored', async () => {
  let { app, profile, entry } = await tracking('recovery-deleted');
  await crash(app);
  await backend.control('DELETE', `/time-entries/${entry.id}`);

  app = await launchApp(profile);
  try {
    await seeBriefly(app, 'Previous timer no longer exists. State cleared.', 15000);
    await shoot(app, 'recovery-deleted-toast');
    await waitForText(app, 'Start Timer');
    assert.equal((await running()).length, 0);
    await waitFor(() => timerStore(profile).running_timer === undefined, { what: 'the persisted timer cleared' });
  } finally {
    await app.quit();
  }
});

test('a timer left idle past the idle timeout: stopped at its last activity with "recovery"', async () => {
  let { app, profile, entry } = await tracking('recovery-idle');
  await crash(app);
  // The same timer as if it had run for two hours, the last hour without any input.
  const startedAt = new Date(Date.now() - 2 * 3600_000).toISOString();
  const lastActivityAt = new Date(Date.now() - 3600_000).toISOString();
  await backend.control('DELETE', `/time-entries/${entry.id}`);
  const old = await backend.control('POST', '/time-entries', {
    user_id: ANA,
    project_id: entry.project_id,
    task_id: entry.task_id,
    started_at: startedAt,
    device_id: entry.device_id,
  });
  const store = timerStore(profile);
  writeStoreFile(profile, STATE_FILE, {
    ...store,
    running_timer: { ...store.running_timer, serverId: old.id, startedAt, lastActivityAt, savedAt: lastActivityAt },
  });
  const since = (await backend.control('GET', '/state')).last_request_id;

  app = await launchApp(profile);
  try {
    await seeBriefly(app, 'Timer stopped: idle for 60+ minutes', 20000);
    await shoot(app, 'recovery-idle-toast');
    await waitForText(app, 'Start Timer');
    const stops = await stopsSince(since);
    assert.equal(stops.length, 1);
    assert.equal(stops[0].body.reason, 'recovery');
    const stored = (await entries()).find((e) => e.id === old.id);
    assert.ok(stored.ended_at);
    assert.ok(Math.abs(Date.parse(stored.ended_at) - Date.parse(lastActivityAt)) < 1000, `ended ${stored.ended_at}, last activity ${lastActivityAt}`);
  } finally {
    await app.quit();
  }
});
