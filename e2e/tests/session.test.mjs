import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { appDataDir, launchApp, makeProfile, repoRoot, waitFor, writeStoreFile } from '../lib/app.mjs';
import { track } from '../lib/children.mjs';

const fakeServices = join(repoRoot, 'build/ci/bin/velmora-fake-session-services');

// A private "system" bus for logind; the session bus is the run's own.
function startPrivateBus() {
  const daemon = track(spawn('dbus-daemon', ['--session', '--nofork', '--print-address'], { stdio: ['ignore', 'pipe', 'ignore'] }));
  return new Promise((resolve, reject) => {
    let text = '';
    daemon.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ address: text.trim(), stop: () => daemon.kill('SIGTERM') });
    });
    daemon.once('error', reject);
  });
}

function startFakeServices(systemAddress) {
  const child = track(spawn(fakeServices, ['--system', systemAddress], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const fake = {
    out: '',
    send: (command) => child.stdin.write(`${command}\n`),
    stop: () => child.kill('SIGTERM'),
  };
  child.stdout.on('data', (d) => (fake.out += d));
  return fake;
}

// Collects the session events the page receives, with what was on disk when each arrived.
async function recordEvents(app) {
  await app.eval(`
    window.__sessionEvents = [];
    for (const name of ['system_session_locked', 'system_session_unlocked', 'system_shutdown_detected']) {
      window.velmora.listen(name, (payload) => window.__sessionEvents.push({ name, payload }));
    }`);
  return () => app.eval('return window.__sessionEvents.map((e) => e.name)');
}

const appPid = (driver) => Number(execFileSync('pgrep', ['-P', String(driver.pid)]).toString().trim().split('\n')[0]);

test('session watcher: lock, unlock and shutdown reach the page; the marker is written first', async (t) => {
  const bus = await startPrivateBus();
  t.after(() => bus.stop());
  const fake = startFakeServices(bus.address);
  t.after(() => fake.stop());
  await waitFor(() => fake.out.includes('ready'), { what: 'the fake logind' });

  process.env.DBUS_SYSTEM_BUS_ADDRESS = bus.address;
  process.env.XDG_SESSION_ID = 'c7';
  const profile = makeProfile('session');
  writeStoreFile(profile, 'tracker-timer-state.json', { running_timer: { serverId: 42, source: 'server' } });
  const app = await launchApp(profile);
  t.after(() => app.quit());
  const events = await recordEvents(app);
  await waitFor(() => fake.out.includes('inhibit-taken 1'), { what: 'the shutdown delay lock' });
  assert.match(app.stdout, /\[Setup\] WTS session watcher started/);
  assert.match(app.stdout, /\[WTS\] Session lock\/unlock notifications registered successfully/);

  await t.test('a logind lock sets the flag and emits once; the locked hint unlocks', async () => {
    assert.deepEqual(await app.invoke('is_session_locked_wts'), { ok: true, value: false });
    fake.send('lock');
    fake.send('hint-locked'); // the same lock, seen again
    await waitFor(async () => (await events()).length === 1, { what: 'the lock event' });
    assert.deepEqual(await app.invoke('is_session_locked_wts'), { ok: true, value: true });
    const [first] = await app.eval('return window.__sessionEvents');
    assert.match(first.payload.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
    fake.send('hint-unlocked');
    await waitFor(async () => (await events()).length === 2, { what: 'the unlock event' });
    assert.deepEqual(await events(), ['system_session_locked', 'system_session_unlocked']);
    assert.deepEqual(await app.invoke('is_session_locked_wts'), { ok: true, value: false });
    assert.match(app.stdout, /\[WTS\] Session LOCKED detected\n/);
    assert.match(app.stdout, /\[WTS\] Emitted system_session_unlocked event/);
  });

  await t.test('a screensaver that only blanks the screen is not a lock', async () => {
    fake.send('screensaver-on');
    // Nothing is to arrive: give a wrongly told lock the time it would take to reach the page.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await events()).length, 2);
    assert.deepEqual(await app.invoke('is_session_locked_wts'), { ok: true, value: false });
    fake.send('screensaver-off');
  });

  const markerFile = join(appDataDir(profile), 'tracker-timer-state.json');
  const marker = () => JSON.parse(readFileSync(markerFile, 'utf8'));

  await t.test('a shutdown announcement writes the marker and then releases the delay lock', async () => {
    fake.send('shutdown');
    await waitFor(() => fake.out.includes('inhibit-released 1'), { what: 'the delay lock released' });
    const saved = marker();
    assert.equal(saved.last_stop_info.reason, 'shutdown');
    assert.deepEqual(saved.running_timer, { serverId: 42, source: 'server' });
    assert.equal((await events()).length, 2, 'no event on the announcement');
    fake.send('cancel-shutdown');
    await waitFor(() => fake.out.includes('inhibit-taken 2'), { what: 'the delay lock taken again' });
    await waitFor(() => marker().last_stop_info === undefined, { what: 'the cancelled shutdown\'s marker taken back' });
    assert.deepEqual(marker().running_timer, { serverId: 42, source: 'server' });
  });

  await t.test('the session ending (SIGTERM) rewrites the marker before the page hears of it, then the app ends', async () => {
    const before = marker().last_stop_info?.timestamp ?? '';
    await app.eval(`
      window.velmora.listen('system_shutdown_detected', () => {
        window.velmora.invoke('store:reload', { path: 'tracker-timer-state.json' })
          .then(() => window.velmora.invoke('store:get', { path: 'tracker-timer-state.json', key: 'last_stop_info' }))
          .then((answer) => { window.__markerAtEvent = answer.value; });
      });`);
    const pid = appPid(app.driverProcess);
    process.kill(pid, 'SIGTERM');
    const atEvent = await waitFor(() => app.eval('return window.__markerAtEvent || null'), { what: 'the shutdown event' });
    assert.equal(atEvent.reason, 'shutdown');
    assert.ok(atEvent.timestamp > before, `${atEvent.timestamp} is newer than ${before}`);
    assert.match(app.stdout, /WM_ENDSESSION received \(ending=TRUE\)/);
    await waitFor(() => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[2] === 'Z', {
      what: 'the app to end after its grace period',
      timeout: 20000,
    });
  });
});
