// A system sleep as the app meets it: logind announces it (PrepareForSleep true), waits for the
// app's sleep delay lock, then every process of the app stands still for the sleep's length (the
// display and the backend go on, as a real wake finds them), and logind announces the wake.
//
//   const slept = await sleepSystem(app, logind, 6000);   // logind: startFakeLogind()'s fake
//   slept.before … slept.after                            // around the moment of the sleep
import { sleep, waitFor } from './app.mjs';
import { descendantsOf } from './children.mjs';

// logind waits for delay locks at most InhibitDelayMaxSec (5 s by default), then sleeps anyway.
const INHIBIT_DELAY_MAX_MS = 5000;

const lastCount = (out, label) => {
  const all = [...out.matchAll(new RegExp(`^${label} (\\d+)$`, 'gm'))];
  return all.length > 0 ? Number(all.at(-1)[1]) : 0;
};

function signal(pids, name) {
  for (const pid of pids) {
    try {
      process.kill(pid, name);
    } catch {
      // Gone meanwhile.
    }
  }
}

export async function sleepSystem(app, logind, ms) {
  const pid = await app.pid();
  const released = lastCount(logind.out, 'sleep-lock-released');
  const before = Date.now();
  logind.send('sleep');
  await waitFor(() => lastCount(logind.out, 'sleep-lock-released') > released, {
    what: "the app's sleep delay lock",
    timeout: INHIBIT_DELAY_MAX_MS,
    interval: 20,
  }).catch(() => undefined);
  const after = Date.now();
  // The app and its web and network processes: a sleeping machine runs none of them.
  const frozen = pid ? [pid, ...descendantsOf(pid)] : [];
  signal(frozen, 'SIGSTOP');
  try {
    await sleep(ms);
  } finally {
    signal([...frozen].reverse(), 'SIGCONT');
    logind.send('wake');
  }
  return { before, after, wokeAt: Date.now() };
}
