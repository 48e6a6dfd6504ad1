import { useState } from 'react';
import { useAuth } from '../../foundation/AuthProvider';
import { invoke } from '../../foundation/bridge';
import { catalogueApi } from '../../foundation/catalogueApi';
import { clientCache } from '../../foundation/clientCache';
import { localSettingsStore } from '../../preferences/localSettingsStores';
import { preferenceEnforcementStore } from '../../preferences/preferenceEnforcementStore';
import { pushPreferenceTarget } from '../../preferences/serviceTargets';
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
  const [deps] = useState<PreferencesScreenDeps>(() => ({
    store: preferenceEnforcementStore,
    settingsStore: localSettingsStore,
    applyToService: pushPreferenceTarget,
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
