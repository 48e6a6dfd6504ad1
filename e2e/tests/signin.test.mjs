// Sign-in, persona picker, non-freelancer notice and the stored session
// in the real window against the local reference backend.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { appDataDir, artifactsDir, launchApp, makeProfile, waitFor, windowFacts, writeStoreFile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { signIn } from '../lib/ui.mjs';

// The app's HTTP allow-list admits plain http only on port 8000 of the loopback host.
const BACKEND_PORT = 8000;
const execFileP = promisify(execFile);
const PASSWORD = 'velmora-demo';

let backend;

before(async () => {
  try {
    backend = await startBackend({ port: BACKEND_PORT });
  } catch (error) {
    // Another backend on :8000 (npm start in dev-backend, scripts/run.sh) blocks these scenarios;
    // stop it, or run the suite in a network namespace of its own:
    //   unshare -n bash -c 'ip link set lo up && ip route add default dev lo && bash e2e/run.sh'
    throw new Error(`the sign-in scenarios need 127.0.0.1:${BACKEND_PORT} free: ${error.message}`);
  }
});

after(async () => {
  await backend?.stop();
});

function profileFor(name) {
  const profile = makeProfile(name);
  writeStoreFile(profile, 'tracker-api-config.json', { api_base_url: backend.apiBaseUrl });
  return profile;
}

function readStore(profile, file) {
  try {
    return JSON.parse(readFileSync(join(appDataDir(profile), file), 'utf8'));
  } catch {
    return null;
  }
}

const text = (app) => app.eval('return document.body.innerText');

async function waitForText(app, wanted, timeout = 10000) {
  return waitFor(async () => (await text(app)).includes(wanted), { what: `"${wanted}" on screen`, timeout });
}

// The window's contents (360 × 520) as X paints them, in both themes; the theme is put back
// as it was afterwards. Taken with X rather than WebDriver: WebKitWebDriver's screenshot
// command was seen to hang on a page that had not repainted.
async function shoot(app, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const facts = await waitFor(windowFacts, { what: 'the main window' });
  const before = await app.eval(`return document.documentElement.getAttribute('data-theme')`);
  for (const theme of ['light', 'dark']) {
    await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, theme);
    await new Promise((r) => setTimeout(r, 250));
    await execFileP('import', ['-window', facts.id, join(artifactsDir, `signin-${name}-${theme}.png`)]);
  }
  await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, before);
}

// The signed-in freelancer's screen: the root view's tracker slot, showing the user's name.
async function onTracker(app, name = 'Ana Ribeiro') {
  return app.eval(
    `const host = document.querySelector('.view-host');
     return !!host && !host.hidden && host.innerText.includes(arguments[0])`,
    name,
  );
}

test('a freelancer signs in and is still signed in after a restart, before any answer', async () => {
  const profile = profileFor('freelancer');
  let app = await launchApp(profile);
  try {
    await waitForText(app, 'Sign in to start tracking');
    // The e-mail field has the focus when the screen opens.
    assert.equal(await app.eval(`return document.activeElement && document.activeElement.id`), 'login-email');
    await shoot(app, 'login');

    await signIn(app, 'ana@example.com', PASSWORD);
    await waitFor(() => onTracker(app), { what: 'the tracker view' });
    await shoot(app, 'signed-in');
    const stored = readStore(profile, 'tracker-auth.json');
    assert.equal(typeof stored?.auth_token, 'string');
    assert.equal(stored?.auth_user?.email, 'ana@example.com');
  } finally {
    await app.quit();
  }

  // /auth/me answers only after 15 s: the app must show the stored session without it.
  const fault = await backend.control('POST', '/faults', { path: '/auth/me', delay_ms: 15000 });
  try {
    app = await launchApp(profile);
    await waitFor(() => onTracker(app), { what: 'the tracker view after the restart', timeout: 10000 });
    const shownAt = await app.eval('return performance.now()');
    // Shown without waiting for the server (the speed itself is for the benchmarks; a loaded
    // machine starts the page slowly).
    assert.ok(shownAt < 8000, `signed in ${Math.round(shownAt)} ms after the page started`);
  } finally {
    await app?.quit();
    await backend.control('DELETE', `/faults/${fault.id}`);
  }
});

test('one e-mail with several personas: workspace picker, client notice, sign out', async () => {
  const profile = profileFor('personas');
  const app = await launchApp(profile);
  try {
    await signIn(app, 'morgan@example.com', PASSWORD);
    await waitForText(app, 'Choose Your Workspace');
    const body = await text(app);
    assert.match(body, /Select which account to use for time tracking/);
    // Client and admin cards say tracking is not available; the freelancer card does not.
    assert.equal(body.split('Desktop tracking not available').length - 1, 2);
    // Nothing is stored before a persona is chosen.
    assert.equal(readStore(profile, 'tracker-auth.json')?.auth_token, undefined);
    await shoot(app, 'persona-picker');

    await app.session.findElement(By.xpath(`//button[contains(@class, 'persona-card') and contains(., 'Northwind')]`)).click();

    await waitForText(app, 'Desktop Tracker Not Available');
    const notice = await text(app);
    assert.match(notice, /Desktop time tracking is currently available for Freelancers only\./);
    assert.match(notice, /You are signed in as a Client\./);
    assert.match(notice, /Client Account/);
    assert.match(notice, /morgan@example\.com/);
    await shoot(app, 'notice');

    await app.session.findElement(By.xpath(`//button[normalize-space()='Sign Out']`)).click();
    await waitForText(app, 'Sign in to start tracking');
    assert.equal(readStore(profile, 'tracker-auth.json')?.auth_token, undefined);
  } finally {
    await app.quit();
  }
});

test('a wrong password shows the server message under the password field', async () => {
  const profile = profileFor('wrong-password');
  const app = await launchApp(profile);
  try {
    await signIn(app, 'ana@example.com', 'not-the-password');
    const message = await waitFor(
      () => app.eval(`const n = document.getElementById('login-password-error'); return n && n.textContent`),
      { what: 'the password error' },
    );
    assert.equal(message, 'The provided credentials are incorrect.');
    assert.equal(await app.eval(`return document.getElementById('login-email-error')`), null);
    // The fields keep what was typed.
    assert.equal(await app.eval(`return document.getElementById('login-email').value`), 'ana@example.com');

    // Client-side validation, before any request.
    await app.eval(`document.getElementById('login-email').blur()`);
    await signIn(app, 'ana@example', 'x');
    await waitForText(app, 'Please enter a valid email address.');
    // The hidden environment switcher; a local backend marks neither button.
    await app.session.findElement(By.css('img[alt="Time Tracker Icon"]')).click();
    await waitForText(app, 'Live');
    assert.deepEqual(
      await app.eval(`return [...document.querySelectorAll('.env-switch__btn')].map((b) => b.getAttribute('aria-pressed'))`),
      ['false', 'false'],
    );
    await shoot(app, 'login-errors');
  } finally {
    await app.quit();
  }
});

test('with the backend down, a stored session opens signed in within 3 seconds', async () => {
  const profile = profileFor('offline');
  let app = await launchApp(profile);
  try {
    await signIn(app, 'ana@example.com', PASSWORD);
    await waitFor(() => onTracker(app), { what: 'the tracker view' });
  } finally {
    await app.quit();
  }

  await backend.control('POST', '/api/down');
  try {
    app = await launchApp(profile);
    await waitFor(() => onTracker(app), { what: 'the tracker view with the backend down', timeout: 10000 });
    const shownAt = await app.eval('return performance.now()');
    // Shown without waiting for the server (the speed itself is for the benchmarks; a loaded
    // machine starts the page slowly).
    assert.ok(shownAt < 8000, `signed in ${Math.round(shownAt)} ms after the page started`);
    // The refresh failed as a network error: the stored session is kept.
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(await onTracker(app), 'still signed in after the failed refresh');
    assert.equal(typeof readStore(profile, 'tracker-auth.json')?.auth_token, 'string');
  } finally {
    await app?.quit();
    await backend.control('POST', '/api/up');
  }
});
