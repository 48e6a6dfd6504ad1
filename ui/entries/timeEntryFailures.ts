// How callers read a failed time-entry call. Every helper accepts anything thrown:
// an HttpError, a plain Error or a bare text.

export function failureStatus(error: unknown): number {
  if (typeof error === 'object' && error !== null && 'status' in error) {
    const status = error.status;
    if (typeof status === 'number') return status;
  }
  return 0;
}

export function failureMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = error.message;
    if (typeof message === 'string') return message;
  }
  return typeof error === 'string' ? error : String(error);
}

// An answer that did not come from the backend itself (no JSON error with `message`).
export function isForeignAnswer(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { foreignAnswer?: unknown }).foreignAnswer === true;
}

function failureCode(error: unknown): string | undefined {
  if (typeof error === 'object' && error !== null && 'code' in error) {
    const code = error.code;
    if (typeof code === 'string') return code;
  }
  return undefined;
}

function mentions(error: unknown, phrases: readonly string[]): boolean {
  const message = failureMessage(error).toLowerCase();
  return phrases.some((phrase) => message.includes(phrase));
}

// The backend did not answer: only these failures fall back to the offline path.
// The words are matched as written ("Network", "timeout", "fetch").
export function isNetworkLikeFailure(error: unknown): boolean {
  if (failureStatus(error) === 0 && typeof error === 'object' && error !== null && 'status' in error) return true;
  if (typeof error === 'object' && error !== null && (error as { isNetworkError?: unknown }).isNetworkError === true) {
    return true;
  }
  const message = failureMessage(error);
  return message.includes('Network') || message.includes('timeout') || message.includes('fetch');
}

// A start refused because a timer already runs for this user elsewhere.
export function isTimerRunningElsewhereFailure(error: unknown): boolean {
  return failureStatus(error) === 409 || mentions(error, ['already running', 'another device']);
}

// A stop of an entry that has already ended counts as a successful stop.
export function isAlreadyStoppedFailure(error: unknown): boolean {
  return mentions(error, ['not running', 'is not running', 'already stopped']);
}

// A pending stop whose server entry has nothing left to stop is done. A bare 404 or
// 422 from something in front of the backend is not such an answer.
export function isPendingStopSettledFailure(error: unknown): boolean {
  const status = failureStatus(error);
  return (
    ((status === 404 || status === 422) && !isForeignAnswer(error)) ||
    isAlreadyStoppedFailure(error) ||
    mentions(error, ['already ended', 'not found', 'does not exist'])
  );
}

// A promotion that overlaps time the server already holds.
export function isOfflineConflictFailure(error: unknown): boolean {
  return failureStatus(error) === 409 || failureCode(error) === 'timer_conflict';
}

export function failureConflictId(error: unknown): number | null {
  if (typeof error === 'object' && error !== null && 'conflict_id' in error) {
    const id = error.conflict_id;
    if (typeof id === 'number') return id;
  }
  return null;
}
