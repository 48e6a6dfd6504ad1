import { describe, expect, it } from 'vitest';
import { HttpError } from '../foundation/http';
import {
  isAlreadyStoppedFailure,
  isNetworkLikeFailure,
  isOfflineConflictFailure,
  isPendingStopSettledFailure,
  isTimerRunningElsewhereFailure,
} from './timeEntryFailures';

const http = (message: string, status: number, network = false, code?: string) => new HttpError(message, status, network, code);

describe('reading failures', () => {
  it.each([
    ['no response', http('Request timeout', 0, true), true],
    ['status 0 without the flag', http('odd', 0), true],
    ['network flag', http('x', 503, true), true],
    ['"Network" in a plain error', new Error('Network request failed'), true],
    ['"fetch" in a plain error', new Error('Failed to fetch'), true],
    ['"timeout" in a message', http('gateway timeout', 504), true],
    ['a refusal', http('The selected project does not exist.', 422), false],
    ['a server error', http('HTTP error 500', 500), false],
  ])('network-like: %s', (_name, error, expected) => {
    expect(isNetworkLikeFailure(error)).toBe(expected);
  });

  it.each([
    ['409', http('Conflict', 409), true],
    ['"already running" in any case', http('A timer is Already Running for this user.', 422), true],
    ['"another device"', http('Timer runs on another device', 400), true],
    ['other refusal', http('Forbidden', 403), false],
  ])('timer running elsewhere: %s', (_name, error, expected) => {
    expect(isTimerRunningElsewhereFailure(error)).toBe(expected);
  });

  it.each([
    ['"not running"', http('Time entry is not running (already stopped).', 422), true, true],
    ['"already stopped"', http('Already stopped', 400), true, true],
    ['404 not found', http('Time entry not found.', 404), false, true],
    ['422 validation', http('The ended_at field must not be before the start.', 422), false, true],
    ['"already ended"', http('Entry already ended', 400), false, true],
    ['"does not exist"', http('Entry does not exist', 400), false, true],
    ['server error', http('HTTP error 500', 500), false, false],
    ['network', http('Network error', 0, true), false, false],
  ])('stop failures: %s', (_name, error, alreadyStopped, settled) => {
    expect(isAlreadyStoppedFailure(error)).toBe(alreadyStopped);
    expect(isPendingStopSettledFailure(error)).toBe(settled);
  });

  it.each([
    ['409', http('Overlap', 409), true],
    ['code timer_conflict', http('Overlap', 422, false, 'timer_conflict'), true],
    ['other', http('Bad', 422, false, 'project_not_found'), false],
  ])('offline promotion conflict: %s', (_name, error, expected) => {
    expect(isOfflineConflictFailure(error)).toBe(expected);
  });
});
