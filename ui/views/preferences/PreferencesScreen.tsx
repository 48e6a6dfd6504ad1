import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { DesktopCapabilityReport } from '../../foundation/bridgeTypes';
import { ThisDesktopPanel } from './ThisDesktopPanel';
import type { Client } from '../../foundation/catalogueApi';
import { createLogger, log } from '../../foundation/logger';
import { systemScheduler, type Scheduler } from '../../foundation/timers';
import type { LocalSettingsStores } from '../../preferences/localSettingsStores';
import type { PreferenceEnforcementStore } from '../../preferences/preferenceEnforcementStore';
import type { PreferenceTargetName, PreferenceTargets } from '../../preferences/serviceTargets';
import type {
  LocalCamCaptureSettings,
  LocalIdleSettings,
  LocalScreenshotSettings,
  PreferenceLockState,
  PreferenceStoreState,
} from '../../preferences/types';
import { ThemeToggle } from '../app/theme';
import { ArrowLeftIcon, LockIcon, Spinner } from '../icons';
import { SettingSelect, type SettingOption } from './SettingSelect';
import type { UpdateChecker, UpdateCheckStatus } from './updateCheck';
import './preferences.css';

// The preferences screen with everything it uses passed in; PreferencesView wires the real parts.

export const SWITCH_GUARD_MS = 300;
export const UPDATE_STATUS_RESET_MS = 5000;
export const PRODUCT_SITE = 'https://velmora.app';

export interface PreferencesScreenDeps {
  store: PreferenceEnforcementStore;
  settingsStore: <K extends keyof LocalSettingsStores>(name: K) => LocalSettingsStores[K];
  // A service's `updateSettings`.
  applyToService: <K extends PreferenceTargetName>(name: K, settings: PreferenceTargets[K]) => void;
  loadCachedClients: () => Promise<Client[] | null>;
  saveCachedClients: (clients: Client[]) => Promise<void>;
  fetchClients: () => Promise<Client[]>;
  appVersion: () => Promise<string>;
  openExternalUrl: (url: string) => Promise<unknown>;
  openInBrowserWindow: (url: string) => void;
  autostart: { isEnabled: () => Promise<boolean>; enable: () => Promise<unknown>; disable: () => Promise<unknown> };
  updateChecker: UpdateChecker | null;
  // The native capability report of this session; the panel is left out without it.
  desktopCapabilities?: () => Promise<DesktopCapabilityReport>;
  logout: () => Promise<void>;
  scheduler?: Scheduler;
}

export interface PreferencesScreenProps {
  back: () => void;
  deps: PreferencesScreenDeps;
}

type Group = 'screenshot' | 'idle' | 'camCapture';
type LocalOf = { screenshot: LocalScreenshotSettings; idle: LocalIdleSettings; camCapture: LocalCamCaptureSettings };

const viewLog = createLogger('PreferencesView');

const IDLE_OPTIONS: SettingOption[] = [1, 3, 5, 10, 15].map((n) => ({ value: n, label: n === 1 ? '1 minute' : `${n} minutes` }));
const INTERVAL_OPTIONS: SettingOption[] = [1, 5, 10, 15].map((n) => ({ value: n, label: n === 1 ? 'Every 1 minute' : `Every ${n} minutes` }));

// The seven capture settings whose lock shows the banner (the two preview switches do not).
const BANNER_LOCKS: (keyof PreferenceLockState)[] = [
  'screenshotEnabled',
  'screenshotInterval',
  'screenshotBlur',
  'camCaptureEnabled',
  'camCaptureInterval',
  'idleEnabled',
  'idleTimeout',
];

// Each lock, the local field it guards and the effective value in force.
const LOCKED_FIELDS: { lock: keyof PreferenceLockState; group: Group; field: string; effective: (s: PreferenceStoreState) => unknown }[] = [
  { lock: 'screenshotEnabled', group: 'screenshot', field: 'enabled', effective: (s) => s.effectivePrefs.screenshot.enabled },
  { lock: 'screenshotInterval', group: 'screenshot', field: 'intervalMinutes', effective: (s) => s.effectivePrefs.screenshot.intervalMinutes },
  { lock: 'screenshotBlur', group: 'screenshot', field: 'blurEnabled', effective: (s) => s.effectivePrefs.screenshot.blurEnabled },
  { lock: 'showPreview', group: 'screenshot', field: 'showPreview', effective: (s) => s.effectivePrefs.screenshot.showPreview },
  { lock: 'overlayPreview', group: 'screenshot', field: 'useOverlayPreview', effective: (s) => s.effectivePrefs.screenshot.overlayPreview },
  { lock: 'camCaptureEnabled', group: 'camCapture', field: 'enabled', effective: (s) => s.effectivePrefs.camCapture.enabled },
  { lock: 'camCaptureInterval', group: 'camCapture', field: 'intervalMinutes', effective: (s) => s.effectivePrefs.camCapture.intervalMinutes },
  { lock: 'idleEnabled', group: 'idle', field: 'enabled', effective: (s) => s.effectivePrefs.idle.enabled },
  { lock: 'idleTimeout', group: 'idle', field: 'thresholdMinutes', effective: (s) => s.effectivePrefs.idle.timeoutMinutes },
];

export function clientNameFor(clients: Client[] | null, ownerId: number): string | null {
  if (!clients) return null;
  // The owner is an organisation; a client record names it through organization_id.
  const byOrganization = clients.find((c) => Number(c.organization_id) === ownerId);
  const match = byOrganization ?? clients.find((c) => Number(c.id) === ownerId);
  return match && typeof match.name === 'string' && match.name !== '' ? match.name : null;
}

function Section({ title, loading, children }: { title: string; loading?: boolean; children?: ReactNode }) {
  const id = `pref-section-${title.replace(/\W+/g, '-').toLowerCase()}`;
  return (
    <section className="pref-section" aria-labelledby={id}>
      <h2 className="pref-section__title" id={id}>
        {title}
      </h2>
      <div className="pref-section__body">{loading ? <p className="pref-section__loading">Loading...</p> : children}</div>
    </section>
  );
}

interface RowProps {
  id: string;
  label: string;
  description?: string;
  locked?: boolean;
  children: ReactNode;
}

function Row({ id, label, description, locked = false, children }: RowProps) {
  return (
    <div className={`pref-row${locked ? ' pref-row--locked' : ''}`} data-locked={locked || undefined}>
      <div className="pref-row__text">
        <span className="pref-row__label" id={`${id}-label`}>
          {label}
          {locked && (
            <span className="pref-row__lock" title="Managed by your client" aria-label="Locked">
              <LockIcon size={13} />
            </span>
          )}
        </span>
        {description && <span className="pref-row__description">{description}</span>}
      </div>
      <div className="pref-row__control">{children}</div>
    </div>
  );
}

function Switch({ id, checked, disabled, onClick }: { id: string; checked: boolean; disabled: boolean; onClick: () => void }) {
  return (
    <label className="switch">
      <input
        type="checkbox"
        role="switch"
        id={id}
        aria-labelledby={`${id}-label`}
        checked={checked}
        disabled={disabled}
        // The box shows the setting, never its own click: the change goes through the update.
        onChange={() => undefined}
        onClick={(event) => {
          event.preventDefault();
          onClick();
        }}
      />
      <span className="switch__track" aria-hidden="true">
        <span className="switch__thumb" />
      </span>
    </label>
  );
}

export function PreferencesScreen({ back, deps }: PreferencesScreenProps) {
  const scheduler = deps.scheduler ?? systemScheduler;
  const { store } = deps;
  const enforcement = useSyncExternalStore(
    useCallback((listener: () => void) => store.subscribe(() => listener()), [store]),
    useCallback(() => store.getState(), [store]),
  );

  const [loadedScreenshot, setScreenshot] = useState<LocalScreenshotSettings | null>(null);
  const [loadedIdle, setIdle] = useState<LocalIdleSettings | null>(null);
  const [loadedWebcam, setWebcam] = useState<LocalCamCaptureSettings | null>(null);
  const [loading, setLoading] = useState({ screenshot: true, idle: true, camCapture: true });
  const [version, setVersion] = useState('1.0.0');
  const [updateStatus, setUpdateStatus] = useState<UpdateCheckStatus>('idle');
  const [updatedElsewhere, setUpdatedElsewhere] = useState<string | null>(null);
  const [loggingOut, setLoggingOut] = useState(false);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [autostartBusy, setAutostartBusy] = useState(false);
  const [clients, setClients] = useState<Client[] | null>(null);
  const [client, setClient] = useState<{ ownerId: number; name: string } | null>(null);
  const lastSwitchClick = useRef(Number.NEGATIVE_INFINITY);

  // --- opening ---
  useEffect(() => {
    let alive = true;
    const loadGroup = <K extends Group>(name: K, set: (value: LocalOf[K]) => void, failure: string) => {
      deps
        .settingsStore(name)
        .load()
        .then(
          (value) => {
            if (alive) set(value as LocalOf[K]);
          },
          (error: unknown) => log.error(failure, error),
        )
        .finally(() => {
          if (alive) setLoading((l) => ({ ...l, [name]: false }));
        });
    };
    loadGroup('screenshot', setScreenshot, 'Failed to load screenshot settings:');
    loadGroup('camCapture', setWebcam, 'Failed to load cam capture settings:');
    loadGroup('idle', setIdle, 'Failed to load idle settings:');
    deps.appVersion().then(
      (v) => {
        if (alive) setVersion(v);
      },
      (error: unknown) => log.error('Failed to load app version:', error),
    );
    deps.updateChecker?.howUpdated?.().then(
      (how) => {
        if (alive) setUpdatedElsewhere(how);
      },
      (error: unknown) => log.error('Failed to learn how updates arrive:', error),
    );
    deps.autostart.isEnabled().then(
      (enabled) => {
        if (alive) setAutostart(enabled);
      },
      (error: unknown) => log.warn('Start at login is not available:', error),
    );
    return () => {
      alive = false;
    };
    // Loaded once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const { source, activeProjectId, lockState, effectivePrefs } = enforcement;
  const ownMode = source === 'freelancer' && activeProjectId === null;
  const projectMode = activeProjectId !== null && (source === 'api_defaults' || source === 'client_enforced');

  // --- following locks: the view's copies show what the client enforces; nothing is saved ---
  const followed = useMemo(() => {
    const copies = { screenshot: loadedScreenshot, idle: loadedIdle, camCapture: loadedWebcam };
    if (source !== 'client_enforced' || !loadedScreenshot || !loadedIdle || !loadedWebcam) return { ...copies, changed: false };
    const next: Record<Group, Record<string, unknown>> = { screenshot: { ...loadedScreenshot }, idle: { ...loadedIdle }, camCapture: { ...loadedWebcam } };
    let changed = false;
    for (const item of LOCKED_FIELDS) {
      if (!lockState[item.lock]) continue;
      const value = item.effective(enforcement);
      if (next[item.group][item.field] !== value) {
        next[item.group][item.field] = value;
        changed = true;
      }
    }
    if (!changed) return { ...copies, changed };
    return {
      screenshot: next.screenshot as unknown as LocalScreenshotSettings,
      idle: next.idle as unknown as LocalIdleSettings,
      camCapture: next.camCapture as unknown as LocalCamCaptureSettings,
      changed,
    };
  }, [source, lockState, enforcement, loadedScreenshot, loadedIdle, loadedWebcam]);
  const screenshot = followed.screenshot;
  const idle = followed.idle;
  const webcam = followed.camCapture;
  useEffect(() => {
    if (followed.changed) viewLog.info('Syncing local state with locked enforced preferences');
  }, [followed]);
  const live = useRef({ screenshot, idle, webcam });
  useEffect(() => {
    live.current = { screenshot, idle, webcam };
  });

  // --- own-mode hand-over ---
  useEffect(() => {
    if (ownMode && screenshot && idle && webcam) store.setLocalSettings(screenshot, idle, webcam);
  }, [ownMode, screenshot, idle, webcam, store]);

  // --- the client's name for the banner ---
  const ownerId = effectivePrefs.clientOwnerId;
  useEffect(() => {
    if (ownerId === null) return undefined;
    let alive = true;
    void (async () => {
      let list = clients;
      let name = clientNameFor(list, ownerId);
      if (name === null) {
        const cached = await deps.loadCachedClients();
        if (cached) {
          list = cached;
          name = clientNameFor(list, ownerId);
        }
      }
      if (name === null) {
        try {
          const fetched = await deps.fetchClients();
          list = fetched;
          await deps.saveCachedClients(fetched);
          name = clientNameFor(list, ownerId);
        } catch (error) {
          log.error('Failed to fetch clients:', error);
        }
      }
      if (!alive) return;
      if (list !== clients) setClients(list);
      setClient({ ownerId, name: name ?? `Client #${ownerId}` });
    })();
    return () => {
      alive = false;
    };
    // The list found is kept for the next look-up, not a reason to look again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ownerId]);

  // --- update check status falls back to the plain description ---
  useEffect(() => {
    if (updateStatus !== 'up_to_date' && updateStatus !== 'error') return undefined;
    const timer = scheduler.setTimeout(() => setUpdateStatus('idle'), UPDATE_STATUS_RESET_MS);
    return () => scheduler.clearTimeout(timer);
  }, [updateStatus, scheduler]);

  // --- shown values ---
  const shownScreenshot = (local: unknown, effective: unknown) => (ownMode ? local : (effective ?? local));
  const locked = (key: keyof PreferenceLockState) => lockState[key];

  // --- update procedures ---
  async function update<K extends Group>(group: K, change: Partial<LocalOf[K]>): Promise<void> {
    const current = { screenshot: live.current.screenshot, idle: live.current.idle, camCapture: live.current.webcam }[group];
    if (!current) return;
    const next = { ...current, ...change } as LocalOf[K];
    // In project mode the view shows the effective values, which the store changes at once;
    // the local copies stay the user's own so they never leak into own mode.
    if (!projectMode) {
      if (group === 'screenshot') setScreenshot(next as LocalScreenshotSettings);
      else if (group === 'idle') setIdle(next as LocalIdleSettings);
      else setWebcam(next as LocalCamCaptureSettings);
    }
    const failure =
      group === 'screenshot'
        ? 'Failed to update screenshot settings:'
        : group === 'idle'
          ? 'Failed to update idle settings:'
          : 'Failed to update cam capture settings:';
    try {
      if (projectMode) {
        if (group === 'screenshot') {
          viewLog.info('project active - applying project-scoped freelancer edits');
          await store.updateTemporarySettings(change, null, null);
        } else if (group === 'idle') {
          await store.updateTemporarySettings(null, change, null);
        } else {
          viewLog.info('project active - applying project-scoped freelancer cam edits');
          await store.updateTemporarySettings(null, null, change);
        }
        return;
      }
      await deps.settingsStore(group).save(next as never);
      if (group === 'screenshot') {
        const s = next as LocalScreenshotSettings;
        deps.applyToService('screenshot', {
          enabled: s.enabled,
          intervalMinutes: s.intervalMinutes,
          blurEnabled: s.blurEnabled,
          showPreview: s.showPreview,
          useOverlayPreview: s.useOverlayPreview,
        });
      } else if (group === 'idle') {
        const s = next as LocalIdleSettings;
        deps.applyToService('idle', { enabled: s.enabled, thresholdMinutes: s.thresholdMinutes });
      } else {
        deps.applyToService('camCapture', { ...(next as LocalCamCaptureSettings) });
      }
      const all = { ...live.current, [group === 'camCapture' ? 'webcam' : group]: next };
      if (all.screenshot && all.idle && all.webcam) store.setLocalSettings(all.screenshot, all.idle, all.webcam);
    } catch (error) {
      log.error(failure, error);
    }
  }

  function clickSwitch<K extends Group>(group: K, field: keyof LocalOf[K] & string, lock: keyof PreferenceLockState, shown: boolean) {
    if (locked(lock)) return;
    const at = scheduler.now();
    if (at - lastSwitchClick.current < SWITCH_GUARD_MS) return;
    lastSwitchClick.current = at;
    void update(group, { [field]: !shown } as Partial<LocalOf[K]>);
  }

  // --- links, update check, start at login, log out ---
  const openLink = (path: string) => {
    const url = `${PRODUCT_SITE}${path}`;
    deps.openExternalUrl(url).catch((error: unknown) => {
      log.error('Failed to open link:', error);
      deps.openInBrowserWindow(url);
    });
  };

  const checkForUpdates = () => {
    const checker = deps.updateChecker;
    if (!checker || updateStatus === 'checking') return;
    setUpdateStatus('checking');
    checker.check().then(setUpdateStatus, (error: unknown) => {
      log.error('Update check failed:', error);
      setUpdateStatus('error');
    });
  };

  const toggleAutostart = () => {
    if (autostart === null || autostartBusy) return;
    const next = !autostart;
    setAutostartBusy(true);
    (next ? deps.autostart.enable() : deps.autostart.disable())
      .then(
        () => setAutostart(next),
        (error: unknown) => log.error('Failed to change start at login:', error),
      )
      .finally(() => setAutostartBusy(false));
  };

  const logOut = () => {
    if (loggingOut) return;
    setLoggingOut(true);
    deps.logout().catch((error: unknown) => {
      log.error('Logout failed:', error);
      setLoggingOut(false);
    });
  };

  const anyBannerLock = BANNER_LOCKS.some((key) => lockState[key]);
  const clientName = client !== null && client.ownerId === ownerId ? client.name : null;

  // Shown values.
  const idleEnabled = idle ? (shownScreenshot(idle.enabled, effectivePrefs.idle.enabled) as boolean) : false;
  const idleThreshold = idle ? (shownScreenshot(idle.thresholdMinutes, effectivePrefs.idle.timeoutMinutes) as number) : null;
  const shotEnabled = screenshot ? (shownScreenshot(screenshot.enabled, effectivePrefs.screenshot.enabled) as boolean) : false;
  const shotInterval = screenshot ? (shownScreenshot(screenshot.intervalMinutes, effectivePrefs.screenshot.intervalMinutes) as number) : null;
  const shotPreview = screenshot ? (shownScreenshot(screenshot.showPreview, effectivePrefs.screenshot.showPreview) as boolean) : false;
  const shotOverlay = screenshot ? (shownScreenshot(screenshot.useOverlayPreview, effectivePrefs.screenshot.overlayPreview) as boolean) : false;
  const shotBlur = screenshot ? (shownScreenshot(screenshot.blurEnabled, effectivePrefs.screenshot.blurEnabled) as boolean) : false;
  const camEnabled = webcam ? (shownScreenshot(webcam.enabled, effectivePrefs.camCapture.enabled) as boolean) : false;
  const camInterval = webcam ? (shownScreenshot(webcam.intervalMinutes, effectivePrefs.camCapture.intervalMinutes) as number) : null;

  const updateText =
    updateStatus === 'checking'
      ? 'Checking for new releases...'
      : updateStatus === 'up_to_date'
        ? `Velmora is up to date (v${version})`
        : updateStatus === 'available'
          ? 'New update available!'
          : updateStatus === 'error'
            ? 'Unable to check for updates'
            : 'Check if a newer version is available';

  return (
    <main className="screen preferences" data-view="preferences">
      <header className="preferences__header">
        <button type="button" className="btn btn--ghost btn--small" onClick={back} title="Back to Tracker" aria-label="Back to Tracker">
          <ArrowLeftIcon size={18} />
        </button>
        <h1 className="screen__title">Preferences</h1>
      </header>

      {anyBannerLock && (
        <p className="notice notice--info pref-banner" role="status">
          <LockIcon size={14} />
          <span>
            Some settings are managed by your client
            {clientName !== null && ` (${clientName})`}
            {enforcement.isUsingCachedPrefs && ' (using cached settings)'}
          </span>
        </p>
      )}

      <Section title="Timer" loading={loading.idle}>
        {idle && (
          <>
            <Row id="pref-idle-enabled" label="Enable idle detection" description="Detect when you're away from your computer" locked={locked('idleEnabled')}>
              <Switch
                id="pref-idle-enabled"
                checked={idleEnabled}
                disabled={locked('idleEnabled')}
                onClick={() => clickSwitch('idle', 'enabled', 'idleEnabled', idleEnabled)}
              />
            </Row>
            <Row id="pref-idle-threshold" label="Idle threshold" description="Time before considering you idle" locked={locked('idleTimeout')}>
              <SettingSelect
                id="pref-idle-threshold"
                labelledBy="pref-idle-threshold-label"
                options={IDLE_OPTIONS}
                value={idleThreshold}
                disabled={!idleEnabled || locked('idleTimeout')}
                scheduler={scheduler}
                onChange={(value) => void update('idle', { thresholdMinutes: Number(value) })}
              />
            </Row>
            <Row id="pref-idle-behavior" label="When idle is detected" description="Timer will automatically pause when you're idle">
              <span className="pref-row__fixed">Auto-pause</span>
            </Row>
          </>
        )}
      </Section>

      <Section title="Screenshots" loading={loading.screenshot}>
        {screenshot && (
          <>
            <Row id="pref-shot-enabled" label="Enable screenshots" description="Capture periodic screenshots while timer is running" locked={locked('screenshotEnabled')}>
              <Switch
                id="pref-shot-enabled"
                checked={shotEnabled}
                disabled={locked('screenshotEnabled')}
                onClick={() => clickSwitch('screenshot', 'enabled', 'screenshotEnabled', shotEnabled)}
              />
            </Row>
            <Row id="pref-shot-interval" label="Capture interval" description="How often to capture screenshots" locked={locked('screenshotInterval')}>
              <SettingSelect
                id="pref-shot-interval"
                labelledBy="pref-shot-interval-label"
                options={INTERVAL_OPTIONS}
                value={shotInterval}
                disabled={!shotEnabled || locked('screenshotInterval')}
                scheduler={scheduler}
                onChange={(value) => void update('screenshot', { intervalMinutes: Number(value) })}
              />
            </Row>
            <Row id="pref-shot-preview" label="Show preview" description="Show preview in timer window" locked={locked('showPreview')}>
              <Switch
                id="pref-shot-preview"
                checked={shotPreview}
                disabled={locked('showPreview')}
                onClick={() => clickSwitch('screenshot', 'showPreview', 'showPreview', shotPreview)}
              />
            </Row>
            <Row id="pref-shot-overlay" label="Use overlay preview" description="Show preview in always-on-top overlay window" locked={locked('overlayPreview')}>
              <Switch
                id="pref-shot-overlay"
                checked={shotOverlay}
                disabled={locked('overlayPreview')}
                onClick={() => clickSwitch('screenshot', 'useOverlayPreview', 'overlayPreview', shotOverlay)}
              />
            </Row>
            <Row id="pref-shot-blur" label="Blur screenshots" description="Apply blur for privacy" locked={locked('screenshotBlur')}>
              <Switch
                id="pref-shot-blur"
                checked={shotBlur}
                disabled={locked('screenshotBlur')}
                onClick={() => clickSwitch('screenshot', 'blurEnabled', 'screenshotBlur', shotBlur)}
              />
            </Row>
          </>
        )}
      </Section>

      <Section title="Webcam Capture" loading={loading.camCapture}>
        {webcam && (
          <>
            <Row id="pref-cam-enabled" label="Enable webcam capture" description="Capture periodic webcam photos while timer is running" locked={locked('camCaptureEnabled')}>
              <Switch
                id="pref-cam-enabled"
                checked={camEnabled}
                disabled={locked('camCaptureEnabled')}
                onClick={() => clickSwitch('camCapture', 'enabled', 'camCaptureEnabled', camEnabled)}
              />
            </Row>
            <Row id="pref-cam-interval" label="Webcam interval" description="How often to capture webcam photos" locked={locked('camCaptureInterval')}>
              <SettingSelect
                id="pref-cam-interval"
                labelledBy="pref-cam-interval-label"
                options={INTERVAL_OPTIONS}
                value={camInterval}
                disabled={!camEnabled || locked('camCaptureInterval')}
                scheduler={scheduler}
                onChange={(value) => void update('camCapture', { intervalMinutes: Number(value) })}
              />
            </Row>
          </>
        )}
      </Section>

      <Section title="Sync">
        <Row id="pref-sync" label="Offline mode" description="Time entries and screenshots are automatically queued when offline and synced when connection resumes">
          <span className="pref-row__fixed">Automatic</span>
        </Row>
      </Section>

      <Section title="Theme">
        <Row id="pref-theme" label="Apply theme on the app">
          <ThemeToggle />
        </Row>
      </Section>

      <Section title="Startup">
        <Row
          id="pref-autostart"
          label="Start at login"
          description={autostart === null ? 'Not available on this system' : 'Open Velmora when you sign in to your computer'}
        >
          <Switch id="pref-autostart" checked={autostart === true} disabled={autostart === null || autostartBusy} onClick={toggleAutostart} />
        </Row>
      </Section>

      {deps.desktopCapabilities && (
        <Section title="This desktop">
          <ThisDesktopPanel load={deps.desktopCapabilities} />
        </Section>
      )}

      <Section title="About & Updates">
        <Row id="pref-version" label="Version">
          <span className="pref-row__fixed">{version}</span>
        </Row>
        <Row id="pref-built" label="Built with">
          <span className="pref-row__fixed">GTK, WebKitGTK and React</span>
        </Row>
        <p className="pref-links">
          <button type="button" className="pref-link" onClick={() => openLink('/privacy-policy/')}>
            Privacy Policy
          </button>
          <span aria-hidden="true">•</span>
          <button type="button" className="pref-link" onClick={() => openLink('/contact/')}>
            Contact Support
          </button>
        </p>
        <Row id="pref-updates" label="App Updates" description={updatedElsewhere ?? updateText}>
          {updatedElsewhere === null && (
          <button
            type="button"
            className="btn btn--secondary btn--small"
            disabled={updateStatus === 'checking' || deps.updateChecker === null}
            title={deps.updateChecker === null ? 'Update checks are not available in this build' : undefined}
            onClick={checkForUpdates}
          >
            {updateStatus === 'checking' ? (
              <>
                <Spinner /> Checking
              </>
            ) : updateStatus === 'up_to_date' ? (
              'Check Again'
            ) : (
              'Check for Updates'
            )}
          </button>
          )}
        </Row>
        {updateStatus === 'up_to_date' && <p className="pref-badge pref-badge--ok">✓ You are running the latest version of Velmora.</p>}
        {updateStatus === 'error' && <p className="pref-badge pref-badge--error">⚠️ Unable to check for updates right now. Please try again later.</p>}
      </Section>

      <button type="button" className="btn btn--secondary btn--block pref-logout" disabled={loggingOut} onClick={logOut}>
        {loggingOut ? (
          <>
            <Spinner /> Logging Out
          </>
        ) : (
          'Log Out'
        )}
      </button>
    </main>
  );
}
