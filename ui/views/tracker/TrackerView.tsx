import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useAppRuntime } from '../../app/runtimeContext';
import type { AppRuntime } from '../../app/compositionRoot';
import { queueService } from '../../entries/queueService';
import { getSyncMedia } from '../../entries/sync/mediaQueues';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import { useAuth } from '../../foundation/AuthProvider';
import { invoke } from '../../foundation/bridge';
import { clientCache } from '../../foundation/clientCache';
import { createNetworkMonitor } from '../../foundation/networkStatus';
import { systemScheduler, type Scheduler } from '../../foundation/timers';
import { log } from '../../foundation/logger';
import type { PendingTimer } from '../../entries/pendingTimerStore';
import { NotificationBell } from '../../notifications/NotificationBell';
import { attachTrackerPreferences } from '../../preferences/trackerPreferences';
import { calculateLocalTodaySummary } from '../../tracker/todaySummary';
import { supportsSystemEvents } from '../../tracker/systemEvents/installSystemEvents';
import { DEFAULT_TOAST_MS } from '../../tracker/controller';
import type { TrackerToast, TrackingController, TrackingState } from '../../tracker/trackingController';
import type { AppToast } from '../app/appToast';
import type { TrackerViewProps } from '../app/screens';
import { clientNameFor } from '../preferences/PreferencesScreen';
import { SyncIndicator } from '../sync/SyncIndicator';
import type { CapSource } from './capInfo';
import { ScreenshotStatus } from './ScreenshotStatus';
import { screenshotViewPort } from './screenshotViewPort';
import { createCatalogueModel, type CatalogueModel } from './catalogueModel';
import { TrackerScreen, type ScreenshotStatusDeps, type TrackerScreenProps } from './TrackerScreen';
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
    reloadPreferences: (projectId: number) => runtime.preferences.loadEffectivePreferences(projectId, { fresh: true }),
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

export const PENDING_START_DELAY_MS = 400;

export interface PendingStartDeps {
  controller: Pick<TrackingController, 'getState' | 'setSelection' | 'setNotes' | 'handleStart'>;
  // Selects the project and its task from the screen's lists, names with them; false when the
  // lists do not hold them.
  choose(projectId: number, taskId: number | null): Promise<boolean>;
  showToast(toast: AppToast): void;
  scheduler: Scheduler;
}

type CatalogueDeps = Parameters<NonNullable<TrackerScreenProps['catalogue']>>[0];

const timerActive = (s: TrackingState) => s.runningEntry !== null || s.offlineEntry !== null;

// Camera access arrived for a held-back start: say so, select what the start was for, and start
// it a moment later unless a timer began meanwhile.
export async function startPendingTimer(deps: PendingStartDeps, pending: PendingTimer): Promise<void> {
  const { controller } = deps;
  if (timerActive(controller.getState())) return;
  deps.showToast({ type: 'success', text: 'Camera access granted! Starting timer...', durationMs: DEFAULT_TOAST_MS });
  const s = controller.getState();
  const shown =
    s.selectedProjectId === pending.projectId &&
    s.selectedTaskId === pending.taskId &&
    s.selectedProjectName !== null &&
    (pending.taskId === null || s.selectedTaskName !== null);
  if (!shown && !(await deps.choose(pending.projectId, pending.taskId).catch(() => false))) {
    log.warn(`[PermissionManager] Project ${pending.projectId} of the pending timer is not in the lists; starting it without its names`);
    controller.setSelection({ projectId: pending.projectId, projectName: null, taskId: pending.taskId, taskName: null });
  }
  if (pending.notes) controller.setNotes(pending.notes);
  deps.scheduler.setTimeout(() => {
    if (!timerActive(controller.getState())) void controller.handleStart();
  }, PENDING_START_DELAY_MS);
}

// The catalogue's own selection (client, organisation, tasks and names follow it).
export async function chooseFromCatalogue(
  catalogue: CatalogueModel | null,
  controller: Pick<TrackingController, 'getState'>,
  projectId: number,
  taskId: number | null,
): Promise<boolean> {
  if (!catalogue) return false;
  const { clientSelectionMode, clientProjects, projects } = catalogue.getState();
  if (!(clientSelectionMode ? clientProjects : projects).some((p) => Number(p.id) === projectId)) return false;
  await catalogue.selectProject(projectId);
  if (taskId !== null) await catalogue.selectTask(taskId);
  const s = controller.getState();
  return s.selectedProjectId === projectId && s.selectedTaskId === taskId;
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
  // The screen's lists, to select what a held-back start was for.
  const catalogueRef = useRef<CatalogueModel | null>(null);
  const makeCatalogue = useCallback((deps: CatalogueDeps) => {
    const model = createCatalogueModel(deps);
    catalogueRef.current = model;
    return model;
  }, []);
  // A timer held back for the camera starts once access has arrived.
  useEffect(() => {
    const { permissionManager } = runtime.webcam;
    const off = permissionManager.onPendingTimerReady((pending) => {
      setLinuxDialogOpen(false);
      void startPendingTimer(
        {
          controller,
          choose: (projectId, taskId) => chooseFromCatalogue(catalogueRef.current, controller, projectId, taskId),
          showToast: (toast) => toastRef.current(toast),
          scheduler: systemScheduler,
        },
        pending,
      );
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
        catalogue={makeCatalogue}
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
