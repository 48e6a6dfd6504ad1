// What the page may do on its own and what happens when its process dies: the
// Content-Security-Policy, permission requests, navigation and new windows, and a
// killed web process with a timer running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { appBinary, appDataDir, launchApp, profileEnv, screenshot, sleep, waitFor, windowFacts } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { choose, clickButton, profileFor, signIn, waitForText } from '../lib/ui.mjs';
import { track } from '../lib/children.mjs';

const execFileP = promisify(execFile);
let backend;

before(async () => {
  backend = await startBackend({ port: 8000 });
});

after(async () => {
  await backend?.stop();
});

// A stand-in system browser: GIO launches it for http(s) links and it notes the URL.
function withFakeBrowser(profile) {
  const config = join(profile.root, 'config');
  const apps = join(profile.dataHome, 'applications');
  const log = join(profile.root, 'browser.log');
  mkdirSync(config, { recursive: true });
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=sh -c 'echo "$1" >> ${log}' sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n',
  );
  process.env.XDG_CONFIG_HOME = config;
  return () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean) : []);
}

test('the page reaches only allowed origins, gets only camera-type permissions and opens the browser only for a user click', async () => {
  const profile = profileFor('hardening-page', backend.apiBaseUrl);
  const launched = withFakeBrowser(profile);
  const app = await launchApp(profile);
  try {
    // Content-Security-Policy: the local backend is reachable, other origins and images are not.
    const reach = await app.session.executeAsyncScript(`
      const done = arguments[0];
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
      const outcome = (p) => p.then((r) => 'ok ' + r.status, (e) => 'refused');
      (async () => {
        const local = await outcome(fetch('http://127.0.0.1:8000/api/v1/health'));
        const other = await outcome(fetch('https://example.com/'));
        const img = await new Promise((res) => { const i = new Image(); i.onload = () => res('loaded'); i.onerror = () => res('refused'); i.src = 'http://127.0.0.1:8000/api/v1/health'; });
        const socket = await new Promise((res) => { try { const w = new WebSocket('wss://evil.example/'); w.onerror = () => res('refused'); } catch (e) { res('refused'); } });
        await new Promise((r) => setTimeout(r, 200));
        done({ local, other, img, socket, violations });
      })();
    `);
    assert.equal(reach.local, 'ok 200');
    assert.equal(reach.other, 'refused');
    assert.equal(reach.img, 'refused');
    assert.ok(reach.violations.some((v) => v.startsWith('connect-src https://example.com')), JSON.stringify(reach.violations));
    assert.ok(reach.violations.some((v) => v.startsWith('img-src http://127.0.0.1:8000')), JSON.stringify(reach.violations));
    assert.ok(reach.violations.some((v) => v.startsWith('connect-src wss://evil.example')), JSON.stringify(reach.violations));

    // Permissions: geolocation is refused outright.
    const permissions = await app.session.executeAsyncScript(`
      const done = arguments[0];
      (async () => {
        const geolocation = await new Promise((res) =>
          navigator.geolocation.getCurrentPosition(() => res('granted'), (e) => res('error ' + e.code), { timeout: 5000 }));
        done({ geolocation });
      })();
    `);
    assert.equal(permissions.geolocation, 'error 1'); // PERMISSION_DENIED, not a failed lookup

    // Navigation: scripts cannot leave the page or open windows; a clicked web link opens the browser.
    await app.eval(`window.open('velmora://app/index.html'); window.open('https://example.com/opened'); location.href = 'https://example.com/scripted';`);
    await sleep(1500);
    assert.equal(await app.eval('return location.href'), 'velmora://app/index.html');
    assert.deepEqual(launched(), []);
    await app.eval(`const a = document.createElement('a'); a.id = 'e2e-link'; a.href = 'https://example.com/clicked'; a.textContent = 'web link'; a.style.cssText = 'position:fixed;top:0;left:0;z-index:9999;background:#fff;padding:8px'; document.body.appendChild(a);`);
    await app.session.findElement(By.id('e2e-link')).click();
    await waitFor(() => launched().length > 0, { what: 'the browser to be launched for the clicked link' });
    assert.deepEqual(launched(), ['https://example.com/clicked']);
    assert.equal(await app.eval('return location.href'), 'velmora://app/index.html');
  } finally {
    await app.quit();
  }
});

test('the page runs in the bubblewrap sandbox: its own namespaces, none of the user\'s files', async () => {
  const profile = profileFor('hardening-sandbox', backend.apiBaseUrl);
  const app = await launchApp(profile);
  try {
    await signIn(app, 'ana@example.com', 'velmora-demo');
    await waitFor(() => app.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
    assert.match(app.stdout, /\[Setup\] Web content sandbox on \(bubblewrap\)/);
    const appPid = await app.pid();
    const web = await descendants(appPid, 'WebKitWebProces');
    assert.ok(web.length > 0, 'the web process was found');
    const ns = (pid, kind) => readlinkSync(`/proc/${pid}/ns/${kind}`);
    // The signed-in session's store files (its token among them) are on disk now, and a file of
    // the user's beside them: the page sees none of them (WebKit only makes the folders on the
    // way to the media-keys folder it binds).
    const planted = join(profile.root, 'private.txt');
    writeFileSync(planted, 'not for the page');
    const files = [planted, ...readdirSync(appDataDir(profile)).filter((f) => f.endsWith('.json')).map((f) => join(appDataDir(profile), f))];
    assert.ok(files.length > 1, files.join(', '));
    for (const pid of web) {
      for (const kind of ['mnt', 'pid', 'net']) assert.notEqual(ns(pid, kind), ns(appPid, kind), `web process ${pid}: ${kind} namespace`);
      const seen = (path) => existsSync(`/proc/${pid}/root${path}`);
      assert.ok(seen('/usr/lib'), 'the system libraries are there');
      for (const path of files) assert.equal(seen(path), false, `web process ${pid} sees ${path}`);
    }
    // Confined, the page still does its work through the bridge.
    assert.equal((await app.invoke('get_overlay_data')).ok, true);
    // Our page process module is bound in and paces the allocator there, as in the app's process.
    assert.ok(web.some((pid) => readFileSync(`/proc/${pid}/maps`, 'utf8').includes('/lib/velmora-desktop/libvelmora-page-process.so')));
    assert.match(app.stderr, /\[Setup\] Page process: memory returned to the system every 1000 ms/);
    assert.match(app.stdout, /\[Setup\] App process: memory returned to the system every 1000 ms/);
  } finally {
    await app.quit();
  }
});

// Where no new namespace can be made (an unprivileged user on a system that forbids them): a
// user namespace whose limit is 0, with every capability dropped.
const withoutNamespaces = (command) => [
  '-U',
  '--map-root-user',
  'sh',
  '-c',
  'echo 0 > /proc/sys/user/max_user_namespaces && exec setpriv --bounding-set=-all --inh-caps=-all "$@"',
  'sh',
  command,
];

test('where the sandbox cannot start the app says why and stops, unless it is turned off explicitly', async () => {
  const profile = profileFor('hardening-no-sandbox', backend.apiBaseUrl);
  const start = (extra) => {
    const child = track(spawn('unshare', withoutNamespaces(appBinary), { env: { ...profileEnv(profile), ...extra }, stdio: ['ignore', 'pipe', 'pipe'] }));
    child.output = '';
    child.stdout.on('data', (d) => (child.output += d));
    child.stderr.on('data', (d) => (child.output += d));
    return child;
  };
  let app = start({});
  try {
    const exited = new Promise((r) => app.once('exit', (code) => r(code)));
    await waitFor(async () => (await execFileP('wmctrl', ['-l'])).stdout.includes('Velmora'), { what: 'the error box', timeout: 15000 });
    await screenshot('hardening-sandbox-unavailable');
    assert.match(app.output, /\[Setup\] Web content sandbox cannot start: Creating new namespace failed: Operation not permitted\. .*WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1/);
    assert.equal(await descendants(app.pid, 'WebKitWebProces').then((l) => l.length), 0, 'no page was started');
    await execFileP('wmctrl', ['-c', 'Velmora']);
    assert.equal(await exited, 1);
  } finally {
    await stopPlain(app);
  }

  app = start({ WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' });
  try {
    await waitFor(async () => (await windowFacts())?.mapped, { what: 'the window', timeout: 20000 });
    await waitFor(async () => (await descendants(app.pid, 'WebKitWebProces')).length > 0, { what: 'the web process', timeout: 15000 });
    assert.match(app.output, /\[Setup\] Web content sandbox OFF: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set/);
  } finally {
    await stopPlain(app);
  }
});

// Descendants of `root` named `name` (the app runs as a child of WebKitWebDriver).
async function descendants(root, name) {
  const { stdout } = await execFileP('ps', ['-e', '-o', 'pid=,ppid=,comm=']);
  const rows = stdout.trim().split('\n').map((l) => l.trim().split(/\s+/));
  const found = [];
  const walk = (pid) => {
    for (const [child, parent, comm] of rows) {
      if (parent !== String(pid)) continue;
      if (comm === name) found.push(Number(child));
      walk(child);
    }
  };
  walk(root);
  return found;
}

// WebDriver's session ends with the web process (and the automated window with it), so
// these runs start the app directly and watch the window (X11), the screen, the app's
// output and the backend instead.
function startPlain(profile) {
  const child = track(spawn(appBinary, [], { env: profileEnv(profile), stdio: ['ignore', 'pipe', 'pipe'] }));
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  return child;
}

async function stopPlain(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await exited;
}

async function killWebProcess(child) {
  const web = await descendants(child.pid, 'WebKitWebProces');
  assert.ok(web.length > 0, 'the web process was found');
  for (const pid of web) process.kill(pid, 'SIGKILL');
}

const runningEntries = async () =>
  (await backend.control('GET', '/tables/time_entries?user_id=1')).filter((e) => e.ended_at === null);

test('a killed web process comes back with the same timer, and a close request meanwhile still gets its answer', async () => {
  for (const e of await runningEntries()) await backend.control('POST', `/time-entries/${e.id}/stop`, {});
  const profile = profileFor('hardening-crash', backend.apiBaseUrl);
  const driven = await launchApp(profile);
  try {
    await signIn(driven, 'ana@example.com', 'velmora-demo');
    await waitFor(() => driven.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
  } finally {
    await driven.quit();
  }

  // No timer: the close request held while the page is gone reaches the reloaded page,
  // which lets the window close.
  let app = startPlain(profile);
  try {
    await waitFor(async () => (await windowFacts())?.mapped, { what: 'the window', timeout: 15000 });
    await sleep(4000); // the tracker is up and has installed its close guard
    await killWebProcess(app);
    await execFileP('wmctrl', ['-c', 'Velmora']);
    await waitFor(async () => (await windowFacts()) === null, { what: 'the window to close', timeout: 45000 }).catch((e) => {
      throw new Error(`${e.message}\n--- app output\n${app.output}`);
    });
    assert.match(app.output, /\[Shell\] Web process of window main crashed; reloading the page/);
  } finally {
    await stopPlain(app);
  }

  // A running timer: after the kill the page is back showing it, and the held close
  // request is refused by the page.
  const again = await launchApp(profile);
  try {
    await waitFor(() => again.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker screen', timeout: 15000 });
    await choose(again, 'tracker-client', 'Northwind');
    await choose(again, 'tracker-project', 'Route Optimiser');
    await clickButton(again, 'Start Timer');
    await waitForText(again, 'Stop Timer');
    // Ended like a crash: a normal exit marks a shutdown, which stops the timer at the next start.
    const pid = await again.pid();
    assert.ok(pid, 'the app process was found');
    process.kill(pid, 'SIGKILL');
  } finally {
    await again.quit();
  }
  const [entry] = await runningEntries();
  assert.ok(entry, 'a timer runs');
  app = startPlain(profile);
  try {
    await waitFor(async () => (await windowFacts())?.mapped, { what: 'the window', timeout: 15000 });
    await sleep(4000);
    await screenshot('hardening-timer-before-kill');
    const since = (await backend.control('GET', '/state')).last_request_id;
    await killWebProcess(app);
    await execFileP('wmctrl', ['-c', 'Velmora']);
    await sleep(5000);
    await screenshot('hardening-timer-after-kill');
    assert.match(app.output, /\[Shell\] Web process of window main crashed; reloading the page/);
    assert.ok((await windowFacts())?.mapped, 'the close was refused: the timer runs');
    assert.deepEqual((await runningEntries()).map((e) => e.id), [entry.id], 'the same timer, no new one');
    const posts = await backend.control('GET', `/requests?since=${since}&method=POST`);
    // The reloaded page may join its realtime channel again; nothing else is posted.
    const timerPosts = posts.map((r) => r.path).filter((path) => !path.endsWith('/broadcasting/auth'));
    assert.deepEqual(timerPosts, [], 'the reloaded page neither started nor stopped a timer');
  } finally {
    await stopPlain(app);
  }
});

test('a web process that dies at every load is reloaded three times, then the window says why', async () => {
  const profile = profileFor('hardening-loop', backend.apiBaseUrl);
  const app = startPlain(profile);
  const reloads = () => (app.output.match(/Web process of window main crashed; reloading the page/g) ?? []).length;
  try {
    await waitFor(async () => (await windowFacts())?.mapped, { what: 'the window', timeout: 15000 });
    const killed = new Set();
    const fresh = async () => (await descendants(app.pid, 'WebKitWebProces')).filter((pid) => !killed.has(pid));
    for (let round = 1; round <= 4; round++) {
      await waitFor(async () => (await fresh()).length > 0, { what: `a web process (round ${round})`, timeout: 15000 });
      await sleep(1000); // the page is loading in it
      for (const pid of await fresh()) {
        killed.add(pid);
        process.kill(pid, 'SIGKILL');
      }
      if (round <= 3) await waitFor(() => reloads() === round, { what: `reload ${round}`, timeout: 15000 });
    }
    await waitFor(() => /crashed again after 3 reloads within a minute; not reloading the page again/.test(app.output), {
      what: 'the loop to be stopped',
      timeout: 15000,
    });
    await sleep(2000);
    assert.equal(reloads(), 3, 'no fourth reload');
    assert.ok((await windowFacts())?.mapped, 'the window stays, saying why');
    await screenshot('hardening-reload-loop-stopped');
  } finally {
    await stopPlain(app);
  }
});
