// The tracker in real headless Wayland sessions: on sway a running timer stops at the last
// (virtual) input when idle and on a lock, a key resumes it, and usage names the focused
// Wayland program; on every compositor that starts here, the "This desktop" panel says what
// this session offers (screenshots of it in both themes).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { launchApp, repoRoot, sleep, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, shoot, signIn, waitForText } from '../lib/ui.mjs';
import { track } from '../lib/children.mjs';
import { inSession, startWaylandSession } from '../lib/waylandSession.mjs';

const BACKEND_PORT = 8000;
const ANA = 1;
const fakeServices = join(repoRoot, 'build/ci/bin/velmora-fake-session-services');

let backend;
let systemBus;
let fake;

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

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
  systemBus = await startPrivateBus();
  const child = track(spawn(fakeServices, ['--system', systemBus.address], { stdio: ['pipe', 'pipe', 'inherit'] }));
  fake = { out: '', send: (c) => child.stdin.write(`${c}\n`), stop: () => child.kill('SIGTERM') };
  child.stdout.on('data', (d) => (fake.out += d));
  await waitFor(() => fake.out.includes('ready'), { what: 'the fake logind' });
  process.env.DBUS_SYSTEM_BUS_ADDRESS = systemBus.address;
  process.env.XDG_SESSION_ID = 'c7';
});

after(async () => {
  fake?.stop();
  systemBus?.stop();
  await backend?.stop();
});

const entries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const running = async () => (await entries()).filter((e) => e.ended_at === null);
const requestsSince = (since, path) => backend.control('GET', `/requests?since=${since}&method=POST&path=${path}`);
const lastRequestId = async () => (await backend.control('GET', '/state')).last_request_id;

async function cleanUp() {
  for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
}

async function signedIn(session, name, idleSettings) {
  const profile = profileFor(name, backend.apiBaseUrl);
  if (idleSettings) {
    const { writeStoreFile } = await import('../lib/app.mjs');
    writeStoreFile(profile, 'idle-settings.json', { settings: idleSettings });
  }
  const app = await launchApp(profile, { env: { ...session.appEnv, VELMORA_CONSOLE_TO_STDOUT: '1' } });
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  return app;
}

async function capabilityPanel(app, session) {
  await (await app.session.findElement(By.css('button[title="Preferences"]'))).click();
  await waitFor(() => app.eval(`return !!document.querySelector('.this-desktop__summary')`), { what: 'the This desktop panel', timeout: 10000 });
  await app.eval(`document.querySelector('.this-desktop').scrollIntoView({ block: 'center' })`);
  await shoot(app, `wayland-this-desktop-${session.kind}`);
  const summary = await app.eval(`return document.querySelector('.this-desktop__summary').textContent`);
  await (await app.session.findElement(By.css('button[title="Back to Tracker"]'))).click();
  return summary;
}

const wtype = (session, key = 'Shift_L') => inSession(session, 'wtype', ['-k', key]);

test('sway: idle stops at the last virtual input, a key resumes, a lock stops; usage names the Wayland program', async (t) => {
  const session = await startWaylandSession('sway');
  if (session.skipped) return t.skip(session.skipped);
  t.after(() => session.stop());
  await cleanUp();
  const app = await signedIn(session, 'wayland-sway', { enabled: true, thresholdMinutes: 1, behavior: 'auto_pause' });
  t.after(() => app.quit());

  const report = (await app.invoke('get_desktop_capabilities')).value;
  assert.equal(report.session.description, 'wlroots (sway) on Wayland');
  assert.equal(report.session.windows, 'xwayland');
  assert.deepEqual(
    Object.fromEntries(Object.entries(report.capabilities).map(([k, v]) => [k, `${v.state} ${v.mechanism}`.trim()])),
    {
      screenshots: report.capabilities.screenshots.state + (report.capabilities.screenshots.mechanism ? ` ${report.capabilities.screenshots.mechanism}` : ''),
      idle: 'available org_kde_kwin_idle',
      lock: 'available logind LockedHint',
      foreground_window: 'available zwlr-foreign-toplevel-management-v1',
      input_counts: 'limited XInput2, RECORD',
      camera: `${report.capabilities.camera.state} V4L2`,
      tray: report.capabilities.tray.state + (report.capabilities.tray.mechanism ? ` ${report.capabilities.tray.mechanism}` : ''),
      notifications: `${report.capabilities.notifications.state} org.freedesktop.Notifications`,
    },
  );
  assert.equal((await app.invoke('is_workstation_locked')).value, false, 'no lock because X is a guest here');
  const summary = await capabilityPanel(app, session);
  assert.match(summary, /^wlroots \(sway\) on Wayland: screenshots . .*idle time ✓, screen lock ✓, app usage ✓$/);

  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  await app.session.findElement(By.id('tracker-notes')).sendKeys('Wayland day');
  const since = await lastRequestId();
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  const entry = await waitFor(async () => (await running())[0], { what: 'the running entry' });

  // A Wayland program takes the focus; the user types into it, then walks away.
  const foot = track(spawn('foot', ['--title', 'Wayland notes', '--app-id', 'foot', 'sleep', '300'], { env: { ...process.env, ...session.env }, stdio: 'ignore' }));
  t.after(() => foot.kill());
  await waitFor(async () => (await app.invoke('get_current_window_info')).value?.processName === 'foot', { what: 'foot focused', timeout: 10000 });
  assert.equal((await app.invoke('get_current_window_info')).value.title, 'Wayland notes');
  for (const key of ['n', 'o', 't', 'e', 's']) wtype(session, key);
  const lastInput = Date.now();

  const idleStop = await waitFor(async () => (await requestsSince(since, '/time-entries/*/stop')).find((s) => s.path.includes(`/${entry.id}/`)), {
    what: 'the idle stop',
    timeout: 90000,
    interval: 1000,
  });
  assert.equal(idleStop.body.reason, 'auto_idle');
  const endedAt = Date.parse(idleStop.body.ended_at);
  assert.ok(Math.abs(endedAt - lastInput) < 2500, `ended ${idleStop.body.ended_at}, last input ${new Date(lastInput).toISOString()}`);
  const usage = await waitFor(async () => (await requestsSince(since, '/time-entries/*/usage'))[0], { what: 'the usage upload', timeout: 15000 });
  assert.ok(usage.body.usage_data.some((u) => u.name === 'foot'), JSON.stringify(usage.body.usage_data));

  // The next key press brings the same work back.
  wtype(session, 'a');
  const resumed = await waitFor(async () => (await running()).find((e) => e.id !== entry.id), { what: 'the resumed entry', timeout: 15000 });
  assert.equal(resumed.notes, 'Wayland day');

  // A lock stops it at the last input.
  wtype(session, 'b');
  const beforeLock = Date.now();
  await sleep(2500);
  const lockSince = await lastRequestId();
  fake.send('lock');
  const lockStop = await waitFor(async () => (await requestsSince(lockSince, '/time-entries/*/stop')).find((s) => s.path.includes(`/${resumed.id}/`)), {
    what: 'the lock stop',
    timeout: 15000,
  });
  assert.equal(lockStop.body.reason, 'auto_lock');
  assert.ok(Math.abs(Date.parse(lockStop.body.ended_at) - beforeLock) < 2500, `ended ${lockStop.body.ended_at}`);
  fake.send('unlock');
  await sleep(700);
  wtype(session, 'c');
  await waitFor(async () => (await running()).find((e) => e.id !== entry.id && e.id !== resumed.id), { what: 'the entry resumed after unlock', timeout: 15000 });
  await cleanUp();
});

for (const kind of ['mutter', 'kwin']) {
  test(`${kind}: the This desktop panel states what the session offers`, async (t) => {
    const session = await startWaylandSession(kind);
    if (session.skipped) return t.skip(session.skipped);
    t.after(() => session.stop());
    const app = await signedIn(session, `wayland-${kind}`);
    t.after(() => app.quit());
    const report = (await app.invoke('get_desktop_capabilities')).value;
    assert.equal(report.session.display, 'wayland');
    assert.equal(report.session.family, kind === 'mutter' ? 'gnome' : 'kde');
    assert.equal(report.capabilities.idle.mechanism, kind === 'mutter' ? 'org.gnome.Mutter.IdleMonitor' : 'ext-idle-notify-v1');
    assert.equal((await app.invoke('is_workstation_locked')).value, false);
    const summary = await capabilityPanel(app, session);
    assert.match(summary, kind === 'mutter' ? /^GNOME on Wayland: / : /^KDE Plasma on Wayland: /);
  });
}
