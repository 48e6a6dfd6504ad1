// Small helpers for scenarios that drive the real window: sign-in, reading the screen,
// choosing from the tracker's dropdowns and screenshots in both themes.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { artifactsDir, makeProfile, userPresent, waitFor, writeStoreFile } from './app.mjs';

export function profileFor(name, apiBaseUrl) {
  const profile = makeProfile(name);
  writeStoreFile(profile, 'tracker-api-config.json', { api_base_url: apiBaseUrl });
  return profile;
}

export const screenText = (app) => app.eval('return document.body.innerText');

export async function waitForText(app, wanted, timeout = 20000) {
  return waitFor(async () => (await screenText(app)).includes(wanted), { what: `"${wanted}" on screen`, timeout });
}

export async function signIn(app, email, password) {
  const emailField = await waitFor(() => app.session.findElement(By.id('login-email')), { what: 'the sign-in form' });
  await emailField.clear();
  await emailField.sendKeys(email);
  const passwordField = await app.session.findElement(By.id('login-password'));
  await passwordField.clear();
  await passwordField.sendKeys(password);
  await app.session.findElement(By.css('button[type="submit"]')).click();
}

// Opens a dropdown by its id and clicks the option whose text starts with `label`.
export async function choose(app, id, label) {
  await waitFor(() => app.eval(`const b = document.getElementById(arguments[0]); return b && !b.disabled && b.getAttribute('aria-busy') !== 'true'`, id), {
    what: `dropdown ${id} usable`,
  });
  await userPresent();
  await app.session.findElement(By.id(id)).click();
  // One script per poll: a round trip per option is slow on a loaded machine.
  const option = await waitFor(
    () =>
      app.eval(
        `return [...document.querySelectorAll('[role="option"]')].find((li) => li.textContent.startsWith(arguments[0])) || null`,
        label,
      ),
    { what: `option "${label}" of ${id}`, timeout: 20000 },
  );
  await option.click();
  await waitFor(() => app.eval(`return document.getElementById(arguments[0]).textContent.startsWith(arguments[1])`, id, label), {
    what: `${id} shows "${label}"`,
  });
}

export async function clickButton(app, text) {
  const button = await waitFor(
    () =>
      app.eval(
        `return [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === arguments[0] && !b.disabled) || null`,
        text,
      ),
    { what: `an enabled "${text}" button`, timeout: 20000 },
  );
  await userPresent();
  await button.click();
}

// The page as the web view paints it, in both themes; the theme is put back afterwards.
// `take(file)` replaces WebDriver's picture where that cannot be had (native Wayland runs take
// the whole output from the compositor, a little after the theme is drawn).
export async function shoot(app, name, take = null) {
  mkdirSync(artifactsDir, { recursive: true });
  const before = await app.eval(`return document.documentElement.getAttribute('data-theme')`);
  for (const theme of ['light', 'dark']) {
    await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, theme);
    await new Promise((r) => setTimeout(r, take ? 300 : 150));
    const file = join(artifactsDir, `${name}-${theme}.png`);
    if (take) await take(file);
    else writeFileSync(file, await app.session.takeScreenshot(), 'base64');
  }
  await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, before);
}

// Polls the screen for a text that may show only briefly (a toast).
export async function seeBriefly(app, wanted, timeout = 8000) {
  return waitFor(async () => (await screenText(app)).includes(wanted), { what: `"${wanted}" shown`, timeout, interval: 50 });
}

// The page's console is not forwarded by the app: keep its lines in the page, and write
// them next to the screenshots when a scenario wants to look back at what happened.
export async function captureConsole(app) {
  await app.eval(`
    if (window.__velmoraConsole) return;
    window.__velmoraConsole = [];
    for (const level of ['log', 'debug', 'info', 'warn', 'error']) {
      const original = console[level].bind(console);
      console[level] = (...args) => {
        const text = args.map((a) => { try { return typeof a === 'string' ? a : a instanceof Error ? a.message : JSON.stringify(a); } catch { return String(a); } }).join(' ');
        window.__velmoraConsole.push(new Date().toISOString() + ' ' + level + ' ' + text);
        original(...args);
      };
    }`);
}

export async function saveConsole(app, name) {
  const lines = await app.eval('return window.__velmoraConsole || []').catch(() => []);
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(join(artifactsDir, `${name}.log`), lines.join('\n'));
}
