import { describe, expect, it } from 'vitest';
import type { CapabilityState, DesktopCapabilityReport } from '../foundation/bridgeTypes';
import { capabilityLines, capabilitySummary } from './desktopCapabilities';

const ok = (mechanism: string, consent?: CapabilityState['consent']): CapabilityState => ({ state: 'available', mechanism, detail: '', consent });

function report(family: DesktopCapabilityReport['session']['family'], description: string, over: Partial<DesktopCapabilityReport['capabilities']> = {}): DesktopCapabilityReport {
  return {
    session: { display: 'wayland', family, desktop: '', description, windows: 'xwayland' },
    capabilities: {
      screenshots: ok('xdg-desktop-portal', 'approved'),
      idle: ok('org.gnome.Mutter.IdleMonitor'),
      lock: ok('logind LockedHint'),
      foreground_window: { state: 'needs_setup', mechanism: '', detail: 'App usage needs the Velmora Shell extension.' },
      input_counts: { state: 'limited', mechanism: 'XInput2, RECORD', detail: 'Wayland shows keyboard and mouse activity only from X11 programs.' },
      camera: ok('V4L2'),
      tray: { state: 'unavailable', mechanism: '', detail: 'This desktop shows no tray icons; the window stays reachable.' },
      notifications: ok('org.freedesktop.Notifications'),
      ...over,
    },
  };
}

describe('desktop capabilities as people read them', () => {
  it('summarises a GNOME session and offers the extension only on GNOME', () => {
    const gnome = report('gnome', 'GNOME on Wayland');
    expect(capabilitySummary(gnome)).toBe('GNOME on Wayland: screenshots ✓ (approved), idle time ✓, screen lock ✓, app usage ◐');
    const lines = capabilityLines(gnome);
    expect(lines.map((l) => l.name)).toEqual(['screenshots', 'idle', 'lock', 'foreground_window', 'input_counts', 'camera', 'tray', 'notifications']);
    expect(lines.find((l) => l.name === 'foreground_window')).toMatchObject({ mark: '◐', needsExtension: true, text: 'App usage needs the Velmora Shell extension.' });
    expect(lines.find((l) => l.name === 'tray')).toMatchObject({ mark: '✗' });
    expect(lines.find((l) => l.name === 'screenshots')?.text).toBe('xdg-desktop-portal · approved');

    const kde = capabilityLines(report('kde', 'KDE Plasma on Wayland'));
    expect(kde.find((l) => l.name === 'foreground_window')?.needsExtension).toBe(false);
  });

  it('never shows a limited capability as measured', () => {
    const sway = report('wlroots', 'wlroots (sway) on Wayland', { input_counts: { state: 'limited', mechanism: 'XInput2, RECORD', detail: '' } });
    const input = capabilityLines(sway).find((l) => l.name === 'input_counts');
    expect(input).toMatchObject({ mark: '◐', text: 'Limited here.' });
  });
});
