import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { mirrorStorage, type MirrorStorage } from '../../foundation/localMirror';
import { THEME_STORAGE_KEY } from '../../foundation/storeCatalog';
import { log } from '../../foundation/logger';

// Light and dark theme, kept in local storage under "velmora-desktop-theme".

export type Theme = 'light' | 'dark';

export interface ThemeEnvironment {
  storage: () => MirrorStorage | null;
  // The operating system's colour-scheme preference; null where it cannot be read.
  colorScheme: () => MediaQueryList | null;
  root: () => HTMLElement | null;
}

export const browserThemeEnvironment: ThemeEnvironment = {
  storage: mirrorStorage,
  colorScheme: () =>
    typeof window !== 'undefined' && typeof window.matchMedia === 'function'
      ? window.matchMedia('(prefers-color-scheme: dark)')
      : null,
  root: () => (typeof document !== 'undefined' ? document.documentElement : null),
};

export function readStoredTheme(storage: MirrorStorage | null): Theme | null {
  try {
    const value = storage?.getItem(THEME_STORAGE_KEY);
    return value === 'light' || value === 'dark' ? value : null;
  } catch (error) {
    log.error('[Theme] Failed to read stored theme:', error);
    return null;
  }
}

export function initialTheme(env: ThemeEnvironment): Theme {
  const stored = readStoredTheme(env.storage());
  if (stored) return stored;
  return env.colorScheme()?.matches ? 'dark' : 'light';
}

export function applyTheme(root: HTMLElement | null, theme: Theme): void {
  if (!root) return;
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = theme;
}

export function persistTheme(storage: MirrorStorage | null, theme: Theme): void {
  try {
    storage?.setItem(THEME_STORAGE_KEY, theme);
  } catch (error) {
    log.error('[Theme] Failed to persist theme:', error);
  }
}

export interface ThemeContextValue {
  theme: Theme;
  toggleTheme: () => void;
  setTheme: (theme: Theme) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children, env = browserThemeEnvironment }: { children?: ReactNode; env?: ThemeEnvironment }) {
  const [theme, setThemeState] = useState<Theme>(() => initialTheme(env));
  const first = useRef(true);

  // Applied at once; stored on every change after the first render, so the operating
  // system's scheme is followed until a theme has been chosen (or followed) once.
  useEffect(() => {
    applyTheme(env.root(), theme);
    if (first.current) {
      first.current = false;
      return;
    }
    persistTheme(env.storage(), theme);
  }, [theme, env]);

  useEffect(() => {
    const query = env.colorScheme();
    if (!query) return undefined;
    const onChange = (event: MediaQueryListEvent) => {
      try {
        if (readStoredTheme(env.storage()) === null) setThemeState(event.matches ? 'dark' : 'light');
      } catch (error) {
        log.error('[Theme] Failed to read theme on OS change:', error);
      }
    };
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [env]);

  const setTheme = useCallback((next: Theme) => setThemeState(next), []);
  const toggleTheme = useCallback(() => setThemeState((t) => (t === 'light' ? 'dark' : 'light')), []);
  const value = useMemo(() => ({ theme, setTheme, toggleTheme }), [theme, setTheme, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used inside ThemeProvider');
  return value;
}

// The toggle the preferences view shows.
export function ThemeToggle() {
  const { theme, toggleTheme } = useTheme();
  const label = `Switch to ${theme === 'light' ? 'dark' : 'light'} mode`;
  return (
    <button type="button" className="theme-toggle" title={label} aria-label={label} onClick={toggleTheme}>
      <span className="theme-toggle__icon" aria-hidden="true">
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
          <circle cx="12" cy="12" r="4" />
          <path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
        </svg>
      </span>
      <span className="theme-toggle__icon" aria-hidden="true">
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round">
          <path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z" />
        </svg>
      </span>
      <span className="theme-toggle__thumb" aria-hidden="true" />
    </button>
  );
}
