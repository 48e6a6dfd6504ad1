// Native message and confirm boxes: the dialog facilities and the page's own alert() and
// confirm(), answered with the keyboard as a person would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { artifactsDir, launchApp, makeProfile, sleep, waitFor, windowFacts } from '../lib/app.mjs';

const execFileP = promisify(execFile);

async function windowsNamed(name) {
  const { stdout } = await execFileP('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]).catch(() => ({ stdout: '' }));
  return stdout.trim().split('\n').filter(Boolean);
}

// Waits for a box titled `title` (other than `except`), shoots it, and answers with `key`.
async function answerBox(title, key, { except = null, shot = null } = {}) {
  const id = await waitFor(async () => (await windowsNamed(title)).find((w) => w !== except), {
    what: `a box titled "${title}"`,
  });
  // --sync waits without end for a window the window manager does not activate; a box
  // that is shown has the focus anyway.
  await execFileP('xdotool', ['windowactivate', '--sync', id], { timeout: 5000 }).catch(() => undefined);
  await sleep(200);
  if (shot) {
    mkdirSync(artifactsDir, { recursive: true });
    await execFileP('import', ['-window', id, join(artifactsDir, `${shot}.png`)]);
  }
  await execFileP('xdotool', ['key', key], { timeout: 5000 });
  await waitFor(async () => !(await windowsNamed(title)).includes(id), { what: 'the box to close' });
}

test('dialog facilities and the page\'s alert and confirm use native boxes', async () => {
  const app = await launchApp(makeProfile('dialogs'));
  try {
    const main = (await waitFor(windowFacts, { what: 'the main window' })).id;

    let answer = app.invoke('dialog:confirm', { title: 'Discard this entry?', message: 'The time will not be kept.' });
    await answerBox('Discard this entry\\?', 'Return', { shot: 'dialog-confirm' });
    assert.deepEqual(await answer, { ok: true, value: true });

    answer = app.invoke('dialog:confirm', { title: 'Discard this entry?', message: 'Again?' });
    await answerBox('Discard this entry\\?', 'Escape');
    assert.deepEqual(await answer, { ok: true, value: false });

    answer = app.invoke('dialog:message', { title: 'Update failed', message: 'The download was interrupted.', kind: 'error' });
    await answerBox('Update failed', 'Return', { shot: 'dialog-message-error' });
    assert.deepEqual(await answer, { ok: true, value: null });

    assert.deepEqual(await app.invoke('dialog:message', { title: 't', message: 'm', kind: 'loud' }), {
      ok: false,
      error: 'Invalid arguments for command dialog:message: key "kind" must be one of "info", "warning", "error"',
    });

    // The page's own boxes: the script goes on with the answer once the box is closed.
    await app.eval(`setTimeout(() => { window.__confirmed = confirm('Stop the timer?'); }, 0)`);
    await answerBox('Velmora', 'Escape', { except: main, shot: 'dialog-page-confirm' });
    await waitFor(() => app.eval('return window.__confirmed === false'), { what: 'confirm() to return false' });

    await app.eval(`setTimeout(() => { alert('Saved'); window.__alerted = true; }, 0)`);
    await answerBox('Velmora', 'Return', { except: main });
    await waitFor(() => app.eval('return window.__alerted === true'), { what: 'alert() to return' });
  } finally {
    await app.quit();
  }
});
