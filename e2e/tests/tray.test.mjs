// The tray driven over D-Bus as a tray host would (a headless StatusNotifierWatcher on the
// private session bus), the shutdown marker written by Quit, start at login with
// "--minimized", and desktop notifications through the session's notification service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { appBinary, appDataDir, artifactsDir, launchApp, makeProfile, screenshot, sleep, waitFor, windowFacts } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { findTrayItem, sessionBus, startNotificationService, startTrayWatcher } from '../lib/desktopBus.mjs';
import { choose, profileFor, signIn, waitForText } from '../lib/ui.mjs';

const execFileP = promisify(execFile);
const ANA = 1;

let bus;
let backend;

before(async () => {
  bus = sessionBus();
  backend = await startBackend({ port: 8000 });
});

after(async () => {
  await backend?.stop();
  bus?.disconnect();
});

const running = async () =>
  (await backend.control('GET', `/tables/time_entries?user_id=${ANA}`)).filter((e) => e.ended_at === null);

async function stopAllRunning() {
  for (const e of await running()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
}

async function activeWindow() {
  return execFileP('xdotool', ['getactivewindow']).then(
    (r) => r.stdout.trim(),
    () => '',
  );
}

// The window as X shows it, in both themes. (WebDriver's own screenshot stalls once the
// page has changed while its window was hidden; the window itself paints fine.)
async function shootWindow(app, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const { id } = await windowFacts();
  const before = await app.eval(`return document.documentElement.getAttribute('data-theme')`);
  for (const theme of ['light', 'dark']) {
    await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, theme);
    await sleep(200);
    await execFileP('import', ['-window', id, join(artifactsDir, `${name}-${theme}.png`)]);
  }
  await app.eval(`document.documentElement.setAttribute('data-theme', arguments[0])`, before);
}

async function mainWindowShownAndFocused() {
  const facts = await windowFacts();
  return Boolean(facts?.mapped) && (await activeWindow()) === facts.id;
}

test('tray menu over D-Bus: Show/Hide, timer items, Preferences and Quit writing the shutdown marker', async () => {
  await stopAllRunning();
  const watcher = await startTrayWatcher(bus);
  const profile = profileFor('tray', backend.apiBaseUrl);
  const app = await launchApp(profile);
  try {
    const tray = await findTrayItem(bus);
    assert.equal(await tray.get('Title'), 'Velmora');
    assert.deepEqual(
      (await tray.menu.items()).map((i) => (i.separator ? '---' : i.label)),
      ['Show/Hide', '---', 'Start Timer', 'Stop Timer', '---', 'Preferences', '---', 'Quit'],
    );
    assert.ok((await tray.menu.items()).every((i) => i.enabled));

    await signIn(app, 'ana@example.com', 'velmora-demo');
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', 'Route Optimiser');

    // Show/Hide twice: hidden, then shown again with the keyboard focus.
    await tray.menu.click('Show/Hide');
    await waitFor(async () => (await windowFacts())?.mapped === false, { what: 'the window to hide' });
    await tray.menu.click('Show/Hide');
    await waitFor(mainWindowShownAndFocused, { what: 'the window shown and focused' });

    // The timer items reach the tracking controller.
    await tray.menu.click('Start Timer');
    await waitForText(app, 'Stop Timer');
    await waitFor(async () => (await running()).length === 1, { what: 'a running entry on the server' });
    await tray.menu.click('Stop Timer');
    await waitForText(app, 'Start Timer');
    await waitFor(async () => (await running()).length === 0, { what: 'the entry stopped on the server' });

    // Preferences while hidden: the view opens and the window comes forward.
    await tray.menu.click('Show/Hide');
    await waitFor(async () => (await windowFacts())?.mapped === false, { what: 'the window to hide' });
    await tray.menu.click('Preferences');
    await waitFor(mainWindowShownAndFocused, { what: 'the window shown and focused' });
    await waitFor(() => app.eval(`return !!document.querySelector('[title="Back to Tracker"]')`), {
      what: 'the preferences view',
    });
    await shootWindow(app, 'tray-preferences');
    await app.eval(`document.querySelector('[title="Back to Tracker"]').click()`);
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker') && !document.querySelector('.view-host[hidden]')`), {
      what: 'back on the tracker',
    });

    // Quit while a timer runs: no question asked, the marker is on disk when the process is gone.
    await tray.menu.click('Start Timer');
    await waitForText(app, 'Stop Timer');
    const [entry] = await waitFor(running, { what: 'the running entry' });
    const pid = await app.pid();
    assert.ok(pid, 'the app process is known');
    const quitAt = Date.now();
    await tray.menu.click('Quit');
    await waitFor(() => !existsSync(`/proc/${pid}`), { what: 'the app process to end', timeout: 10000 });

    const file = JSON.parse(readFileSync(join(appDataDir(profile), 'tracker-timer-state.json'), 'utf8'));
    assert.equal(file.running_timer.serverId, entry.id, 'the running timer is left as it was');
    assert.equal(file.last_stop_info.reason, 'shutdown');
    assert.match(file.last_stop_info.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
    const written = Date.parse(file.last_stop_info.timestamp.replace(/(\.\d{3})\d*/, '$1'));
    assert.ok(written >= quitAt - 1000 && written <= Date.now(), `marker time ${file.last_stop_info.timestamp}`);
    assert.match(app.stdout, /\[Exit\] App exit requested, triggering cleanup\n\[Shutdown\] Synchronous cleanup started\n\[Shutdown\] ✓ Successfully saved last_stop_info=shutdown to store\n/);
  } finally {
    await app.quit();
    await watcher.stop();
    await stopAllRunning();
  }
});

test('autostart: the entry is written and removed, and its command starts in the tray with the window hidden', async () => {
  const watcher = await startTrayWatcher(bus);
  const profile = makeProfile('autostart');
  const entryFile = join(profile.configHome, 'autostart', 'com.nordvane.velmora.desktop');
  let app = await launchApp(profile);
  let exec;
  try {
    assert.deepEqual(await app.invoke('autostart:is_enabled'), { ok: true, value: false });
    assert.deepEqual(await app.invoke('autostart:enable'), { ok: true, value: null });
    assert.deepEqual(await app.invoke('autostart:is_enabled'), { ok: true, value: true });
    const text = readFileSync(entryFile, 'utf8');
    assert.match(text, /^\[Desktop Entry\]\nType=Application\n/);
    exec = text.match(/^Exec="([^"]+)" (.*)$/m);
    assert.ok(exec, text);
    assert.equal(exec[1], appBinary.replace(/\/+/g, '/'));
    assert.equal(exec[2], '--minimized');
  } finally {
    await app.quit();
  }

  app = await launchApp(profile, { args: exec[2].split(' ') });
  try {
    const tray = await findTrayItem(bus);
    // Past the wait for a tray host the window is still hidden.
    await sleep(3500);
    assert.deepEqual(await app.invoke('shell:window_exists', { label: 'main' }), { ok: true, value: true });
    // Never shown yet, so X may not even know the window.
    assert.notEqual((await windowFacts())?.mapped, true);
    await tray.menu.click('Show/Hide');
    await waitFor(mainWindowShownAndFocused, { what: 'the window shown from the tray' });

    assert.deepEqual(await app.invoke('autostart:disable'), { ok: true, value: null });
    assert.equal(existsSync(entryFile), false);
    assert.deepEqual(await app.invoke('autostart:is_enabled'), { ok: true, value: false });
  } finally {
    await app.quit();
    await watcher.stop();
  }
});

test('"--minimized" with no tray host at all still shows the window', async () => {
  const app = await launchApp(makeProfile('no-tray'), { args: ['--minimized'] });
  try {
    await waitFor(async () => (await windowFacts())?.mapped === true, { what: 'the window to show', timeout: 8000 });
    assert.match(app.stdout, /\[Tray\] No tray host shows the icon; showing the main window/);
  } finally {
    await app.quit();
  }
});

test('desktop notifications reach the session notification service', async () => {
  const app = await launchApp(makeProfile('notify'));
  try {
    const none = await app.invoke('notification:send', { title: 'Idle', body: 'No service yet' });
    assert.equal(none.ok, false);
    assert.match(none.error, /^Failed to show notification: /);

    const service = await startNotificationService(bus);
    try {
      assert.deepEqual(await app.invoke('notification:send', { title: 'Timer stopped', body: 'You were idle for 10 minutes' }), {
        ok: true,
        value: null,
      });
      // The page's own Notification API takes the same road.
      await app.session.executeAsyncScript(`
        const done = arguments[0];
        Notification.requestPermission().then(() => { new Notification('From the page', { body: 'web API' }); done(); });`);
      await waitFor(() => service.calls.length === 2, { what: 'two Notify calls' }).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(service.calls)}`);
      });
      assert.deepEqual(
        service.calls.map(({ appName, summary, body }) => ({ appName, summary, body })),
        [
          { appName: 'Velmora', summary: 'Timer stopped', body: 'You were idle for 10 minutes' },
          { appName: 'Velmora', summary: 'From the page', body: 'web API' },
        ],
      );
      assert.match(service.calls[0].appIcon, /velmora\.png$/);
    } finally {
      await service.stop();
    }
  } finally {
    await app.quit();
  }
});

// A page that asks for a restart at every load would restart the program for ever: the
// restarts of the last minute travel across the exec, and a fourth is refused.
test('a fourth process:restart within a minute is refused with an error box', async () => {
  const profile = makeProfile('restart-loop');
  const now = Math.floor(Date.now() / 1000);
  const app = await launchApp(profile, { env: { VELMORA_RECENT_RESTARTS: `${now - 30},${now - 20},${now - 10}` } });
  const pid = await app.pid();
  try {
    await app.eval(`setTimeout(() => window.velmora.invoke('process:restart'), 50)`);
    await waitFor(() => app.stderr.includes('[Process] Velmora restarted 3 times within a minute and is not restarting again.'), {
      what: 'the restart to be refused',
    });
    await sleep(1000);
    await screenshot('restart-loop-refused');
    assert.ok(existsSync(`/proc/${pid}`), 'the program runs on');
    assert.ok(!app.stdout.includes('[Shutdown] ✓ Successfully saved last_stop_info=shutdown'), 'no exit handling ran');
    assert.equal(await app.eval('return 1 + 1'), 2, 'the page is still there');
  } finally {
    await app.quit();
  }
});

test('process:restart ends through the exit handling and starts the program again; process:exit ends it', async () => {
  const profile = makeProfile('restart');
  const app = await launchApp(profile);
  const pid = await app.pid();
  let restartedPid = null;
  try {
    // Fired, not awaited: the page goes away with the process.
    await app.eval(`setTimeout(() => window.velmora.invoke('process:restart'), 50)`);
    await waitFor(() => app.stdout.includes('[Shutdown] ✓ Successfully saved last_stop_info=shutdown to store'), {
      what: 'the exit handling',
    });
    // The same process carries on as a fresh copy of the program, with a window of its own.
    await waitFor(async () => !(await windowFacts())?.mapped, { what: 'the old window to go', interval: 50 });
    await waitFor(async () => (await windowFacts())?.mapped === true, { what: 'the restarted window', timeout: 15000 });
    restartedPid = pid;
    assert.ok(existsSync(`/proc/${pid}`));
    assert.match(readFileSync(`/proc/${pid}/cmdline`, 'utf8'), /velmora-desktop/);
  } finally {
    await app.quit();
    // The driver does not know the restarted copy: end it the way a session manager would.
    if (restartedPid && existsSync(`/proc/${restartedPid}`)) {
      process.kill(restartedPid, 'SIGTERM');
      await waitFor(() => !existsSync(`/proc/${restartedPid}`), { what: 'the restarted copy to end' });
    }
  }

  const second = await launchApp(profile);
  const secondPid = await second.pid();
  try {
    await second.eval(`setTimeout(() => window.velmora.invoke('process:exit', { code: 0 }), 50)`);
    await waitFor(() => !existsSync(`/proc/${secondPid}`), { what: 'the program to end' });
    assert.match(second.stdout, /\[Exit\] App exit requested, triggering cleanup/);
  } finally {
    await second.quit();
  }
});
