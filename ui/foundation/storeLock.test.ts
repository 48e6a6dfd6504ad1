import { describe, expect, it } from 'vitest';
import { lockedStoreKeys, updateStoreValue, withStoreFileLock, withStoreLock } from './storeLock';

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe('withStoreLock', () => {
  it('runs operations of one key one after another, in call order', async () => {
    const events: string[] = [];
    const gateA = deferred();
    const a = withStoreLock('k', async () => {
      events.push('a start');
      await gateA.promise;
      events.push('a end');
      return 'A';
    });
    const b = withStoreLock('k', () => {
      events.push('b start');
      return Promise.resolve('B');
    });
    await flush();
    expect(events).toEqual(['a start']);
    gateA.resolve();
    expect(await Promise.all([a, b])).toEqual(['A', 'B']);
    expect(events).toEqual(['a start', 'a end', 'b start']);
  });

  it('does not hold up other keys', async () => {
    const gate = deferred();
    const slow = withStoreLock('one', () => gate.promise);
    const other = await withStoreLock('two', () => Promise.resolve('done'));
    expect(other).toBe('done');
    gate.resolve();
    await slow;
  });

  it('hands an error to its own caller and goes on with the next operation', async () => {
    const failing = withStoreLock('k', () => Promise.reject(new Error('boom')));
    const next = withStoreLock('k', () => Promise.resolve(2));
    await expect(failing).rejects.toThrow('boom');
    await expect(next).resolves.toBe(2);
  });

  it('forgets a key once its queue is empty', async () => {
    const gate = deferred();
    const running = withStoreLock('forget-me', () => gate.promise);
    expect(lockedStoreKeys()).toContain('forget-me');
    gate.resolve();
    await running;
    await flush();
    expect(lockedStoreKeys()).not.toContain('forget-me');
  });
});

describe('per-file read-modify-write', () => {
  // A list kept behind an asynchronous read and write, like a queue in a store file.
  function asyncList() {
    let stored: number[] = [];
    return {
      get value() {
        return stored;
      },
      access: {
        async read() {
          await flush();
          return [...stored];
        },
        async write(next: number[]) {
          await flush();
          stored = next;
        },
      },
    };
  }

  it('keeps every update of overlapping cycles on one file', async () => {
    const list = asyncList();
    await Promise.all(
      [1, 2, 3, 4].map((n) => updateStoreValue('tracker-offline-queue.json', list.access, (items) => [...items, n])),
    );
    expect(list.value).toEqual([1, 2, 3, 4]);
  });

  it('shares one queue between the file lock and a direct lock on the file name', async () => {
    const events: string[] = [];
    const gate = deferred();
    const first = withStoreFileLock('tracker-screenshot-queue.json', async () => {
      await gate.promise;
      events.push('file lock');
    });
    const second = withStoreLock('tracker-screenshot-queue.json', () => {
      events.push('key lock');
      return Promise.resolve();
    });
    gate.resolve();
    await Promise.all([first, second]);
    expect(events).toEqual(['file lock', 'key lock']);
  });
});
