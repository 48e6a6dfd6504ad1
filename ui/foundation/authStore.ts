import { MirroredStore } from './mirroredStore';
import { StoreFiles } from './storeCatalog';
import { log } from './logger';

// The signed-in user as the backend returned it; the fields the client reads are
// typed by the authentication module, the rest is kept as is.
export type StoredUser = Record<string, unknown>;

const TOKEN = 'auth_token';
const USER = 'auth_user';
const store = MirroredStore.forFile(StoreFiles.auth);

// Never logs the token itself, only failures.
export const authStore = {
  async getToken(): Promise<string | null> {
    try {
      return asToken(await store.get<unknown>(TOKEN));
    } catch (error) {
      log.error('Failed to get token:', error);
      return asToken(safeMirror(TOKEN));
    }
  },

  async setToken(token: string): Promise<void> {
    try {
      await store.set(TOKEN, token);
    } catch (error) {
      log.error('Failed to set token:', error);
    }
  },

  async getUser<T extends object = StoredUser>(): Promise<T | null> {
    try {
      return asUser<T>(await store.get<unknown>(USER));
    } catch (error) {
      log.error('Failed to get user:', error);
      return asUser<T>(safeMirror(USER));
    }
  },

  async setUser(user: object | null | undefined): Promise<void> {
    if (user === null || user === undefined) {
      log.warn('Attempted to store undefined/null user, skipping');
      return;
    }
    try {
      await store.set(USER, JSON.parse(JSON.stringify(user)) as unknown);
    } catch (error) {
      log.error('Failed to set user:', error);
    }
  },

  async clear(): Promise<void> {
    try {
      await store.clear();
    } catch (error) {
      log.error('Failed to clear store:', error);
    }
  },
};

function safeMirror(key: string): unknown {
  try {
    return store.readMirror<unknown>(key);
  } catch {
    return undefined;
  }
}

function asToken(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function asUser<T>(value: unknown): T | null {
  return typeof value === 'object' && value !== null ? (value as T) : null;
}
