import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchApp,
  makeProfile,
  startDirect,
  windowFacts,
  screenshot,
  waitFor,
} from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../lib/ui.mjs';

test('the shell window, its packaged page and the command bridge', async (t) => {
  const profile = makeProfile('shell');
  const app = await launchApp(profile);
  t.after(() => app.quit());

  await t.test('window opens as "Velmora", 360 × 520, centred and not resizable', async () => {
    const facts = await waitFor(windowFacts, { what: 'the main window' });
    assert.equal(facts.width, 360);
    assert.equal(facts.height, 520);
    assert.ok(facts.mapped, 'window is visible');
    // A fixed-size window: the size hints pin minimum and maximum to the current size.
    assert.deepEqual(facts.min, [360, 520]);
    assert.deepEqual(facts.max, [360, 520]);
    assert.equal(await app.session.getTitle(), 'Velmora');
    const url = await app.session.getCurrentUrl();
    assert.match(url, /^velmora:\/\/app\/index\.html/);
  });

  await t.test('the packaged page renders and loads its assets', async () => {
    // "Loading..." comes first while the page sets itself up.
    const text = await waitFor(
      async () => {
        const shown = await app.eval('return document.body.innerText');
        return /Velmora/.test(shown) && shown;
      },
      { what: 'rendered text naming Velmora' },
    );
    assert.match(text, /Velmora/);
    const asset = await app.session.executeAsyncScript(`
      const done = arguments[0];
      fetch('/icon.png').then(r => done({ status: r.status, type: r.headers.get('Content-Type') }), e => done(String(e)));`);
    assert.deepEqual(asset, { status: 200, type: 'image/png' });
    assert.equal(await app.eval('return window.isSecureContext'), true);
    await screenshot('shell-window');
  });

  await t.test('start_timer_command answers null and prints its line', async () => {
    assert.deepEqual(await app.invoke('start_timer_command'), { ok: true, value: null });
    await waitFor(() => app.stdout.includes('Start timer command invoked from tray'), {
      what: 'the start line on standard output',
    });
    assert.deepEqual(await app.invoke('stop_timer_command', { ignored: 1 }), { ok: true, value: null });
    await waitFor(() => app.stdout.includes('Stop timer command invoked from tray'), {
      what: 'the stop line on standard output',
    });
  });

  await t.test('unknown commands and bad arguments are rejected naming command and key', async () => {
    assert.deepEqual(await app.invoke('no_such_command'), {
      ok: false,
      error: 'Unknown command "no_such_command"',
    });
    assert.deepEqual(await app.invoke('shell:window_exists', { label: 42 }), {
      ok: false,
      error: 'Invalid arguments for command shell:window_exists: key "label" must be a text',
    });
    assert.deepEqual(await app.invoke('shell:set_close_guard', { label: 'main' }), {
      ok: false,
      error: 'Invalid arguments for command shell:set_close_guard: missing required key "enabled"',
    });
  });

  await t.test('app events reach listeners; emitting through a missing window sends nothing', async () => {
    const got = await app.session.executeAsyncScript(`
      const done = arguments[0];
      const off = window.velmora.listen('e2e-ping', (p) => { off(); done(p); });
      window.velmora.invoke('shell:emit_through', { label: 'main', event: 'e2e-ping', payload: { n: 7 } });`);
    assert.deepEqual(got, { n: 7 });
    assert.deepEqual(await app.invoke('shell:emit_through', { label: 'screenshot-overlay', event: 'x' }), {
      ok: true,
      value: false,
    });
  });

  await t.test('application and system information', async () => {
    const info = await app.invoke('shell:app_info');
    assert.deepEqual(info.value, { name: 'Velmora', version: '1.0.5', identifier: 'com.nordvane.velmora' });
    const os = await app.invoke('shell:os_info');
    assert.equal(os.value.platform, 'linux');
    assert.ok(os.value.hostname.length > 0);
    assert.match(os.value.locale, /^[a-z]{2,3}(-[A-Za-z0-9]+)*$/);
  });

  await t.test('a second copy exits at once and brings the first window back', async () => {
    const before = await windowFacts();
    const second = await startDirect(profile, ['--minimized']);
    assert.equal(second.code, 0);
    assert.ok(second.elapsedMs < 1000, `second copy took ${second.elapsedMs} ms`);
    assert.deepEqual(await windowFacts(), before);

    // Hidden, it is shown again: starting the program is asking for its window.
    await app.invoke('shell:window_visibility', { label: 'main', visible: false });
    await waitFor(async () => !(await windowFacts())?.mapped, { what: 'the window to hide' });
    const again = await startDirect(profile);
    assert.equal(again.code, 0);
    await waitFor(async () => (await windowFacts())?.mapped, { what: 'the window shown by the second start' });
  });
});

test('local storage survives a restart', async () => {
  const profile = makeProfile('storage');
  const first = await launchApp(profile);
  await first.eval(`localStorage.setItem('e2e-key', 'kept across restarts')`);
  await first.quit();

  const second = await launchApp(profile);
  try {
    assert.equal(await second.eval(`return localStorage.getItem('e2e-key')`), 'kept across restarts');
  } finally {
    await second.quit();
  }
});

test('closing the window is refused while a timer runs, and ends the app once it is stopped', async () => {
  const backend = await startBackend({ port: 8000 });
  const app = await launchApp(profileFor('close', backend.apiBaseUrl));
  try {
    await signIn(app, 'ana@example.com', 'velmora-demo');
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', 'Route Optimiser');
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');

    await closeViaWindowManager(app);
    await waitForText(app, 'first stop the timer, then close the app');
    assert.ok((await windowFacts())?.mapped, 'the window stays open while the timer runs');
    // The toast sits over the action button until it goes.
    await waitFor(async () => !(await app.eval('return document.body.innerText')).includes('then close the app'), {
      what: 'the toast to go',
    });

    await clickButton(app, 'Stop Timer');
    await waitForText(app, 'Start Timer');
    await closeViaWindowManager(app);
    await waitFor(async () => (await windowFacts()) === null, { what: 'the window to close' });
  } finally {
    await app.quit();
    await backend.stop();
  }
});

// A real close request, as the title bar's close button makes it (WM_DELETE_WINDOW), sent
// to this app's own window (a window of an earlier app still going away has the same title).
async function closeViaWindowManager(app) {
  const { execFile } = await import('node:child_process');
  const run = (cmd, args) =>
    new Promise((resolve, reject) =>
      execFile(cmd, args, { timeout: 10000 }, (error, stdout) => (error ? reject(error) : resolve(stdout))),
    );
  const pid = await app.pid();
  const ids = pid ? await run('xdotool', ['search', '--pid', String(pid), '--name', '^Velmora$']).catch(() => '') : '';
  const id = ids.trim().split('\n').filter(Boolean).pop();
  await (id ? run('wmctrl', ['-i', '-c', id]) : run('wmctrl', ['-c', 'Velmora']));
}
