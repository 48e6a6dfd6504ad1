// Preferences and notifications in the real window against the local reference backend:
// a client-enforced project locks its settings in the preferences view, a notification
// created on the backend arrives over the realtime channel at once, and a preference change
// of the selected project reloads its preferences without a full refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { launchApp, screenshot, sleep, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { captureConsole, choose, profileFor, saveConsole, shoot, signIn, waitForText } from '../lib/ui.mjs';

const PASSWORD = 'velmora-demo';
const ANA = 1;
// Fleet Dashboard: Northwind (organisation 2) enforces screenshots on/off and the interval.
const FLEET_DASHBOARD = 1;

let backend;
let app;

before(async () => {
  backend = await startBackend({ port: 8000 });
  app = await launchApp(profileFor('preferences', backend.apiBaseUrl));
  await captureConsole(app);
  await signIn(app, 'ana@example.com', PASSWORD);
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  await captureConsole(app);
});

after(async () => {
  if (app) await saveConsole(app, 'preferences-console');
  await app?.quit();
  await backend?.stop();
});

// WebDriver's screenshot does not return while the notifications screen is shown (the page
// keeps painting; the command never answers), so that screen is taken from the X display.
async function shootDisplay(name) {
  const before = await app.eval(`return document.documentElement.getAttribute('data-theme')`);
  for (const theme of ['light', 'dark']) {
    await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, theme);
    await sleep(200);
    await screenshot(`${name}-${theme}`);
  }
  await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, before);
}

const click = async (css) => (await app.session.findElement(By.css(css))).click();
const openPreferences = () => click('button[title="Preferences"]');
const back = () => click('button[title="Back to Tracker"]');
const controlState = (id) =>
  app.eval(`const e = document.getElementById(arguments[0]); return e && { disabled: e.disabled, checked: e.checked, text: e.textContent }`, id);
const requestsSince = async (since, path) => (await backend.control('GET', `/requests?since=${since}&path=${encodeURIComponent(path)}`)) ?? [];

test('an enforced project locks its settings: banner with the client name, locked items disabled', async () => {
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Fleet Dashboard');
  await openPreferences();
  await waitForText(app, 'Some settings are managed by your client (Northwind Logistics)');
  await waitFor(async () => (await controlState('pref-shot-enabled'))?.disabled === true, { what: 'screenshots switch locked' });
  assert.equal((await controlState('pref-shot-enabled')).checked, true);
  const interval = await controlState('pref-shot-interval');
  assert.equal(interval.disabled, true);
  // Unlocked settings stay usable, and the locked ones carry the lock mark.
  assert.equal((await controlState('pref-shot-blur')).disabled, false);
  assert.equal(await app.eval(`return document.querySelectorAll('.pref-row--locked').length`), 2);
  await shoot(app, 'preferences-enforced');
  await app.eval(`document.querySelector('.preferences').scrollTop = 10000`);
  await shoot(app, 'preferences-enforced-bottom');
  await back();
});

test('the This desktop panel says what an X11 session offers', async () => {
  await openPreferences();
  await waitFor(() => app.eval(`return !!document.querySelector('.this-desktop__summary')`), { what: 'the This desktop panel', timeout: 10000 });
  await app.eval(`document.querySelector('.this-desktop').scrollIntoView({ block: 'center' })`);
  const summary = await app.eval(`return document.querySelector('.this-desktop__summary').textContent`);
  assert.match(summary, /^A desktop on X11: screenshots ✓, idle time ✓, screen lock ✓, app usage ✓$/);
  await shoot(app, 'this-desktop-x11');
  await back();
});

test('a notification created on the backend shows on the bell and in the list within a second', async () => {
  const bell = () => app.eval(`const b = document.querySelector('.bell'); return b && { title: b.title, badge: b.querySelector('.bell__badge')?.textContent ?? null }`);
  await waitFor(async () => (await bell()) !== null, { what: 'the bell' });
  // The channel is joined once the bell has authorised it.
  await waitFor(async () => (await requestsSince(0, '/broadcasting/auth')).some((r) => r.status === 200), { what: 'channel authorised', timeout: 10000 });
  await click('.bell');
  await waitForText(app, 'Northwind Logistics linked your account.');
  await shootDisplay('notifications-seeded');
  await back();
  const before = (await bell()).badge;
  const created = Date.now();
  await backend.control('POST', '/notifications', {
    user_id: ANA,
    type: 'system.notice',
    category: 'system',
    data_json: { title: 'Maintenance window', message: 'The backend restarts at 22:00.' },
  });
  await waitFor(async () => (await bell()).badge !== before, { what: 'the badge to change', timeout: 1000, interval: 25 });
  assert.ok(Date.now() - created < 1000);
  assert.match((await bell()).title, /^Notifications \(\d+ unread\)$/);
  await shoot(app, 'tracker-bell-badge');

  await click('.bell');
  await waitForText(app, 'Maintenance window');
  await shootDisplay('notifications-list');
  const second = Date.now();
  await backend.control('POST', '/notifications', { user_id: ANA, type: 'project.quota_warning', category: 'tracking', data_json: { message: 'You have used 90% of your screenshots.' } });
  await waitForText(app, 'You have used 90% of your screenshots.', 1000);
  assert.ok(Date.now() - second < 1000);
  await shootDisplay('notifications-two');

  await app.session.findElement(By.xpath(`//button[normalize-space()='Mark all read']`)).click();
  await waitFor(async () => (await app.eval(`return document.querySelectorAll('.note-card--unread').length`)) === 0, { what: 'all read' });
  await waitFor(async () => (await bell()) === null || (await bell()).badge === null, { what: 'the badge cleared', timeout: 5000 }).catch(() => undefined);
  await click('.notifications__filter:nth-child(4)');
  await waitForText(app, 'Maintenance window');
  await shootDisplay('notifications-read-system');
  await app.session.findElement(By.xpath(`//button[normalize-space()='Clear all']`)).click();
  await waitForText(app, 'No notifications found');
  await shootDisplay('notifications-empty');
  await back();
});

// Waits until the refreshes that earlier notifications caused are over.
async function settled() {
  let last = -1;
  for (let i = 0; i < 50; i++) {
    const id = (await backend.control('GET', '/state')).last_request_id;
    const recent = await requestsSince(Math.max(0, id - 20), '/api/v1/**');
    const busy = recent.some((r) => Date.now() - Date.parse(r.at) < 1500 && !r.path.endsWith('/auth/me'));
    if (!busy && id === last) return id;
    last = id;
    await sleep(500);
  }
  return last;
}

test('"project.preferences_updated" for the selected project reloads its preferences only', async () => {
  const since = await settled();
  await backend.control('PUT', `/projects/${FLEET_DASHBOARD}/preferences`, {
    client_owner_id: 2,
    is_locked: true,
    has_enforced_prefs: true,
    lock_state: { idleTimeout: true },
    effective_prefs: { screenshots_enabled: true, screenshot_interval_minutes: 10, idle_detection_enabled: true, idle_timeout_minutes: 15 },
  });
  await waitFor(async () => (await requestsSince(since, `/api/v1/projects/${FLEET_DASHBOARD}/effective-preferences`)).length > 0, {
    what: 'the preferences reloaded',
    timeout: 3000,
  });
  await sleep(500);
  // The event reloads preferences only. The catalogue's own timed refresh (the client list,
  // then every client's projects, once) may fall in this window; a refresh caused by the
  // event would come on top of it.
  assert.ok((await requestsSince(since, '/api/v1/me/clients')).length <= 1);
  const projectPaths = (await requestsSince(since, '/api/v1/clients/*/projects')).map((r) => r.path);
  assert.equal(new Set(projectPaths).size, projectPaths.length, `projects asked twice: ${projectPaths}`);

  await openPreferences();
  await waitFor(async () => (await controlState('pref-idle-threshold'))?.disabled === true, { what: 'the idle threshold locked' });
  assert.equal((await controlState('pref-idle-threshold')).text, '15 minutes');
  assert.equal((await controlState('pref-shot-enabled')).disabled, false);
  await shoot(app, 'preferences-after-server-update');
  await back();
});
