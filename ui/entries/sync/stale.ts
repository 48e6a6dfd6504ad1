// Error messages that mean the data is no longer valid on the server (project, task or
// organisation gone, membership lost): such items are dropped instead of retried.
export const STALE_ERROR_PATTERNS: readonly string[] = [
  'not found',
  'does not exist',
  'project does not exist',
  'task does not exist',
  'was not found',
  'in your organization',
  'do not have access to this organization',
  'not a member of',
];

export function isStaleErrorMessage(message: string | null | undefined): boolean {
  if (!message) return false;
  const lower = message.toLowerCase();
  return STALE_ERROR_PATTERNS.some((pattern) => lower.includes(pattern));
}
