import { useEffect, useState, useSyncExternalStore } from 'react';
import { isRunning as isTimerRunning } from '../../entries/timerRunningFlag';
import { appUpdater, type Updater } from '../../update/updater';

export const TIMER_RUNNING_WARNING = 'Please stop the active timer before installing the update.';

function megabytes(bytes: number): string {
  return (bytes / 1_048_576).toFixed(1);
}

interface UpdateCardProps {
  updater?: Updater;
  timerRunning?: () => boolean;
  backgroundChecks?: boolean;
}

// A modal layer over the whole window offering a found update; it never shows for idle,
// checking or up-to-date, nor once dismissed.
export function UpdateCard({ updater = appUpdater(), timerRunning = isTimerRunning, backgroundChecks = true }: UpdateCardProps) {
  const state = useSyncExternalStore(updater.subscribe, updater.getState);
  const [warning, setWarning] = useState<string | null>(null);

  useEffect(() => (backgroundChecks ? updater.startBackgroundChecks() : undefined), [updater, backgroundChecks]);

  const { status, update, dismissed } = state;
  if (dismissed || status === 'idle' || status === 'checking' || status === 'up-to-date') return null;

  const title =
    status === 'downloading'
      ? 'Downloading Update...'
      : status === 'downloaded'
        ? 'Installing & Restarting...'
        : status === 'error'
          ? 'Update Failed'
          : 'New Update Available!';

  function updateNow() {
    if (timerRunning()) {
      setWarning(TIMER_RUNNING_WARNING);
      return;
    }
    setWarning(null);
    void updater.startDownloadAndInstall();
  }

  return (
    <div className="update-layer" role="dialog" aria-modal="true" aria-labelledby="update-card-title">
      <div className="update-card">
        <div className="update-icon" aria-hidden="true">
          🚀
        </div>
        <h2 id="update-card-title">{title}</h2>
        {update && (
          <p className="update-version">
            Version <strong>{update.version}</strong> is now available.
          </p>
        )}
        {status === 'available' && update?.body && (
          <div className="update-notes">
            <div className="update-notes-label">Release Notes:</div>
            <div className="update-notes-text">{update.body}</div>
          </div>
        )}
        {status === 'available' && warning && <p className="update-warning">⚠️ {warning}</p>}
        {status === 'downloading' && (
          <div className="update-progress">
            <div className="update-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={state.progress}>
              <div className="update-bar-fill" style={{ width: `${state.progress}%` }} />
            </div>
            <div className="update-progress-text">
              {state.progress}%
              {state.totalBytes > 0 && ` (${megabytes(state.downloadedBytes)} MB / ${megabytes(state.totalBytes)} MB)`}
            </div>
          </div>
        )}
        {status === 'error' && <p className="update-error">{state.errorMessage ?? 'Unable to complete update check.'}</p>}
        {status === 'available' && (
          <div className="update-actions">
            <button type="button" className="btn btn--secondary" onClick={() => updater.dismissUpdate()}>
              Later
            </button>
            <button type="button" className="btn btn--primary" onClick={updateNow}>
              Update Now
            </button>
          </div>
        )}
        {status === 'error' && (
          <div className="update-actions">
            <button type="button" className="btn btn--secondary" onClick={() => updater.dismissUpdate()}>
              Close
            </button>
            <button type="button" className="btn btn--primary" onClick={() => void updater.startDownloadAndInstall()}>
              Retry
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
