import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CHECK_INTERVAL_MS,
  createUpdater,
  DOWNLOAD_FAILED_TEXT,
  FacilityFailure,
  type DownloadProgressEvent,
  type OfferedUpdate,
  type UpdatePort,
} from './updater';

const offered: OfferedUpdate = { version: '1.1.0', currentVersion: '1.0.5', date: '', body: 'Fixes', rawJson: {} };

function port(overrides: Partial<UpdatePort> = {}): UpdatePort {
  return {
    selfUpdate: vi.fn(() => Promise.resolve({ available: true, how: null })),
    check: vi.fn(() => Promise.resolve<OfferedUpdate | null>(offered)),
    downloadAndInstall: vi.fn(() => Promise.resolve()),
    restart: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('checkForUpdates', () => {
  it.each([
    // visible, answer, status after
    [true, offered, 'available'],
    [false, offered, 'available'],
    [true, null, 'up-to-date'],
    [false, null, 'idle'],
    [true, new Error('Could not fetch a valid release JSON from the remote'), 'error'],
    [false, new Error('offline'), 'idle'],
  ] as const)('visible=%s, answer %o → %s', async (visible, answer, after) => {
    const updater = createUpdater(port({ check: vi.fn(() => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer))) }));
    await updater.checkForUpdates(visible);
    expect(updater.getState().status).toBe(after);
    expect(updater.getState().errorMessage).toBe(visible && answer instanceof Error ? answer.message : null);
  });

  it('keeps an offered update through a background "up to date" answer and settles visible outcomes after 5 s', async () => {
    const answers: (OfferedUpdate | null)[] = [offered, null];
    const updater = createUpdater(port({ check: vi.fn(() => Promise.resolve(answers.shift() ?? null)) }));
    await updater.checkForUpdates(false);
    expect(updater.getState().status).toBe('available');
    await updater.checkForUpdates(false);
    expect(updater.getState().status).toBe('available');

    await updater.checkForUpdates(true);
    expect(updater.getState().status).toBe('up-to-date');
    vi.advanceTimersByTime(4999);
    expect(updater.getState().status).toBe('up-to-date');
    vi.advanceTimersByTime(1);
    expect(updater.getState().status).toBe('idle');
  });

  it('brings a dismissed card back at the next background check that finds the update', async () => {
    const p = port();
    const updater = createUpdater(p);
    const stop = updater.startBackgroundChecks();
    await vi.advanceTimersByTimeAsync(3000);
    expect(updater.getState().status).toBe('available');
    updater.dismissUpdate();
    expect(updater.getState().dismissed).toBe(true);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(updater.getState().dismissed).toBe(false);
    expect(p.check).toHaveBeenCalledTimes(2);
    stop();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2);
    expect(p.check).toHaveBeenCalledTimes(2);
  });
});

// A copy that cannot replace itself (no key, a package manager's, an unwritable folder) never
// offers an update it cannot install: no card every 30 minutes, no download that must fail.
describe('an installation that does not update itself', () => {
  const how = 'Velmora is updated by your package manager (apt).';
  const elsewhere = () => port({ selfUpdate: vi.fn(() => Promise.resolve({ available: false, how })) });

  it('runs no background check and no visible check, and says once how it is updated', async () => {
    const p = elsewhere();
    const updater = createUpdater(p);
    updater.startBackgroundChecks();
    await vi.advanceTimersByTimeAsync(3000 + CHECK_INTERVAL_MS * 2);
    await updater.checkForUpdates(true);
    expect(p.check).not.toHaveBeenCalled();
    expect(updater.getState().status).toBe('idle');
    expect(await updater.howUpdated()).toBe(how);
    expect(p.selfUpdate).toHaveBeenCalledTimes(1);
  });

  it('an installation that updates itself says nothing and checks as before', async () => {
    const p = port();
    const updater = createUpdater(p);
    expect(await updater.howUpdated()).toBeNull();
    await updater.checkForUpdates(true);
    expect(p.check).toHaveBeenCalledTimes(1);
  });
});

describe('startDownloadAndInstall', () => {
  async function install(events: DownloadProgressEvent[], failure?: Error) {
    const seen: { progress: number; downloaded: number; total: number; status: string }[] = [];
    const p = port({
      downloadAndInstall: vi.fn((onEvent: (e: DownloadProgressEvent) => void) => {
        for (const e of events) {
          onEvent(e);
          const s = updater.getState();
          seen.push({ progress: s.progress, downloaded: s.downloadedBytes, total: s.totalBytes, status: s.status });
        }
        return failure ? Promise.reject(failure) : Promise.resolve();
      }),
    });
    const updater = createUpdater(p);
    await updater.checkForUpdates(false);
    await updater.startDownloadAndInstall();
    return { updater, seen, p };
  }

  it('follows the progress events and restarts once installed', async () => {
    const { updater, seen, p } = await install([
      { event: 'Started', data: { contentLength: 2_097_152 } },
      { event: 'Progress', data: { chunkLength: 524_288 } },
      { event: 'Progress', data: { chunkLength: 1_572_864 } },
      { event: 'Finished' },
    ]);
    expect(seen.map((s) => s.progress)).toEqual([0, 25, 100, 100]);
    expect(seen[2]).toMatchObject({ downloaded: 2_097_152, total: 2_097_152, status: 'downloading' });
    expect(updater.getState().status).toBe('downloaded');
    expect(p.restart).toHaveBeenCalledTimes(1);
  });

  it('stays at 0 % when the server sends no length', async () => {
    const { seen } = await install([
      { event: 'Started', data: { contentLength: null } },
      { event: 'Progress', data: { chunkLength: 1000 } },
    ]);
    expect(seen.map((s) => [s.progress, s.total])).toEqual([
      [0, 0],
      [0, 0],
    ]);
  });

  it('shows the fixed text for a facility failure and nothing is restarted', async () => {
    const { updater, p } = await install([], new FacilityFailure('Signature made with another key'));
    expect(updater.getState()).toMatchObject({ status: 'error', errorMessage: DOWNLOAD_FAILED_TEXT });
    expect(p.restart).not.toHaveBeenCalled();
  });

  it('does nothing without an offered update', async () => {
    const p = port({ check: vi.fn(() => Promise.resolve(null)) });
    const updater = createUpdater(p);
    await updater.startDownloadAndInstall();
    expect(p.downloadAndInstall).not.toHaveBeenCalled();
    expect(updater.getState().status).toBe('idle');
  });
});
