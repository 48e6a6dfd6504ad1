import { useEffect, useRef, useState } from 'react';
import { getApiBaseUrl } from '../../foundation/apiConfig';
import { useAuth } from '../../foundation/AuthProvider';
import { listen } from '../../foundation/bridge';
import { timerRunningFlag } from '../../entries/timerRunningFlag';
import { Spinner } from '../icons';
import { LoginView } from '../login/LoginView';
import { NonFreelancerNotice } from '../login/NonFreelancerNotice';
import { PersonaPicker } from '../login/PersonaPicker';
import { useAppToast } from './appToast';
import { AppToastView } from './AppToastView';
import { UpdateCard } from '../update/UpdateCard';
import { closeGuard as pageCloseGuard, type CloseGuard } from './closeGuard';
import { guardReloadKey } from './reloadGuard';
import { NotificationsView, PreferencesView, TrackerView, type AppView } from './screens';
import { log } from '../../foundation/logger';

export const CLOSE_BLOCKED_TOAST = 'If the timer is running, first stop the timer, then close the app.';
export const RELOAD_BLOCKED_TOAST = 'Stop timer before refreshing';
export const CLIENT_TRAY_TOAST = 'Desktop tracker is for Freelancers only';

export interface RootViewProps {
  closeGuard?: CloseGuard;
  isTimerRunning?: () => boolean;
}

// Chooses the screen from the authentication state and owns the page's
// guards, tray events and app toast.
const flagIsRunning = () => timerRunningFlag.isRunning();

export function RootView({ closeGuard = pageCloseGuard, isTimerRunning = flagIsRunning }: RootViewProps) {
  const auth = useAuth();
  const [view, setView] = useState<AppView>('tracker');
  const { toast, showToast } = useAppToast();
  const accountType = useRef(auth.accountType);
  useEffect(() => {
    accountType.current = auth.accountType;
  }, [auth.accountType]);

  useEffect(() => {
    getApiBaseUrl().then(
      (url) => log.info(`[APIConfig] Loaded API base URL: ${url}`),
      (error: unknown) => log.error('[APIConfig] Failed to load API base URL:', error),
    );

    void closeGuard.install(() => {
      log.info('[CloseGuard] Close blocked - showing toast');
      showToast({ type: 'error', text: CLOSE_BLOCKED_TOAST });
    });

    const onKeyDown = (event: KeyboardEvent) => {
      guardReloadKey(event, isTimerRunning, () => showToast({ type: 'error', text: RELOAD_BLOCKED_TOAST }));
    };
    // Capture phase: nothing below may act on the key first.
    window.addEventListener('keydown', onKeyDown, true);

    const clientTray = () => {
      if (accountType.current === 'client') showToast({ type: 'error', text: CLIENT_TRAY_TOAST });
    };
    const offs = [
      listen('tray-open-preferences', () => {
        if (accountType.current !== 'client') setView('preferences');
      }),
      listen('tray-start-timer', clientTray),
      listen('tray-stop-timer', clientTray),
    ];

    return () => {
      void closeGuard.remove();
      window.removeEventListener('keydown', onKeyDown, true);
      for (const off of offs) off();
    };
  }, [closeGuard, isTimerRunning, showToast]);

  const requiresSelection = auth.personaSelection.requiresSelection;
  const signedIn = !auth.isLoading && auth.isAuthenticated;
  const blocked = signedIn && !requiresSelection && auth.simplifiedRole !== 'freelancer';

  // Signed out: the next sign-in starts on the tracker.
  const [wasSignedIn, setWasSignedIn] = useState(signedIn);
  if (wasSignedIn !== signedIn) {
    setWasSignedIn(signedIn);
    if (!signedIn) setView('tracker');
  }

  useEffect(() => {
    if (!auth.isLoading && requiresSelection) log.info('[DesktopMultiPersona] Showing persona picker');
  }, [auth.isLoading, requiresSelection]);
  useEffect(() => {
    if (blocked) log.info('[DesktopMultiPersona] Non-freelancer account blocked');
  }, [blocked]);

  let content;
  if (auth.isLoading) {
    content = (
      <main className="loading" aria-busy="true">
        <Spinner large />
        <p>Loading...</p>
      </main>
    );
  } else if (requiresSelection) {
    content = <PersonaPicker />;
  } else if (signedIn && auth.simplifiedRole === 'freelancer') {
    const back = () => setView('tracker');
    content = (
      <>
        <div className="view-host" hidden={view !== 'tracker'}>
          <TrackerView navigate={setView} showToast={showToast} active={view === 'tracker'} />
        </div>
        {view === 'preferences' && <PreferencesView back={back} showToast={showToast} />}
        {view === 'notifications' && <NotificationsView back={back} showToast={showToast} />}
      </>
    );
  } else if (signedIn) {
    content = <NonFreelancerNotice />;
  } else {
    content = <LoginView />;
  }

  return (
    <div className="app-frame">
      <div className="app-frame__screen">{content}</div>
      <UpdateCard />
      <AppToastView toast={toast} />
    </div>
  );
}
