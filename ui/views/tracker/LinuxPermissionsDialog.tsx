import { useCallback, useEffect, useRef, useState } from 'react';
import type { DesktopCapabilityReport, SnapPermissionReport } from '../../foundation/bridgeTypes';
import { capabilityLines } from '../../desktop/desktopCapabilities';
import { log } from '../../foundation/logger';
import type { PermissionModalState } from '../../capture/permissions/permissionManager';

const CHECK_EVERY_MS = 3000;
const COPIED_MS = 2000;
const NBSP = '\u00a0';

export interface LinuxPermissionsPort {
  check: (requireCamera: boolean) => Promise<SnapPermissionReport>;
  modal: {
    getModalState: () => PermissionModalState;
    subscribe: (listener: (state: PermissionModalState) => void) => () => void;
    checkPendingTimer: (options: { probeCamera: boolean }) => Promise<unknown>;
    closeModal: () => Promise<void>;
  };
  copy: (text: string) => Promise<void>;
  // The same facts as the preferences' "This desktop" panel.
  capabilities?: () => Promise<DesktopCapabilityReport>;
}

// Who decides about webcam photos: the user (who may turn them off here) or an organisation.
export type WebcamChoice = { kind: 'own'; turnOff: () => Promise<void> } | { kind: 'enforced'; organisation: string };

export interface LinuxPermissionsDialogProps {
  port: LinuxPermissionsPort;
  isOpen: boolean;
  requireCamera: boolean;
  onClose: () => void;
  onAllGranted?: () => void;
  onStatusChange?: (allGranted: boolean, missingPlugs: string[]) => void;
  onContinue?: () => void;
  webcam?: WebcamChoice;
}

// What the dialog shows when the native check itself fails.
export function fallbackReport(requireCamera: boolean): SnapPermissionReport {
  return {
    is_snap: false,
    all_granted: true,
    session_type: 'unknown',
    missing_plugs: [],
    camera_accessible: !requireCamera,
    camera_reason: requireCamera ? 'Velmora could not verify camera access. Check your Linux permissions and try again.' : null,
    input_status: 'unavailable',
    input_available: false,
    input_message: 'Linux activity-tracking status could not be verified.',
  };
}

export function sessionLabel(report: SnapPermissionReport | null, desktop?: DesktopCapabilityReport | null): string {
  const type = (report?.session_type ?? '').toLowerCase();
  const session = desktop?.session.description ?? (type === 'wayland' ? 'Wayland session' : type === 'x11' ? 'X11 session' : 'Linux session');
  return `${session}${NBSP}·${NBSP} ${report?.is_snap ? 'Snap package' : 'System package'}`;
}

function CopyLine({ text, copy }: { text: string; copy: (text: string) => Promise<void> }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <div className="linux-perm__command">
      <code>{text}</code>
      <button
        type="button"
        className="btn btn--ghost btn--icon linux-perm__copy"
        title="Copy"
        aria-label={`Copy ${text}`}
        onClick={() => {
          copy(text).then(
            () => setCopied(true),
            (error: unknown) => log.warn('[LinuxPermissions] Clipboard write failed:', error),
          );
        }}
      >
        {copied ? '✓' : '⧉'}
      </button>
    </div>
  );
}

export function screenshotPill(consent: string): string {
  switch (consent) {
    case 'not_needed':
    case 'granted':
      return 'Ready';
    case 'not_asked':
      return 'Asks once';
    case 'refused':
      return 'Refused';
    case 'unavailable':
      return 'Unavailable';
    default:
      return 'Checking…';
  }
}

// The Linux permissions and tracking dialog: camera, input tracking and Snap confinement.
export function LinuxPermissionsDialog({ port, isOpen, requireCamera, onClose, onAllGranted, onStatusChange, onContinue, webcam }: LinuxPermissionsDialogProps) {
  const [modal, setModal] = useState<PermissionModalState>(() => port.modal.getModalState());
  const [report, setReport] = useState<SnapPermissionReport | null>(null);
  const [checking, setChecking] = useState(false);
  const [turningOff, setTurningOff] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  // Opening the dialog again clears an earlier dismissal.
  const [wasOpened, setWasOpened] = useState(false);
  const blocked = useRef(false);
  const [desktop, setDesktop] = useState<DesktopCapabilityReport | null>(null);
  useEffect(() => port.modal.subscribe(setModal), [port]);

  const cameraCard = modal.isOpen && modal.cards.some((card) => card.permission === 'camera');
  const needsCamera = requireCamera || cameraCard;
  const live = useRef({ needsCamera, cameraCard, onAllGranted, onStatusChange });
  useEffect(() => {
    live.current = { needsCamera, cameraCard, onAllGranted, onStatusChange };
  });

  const runCheck = useCallback(async () => {
    const { needsCamera: k, cameraCard: f } = live.current;
    let next: SnapPermissionReport;
    try {
      next = await port.check(k);
      live.current.onStatusChange?.(next.all_granted, next.missing_plugs);
    } catch (error) {
      log.error('[LinuxPermissions] Status check failed:', error);
      next = fallbackReport(k);
      live.current.onStatusChange?.(true, []);
    }
    setReport(next);
    const wasBlocked = blocked.current || f;
    if (next.missing_plugs.length > 0 || (k && next.camera_accessible === false) || f) blocked.current = true;
    if (next.all_granted && (!k || next.camera_accessible !== false) && wasBlocked) {
      blocked.current = false;
      live.current.onAllGranted?.();
    }
    return next;
  }, [port]);

  const opened = isOpen || cameraCard;
  if (opened !== wasOpened) {
    setWasOpened(opened);
    if (opened) setDismissed(false);
  }
  const shown = cameraCard || isOpen || (!!report && report.is_snap && !report.all_granted && !dismissed);

  useEffect(() => {
    void runCheck();
  }, [runCheck, needsCamera, cameraCard, isOpen]);

  useEffect(() => {
    if (!isOpen || !port.capabilities) return undefined;
    let live = true;
    port.capabilities().then(
      (r) => live && setDesktop(r),
      (error: unknown) => log.warn('[LinuxPermissions] Capability report failed:', error),
    );
    return () => {
      live = false;
    };
  }, [isOpen, port]);


  useEffect(() => {
    if (!shown) return undefined;
    const timer = setInterval(() => void runCheck(), CHECK_EVERY_MS);
    const onFocus = () => void runCheck();
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [shown, runCheck]);

  if (!shown) return null;

  const cameraBlocked = needsCamera && report?.camera_accessible === false;
  const plugs = report?.missing_plugs ?? [];
  const somethingBlocks = plugs.length > 0 || cameraBlocked || cameraCard;
  const inputStatus = report?.input_status;
  const inputPill =
    inputStatus === 'available' ? 'Available' : inputStatus === 'limited' ? 'Limited' : inputStatus === 'unavailable' ? 'Unavailable' : 'Checking…';
  const wayland = (report?.session_type ?? '').toLowerCase() === 'wayland';
  const inputText =
    desktop?.capabilities.input_counts.detail || report?.input_message || (wayland ? 'Wayland uses limited idle and pointer activity tracking instead of global key capture.' : 'Activity tracking status is unavailable.');
  const cameraReason = report?.camera_reason ?? '';
  const consent = report?.screenshot_consent;
  const screenshotsBlocked = consent === 'refused' || consent === 'unavailable';

  const close = () => {
    setDismissed(true);
    if (cameraCard) void port.modal.closeModal();
    onClose();
  };
  const turnOffWebcam = async (choice: Extract<WebcamChoice, { kind: 'own' }>) => {
    setTurningOff(true);
    try {
      await choice.turnOff();
      close();
    } catch (error) {
      log.error('[LinuxPermissions] Turning off webcam photos failed:', error);
    } finally {
      setTurningOff(false);
    }
  };
  const recheck = async () => {
    setChecking(true);
    try {
      await runCheck();
      if (live.current.cameraCard) await port.modal.checkPendingTimer({ probeCamera: true });
    } finally {
      setChecking(false);
    }
  };

  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div className="dialog card linux-perm" role="dialog" aria-modal="true" aria-labelledby="linux-perm-title">
        <header className="dialog__header">
          <div className="linux-perm__heading">
            <span className="linux-perm__icon" aria-hidden="true">
              🔐
            </span>
            <div>
              <h2 id="linux-perm-title" className="dialog__title">
                Linux Permissions &amp; Tracking
              </h2>
              <p className="dialog__sub">{sessionLabel(report, desktop)}</p>
            </div>
          </div>
          <button type="button" className="btn btn--ghost btn--icon" title="Close" aria-label="Close" onClick={close}>
            ✕
          </button>
        </header>
        <p className="linux-perm__intro">
          Velmora checks the capabilities needed for webcam capture and activity tracking. Camera access is required only when webcam capture is enabled for this
          project.
        </p>
        <section className="linux-perm__card" aria-label="Camera access">
          <div className="linux-perm__row">
            <strong>Camera access</strong>
            <span className={`linux-perm__pill${cameraBlocked ? ' linux-perm__pill--warn' : ''}`}>
              {cameraBlocked ? 'Required · Blocked' : needsCamera ? 'Required · Ready' : 'Not required'}
            </span>
          </div>
          <p className="linux-perm__text">
            {cameraBlocked
              ? cameraReason || 'Camera access is unavailable.'
              : needsCamera
                ? 'The camera device can be accessed.'
                : 'Webcam capture is disabled for this project, so it will not block the timer.'}
          </p>
          {(cameraBlocked || cameraCard) && webcam?.kind === 'enforced' && (
            <p className="linux-perm__text">{`Webcam photos are required by ${webcam.organisation} for this project.`}</p>
          )}
        </section>
        <section className="linux-perm__card" aria-label="Keyboard & mouse activity">
          <div className="linux-perm__row">
            <strong>Keyboard &amp; mouse activity</strong>
            <span className={`linux-perm__pill${inputStatus === 'unavailable' ? ' linux-perm__pill--warn' : ''}`}>{inputPill}</span>
          </div>
          <p className="linux-perm__text">{inputText}</p>
        </section>
        {consent && (
          <section className="linux-perm__card" aria-label="Screenshots">
            <div className="linux-perm__row">
              <strong>Screenshots</strong>
              <span className={`linux-perm__pill${screenshotsBlocked ? ' linux-perm__pill--warn' : ''}`}>{screenshotPill(consent)}</span>
            </div>
            <p className="linux-perm__text">{report?.screenshot_message}</p>
            {report?.screenshot_fix_command && <CopyLine text={report.screenshot_fix_command} copy={port.copy} />}
          </section>
        )}
        {desktop && (
          <section className="linux-perm__card" aria-label="This desktop">
            {capabilityLines(desktop)
              .filter((line) => ['idle', 'lock', 'foreground_window'].includes(line.name))
              .map((line) => (
                <div key={line.name} className="linux-perm__row">
                  <strong>{line.label}</strong>
                  <span className={`linux-perm__pill${line.mark === '✓' ? '' : ' linux-perm__pill--warn'}`} title={line.text}>
                    {line.mark === '✓' ? 'Available' : line.mark === '✗' ? 'Unavailable' : 'Limited'}
                  </span>
                </div>
              ))}
          </section>
        )}
        {plugs.length > 0 && (
          <section className="linux-perm__card">
            <p className="linux-perm__text">{`Run the following Snap command${plugs.length > 1 ? 's' : ''} in a terminal, then return here:`}</p>
            {plugs.map((plug) => (
              <CopyLine key={plug} text={plug} copy={port.copy} />
            ))}
          </section>
        )}
        {report && !report.is_snap && cameraBlocked && cameraReason.toLowerCase().includes('permission') && (
          <section className="linux-perm__card">
            <p className="linux-perm__text">For a non-Snap install, add your Linux user to the camera device group, then sign out and back in:</p>
            <CopyLine text="sudo usermod -aG video $USER" copy={port.copy} />
          </section>
        )}
        <div className="linux-perm__actions">
          {!somethingBlocks && onContinue && (
            <button
              type="button"
              className="btn btn--ghost"
              onClick={() => {
                setDismissed(true);
                onClose();
                onContinue();
              }}
            >
              Continue with limited tracking
            </button>
          )}
          {(cameraBlocked || cameraCard) && webcam?.kind === 'own' && (
            <button type="button" className="btn btn--ghost" disabled={turningOff} onClick={() => void turnOffWebcam(webcam)}>
              Turn off webcam photos
            </button>
          )}
          <button type="button" className="btn btn--primary" disabled={checking} onClick={() => void recheck()}>
            {checking ? 'Checking…' : '↻ Re-check Permissions'}
          </button>
        </div>
        <p className="linux-perm__note">
          {somethingBlocks
            ? '⚠️ The timer cannot start until the required camera or Snap permissions are ready.'
            : inputStatus === 'unavailable'
              ? 'Activity counts are unavailable, but the timer can continue. You can re-check at any time.'
              : 'Camera access is ready. Wayland may report limited activity tracking because of its security model.'}
        </p>
      </div>
    </div>
  );
}
