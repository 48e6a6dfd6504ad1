// Activity in the real window: while a timer runs the user works in two other programs;
// the stop sends the entry's usage (both programs, plausible seconds) and its input counts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { launchApp, sleep, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../lib/ui.mjs';
import { track } from '../lib/children.mjs';

const run = promisify(execFile);
const BACKEND_PORT = 8000;
const ANA = 1;
let backend;

before(async () => {
  backend = await startBackend({ port: BACKEND_PORT });
});

after(async () => {
  await backend?.stop();
});

const xdotool = async (...args) => (await run('xdotool', args, { timeout: 10000 })).stdout.trim();

// A program of its own with one window; resolves once the window manager shows it. These
// X toolkit programs set no _NET_WM_PID: the app finds their process through the X server.
async function openProgram(command, args) {
  const child = track(spawn(command, args, { stdio: 'ignore' }));
  const window = await waitFor(
    async () => (await xdotool('search', '--onlyvisible', '--classname', command).catch(() => '')).split('\n')[0],
    { what: `${command}'s window`, timeout: 10000 },
  );
  return { child, window };
}

async function focus(window) {
  await xdotool('windowactivate', '--sync', window);
  assert.equal(await xdotool('getactivewindow'), window);
}

test('a timer while the user works in two programs sends usage for both with plausible seconds', async () => {
  for (const e of (await backend.control('GET', `/tables/time_entries?user_id=${ANA}`)).filter((e) => e.ended_at === null))
    await backend.control('POST', `/time-entries/${e.id}/stop`, {});
  const app = await launchApp(profileFor('activity-usage', backend.apiBaseUrl));
  const programs = [];
  try {
    await signIn(app, 'ana@example.com', 'velmora-demo');
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', 'Route Optimiser');
    const since = (await backend.control('GET', '/state')).last_request_id;
    await clickButton(app, 'Start Timer');
    await waitForText(app, 'Stop Timer');
    const started = Date.now();

    const opened = Date.now();
    programs.push(await openProgram('xmessage', ['-title', 'Meeting notes', 'Agenda']));
    programs.push(await openProgram('xfontsel', []));
    await focus(programs[0].window);
    const firstFocused = Date.now();
    await xdotool('type', '--delay', '40', 'notes');
    // Clicked inside the program's own window, so the click does not move the focus.
    await xdotool('mousemove', '--window', programs[0].window, '10', '10', 'click', '1');
    await sleep(9000);
    await focus(programs[1].window);
    const secondFocused = Date.now();
    await sleep(9000);

    const stopping = Date.now();
    await app.session.findElement(By.xpath("//button[normalize-space()='Stop Timer']")).click();
    await waitForText(app, 'Start Timer');
    const elapsed = (Date.now() - started) / 1000;

    const [upload] = await waitFor(
      async () => {
        const posts = await backend.control('GET', `/requests?since=${since}&method=POST&path=/time-entries/*/usage`);
        return posts.length > 0 && posts;
      },
      { what: 'the usage upload', timeout: 15000, interval: 250 },
    );
    const usage = upload.body.usage_data;
    const seconds = (name) => usage.filter((u) => u.name === name).reduce((s, u) => s + u.time_spent, 0);
    // Each program: at least the time it surely had the focus (less a second of sampling),
    // at most the time it may have had it (a new window takes the focus when it opens).
    const within = (name, least, most) =>
      assert.ok(seconds(name) >= Math.floor(least / 1000) - 1 && seconds(name) <= Math.ceil(most / 1000) + 1, `${name} ${seconds(name)} s in ${JSON.stringify(usage)}`);
    within('xmessage', secondFocused - firstFocused, secondFocused - opened);
    within('xfontsel', stopping - secondFocused, Date.now() - secondFocused);
    for (const u of usage) assert.equal(u.type, 'app');
    const total = usage.reduce((s, u) => s + u.time_spent, 0);
    assert.ok(total <= Math.ceil(elapsed) + 1, `${total} s counted in ${elapsed} s`);

    const entryId = Number(/time-entries\/(\d+)\/usage/.exec(upload.path)[1]);
    const stored = await backend.control('GET', `/tables/usage_items?time_entry_id=${entryId}`);
    assert.deepEqual(new Set(stored.map((i) => i.name)), new Set(usage.map((u) => u.name)));

    // The typed keys and the click reached the stop's counts.
    const [stop] = await backend.control('GET', `/requests?since=${since}&method=POST&path=/time-entries/*/stop`);
    assert.ok(stop.body.keyboard_count >= 5, `keyboard_count ${stop.body.keyboard_count}`);
    assert.ok(stop.body.mouse_count >= 1, `mouse_count ${stop.body.mouse_count}`);
  } finally {
    for (const p of programs) p.child.kill();
    await app.quit();
  }
});

// A page loaded anew has forgotten that it watched the foreground window; the desktop must not
// go on telling it (or nobody) about every window change.
test('a reloaded page is told no foreground window changes it did not ask for', async () => {
  const app = await launchApp(profileFor('activity-reload', backend.apiBaseUrl));
  const programs = [];
  const recordChanges = () =>
    app.eval(`window.__changes = [];
      const deliver = window.__velmoraEvent;
      window.__velmoraEvent = (event, payload) => {
        if (event === 'foreground-window-changed') window.__changes.push(payload);
        return deliver(event, payload);
      };`);
  const changes = () => app.eval('return window.__changes.length');
  try {
    await waitFor(() => app.eval('return !!document.getElementById("login-email")'), { what: 'the sign-in form' });
    assert.equal((await app.invoke('activity:watch_foreground_window', { enabled: true })).value.watching, true);
    await recordChanges();
    programs.push(await openProgram('xmessage', ['-title', 'Before the reload', 'One']));
    await focus(programs[0].window);
    await waitFor(async () => (await changes()) > 0, { what: 'a change told while watched' });

    await app.eval('location.reload()');
    await app.waitForPage();
    await waitFor(() => app.eval('return !!document.getElementById("login-email")'), { what: 'the reloaded sign-in form' });
    await recordChanges();
    programs.push(await openProgram('xfontsel', []));
    await focus(programs[1].window);
    await focus(programs[0].window);
    await sleep(2500);
    assert.equal(await changes(), 0);
  } finally {
    for (const p of programs) p.child.kill();
    await app.quit();
  }
});
