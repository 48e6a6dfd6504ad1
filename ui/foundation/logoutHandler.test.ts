import { describe, expect, it, vi } from 'vitest';
import { executeBeforeLogout, registerBeforeLogout } from './logoutHandler';

describe('logoutHandler', () => {
  it('runs the one registered callback; a new registration replaces the old one', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const removeFirst = registerBeforeLogout(first);
    const removeSecond = registerBeforeLogout(second);
    await executeBeforeLogout();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    // Removing the replaced registration leaves the current one in place.
    removeFirst();
    await executeBeforeLogout();
    expect(second).toHaveBeenCalledTimes(2);
    removeSecond();
    await executeBeforeLogout();
    expect(second).toHaveBeenCalledTimes(2);
  });

  it('waits for an asynchronous callback and passes its failure on', async () => {
    let done = false;
    const remove = registerBeforeLogout(async () => {
      await Promise.resolve();
      done = true;
    });
    await executeBeforeLogout();
    expect(done).toBe(true);
    remove();
    const removeFailing = registerBeforeLogout(() => Promise.reject(new Error('stop failed')));
    await expect(executeBeforeLogout()).rejects.toThrow('stop failed');
    removeFailing();
  });
});
