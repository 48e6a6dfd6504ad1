// Long-lived helpers (the backend, the driver and the app it starts, buses) must not outlive
// the scenario file that started them: a file stopped by the runner's timeout would otherwise
// leave port 8000 taken and a stray window on the display for every file after it.
import { execFileSync } from 'node:child_process';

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
