// Where the auto-update work plugs its visible check into the preferences view. Until one
// is registered the view offers no check.

export type UpdateCheckStatus = 'idle' | 'checking' | 'up_to_date' | 'available' | 'error';

export interface UpdateChecker {
  // Runs a visible check and resolves with its outcome ("up_to_date", "available" or "error").
  check(): Promise<Exclude<UpdateCheckStatus, 'idle' | 'checking'>>;
}

let registered: UpdateChecker | null = null;

export function registerUpdateChecker(checker: UpdateChecker | null): void {
  registered = checker;
}

export function updateChecker(): UpdateChecker | null {
  return registered;
}
