// A private headless Wayland session (sway, mutter, GNOME Shell or KWin) for a scenario file, started
// through scripts/wayland-session.sh so native tests and scenarios share one recipe.
//   const session = await startWaylandSession('sway');
//   if (session.skipped) return t.skip(session.skipped);
//   ... spawn programs with { env: { ...process.env, ...session.env } } ...
//   await session.stop();
import { spawn, execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { repoRoot } from './app.mjs';
import { track, killTree } from './children.mjs';

const SCRIPT = join(repoRoot, 'scripts/wayland-session.sh');
const KEYS = ['WAYLAND_DISPLAY', 'DISPLAY', 'XAUTHORITY', 'SWAYSOCK', 'XDG_RUNTIME_DIR', 'XDG_CURRENT_DESKTOP',
  'XDG_SESSION_TYPE', 'VELMORA_TEST_COMPOSITOR'];

// Resolves with { kind, env, stop() } once the compositor answers, or { skipped: reason }
// when it cannot start on this machine (the script's exit code 77).
// `env`: the environment the compositor starts in (default this process's), e.g. with a
// session bus of the scenario's own.
export function startWaylandSession(kind, { timeout = 20000, env: startEnv = process.env } = {}) {
  const printer = `for k in ${KEYS.join(' ')}; do printf '%s=%s\\n' "$k" "$(printenv "$k")"; done; echo READY; exec sleep 100000`;
  const child = track(spawn('bash', [SCRIPT, kind, 'bash', '-c', printer], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: startEnv,
  }));
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => {
      killTree(child.pid);
      reject(new Error(`${kind} session did not start within ${timeout} ms: ${err}`));
    }, timeout);
    child.once('exit', (code) => {
      clearTimeout(timer);
      if (code === 77) resolvePromise({ kind, skipped: err.trim().split('\n').pop() });
      else reject(new Error(`${kind} session ended (${code}) before it was ready: ${err}`));
    });
    child.stdout.on('data', (d) => {
      out += d;
      if (!out.includes('READY\n')) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      const env = {};
      for (const line of out.split('\n')) {
        const at = line.indexOf('=');
        if (at > 0 && line.slice(at + 1)) env[line.slice(0, at)] = line.slice(at + 1);
      }
      // A variable the session does not set must not leak in from the X11 harness around it.
      // XAUTHORITY only where the session sets one (GNOME's XWayland wants its cookie).
      for (const key of KEYS) if (key !== 'XAUTHORITY') env[key] ??= '';
      // An absolute socket path: programs with an XDG_RUNTIME_DIR of their own (the app's
      // test profile) still reach this compositor.
      if (env.WAYLAND_DISPLAY && !env.WAYLAND_DISPLAY.startsWith('/')) env.WAYLAND_DISPLAY = join(env.XDG_RUNTIME_DIR, env.WAYLAND_DISPLAY);
      const { XDG_RUNTIME_DIR: _runtime, ...appEnv } = env;
      resolvePromise({
        kind,
        env,
        // For the app under test, which keeps its profile's runtime folder.
        appEnv,
        log: () => err,
        // Ends the compositor (and what it started) through the script's own clean-up.
        async stop() {
          if (child.exitCode !== null || child.signalCode !== null) return;
          const exited = new Promise((r) => child.once('exit', r));
          const sleeper = Number(execFileSync('bash', ['-c', `pgrep -P ${child.pid} sleep || true`]).toString().trim());
          if (sleeper) process.kill(sleeper, 'SIGTERM');
          else child.kill('SIGTERM');
          const late = setTimeout(() => killTree(child.pid), 8000);
          await exited;
          clearTimeout(late);
        },
      });
    });
  });
}

// A command run against the session (swaymsg, wtype, foot, …) with its environment.
export function inSession(session, command, args = [], options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', timeout: 10000, ...options, env: { ...process.env, ...session.env, ...(options.env ?? {}) } });
}
