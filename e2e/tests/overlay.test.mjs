// The preview overlay window in the real session: created on the first show in the top-right
// corner, resized for two captures, hidden on close and shown again as the same window; the
// page shows the captures and relays the user's choice to the main window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { appDataDir, launchApp, makeProfile, screenshot, waitFor, writeStoreFile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../lib/ui.mjs';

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
let backend;
// The program ends with its main window; an exit ends it whatever windows are left.
after(async () => {
  await app?.invoke('process:exit', {}).catch(() => undefined);
  await app?.quit();
  await backend?.stop();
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

const ANA = 1;

function queueFile(profile) {
  const path = join(appDataDir(profile), 'tracker-screenshot-queue.json');
  return existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')).screenshots_queue ?? [] : [];
}

// Where the overlay page's buttons are: the bottom row, "Skip" on the left half.
async function clickOverlay(facts, side) {
  const x = facts.x + Math.round(facts.width * (side === 'skip' ? 0.25 : 0.75));
  const y = facts.y + facts.height - 22;
  await execFileP('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
}

test('captures of a running timer: previewed in the corner, uploaded when the countdown ends, skipped ones leave nothing', { timeout: 120000 }, async () => {
  await app?.invoke('process:exit', {}).catch(() => undefined);
  await app?.quit();
  backend = await startBackend({ port: 8000 });
  for (const e of await backend.control('GET', `/tables/time_entries?user_id=${ANA}`)) {
    if (e.ended_at === null) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
  }
  const shots = () => backend.control('GET', `/tables/screenshots?user_id=${ANA}`);
  // The project's server preferences would beat the user's own interval: without them, the own settings apply.
  await backend.control('DELETE', '/projects/2/preferences');
  const profile = profileFor('overlay-flow', backend.apiBaseUrl);
  // A capture every 15 s: longer than a 10 s preview, so previews never overlap.
  // No camera here: the user's own webcam photos are off.
  writeStoreFile(profile, 'cam-capture-settings.json', { settings: { enabled: false, intervalMinutes: 10, showPreview: false, previewTimeoutSeconds: 10 } });
  writeStoreFile(profile, 'screenshot-settings.json', {
    settings: { enabled: true, intervalMinutes: 0.25, showPreview: true, previewTimeoutSeconds: 10, blurEnabled: false, useOverlayPreview: true },
  });
  app = await launchApp(profile);
  const screenWidth = await app.eval('return screen.width');
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');

  // First capture: the preview appears in the top-right corner and nothing is sent yet.
  const shown = await waitFor(async () => {
    const f = await overlayFacts();
    return f && f.mapped ? f : null;
  }, { what: 'the preview of the first capture', timeout: 30000, interval: 200 });
  assert.deepEqual([shown.width, shown.height, shown.x, shown.y], [320, 240, screenWidth - 320 - 20, 20]);
  const review = await waitFor(() => queueFile(profile).find((i) => i.status === 'pending_review') ?? false, { what: 'the pending-review record' });
  assert.equal((await shots()).length, 0);
  await new Promise((r) => setTimeout(r, 1500));
  await screenshot('overlay-capture-preview');

  // No action: the countdown ends, the capture goes up once and the window closes itself.
  const [sent] = await waitFor(async () => {
    const rows = await shots();
    return rows.length > 0 && rows;
  }, { what: 'the capture uploaded after the countdown', timeout: 15000, interval: 250 });
  assert.equal(sent.client_uid, review.client_uid);
  await waitFor(() => !queueFile(profile).some((i) => i.client_uid === review.client_uid), { what: 'the uploaded capture out of the queue' });
  await waitFor(async () => !(await overlayFacts())?.mapped, { what: 'the overlay closed after the upload' });

  // Second capture: "Skip" removes its pending-review record and its file; nothing is sent.
  const again = await waitFor(async () => {
    const f = await overlayFacts();
    return f && f.mapped ? f : null;
  }, { what: 'the preview of the second capture', timeout: 30000, interval: 200 });
  assert.equal(again.id, shown.id, 'the same window is used again');
  const second = await waitFor(
    () => queueFile(profile).find((i) => i.status === 'pending_review' && i.client_uid !== review.client_uid) ?? false,
    { what: 'the second pending-review record' },
  );
  const file = join(appDataDir(profile), 'offline_screenshots', second.image_data_path);
  assert.ok(existsSync(file), 'the pending capture is on disk');
  await new Promise((r) => setTimeout(r, 800));
  await screenshot('overlay-capture-reused');
  await clickOverlay(again, 'skip');
  await waitFor(async () => !(await overlayFacts())?.mapped, { what: 'the overlay closed after Skip' });
  await waitFor(() => !queueFile(profile).some((i) => i.client_uid === second.client_uid), { what: 'the record removed' });
  assert.equal(existsSync(file), false, 'the skipped capture file is deleted');
  await new Promise((r) => setTimeout(r, 2500)); // past the second capture's countdown
  assert.equal((await shots()).length, 1, 'nothing more was uploaded');
  await clickButton(app, 'Stop Timer');
});
