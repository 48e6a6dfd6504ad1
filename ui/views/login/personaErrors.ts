import type { SimplifiedRole } from '../../foundation/authApi';

// Texts of the persona picker and the non-freelancer notice.

export const PersonaMessages = {
  offline: 'You appear to be offline. Please connect to the internet to continue.',
  noConnection: 'No internet connection. Please check your network and try again.',
  sessionExpired: 'Session expired. Please log in again.',
  connectionFailed: 'Connection failed. Please check your network and try again.',
  selectFailed: 'Failed to select account. Please try again.',
  notAvailable: 'Desktop tracking not available',
} as const;

// Letter case is ignored: "Network error" and "network error" mean the same.
export function personaSelectionErrorMessage(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  const lower = message.toLowerCase();
  if (lower.includes('expired') || lower.includes('invalid')) return PersonaMessages.sessionExpired;
  if (lower.includes('network') || lower.includes('fetch')) return PersonaMessages.connectionFailed;
  return message || PersonaMessages.selectFailed;
}

export function personaRoleLabel(role: string | null | undefined): string {
  if (role === 'freelancer') return 'Freelancer';
  if (role === 'client') return 'Client';
  return 'Administrator';
}

// The notice's label: "Administrator" for admins, else "Client".
export function blockedRoleLabel(role: SimplifiedRole | null): string {
  return role === 'admin' ? 'Administrator' : 'Client';
}
