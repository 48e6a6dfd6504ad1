// Signed updates in the real window against the local backend: the card offers a newer
// version, refuses while a timer runs, installs the signed program once the timer stopped and
// restarts into it; an update signed with another key is refused and installs nothing.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appBinary, launchApp, repoRoot, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, screenText, shoot, signIn, waitForText } from '../lib/ui.mjs';

const work = mkdtempSync(join(tmpdir(), 'velmora-e2e-update-'));
const testKeyDir = join(repoRoot, 'build/ci/update-test-key');

// A small program for this machine stands in for the newer build.
function nextVersionProgram() {
  const out = join(work, 'velmora-next');
  execFileSync('cc', ['-O2', '-o', out, join(repoRoot, 'e2e/fixtures/next-version.c')]);
  return out;
}

// The app runs from a copy, so the update replaces the copy and never the build.
function installedCopy(name) {
  const dir = mkdtempSync(join(work, `${name}-`));
  const path = join(dir, 'velmora-desktop');
  copyFileSync(appBinary, path);
  execFileSync('chmod', ['755', path]);
  return path;
}

let backend;
let app;
afterEach(async () => {
  await app?.quit();
  await backend?.stop();
  app = null;
  backend = null;
});

// The card is modal, shown wherever the app is (the sign-in screen too). A user presses "Later",
// works, and checks again from the preferences; the scenario reaches the screen underneath
// directly instead.
const hideCard = () => app.eval(`document.querySelector('.update-layer').style.display = 'none'`);
const showCard = () => app.eval(`document.querySelector('.update-layer').style.display = ''`);

// WebDriver's own click waits on a button that goes away with the click (the card turns into
// its progress view at once) until the card is gone; a click from the page does not.
const pressUpdateNow = () =>
  app.eval(`[...document.querySelectorAll('.update-card button')].find((b) => b.textContent === 'Update Now').click()`);

async function launchWithCard(name, binary) {
  app = await launchApp(profileFor(name, backend.apiBaseUrl), { binary });
  await waitForText(app, 'New Update Available!', 15000);
  assert.match(await screenText(app), /Version 9\.9\.9 is now available\./);
}

test('an update is refused while a timer runs, then installs and restarts into the new program', { skip: !existsSync(testKeyDir) && 'no test key (ci preset)' }, async () => {
  const artifact = nextVersionProgram();
  backend = await startBackend({ port: 8000, update: { version: '9.9.9', artifact, keyDir: testKeyDir } });
  const mark = join(work, 'restarted.txt');
  process.env.VELMORA_E2E_UPDATE_MARK = mark;
  const binary = installedCopy('good');
  await launchWithCard('update-good', binary);
  await shoot(app, 'update-available');

  await hideCard();
  await signIn(app, 'ana@example.com', 'velmora-demo');
  await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  await choose(app, 'tracker-client', 'Northwind');
  await choose(app, 'tracker-project', 'Route Optimiser');
  await clickButton(app, 'Start Timer');
  await waitForText(app, 'Stop Timer');
  await showCard();
  await clickButton(app, 'Update Now');
  await waitForText(app, 'Please stop the active timer before installing the update.');
  await shoot(app, 'update-timer-running');
  assert.notEqual(readFileSync(binary).length, readFileSync(artifact).length, 'nothing installed while the timer runs');

  await hideCard();
  await clickButton(app, 'Stop Timer');
  await waitForText(app, 'Start Timer');
  await showCard();
  await pressUpdateNow();

  await waitFor(() => existsSync(mark), { what: 'the new program started', timeout: 20000 });
  assert.deepEqual(readFileSync(binary), readFileSync(artifact));
  assert.match(readFileSync(mark, 'utf8'), new RegExp(`velmora 9\\.9\\.9 started as ${binary}`));
});

test('an update signed with another key is refused', async () => {
  const artifact = nextVersionProgram();
  // The backend signs with a key pair of its own making, not the one the app trusts.
  backend = await startBackend({ port: 8000, update: { version: '9.9.9', artifact, keyDir: join(work, 'other-key') } });
  const binary = installedCopy('bad');
  const before = readFileSync(binary);
  await launchWithCard('update-bad', binary);
  await pressUpdateNow();
  await waitForText(app, 'Update Failed', 20000);
  assert.match(await screenText(app), /Failed to download or install update/);
  await shoot(app, 'update-failed');
  assert.deepEqual(readFileSync(binary), before, 'the installed program is unchanged');
  assert.match(app.stderr, /\[Updater\] Update 9\.9\.9 not installed: Signature made with another key/);
});
