import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';

let native: FakeNative;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('pending timer store', () => {
  it('keeps a held-back start across a restart until cleared; an unreadable file gives nothing', async () => {
    let { pendingTimerStore } = await import('./pendingTimerStore');
    const pending = { projectId: 3, taskId: null, notes: 'n', timestamp: 1700000000000 };
    await pendingTimerStore.save(pending);
    await restartUi(native);
    ({ pendingTimerStore } = await import('./pendingTimerStore'));
    expect(await pendingTimerStore.load()).toEqual(pending);
    await pendingTimerStore.clear();
    expect(await pendingTimerStore.load()).toBeNull();
    native.storeFailure = () => 'broken';
    expect(await pendingTimerStore.load()).toBeNull();
    expect(console.error).toHaveBeenCalledWith('[PendingTimerStore] Failed to load:', expect.any(Error));
  });
});
