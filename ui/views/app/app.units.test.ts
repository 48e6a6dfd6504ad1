import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { APP_TOAST_MS, createToastState, FADE_MS } from './appToast';
import { isOverlayPage } from './pageEntry';
import { createTimerSound, type SoundClip } from './timerSound';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('page entry', () => {
  const at = (href: string) => {
    const url = new URL(href);
    return { pathname: url.pathname, href: url.href, hash: url.hash };
  };
  it.each([
    ['velmora://app/index.html#/overlay', true],
    ['velmora://app/index.html#overlay', true],
    ['velmora://app/overlay', true],
    ['velmora://app/overlay/index.html', true],
    ['velmora://app/index.html?page=/overlay', true],
    ['velmora://app/index.html', false],
    ['velmora://app/index.html#/', false],
    ['http://127.0.0.1:1420/', false],
  ])('%s → overlay: %s', (href, overlay) => {
    expect(isOverlayPage(at(href))).toBe(overlay);
  });
});

describe('app toast', () => {
  it('shows one toast at a time for 3000 ms; a new one replaces it and restarts the time', async () => {
    vi.useFakeTimers();
    const toasts = createToastState();
    toasts.show({ type: 'error', text: 'first' });
    await vi.advanceTimersByTimeAsync(2000);
    toasts.show({ type: 'error', text: 'second' });
    expect(toasts.getToast()?.text).toBe('second');
    await vi.advanceTimersByTimeAsync(APP_TOAST_MS - 1);
    expect(toasts.getToast()?.text).toBe('second');
    await vi.advanceTimersByTimeAsync(1);
    expect(toasts.getToast()).toBeNull();
  });

  it.each([
    { toast: { type: 'warning', text: 'w', durationMs: 5000 }, shown: 5000 },
    { toast: { type: 'error', text: 'e', durationMs: 8000 }, shown: 8000 },
    { toast: { type: 'info', text: 'i' }, shown: APP_TOAST_MS },
  ] as const)('a $toast.type toast keeps its kind, shows $shown ms and fades out over its last 300 ms', async ({ toast, shown }) => {
    vi.useFakeTimers();
    const toasts = createToastState();
    toasts.show(toast);
    expect(toasts.getToast()).toMatchObject({ type: toast.type, text: toast.text, hiding: false });
    await vi.advanceTimersByTimeAsync(shown - FADE_MS);
    expect(toasts.getToast()).toMatchObject({ type: toast.type, hiding: true });
    await vi.advanceTimersByTimeAsync(FADE_MS - 1);
    expect(toasts.getToast()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(toasts.getToast()).toBeNull();
  });
});

describe('timer sounds', () => {
  let logs: string[];
  beforeEach(() => {
    logs = [];
    for (const level of ['log', 'info', 'warn', 'error'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
        logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
      });
    }
  });

  function clip(src: string, play: () => Promise<void> = () => Promise.resolve()): SoundClip & { src: string; plays: number } {
    const c = {
      src,
      volume: 1,
      preload: 'none',
      currentTime: 4,
      plays: 0,
      play() {
        c.plays += 1;
        return play();
      },
    };
    return c;
  }

  it('preloads both clips once at volume 0.3 and plays each from the start', () => {
    const made: ReturnType<typeof clip>[] = [];
    const sound = createTimerSound((src) => {
      const c = clip(src);
      made.push(c);
      return c;
    });
    sound.preload();
    sound.preload();
    expect(made.map((c) => [c.src, c.volume, c.preload])).toEqual([
      ['/sounds/timer-start.mp3', 0.3, 'auto'],
      ['/sounds/timer-stop.mp3', 0.3, 'auto'],
    ]);
    sound.playStart();
    expect(made[0]?.currentTime).toBe(0);
    expect(made[0]?.plays).toBe(1);
    sound.playStop();
    expect(made[1]?.plays).toBe(1);
    expect(logs).toEqual(['[TimerSound] Audio files preloaded', '[TimerSound] START', '[TimerSound] STOP']);
  });

  it('without clips it only logs', () => {
    const sound = createTimerSound(() => {
      throw new Error('no Audio');
    });
    sound.preload();
    sound.playStart();
    sound.playStop();
    expect(logs).toEqual([
      '[TimerSound] Failed to preload audio: no Audio',
      '[TimerSound] START (audio not available)',
      '[TimerSound] STOP (audio not available)',
    ]);
  });

  it('a refused play is logged with its message', async () => {
    const sound = createTimerSound((src) => clip(src, () => Promise.reject(new Error('NotAllowedError'))));
    sound.preload();
    sound.playStart();
    await Promise.resolve();
    await Promise.resolve();
    expect(logs).toContain('[TimerSound] START play failed: NotAllowedError');
  });
});
