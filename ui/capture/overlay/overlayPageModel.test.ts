import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OverlayData, OverlayItem } from '../../foundation/bridgeTypes';
import { createOverlayPageModel, imageSource, itemsOf, type OverlayPagePorts } from './overlayPageModel';

const shot: OverlayItem = { capture_type: 'screenshot', image_data: 'iVBOR', client_uid: 's1', title: 'Screenshot Preview' };
const cam: OverlayItem = { capture_type: 'cam_capture', image_data: 'UklGRabc', client_uid: 'c1', title: 'Webcam Capture Preview' };
const empty: OverlayData = { items: [], image_data: '', countdown: 0, client_uid: '', is_ready: false };

function fakePorts(data: OverlayData[]) {
  const handlers: { updated?: () => void; countdown?: (n: unknown) => void } = {};
  const calls: string[] = [];
  const ports: OverlayPagePorts = {
    getData: vi.fn(() => Promise.resolve(data.length > 1 ? data.shift()! : data[0]!)),
    action: vi.fn((action: string, uid: string) => Promise.resolve(void calls.push(`${action}:${uid}`))),
    clear: vi.fn(() => Promise.resolve(void calls.push('clear'))),
    close: vi.fn(() => Promise.resolve(void calls.push('close'))),
    onDataUpdated: (h) => ((handlers.updated = h), () => undefined),
    onCountdown: (h) => ((handlers.countdown = h), () => undefined),
  };
  return { ports, calls, handlers };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('overlay page data', () => {
  it.each([
    ['not ready, nothing', empty, null],
    ['ready, no items', { ...empty, is_ready: true }, []],
    ['single-capture form', { ...empty, image_data: 'abc', client_uid: 'u' }, [{ capture_type: 'screenshot', image_data: 'abc', client_uid: 'u', title: 'Screenshot Preview' }]],
    ['items win', { ...empty, items: [shot, cam], image_data: 'x', client_uid: 'y' }, [shot, cam]],
  ] as const)('%s', (_name, data, items) => {
    expect(itemsOf(data as OverlayData)).toEqual(items);
  });

  it.each([
    [{ ...shot, image_data: '/9j/4AAQ' }, 'data:image/jpeg;base64,/9j/4AAQ'],
    [shot, 'data:image/png;base64,iVBOR'],
    [cam, 'data:image/webp;base64,UklGRabc'],
    [{ ...cam, image_data: 'AAAA' }, 'data:image/webp;base64,AAAA'],
    [{ ...shot, image_data: 'data:image/png;base64,x' }, 'data:image/png;base64,x'],
  ])('image source of %o', (item, src) => {
    expect(imageSource(item)).toBe(src);
  });
});

describe('overlay page flow', () => {
  it('polls until items arrive, starts at 10 s without a countdown and uploads every item when it runs out', async () => {
    const { ports, calls } = fakePorts([empty, empty, { ...empty, items: [shot, cam], is_ready: true }]);
    const model = createOverlayPageModel(ports);
    model.start();
    await vi.advanceTimersByTimeAsync(250);
    expect(model.getState()).toMatchObject({ items: [shot, cam], secondsLeft: 10, initialSeconds: 10 });
    await vi.advanceTimersByTimeAsync(8000);
    expect(model.getState().secondsLeft).toBe(2);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toEqual(['upload:s1', 'upload:c1', 'clear', 'close']);
    model.stop();
  });

  it('follows the service countdown, keeps its own on a data update, and acts once', async () => {
    const { ports, calls, handlers } = fakePorts([{ ...empty, items: [shot], countdown: 7, is_ready: true }]);
    const model = createOverlayPageModel(ports);
    model.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(model.getState().secondsLeft).toBe(7);
    handlers.countdown?.(4);
    expect(model.getState().secondsLeft).toBe(4);
    (ports.getData as ReturnType<typeof vi.fn>).mockResolvedValue({ ...empty, items: [shot, cam], countdown: 10, is_ready: true });
    handlers.updated?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(model.getState()).toMatchObject({ items: [shot, cam], secondsLeft: 4 });

    await Promise.all([model.skip(), model.skip()]);
    handlers.countdown?.(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['skip:s1', 'skip:c1', 'clear', 'close']);
    model.stop();
  });

  it('a new preview in a window closed from outside starts its own countdown', async () => {
    const { ports, handlers } = fakePorts([{ ...empty, items: [shot], countdown: 30, is_ready: true }]);
    const model = createOverlayPageModel(ports);
    model.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(model.getState().secondsLeft).toBe(28);
    const next: OverlayItem = { ...shot, client_uid: 's2' };
    (ports.getData as ReturnType<typeof vi.fn>).mockResolvedValue({ ...empty, items: [next], countdown: 10, is_ready: true });
    handlers.updated?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(model.getState()).toMatchObject({ items: [next], secondsLeft: 10, initialSeconds: 10 });
    model.stop();
  });

  it('shows the load error until a poll succeeds and ignores actions before anything loaded', async () => {
    const { ports, calls } = fakePorts([empty]);
    (ports.getData as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('Lock error: x'));
    const model = createOverlayPageModel(ports);
    model.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(model.getState().error).toBe('Failed to load preview data');
    await model.upload();
    expect(calls).toEqual([]);
    (ports.getData as ReturnType<typeof vi.fn>).mockResolvedValue({ ...empty, items: [shot], is_ready: true });
    await vi.advanceTimersByTimeAsync(100);
    expect(model.getState()).toMatchObject({ error: null, items: [shot] });
    model.stop();
  });
});
