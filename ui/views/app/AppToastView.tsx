import type { ShownToast } from './appToast';

// Bottom centre, one at a time. The region is part of the window's layout, below the
// screen, never laid over it: the screen above gives up the toast's height while it
// shows, so no toast can cover the Start/Stop button or a field. Errors are announced at once; the icon by type comes from the style sheet.
export function AppToastView({ toast }: { toast: ShownToast | null }) {
  return (
    <div className="toast-region" data-open={toast !== null && !toast.hiding ? 'true' : 'false'}>
      <div className="toast-region__inner">
        {toast && (
          <div
            className={`toast toast--${toast.type}${toast.hiding ? ' toast--hiding' : ''}`}
            role={toast.type === 'error' ? 'alert' : 'status'}
            aria-live={toast.type === 'error' ? 'assertive' : 'polite'}
          >
            <span className="toast__text">{toast.text}</span>
          </div>
        )}
      </div>
    </div>
  );
}
