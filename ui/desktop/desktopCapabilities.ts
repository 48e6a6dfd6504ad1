import type { CapabilityName, CapabilityState, DesktopCapabilityReport } from '../foundation/bridgeTypes';

// What the "This desktop" panel and the Linux permissions dialog say about this session,
// from the native capability report: one line per capability, in the report's order.
export interface CapabilityLine {
  name: CapabilityName;
  label: string;
  mark: '✓' | '◐' | '✗';
  text: string;
  // "Install…": the GNOME Shell extension that tells the focused window.
  needsExtension: boolean;
}

const LABELS: Record<CapabilityName, string> = {
  screenshots: 'Screenshots',
  idle: 'Idle time',
  lock: 'Screen lock',
  foreground_window: 'App usage',
  input_counts: 'Keyboard & mouse counts',
  camera: 'Camera',
  tray: 'Tray icon',
  notifications: 'Notifications',
};

export const CAPABILITY_ORDER: CapabilityName[] = ['screenshots', 'idle', 'lock', 'foreground_window', 'input_counts', 'camera', 'tray', 'notifications'];

const CONSENT: Record<string, string> = { approved: 'approved', denied: 'refused', ask: 'asks first' };

function lineText(state: CapabilityState): string {
  const consent = state.consent ? CONSENT[state.consent] : undefined;
  if (state.state === 'available') return [state.mechanism, consent].filter(Boolean).join(' · ');
  return state.detail || (state.state === 'unavailable' ? 'Not available here.' : 'Limited here.');
}

export function capabilityLines(report: DesktopCapabilityReport): CapabilityLine[] {
  return CAPABILITY_ORDER.filter((name) => report.capabilities[name]).map((name) => {
    const state = report.capabilities[name];
    const needsExtension = name === 'foreground_window' && state.state === 'needs_setup' && report.session.family === 'gnome';
    return {
      name,
      label: LABELS[name],
      mark: state.state === 'available' ? '✓' : state.state === 'unavailable' ? '✗' : '◐',
      text: lineText(state),
      needsExtension,
    };
  });
}

// "GNOME on Wayland: screenshots ✓ (approved), idle ✓, app usage ◐" — the panel's heading line.
export function capabilitySummary(report: DesktopCapabilityReport): string {
  const parts = capabilityLines(report)
    .filter((line) => ['screenshots', 'idle', 'lock', 'foreground_window'].includes(line.name))
    .map((line) => {
      const consent = line.name === 'screenshots' ? report.capabilities.screenshots.consent : undefined;
      const shown = consent && CONSENT[consent] ? ` (${CONSENT[consent]})` : '';
      return `${line.label.toLowerCase()} ${line.mark}${shown}`;
    });
  return `${report.session.description}: ${parts.join(', ')}`;
}
