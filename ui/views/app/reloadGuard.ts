// Cancels F5 and Ctrl/Cmd+R while a timer runs.

export interface ReloadKeyEvent {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  preventDefault(): void;
  stopPropagation(): void;
}

export function isReloadKey(event: Pick<ReloadKeyEvent, 'key' | 'ctrlKey' | 'metaKey'>): boolean {
  if (event.key === 'F5') return true;
  return (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'r';
}

// Returns whether the key was cancelled.
export function guardReloadKey(event: ReloadKeyEvent, isTimerRunning: () => boolean, onBlocked: () => void): boolean {
  if (!isReloadKey(event) || !isTimerRunning()) return false;
  event.preventDefault();
  event.stopPropagation();
  onBlocked();
  return true;
}
