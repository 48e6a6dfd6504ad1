// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORE_DEFAULT_SETTINGS, type ScreenshotEvent, type ScreenshotSettings } from '../../capture/types';
import { ScreenshotStatus, type ScreenshotViewPort } from './ScreenshotStatus';

function fakePort() {
  const approve = vi.fn(() => Promise.resolve());
  const skip = vi.fn(() => Promise.resolve());
  const recordScreenshotTime = vi.fn(() => Promise.resolve());
  const listeners = new Set<(e: ScreenshotEvent) => void>();
  const webcamListeners = new Set<(e: { type: string }) => void>();
  const port: ScreenshotViewPort & { emit: (e: ScreenshotEvent) => void; emitWebcam: (type: string) => void } = {
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    getSettings: () => ({ ...STORE_DEFAULT_SETTINGS, intervalMinutes: 5 }),
    approveCurrentPreview: approve,
    skipCurrentPreview: skip,
    promotePendingReviewsToQueue: vi.fn(() => Promise.resolve(0)),
    recoverSyncingToQueue: vi.fn(() => Promise.resolve(0)),
    subscribeSettings: (l: (s: ScreenshotSettings) => void) => {
      l(STORE_DEFAULT_SETTINGS);
      return () => undefined;
    },
    refreshCapFromClients: vi.fn(() => Promise.resolve()),
    recordScreenshotTime,
    subscribeWebcam: (l) => {
      webcamListeners.add(l);
      return () => webcamListeners.delete(l);
    },
    emit: (e) => {
      act(() => listeners.forEach((l) => l(e)));
    },
    emitWebcam: (type) => {
      act(() => webcamListeners.forEach((l) => l({ type })));
    },
  };
  return { port, approve, skip, recordScreenshotTime };
}

const shot = { client_uid: 'u1', image_data: 'iVBOR', width: 10, height: 10, mime_type: 'image/png', captured_at: 'x', screen_index: 0 };

describe('ScreenshotStatus', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('follows the capture from the next-capture hint to the last capture time', () => {
    const { port, recordScreenshotTime } = fakePort();
    const props = { port, active: true, online: false, showToast: vi.fn(), onCapChange: vi.fn(), stopTimer: vi.fn(() => Promise.resolve()) };
    render(<ScreenshotStatus {...props} />);
    const line = () => screen.getByRole('status').textContent;
    expect(line()).toBe('📸Next in ~5min');
    port.emit({ type: 'capture_started' });
    expect(line()).toBe('📷Capturing...');
    port.emit({ type: 'capture_complete', screenshot: shot });
    expect(recordScreenshotTime).toHaveBeenCalled();
    port.emit({ type: 'upload_started', clientUid: 'u1' });
    expect(line()).toBe('⬆️Uploading...');
    port.emit({ type: 'upload_complete', clientUid: 'u1' });
    expect(line()).toBe('✅Uploaded!');
    act(() => {
      vi.advanceTimersByTime(3000);
    });
    expect(line()).toMatch(/^📸Last: \d\d:\d\d/);
    port.emit({ type: 'upload_failed', clientUid: 'u2', error: 'boom' });
    expect(line()).toBe('❌Upload failed');
    expect(props.showToast).toHaveBeenCalledWith({ type: 'warning', text: 'Screenshot upload failed; will retry.', durationMs: 4000 });
  });

  it('a webcam photo taken, uploaded or queued recomputes the allowance; other webcam events do not', () => {
    const { port } = fakePort();
    const onCapChange = vi.fn();
    render(<ScreenshotStatus port={port} active online showToast={vi.fn()} onCapChange={onCapChange} stopTimer={vi.fn(() => Promise.resolve())} />);
    onCapChange.mockClear();
    for (const type of ['cam_capture_started', 'cam_capture_preview_countdown', 'cam_capture_skipped']) port.emitWebcam(type);
    expect(onCapChange).not.toHaveBeenCalled();
    for (const type of ['cam_capture_complete', 'cam_capture_uploaded', 'cam_capture_queued']) port.emitWebcam(type);
    expect(onCapChange).toHaveBeenCalledTimes(3);
  });

  it('in-window preview counts down and its buttons approve or skip', () => {
    const { port, approve, skip } = fakePort();
    render(<ScreenshotStatus port={port} active online={false} showToast={vi.fn()} onCapChange={vi.fn()} stopTimer={vi.fn(() => Promise.resolve())} />);
    port.emit({ type: 'preview_started', useOverlayPreview: false, screenshot: { screenshot: shot, timeEntryId: 1, offlineTimeEntryClientUid: null, approved: false, status: 'pending', previewCountdown: 10 } });
    expect(screen.getByText('Screenshot Captured')).toBeTruthy();
    port.emit({ type: 'preview_countdown', remaining: 7 });
    expect(screen.getByText('Auto-upload in 7s')).toBeTruthy();
    fireEvent.click(screen.getByText('Upload Now'));
    expect(approve).toHaveBeenCalled();
    fireEvent.click(screen.getByText('Skip'));
    expect(skip).toHaveBeenCalled();
    port.emit({ type: 'screenshot_skipped', clientUid: 'u1' });
    expect(screen.queryByText('Screenshot Captured')).toBeNull();
  });

  it('a plan limit stops the timer with its message; no line without a timer', () => {
    const { port } = fakePort();
    const stopTimer = vi.fn(() => Promise.resolve());
    const showToast = vi.fn();
    render(<ScreenshotStatus port={port} active={false} online={false} showToast={showToast} onCapChange={vi.fn()} stopTimer={stopTimer} />);
    expect(screen.queryByRole('status')).toBeNull();
    port.emit({ type: 'screenshot_cap_reached', organizationId: 2 });
    expect(stopTimer).toHaveBeenCalledTimes(1);
    expect(showToast).toHaveBeenCalledWith({ type: 'error', text: 'Screenshot limit reached. Timer stopped. Please contact your admin.', durationMs: 8000 });
  });
});
