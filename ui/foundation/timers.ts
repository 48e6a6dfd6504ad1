// Clock and timers behind one seam, so tests can drive time without waiting.
// The system scheduler looks the globals up on every call: fake timers installed
// after import still take effect.

export type TimerHandle = ReturnType<typeof globalThis.setTimeout>;

// A periodic callback may return a promise: until it settles, its next beats are skipped, so a
// slow answer never has a second call of the same check stacked behind it.
export type IntervalCallback = () => unknown;

export interface IntervalOptions {
  // The callback only feeds the screen: it pauses while the page is hidden and runs at once when
  // the page is shown again.
  screenOnly?: boolean;
  // The first call comes exactly one period after the call, on its own phase, instead of at the
  // next shared beat of its period (a schedule that promises "one interval after start").
  fromJoin?: boolean;
}

export interface Scheduler {
  now(): number;
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(callback: IntervalCallback, ms: number, options?: IntervalOptions): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

// The one-second display tick that every whole-second period rides on, so the page wakes at most
// once a second and does all of that second's periodic work in that one wake-up.
export const HEARTBEAT_MS = 1000;

export interface TimerBase {
  now(): number;
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
}

export interface VisibilitySource {
  isHidden(): boolean;
  // Calls `listener` whenever the page may have been hidden or shown.
  onChange(listener: () => void): () => void;
}

export interface Heartbeat {
  join(callback: IntervalCallback, periodMs: number, options?: IntervalOptions): number;
  leave(id: number): void;
  readonly size: number;
}

interface Member {
  callback: IntervalCallback;
  every: number; // in beats
  next: number; // the beat it is due at
  busy: boolean;
  screenOnly: boolean;
  missedWhileHidden: boolean;
}

export function rides(periodMs: number): boolean {
  return Number.isInteger(periodMs) && periodMs >= HEARTBEAT_MS && periodMs % HEARTBEAT_MS === 0;
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return typeof value === 'object' && value !== null && typeof (value as { then?: unknown }).then === 'function';
}

// Beats sit on a grid from the first member's arrival, each member on the multiples of its period;
// a late beat never moves the grid, and a
// beat that could not run in time (a suspended machine) is skipped, not made up in a burst. The
// timer is armed only for the next beat something is due at, so a hidden page whose only members
// feed the screen does not wake at all.
export function createHeartbeat(base: TimerBase, visibility: VisibilitySource | null = null): Heartbeat {
  const members = new Map<number, Member>();
  let nextId = 1;
  let origin = 0;
  let lastBeat = 0;
  let armed: { handle: TimerHandle; clear: (handle: TimerHandle) => void; at: number } | null = null;
  let unwatch: (() => void) | null = null;
  let hidden = false;

  const beatAt = (now: number) => (now - origin) / HEARTBEAT_MS;

  function disarm(): void {
    if (armed) armed.clear(armed.handle);
    armed = null;
  }

  function eligible(member: Member): boolean {
    return !(member.screenOnly && hidden);
  }

  function arm(): void {
    disarm();
    let due = Infinity;
    for (const member of members.values()) if (eligible(member)) due = Math.min(due, member.next);
    if (due === Infinity) return;
    const at = origin + due * HEARTBEAT_MS;
    const handle = base.setTimeout(fire, Math.max(0, at - base.now()));
    // The clear that belongs to the timer that was set, whichever timers are installed later.
    armed = { handle, clear: (h) => base.clearTimeout(h), at };
  }

  function run(member: Member): void {
    let result: unknown;
    try {
      result = member.callback();
    } catch (error) {
      // Reported as an interval's own throw would be, without stopping the other members.
      queueMicrotask(() => {
        throw error;
      });
      return;
    }
    if (!isThenable(result)) return;
    member.busy = true;
    result.then(
      () => {
        member.busy = false;
      },
      (error: unknown) => {
        member.busy = false;
        throw error;
      },
    );
  }

  function fire(): void {
    armed = null;
    const beat = Math.max(lastBeat, Math.floor(beatAt(base.now()) + 1e-6));
    lastBeat = beat;
    for (const member of [...members.values()]) {
      if (member.next > beat || !eligible(member)) continue;
      // Keep the member's own phase on the grid, skipping beats that went by unseen.
      member.next += member.every * Math.max(1, Math.ceil((beat - member.next + 1) / member.every));
      if (member.busy) continue;
      run(member);
    }
    if (members.size > 0) arm();
  }

  function onVisibility(): void {
    const wasHidden = hidden;
    hidden = visibility?.isHidden() ?? false;
    if (wasHidden === hidden) return;
    const beat = Math.floor(beatAt(base.now()));
    for (const member of [...members.values()]) {
      if (!member.screenOnly) continue;
      if (hidden) {
        member.missedWhileHidden = true;
        continue;
      }
      // Shown again: catch up now, then go on at the member's period from here.
      member.next = beat + member.every;
      if (member.missedWhileHidden && !member.busy) {
        member.missedWhileHidden = false;
        run(member);
      }
    }
    if (members.size > 0) arm();
  }

  return {
    join(callback, periodMs, options = {}) {
      const now = base.now();
      if (members.size === 0 || now < origin + lastBeat * HEARTBEAT_MS) {
        // First member, or the clock went backwards: the grid starts here.
        origin = now;
        lastBeat = 0;
        for (const member of members.values()) member.next = member.every;
      }
      if (visibility && !unwatch) {
        unwatch = visibility.onChange(onVisibility);
        hidden = visibility.isHidden();
      }
      const every = Math.max(1, Math.round(periodMs / HEARTBEAT_MS));
      const position = beatAt(now);
      const id = nextId++;
      members.set(id, {
        callback,
        every,
        // Every member with the same period shares its beats (every 5th, every 12th…), so their
        // calls leave together: the first run may come sooner than one period after joining.
        next: Math.ceil((Math.floor(position) + 1) / every) * every,
        busy: false,
        screenOnly: options.screenOnly === true,
        missedWhileHidden: false,
      });
      // Arming anew also picks up timers installed since the last arm (tests).
      arm();
      return id;
    },
    leave(id) {
      if (!members.delete(id)) return;
      if (members.size > 0) {
        arm();
        return;
      }
      disarm();
      unwatch?.();
      unwatch = null;
    },
    get size() {
      return members.size;
    },
  };
}

// The page's visibility, as the web view reports it (hidden to the tray, minimised).
export function documentVisibility(): VisibilitySource | null {
  if (typeof document === 'undefined' || typeof document.addEventListener !== 'function') return null;
  return {
    isHidden: () => document.visibilityState === 'hidden',
    onChange(listener) {
      document.addEventListener('visibilitychange', listener);
      return () => document.removeEventListener('visibilitychange', listener);
    },
  };
}

const globalBase: TimerBase = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle),
};

// A scheduler whose whole-second intervals ride `heartbeat`; other periods get timers of their own.
export function heartbeatScheduler(base: TimerBase, heartbeat: Heartbeat, own: Pick<Scheduler, 'setInterval' | 'clearInterval'>): Scheduler {
  const handles = new WeakMap<object, number>();
  const memberOf = (handle: TimerHandle): number | undefined =>
    typeof handle === 'object' && handle !== null ? handles.get(handle) : undefined;
  return {
    now: () => base.now(),
    setTimeout: (callback, ms) => base.setTimeout(callback, ms),
    clearTimeout: (handle) => base.clearTimeout(handle),
    setInterval(callback, ms, options) {
      // A schedule that promises "one period after its start" keeps a timer of its own.
      if (!rides(ms) || options?.fromJoin === true) return own.setInterval(callback, ms, options);
      const handle = {};
      handles.set(handle, heartbeat.join(callback, ms, options));
      return handle as unknown as TimerHandle;
    },
    clearInterval(handle) {
      const id = memberOf(handle);
      if (id === undefined) {
        own.clearInterval(handle);
        return;
      }
      handles.delete(handle);
      heartbeat.leave(id);
    },
  };
}

export const pageHeartbeat: Heartbeat = createHeartbeat(globalBase, documentVisibility());

export const systemScheduler: Scheduler = heartbeatScheduler(globalBase, pageHeartbeat, {
  setInterval: (callback, ms) => globalThis.setInterval(() => void callback(), ms),
  clearInterval: (handle) => globalThis.clearInterval(handle),
});

export function sleep(ms: number, scheduler: Scheduler = systemScheduler): Promise<void> {
  return new Promise((resolve) => {
    scheduler.setTimeout(resolve, ms);
  });
}

export function isoNow(scheduler: Scheduler = systemScheduler): string {
  return new Date(scheduler.now()).toISOString();
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
