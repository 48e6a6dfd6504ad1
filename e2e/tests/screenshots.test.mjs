// Screenshots of a running timer in the real window against the local backend: with a
// one-minute interval a capture is uploaded to the running entry as WebP; with the
// backend down the next one waits in the queue and on disk, and is uploaded once when
// the backend is back, its file deleted.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { appDataDir, launchApp, waitFor, writeStoreFile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { captureConsole, choose, clickButton, profileFor, saveConsole, shoot, signIn, waitForText } from '../lib/ui.mjs';

const ANA = 1;
let backend;

before(async () => {
  backend = await startBackend({ port: 8000 });
});

after(async () => {
  await backend?.stop();
});

const shots = () => backend.control('GET', `/tables/screenshots?user_id=${ANA}`);
const statusLine = (app) => app.eval(`const n = document.querySelector('.shot-status'); return n && n.textContent`);

function queueFile(profile) {
  const path = join(appDataDir(profile), 'tracker-screenshot-queue.json');
  return existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')).screenshots_queue ?? [] : [];
}

test('one-minute screenshots: uploaded as WebP online, queued on disk offline, uploaded once after reconnection', { timeout: 240000 }, async () => {
  for (const e of await backend.control('GET', `/tables/time_entries?user_id=${ANA}`)) {
    if (e.ended_at === null) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
  }
  // The project's server preferences would beat the user's own interval: without them, the own settings apply.
  await backend.control('DELETE', '/projects/2/preferences');
  const profile = profileFor('screenshots', backend.apiBaseUrl);
  // No camera here: the user's own webcam photos are off.
  writeStoreFile(profile, 'cam-capture-settings.json', { settings: { enabled: false, intervalMinutes: 10, showPreview: false, previewTimeoutSeconds: 10 } });
  writeStoreFile(profile, 'screenshot-settings.json', {
    settings: { enabled: true, intervalMinutes: 1, showPreview: false, previewTimeoutSeconds: 10, blurEnabled: false, useOverlayPreview: false },
  });
  const app = await launchApp(profile);
  try {
    await captureConsole(app);
    await signIn(app, 'ana@example.com', 'velmora-demo');
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', 'Route Optimiser');
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
    assert.equal(await statusLine(app), '📸Next in ~1min');
    await shoot(app, 'screenshots-next');
    const entry = (await backend.control('GET', `/tables/time_entries?user_id=${ANA}`)).find((e) => e.ended_at === null);
    assert.ok(entry, 'a running server entry');

    // First capture, about a minute after the start: straight to the server.
    const [first] = await waitFor(async () => {
      const rows = await shots();
      return rows.length > 0 && rows;
    }, { what: 'the first screenshot on the server', timeout: 90000, interval: 500 });
    assert.equal(first.time_entry_id, entry.id);
    assert.equal(first.mime_type, 'image/webp');
    assert.match(first.file_name, /^screenshot_[0-9a-f-]{36}\.webp$/);
    assert.ok(first.size_bytes > 0 && first.size_bytes <= 524288, `size ${first.size_bytes}`);
    await waitFor(async () => /^(✅Uploaded!|📸Last: )/.test((await statusLine(app)) ?? ''), { what: 'the status after the upload' });
    await waitFor(async () => (await statusLine(app))?.startsWith('📸Last: '), { what: 'the last-capture line', timeout: 6000 });
    await shoot(app, 'screenshots-last');

    // Backend down: the next capture waits in the queue with its WebP file.
    await backend.control('POST', '/api/down');
    const queued = await waitFor(() => {
      const item = queueFile(profile).find((i) => i.status === 'queued');
      return item ?? false;
    }, { what: 'a queued screenshot', timeout: 90000, interval: 500 });
    const file = join(appDataDir(profile), 'offline_screenshots', queued.image_data_path);
    assert.equal(queued.image_data_path, `${queued.client_uid}.png`);
    assert.equal(queued.time_entry_id, entry.id);
    const bytes = readFileSync(file);
    assert.equal(bytes.subarray(0, 4).toString(), 'RIFF');
    assert.equal(bytes.subarray(8, 12).toString(), 'WEBP');

    // Back up: the drain uploads it once and deletes the file.
    await backend.control('POST', '/api/up');
    await waitFor(async () => (await shots()).some((s) => s.client_uid === queued.client_uid), {
      what: 'the queued screenshot on the server',
      timeout: 60000,
      interval: 500,
    });
    await waitFor(() => !existsSync(file), { what: 'the offline file deleted', timeout: 10000 });
    const rows = await shots();
    assert.equal(rows.filter((s) => s.client_uid === queued.client_uid).length, 1);
    // The synced item leaves the list at the end of the drain.
    await waitFor(() => queueFile(profile).every((i) => i.client_uid !== queued.client_uid), { what: 'the queue item removed', timeout: 10000 });
    assert.deepEqual(readdirSync(join(appDataDir(profile), 'offline_screenshots')).filter((n) => n.endsWith('.png')), []);
    await clickButton(app, 'Stop Timer');
    await waitForText(app, 'Start Timer');
  } finally {
    await backend.control('POST', '/api/up').catch(() => {});
    await saveConsole(app, 'screenshots-console');
    await app.quit();
  }
});
