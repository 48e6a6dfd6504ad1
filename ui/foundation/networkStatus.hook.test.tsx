// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useNetworkStatus } from './networkStatus';
import type { ReachabilityResult } from './reachability';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('useNetworkStatus', () => {
  it('probes on mount, follows window focus and checkNow, and stops on unmount', async () => {
    let reachable = true;
    const check = vi.fn(() => Promise.resolve<ReachabilityResult>({ reachable, authValid: true }));
    const { result, unmount } = renderHook(() => useNetworkStatus({ check }));
    expect(result.current.connectionStatus).toBe('checking');
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current).toMatchObject({ isOnline: true, connectionStatus: 'online' });
    expect(result.current.lastCheckedAt).toBeInstanceOf(Date);

    reachable = false;
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current).toMatchObject({ isOnline: false, connectionStatus: 'offline' });

    reachable = true;
    await act(() => result.current.checkNow());
    expect(result.current.connectionStatus).toBe('online');

    const calls = check.mock.calls.length;
    unmount();
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(30000);
    expect(check).toHaveBeenCalledTimes(calls);
  });
});
