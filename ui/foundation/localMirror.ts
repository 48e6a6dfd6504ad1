// The web view's local storage, reached through one seam so tests (and pages without
// storage) can supply their own. Every access is guarded: a storage that throws
// (quota, disabled) must not break the store it mirrors.

export interface MirrorStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

let injected: MirrorStorage | null = null;

export function setMirrorStorage(storage: MirrorStorage | null): void {
  injected = storage;
}

export function mirrorStorage(): MirrorStorage | null {
  if (injected) return injected;
  try {
    return (globalThis as { localStorage?: MirrorStorage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function readLocalText(key: string): string | null {
  return mirrorStorage()?.getItem(key) ?? null;
}

// Unreadable JSON counts as absent: the mirror is a fallback, never the source of an error.
export function readLocalJson<T>(key: string): T | undefined {
  const text = readLocalText(key);
  if (text === null || text === '') return undefined;
  try {
    return JSON.parse(text) as T;
  } catch {
    return undefined;
  }
}

export function writeLocalText(key: string, value: string): void {
  mirrorStorage()?.setItem(key, value);
}

export function removeLocal(key: string): void {
  mirrorStorage()?.removeItem(key);
}
