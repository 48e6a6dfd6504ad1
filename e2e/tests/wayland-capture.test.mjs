// Screenshots in a headless sway session with the desktop portal (xdg-desktop-portal-wlr):
// the app runs natively on Wayland, a running timer on an enforced one-minute schedule
// uploads a real, non-black screenshot of the Wayland desktop, previewed first in the
// overlay, which sits in the top-right corner as a layer surface, not a window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactsDir, launchApp, sleep, waitFor, writeStoreFile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { killTree, track } from '../lib/children.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../lib/ui.mjs';
import { inSession, startWaylandSession } from '../lib/waylandSession.mjs';

const ANA = 1;
const work = mkdtempSync(join(tmpdir(), 'velmora-e2e-wayland-'));
let session;
let backend;
let app;
const helpers = [];

after(async () => {
  await app?.invoke('process:exit', {}).catch(() => undefined);
  await app?.quit().catch(() => undefined);
  await backend?.stop();
  for (const child of helpers) killTree(child.pid);
  await session?.stop?.();
});

// ImageMagick's mean of all channels (0 black … 1 white) and the colour at one point.
const meanOf = (file) => Number(execFileSync('convert', [file, '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' }));
// Share of the pixels of one rectangle that differ between two images.
function changed(a, b, [x, y, w, h]) {
  const region = `[${w}x${h}+${x}+${y}]`;
  const result = spawnSync('compare', ['-metric', 'AE', '-fuzz', '3%', a + region, b + region, 'null:'], { encoding: 'utf8' });
  return Number.parseFloat(result.stderr) / (w * h);
}

// The portal on the scenario's bus, backed by the wlroots backend in this compositor.
async function startPortal(env) {
  const pipewire = track(spawn('pipewire', [], { env, stdio: 'ignore' }));
  helpers.push(pipewire);
  await waitFor(() => existsSync(join(env.XDG_RUNTIME_DIR, 'pipewire-0')), { what: 'PipeWire' });
  execFileSync('dbus-update-activation-environment', ['XDG_RUNTIME_DIR', 'WAYLAND_DISPLAY', 'SWAYSOCK', 'XDG_CURRENT_DESKTOP', 'XDG_SESSION_TYPE'], { env });
  const backendPortal = track(spawn('/usr/libexec/xdg-desktop-portal-wlr', [], { env, stdio: 'ignore' }));
  helpers.push(backendPortal);
  await waitFor(
    () =>
      execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.impl.portal.desktop.wlr'], { encoding: 'utf8' }).includes('true'),
    { what: 'xdg-desktop-portal-wlr' },
  );
}

function grim(name) {
  const file = join(work, `${name}.png`);
  inSession(session, 'grim', [file]);
  return file;
}

test('sway: a one-minute screenshot through the portal, previewed in the top-right overlay, uploaded non-black', { timeout: 240000 }, async (t) => {
  if (!existsSync('/usr/libexec/xdg-desktop-portal-wlr')) return t.skip('xdg-desktop-portal-wlr is not installed');
  const db = join(work, 'backend.sqlite');
  backend = await startBackend({ port: 8000, db });
  session = await startWaylandSession('sway');
  if (session.skipped) return t.skip(session.skipped);
  const env = { ...process.env, ...session.env };
  await startPortal(env);

  const projects = await backend.control('GET', '/tables/projects');
  const project = projects.find((p) => p.name === 'Route Optimiser');
  await backend.control('PUT', `/projects/${project.id}/preferences`, {
    client_owner_id: 2,
    is_locked: true,
    has_enforced_prefs: true,
    lock_state: { screenshotEnabled: true, screenshotInterval: true, screenshotBlur: true, showPreview: true, overlayPreview: true },
    effective_prefs: {
      screenshots_enabled: true, screenshot_interval_minutes: 1, screenshots_blur_enabled: false, show_preview: true, overlay_preview: true,
    },
  });
  const profile = profileFor('wayland', backend.apiBaseUrl);
  writeStoreFile(profile, 'screenshot-settings.json', {
    settings: { enabled: true, intervalMinutes: 1, showPreview: true, previewTimeoutSeconds: 10, blurEnabled: false, useOverlayPreview: true },
  });
  // Natively on Wayland: no X display, the compositor's socket by its full path (the
  // profile has a runtime folder of its own).
  app = await launchApp(profile, {
    env: {
      ...session.env,
      WAYLAND_DISPLAY: join(session.env.XDG_RUNTIME_DIR, session.env.WAYLAND_DISPLAY),
      DISPLAY: '',
      GDK_BACKEND: 'wayland',
      XDG_RUNTIME_DIR: profile.runtimeDir,
    },
  });

  // Through the app's own wiring: the portal, not XWayland, and not a black frame.
  const direct = await app.invoke('capture_primary_screenshot');
  assert.ok(direct.ok, direct.error);
  assert.equal(direct.value.width, 1920);
  assert.equal(direct.value.height, 1080);
  const directFile = join(work, 'direct.png');
  writeFileSync(directFile, Buffer.from(direct.value.image_data, 'base64'));
  assert.ok(meanOf(directFile) > 0.05, 'the capture is not black');
  assert.equal(existsSync('/tmp/out.png'), false, "the portal's file is removed at once");

  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  const before = grim('before-overlay');
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  const entry = (await backend.control('GET', `/tables/time_entries?user_id=${ANA}`)).find((e) => e.ended_at === null);
  assert.ok(entry, 'a running server entry');

  // About a minute later the capture is previewed in the overlay.
  await waitFor(async () => {
    const data = await app.invoke('get_overlay_data');
    return data.ok && data.value.is_ready && data.value.items.length > 0;
  }, { what: 'the preview in the overlay', timeout: 100000, interval: 500 });
  await sleep(1500);
  const shown = grim('overlay-shown');
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(join(artifactsDir, 'wayland-sway-overlay.png'), readFileSync(shown));
  // Top-right, 20 px in: the overlay's rectangle changed, the margins around it did not.
  const overlay = [1920 - 20 - 320, 20, 320, 240];
  assert.ok(changed(before, shown, overlay) > 0.5, `the overlay covers ${overlay}`);
  for (const margin of [[1920 - 18, 0, 18, 300], [1560, 0, 360, 18]])
    assert.ok(changed(before, shown, margin) < 0.05, `nothing drawn in the margin ${margin}`);
  // A layer surface: sway does not manage it as a window (no title bar, not tiled).
  const tree = inSession(session, 'swaymsg', ['-t', 'get_tree']);
  assert.equal(tree.includes('Capture Preview'), false, 'the overlay is no window of the tree');

  // The countdown ends in an upload of a real image of the desktop.
  const [row] = await waitFor(async () => {
    const rows = await backend.control('GET', `/tables/screenshots?user_id=${ANA}`);
    return rows.length > 0 && rows;
  }, { what: 'the screenshot on the server', timeout: 60000, interval: 500 });
  assert.equal(row.time_entry_id, entry.id);
  const uploaded = join(work, 'uploaded.webp');
  execFileSync('sqlite3', [db, `SELECT writefile('${uploaded}', image) FROM screenshots WHERE id = ${row.id}`]);
  assert.ok(meanOf(uploaded) > 0.05, 'the uploaded screenshot is not black');
  await clickButton(app, 'Stop Timer');
});
