import { useEffect } from 'react';
import { AuthProvider } from '../foundation/AuthProvider';
import { ErrorBoundary } from './app/ErrorBoundary';
import { OverlayPage } from './overlay/OverlayPage';
import { isOverlayPage, type PageLocation } from './app/pageEntry';
import { RootView } from './app/RootView';
import { ThemeProvider } from './app/theme';
import { preloadTimerSounds } from '../foundation/timerSound';
import type { AppRuntime } from '../app/compositionRoot';
import { AppRuntimeProvider } from '../app/runtimeContext';

// The main application: authentication outside, the error boundary inside it, the root
// view and (later) the update notifier beside it.
export function MainApplication({ runtime }: { runtime: AppRuntime }) {
  useEffect(() => {
    preloadTimerSounds();
  }, []);
  return (
    <AppRuntimeProvider runtime={runtime}>
      <AuthProvider controller={runtime.auth}>
        <ErrorBoundary>
          <RootView />
          {/* The update card joins here. */}
        </ErrorBoundary>
      </AuthProvider>
    </AppRuntimeProvider>
  );
}

// The page entry: decided once when the page loads.
export function App({ runtime, location = window.location }: { runtime: AppRuntime; location?: PageLocation }) {
  return <ThemeProvider>{isOverlayPage(location) ? <OverlayPage /> : <MainApplication runtime={runtime} />}</ThemeProvider>;
}
