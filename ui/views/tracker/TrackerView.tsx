import { useEffect, useRef, useState } from 'react';
import { queueService } from '../../entries/queueService';
import { getSyncMedia } from '../../entries/sync/mediaQueues';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import { useAuth } from '../../foundation/AuthProvider';
import { createNetworkMonitor } from '../../foundation/networkStatus';
import { NotificationBell } from '../../notifications/NotificationBell';
import { preferenceEnforcementStore } from '../../preferences/preferenceEnforcementStore';
import { attachTrackerPreferences } from '../../preferences/trackerPreferences';
import { trackerSeams } from '../../tracker/seams';
import { calculateLocalTodaySummary } from '../../tracker/todaySummary';
import { installSystemEvents, supportsSystemEvents } from '../../tracker/systemEvents/installSystemEvents';
import { createDefaultTrackingController, type TrackerToast } from '../../tracker/trackingController';
import type { AppToast } from '../app/appToast';
import type { TrackerViewProps } from '../app/screens';
import { SyncIndicator } from '../sync/SyncIndicator';
import { screenshotCapStore, screenshotService } from '../../capture/install';
import { screenshotSettingsStore } from '../../capture/screenshotSettingsStore';
import { timerStateStore } from '../../entries/timerStateStore';
import type { CapSource } from './capInfo';
import { ScreenshotStatus, type ScreenshotViewPort } from './ScreenshotStatus';
import { TrackerScreen, type ScreenshotStatusDeps } from './TrackerScreen';
import { openWebAnalytics } from './webAnalytics';
import { camCaptureService, permissionManager } from '../../capture/webcam/installWebcam';
import { invoke } from '../../foundation/bridge';
import { LinuxPermissionsDialog, type LinuxPermissionsPort } from './LinuxPermissionsDialog';

// Each toast keeps its own kind and time.
function toAppToast(toast: TrackerToast): AppToast {
  return { type: toast.type, text: toast.text, durationMs: toast.durationMs };
}

// Today's totals from the offline queue and the evidence queues, when the server's are out of reach.
async function calculateLocalSummary(timeZone: string | null): Promise<TodaySummary> {
  const screenshot = trackerSeams().services.screenshot;
  const camCaptures = getSyncMedia().camCaptures;
  const [entries, screenshotsCount, camCapturesCount] = await Promise.all([
    queueService.getPendingEntries(),
    screenshot ? screenshot.getQueuedCount() : Promise.resolve(0),
    camCaptures ? camCaptures.getPending().then((items) => items.length) : Promise.resolve(0),
  ]);
  return calculateLocalTodaySummary({ entries, timeZone, nowMs: Date.now(), screenshotsCount, camCapturesCount });
}

const screenshotPort: ScreenshotViewPort = {
  subscribe: (listener) => screenshotService.subscribe(listener),
  getSettings: () => screenshotService.getSettings(),
  approveCurrentPreview: () => screenshotService.approveCurrentPreview(),
  skipCurrentPreview: () => screenshotService.skipCurrentPreview(),
  promotePendingReviewsToQueue: () => screenshotService.promotePendingReviewsToQueue(),
  recoverSyncingToQueue: () => screenshotService.recoverSyncingToQueue(),
  subscribeLocalSettings: (listener) => screenshotSettingsStore.subscribe(listener),
  refreshCapFromClients: () => screenshotCapStore.refreshFromClientsApi(),
  recordScreenshotTime: (at) => timerStateStore.updateRuntimeState({ lastScreenshotAt: at }).then(() => undefined),
};

// The cap store's figures in the allowance's terms.
const capSource: CapSource = {
  get: async (organizationId) => {
    const record = await screenshotCapStore.get(organizationId);
    return record ? { cap: record.screenshotsCap, used: record.screenshotsUsed, remaining: record.screenshotsRemaining, organizationName: record.organizationName, planKey: record.planKey } : null;
  },
  refreshOrgQuota: async (organizationId, organizationName) => {
    const record = await screenshotCapStore.refreshOrgQuota(organizationId, organizationName);
    return record ? { cap: record.screenshotsCap, used: record.screenshotsUsed, remaining: record.screenshotsRemaining, planKey: record.planKey } : null;
  },
};

function TrackerScreenshotStatus(deps: ScreenshotStatusDeps) {
  return <ScreenshotStatus port={screenshotPort} {...deps} />;
}
const linuxPermissionsPort: LinuxPermissionsPort = {
  check: (requireCamera) => invoke('check_linux_snap_permissions', { requireCamera }),
  modal: permissionManager,
  copy: (text) => navigator.clipboard.writeText(text),
  capabilities: () => invoke('get_desktop_capabilities'),
};

const reloadPreferences = (projectId: number) => preferenceEnforcementStore.loadEffectivePreferences(projectId);
const activePreferenceProjectId = () => preferenceEnforcementStore.getActiveProjectId();

// The signed-in freelancer's main screen with the real controller, network monitor and stores.
export function TrackerView({ navigate, showToast }: TrackerViewProps) {
  const auth = useAuth();
  const [network] = useState(() => createNetworkMonitor());
  const [controller] = useState(() => createDefaultTrackingController({ network }));
  // Lock, sleep, idle and shutdown handling lives as long as the screen.
  const toastRef = useRef(showToast);
  const [linuxDialogOpen, setLinuxDialogOpen] = useState(false);
  const [requireCamera, setRequireCamera] = useState(false);
  useEffect(() => {
    toastRef.current = showToast;
  });
  useEffect(() => {
    if (!supportsSystemEvents(controller)) return undefined;
    return installSystemEvents(controller, {
      showToast: (toast) => toastRef.current(toAppToast(toast)),
      openLinuxPermissionsDialog: () => setLinuxDialogOpen(true),
      overrides: {
        camCapture: camCaptureService,
        permissions: {
          openCameraModal: (pending, reason) =>
            void permissionManager.openCameraModal(pending.projectId ?? undefined, pending.taskId, pending.notes, reason),
        },
      },
    }).uninstall;
  }, [controller]);
  useEffect(
    () =>
      preferenceEnforcementStore.subscribe((state) => {
        setRequireCamera(state.effectivePrefs?.camCapture?.enabled === true);
      }),
    [],
  );
  // A timer held back for the camera starts once access has arrived.
  useEffect(() => {
    const off = permissionManager.onPendingTimerReady((pending) => {
      setLinuxDialogOpen(false);
      const s = controller.getState();
      if (s.runningEntry || s.offlineEntry) return;
      if (s.selectedProjectId !== pending.projectId) controller.setSelection({ projectId: pending.projectId, taskId: pending.taskId });
      controller.setNotes(pending.notes);
      void controller.startTimer();
    });
    void permissionManager.initialize();
    return off;
  }, [controller]);
  useEffect(
    () =>
      attachTrackerPreferences({
        selectedProjectId: () => controller.getState().selectedProjectId,
        selectedClientId: () => controller.getState().selectedClientId,
        isOnline: () => network.getState().isOnline,
        subscribe: (listener) => {
          const offs = [controller.subscribe(listener), network.subscribe(listener)];
          return () => offs.forEach((off) => off());
        },
      }),
    [controller, network],
  );
  return (
    <>
    <TrackerScreen
      controller={controller}
      network={network}
      user={auth.user}
      navigate={navigate}
      showToast={(toast) => showToast(toAppToast(toast))}
      refreshUser={auth.refreshUser}
      capSource={capSource}
      screenshotStatus={TrackerScreenshotStatus}
      calculateLocalSummary={() => calculateLocalSummary(auth.user?.timezone ?? null)}
      openWebAnalytics={(email) => openWebAnalytics(email)}
      notificationBell={() => <NotificationBell userId={typeof auth.user?.id === 'number' ? auth.user.id : null} onOpen={() => navigate('notifications')} />}
      reloadPreferences={reloadPreferences}
      activePreferenceProjectId={activePreferenceProjectId}
      syncIndicator={(onNotice) => (
        <SyncIndicator onNotice={(notice) => onNotice({ type: notice.kind, text: notice.message, durationMs: 5000 })} />
      )}
    />
    <LinuxPermissionsDialog
      port={linuxPermissionsPort}
      isOpen={linuxDialogOpen}
      requireCamera={requireCamera}
      onClose={() => setLinuxDialogOpen(false)}
      onAllGranted={() => setLinuxDialogOpen(false)}
    />
    </>
  );
}
