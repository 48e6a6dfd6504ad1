import { currentTransportGeneration, invoke } from './bridge';
import { PageOwnedStoreKeys } from './storeCatalog';
import { systemScheduler, type Scheduler } from './timers';

// What a value looks like after a trip through the native store (JSON), kept as text so
// every read hands out a fresh copy the caller may change.
type Remembered = { found: false } | { found: true; text: string };

function rememberedAs(value: unknown): Remembered {
  const text = JSON.stringify(value) as string | undefined;
  return text === undefined ? { found: false } : { found: true, text };
}

// Held on the global object, so a module loaded twice (tests that reset modules) shares it.
const FORGET = Symbol.for('velmora.storeForgetEpoch');
const holder = globalThis as unknown as Record<symbol, number | undefined>;

// For a native side changed behind the page's back (tests): remembered values are dropped.
export function forgetStoreValues(): void {
  holder[FORGET] = (holder[FORGET] ?? 0) + 1;
}

const epoch = (): string => `${currentTransportGeneration()}/${holder[FORGET] ?? 0}`;

// A handle on one store file of the native store facility. The native side keeps
// one instance per file for the whole process, so a handle is only its name.
// For keys only this page writes, values read or written are remembered: the native
// side still gets every write, in order, but reads of a known key need no call.
export class StoreHandle {
  private readonly remembered = new Map<string, Remembered>();
  private generation = epoch();

  constructor(
    readonly path: string,
    private readonly kept: '*' | readonly string[] = PageOwnedStoreKeys[path] ?? [],
  ) {}

  private memory(key?: string): Map<string, Remembered> | null {
    if (this.kept !== '*' && (key === undefined ? this.kept.length === 0 : !this.kept.includes(key))) return null;
    const now = epoch();
    if (now !== this.generation) {
      this.generation = now;
      this.remembered.clear();
    }
    return this.remembered;
  }

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const known = this.memory(key)?.get(key);
    if (known) return known.found ? (JSON.parse(known.text) as T) : undefined;
    const generation = this.generation;
    const answer = await invoke('store:get', { path: this.path, key });
    // A write sent meanwhile is newer than this answer; it is remembered already.
    const memory = this.memory(key);
    if (memory && generation === this.generation && !memory.has(key)) {
      memory.set(key, answer.found ? rememberedAs(answer.value) : { found: false });
    }
    return answer.found ? (answer.value as T) : undefined;
  }

  // A write remembers its value at once, so reads after it see it; a failed one is not
  // known to be stored, and the next read asks the native side.
  private async remembering<T>(key: string, value: () => Remembered, write: () => Promise<T>): Promise<T> {
    this.memory(key)?.set(key, value());
    try {
      return await write();
    } catch (error) {
      this.memory(key)?.delete(key);
      throw error;
    }
  }

  async set(key: string, value: unknown): Promise<void> {
    await this.remembering(key, () => rememberedAs(value), () => invoke('store:set', { path: this.path, key, value }));
  }

  async delete(key: string): Promise<boolean> {
    return this.remembering(key, () => ({ found: false }), () => invoke('store:delete', { path: this.path, key }));
  }

  // A whole-file change: nothing remembered holds before or after it (an answer to a read
  // sent before it may land in between).
  private async forgettingAll(command: 'store:clear' | 'store:reset' | 'store:reload'): Promise<void> {
    this.memory()?.clear();
    try {
      await invoke(command, { path: this.path });
    } finally {
      this.memory()?.clear();
    }
  }

  has(key: string): Promise<boolean> {
    return invoke('store:has', { path: this.path, key });
  }

  keys(): Promise<string[]> {
    return invoke('store:keys', { path: this.path });
  }

  values(): Promise<unknown[]> {
    return invoke('store:values', { path: this.path });
  }

  entries(): Promise<[string, unknown][]> {
    return invoke('store:entries', { path: this.path });
  }

  length(): Promise<number> {
    return invoke('store:length', { path: this.path });
  }

  async clear(): Promise<void> {
    await this.forgettingAll('store:clear');
  }

  async reset(): Promise<void> {
    await this.forgettingAll('store:reset');
  }

  async reload(): Promise<void> {
    await this.forgettingAll('store:reload');
  }

  async save(): Promise<void> {
    await invoke('store:save', { path: this.path });
  }

  // Every change is written to disk at once: no batching, no deferred write. One call each,
  // since these run every few seconds while a timer runs.
  async setAndSave(key: string, value: unknown): Promise<void> {
    await this.remembering(key, () => rememberedAs(value), () => invoke('store:set_and_save', { path: this.path, key, value }));
  }

  async deleteAndSave(key: string): Promise<boolean> {
    return this.remembering(key, () => ({ found: false }), () => invoke('store:delete_and_save', { path: this.path, key }));
  }

  async clearAndSave(): Promise<void> {
    await this.clear();
    await this.save();
  }
}

export const GUARDED_OPEN_LIMIT_MS = 200;

const handles = new Map<string, StoreHandle>();
const plainOpens = new Map<string, Promise<StoreHandle>>();

// Waits as long as the facility takes; an error reaches the caller and the next call
// tries again.
export function openStore(path: string): Promise<StoreHandle> {
  const held = handles.get(path);
  if (held) return Promise.resolve(held);
  let opening = plainOpens.get(path);
  if (!opening) {
    opening = invoke('store:open', { path })
      .then(() => {
        const handle = handles.get(path) ?? new StoreHandle(path);
        handles.set(path, handle);
        return handle;
      })
      .finally(() => plainOpens.delete(path));
    plainOpens.set(path, opening);
  }
  return opening;
}

// Never throws and never waits longer than the limit. A late or failed open keeps
// nothing, so the next call starts a fresh attempt.
export function openStoreGuarded(
  path: string,
  limitMs: number = GUARDED_OPEN_LIMIT_MS,
  scheduler: Scheduler = systemScheduler,
): Promise<StoreHandle | null> {
  const held = handles.get(path);
  if (held) return Promise.resolve(held);
  return new Promise((resolve) => {
    let decided = false;
    const timer = scheduler.setTimeout(() => {
      if (decided) return;
      decided = true;
      resolve(null);
    }, limitMs);
    invoke('store:open', { path }).then(
      () => {
        if (decided) return;
        decided = true;
        scheduler.clearTimeout(timer);
        const handle = handles.get(path) ?? new StoreHandle(path);
        handles.set(path, handle);
        resolve(handle);
      },
      () => {
        if (decided) return;
        decided = true;
        scheduler.clearTimeout(timer);
        resolve(null);
      },
    );
  });
}
