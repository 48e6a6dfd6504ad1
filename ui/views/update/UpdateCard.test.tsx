// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createUpdater, type UpdatePort } from '../../update/updater';
import { TIMER_RUNNING_WARNING, UpdateCard } from './UpdateCard';

function setup(running: boolean) {
  const p: UpdatePort = {
    selfUpdate: vi.fn(() => Promise.resolve({ available: true, how: null })),
    check: vi.fn(() => Promise.resolve({ version: '1.1.0', currentVersion: '1.0.5', date: '', body: 'Line one\nLine two', rawJson: {} })),
    downloadAndInstall: vi.fn(() => Promise.resolve()),
    restart: vi.fn(() => Promise.resolve()),
  };
  const updater = createUpdater(p);
  let timerRunning = running;
  render(<UpdateCard updater={updater} timerRunning={() => timerRunning} backgroundChecks={false} />);
  return { p, updater, stopTimer: () => (timerRunning = false) };
}

afterEach(cleanup);

describe('UpdateCard', () => {
  it('refuses to install while a timer runs and installs once it stopped', async () => {
    const { p, updater, stopTimer } = setup(true);
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(() => updater.checkForUpdates(false));
    expect(screen.getByText('New Update Available!')).toBeTruthy();
    expect(screen.getByText('Release Notes:')).toBeTruthy();

    fireEvent.click(screen.getByText('Update Now'));
    expect(screen.getByText(`⚠️ ${TIMER_RUNNING_WARNING}`)).toBeTruthy();
    expect(p.downloadAndInstall).not.toHaveBeenCalled();

    stopTimer();
    fireEvent.click(screen.getByText('Update Now'));
    await act(() => Promise.resolve());
    expect(p.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Installing & Restarting...')).toBeTruthy();
  });

  it('hides on Later', async () => {
    const { updater } = setup(false);
    await act(() => updater.checkForUpdates(false));
    fireEvent.click(screen.getByText('Later'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
