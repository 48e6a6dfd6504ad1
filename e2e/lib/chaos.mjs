// Seeded chaos for the time-integrity scenario: a plan of user actions and backend faults made
// from a seed, a runner that plays it against the real app and the local backend while keeping
// a ledger of what the user did, and the check of the server's entries against that ledger.
//
//   const plan = makePlan(seed, 14);          // { seed, steps: [...] }, plain JSON
//   const ledger = await runPlan(plan, ctx);  // ctx: backend, launch(), kill(app), lock(on), press()
//   const problems = checkEntries(serverEntries, ledger);
//
// A plan is the whole case: printed as JSON when it fails, it replays the same run.

// Small, fast and good enough for choosing test steps (mulberry32).
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const PROJECTS = ['Route Optimiser', 'Fleet Dashboard', 'Driver App'];
const ENDPOINTS = ['/time-entries', '/time-entries/*/stop', '/time-entries/running', '/sync/time-entries/batch', '/time-entries/*'];
// Past the client's 10 s request limit.
const SLOW_MS = 12000;

// The weights say how often each step comes; faults never outlive the plan (see the runner).
const CHOICES = [
  [5, 'start'],
  [5, 'stop'],
  [2, 'switch'],
  [2, 'notes'],
  [3, 'wait'],
  [2, 'kill'],
  [1, 'lock'],
  [1, 'sleep'],
  [1, 'quit'],
  [2, 'down'],
  [2, 'error'],
  [1, 'slow'],
  [2, 'lost'],
  [1, 'heal'],
];

export function makePlan(seed, length) {
  const next = random(seed);
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  const pick = (list) => list[Math.floor(next() * list.length)];
  const total = CHOICES.reduce((sum, [w]) => sum + w, 0);
  const steps = [];
  for (let i = 0; i < length; i += 1) {
    let roll = next() * total;
    // Every plan opens with a start: a run with nothing tracked shows little.
    const [, kind] = i === 0 ? [0, 'start'] : (CHOICES.find(([w]) => (roll -= w) < 0) ?? CHOICES[0]);
    switch (kind) {
      case 'switch':
        steps.push({ do: 'switch', project: pick(PROJECTS) });
        break;
      case 'notes':
        steps.push({ do: 'notes', text: `note ${int(1, 999)}` });
        break;
      case 'wait':
        steps.push({ do: 'wait', ms: int(1, 8) * 1000 });
        break;
      case 'kill':
        steps.push({ do: 'kill', downMs: int(1, 4) * 1000 });
        break;
      case 'lock':
        steps.push({ do: 'lock', ms: int(2, 5) * 1000 });
        break;
      case 'sleep':
        // Short, so the budget goes to other steps; a sleep's length changes nothing the check sees.
        steps.push({ do: 'sleep', ms: int(5, 8) * 1000 });
        break;
      case 'quit':
        steps.push({ do: 'quit', downMs: int(1, 3) * 1000 });
        break;
      case 'down':
        steps.push({ fault: 'down', ms: int(3, 20) * 1000 });
        break;
      case 'error':
        steps.push({ fault: 'error', path: pick(ENDPOINTS), status: pick([500, 502, 503]), ms: int(3, 20) * 1000 });
        break;
      case 'slow':
        steps.push({ fault: 'slow', path: pick(ENDPOINTS), times: int(1, 2) });
        break;
      case 'lost':
        steps.push({ fault: 'lost', path: pick(ENDPOINTS.slice(0, 2)), times: 1 });
        break;
      case 'heal':
        steps.push({ fault: 'heal' });
        break;
      default:
        steps.push({ do: kind });
    }
  }
  return { seed, steps };
}

// What the user did: one interval per entry they meant, with the click times around it. An end
// may be one of several moments the rules allow (a sleep ends an entry at the sleep or at the
// last input before it).
export class Ledger {
  constructor() {
    this.intervals = [];
    this.open = null;
  }
  started(project, click) {
    this.open = { project, start: click, end: null };
    this.intervals.push(this.open);
  }
  ended(...clicks) {
    if (!this.open) return;
    this.open.end = clicks.filter(Boolean);
    this.open = null;
  }
  get running() {
    return this.open !== null;
  }
}

const TOLERANCE_MS = 2000;
const within = (iso, click) => {
  const t = Date.parse(iso);
  return t >= click.before - TOLERANCE_MS && t <= click.after + TOLERANCE_MS;
};

// The server's entries of the run against the ledger; an empty list when they agree.
export function checkEntries(entries, ledger, projectIds) {
  const problems = [];
  const sorted = [...entries].sort((a, b) => Date.parse(a.started_at) - Date.parse(b.started_at));
  for (const e of sorted) if (e.ended_at === null) problems.push(`entry ${e.id} is left running`);
  for (let i = 1; i < sorted.length; i += 1) {
    const prev = sorted[i - 1];
    if (prev.ended_at && Date.parse(prev.ended_at) > Date.parse(sorted[i].started_at)) {
      problems.push(`entries ${prev.id} and ${sorted[i].id} overlap`);
    }
  }
  const unmatched = [...sorted];
  for (const want of ledger.intervals) {
    const index = unmatched.findIndex((e) => within(e.started_at, want.start));
    if (index < 0) {
      problems.push(`lost: the entry started at ${new Date(want.start.before).toISOString()} (${want.project}) is not on the server`);
      continue;
    }
    const [got] = unmatched.splice(index, 1);
    if (projectIds && got.project_id !== projectIds[want.project]) {
      problems.push(`entry ${got.id} has project ${got.project_id}, the user chose ${want.project}`);
    }
    if (want.end?.length && got.ended_at && !want.end.some((click) => within(got.ended_at, click))) {
      const moments = want.end.map((click) => new Date(click.before).toISOString()).join(' or ');
      problems.push(`entry ${got.id} ends at ${got.ended_at}, the user's stop was at ${moments}`);
    }
  }
  for (const extra of unmatched) {
    problems.push(`entry ${extra.id} (${extra.started_at} – ${extra.ended_at}) matches nothing the user did (duplicate or stray)`);
  }
  return problems;
}
