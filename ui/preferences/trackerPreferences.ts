import { createLogger } from '../foundation/logger';
import type { LocalSettingsStores } from './localSettingsStores';
import { createOfflineClientPreferences, type OfflineClientPreferences } from './offlineClientPreferences';
import { createOfflinePreferenceHandler, type OfflinePreferenceHandler } from './offlinePreferenceHandler';
import type { PreferenceEnforcementStore } from './preferenceEnforcementStore';
import { createProjectPreferences } from './projectPreferences';
import type { LocalCamCaptureSettings, LocalIdleSettings, LocalScreenshotSettings } from './types';

// What the tracker view does with preferences while it is mounted: hand the local settings
// to the store, resolve the selected project's preferences, and run the offline handlers.

export interface TrackerPreferenceSource {
  selectedProjectId(): number | null;
  selectedClientId(): number | null;
  isOnline(): boolean;
  // Called on every change of the tracker's state or network state.
  subscribe(listener: () => void): () => void;
}

export interface TrackerPreferenceDeps {
  store: PreferenceEnforcementStore;
  settingsStores: LocalSettingsStores;
  createClientPreferences?: typeof createOfflineClientPreferences;
}

const clientFlowLog = createLogger('ClientFlow');

export function attachTrackerPreferences(source: TrackerPreferenceSource, deps: TrackerPreferenceDeps): () => void {
  const store = deps.store;
  const settingsStore = <K extends keyof LocalSettingsStores>(name: K): LocalSettingsStores[K] => deps.settingsStores[name];
  const project = createProjectPreferences(store);
  const local: { screenshot: LocalScreenshotSettings | null; idle: LocalIdleSettings | null; webcam: LocalCamCaptureSettings | null } = {
    screenshot: null,
    idle: null,
    webcam: null,
  };
  let handler: OfflinePreferenceHandler | null = null;
  let clients: OfflineClientPreferences | null = null;
  let lastProjectId: number | null | undefined;
  let lastClientId: number | null | undefined;
  let lastOnline: boolean | undefined;
  let disposed = false;
  let pendingClient: Promise<void> | null = null;
  const getLocal = () => ({ ...local });

  function resolveProject(projectId: number | null): void {
    if (!local.screenshot || !local.idle) return;
    project.setCurrentProject(projectId, local.screenshot, local.idle, local.webcam).catch((error: unknown) => {
      clientFlowLog.error('Failed to load preferences for project:', error);
    });
  }

  function follow(): void {
    if (disposed || !handler || !clients) return;
    const online = source.isOnline();
    if (online !== lastOnline) {
      lastOnline = online;
      void handler.setOnline(online);
    }
    const clientId = source.selectedClientId();
    if (clientId !== lastClientId) {
      lastClientId = clientId;
      // A client change resets the store; the project's preferences load after it.
      pendingClient = clients.setClient(clientId).finally(() => {
        pendingClient = null;
        follow();
      });
    }
    if (pendingClient) return;
    const projectId = source.selectedProjectId();
    if (projectId !== lastProjectId) {
      lastProjectId = projectId;
      resolveProject(projectId);
      void handler.setProject(projectId);
    }
  }

  function localChanged(): void {
    if (disposed || !local.screenshot || !local.idle) return;
    store.setLocalSettings(local.screenshot, local.idle, local.webcam);
    if (handler) return;
    // The first time both are known: the handlers start.
    handler = createOfflinePreferenceHandler(
      { store, getCurrentProjectId: () => source.selectedProjectId(), getLocalSettings: getLocal },
      source.isOnline(),
    );
    lastOnline = source.isOnline();
    clients = (deps.createClientPreferences ?? createOfflineClientPreferences)({
      store,
      getCurrentClientId: () => source.selectedClientId(),
      getCurrentProjectId: () => source.selectedProjectId(),
      getLocalSettings: getLocal,
    });
    lastClientId = source.selectedClientId();
    const started = clients;
    void started.initialize().then(() => follow());
  }

  const offs = [
    settingsStore('screenshot').subscribe((s) => {
      local.screenshot = s;
      localChanged();
    }),
    settingsStore('idle').subscribe((s) => {
      local.idle = s;
      localChanged();
    }),
    settingsStore('camCapture').subscribe((s) => {
      local.webcam = s;
      localChanged();
    }),
    source.subscribe(follow),
  ];

  return () => {
    disposed = true;
    for (const off of offs) off();
    void clients?.dispose();
  };
}
