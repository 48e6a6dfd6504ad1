// The preview overlay window in the real session: created on the first show in the top-right
// corner, resized for two captures, hidden on close and shown again as the same window; the
// page shows the captures and relays the user's choice to the main window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { launchApp, makeProfile, screenshot, waitFor } from '../lib/app.mjs';

const execFileP = promisify(execFile);

// A 4 × 4 red PNG, enough to see the page take the image.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAEAQMAAACTPww9AAAAA1BMVEX/AAAZ4gk3AAAAC0lEQVQI12NgQAcAABAAAR0T9rgAAAAASUVORK5CYII=';

async function overlayFacts() {
  const ids = await execFileP('xdotool', ['search', '--name', '^Capture Preview$']).then((r) => r.stdout, () => '');
  const id = ids.trim().split('\n').filter(Boolean).pop();
  if (!id) return null;
  const { stdout } = await execFileP('xwininfo', ['-id', id]);
  const num = (re) => Number((stdout.match(re) ?? [])[1]);
  return {
    id,
    width: num(/Width: (\d+)/),
    height: num(/Height: (\d+)/),
    x: num(/Absolute upper-left X:\s+(-?\d+)/),
    y: num(/Absolute upper-left Y:\s+(-?\d+)/),
    mapped: /Map State: IsViewable/.test(stdout),
  };
}

let app;
// The overlay window keeps the program alive once shown (as the tray's Quit would end it).
after(async () => {
  await app?.invoke('process:exit', {}).catch(() => undefined);
  await app?.quit();
});

test('the overlay window: placement, two captures, hide and show again, actions reach the main window', async () => {
  app = await launchApp(makeProfile('overlay'));
  const screenWidth = await app.eval('return screen.width');

  assert.deepEqual(await app.invoke('set_overlay_data', { imageData: PNG, countdown: 30, clientUid: 's1' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('show_screenshot_overlay'), { ok: true, value: null });
  const first = await waitFor(async () => {
    const f = await overlayFacts();
    return f && f.mapped && f.width === 320 ? f : null;
  }, { what: 'the overlay window shown at 320 × 240' });
  assert.equal(first.height, 240);
  assert.equal(first.x, screenWidth - 320 - 20);
  assert.equal(first.y, 20);

  // A webcam photo joins while counting down: screenshot first, countdown kept, wider window.
  await app.invoke('set_dual_overlay_data', {
    items: [{ capture_type: 'cam_capture', image_data: PNG, client_uid: 'c1', title: 'Webcam Capture Preview' }],
    countdown: 10,
  });
  const data = (await app.invoke('get_overlay_data')).value;
  assert.deepEqual(data.items.map((i) => i.client_uid), ['s1', 'c1']);
  assert.equal(data.countdown, 30);
  const dual = await waitFor(async () => {
    const f = await overlayFacts();
    return f && f.width === 600 ? f : null;
  }, { what: 'the overlay resized for two captures' });
  assert.equal(dual.height, 260);
  assert.equal(dual.x, screenWidth - 600 - 20);
  await waitFor(async () => {
    const { stdout } = await execFileP('xwininfo', ['-root', '-tree']);
    return stdout.includes('Capture Preview');
  });
  await new Promise((r) => setTimeout(r, 800));
  await screenshot('overlay-two-captures');

  // The page's Upload reaches the main window as "overlay-action" for each capture.
  await app.eval(`window.__actions = []; window.velmora.listen('overlay-action', (p) => window.__actions.push(p));`);
  await app.invoke('overlay_action', { action: 'upload', clientUid: 's1' });
  await waitFor(() => app.eval('return window.__actions.length === 1'), { what: 'the action relayed' });
  assert.deepEqual(await app.eval('return window.__actions[0]'), { action: 'upload', client_uid: 's1' });

  assert.deepEqual(await app.invoke('close_screenshot_overlay'), { ok: true, value: null });
  await waitFor(async () => !(await overlayFacts())?.mapped, { what: 'the overlay hidden' });
  assert.equal((await app.invoke('get_overlay_data')).value.is_ready, false);

  await app.invoke('set_overlay_data', { imageData: PNG, countdown: 10, clientUid: 's2' });
  await app.invoke('show_screenshot_overlay');
  const again = await waitFor(async () => {
    const f = await overlayFacts();
    return f && f.mapped ? f : null;
  }, { what: 'the overlay shown again' });
  assert.equal(again.id, first.id, 'the same window is shown again');
  // One capture after two: back to the small size, still in the corner.
  const shrunk = await waitFor(async () => {
    const f = await overlayFacts();
    return f && f.mapped && f.width === 320 && f.height === 240 ? f : null;
  }, { what: 'the overlay back at 320 × 240', timeout: 5000 }).catch(async () => assert.fail(`overlay at ${JSON.stringify(await overlayFacts())}`));
  assert.equal(shrunk.x, screenWidth - 320 - 20);
  assert.equal(shrunk.y, 20);
  await new Promise((r) => setTimeout(r, 800));
  await screenshot('overlay-one-capture');
});
