import type {
  PermissionPort,
  PreferencePort,
  ScreenshotCapPort,
  TrackerServices,
} from './types';

// Where modules that are built later plug into the default controller: the permission
// manager, the screenshot allowance store, the preference store, the Linux
// limited-tracking choice and the capture, usage and idle services. Until one registers,
// the controller runs as if it allowed everything and had nothing to start.

export interface TrackerSeams {
  permissions?: PermissionPort;
  screenshotCap?: ScreenshotCapPort;
  preferences?: PreferencePort;
  services: TrackerServices;
  limitedTrackingChosen(): boolean;
}

const registered: {
  permissions?: PermissionPort;
  screenshotCap?: ScreenshotCapPort;
  preferences?: PreferencePort;
  limitedTrackingChosen?: () => boolean;
  services: TrackerServices;
} = { services: {} };

export function registerTrackerSeams(parts: Partial<Omit<typeof registered, 'services'>> & { services?: TrackerServices }): void {
  const { services, ...rest } = parts;
  Object.assign(registered, rest);
  if (services) Object.assign(registered.services, services);
}

export function resetTrackerSeams(): void {
  delete registered.permissions;
  delete registered.screenshotCap;
  delete registered.preferences;
  delete registered.limitedTrackingChosen;
  for (const key of Object.keys(registered.services) as (keyof TrackerServices)[]) delete registered.services[key];
}

// Read through getters so a module registered after the controller was built still counts.
export function trackerSeams(): TrackerSeams {
  const permissions: PermissionPort = {
    validateTimerStart: (projectId, taskId, notes) =>
      registered.permissions?.validateTimerStart(projectId, taskId, notes) ?? Promise.resolve({ allowed: true }),
  };
  const screenshotCap: ScreenshotCapPort = {
    canCapture: (organizationId) =>
      registered.screenshotCap?.canCapture(organizationId) ?? Promise.resolve({ allowed: true }),
  };
  const preferences: PreferencePort = {
    localSettingsLoaded: () => registered.preferences?.localSettingsLoaded() ?? false,
    getLocalSettings: () => registered.preferences?.getLocalSettings() ?? null,
    setCurrentProject: (projectId) => registered.preferences?.setCurrentProject(projectId) ?? Promise.resolve(null),
    getEffectivePrefs: () => registered.preferences?.getEffectivePrefs() ?? null,
    applyRuntimePreferences: (prefs, source) => registered.preferences?.applyRuntimePreferences(prefs, source),
    getEnforcementState: () => registered.preferences?.getEnforcementState?.() ?? null,
  };
  return {
    permissions,
    screenshotCap,
    preferences,
    services: registered.services,
    limitedTrackingChosen: () => registered.limitedTrackingChosen?.() ?? false,
  };
}
