import { invoke, listen } from '../foundation/bridge';
import type { OverlayItem } from '../foundation/bridgeTypes';

export type { OverlayItem };

export const SCREENSHOT_ITEM_TITLE = 'Screenshot Preview';
export const CAM_ITEM_TITLE = 'Webcam Capture Preview';

// "overlay-action" as the main window receives it; the page names the uid either way.
export interface OverlayActionEvent {
  action?: unknown;
  clientUid?: unknown;
  client_uid?: unknown;
}

// The overlay window's commands and its one event, behind one seam for tests.
export interface OverlayNative {
  setDualOverlayData(items: OverlayItem[], countdown: number): Promise<unknown>;
  show(): Promise<unknown>;
  updateCountdown(countdown: number): Promise<unknown>;
  clear(): Promise<unknown>;
  close(): Promise<unknown>;
  onAction(handler: (payload: OverlayActionEvent) => void): () => void;
}

export const bridgeOverlayNative: OverlayNative = {
  setDualOverlayData: (items, countdown) => invoke('set_dual_overlay_data', { items, countdown }),
  show: () => invoke('show_screenshot_overlay'),
  updateCountdown: (countdown) => invoke('update_overlay_countdown', { countdown: Math.max(0, countdown) }),
  clear: () => invoke('clear_overlay_data'),
  close: () => invoke('close_screenshot_overlay'),
  onAction: (handler) => listen('overlay-action', (payload: unknown) => handler((payload ?? {}) as OverlayActionEvent)),
};

export function actionUid(payload: OverlayActionEvent): string | null {
  const uid = payload.clientUid ?? payload.client_uid;
  return typeof uid === 'string' && uid !== '' ? uid : null;
}
