import { useEffect, useRef, useState } from 'react';
import type { CapturedScreen } from '../../foundation/bridgeTypes';
import { createLogger } from '../../foundation/logger';
import { systemScheduler, type Scheduler, type TimerHandle } from '../../foundation/timers';
import type { TrackerToast } from '../../tracker/types';
import type { PendingScreenshot, ScreenshotEvent, ScreenshotSettings } from '../../capture/types';
import './screenshotStatus.css';

const shotLog = createLogger('Screenshot');
const capLog = createLogger('ScreenshotCap');

export type ShotStatus = 'idle' | 'capturing' | 'uploading' | 'success' | 'failed';

// What the view needs of the screenshot service and its stores.
export interface ScreenshotViewPort {
  subscribe(listener: (event: ScreenshotEvent) => void): () => void;
  getSettings(): ScreenshotSettings;
  approveCurrentPreview(): Promise<void>;
  skipCurrentPreview(): Promise<void>;
  promotePendingReviewsToQueue(): Promise<number>;
  recoverSyncingToQueue(): Promise<number>;
  // The settings in force: the user's own, or what the organisation or project sets.
  subscribeSettings(listener: (settings: Pick<ScreenshotSettings, 'enabled' | 'intervalMinutes'>) => void): () => void;
  refreshCapFromClients(): Promise<void>;
  recordScreenshotTime(at: string): Promise<void>;
  // The webcam service's events: its photos use the same allowance.
  subscribeWebcam(listener: (event: { type: string }) => void): () => void;
}

// Webcam events after which the allowance shown is out of date.
const WEBCAM_ALLOWANCE_EVENTS = new Set(['cam_capture_uploaded', 'cam_capture_queued', 'cam_capture_complete']);

export interface ScreenshotStatusProps {
  port: ScreenshotViewPort;
  active: boolean;
  online: boolean;
  showToast: (toast: TrackerToast) => void;
  // Recomputes the allowance shown under the timer.
  onCapChange: () => void;
  // The manual stop, for a plan limit.
  stopTimer: () => Promise<void>;
  scheduler?: Scheduler;
}

const LABELS: Record<Exclude<ShotStatus, 'idle'>, [string, string]> = {
  capturing: ['📷', 'Capturing...'],
  uploading: ['⬆️', 'Uploading...'],
  success: ['✅', 'Uploaded!'],
  failed: ['❌', 'Upload failed'],
};

function imageSource(data: string): string {
  if (data.startsWith('data:')) return data;
  const type = data.startsWith('UklGR') ? 'image/webp' : data.startsWith('/9j/') ? 'image/jpeg' : 'image/png';
  return `data:${type};base64,${data}`;
}

// The screenshot line of the tracker (what the capture is doing, or when the next one
// comes), the in-window preview, and the reactions to the service's events.
export function ScreenshotStatus({ port, active, online, showToast, onCapChange, stopTimer, scheduler = systemScheduler }: ScreenshotStatusProps) {
  const [status, setStatus] = useState<ShotStatus>('idle');
  const [lastCapture, setLastCapture] = useState<number | null>(null);
  const [preview, setPreview] = useState<{ shot: CapturedScreen; countdown: number | null } | null>(null);
  const [inForce, setInForce] = useState<Pick<ScreenshotSettings, 'enabled' | 'intervalMinutes'> | null>(null);
  const live = useRef({ showToast, onCapChange, stopTimer });
  useEffect(() => {
    live.current = { showToast, onCapChange, stopTimer };
  });

  // An organisation that enforces screenshots takes them whatever the user's own setting says:
  // the line follows what is in force, so the user always sees that captures are taken.
  useEffect(() => port.subscribeSettings((s) => setInForce({ enabled: s.enabled, intervalMinutes: s.intervalMinutes })), [port]);

  useEffect(
    () =>
      port.subscribeWebcam((event) => {
        if (WEBCAM_ALLOWANCE_EVENTS.has(event.type)) live.current.onCapChange();
      }),
    [port],
  );

  // Captures left in review or mid-upload by the last run go back to the queue.
  useEffect(() => {
    port.promotePendingReviewsToQueue().catch((error: unknown) => shotLog.error('Failed to promote pending reviews:', error));
    port.recoverSyncingToQueue().catch((error: unknown) => shotLog.error('Failed to recover stuck syncing entries:', error));
  }, [port]);

  useEffect(() => {
    if (!online) return;
    capLog.info('User is online, refreshing screenshot cap data from clients API...');
    void port.refreshCapFromClients().then(() => live.current.onCapChange());
  }, [port, online]);

  useEffect(() => {
    let idleTimer: TimerHandle | null = null;
    const setFor = (next: ShotStatus, idleAfterMs?: number) => {
      if (idleTimer !== null) scheduler.clearTimeout(idleTimer);
      idleTimer = null;
      setStatus(next);
      if (idleAfterMs !== undefined) idleTimer = scheduler.setTimeout(() => setStatus('idle'), idleAfterMs);
    };
    const off = port.subscribe((event) => {
      switch (event.type) {
        case 'capture_started':
          setFor('capturing');
          break;
        case 'capture_complete': {
          const at = scheduler.now();
          setLastCapture(at);
          void port.recordScreenshotTime(new Date(at).toISOString()).catch(() => undefined);
          live.current.onCapChange();
          if (!port.getSettings().showPreview) break;
          setFor('idle');
          break;
        }
        case 'preview_started':
          if (!event.useOverlayPreview) setPreview({ shot: event.screenshot.screenshot, countdown: event.screenshot.previewCountdown ?? null });
          break;
        case 'preview_countdown':
          setPreview((p) => (p ? { ...p, countdown: event.remaining } : p));
          break;
        case 'upload_started':
          setFor('uploading');
          break;
        case 'upload_complete':
          setFor('success', 3000);
          setPreview(null);
          live.current.onCapChange();
          break;
        case 'upload_failed':
          setFor('failed', 5000);
          setPreview(null);
          shotLog.warn(`Upload failed (non-fatal): ${event.error}`);
          live.current.showToast({ type: 'warning', text: 'Screenshot upload failed; will retry.', durationMs: 4000 });
          break;
        case 'screenshot_skipped':
          setFor('idle');
          setPreview(null);
          break;
        case 'capture_failed':
          shotLog.error(`Capture failed: ${event.error}`);
          setFor('failed', 5000);
          break;
        case 'screenshot_queued':
          setFor('idle');
          setPreview(null);
          shotLog.info(`Queued for offline sync: ${event.clientUid}`);
          break;
        case 'stale_timer_detected':
          live.current.showToast({ type: 'warning', text: 'Screenshot failed: server entry missing. Timer continues.', durationMs: 5000 });
          break;
        case 'screenshot_cap_reached':
          capLog.warn('Cap reached event received, stopping timer');
          live.current.showToast({ type: 'error', text: 'Screenshot limit reached. Timer stopped. Please contact your admin.', durationMs: 8000 });
          void live.current.stopTimer();
          break;
        default:
          break;
      }
    });
    return () => {
      off();
      if (idleTimer !== null) scheduler.clearTimeout(idleTimer);
    };
  }, [port, scheduler]);

  let line: React.ReactNode = null;
  if (active && (inForce?.enabled ?? true)) {
    const [icon, text] =
      status === 'idle'
        ? [
            '📸',
            lastCapture !== null
              ? `Last: ${new Date(lastCapture).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}`
              : `Next in ~${inForce?.intervalMinutes ?? port.getSettings().intervalMinutes}min`,
          ]
        : LABELS[status];
    line = (
      <p className={`shot-status shot-status--${status}`} role="status" aria-label="Screenshot status">
        <span className="shot-status__icon" aria-hidden="true">
          {icon}
        </span>
        <span className="shot-status__text">{text}</span>
      </p>
    );
  }

  return (
    <>
      {line}
      {active && preview && (
        <div className="dialog-backdrop">
          <div className="dialog card shot-preview" role="dialog" aria-modal="true" aria-labelledby="shot-preview-title">
            <header className="dialog__header">
              <h2 id="shot-preview-title" className="dialog__title">
                Screenshot Captured
              </h2>
              {preview.countdown !== null && <span className="shot-preview__countdown">Auto-upload in {preview.countdown}s</span>}
            </header>
            <img className="shot-preview__image" src={imageSource(preview.shot.image_data)} alt="Screenshot preview" />
            <div className="shot-preview__actions">
              <button type="button" className="btn btn--secondary" onClick={() => void port.skipCurrentPreview()}>
                Skip
              </button>
              <button type="button" className="btn btn--primary" onClick={() => void port.approveCurrentPreview()}>
                Upload Now
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}

export type { PendingScreenshot };
