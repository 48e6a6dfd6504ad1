// The tracker natively in a headless sway session, as a wlroots desktop's user meets it:
// - lock and idle stop the entry at the last (virtual) input, a key after unlocking resumes
//   it, and the usage names the focused Wayland program;
// - an enforced one-minute schedule captures the desktop through the screenshot portal,
//   previews it in the top-right corner (a layer surface, not a window) and uploads it.
// Screenshots come from grim: WebDriver's own hang in native Wayland runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { artifactsDir, launchApp, sleep, waitFor, writeStoreFile } from '../lib/app.mjs';
import { startFakeLogind, startPrivateBus } from '../lib/fakeLogind.mjs';
import { startBackend } from '../lib/backend.mjs';
import { killTree, track } from '../lib/children.mjs';
import { choose, clickButton, profileFor, shoot, signIn, waitForText } from '../lib/ui.mjs';
import { inSession, startWaylandSession } from '../lib/waylandSession.mjs';

const ANA = 1;
const work = mkdtempSync(join(tmpdir(), 'velmora-e2e-sway-'));
const helpers = [];
let session;
let skipped = null;
let backend;
let db;
let fake;
let sessionBus;

// The screenshot portal on the session's bus, backed by the wlroots backend in this compositor.
async function startPortal(env) {
  const pipewire = track(spawn('pipewire', [], { env, stdio: 'ignore' }));
  helpers.push(pipewire);
  await waitFor(() => existsSync(join(env.XDG_RUNTIME_DIR, 'pipewire-0')), { what: 'PipeWire' });
  execFileSync('dbus-update-activation-environment', ['XDG_RUNTIME_DIR', 'WAYLAND_DISPLAY', 'SWAYSOCK', 'XDG_CURRENT_DESKTOP', 'XDG_SESSION_TYPE'], { env });
  helpers.push(track(spawn('/usr/libexec/xdg-desktop-portal-wlr', [], { env, stdio: 'ignore' })));
  await waitFor(
    () =>
      execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.impl.portal.desktop.wlr'], { encoding: 'utf8', env }).includes('true'),
    { what: 'xdg-desktop-portal-wlr' },
  );
}

before(async () => {
  db = join(work, 'backend.sqlite');
  backend = await startBackend({ port: 8000, db });
  session = await startWaylandSession('sway', { timeout: 40000 });
  if (session.skipped) {
    skipped = session.skipped;
    return;
  }
  // A session bus of its own: a portal another scenario started on the run's bus keeps the
  // backends it chose for that desktop (GNOME's, on the mutter scenario's bus).
  sessionBus = await startPrivateBus();
  session.env.DBUS_SESSION_BUS_ADDRESS = sessionBus.address;
  session.appEnv.DBUS_SESSION_BUS_ADDRESS = sessionBus.address;
  fake = await startFakeLogind();
  // Before any app asks for it: the portal picks its backends when it is first activated.
  if (existsSync('/usr/libexec/xdg-desktop-portal-wlr')) await startPortal({ ...process.env, ...session.env });
});

after(async () => {
  await backend?.stop();
  for (const child of helpers) killTree(child.pid);
  await fake?.stop();
  sessionBus?.stop();
  await session?.stop?.();
});

const entries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const running = async () => (await entries()).filter((e) => e.ended_at === null);
const lastRequestId = async () => (await backend.control('GET', '/state')).last_request_id;
const posts = (since, path) => backend.control('GET', `/requests?since=${since}&method=POST&path=${path}`);
const key = (name = 'Shift_L') => inSession(session, 'wtype', ['-k', name]);

async function cleanUp() {
  for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
}

// The whole output in both themes, as the user sees it.
const shootDesktop = (app, name) => shoot(app, name, (file) => inSession(session, 'grim', [file]));

async function signedIn(name, { idle, screenshots } = {}) {
  const profile = profileFor(name, backend.apiBaseUrl);
  writeStoreFile(profile, 'cam-capture-settings.json', { settings: { enabled: false, intervalMinutes: 10, showPreview: false, previewTimeoutSeconds: 10 } });
  if (idle) writeStoreFile(profile, 'idle-settings.json', { settings: idle });
  if (screenshots) writeStoreFile(profile, 'screenshot-settings.json', { settings: screenshots });
  const app = await launchApp(profile, { env: { ...session.appEnv, VELMORA_CONSOLE_TO_STDOUT: '1' } });
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 45000 });
  return app;
}

async function start(app, notes) {
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  if (notes) await (await app.session.findElement(By.id('tracker-notes'))).sendKeys(notes);
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  return waitFor(async () => (await running())[0], { what: 'the running server entry' });
}

// A failed wait says what the app itself saw.
async function withAppLog(app, wait) {
  try {
    return await wait();
  } catch (error) {
    mkdirSync(artifactsDir, { recursive: true });
    writeFileSync(join(artifactsDir, 'wayland-sway-app.log'), `${app.stdout}${app.stderr}`);
    const seen = `${app.stdout}${app.stderr}`
      .split('\n')
      .filter((l) => /\[(WTS|AutoPause|Idle\]|Session|Usage|Screenshot[A-Z]|Capture)/.test(l) && !l.includes('Settings updated'))
      .slice(-60);
    error.message += `\n--- app log\n${seen.join('\n')}`;
    throw error;
  }
}

test('sway: the app draws natively and the This desktop panel names the Wayland mechanisms', { timeout: 120000 }, async (t) => {
  if (skipped) return t.skip(skipped);
  const app = await signedIn('sway-panel');
  t.after(() => app.quit());
  assert.match(app.stdout, /\[Session\] wlroots \(sway\) on Wayland/);
  // The page draws from inside the sandbox: the compositor's socket, named by a full path, is bound.
  assert.match(app.stdout, /\[Setup\] Web content sandbox on \(bubblewrap\)\n\[Setup\] Web content sandbox: compositor socket \/\S+\/wayland-\d+ bound/);
  const report = (await app.invoke('get_desktop_capabilities')).value;
  assert.equal(report.session.family, 'wlroots');
  assert.equal(report.capabilities.idle.mechanism, 'org_kde_kwin_idle');
  assert.equal(report.capabilities.foreground_window.state, 'available');
  await (await app.session.findElement(By.css('button[title="Preferences"]'))).click();
  await waitFor(() => app.eval(`return !!document.querySelector('.this-desktop__summary')`), { what: 'the This desktop panel', timeout: 10000 });
  await app.eval(`document.querySelector('.this-desktop').scrollIntoView({ block: 'center' })`);
  await shootDesktop(app, 'wayland-this-desktop-sway');
  assert.match(await app.eval(`return document.querySelector('.this-desktop__summary').textContent`), /^wlroots \(sway\) on Wayland: /);
});

test('sway: lock stops at the last key, a key after unlock resumes, idle stops at the last key, usage names foot', { timeout: 240000 }, async (t) => {
  if (skipped) return t.skip(skipped);
  await cleanUp();
  // The user's own one-minute threshold applies only without the project's server preferences.
  await backend.control('DELETE', '/projects/2/preferences');
  const app = await signedIn('sway-idle', { idle: { enabled: true, thresholdMinutes: 1, behavior: 'auto_pause' } });
  t.after(() => app.quit());
  const first = await start(app, 'Wayland day');

  // A second Wayland program takes the focus; the keys go to it.
  const foot = track(spawn('foot', ['--app-id', 'foot', '--title', 'Velmora notes', 'sleep', '600'], { env: { ...process.env, ...session.env }, stdio: 'ignore' }));
  t.after(() => killTree(foot.pid));
  await waitFor(() => inSession(session, 'swaymsg', ['-t', 'get_tree']).includes('"app_id": "foot"'), { what: 'foot on screen' });
  await sleep(1000);
  key();
  const typedBeforeLock = Date.now();
  await sleep(3000);
  let since = await lastRequestId();
  fake.send('lock');
  const lockStop = await withAppLog(app, () =>
    waitFor(async () => (await posts(since, '/time-entries/*/stop')).find((s) => s.path.includes(`/${first.id}/`)), { what: 'the lock stop', timeout: 15000 }),
  );
  assert.equal(lockStop.body.reason, 'auto_lock');
  const lockEnd = Date.parse(lockStop.body.ended_at);
  assert.ok(Math.abs(lockEnd - typedBeforeLock) < 2000, `ended ${lockStop.body.ended_at}, last key ${new Date(typedBeforeLock).toISOString()}`);

  fake.send('unlock');
  await sleep(1500);
  key('a');
  const resumed = await withAppLog(app, () =>
    waitFor(async () => (await running()).find((e) => e.id !== first.id), { what: 'the resumed entry', timeout: 15000 }),
  );
  assert.equal(resumed.notes, 'Wayland day');
  await shootDesktop(app, 'wayland-sway-resumed');

  // Focus stays on foot; one last key, then nothing until the idle rule stops the entry.
  key();
  const lastKey = Date.now();
  since = await lastRequestId();
  const idleStop = await withAppLog(app, () =>
    waitFor(async () => (await posts(since, '/time-entries/*/stop')).find((s) => s.path.includes(`/${resumed.id}/`)), {
      what: 'the idle stop',
      timeout: 110000,
      interval: 1000,
    }),
  );
  assert.equal(idleStop.body.reason, 'auto_idle');
  const idleEnd = Date.parse(idleStop.body.ended_at);
  assert.ok(Math.abs(idleEnd - lastKey) < 2500, `ended ${idleStop.body.ended_at}, last key ${new Date(lastKey).toISOString()}`);

  const usage = await withAppLog(app, () =>
    waitFor(async () => (await posts(since, '/time-entries/*/usage')).find((u) => u.path.includes(`/${resumed.id}/`)), { what: 'the usage upload', timeout: 20000 }),
  );
  const names = usage.body.usage_data.map((u) => u.name);
  assert.ok(names.includes('foot'), `usage names ${JSON.stringify(names)}`);
  await shootDesktop(app, 'wayland-sway-idle-stopped');
  assert.equal((await running()).length, 0);
});

// ImageMagick's mean of all channels (0 black … 1 white).
const meanOf = (file) => Number(execFileSync('convert', [file, '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' }));
// Share of the pixels of one rectangle that differ between two images.
function changed(a, b, [x, y, w, h]) {
  const region = `[${w}x${h}+${x}+${y}]`;
  const result = spawnSync('compare', ['-metric', 'AE', '-fuzz', '3%', a + region, b + region, 'null:'], { encoding: 'utf8' });
  return Number.parseFloat(result.stderr) / (w * h);
}
function grim(name) {
  const file = join(work, `${name}.png`);
  inSession(session, 'grim', [file]);
  return file;
}

test('sway: an enforced one-minute screenshot through the portal, previewed top-right, uploaded non-black', { timeout: 240000 }, async (t) => {
  if (skipped) return t.skip(skipped);
  if (!existsSync('/usr/libexec/xdg-desktop-portal-wlr')) return t.skip('xdg-desktop-portal-wlr is not installed');
  await cleanUp();
  const project = (await backend.control('GET', '/tables/projects')).find((p) => p.name === 'Route Optimiser');
  await backend.control('PUT', `/projects/${project.id}/preferences`, {
    client_owner_id: 2,
    is_locked: true,
    has_enforced_prefs: true,
    lock_state: { screenshotEnabled: true, screenshotInterval: true, screenshotBlur: true, showPreview: true, overlayPreview: true },
    // No camera here: webcam photos off.
    effective_prefs: { screenshots_enabled: true, screenshot_interval_minutes: 1, screenshots_blur_enabled: false, show_preview: true, overlay_preview: true, cam_captures_enabled: false },
  });
  const app = await signedIn('sway-capture', {
    screenshots: { enabled: true, intervalMinutes: 1, showPreview: true, previewTimeoutSeconds: 10, blurEnabled: false, useOverlayPreview: true },
  });
  t.after(() => app.quit());

  // Through the app's own command: the portal, not XWayland, and not a black frame.
  const direct = await app.invoke('capture_primary_screenshot');
  assert.ok(direct.ok, direct.error);
  assert.deepEqual([direct.value.width, direct.value.height], [1920, 1080]);
  const directFile = join(work, 'direct.png');
  writeFileSync(directFile, Buffer.from(direct.value.image_data, 'base64'));
  assert.ok(meanOf(directFile) > 0.05, 'the capture is not black');

  const before = grim('before-overlay');
  const entry = await start(app);
  await withAppLog(app, () =>
    waitFor(async () => {
      const data = await app.invoke('get_overlay_data');
      return data.ok && data.value.is_ready && data.value.items.length > 0;
    }, { what: 'the preview in the overlay', timeout: 100000, interval: 500 }),
  );
  await sleep(1500);
  const shown = grim('overlay-shown');
  mkdirSync(artifactsDir, { recursive: true });
  execFileSync('cp', [shown, join(artifactsDir, 'wayland-sway-overlay.png')]);
  // The overlay's title band in the top-right corner changed (its picture is of this same
  // desktop, so only its frame is sure to differ); the 20 px margins did not.
  const width = 1920;
  assert.ok(changed(before, shown, [width - 20 - 310, 22, 290, 25]) > 0.9, 'the overlay is in the top-right corner');
  for (const margin of [[width - 18, 0, 18, 300], [width - 360, 0, 360, 18]])
    assert.ok(changed(before, shown, margin) < 0.05, `nothing drawn in the margin ${margin}`);
  // A layer surface: sway does not manage it as a window (no title bar, not tiled).
  const tree = inSession(session, 'swaymsg', ['-t', 'get_tree']);
  assert.equal(tree.includes('Capture Preview'), false, 'the overlay is no window of the tree');

  const [row] = await withAppLog(app, () =>
    waitFor(async () => {
      const rows = await backend.control('GET', `/tables/screenshots?user_id=${ANA}`);
      return rows.length > 0 && rows;
    }, { what: 'the screenshot on the server', timeout: 60000, interval: 500 }),
  );
  assert.equal(row.time_entry_id, entry.id);
  const uploaded = join(work, 'uploaded.webp');
  execFileSync('sqlite3', [db, `SELECT writefile('${uploaded}', image) FROM screenshots WHERE id = ${row.id}`]);
  assert.ok(meanOf(uploaded) > 0.05, 'the uploaded screenshot is not black');
  await clickButton(app, 'Stop Timer');
  await waitForText(app, 'Start Timer');
});
