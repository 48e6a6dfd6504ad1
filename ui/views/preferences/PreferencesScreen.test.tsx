// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../../foundation/testing/fakeNative';
import { restartUi } from '../../foundation/testing/restart';
import type { Scheduler } from '../../foundation/timers';
import type { ProjectPreferencesAnswer } from '../../preferences/types';
import type { PreferencesScreenDeps } from './PreferencesScreen';
import type { UpdateChecker } from './updateCheck';

// The screen over the real preference store and settings files (fake native facilities).

let native: FakeNative;
let now: number;
const clock: Scheduler = {
  now: () => now,
  setTimeout: (cb, ms) => setTimeout(cb, ms),
  clearTimeout: (h) => clearTimeout(h),
  setInterval: (cb, ms) => setInterval(cb, ms),
  clearInterval: (h) => clearInterval(h),
};

const local = {
  screenshot: { enabled: true, intervalMinutes: 5, blurEnabled: false, showPreview: true, useOverlayPreview: true, previewTimeoutSeconds: 10 },
  idle: { enabled: true, thresholdMinutes: 5, behavior: 'auto_pause' },
  webcam: { enabled: true, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10 },
};

const prefs = (over: Partial<ProjectPreferencesAnswer['effective_prefs']> = {}) => ({
  screenshots_enabled: true,
  screenshot_interval_minutes: 10,
  screenshots_blur_enabled: null,
  show_preview: null,
  overlay_preview: null,
  cam_captures_enabled: null,
  cam_capture_interval_minutes: null,
  idle_detection_enabled: true,
  idle_timeout_minutes: 15,
  ...over,
});

async function setup(options: { answer?: ProjectPreferencesAnswer; clients?: unknown[]; checker?: UpdateChecker; autostart?: 'reject' | boolean } = {}) {
  const { createPreferenceEnforcementStore } = await import('../../preferences/preferenceEnforcementStore');
  const { createLocalSettingsStores } = await import('../../app/compositionRoot');
  const { createServicePreferenceFeed } = await import('../../preferences/serviceTargets');
  const settingsStores = createLocalSettingsStores();
  const { ThemeProvider } = await import('../app/theme');
  const { PreferencesScreen } = await import('./PreferencesScreen');
  const store = createPreferenceEnforcementStore({
    fetchPreferences: () => Promise.resolve(options.answer ?? null),
    scheduler: clock,
    settingsStores,
    feed: createServicePreferenceFeed(),
  });
  store.setLocalSettings(local.screenshot, local.idle, local.webcam);
  if (options.answer) await store.loadEffectivePreferences(42);
  const applied: { name: string; settings: unknown }[] = [];
  const opened: string[] = [];
  const autostartState = { enabled: options.autostart === true };
  const deps: PreferencesScreenDeps = {
    store,
    settingsStore: (name) => settingsStores[name],
    applyToService: (name, settings) => applied.push({ name, settings }),
    loadCachedClients: () => Promise.resolve(null),
    saveCachedClients: vi.fn(() => Promise.resolve()),
    fetchClients: () => Promise.resolve((options.clients ?? []) as never),
    appVersion: () => Promise.resolve('1.2.3'),
    openExternalUrl: (url) => {
      opened.push(url);
      return Promise.reject(new Error('no browser'));
    },
    openInBrowserWindow: (url) => opened.push(`window:${url}`),
    autostart: {
      isEnabled: () => (options.autostart === 'reject' ? Promise.reject(new Error('Unknown command')) : Promise.resolve(autostartState.enabled)),
      enable: () => {
        autostartState.enabled = true;
        return Promise.resolve(null);
      },
      disable: () => {
        autostartState.enabled = false;
        return Promise.resolve(null);
      },
    },
    updateChecker: options.checker ?? null,
    logout: vi.fn(() => Promise.resolve()),
    scheduler: clock,
  };
  const back = vi.fn();
  render(
    <ThemeProvider>
      <PreferencesScreen back={back} deps={deps} />
    </ThemeProvider>,
  );
  await screen.findByText('Enable screenshots');
  await screen.findByText('Enable webcam capture');
  await screen.findByText('Enable idle detection');
  return { store, applied, opened, deps };
}

const switchOf = (id: string) => document.getElementById(id) as HTMLInputElement;

beforeEach(async () => {
  now = Date.parse('2026-03-04T10:00:00.000Z');
  native = new FakeNative();
  await restartUi(native);
  native.seedStore('screenshot-settings.json', { settings: local.screenshot });
  native.seedStore('idle-settings.json', { settings: local.idle });
  native.seedStore('cam-capture-settings.json', { settings: local.webcam });
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('own mode', () => {
  it('turning screenshots off saves the file, tells the service and hands the store the new local settings', async () => {
    const { store, applied } = await setup();
    expect(screen.queryByText(/managed by your client/)).toBeNull();
    fireEvent.click(switchOf('pref-shot-enabled'));
    await waitFor(() => expect(native.savedValue('screenshot-settings.json', 'settings')).toMatchObject({ enabled: false }));
    expect(applied).toContainEqual({ name: 'screenshot', settings: expect.objectContaining({ enabled: false }) as unknown });
    await waitFor(() => expect(store.getLocalSettings().screenshot?.enabled).toBe(false));
    expect(store.getEffectivePrefs().screenshot.enabled).toBe(false);
    expect(switchOf('pref-shot-enabled').checked).toBe(false);
    // With screenshots off the interval cannot be chosen.
    expect((document.getElementById('pref-shot-interval') as HTMLButtonElement).disabled).toBe(true);
  });

  it('two clicks on a switch within 300 ms change it once; a third after 300 ms changes it back', async () => {
    await setup();
    fireEvent.click(switchOf('pref-shot-blur'));
    now += 299;
    fireEvent.click(switchOf('pref-shot-blur'));
    await waitFor(() => expect(native.savedValue('screenshot-settings.json', 'settings')).toMatchObject({ blurEnabled: true }));
    expect(switchOf('pref-shot-blur').checked).toBe(true);
    now += 1;
    fireEvent.click(switchOf('pref-shot-blur'));
    await waitFor(() => expect(native.savedValue('screenshot-settings.json', 'settings')).toMatchObject({ blurEnabled: false }));
  });

  it('with idle detection off the threshold list is disabled; a chosen threshold is saved as a number', async () => {
    await setup();
    fireEvent.click(screen.getByRole('button', { name: /Idle threshold/ }));
    fireEvent.click(screen.getByRole('option', { name: '15 minutes' }));
    await waitFor(() => expect(native.savedValue('idle-settings.json', 'settings')).toMatchObject({ thresholdMinutes: 15 }));
    now += 1000;
    fireEvent.click(switchOf('pref-idle-enabled'));
    await waitFor(() => expect((document.getElementById('pref-idle-threshold') as HTMLButtonElement).disabled).toBe(true));
  });
});

describe('project mode', () => {
  const enforced: ProjectPreferencesAnswer = {
    client_owner_id: 9,
    is_locked: true,
    has_enforced_prefs: true,
    lock_state: { idleTimeout: true },
    effective_prefs: prefs(),
  };

  it.each([
    [[{ id: 1, name: 'Northwind Logistics', organization_id: 9 }], 'Some settings are managed by your client (Northwind Logistics)'],
    [[], 'Some settings are managed by your client (Client #9)'],
  ])('a locked idle timeout: banner names the client, the list is disabled and shows the enforced value', async (clients, banner) => {
    await setup({ answer: enforced, clients });
    await screen.findByText(banner);
    const list = document.getElementById('pref-idle-threshold') as HTMLButtonElement;
    expect(list.disabled).toBe(true);
    expect(list.textContent).toBe('15 minutes');
    expect(document.querySelector('[data-locked] #pref-idle-threshold')).not.toBeNull();
    // Unlocked items stay usable.
    expect(switchOf('pref-shot-blur').disabled).toBe(false);
    // The local file keeps the user's own threshold.
    expect(native.savedValue('idle-settings.json', 'settings')).toMatchObject({ thresholdMinutes: 5 });
  });

  it('server defaults: turning blur on changes it for the project only', async () => {
    const { store } = await setup({ answer: { ...enforced, is_locked: false, has_enforced_prefs: false, lock_state: null } });
    expect(screen.queryByText(/managed by your client/)).toBeNull();
    fireEvent.click(switchOf('pref-shot-blur'));
    await waitFor(() =>
      expect(native.savedValue('freelancer-project-preferences.json', 'project_42')).toMatchObject({ prefs: { screenshot: { blurEnabled: true } } }),
    );
    expect(store.getEffectivePrefs().screenshot.blurEnabled).toBe(true);
    expect(native.savedValue('screenshot-settings.json', 'settings')).toMatchObject({ blurEnabled: false });
    // Back in own mode the local setting is unchanged.
    expect(store.getLocalSettings().screenshot?.blurEnabled).toBe(false);
    act(() => store.resetEffectivePreferences());
    expect(store.getEffectivePrefs().screenshot.blurEnabled).toBe(false);
  });
});

describe('about, start at login and log out', () => {
  it('an update check that finds nothing says so, offers Check Again and returns to the plain text after 5 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await setup({ checker: { check: () => Promise.resolve('up_to_date') } });
    await screen.findByText('1.2.3');
    fireEvent.click(screen.getByRole('button', { name: 'Check for Updates' }));
    await screen.findByText('Velmora is up to date (v1.2.3)');
    expect(screen.getByRole('button', { name: 'Check Again' })).toBeTruthy();
    expect(screen.getByText(/You are running the latest version of Velmora\./)).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(screen.getByText('Check if a newer version is available')).toBeTruthy();
  });

  it('an installation updated by its package manager says so in the update row, with no button', async () => {
    const check = vi.fn(() => Promise.resolve('up_to_date' as const));
    await setup({
      checker: { check, howUpdated: () => Promise.resolve('Velmora is updated by your package manager (apt).') },
    });
    await screen.findByText('Velmora is updated by your package manager (apt).');
    expect(screen.queryByRole('button', { name: 'Check for Updates' })).toBeNull();
    expect(check).not.toHaveBeenCalled();
  });

  it('links open through the shell, falling back to a browser window', async () => {
    const { opened } = await setup();
    fireEvent.click(screen.getByRole('button', { name: 'Privacy Policy' }));
    await waitFor(() => expect(opened).toEqual(['https://velmora.app/privacy-policy/', 'window:https://velmora.app/privacy-policy/']));
  });

  it('start at login follows the facility and stays usable-looking but disabled when it is missing', async () => {
    await setup({ autostart: false });
    await waitFor(() => expect(switchOf('pref-autostart').disabled).toBe(false));
    fireEvent.click(switchOf('pref-autostart'));
    await waitFor(() => expect(switchOf('pref-autostart').checked).toBe(true));
    cleanup();
    await setup({ autostart: 'reject' });
    await screen.findByText('Not available on this system');
    expect(switchOf('pref-autostart').disabled).toBe(true);
  });

  it('Log Out runs once and shows its progress', async () => {
    let finish: () => void = () => undefined;
    const { deps } = await setup();
    const logout = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    deps.logout = logout;
    fireEvent.click(screen.getByRole('button', { name: 'Log Out' }));
    const busy = await screen.findByRole('button', { name: /Logging Out/ });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(busy);
    expect(logout).toHaveBeenCalledTimes(1);
    finish();
  });
});
