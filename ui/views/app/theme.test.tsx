// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../../foundation/testing/fakeNative';
import { ThemeProvider, ThemeToggle, initialTheme, type ThemeEnvironment } from './theme';

function env(stored: string | null, dark: boolean) {
  const storage = new MemoryStorage();
  if (stored !== null) storage.setItem('velmora-desktop-theme', stored);
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  } as unknown as MediaQueryList;
  const e: ThemeEnvironment = { storage: () => storage, colorScheme: () => query, root: () => document.documentElement };
  const osChange = (matches: boolean) => {
    for (const l of listeners) l({ matches } as MediaQueryListEvent);
  };
  return { env: e, storage, osChange };
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('theme', () => {
  it.each([
    ['light', false, 'light'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    [null, true, 'dark'],
    [null, false, 'light'],
    ['purple', true, 'dark'],
  ])('stored %s, OS dark %s → %s', (stored, dark, theme) => {
    expect(initialTheme(env(stored, dark).env)).toBe(theme);
  });

  it('a failed read counts as nothing stored', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const e = env(null, true).env;
    e.storage = () => ({ getItem: () => { throw new Error('denied'); }, setItem: () => undefined, removeItem: () => undefined });
    expect(initialTheme(e)).toBe('dark');
  });

  it('applies the theme to the root, follows the OS until stored, and the toggle stores it', () => {
    const t = env(null, true);
    render(
      <ThemeProvider env={t.env}>
        <ThemeToggle />
      </ThemeProvider>,
    );
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.style.colorScheme).toBe('dark');
    const toggle = screen.getByRole('button', { name: 'Switch to light mode' });
    expect(toggle.getAttribute('title')).toBe('Switch to light mode');
    fireEvent.click(toggle);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(t.storage.getItem('velmora-desktop-theme')).toBe('light');
    // Stored now: the OS is no longer followed.
    act(() => t.osChange(true));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });

  it('with nothing stored, an OS change is followed', () => {
    const t = env(null, false);
    render(<ThemeProvider env={t.env} />);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    act(() => t.osChange(true));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});
