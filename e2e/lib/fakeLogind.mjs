// A fake logind on a private system bus, for scenarios that lock, unlock or end the session.
//
//   const logind = await startFakeLogind();   // also sets DBUS_SYSTEM_BUS_ADDRESS and XDG_SESSION_ID,
//   logind.send('lock');                      // so apps launched afterwards watch this bus
//   await logind.stop();
//
// Commands are those of velmora-fake-session-services (lock, unlock, hint-locked, …).
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { repoRoot, waitFor } from './app.mjs';
import { track } from './children.mjs';

const fakeServices = join(repoRoot, 'build/ci/bin/velmora-fake-session-services');

// A private bus (session configuration) for whatever a scenario needs to keep to itself.
export function startPrivateBus() {
  const daemon = track(spawn('dbus-daemon', ['--session', '--nofork', '--print-address'], { stdio: ['ignore', 'pipe', 'ignore'] }));
  return new Promise((resolve, reject) => {
    let text = '';
    daemon.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ address: text.trim(), stop: () => daemon.kill('SIGTERM') });
    });
    daemon.once('error', reject);
  });
}

export async function startFakeLogind({ sessionId = 'c7' } = {}) {
  const bus = await startPrivateBus();
  const child = track(spawn(fakeServices, ['--system', bus.address], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const fake = {
    out: '',
    send: (command) => child.stdin.write(`${command}\n`),
    async stop() {
      child.kill('SIGTERM');
      bus.stop();
    },
  };
  child.stdout.on('data', (d) => (fake.out += d));
  await waitFor(() => fake.out.includes('ready'), { what: 'the fake logind' });
  process.env.DBUS_SYSTEM_BUS_ADDRESS = bus.address;
  process.env.XDG_SESSION_ID = sessionId;
  return fake;
}
