import { useEffect, useMemo, useRef, useState } from 'react';
import { useAppRuntime } from '../../app/runtimeContext';
import type { AppRuntime } from '../../app/compositionRoot';
import { queueService } from '../../entries/queueService';
import { getSyncMedia } from '../../entries/sync/mediaQueues';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import { useAuth } from '../../foundation/AuthProvider';
import { invoke } from '../../foundation/bridge';
import { clientCache } from '../../foundation/clientCache';
import { createNetworkMonitor } from '../../foundation/networkStatus';
import { systemScheduler } from '../../foundation/timers';
import { NotificationBell } from '../../notifications/NotificationBell';
import { attachTrackerPreferences } from '../../preferences/trackerPreferences';
import { calculateLocalTodaySummary } from '../../tracker/todaySummary';
import { supportsSystemEvents } from '../../tracker/systemEvents/installSystemEvents';
import type { TrackerToast } from '../../tracker/trackingController';
import type { AppToast } from '../app/appToast';
import type { TrackerViewProps } from '../app/screens';
import { clientNameFor } from '../preferences/PreferencesScreen';
import { SyncIndicator } from '../sync/SyncIndicator';
import type { CapSource } from './capInfo';
import { ScreenshotStatus } from './ScreenshotStatus';
import { screenshotViewPort } from './screenshotViewPort';
import { TrackerScreen, type ScreenshotStatusDeps } from './TrackerScreen';
import { openWebAnalytics } from './webAnalytics';
import { LinuxPermissionsDialog, type LinuxPermissionsPort, type WebcamChoice } from './LinuxPermissionsDialog';

const LIMITED_CONTINUE_DELAY_MS = 100;

// Each toast keeps its own kind and time.
function toAppToast(toast: TrackerToast): AppToast {
  return { type: toast.type, text: toast.text, durationMs: toast.durationMs };
}

// Today's totals from the offline queue and the evidence queues, when the server's are out of reach.
async function calculateLocalSummary(runtime: AppRuntime, timeZone: string | null): Promise<TodaySummary> {
  const camCaptures = getSyncMedia().camCaptures;
  const [entries, screenshotsCount, camCapturesCount] = await Promise.all([
    queueService.getPendingEntries(),
    runtime.screenshot.service.getQueuedCount(),
    camCaptures ? camCaptures.getPending().then((items) => items.length) : Promise.resolve(0),
  ]);
  return calculateLocalTodaySummary({ entries, timeZone, nowMs: Date.now(), screenshotsCount, camCapturesCount });
}

// What the tracker's parts need of the page's services.
function viewPorts(runtime: AppRuntime) {
  const { capStore } = runtime.screenshot;
  const { permissionManager } = runtime.webcam;
  const screenshotPort = screenshotViewPort(runtime);
  // The cap store's figures in the allowance's terms.
  const capSource: CapSource = {
    get: async (organizationId) => {
      const record = await capStore.get(organizationId);
      return record ? { cap: record.screenshotsCap, used: record.screenshotsUsed, remaining: record.screenshotsRemaining, organizationName: record.organizationName, planKey: record.planKey } : null;
    },
    refreshOrgQuota: async (organizationId, organizationName) => {
      const record = await capStore.refreshOrgQuota(organizationId, organizationName);
      return record ? { cap: record.screenshotsCap, used: record.screenshotsUsed, remaining: record.screenshotsRemaining, planKey: record.planKey } : null;
    },
  };
  const ScreenshotStatusPart = (deps: ScreenshotStatusDeps) => <ScreenshotStatus port={screenshotPort} {...deps} />;
  const linuxPermissionsPort: LinuxPermissionsPort = {
    check: (requireCamera) => invoke('check_linux_snap_permissions', { requireCamera }),
    modal: permissionManager,
    copy: (text) => navigator.clipboard.writeText(text),
    capabilities: () => invoke('get_desktop_capabilities'),
  };
  return {
    capSource,
    ScreenshotStatusPart,
    linuxPermissionsPort,
    reloadPreferences: (projectId: number) => runtime.preferences.loadEffectivePreferences(projectId),
    activePreferenceProjectId: () => runtime.preferences.getActiveProjectId(),
  };
}

// The webcam setting as the permissions dialog offers it: the user's own to turn off, or the
// organisation's.
export function webcamChoice(runtime: AppRuntime, enforcedBy: string | null): WebcamChoice {
  if (enforcedBy !== null) return { kind: 'enforced', organisation: enforcedBy };
  return {
    kind: 'own',
    turnOff: async () => {
      const own = await runtime.settings.camCapture.load();
      await runtime.settings.camCapture.save({ ...own, enabled: false });
      // The held-back start goes ahead now that no camera is needed.
      await runtime.webcam.permissionManager.checkPendingTimer({ probeCamera: false });
    },
  };
}

// The signed-in freelancer's main screen with the page's controller, network monitor and services.
export function TrackerView({ navigate, showToast }: TrackerViewProps) {
  const auth = useAuth();
  const runtime = useAppRuntime();
  const ports = useMemo(() => viewPorts(runtime), [runtime]);
  const [network] = useState(() => createNetworkMonitor());
  const [controller] = useState(() => runtime.createTrackingController({ network }));
  const toastRef = useRef(showToast);
  const [linuxDialogOpen, setLinuxDialogOpen] = useState(false);
  const [requireCamera, setRequireCamera] = useState(false);
  const [webcamOwner, setWebcamOwner] = useState<string | null>(null);
  useEffect(() => {
    toastRef.current = showToast;
  });
  // Lock, sleep, idle and shutdown handling lives as long as the screen.
  useEffect(() => {
    if (!supportsSystemEvents(controller)) return undefined;
    return runtime.installSystemEvents(controller, {
      showToast: (toast) => toastRef.current(toAppToast(toast)),
      openLinuxPermissionsDialog: () => setLinuxDialogOpen(true),
    }).uninstall;
  }, [controller, runtime]);
  useEffect(() => {
    let alive = true;
    const off = runtime.preferences.subscribe((state) => {
      setRequireCamera(state.effectivePrefs?.camCapture?.enabled === true);
      const ownerId = state.lockState.camCaptureEnabled ? state.effectivePrefs.clientOwnerId : null;
      if (ownerId === null) {
        setWebcamOwner(null);
        return;
      }
      const fallback = controller.getState().selectedClientName || 'Your organisation';
      setWebcamOwner(fallback);
      void clientCache.loadClients().then(
        (clients) => {
          if (alive) setWebcamOwner(clientNameFor(clients, ownerId) ?? fallback);
        },
        () => undefined,
      );
    });
    return () => {
      alive = false;
      off();
    };
  }, [runtime, controller]);
  // A timer held back for the camera starts once access has arrived.
  useEffect(() => {
    const { permissionManager } = runtime.webcam;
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
  }, [controller, runtime]);
  useEffect(
    () =>
      attachTrackerPreferences(
        {
          selectedProjectId: () => controller.getState().selectedProjectId,
          selectedClientId: () => controller.getState().selectedClientId,
          isOnline: () => network.getState().isOnline,
          subscribe: (listener) => {
            const offs = [controller.subscribe(listener), network.subscribe(listener)];
            return () => offs.forEach((off) => off());
          },
        },
        { store: runtime.preferences, settingsStores: runtime.settings },
      ),
    [controller, network, runtime],
  );
  // "Continue with limited tracking": the choice is remembered, then the start is made again.
  const continueLimited = () => {
    runtime.limitedTracking.choose();
    systemScheduler.setTimeout(() => {
      const s = controller.getState();
      if (!s.runningEntry && !s.offlineEntry) void controller.handleStart();
    }, LIMITED_CONTINUE_DELAY_MS);
  };
  return (
    <>
      <TrackerScreen
        controller={controller}
        network={network}
        user={auth.user}
        navigate={navigate}
        showToast={(toast) => showToast(toAppToast(toast))}
        refreshUser={auth.refreshUser}
        capSource={ports.capSource}
        screenshotStatus={ports.ScreenshotStatusPart}
        calculateLocalSummary={() => calculateLocalSummary(runtime, auth.user?.timezone ?? null)}
        openWebAnalytics={(email) => openWebAnalytics(email)}
        notificationBell={() => <NotificationBell userId={typeof auth.user?.id === 'number' ? auth.user.id : null} onOpen={() => navigate('notifications')} />}
        reloadPreferences={ports.reloadPreferences}
        activePreferenceProjectId={ports.activePreferenceProjectId}
        syncIndicator={(onNotice) => (
          <SyncIndicator onNotice={(notice) => onNotice({ type: notice.kind, text: notice.message, durationMs: 5000 })} />
        )}
      />
      <LinuxPermissionsDialog
        port={ports.linuxPermissionsPort}
        isOpen={linuxDialogOpen}
        requireCamera={requireCamera}
        onClose={() => setLinuxDialogOpen(false)}
        onAllGranted={() => setLinuxDialogOpen(false)}
        onContinue={continueLimited}
        webcam={webcamChoice(runtime, webcamOwner)}
      />
    </>
  );
}
