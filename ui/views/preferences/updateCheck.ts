// A replacement for the preferences view's update check (tests, other builds); without one
// the view runs the app updater's visible check.

export type UpdateCheckStatus = 'idle' | 'checking' | 'up_to_date' | 'available' | 'error';

export interface UpdateChecker {
  // Runs a visible check and resolves with its outcome ("up_to_date", "available" or "error").
  check(): Promise<Exclude<UpdateCheckStatus, 'idle' | 'checking'>>;
  // How this installation is updated when it cannot update itself (no key, a package
  // manager's copy, a folder it cannot write); null when it updates itself.
  howUpdated?(): Promise<string | null>;
}

let registered: UpdateChecker | null = null;

export function registerUpdateChecker(checker: UpdateChecker | null): void {
  registered = checker;
}

export function updateChecker(): UpdateChecker | null {
  return registered;
}
