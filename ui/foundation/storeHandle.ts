import { invoke } from './bridge';
import { systemScheduler, type Scheduler } from './timers';

// A handle on one store file of the native store facility. The native side keeps
// one instance per file for the whole process, so a handle is only its name.
export class StoreHandle {
  constructor(readonly path: string) {}

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const answer = await invoke('store:get', { path: this.path, key });
    return answer.found ? (answer.value as T) : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke('store:set', { path: this.path, key, value });
  }

  delete(key: string): Promise<boolean> {
    return invoke('store:delete', { path: this.path, key });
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
    await invoke('store:clear', { path: this.path });
  }

  async reset(): Promise<void> {
    await invoke('store:reset', { path: this.path });
  }

  async reload(): Promise<void> {
    await invoke('store:reload', { path: this.path });
  }

  async save(): Promise<void> {
    await invoke('store:save', { path: this.path });
  }

  // Every change is written to disk at once: no batching, no deferred write.
  async setAndSave(key: string, value: unknown): Promise<void> {
    await this.set(key, value);
    await this.save();
  }

  async deleteAndSave(key: string): Promise<boolean> {
    const existed = await this.delete(key);
    await this.save();
    return existed;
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
