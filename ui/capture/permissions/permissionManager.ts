import { invoke } from '../../foundation/bridge';
import { log } from '../../foundation/logger';
import { systemScheduler, type Scheduler } from '../../foundation/timers';
import { pendingTimerStore, type PendingTimer } from '../../entries/pendingTimerStore';

export type Platform = 'linux' | 'windows' | 'macos';

export interface PermissionCard {
  permission: 'accessibility' | 'inputMonitoring' | 'screenRecording' | 'camera' | 'notifications';
  status: string;
  title: string;
  description: string;
  settingsPath?: string;
  processed: boolean;
}

export interface PermissionModalState {
  isOpen: boolean;
  flow: 'runtime' | 'onboarding';
  cards: PermissionCard[];
  pendingTimer: PendingTimer | null;
}

export interface CameraCheck {
  granted: boolean;
  reason?: string;
}

export interface PermissionManagerDeps {
  platform: Platform;
  // Whether webcam capture is on in the project's effective preferences; no answer counts as off.
  webcamEnabledFor(projectId: number): Promise<boolean>;
  invoke?: typeof invoke;
  pendingTimers?: Pick<typeof pendingTimerStore, 'save' | 'load' | 'clear'>;
  // The web view's camera, for systems without a native check.
  mediaDevices?: Pick<MediaDevices, 'getUserMedia'> | null;
  scheduler?: Scheduler;
}

export const CAMERA_REQUIRED_REASON = 'Camera permission is required because Webcam Capture is enabled for this project.';
const CAMERA_REQUIRED_START =
  'Camera permission is required because Webcam Capture is enabled for this project. Please allow camera access to start the timer.';
const LINUX_CAMERA_UNAVAILABLE = 'Camera access is unavailable. Check your Linux camera permissions and try again.';
const LINUX_CAMERA_UNVERIFIED = 'Velmora could not verify camera access on Linux. Check your camera permissions and try again.';
const NO_CAMERA_API = 'Camera API (navigator.mediaDevices.getUserMedia) is not supported on this device.';
export const PENDING_RESUME_REASON =
  'Camera access is required before the pending timer can resume. If another app is using the camera, close it first and then choose Allow Camera Access / Settings.';

function closedState(): PermissionModalState {
  return { isOpen: false, flow: 'runtime', cards: [], pendingTimer: null };
}

export function createPermissionManager(deps: PermissionManagerDeps) {
  const call = deps.invoke ?? invoke;
  const store = deps.pendingTimers ?? pendingTimerStore;
  const scheduler = deps.scheduler ?? systemScheduler;
  const media = deps.mediaDevices === undefined ? (globalThis.navigator?.mediaDevices ?? null) : deps.mediaDevices;
  let state = closedState();
  const stateListeners = new Set<(state: PermissionModalState) => void>();
  const readyListeners = new Set<(pending: PendingTimer) => void>();

  const copy = (): PermissionModalState => ({ ...state, cards: state.cards.map((c) => ({ ...c })) });
  const setState = (next: PermissionModalState) => {
    state = next;
    for (const listener of [...stateListeners]) listener(copy());
  };

  async function webcamRequired(projectId: number): Promise<boolean> {
    try {
      return await deps.webcamEnabledFor(projectId);
    } catch {
      return false;
    }
  }

  async function quickCameraCheck(): Promise<CameraCheck> {
    if (deps.platform === 'macos') {
      try {
        const report = await call('get_macos_permissions');
        return String(report.camera) === 'granted' ? { granted: true } : { granted: false, reason: CAMERA_REQUIRED_REASON };
      } catch {
        // falls through to the generic checks
      }
    }
    if (deps.platform === 'linux') {
      let refusal: CameraCheck;
      try {
        const access = await call('check_webcam_access');
        if (access.accessible) return { granted: true };
        refusal = { granted: false, reason: access.reason || LINUX_CAMERA_UNAVAILABLE };
      } catch {
        refusal = { granted: false, reason: LINUX_CAMERA_UNVERIFIED };
      }
      // Photos fall back to the web view's camera (a portal or PipeWire camera has no
      // device node here), so a camera the web view can open counts as access.
      if (media?.getUserMedia && (await openWebviewCamera()).granted) return { granted: true };
      return refusal;
    }
    if (!media?.getUserMedia) return { granted: false, reason: NO_CAMERA_API };
    return { granted: true };
  }

  async function probingCameraCheck(): Promise<CameraCheck> {
    if (deps.platform === 'linux') return quickCameraCheck();
    return openWebviewCamera();
  }

  async function openWebviewCamera(): Promise<CameraCheck> {
    if (!media?.getUserMedia) return { granted: false, reason: NO_CAMERA_API };
    let timer: ReturnType<Scheduler['setTimeout']> | null = null;
    const request = Promise.resolve().then(() => media.getUserMedia({ video: true, audio: false }));
    try {
      const stream = await Promise.race([
        request,
        new Promise<never>((_, reject) => {
          timer = scheduler.setTimeout(() => reject(new Error('Camera request timed out. Please check camera access.')), 3500);
        }),
      ]);
      for (const track of stream.getTracks()) track.stop();
      return { granted: true };
    } catch (error) {
      // A stream that arrives after the time limit is released at once, never left running.
      void request.then((late) => late.getTracks().forEach((track) => track.stop())).catch(() => undefined);
      if (deps.platform !== 'macos') await call('reset_camera_permission').catch(() => undefined);
      const name = (error as { name?: string })?.name ?? '';
      if (name === 'NotFoundError' || name === 'DevicesNotFoundError')
        return { granted: false, reason: 'No camera device detected. Please ensure your webcam is connected.' };
      if (name === 'NotAllowedError' || name === 'PermissionDeniedError')
        return { granted: false, reason: 'Camera permission was denied. Please allow camera access to start tracking.' };
      if (name === 'OverconstrainedError' || name === 'ConstraintNotSatisfiedError')
        return { granted: false, reason: 'Camera constraint error. The requested video constraints cannot be satisfied.' };
      const message = error instanceof Error && error.message ? error.message : '';
      return { granted: false, reason: message || 'Could not access camera device. Please ensure your webcam is connected.' };
    } finally {
      if (timer !== null) scheduler.clearTimeout(timer);
    }
  }

  async function openCameraForm(reason?: string): Promise<void> {
    const linux = deps.platform === 'linux';
    const card: PermissionCard = {
      permission: 'camera',
      status: 'denied',
      title: 'Camera Access',
      description:
        reason ||
        (linux
          ? 'Webcam capture is enabled for this project. Camera access is required in Linux Settings.'
          : 'Webcam capture is enabled for this project. Camera access is required in Windows Settings.'),
      settingsPath: linux ? 'Linux Settings → Privacy → Camera' : 'Windows Settings → Privacy & Security → Camera',
      processed: false,
    };
    setState({ isOpen: true, flow: 'runtime', cards: [card], pendingTimer: await store.load() });
  }

  async function savePending(projectId: number, taskId: number | null | undefined, notes: string | undefined) {
    await store.save({ projectId, taskId: taskId ?? null, notes: notes ?? '', timestamp: scheduler.now() });
  }

  const manager = {
    quickCameraCheck,
    probingCameraCheck,

    async initialize(): Promise<void> {
      if (deps.platform === 'windows') await call('reset_camera_permission').catch(() => undefined);
      await manager.checkPendingTimer({ probeCamera: deps.platform === 'macos' });
    },

    async validateTimerStart(projectId: number, taskId: number | null, notes: string): Promise<{ allowed: boolean; reason?: string }> {
      const webcam = await webcamRequired(projectId);
      log.info(`[PermissionManager] Webcam capture ${webcam ? 'enabled' : 'disabled'} for project ${projectId}; camera check ${webcam ? 'runs' : 'skipped'}`);
      if (!webcam) return { allowed: true };
      const camera = await quickCameraCheck();
      if (camera.granted) return { allowed: true };
      await savePending(projectId, taskId, notes);
      await openCameraForm(camera.reason);
      return { allowed: false, reason: camera.reason || CAMERA_REQUIRED_START };
    },

    async openCameraModal(projectId?: number, taskId?: number | null, notes?: string, reason?: string): Promise<void> {
      if (projectId != null) await savePending(projectId, taskId, notes);
      await openCameraForm(reason);
    },

    async checkPendingTimer(options: { probeCamera?: boolean } = {}): Promise<boolean> {
      const probe = options.probeCamera ?? true;
      const pending = (await store.load()) ?? state.pendingTimer;
      const webcam = pending ? await webcamRequired(pending.projectId) : state.cards.some((c) => c.permission === 'camera');
      const cameraOk = !webcam || (probe && (await quickCameraCheck()).granted);
      if (cameraOk) {
        log.info('[PermissionManager] All required permissions granted, auto-resuming timer & closing modal');
        await store.clear();
        if (state.isOpen) setState(closedState());
        if (pending) for (const listener of [...readyListeners]) listener({ ...pending });
        return true;
      }
      if (pending && webcam && !state.isOpen && deps.platform !== 'macos') await openCameraForm(PENDING_RESUME_REASON);
      return false;
    },

    async handleRuntimeAllow(permission: PermissionCard['permission']): Promise<void> {
      if (permission === 'camera') {
        if (deps.platform === 'windows') await call('reset_camera_permission').catch((e: unknown) => log.warn('[PermissionManager] Camera permission reset failed:', e));
        const camera = await probingCameraCheck();
        if (!camera.granted && deps.platform !== 'linux') await call('open_macos_privacy_settings', { permission: 'camera' }).catch(() => undefined);
        await manager.checkPendingTimer({ probeCamera: true });
        return;
      }
      if (permission === 'notifications') return;
      await call('request_macos_permission', { permission }).catch((e: unknown) => log.warn('[PermissionManager] Permission request failed:', e));
      await call('open_macos_privacy_settings', { permission }).catch(() => undefined);
    },

    async closeModal(): Promise<void> {
      await store.clear();
      setState(closedState());
    },

    async getPendingTimer(): Promise<PendingTimer | null> {
      return (await store.load()) ?? state.pendingTimer;
    },

    getModalState: copy,

    subscribe(listener: (state: PermissionModalState) => void): () => void {
      stateListeners.add(listener);
      return () => stateListeners.delete(listener);
    },

    onPendingTimerReady(listener: (pending: PendingTimer) => void): () => void {
      readyListeners.add(listener);
      return () => readyListeners.delete(listener);
    },

    // Only the macOS guide onboards; this system has nothing to walk through.
    shouldShowOnboarding(): boolean {
      return false;
    },
  };
  return manager;
}

export type PermissionManager = ReturnType<typeof createPermissionManager>;
