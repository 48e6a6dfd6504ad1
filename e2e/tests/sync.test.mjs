// The sync indicator in the real window against the local reference backend: an offline
// entry waits while the backend is down, is sent once when it is back, and two offline
// timers that overlap server time are settled through "Review timers".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { launchApp, screenshot, sleep, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, seeBriefly, signIn, waitForText } from '../lib/ui.mjs';

const BACKEND_PORT = 8000;
const PASSWORD = 'velmora-demo';
const ANA = 1;
const ROUTE_OPTIMISER = 2;
const BATCH = '/sync/time-entries/batch';

let backend;

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
});

after(async () => {
  await backend?.stop();
});

const entries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const conflicts = () => backend.control('GET', `/tables/timer_conflicts?user_id=${ANA}`);
const label = (app) => app.eval(`const l = document.querySelector('.sync-indicator__label'); return l && l.textContent`);
const indicator = (app) =>
  app.eval(`const i = document.querySelector('.sync-indicator');
    if (!i) return null;
    const dot = i.querySelector('.sync-indicator__dot');
    return { status: i.dataset.status, label: i.querySelector('.sync-indicator__label').textContent,
      dot: getComputedStyle(dot).backgroundColor, spinner: !!i.querySelector('.sync-indicator__spinner'),
      buttons: [...i.querySelectorAll('button')].map((b) => b.textContent) }`);

async function waitForLabel(app, wanted, timeout = 10000) {
  // The indicator refreshes on its own only every 30 s, so a state change made while the
  // backend is down can take that long to show. A pattern matches labels whose count also
  // takes in other queued evidence (the running entry's usage records).
  const matches = (shown) => (wanted instanceof RegExp ? wanted.test(shown ?? '') : shown === wanted);
  return waitFor(async () => matches(await label(app)), { what: `the sync indicator reading "${wanted}"`, timeout, interval: 50 });
}

// Every label the indicator paints, in order, so short-lived states are not missed.
async function recordLabels(app) {
  await app.eval(`
    window.__syncLabels = [];
    const note = () => {
      const l = document.querySelector('.sync-indicator__label');
      const text = l && l.textContent;
      if (text && window.__syncLabels[window.__syncLabels.length - 1] !== text) window.__syncLabels.push(text);
    };
    note();
    window.__syncLabelObserver?.disconnect();
    window.__syncLabelObserver = new MutationObserver(note);
    window.__syncLabelObserver.observe(document.body, { subtree: true, childList: true, characterData: true });`);
  return () => app.eval('return window.__syncLabels');
}

async function shoot(app, name) {
  const before = await app.eval(`return document.documentElement.getAttribute('data-theme')`);
  for (const theme of ['light', 'dark']) {
    step(`theme ${theme}`);
    await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, theme);
    await sleep(150);
    await screenshot(`${name}-${theme}`);
  }
  await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, before);
}

const step = (what) => console.error(`[sync e2e] ${new Date().toISOString()} ${what}`);

async function signedInAna(name) {
  const profile = profileFor(name, backend.apiBaseUrl);
  const app = await launchApp(profile);
  await signIn(app, 'ana@example.com', PASSWORD);
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  await waitForLabel(app, 'Synced', 15000);
  return app;
}

async function goOffline(app) {
  await backend.control('POST', '/api/down');
  await waitForText(app, 'Offline', 20000);
}

// Where the toast lies against the action button and the form: the controls whose box it
// overlaps, and those that a click at their centre would not reach.
const toastCover = (app) =>
  app.eval(`
    const toast = document.querySelector('.toast');
    if (!toast) return { toast: null, covered: [], hidden: [] };
    const t = toast.getBoundingClientRect();
    const controls = [...document.querySelectorAll('.tracker__action, #tracker-client, #tracker-project, #tracker-task, #tracker-notes')];
    // Only the part of a control inside the scrolling screen can be seen (or covered).
    const view = document.querySelector('.app-frame__screen').getBoundingClientRect();
    const overlaps = (r) => {
      const top = Math.max(r.top, view.top);
      const bottom = Math.min(r.bottom, view.bottom);
      return top < bottom && r.left < t.right && t.left < r.right && top < t.bottom && t.top < bottom;
    };
    const covered = [];
    const hidden = [];
    for (const c of controls) {
      const r = c.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const name = c.id || c.className;
      if (overlaps(r)) covered.push(name);
      // A field scrolled out of the screen is not covered; only test what is in view.
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (y < 0 || y > window.innerHeight) continue;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(c === hit || c.contains(hit))) {
        if (c.classList.contains('tracker__action') || !hit || toast.contains(hit)) hidden.push(name);
      }
    }
    return { toast: { top: t.top, bottom: t.bottom, text: toast.textContent }, screenBottom: view.bottom, covered, hidden, height: window.innerHeight };`);

// Starts and stops an offline timer; answers when the clicks happened.
async function offlineTimer(app, seconds) {
  const startedAt = Date.now();
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  await sleep(seconds * 1000);
  const stoppedAt = Date.now();
  await clickButton(app, 'Stop Timer');
  await waitForText(app, 'Start Timer');
  return { startedAt, stoppedAt };
}

// Time recorded on another device between `from` and `to`.
async function serverEntry(from, to) {
  const entry = await backend.control('POST', '/time-entries', {
    user_id: ANA,
    project_id: ROUTE_OPTIMISER,
    started_at: new Date(from).toISOString(),
  });
  await backend.control('POST', `/time-entries/${entry.id}/stop`, { ended_at: new Date(to).toISOString() });
  return entry.id;
}

async function batchRequests(since) {
  return backend.control('GET', `/requests?since=${since}&method=POST&path=${BATCH}`);
}

test('an entry queued while the backend is down waits, then syncs through "Sync Now" and is stored once', async () => {
  await backend.control('POST', '/reset', { seed: true });
  const app = await signedInAna('sync-pending');
  const baseline = (await entries()).length;
  try {
    step("shoot(app, 'sync-synced');");
    await shoot(app, 'sync-synced');
    step('goOffline(app);');
    await goOffline(app);
    step('offlineTimer(app, 2);');
    await offlineTimer(app, 2);

    // While the backend is unreachable the indicator says so, with the queued entry counted
    // as soon as it was stopped (not at the next 30 s refresh).
    step("waitForLabel(app, 'Offline (1)', 3000);");
    await waitForLabel(app, 'Offline (1)', 3000);
    const offline = await indicator(app);
    assert.equal(offline.status, 'offline');
    assert.ok(!offline.buttons.includes('Sync Now'), 'no "Sync Now" while offline');
    step("shoot(app, 'sync-offline-pending');");
    await shoot(app, 'sync-offline-pending');

    // The first attempt after the backend returns fails on the server side, so the entry
    // is still waiting, now with the backend reachable.
    const since = (await backend.control('GET', '/state')).last_request_id;
    const refusal = await backend.control('POST', '/faults', {
      path: BATCH,
      method: 'POST',
      status: 503,
      body: { message: 'Service temporarily unavailable.' },
    });
    const seen = await recordLabels(app);
    await backend.control('POST', '/api/up');
    step('waitFor(async () => (await batchRequests(since)).length > 0,');
    await waitFor(async () => (await batchRequests(since)).length > 0, { what: 'the automatic sync reaching the server', timeout: 30000 });
    step("waitForLabel(app, /^Sync pending \\(\\d+\\)$/, 40000);");
    await waitForLabel(app, /^Sync pending \(\d+\)$/, 40000);
    const pending = await indicator(app);
    assert.equal(pending.status, 'pending');
    assert.ok(pending.buttons.includes('Sync Now'));
    assert.equal(pending.dot, 'rgb(224, 177, 0)');
    step("shoot(app, 'sync-pending');");
    await shoot(app, 'sync-pending');
    assert.ok((await seen()).includes('Syncing...'), `labels seen: ${(await seen()).join(' | ')}`);
    assert.equal((await entries()).length, baseline, 'nothing stored by the refused batch');

    // The app retries once on its own a second after coming back (also refused); let that
    // pass so the next sync is the user's.
    await sleep(2500);
    await waitForLabel(app, /^Sync pending \(\d+\)$/);
    // Held answer, so the syncing state stays on screen long enough to look at.
    await backend.control('DELETE', `/faults/${refusal.id}`);
    await backend.control('POST', '/faults', { path: BATCH, method: 'POST', delay_ms: 2500, times: 1 });
    await recordLabels(app);
    step("clickButton(app, 'Sync Now');");
    await clickButton(app, 'Sync Now');
    step("waitForLabel(app, 'Syncing...');");
    await waitForLabel(app, 'Syncing...');
    const syncing = await indicator(app);
    assert.equal(syncing.status, 'syncing');
    assert.equal(syncing.spinner, true);
    step("shoot(app, 'sync-syncing');");
    await shoot(app, 'sync-syncing');
    step("waitForLabel(app, 'Synced', 20000);");
    await waitForLabel(app, 'Synced', 20000);
    step("seeBriefly(app, 'Synced 1 items');");
    await seeBriefly(app, 'Synced 1 items');
    // The notice's toast takes its own room at the bottom: the Start button and the fields
    // stay uncovered and clickable while it shows.
    const cover = await toastCover(app);
    assert.equal(cover.toast?.text, 'Synced 1 items');
    assert.deepEqual(cover.covered, [], `covered by the toast: ${JSON.stringify(cover)}`);
    assert.deepEqual(cover.hidden, [], `not reachable while the toast shows: ${JSON.stringify(cover)}`);
    step("shoot(app, 'toast-synced');");
    await shoot(app, 'toast-synced');
    step("shoot(app, 'sync-synced-after');");
    await shoot(app, 'sync-synced-after');
    const labels = await seen();
    assert.deepEqual(labels.slice(labels.indexOf('Syncing...')), ['Syncing...', 'Synced'], `labels seen: ${labels.join(' | ')}`);

    const sent = await batchRequests(since);
    const uids = new Set(sent.flatMap((r) => (r.body?.entries ?? []).map((e) => e.client_uid)));
    assert.equal(uids.size, 1, 'one offline entry was sent');
    const [uid] = uids;
    const stored = (await entries()).filter((e) => e.client_uid === uid);
    assert.equal(stored.length, 1, 'the server holds the entry exactly once');
    assert.equal(stored[0].project_id, ROUTE_OPTIMISER);
    assert.ok(stored[0].ended_at);
    assert.equal((await entries()).length, baseline + 1);
  } finally {
    await backend.control('DELETE', '/faults').catch(() => {});
    await backend.control('POST', '/api/up').catch(() => {});
    await app.quit();
  }
});

test('"Review timers" settles two offline timers that overlap server time: one trimmed, one discarded', async () => {
  await backend.control('POST', '/reset', { seed: true });
  const app = await signedInAna('sync-conflicts');
  try {
    step('goOffline(app);');
    await goOffline(app);
    step('offlineTimer(app, 5);');
    const first = await offlineTimer(app, 5);
    await sleep(3000);
    step('offlineTimer(app, 5);');
    const second = await offlineTimer(app, 5);
    // Another device recorded time over the start of both offline timers meanwhile.
    const early = await serverEntry(first.startedAt - 60000, first.startedAt + 2000);
    const middle = await serverEntry(first.stoppedAt + 1000, second.startedAt + 2000);

    // The app's own syncs settle server conflicts as "accept trimmed" by themselves; keep the
    // list out of their reach until they are done, so the choice is left to the user.
    const hidden = await backend.control('POST', '/faults', { path: '/time-entries/sync-conflicts', method: 'GET', status: 503, body: { message: 'Unavailable.' } });
    await backend.control('POST', '/api/up');
    await waitForText(app, 'Review timers (2)', 40000);
    await sleep(2500);
    await waitForLabel(app, /^Sync pending \(\d+\)$/);
    const waiting = await indicator(app);
    assert.match(waiting.label, /^Sync pending \((\d+)\)$/);
    assert.ok(Number(waiting.label.match(/\d+/)[0]) >= 2, `both timers counted: ${waiting.label}`);
    assert.ok(waiting.buttons.includes('Sync Now'));
    step("shoot(app, 'sync-conflicts-pending');");
    await shoot(app, 'sync-conflicts-pending');

    const pendingConflicts = (await conflicts()).filter((c) => c.status === 'pending');
    assert.equal(pendingConflicts.length, 2);
    const byStart = [...pendingConflicts].sort((a, b) => Date.parse(a.client_started_at) - Date.parse(b.client_started_at));
    const [keep, drop] = byStart;
    assert.equal(keep.conflicting_time_entry_id, early);
    assert.equal(drop.conflicting_time_entry_id, middle);

    await backend.control('DELETE', `/faults/${hidden.id}`);
    await clickButton(app, 'Review timers (2)');
    const rows = () => app.session.findElements(By.css('.sync-indicator__conflict'));
    step("waitFor(async () => (await rows()).length === 2, { what: 'tw");
    await waitFor(async () => (await rows()).length === 2, { what: 'two conflict rows' });
    // Rows come in the server's order (by conflict id); each says, in words and local
    // times, which timer it is, what it overlaps and what "Accept trimmed" keeps.
    const byId = [...pendingConflicts].sort((a, b) => a.id - b.id);
    const rowTexts = await Promise.all((await rows()).map((r) => r.getText()));
    assert.equal(rowTexts.length, byId.length);
    for (const text of rowTexts) {
      assert.ok(text.includes('Route Optimiser'), text);
      assert.ok(/\d\d:\d\d:\d\d – \d\d:\d\d:\d\d \(\d+s\)/.test(text), text);
      assert.ok(text.includes('Overlaps "Route Optimiser'), text);
      assert.ok(text.includes('Accept trimmed keeps'), text);
      assert.ok(!/overlaps_|\d{4}-\d\d-\d\dT/.test(text), `no codes or ISO times: ${text}`);
    }
    step("shoot(app, 'sync-conflicts-panel');");
    await shoot(app, 'sync-conflicts-panel');

    const remaining = [...byId];
    async function resolveRow(conflict, button) {
      const list = await rows();
      const index = remaining.findIndex((c) => c.id === conflict.id);
      const row = list.length === remaining.length ? list[index] : null;
      for (const b of row ? await row.findElements(By.css('button')) : []) {
        if ((await b.getText()) === button) {
          remaining.splice(index, 1);
          return b.click();
        }
      }
      throw new Error(`no "${button}" for the conflict of ${conflict.client_started_at}`);
    }

    step("resolveRow(keep, 'Accept trimmed');");
    await resolveRow(keep, 'Accept trimmed');
    step("seeBriefly(app, 'Offline timer accepted without overlap');");
    await seeBriefly(app, 'Offline timer accepted without overlap');
    step("waitFor(async () => (await rows()).length === 1, { what: 'th");
    await waitFor(async () => (await rows()).length === 1, { what: 'the accepted row gone' });
    step("resolveRow(drop, 'Discard');");
    await resolveRow(drop, 'Discard');
    step("seeBriefly(app, 'Offline timer discarded');");
    await seeBriefly(app, 'Offline timer discarded');
    step("waitFor(async () => (await rows()).length === 0, { what: 'th");
    await waitFor(async () => (await rows()).length === 0, { what: 'the discarded row gone' });
    step("waitForText(app, 'No pending timer conflicts.');");
    await waitForText(app, 'No pending timer conflicts.');
    step("shoot(app, 'sync-conflicts-resolved');");
    await shoot(app, 'sync-conflicts-resolved');

    const after = await conflicts();
    assert.deepEqual(after.filter((c) => c.status === 'pending'), [], 'no pending conflicts on the server');
    assert.equal(after.find((c) => c.id === keep.id).status, 'resolved');
    assert.equal(after.find((c) => c.id === drop.id).status, 'discarded');

    // The local entries learn what became of them at the next sync.
    step("clickButton(app, 'Review timers (2)');");
    await clickButton(app, 'Review timers (2)');
    step("clickButton(app, 'Sync Now');");
    await clickButton(app, 'Sync Now');
    step("waitForLabel(app, 'Synced', 20000);");
    await waitForLabel(app, 'Synced', 20000);
    const done = await indicator(app);
    assert.ok(!done.buttons.some((b) => b.startsWith('Review timers')));
    step("shoot(app, 'sync-conflicts-synced');");
    await shoot(app, 'sync-conflicts-synced');

    const stored = await entries();
    const trimmed = stored.filter((e) => e.client_uid === keep.client_uid);
    assert.equal(trimmed.length, 1, 'the accepted timer is stored once');
    assert.equal(trimmed[0].started_at, (await backend.control('GET', `/tables/time_entries?id=${early}`))[0].ended_at);
    assert.equal(stored.filter((e) => e.client_uid === drop.client_uid).length, 0, 'the discarded timer is not stored');
  } finally {
    await backend.control('DELETE', '/faults').catch(() => {});
    await backend.control('POST', '/api/up').catch(() => {});
    await app.quit();
  }
});
