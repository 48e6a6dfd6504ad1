import { useEffect } from 'react';
import { AuthProvider } from '../foundation/AuthProvider';
import { ErrorBoundary } from './app/ErrorBoundary';
import { OverlayPage } from './overlay/OverlayPage';
import { isOverlayPage, type PageLocation } from './app/pageEntry';
import { RootView } from './app/RootView';
import { ThemeProvider } from './app/theme';
import { preloadTimerSounds } from '../foundation/timerSound';

// The main application: authentication outside, the error boundary inside it, the root
// view and (later) the update notifier beside it.
export function MainApplication() {
  useEffect(() => {
    preloadTimerSounds();
  }, []);
  return (
    <AuthProvider>
      <ErrorBoundary>
        <RootView />
        {/* The update card joins here. */}
      </ErrorBoundary>
    </AuthProvider>
  );
}

// The page entry: decided once when the page loads.
export function App({ location = window.location }: { location?: PageLocation }) {
  return <ThemeProvider>{isOverlayPage(location) ? <OverlayPage /> : <MainApplication />}</ThemeProvider>;
}
