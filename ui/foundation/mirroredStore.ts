import { readLocalJson, readLocalText, removeLocal, writeLocalText } from './localMirror';
import { GuardedStoreMirrors, type GuardedStoreFile, type MirrorEncoding } from './storeCatalog';
import { GUARDED_OPEN_LIMIT_MS, openStoreGuarded, type StoreHandle } from './storeHandle';
import { systemScheduler, type Scheduler } from './timers';

// A guarded store file whose listed keys are mirrored into local storage. Without a
// handle (slow or failed open) reads and writes go to local storage alone.
// Store errors propagate: each owner logs them with its own text and falls back to
// readMirror.
export class MirroredStore {
  private readonly mirrors: Readonly<Record<string, MirrorEncoding>>;

  constructor(
    readonly file: string,
    mirrors: Readonly<Record<string, MirrorEncoding>>,
    private readonly scheduler: Scheduler = systemScheduler,
    private readonly limitMs: number = GUARDED_OPEN_LIMIT_MS,
  ) {
    this.mirrors = mirrors;
  }

  static forFile(file: GuardedStoreFile, scheduler?: Scheduler): MirroredStore {
    return new MirroredStore(file, GuardedStoreMirrors[file], scheduler);
  }

  open(): Promise<StoreHandle | null> {
    return openStoreGuarded(this.file, this.limitMs, this.scheduler);
  }

  isMirrored(key: string): boolean {
    return Object.hasOwn(this.mirrors, key);
  }

  readMirror<T>(key: string): T | undefined {
    const encoding = this.mirrors[key];
    if (encoding === undefined) return undefined;
    if (encoding === 'json') return readLocalJson<T>(key);
    const text = readLocalText(key);
    return text === null ? undefined : (text as T);
  }

  async get<T>(key: string): Promise<T | undefined> {
    const handle = await this.open();
    if (handle) {
      const value = await handle.get<T>(key);
      if (value !== undefined && (value as unknown) !== '') return value;
    }
    return this.readMirror<T>(key);
  }

  async set(key: string, value: unknown): Promise<void> {
    if (value === undefined) {
      await this.remove(key);
      return;
    }
    const encoding = this.mirrors[key];
    if (encoding !== undefined) {
      writeLocalText(key, encoding === 'text' && typeof value === 'string' ? value : JSON.stringify(value));
    }
    const handle = await this.open();
    if (handle) await handle.setAndSave(key, value);
  }

  async remove(key: string): Promise<void> {
    if (this.isMirrored(key)) removeLocal(key);
    const handle = await this.open();
    if (handle) await handle.deleteAndSave(key);
  }

  // Removes the mirror keys and every key of the file.
  async clear(): Promise<void> {
    for (const key of Object.keys(this.mirrors)) removeLocal(key);
    const handle = await this.open();
    if (handle) await handle.clearAndSave();
  }
}
