import { describe, expect, it, vi } from 'vitest';
import type { invoke as bridgeInvoke } from '../../foundation/bridge';
import type { PendingTimer } from '../../entries/pendingTimerStore';
import { createPermissionManager, PENDING_RESUME_REASON, type Platform } from './permissionManager';

vi.mock('../../foundation/logger', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn(), debug: vi.fn() } }));

function setup(options: {
  platform?: Platform;
  webcam?: boolean;
  access?: { accessible: boolean; reason: string | null } | Error;
  media?: boolean;
  // Whether the web view can open a camera (the mock camera of test runs, a portal camera).
  webviewCamera?: boolean;
  stored?: PendingTimer | null;
}) {
  let stored: PendingTimer | null = options.stored ?? null;
  const calls: string[] = [];
  const invoke = vi.fn(async (name: string) => {
    await Promise.resolve();
    calls.push(name);
    if (name === 'check_webcam_access') {
      if (options.access instanceof Error) throw options.access;
      return { available: true, device: '/dev/video0', ...(options.access ?? { accessible: true, reason: null }) };
    }
    return null;
  });
  const manager = createPermissionManager({
    platform: options.platform ?? 'linux',
    webcamEnabledFor: () => Promise.resolve(options.webcam ?? true),
    invoke: invoke as unknown as typeof bridgeInvoke,
    mediaDevices:
      options.media === false
        ? null
        : {
            getUserMedia: vi.fn(() =>
              options.webviewCamera
                ? Promise.resolve({ getTracks: () => [{ stop: vi.fn() }] } as unknown as MediaStream)
                : Promise.reject(Object.assign(new Error('no device'), { name: 'NotFoundError' })),
            ),
          },
    scheduler: { now: () => 1_700_000_000_000, setTimeout: () => 0, clearTimeout: () => undefined } as never,
    pendingTimers: {
      save: (p: PendingTimer) => Promise.resolve(void (stored = p)),
      load: () => Promise.resolve(stored),
      clear: () => Promise.resolve(void (stored = null)),
    },
  });
  return { manager, calls, getStored: () => stored, setAccess: (a: typeof options.access) => (options.access = a) };
}

describe('start validation', () => {
  it.each([
    ['webcam off', { webcam: false }, true, undefined],
    ['camera accessible', { access: { accessible: true, reason: null } }, true, undefined],
    ['camera busy', { access: { accessible: false, reason: 'Camera is busy' } }, false, 'Camera is busy'],
    [
      'no reason given',
      { access: { accessible: false, reason: null } },
      false,
      'Camera access is unavailable. Check your Linux camera permissions and try again.',
    ],
    [
      'check fails',
      { access: new Error('bridge down') },
      false,
      'Velmora could not verify camera access on Linux. Check your camera permissions and try again.',
    ],
    ['linux without a device node but with a web view camera', { access: { accessible: false, reason: 'No camera device detected. Please ensure your webcam is connected.' }, webviewCamera: true }, true, undefined],
    ['windows with a web camera', { platform: 'windows' as const }, true, undefined],
    [
      'windows without a web camera',
      { platform: 'windows' as const, media: false },
      false,
      'Camera API (navigator.mediaDevices.getUserMedia) is not supported on this device.',
    ],
  ])('%s', async (_name, options, allowed, reason) => {
    const { manager, getStored } = setup(options);
    const result = await manager.validateTimerStart(5, 9, 'notes');
    expect(result).toEqual(allowed ? { allowed: true } : { allowed: false, reason });
    const modal = manager.getModalState();
    expect(modal.isOpen).toBe(!allowed);
    if (!allowed) {
      expect(getStored()).toEqual({ projectId: 5, taskId: 9, notes: 'notes', timestamp: 1_700_000_000_000 });
      expect(modal.cards).toEqual([
        {
          permission: 'camera',
          status: 'denied',
          title: 'Camera Access',
          description: reason,
          settingsPath: 'platform' in options && options.platform === 'windows' ? 'Windows Settings → Privacy & Security → Camera' : 'Linux Settings → Privacy → Camera',
          processed: false,
        },
      ]);
      expect(modal.pendingTimer?.projectId).toBe(5);
    }
  });
});

describe('pending timer', () => {
  it('is handed over once when the camera becomes accessible, and the modal closes', async () => {
    const { manager, getStored, setAccess } = setup({ access: { accessible: false, reason: 'busy' } });
    const ready = vi.fn();
    manager.onPendingTimerReady(ready);
    await manager.validateTimerStart(5, null, '');
    expect(await manager.checkPendingTimer({ probeCamera: false })).toBe(false);
    expect(await manager.checkPendingTimer()).toBe(false);
    setAccess({ accessible: true, reason: null });
    await manager.handleRuntimeAllow('camera');
    expect(ready).toHaveBeenCalledTimes(1);
    expect(ready).toHaveBeenCalledWith(expect.objectContaining({ projectId: 5 }));
    expect(getStored()).toBeNull();
    expect(manager.getModalState().isOpen).toBe(false);
    await manager.checkPendingTimer();
    expect(ready).toHaveBeenCalledTimes(1);
  });

  it('reopens the camera form at start-up for a stored timer that still needs the camera; cancel drops it', async () => {
    const stored = { projectId: 3, taskId: null, notes: '', timestamp: 1 };
    const { manager, getStored } = setup({ stored, access: { accessible: false, reason: 'busy' } });
    const ready = vi.fn();
    manager.onPendingTimerReady(ready);
    await manager.initialize();
    expect(manager.getModalState()).toMatchObject({ isOpen: true, pendingTimer: stored });
    expect(manager.getModalState().cards[0]?.description).toBe(PENDING_RESUME_REASON);
    await manager.closeModal();
    expect(getStored()).toBeNull();
    expect(await manager.checkPendingTimer()).toBe(true);
    expect(ready).not.toHaveBeenCalled();
  });

  it('openCameraModal after a failed photo saves the timer and shows the camera card', async () => {
    const { manager, getStored } = setup({ access: { accessible: false, reason: 'gone' } });
    await manager.openCameraModal(8, 2, 'n', 'No camera device detected. Please ensure your webcam is connected.');
    expect(getStored()).toMatchObject({ projectId: 8, taskId: 2, notes: 'n' });
    expect(manager.getModalState().cards[0]?.description).toBe('No camera device detected. Please ensure your webcam is connected.');
  });
});
