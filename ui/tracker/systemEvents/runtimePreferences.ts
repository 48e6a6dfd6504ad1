import { createLogger } from '../../foundation/logger';
import type { EffectivePreferences } from '../../preferences/types';
import type { CaptureSettingsTarget, IdleServiceLike } from './ports';

const logger = createLogger('applyRuntimePreferences');

export type RuntimePreferenceSource = 'timer_start' | 'enforcement_change';

export interface RuntimePreferenceTargets {
  idle: Pick<IdleServiceLike, 'updateSettings'>;
  screenshot?: CaptureSettingsTarget;
  camCapture?: CaptureSettingsTarget;
}

// Pushes effective preferences into the idle, screenshot and webcam services, in that order.
export function applyRuntimePreferences(
  targets: RuntimePreferenceTargets,
  prefs: EffectivePreferences,
  timeEntryId: number | string | null,
  source: RuntimePreferenceSource,
  now: () => string = () => new Date().toISOString(),
): void {
  const shot = prefs.screenshot;
  const idle = prefs.idle;
  logger.info(
    `source=${source} at=${now()} timeEntryId=${String(timeEntryId)} ` +
      `screenshot={enabled:${String(shot?.enabled)}, interval:${String(shot?.intervalMinutes)}, blur:${String(shot?.blurEnabled)}, ` +
      `preview:${String(shot?.showPreview)}, overlay:${String(shot?.overlayPreview)}} ` +
      `idle={enabled:${String(idle?.enabled)}, timeout:${String(idle?.timeoutMinutes)}}`,
  );
  targets.idle.updateSettings({ enabled: idle.enabled, thresholdMinutes: idle.timeoutMinutes });
  targets.screenshot?.updateSettings({
    enabled: shot.enabled,
    intervalMinutes: shot.intervalMinutes,
    blurEnabled: shot.blurEnabled,
    showPreview: shot.showPreview,
    useOverlayPreview: shot.overlayPreview,
  });
  const cam = prefs.camCapture as Partial<EffectivePreferences['camCapture']> | undefined;
  targets.camCapture?.updateSettings({
    enabled: cam?.enabled ?? true,
    intervalMinutes: cam?.intervalMinutes ?? 10,
    showPreview: shot?.showPreview ?? true,
    previewTimeoutSeconds: 10,
  });
  logger.info('Services updated successfully');
}
