// Starts the local reference backend (dev-backend/) for an end-to-end scenario.
//
//   const backend = await startBackend({ port: 8000 });
//   backend.apiBaseUrl   // "http://127.0.0.1:8000/api/v1" — write it into tracker-api-config.json
//   backend.controlUrl   // "http://127.0.0.1:<free port>/control"
//   await backend.control('POST', '/api/down');          // control API, answers its `data`
//   await backend.control('GET', '/requests?path=/auth/*');
//   backend.output       // { stdout, stderr } so far
//   await backend.stop();
//
// Options: port (default 0 = a free one; note the app's HTTP allow-list admits plain http only
// on 127.0.0.1:8000 / localhost:8000, so scenarios that drive the app use 8000), db (default
// ":memory:"), seed (default true), log (default false: --log prints every request), update
// (default { version: '1.0.0' }: offers nothing newer than the app, so no update card covers a
// scenario; { version, artifact, keyDir } offers a signed update).
// The control API is always on, on a free port, and answers only with a per-run token
// (sent by `control`). Resolves once the ready line is printed;
// rejects with the backend's output when it exits first or takes longer than 20 s.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { freePort, repoRoot } from './app.mjs';
import { track } from './children.mjs';

const backendDir = join(repoRoot, 'dev-backend');
const READY = /\[dev-backend\] listening on (\S+)/;
const CONTROL = /\[dev-backend\] control (\S+)/;

export async function startBackend({ port = 0, db = ':memory:', seed = true, log = false, update = { version: '1.0.0' } } = {}) {
  const controlPort = await freePort();
  const args = [join(backendDir, 'src/main.ts'), '--port', String(port), '--db', db, '--control', '--control-port', String(controlPort)];
  if (seed) args.push('--seed');
  if (log) args.push('--log');
  if (update.version) args.push('--update-version', update.version);
  if (update.artifact) args.push('--update-artifact', update.artifact);
  if (update.keyDir) args.push('--update-key-dir', update.keyDir);
  // The control API answers only requests carrying this token.
  const controlToken = randomBytes(24).toString('hex');
  // One process (no tsx launcher in between), so killing it frees the port.
  const child = track(
    spawn(process.execPath, ['--import', 'tsx', ...args], {
      cwd: backendDir,
      env: { ...process.env, VELMORA_CONTROL_TOKEN: controlToken },
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
  );
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (output.stdout += d));
  child.stderr.on('data', (d) => (output.stderr += d));

  const apiBaseUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail('did not print its ready line within 60 s'), 60000);
    function fail(why) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`dev-backend ${why}\n--- stdout\n${output.stdout}--- stderr\n${output.stderr}`));
    }
    child.once('exit', (code, signal) => fail(`exited early (${code ?? signal})`));
    child.stdout.on('data', () => {
      const match = output.stdout.match(READY);
      if (match) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolve(match[1]);
      }
    });
  });
  const controlUrl = output.stdout.match(CONTROL)?.[1] ?? `http://127.0.0.1:${controlPort}/control`;

  async function control(method, path, body) {
    const res = await fetch(`${controlUrl}${path}`, {
      method,
      headers: {
        'X-Control-Token': controlToken,
        ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`control ${method} ${path}: HTTP ${res.status} ${text}`);
    return text ? JSON.parse(text).data : null;
  }

  async function stop() {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  }

  return { apiBaseUrl, controlUrl, output, control, stop, process: child };
}
