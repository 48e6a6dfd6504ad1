// Seeded chaos: random user actions (start, stop, switch project, notes, kill -9 and restart,
// lock and unlock, a system sleep, Quit from the tray and start again) interleaved with backend
// faults (down, errors on one endpoint, answers slower than the client waits, answers lost after
// the server acted), against a ledger of what the user did. At the end the network is back, a
// sync has run, and the server's entries must match the ledger: nothing lost or duplicated, no
// overlap, nothing left running, every start and end within 2 s of the click (of the last input
// for a lock; of the sleep or the last input before it for a sleep; of Quit for a quit).
//
// Every run replays the plans in e2e/chaos-plans.json (each one failed once), then tries fresh
// seeds while the file's time lasts: CHAOS_BUDGET_S (default 240) bounds the whole file, and at
// least one fresh seed runs. CHAOS_STEPS (default 8) sets the fresh plans' length, CHAOS_SEED
// starts at a given seed (a new one each run otherwise), and CHAOS_PLAN='{"seed":…,"steps":[…]}'
// replays one printed plan alone. A failing plan's app log lands in e2e/artifacts/chaos-<seed>.log
// (every plan's with CHAOS_LOGS=1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { artifactsDir, launchApp, repoRoot, sleep, userPresent, waitFor } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';
import { Ledger, PROJECTS, checkEntries, makePlan } from '../lib/chaos.mjs';
import { findTrayItem, sessionBus, startTrayWatcher } from '../lib/desktopBus.mjs';
import { startFakeLogind } from '../lib/fakeLogind.mjs';
import { sleepSystem } from '../lib/systemSleep.mjs';
import { choose, clickButton, profileFor, signIn } from '../lib/ui.mjs';

const execFileP = promisify(execFile);
const ANA = 1;
const PLANS_FILE = join(repoRoot, 'e2e/chaos-plans.json');
const fakeServices = join(repoRoot, 'build/ci/bin/velmora-fake-session-services');
const budgetMs = Number(process.env.CHAOS_BUDGET_S ?? 240) * 1000;
const stepsPerPlan = Number(process.env.CHAOS_STEPS ?? 8);
const fileStarted = Date.now();
// One plan: its steps, restarts and the final sync on a loaded machine.
const PLAN_LIMIT_MS = 420000;

let backend;
let fake;
// The tray host the user quits through.
let desktop;
let tray;

before(async () => {
  backend = await startBackend({ port: 8000 });
  if (existsSync(fakeServices)) fake = await startFakeLogind();
  desktop = sessionBus();
  tray = await startTrayWatcher(desktop).catch((error) => {
    console.error(`[chaos] no tray host, the quit steps are skipped: ${error.message}`);
    return null;
  });
});

after(async () => {
  await tray?.stop();
  desktop?.disconnect();
  await fake?.stop();
  await backend?.stop();
});

const say = (what) => console.error(`[chaos] ${new Date().toISOString()} ${what}`);
const allEntries = () => backend.control('GET', `/tables/time_entries?user_id=${ANA}`);
const running = (app) => app.eval(`return document.querySelector('.timer-panel')?.dataset.running === 'true'`);

async function projectIds() {
  const rows = await backend.control('GET', '/tables/projects');
  return Object.fromEntries(PROJECTS.map((name) => [name, rows.find((p) => p.name === name)?.id]));
}

// The project the restarted app shows, once its list has loaded ("Loading projects..." is no
// choice); the one before when it shows none of them.
async function shownProject(app, previous) {
  const read = async () => {
    const text = await app.eval(`const b = document.getElementById('tracker-project'); return b && b.getAttribute('aria-busy') !== 'true' ? b.textContent : null`);
    if (text === null || text.startsWith('Loading')) return null;
    return PROJECTS.find((p) => text.startsWith(p)) ?? previous;
  };
  return waitFor(read, { what: 'the project list', timeout: 30000 }).catch(() => previous);
}

async function settleBackend() {
  await backend.control('DELETE', '/faults');
  await backend.control('POST', '/api/up');
}

// The page's log lines of every run of the app in a plan, kept for a failing plan.
const CONSOLE = { env: { VELMORA_CONSOLE_TO_STDOUT: '1' } };

async function killApp(app) {
  const pid = await app.pid();
  if (pid) process.kill(pid, 'SIGKILL');
  await app.quit();
}

// One plan against a fresh profile; resolves to the problems found (none when it held).
async function play(plan) {
  await settleBackend();
  for (const e of (await allEntries()).filter((x) => x.ended_at === null)) {
    await backend.control('POST', `/time-entries/${e.id}/stop`, {});
  }
  const known = new Set((await allEntries()).map((e) => e.id));
  const profile = profileFor(`chaos-${plan.seed}`, backend.apiBaseUrl);
  const ledger = new Ledger();
  const problems = [];
  let lastInput = null;
  let project = PROJECTS[0];
  const act = async (what) => {
    const before = Date.now();
    await what();
    lastInput = { before, after: Date.now() };
    return lastInput;
  };
  const onTracker = (a) => waitFor(() => a.eval(`return !!document.querySelector('.tracker')`), { what: 'the tracker', timeout: 40000 });
  // Faults end when their time is up, on their own timers; all end with the plan.
  const timers = new Set();
  const later = (ms, fn) => {
    const t = setTimeout(() => {
      timers.delete(t);
      void fn().catch(() => undefined);
    }, ms);
    timers.add(t);
  };

  const outputs = [];
  const logOf = (a) => `${a.stdout}${a.stderr}`;
  let app = await launchApp(profile, CONSOLE);
  try {
    await signIn(app, 'ana@example.com', 'velmora-demo');
    await onTracker(app);
    await choose(app, 'tracker-client', 'Northwind');
    await choose(app, 'tracker-project', project);
    for (const [index, step] of plan.steps.entries()) {
      say(`seed ${plan.seed} step ${index + 1}/${plan.steps.length} ${JSON.stringify(step)}`);
      if (step.fault === 'down') {
        await backend.control('POST', '/api/down');
        later(step.ms, () => backend.control('POST', '/api/up'));
      } else if (step.fault === 'error') {
        const fault = await backend.control('POST', '/faults', { path: step.path, status: step.status, body: { message: 'Server Error' } });
        later(step.ms, () => backend.control('DELETE', `/faults/${fault.id}`));
      } else if (step.fault === 'slow') {
        await backend.control('POST', '/faults', { path: step.path, delay_ms: 12000, times: step.times });
      } else if (step.fault === 'lost') {
        await backend.control('POST', '/faults', { path: step.path, method: 'POST', drop_answer: true, times: step.times });
      } else if (step.fault === 'heal') {
        await settleBackend();
      } else if (step.do === 'start' && !(await running(app))) {
        const click = await act(() => clickButton(app, 'Start Timer'));
        const started = await waitFor(() => running(app), { what: 'the timer', timeout: 30000 }).catch(() => false);
        if (started) ledger.started(project, click);
        // A refused start shows its reason and leaves nothing running.
      } else if (step.do === 'stop' && (await running(app))) {
        const click = await act(() => clickButton(app, 'Stop Timer'));
        const stopped = await waitFor(async () => !(await running(app)), { what: 'the stop', timeout: 30000 }).catch(() => false);
        if (stopped) ledger.ended(click);
        else problems.push(`step ${index + 1}: the timer still runs 30 s after Stop`);
      } else if (step.do === 'switch' && !(await running(app))) {
        await act(() => choose(app, 'tracker-project', step.project));
        project = step.project;
      } else if (step.do === 'notes') {
        await act(async () => {
          await userPresent();
          const field = await app.session.findElement(By.id('tracker-notes'));
          await field.sendKeys(` ${step.text}`);
        });
      } else if (step.do === 'wait') {
        await sleep(step.ms);
      } else if (step.do === 'kill') {
        const was = ledger.running;
        await killApp(app);
        outputs.push(logOf(app));
        await sleep(step.downMs);
        app = await launchApp(profile, CONSOLE);
        await onTracker(app);
        lastInput = { before: Date.now(), after: Date.now() };
        if (was) {
          const back = await waitFor(() => running(app), { what: 'the restored timer', timeout: 40000 }).catch(() => false);
          if (!back) {
            problems.push(`step ${index + 1}: the running timer was not restored after kill -9`);
            ledger.ended(lastInput);
          }
        } else {
          await sleep(1500);
          if (await running(app)) problems.push(`step ${index + 1}: a timer came back after kill -9 though none ran`);
        }
        project = await shownProject(app, project);
      } else if (step.do === 'sleep' && fake) {
        const was = ledger.running;
        const input = lastInput;
        const slept = await sleepSystem(app, fake, step.ms);
        if (was) {
          const paused = await waitFor(async () => !(await running(app)), { what: 'the pause', timeout: 15000 }).catch(() => false);
          // Ended at the sleep, or at the last input before it when that stop reached the server.
          if (paused) ledger.ended(slept, input);
          else problems.push(`step ${index + 1}: the sleep did not pause the timer`);
        }
        await sleep(700);
        const back = await act(() => execFileP('xdotool', ['key', 'shift']));
        if (was && !ledger.running) {
          // The idle service's return resumes it when it can (its poll sees input under 3 s old,
          // so the user goes on typing); what it shows is what the user has.
          const resumed = await waitFor(
            async () => (await running(app)) || void (await execFileP('xdotool', ['key', 'shift'])),
            { what: 'the resume', timeout: 15000, interval: 1000 },
          ).catch(() => false);
          if (resumed) ledger.started(project, { before: back.before, after: Date.now() });
        }
      } else if (step.do === 'quit' && tray) {
        const was = ledger.running;
        const pid = await app.pid();
        const item = await findTrayItem(desktop, 15000);
        const click = await act(() => item.menu.click('Quit'));
        const gone = await waitFor(() => !existsSync(`/proc/${pid}`), { what: 'the app to end', timeout: 15000 }).catch(() => false);
        if (!gone) problems.push(`step ${index + 1}: the app still runs 15 s after Quit`);
        await app.quit();
        outputs.push(logOf(app));
        // The marker written at Quit stops the entry at the next start.
        if (was) ledger.ended(click);
        await sleep(step.downMs);
        app = await launchApp(profile, CONSOLE);
        await onTracker(app);
        lastInput = { before: Date.now(), after: Date.now() };
        await sleep(1500);
        if (await running(app)) problems.push(`step ${index + 1}: a timer runs after Quit and a new start`);
        project = await shownProject(app, project);
      } else if (step.do === 'lock' && fake) {
        const was = ledger.running;
        const input = lastInput;
        fake.send('lock');
        if (was) {
          const paused = await waitFor(async () => !(await running(app)), { what: 'the pause', timeout: 15000 }).catch(() => false);
          if (paused) ledger.ended(input ?? { before: Date.now(), after: Date.now() });
          else problems.push(`step ${index + 1}: lock did not pause the timer`);
        }
        await sleep(step.ms);
        fake.send('unlock');
        await sleep(700);
        const back = await act(() => execFileP('xdotool', ['key', 'shift']));
        if (was && !ledger.running) {
          // The app resumes on the user's return when it can; what it shows is what the user has.
          const resumed = await waitFor(() => running(app), { what: 'the resume', timeout: 15000 }).catch(() => false);
          if (resumed) ledger.started(project, back);
        }
      }
    }

    say(`seed ${plan.seed}: network back, final sync`);
    for (const t of timers) clearTimeout(t);
    timers.clear();
    await settleBackend();
    if (await running(app)) {
      const click = await act(() => clickButton(app, 'Stop Timer'));
      await waitFor(async () => !(await running(app)), { what: 'the final stop', timeout: 30000 }).catch(() => undefined);
      ledger.ended(click);
    } else if (ledger.running) {
      problems.push('the ledger has a running timer the app no longer shows');
      ledger.ended(lastInput);
    }
    // What is pending goes out: the app's own sync, then the indicator's buttons while anything is left.
    const ours = async () => (await allEntries()).filter((e) => !known.has(e.id));
    await waitFor(
      async () => {
        const text = await app.eval('return document.body.innerText');
        // Failed stops wait a growing delay between attempts; "Retry failed" sends them now.
        if (text.includes('Retry failed')) await clickButton(app, 'Retry failed').catch(() => undefined);
        else if (text.includes('Sync Now')) await clickButton(app, 'Sync Now').catch(() => undefined);
        const list = await ours();
        return !/Sync pending|Syncing|Sync error/.test(text) && list.every((e) => e.ended_at) && list.length >= ledger.intervals.length;
      },
      { what: 'everything synced', timeout: 90000, interval: 3000 },
    ).catch(() => problems.push('the app did not finish syncing within 90 s'));
    await sleep(3000);
    problems.push(...checkEntries(await ours(), ledger, await projectIds()));
  } catch (error) {
    problems.push(`the run broke: ${String(error?.message ?? error).split('\n')[0]}`);
  } finally {
    for (const t of timers) clearTimeout(t);
    await app.quit().catch(() => undefined);
    outputs.push(logOf(app));
    await settleBackend();
  }
  if (problems.length > 0 || process.env.CHAOS_LOGS === '1') {
    mkdirSync(artifactsDir, { recursive: true });
    writeFileSync(join(artifactsDir, `chaos-${plan.seed}.log`), outputs.join('\n=== restart ===\n'));
  }
  return problems;
}

function keptPlans() {
  try {
    return JSON.parse(readFileSync(PLANS_FILE, 'utf8'));
  } catch {
    return [];
  }
}

async function verdict(plan, label) {
  const problems = await play(plan);
  if (problems.length > 0) {
    console.error(`[chaos] ${label} failed; replay with CHAOS_PLAN='${JSON.stringify(plan)}'\n  ${problems.join('\n  ')}`);
  }
  return problems;
}

if (process.env.CHAOS_PLAN) {
  test('chaos: the given plan', { timeout: PLAN_LIMIT_MS }, async () => {
    const problems = await verdict(JSON.parse(process.env.CHAOS_PLAN), 'the given plan');
    assert.deepEqual(problems, []);
  });
} else {
  for (const plan of keptPlans()) {
    test(`chaos: kept plan of seed ${plan.seed} (${plan.why ?? 'failed once'})`, { timeout: PLAN_LIMIT_MS }, async () => {
      const problems = await verdict({ seed: plan.seed, steps: plan.steps }, `kept plan ${plan.seed}`);
      assert.deepEqual(problems, []);
    });
  }

  test('chaos: fresh seeds within the time budget', { timeout: budgetMs + PLAN_LIMIT_MS }, async () => {
    let seed = Number(process.env.CHAOS_SEED ?? (Date.now() % 1_000_000));
    const failed = [];
    let runs = 0;
    let steps = 0;
    let longest = 0;
    // Another seed starts only when a run as long as the longest so far still fits what is
    // left of the file's budget (the kept plans ran first).
    do {
      const plan = makePlan(seed, stepsPerPlan);
      const began = Date.now();
      const problems = await verdict(plan, `seed ${seed}`);
      longest = Math.max(longest, Date.now() - began);
      runs += 1;
      steps += plan.steps.length;
      if (problems.length > 0) failed.push({ plan, problems });
      seed += 1;
    } while (Date.now() - fileStarted + longest < budgetMs);
    say(`${runs} seeds, ${steps} steps, ${failed.length} failed`);
    assert.deepEqual(
      failed.map((f) => ({ plan: f.plan, problems: f.problems })),
      [],
      'add each failing plan to e2e/chaos-plans.json once its fault is mended',
    );
  });
}
