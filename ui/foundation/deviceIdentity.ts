import { MirroredStore } from './mirroredStore';
import { StoreFiles } from './storeCatalog';
import { log } from './logger';

const KEY = 'device_id';
const store = MirroredStore.forFile(StoreFiles.device);
let current: string | null = null;
let pending: Promise<string> | null = null;

export function createUuidV4(): string {
  const cryptoApi = (globalThis as { crypto?: Partial<Crypto> }).crypto;
  if (typeof cryptoApi?.randomUUID === 'function') return cryptoApi.randomUUID().toLowerCase();
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = randomNibble(cryptoApi);
    return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
  });
}

function randomNibble(cryptoApi: Partial<Crypto> | undefined): number {
  if (typeof cryptoApi?.getRandomValues === 'function') {
    return cryptoApi.getRandomValues(new Uint8Array(1))[0]! & 0xf;
  }
  return Math.floor(Math.random() * 16);
}

// Concurrent first calls share one lookup, so a fresh installation never makes two ids.
async function getDeviceId(): Promise<string> {
  if (current) return current;
  pending ??= resolveDeviceId().finally(() => {
    pending = null;
  });
  return pending;
}

async function resolveDeviceId(): Promise<string> {
  try {
    const existing = await store.get<unknown>(KEY);
    if (typeof existing === 'string' && existing !== '') {
      log.info(`[DeviceIdentity] Retrieved existing Device ID: ${existing}`);
      current = existing;
      return existing;
    }
    const created = createUuidV4();
    await store.set(KEY, created);
    log.info(`[DeviceIdentity] Generated new Device ID: ${created}`);
    current = created;
    return created;
  } catch (error) {
    log.error('[DeviceIdentity] Failed to get Device ID:', error);
    let local: unknown;
    try {
      local = store.readMirror<unknown>(KEY);
    } catch {
      local = undefined;
    }
    if (typeof local === 'string' && local !== '') {
      current = local;
      return local;
    }
    // Not saved and not kept: a later call tries the store again.
    const fallback = createUuidV4();
    log.warn(`[DeviceIdentity] Using fallback Device ID: ${fallback}`);
    return fallback;
  }
}

export const deviceIdentity = { getDeviceId };
