import { describe, expect, it } from 'vitest';
import { HttpError } from '../../foundation/http';
import { blockedRoleLabel, personaRoleLabel, personaSelectionErrorMessage } from './personaErrors';

describe('persona selection errors', () => {
  it.each([
    [new HttpError('The pre-authentication token is invalid or expired.', 401), 'Session expired. Please log in again.'],
    [new Error('Session expired. Please log in again.'), 'Session expired. Please log in again.'],
    [new Error('Invalid persona'), 'Session expired. Please log in again.'],
    [new HttpError('Network error', 0, true), 'Connection failed. Please check your network and try again.'],
    [new Error('Failed to fetch'), 'Connection failed. Please check your network and try again.'],
    [new HttpError('The selected persona is not available for this account.', 422), 'The selected persona is not available for this account.'],
    [new Error(''), 'Failed to select account. Please try again.'],
    [{ code: 1 }, 'Failed to select account. Please try again.'],
    [undefined, 'Failed to select account. Please try again.'],
  ])('%s → %s', (error, message) => {
    expect(personaSelectionErrorMessage(error)).toBe(message);
  });

  it('role labels', () => {
    expect(personaRoleLabel('freelancer')).toBe('Freelancer');
    expect(personaRoleLabel('client')).toBe('Client');
    expect(personaRoleLabel('admin')).toBe('Administrator');
    expect(blockedRoleLabel('admin')).toBe('Administrator');
    expect(blockedRoleLabel('client')).toBe('Client');
    expect(blockedRoleLabel(null)).toBe('Client');
  });
});
