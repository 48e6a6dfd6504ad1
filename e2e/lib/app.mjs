// Launches the real velmora-desktop under WebKitWebDriver and drives it from Node.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Builder } from 'selenium-webdriver';
import { describeOnTimeout, killTree, track } from './children.mjs';

const execFileP = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');
export const appBinary =
  process.env.VELMORA_APP_BINARY ?? join(repoRoot, 'build/ci/bin/velmora-desktop');
export const artifactsDir = join(repoRoot, 'e2e/artifacts');

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(predicate, { timeout = 10000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await predicate();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`Timed out waiting for ${what} (last: ${last})`);
}

// A throwaway user profile: XDG data, cache and runtime dirs of its own.
export function makeProfile(name = 'profile') {
  const root = mkdtempSync(join(tmpdir(), `velmora-e2e-${name}-`));
  const profile = {
    root,
    dataHome: join(root, 'data'),
    cacheHome: join(root, 'cache'),
    runtimeDir: join(root, 'run'),
    configHome: join(root, 'config'),
  };
  for (const d of [profile.dataHome, profile.cacheHome, profile.configHome]) mkdirSync(d, { recursive: true });
  mkdirSync(profile.runtimeDir, { recursive: true, mode: 0o700 });
  return profile;
}

// WebDriver's clicks and keys never reach the X server, so its idle time keeps growing through a
// run; past the app's idle threshold a timer started by a click would be paused at once. Each
// action of the "user" resets it, as real input would (no input event: counters stay as they are).
export async function userPresent() {
  await execFileP('xset', ['s', 'reset'], { timeout: 5000 }).catch(() => {});
}

export function appDataDir(profile) {
  return join(profile.dataHome, 'com.nordvane.velmora');
}

export function writeStoreFile(profile, name, object) {
  mkdirSync(appDataDir(profile), { recursive: true });
  writeFileSync(join(appDataDir(profile), name), JSON.stringify(object), { mode: 0o600 });
}

export function profileEnv(profile) {
  return {
    ...process.env,
    XDG_DATA_HOME: profile.dataHome,
    XDG_CACHE_HOME: profile.cacheHome,
    XDG_RUNTIME_DIR: profile.runtimeDir,
    XDG_CONFIG_HOME: profile.configHome,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    // There is no camera here: the web view offers its fake one (honoured only under automation).
    VELMORA_E2E_MOCK_CAMERA: '1',
  };
}

// One running app: its driver process, WebDriver session and captured output.
export class RunningApp {
  constructor(driverProcess, session, output) {
    this.driverProcess = driverProcess;
    this.session = session;
    this.output = output;
  }

  get stdout() {
    return this.output.stdout;
  }

  get stderr() {
    return this.output.stderr;
  }

  // Calls a native command through the page's bridge; resolves {ok, value} or {ok:false, error}.
  async invoke(name, args) {
    return answered(this.session.executeAsyncScript(
      `const [name, args, done] = arguments;
       window.velmora.invoke(name, args).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));`,
      name,
      args ?? {},
    ), `invoke ${name}`);
  }

  async eval(script, ...args) {
    return answered(this.session.executeScript(script, ...args), 'a script');
  }

  async waitForPage() {
    await waitFor(async () => (await this.session.executeScript('return !!(window.velmora && document.readyState === "complete")')), {
      what: 'the page and its bridge',
      // A first start on a fresh machine builds font and media caches.
      timeout: 45000,
    });
  }

  // The app's own process id (the driver starts it as its child).
  async pid() {
    const { stdout } = await execFileP('pgrep', ['-P', String(this.driverProcess.pid), '-x', 'velmora-desktop']).catch(() => ({ stdout: '' }));
    return Number(stdout.trim().split('\n')[0]) || null;
  }

  // Bounded: a session that does not end (the app stuck, a box left open by a failed
  // step) is ended by killing the driver and everything it started.
  async quit() {
    const appPid = await this.pid();
    let timer;
    const ended = await Promise.race([
      this.session.quit().then(
        () => true,
        () => true, // the app may already be gone
      ),
      new Promise((r) => (timer = setTimeout(() => r(false), 20000))),
    ]);
    clearTimeout(timer);
    if (!ended) killTree(this.driverProcess.pid);
    await stopProcess(this.driverProcess);
    // The app may still be ending (flushing its stores) when the driver is gone; a next launch
    // on the same profile meanwhile would only hand over to it and never open a session.
    if (appPid) await waitForExit(appPid, 15000);
  }
}

// A driver whose app no longer answers leaves a call waiting without end; a scenario should
// fail with a reason instead of running into the runner's time limit.
async function answered(call, what, ms = 60000) {
  let timer;
  try {
    return await Promise.race([
      call,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`WebDriver did not answer ${what} within ${ms / 1000} s`)), ms);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

// A zombie (ended, not yet reaped by whoever adopted it) counts as ended.
const alive = (pid) => {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

async function waitForExit(pid, ms) {
  const until = Date.now() + ms;
  while (alive(pid) && Date.now() < until) await sleep(100);
  try {
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  } catch {
    // Ended in between.
  }
}

async function stopProcess(child) {
  // A process ended by a signal has no exit code: waiting for its 'exit' would never end.
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// A session that is never created (the driver starts nothing and says nothing) has been seen
// on a freshly built machine; one more attempt with a new driver gets past it.
export async function launchApp(profile, options = {}) {
  try {
    return await launchOnce(profile, options);
  } catch (error) {
    if (!String(error?.message).startsWith('WebDriver did not answer the new session')) throw error;
    console.error(`[e2e] ${error.message.split('\n')[0]}; starting the driver again`);
    return launchOnce(profile, options);
  }
}

// `env`: additions, e.g. VELMORA_CONSOLE_TO_STDOUT=1 for the page's log lines in `stdout`.
async function launchOnce(profile, { args = [], binary = appBinary, env = {} } = {}) {
  await userPresent();
  const port = await freePort();
  const output = { stdout: '', stderr: '' };
  // The driver starts the app as its child, so the app inherits this environment and output.
  const driverProcess = track(
    spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...profileEnv(profile), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
  );
  driverProcess.stdout.on('data', (d) => (output.stdout += d));
  driverProcess.stderr.on('data', (d) => (output.stderr += d));
  describeOnTimeout(driverProcess, () => `app output:\n${output.stdout}${output.stderr}`);
  try {
    await waitFor(
      async () => {
        const res = await fetch(`http://127.0.0.1:${port}/status`);
        return res.ok;
      },
      { what: 'WebKitWebDriver', timeout: 10000 },
    );
    const session = new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'velmora',
        'webkitgtk:browserOptions': { binary, args },
      })
      .build();
    const created = session.getSession();
    // Given up on after the limit, it may still fail later: that is no longer anyone's error.
    // The driver object is a promise of its own (the same session), handled here too.
    created.catch(() => {});
    session.catch(() => {});
    await answered(created, 'the new session');
    const app = new RunningApp(driverProcess, session, output);
    await app.waitForPage();
    return app;
  } catch (error) {
    // Nobody gets a handle to quit: a driver left running would keep the scenario file
    // (and the app it started) alive until the runner's time limit.
    killTree(driverProcess.pid);
    await stopProcess(driverProcess);
    error.message += `\n--- app output\n${output.stdout}${output.stderr}`.slice(0, 4000);
    throw error;
  }
}

// Starts a second copy directly (not through the driver) and reports how it ended.
export async function startDirect(profile, args = []) {
  const started = Date.now();
  const child = spawn(appBinary, args, { env: profileEnv(profile), stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  const code = await new Promise((r) => child.once('exit', (c, s) => r(c ?? s)));
  clearTimeout(timer);
  return { code, elapsedMs: Date.now() - started, stderr };
}

// X11 facts about our top-level window, read the way a window manager sees them.
export async function windowFacts() {
  // xdotool exits non-zero when no window matches.
  // Bounded: a display that stops answering fails the wait that asked, instead of the file.
  const ids = await execFileP('xdotool', ['search', '--name', '^Velmora$'], { timeout: 10000 }).then(
    (r) => r.stdout,
    () => '',
  );
  const id = ids.trim().split('\n').filter(Boolean).pop();
  if (!id) return null;
  const { stdout: info } = await execFileP('xwininfo', ['-id', id], { timeout: 10000 });
  const { stdout: hints } = await execFileP('xprop', ['-id', id, 'WM_NORMAL_HINTS'], { timeout: 10000 });
  const num = (re, text) => Number((text.match(re) ?? [])[1]);
  const minMatch = hints.match(/minimum size: (\d+) by (\d+)/);
  const maxMatch = hints.match(/maximum size: (\d+) by (\d+)/);
  return {
    id,
    width: num(/Width: (\d+)/, info),
    height: num(/Height: (\d+)/, info),
    x: num(/Absolute upper-left X:\s+(-?\d+)/, info),
    y: num(/Absolute upper-left Y:\s+(-?\d+)/, info),
    mapped: /Map State: IsViewable/.test(info),
    min: minMatch ? [Number(minMatch[1]), Number(minMatch[2])] : null,
    max: maxMatch ? [Number(maxMatch[1]), Number(maxMatch[2])] : null,
  };
}

export async function screenshot(name) {
  mkdirSync(artifactsDir, { recursive: true });
  const file = join(artifactsDir, `${name}.png`);
  await execFileP('import', ['-window', 'root', file]);
  return file;
}
