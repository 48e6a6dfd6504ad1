// The timer start and stop sounds, played by the tracking controller.
import { log } from '../../foundation/logger';

export const TIMER_START_SOUND = '/sounds/timer-start.mp3';
export const TIMER_STOP_SOUND = '/sounds/timer-stop.mp3';
export const TIMER_SOUND_VOLUME = 0.3;

export interface SoundClip {
  volume: number;
  preload: string;
  currentTime: number;
  play(): Promise<void> | void;
}

export interface TimerSound {
  preload: () => void;
  playStart: () => void;
  playStop: () => void;
}

export function createTimerSound(createClip: (src: string) => SoundClip = (src) => new Audio(src)): TimerSound {
  let clips: { start: SoundClip; stop: SoundClip } | null = null;
  let preloaded = false;

  function play(clip: SoundClip | undefined, name: 'START' | 'STOP'): void {
    if (!clip) {
      log.info(`[TimerSound] ${name} (audio not available)`);
      return;
    }
    const failed = (error: unknown) =>
      log.warn(`[TimerSound] ${name} play failed:`, error instanceof Error ? error.message : String(error));
    try {
      clip.currentTime = 0;
      const result = clip.play();
      log.info(`[TimerSound] ${name}`);
      if (result && typeof result.catch === 'function') result.catch(failed);
    } catch (error) {
      failed(error);
    }
  }

  return {
    preload() {
      if (preloaded) return;
      preloaded = true;
      try {
        const make = (src: string) => {
          const clip = createClip(src);
          clip.volume = TIMER_SOUND_VOLUME;
          clip.preload = 'auto';
          return clip;
        };
        clips = { start: make(TIMER_START_SOUND), stop: make(TIMER_STOP_SOUND) };
        log.info('[TimerSound] Audio files preloaded');
      } catch (error) {
        clips = null;
        log.error('[TimerSound] Failed to preload audio:', error);
      }
    },
    playStart: () => play(clips?.start, 'START'),
    playStop: () => play(clips?.stop, 'STOP'),
  };
}

export const timerSound: TimerSound = createTimerSound();
export const preloadTimerSounds = (): void => timerSound.preload();
export const playTimerStartSound = (): void => timerSound.playStart();
export const playTimerStopSound = (): void => timerSound.playStop();
