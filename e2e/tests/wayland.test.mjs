// The tracker in real headless Wayland sessions: the "This desktop" panel says what the
// session offers (screenshots of it in both themes).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { launchApp, sleep, waitFor } from '../lib/app.mjs';
import { startFakeLogind } from '../lib/fakeLogind.mjs';
import { kwinScreenshot } from '../lib/kwinScreenshot.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, shoot, signIn, waitForText } from '../lib/ui.mjs';
import { inSession, startWaylandSession } from '../lib/waylandSession.mjs';

const BACKEND_PORT = 8000;
const ANA = 1;
let backend;
let logind;

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
  logind = await startFakeLogind();
});

after(async () => {
  await logind?.stop();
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
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 45000 });
  return app;
}

async function capabilityPanel(app, session) {
  await (await app.session.findElement(By.css('button[title="Preferences"]'))).click();
  await waitFor(() => app.eval(`return !!document.querySelector('.this-desktop__summary')`), { what: 'the This desktop panel', timeout: 10000 });
  await app.eval(`document.querySelector('.this-desktop').scrollIntoView({ block: 'center' })`);
  // The app draws natively on KWin, where WebDriver's screenshot hangs: KWin takes the picture.
  await shoot(app, `wayland-this-desktop-${session.kind}`, session.kind === 'kwin' ? kwinScreenshot : null);
  const summary = await app.eval(`return document.querySelector('.this-desktop__summary').textContent`);
  await (await app.session.findElement(By.css('button[title="Back to Tracker"]'))).click();
  return summary;
}

const wtype = (session, key = 'Shift_L') => inSession(session, 'wtype', ['-k', key]);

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
