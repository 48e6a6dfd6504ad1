// Long-lived helpers (the backend, the driver and the app it starts, buses) must not outlive
// the scenario file that started them: a file stopped by the runner's timeout would otherwise
// leave port 8000 taken and a stray window on the display for every file after it.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

const live = new Set();

export function track(child) {
  live.add(child);
  child.once('exit', () => live.delete(child));
  return child;
}

// Every process below `pid` (children first), read from one `ps` listing.
export function descendantsOf(pid) {
  let rows;
  try {
    rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid='], { encoding: 'utf8' })
      .trim()
      .split('\n')
      .map((line) => line.trim().split(/\s+/).map(Number));
  } catch {
    return [];
  }
  const found = [];
  const walk = (parent) => {
    for (const [child, ppid] of rows) {
      if (ppid !== parent) continue;
      walk(child);
      found.push(child);
    }
  };
  walk(pid);
  return found;
}

export function killTree(pid) {
  for (const p of [...descendantsOf(pid), pid]) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      /* already gone */
    }
  }
}

const descriptions = new Map();

// What a stuck file prints about a live helper before it ends everything.
export function describeOnTimeout(child, describe) {
  descriptions.set(child, describe);
  child.once('exit', () => descriptions.delete(child));
}

// The runner's per-file limit (e2e/run.sh) does not always end the file's process; a file
// that is still running shortly before it ends itself, its helpers with it, and says what
// was still running.
const FILE_LIMIT_MS = Number(process.env.VELMORA_E2E_FILE_LIMIT_MS ?? 285000);
// Only scenario files run by the test runner; benchmarks and probes run as long as they need.
if (process.env.NODE_TEST_CONTEXT) setTimeout(() => {
  console.error(`[e2e] scenario file still running after ${FILE_LIMIT_MS / 1000} s; ending it`);
  for (const [child, describe] of descriptions) {
    if (child.exitCode === null && child.signalCode === null) console.error(describe().slice(-6000));
  }
  killAll();
  process.exit(1);
}, FILE_LIMIT_MS).unref();

function killAll() {
  for (const child of live) if (child.exitCode === null && child.signalCode === null) killTree(child.pid);
  live.clear();
}

process.once('exit', killAll);
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(signal, () => {
    killAll();
    process.exit(128 + 15);
  });
}

// What an earlier scenario file of this run may have left behind when the runner stopped it
// (an app re-parented after its driver died is no longer anybody's child): an app signed in
// against the next file's backend, or a backend holding its port, would spoil every file
// after it. Files run one at a time, so at a file's start nothing of this run's display
// belongs to anybody.
const LEFTOVER = [/\/velmora-desktop$/, /WebKitWebDriver$/, /velmora-fake-session-services$/];

function sweepLeftovers() {
  const display = process.env.DISPLAY;
  if (!display) return;
  let pids;
  try {
    pids = readdirSync('/proc').filter((name) => /^\d+$/.test(name));
  } catch {
    return;
  }
  for (const pid of pids) {
    if (Number(pid) === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (!env.includes(`DISPLAY=${display}`)) continue;
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const leftover = LEFTOVER.some((re) => re.test(argv[0])) || argv.some((arg) => arg.endsWith('dev-backend/src/main.ts'));
      if (leftover) killTree(Number(pid));
    } catch {
      /* gone, or not ours to read */
    }
  }
}

sweepLeftovers();
