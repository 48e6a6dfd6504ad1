// The preview overlay under GNOME Shell (headless: its top bar, window rules and XWayland),
// where there is no layer-shell and GTK's windows go through XWayland: where the overlay
// ends up is measured from the X side and looked at in a real image of the screen, taken
// through mutter's ScreenCast and PipeWire (velmora-screen-frame).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, launchApp, makeProfile, repoRoot, waitFor } from '../lib/app.mjs';
import { startPrivateBus } from '../lib/fakeLogind.mjs';
import { killTree, track } from '../lib/children.mjs';
import { inSession, startWaylandSession } from '../lib/waylandSession.mjs';

const screenFrame = join(repoRoot, 'build/ci/bin/velmora-screen-frame');
// A 4 × 4 red PNG, enough to see the page take the image.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAEAQMAAACTPww9AAAAA1BMVEX/AAAZ4gk3AAAAC0lEQVQI12NgQAcAABAAAR0T9rgAAAAASUVORK5CYII=';

const helpers = [];
let session;
let skipped = null;
let bus;
let app;

before(async () => {
  // A session bus of its own: GNOME Shell owns names there that other scenarios' desktops must not meet.
  bus = await startPrivateBus();
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
  delete env.DBUS_SYSTEM_BUS_ADDRESS;
  session = await startWaylandSession('gnome', { timeout: 60000, env });
  if (session.skipped) {
    skipped = session.skipped;
    return;
  }
  session.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  session.appEnv.DBUS_SESSION_BUS_ADDRESS = bus.address;
  // PipeWire and WirePlumber, as a GNOME session has them, for the screen's image.
  const penv = { ...process.env, ...session.env };
  helpers.push(track(spawn('pipewire', [], { env: penv, stdio: 'ignore' })));
  await waitFor(() => existsSync(join(session.env.XDG_RUNTIME_DIR, 'pipewire-0')), { what: 'PipeWire' });
  helpers.push(track(spawn('wireplumber', [], { env: penv, stdio: 'ignore' })));
});

after(async () => {
  await app?.invoke('process:exit', {}).catch(() => undefined);
  await app?.quit();
  for (const child of helpers) killTree(child.pid);
  await session?.stop?.();
  bus?.stop();
});

// Geometry, frame and stacking of one of our windows, from the X side (they are XWayland
// windows under GNOME Shell).
function x11(command, args) {
  return inSession(session, command, args);
}
function windowFacts(name) {
  let ids = '';
  try {
    ids = x11('xdotool', ['search', '--name', `^${name}$`]);
  } catch {
    return null;
  }
  const id = ids.trim().split('\n').filter(Boolean).pop();
  if (!id) return null;
  const info = x11('xwininfo', ['-id', id]);
  const num = (re) => Number((info.match(re) ?? [])[1]);
  const extents = x11('xprop', ['-id', id, '_NET_FRAME_EXTENTS']);
  const state = x11('xprop', ['-id', id, '_NET_WM_STATE']);
  return {
    id: Number(id),
    x: num(/Absolute upper-left X:\s+(-?\d+)/),
    y: num(/Absolute upper-left Y:\s+(-?\d+)/),
    width: num(/Width: (\d+)/),
    height: num(/Height: (\d+)/),
    mapped: /Map State: IsViewable/.test(info),
    frame: (extents.match(/= (.*)$/m) ?? [])[1] ?? 'none',
    state: (state.match(/= (.*)$/m) ?? [])[1] ?? '',
  };
}
function workArea() {
  const [x, y, width, height] = x11('xprop', ['-root', '_NET_WORKAREA']).split('=')[1].split(',').map((v) => Number(v.trim()));
  return { x, y, width, height };
}
function stacking() {
  const line = x11('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']);
  return (line.split('#')[1] ?? '').split(',').map((v) => Number(v.trim()));
}

// GNOME Shell opens on its overview after log-in; Escape (a key sent through mutter's
// RemoteDesktop, on one connection) leaves it for the desktop, as a person does.
const PRESS_ESCAPE = `
import gi, time
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
call = lambda path, iface, method, args=None: bus.call_sync('org.gnome.Mutter.RemoteDesktop', path, iface, method, args, None, 0, 5000, None)
session = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop', 'CreateSession').unpack()[0]
iface = 'org.gnome.Mutter.RemoteDesktop.Session'
call(session, iface, 'Start')
for down in (True, False):
    call(session, iface, 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (0xff1b, down)))
    time.sleep(0.1)
time.sleep(0.5)
call(session, iface, 'Stop')
`;

test('GNOME Shell: the overlay sits in the top-right corner of the work area, above the main window, without a frame', async (t) => {
  if (skipped) return t.skip(skipped);
  app = await launchApp(makeProfile('gnome-overlay'), { env: session.appEnv });
  await waitFor(() => windowFacts('Velmora')?.mapped, { what: 'the main window', timeout: 30000 });
  inSession(session, '/usr/bin/python3', ['-c', PRESS_ESCAPE]);
  const report = (await app.invoke('get_desktop_capabilities')).value;
  assert.equal(report.session.windows, 'xwayland');

  await app.invoke('set_overlay_data', { imageData: PNG, countdown: 30, clientUid: 'g1' });
  assert.deepEqual(await app.invoke('show_screenshot_overlay'), { ok: true, value: null });
  await waitFor(() => windowFacts('Capture Preview')?.mapped, { what: 'the overlay window' });
  const area = workArea();
  // Settled, and the page drawn (it polls for the content every 100 ms).
  await new Promise((r) => setTimeout(r, 1500));
  // Settled: GNOME Shell places and constrains a new window after it maps.
  let overlay;
  await waitFor(() => {
    overlay = windowFacts('Capture Preview');
    return overlay.width === 320 && overlay.x + overlay.width <= area.x + area.width && overlay.x > area.width / 2;
  }, { what: 'the overlay in place', timeout: 10000 }).catch(() => undefined);
  const main = windowFacts('Velmora');
  const order = stacking();
  // The whole screen in both themes of the main window (the overlay is dark in both).
  mkdirSync(artifactsDir, { recursive: true });
  const before = await app.eval(`return document.documentElement.getAttribute('data-theme')`);
  for (const theme of ['light', 'dark']) {
    await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, theme);
    await new Promise((r) => setTimeout(r, 300));
    inSession(session, screenFrame, [join(artifactsDir, `wayland-gnome-overlay-${theme}.png`)]);
  }
  await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, before);
  console.log(`[gnome-overlay] work area ${JSON.stringify(area)} overlay ${JSON.stringify(overlay)} main ${JSON.stringify(main)} stacking ${order.join(',')}`);

  // In the top-right corner of the work area: 20 px in from the right edge and 20 px below
  // the top bar (not pushed against the bar by GNOME Shell).
  assert.equal(area.x + area.width - (overlay.x + overlay.width), 20, 'right margin');
  assert.equal(overlay.y - area.y, 20, `top ${overlay.y} against the work area's ${area.y}`);
  // Without a frame of GNOME's (the main window has its title bar), kept above, out of the
  // taskbar, and above the main window.
  assert.ok(['none', '0, 0, 0, 0'].includes(overlay.frame), `frame ${overlay.frame}`);
  assert.notEqual(main.frame, 'none');
  assert.match(overlay.state, /_NET_WM_STATE_ABOVE/);
  assert.match(overlay.state, /_NET_WM_STATE_SKIP_TASKBAR/);
  assert.ok(order.indexOf(overlay.id) > order.indexOf(main.id), 'the overlay is above the main window');
});
