// Webcam photos in the real window against the local backend. The machine has no camera:
// the native capture fails and the photo comes from the web view's fake camera. A project
// with webcam capture on gets its photo previewed beside the screenshot of the same moment
// and uploaded to the running entry; a
// camera that fails stops the timer and opens the Linux permissions dialog, whose re-check
// starts the held-back timer again once the camera answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { captureConsole, choose, clickButton, profileFor, saveConsole, shoot, signIn, waitForText } from '../lib/ui.mjs';

const ANA = 1;
let backend;
let app;

before(async () => {
  backend = await startBackend({ port: 8000 });
});

after(async () => {
  // A shown overlay keeps the program alive: end it through its exit facility.
  await app?.invoke('process:exit', {}).catch(() => undefined);
  await app?.quit();
  await backend?.stop();
});

const running = async () => (await backend.control('GET', `/tables/time_entries?user_id=${ANA}`)).filter((e) => e.ended_at === null);
const camRows = () => backend.control('GET', `/tables/cam_captures?user_id=${ANA}`);

test('webcam photo uploaded beside the timer; a failing camera stops it and the dialog brings it back', { timeout: 120000 }, async () => {
  for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
  app = await launchApp(profileFor('webcam', backend.apiBaseUrl));
  try {
    await captureConsole(app);
    await signIn(app, 'ana@example.com', 'velmora-demo');
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
    // Globex Intranet: webcam capture enforced on by its organisation.
    await choose(app, 'tracker-client', 'Globex');
    await choose(app, 'tracker-project', 'Globex Intranet');
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer', 15000);
    const [entry] = await waitFor(async () => {
      const list = await running();
      return list.length === 1 && list;
    }, { what: 'the running entry' });

    // A screenshot now (the schedule's own ticks are minutes away) takes a photo with it: both
    // are previewed side by side in the overlay, then uploaded.
    await app.eval('void window.__velmoraScreenshotCapture.captureAndProcess()');
    const overlay = await waitFor(async () => {
      const data = (await app.invoke('get_overlay_data')).value;
      return data?.items?.length === 2 && data;
    }, { what: 'the screenshot and the photo in the overlay', timeout: 20000 });
    assert.deepEqual(overlay.items.map((i) => [i.capture_type, i.title]), [
      ['screenshot', 'Screenshot Preview'],
      ['cam_capture', 'Webcam Capture Preview'],
    ]);
    const [shotItem, item] = overlay.items;
    // As the overlay page does on "Upload": one choice per capture, then it hides its window.
    await app.invoke('overlay_action', { action: 'upload', clientUid: shotItem.client_uid });
    await app.invoke('overlay_action', { action: 'upload', clientUid: item.client_uid });
    await app.invoke('close_screenshot_overlay');
    await waitFor(async () => (await backend.control('GET', `/tables/screenshots?user_id=${ANA}`)).some((r) => r.client_uid === shotItem.client_uid), {
      what: 'the screenshot on the server',
      timeout: 20000,
    });
    const [row] = await waitFor(async () => {
      const rows = await camRows();
      return rows.length > 0 && rows;
    }, { what: 'the photo on the server', timeout: 20000 });
    assert.equal(row.client_uid, item.client_uid);
    assert.equal(row.time_entry_id, entry.id);
    assert.match(row.mime_type, /^image\/(webp|jpeg)$/);
    assert.ok(row.size_bytes > 0);

    // The camera fails: the timer stops and the dialog shows the camera blocked.
    await app.eval(`
      window.__realGetUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = () => Promise.reject(Object.assign(new Error('Could not start video source'), { name: 'NotReadableError' }));`);
    await app.eval('void window.__velmoraCamCapture.captureAndProcess()');
    await waitForText(app, 'Linux Permissions & Tracking', 15000);
    await waitForText(app, 'Start Timer', 15000);
    await waitFor(async () => (await running()).length === 0, { what: 'the entry stopped on the server' });
    const text = await app.eval('return document.querySelector(".linux-perm").innerText');
    assert.match(text, /Required · Blocked/);
    assert.match(text, /The timer cannot start until the required camera or Snap permissions are ready\./);
    // The organisation decides here: it is named, and the user's own switch is not offered.
    assert.match(text, /Webcam photos are required by Globex[^\n]* for this project\./);
    assert.doesNotMatch(text, /Turn off webcam photos/);
    await shoot(app, 'webcam-dialog-blocked');
    await app.eval(`document.querySelector('.linux-perm__actions').scrollIntoView({ block: 'end' })`);
    await shoot(app, 'webcam-dialog-blocked-actions');

    // The camera answers again: the re-check starts the held-back timer on the same project.
    await app.eval('navigator.mediaDevices.getUserMedia = window.__realGetUserMedia');
    await clickButton(app, '↻ Re-check Permissions');
    await waitForText(app, 'Stop Timer', 15000);
    const [resumed] = await waitFor(async () => {
      const list = await running();
      return list.length === 1 && list;
    }, { what: 'the resumed entry' });
    assert.notEqual(resumed.id, entry.id);
    assert.equal(resumed.project_id, entry.project_id);
    assert.equal(await app.eval('return !!document.querySelector(".linux-perm")'), false);
  } finally {
    await saveConsole(app, 'webcam');
  }
});

test('without a camera, the own webcam setting can be turned off in the dialog and the held-back timer starts', { timeout: 120000 }, async () => {
  if (app) {
    await clickButton(app, 'Stop Timer');
  } else {
    // Run on its own: a signed-in window of its own.
    for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
    app = await launchApp(profileFor('webcam-own', backend.apiBaseUrl));
    await captureConsole(app);
    await signIn(app, 'ana@example.com', 'velmora-demo');
  }
  try {
    await waitForText(app, 'Start Timer', 15000);
    await app.eval(`navigator.mediaDevices.getUserMedia = () => Promise.reject(Object.assign(new Error('Requested device not found'), { name: 'NotFoundError' }))`);
    // Driver App has no preferences of its own: webcam photos are the user's setting (on by default).
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', 'Driver App');
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Turn off webcam photos', 15000);
    const text = await app.eval('return document.querySelector(".linux-perm").innerText');
    assert.match(text, /Required · Blocked/);
    assert.doesNotMatch(text, /Webcam photos are required by/);
    await shoot(app, 'webcam-dialog-own');
    // The window is small: the dialog scrolls to its actions, as the user does.
    await app.eval(`document.querySelector('.linux-perm__actions').scrollIntoView({ block: 'end' })`);
    await shoot(app, 'webcam-dialog-own-actions');
    await clickButton(app, 'Turn off webcam photos');
    await waitForText(app, 'Stop Timer', 15000);
    const [entry] = await waitFor(async () => {
      const list = await running();
      return list.length === 1 && list;
    }, { what: 'the started entry' });
    assert.equal(entry.project_id, 3);
    assert.equal(await app.eval('return !!document.querySelector(".linux-perm")'), false);
  } finally {
    await saveConsole(app, 'webcam-own');
  }
});
