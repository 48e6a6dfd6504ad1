import { useState } from 'react';
import { useAuth } from '../../foundation/AuthProvider';
import { invoke } from '../../foundation/bridge';
import { catalogueApi } from '../../foundation/catalogueApi';
import { clientCache } from '../../foundation/clientCache';
import { useAppRuntime } from '../../app/runtimeContext';
import type { SubViewProps } from '../app/screens';
import { PreferencesScreen, type PreferencesScreenDeps } from './PreferencesScreen';
import { appUpdater } from '../../update/updater';
import { updateChecker, type UpdateChecker } from './updateCheck';

// The visible check of the app's updater, reported as the preferences view shows it.
const appUpdateCheck: UpdateChecker = {
  async check() {
    const updater = appUpdater();
    await updater.checkForUpdates(true);
    const status = updater.getState().status;
    return status === 'error' ? 'error' : status === 'available' || status === 'downloaded' ? 'available' : 'up_to_date';
  },
  howUpdated: () => appUpdater().howUpdated(),
};

// The preferences screen with the real stores, services and shell facilities.
export function PreferencesView({ back }: SubViewProps) {
  const { logout } = useAuth();
  const runtime = useAppRuntime();
  const [deps] = useState<PreferencesScreenDeps>(() => ({
    // The same store objects the services' preference layer follows.
    store: runtime.preferences,
    settingsStore: (name) => runtime.settings[name],
    applyToService: (name, settings) => runtime.feed.push(name, settings),
    loadCachedClients: () => clientCache.loadClients(),
    saveCachedClients: (clients) => clientCache.saveClients(clients),
    fetchClients: () => catalogueApi.getMyClients(),
    appVersion: async () => (await invoke('shell:app_info')).version,
    openExternalUrl: (url) => invoke('open_external_url', { url }),
    openInBrowserWindow: (url) => {
      window.open(url, '_blank', 'noopener');
    },
    autostart: {
      isEnabled: () => invoke('autostart:is_enabled'),
      enable: () => invoke('autostart:enable'),
      disable: () => invoke('autostart:disable'),
    },
    updateChecker: updateChecker() ?? appUpdateCheck,
    desktopCapabilities: () => invoke('get_desktop_capabilities'),
    logout,
  }));
  return <PreferencesScreen back={back} deps={{ ...deps, logout }} />;
}
