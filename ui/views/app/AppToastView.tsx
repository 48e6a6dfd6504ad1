import type { AppToast } from './appToast';

// Bottom centre, one at a time; errors are announced at once.
export function AppToastView({ toast }: { toast: AppToast | null }) {
  if (!toast) return null;
  return (
    <div className={`toast toast--${toast.type}`} role={toast.type === 'error' ? 'alert' : 'status'} aria-live="polite">
      {toast.text}
    </div>
  );
}
