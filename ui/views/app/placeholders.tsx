import { useState } from 'react';
import { useAuth } from '../../foundation/AuthProvider';
import { ArrowLeftIcon, ClockIcon } from '../icons';
import type { SubViewProps, TrackerViewProps } from './screens';

// Stand-ins for the views that later issues build (tracker, preferences,
// notifications); each says what it is so a person can tell.

export function TrackerPlaceholder({ navigate }: TrackerViewProps) {
  const { user, logout } = useAuth();
  const [signingOut, setSigningOut] = useState(false);
  return (
    <main className="screen" data-view="tracker">
      <header className="topbar">
        <span className="persona-card__icon">
          <ClockIcon />
        </span>
        <span className="topbar__text">
          <span className="topbar__name">{user?.name}</span>
          <span className="topbar__sub">{user?.email}</span>
        </span>
      </header>
      <section className="placeholder" aria-labelledby="tracker-placeholder-title">
        <h1 id="tracker-placeholder-title" className="placeholder__title">
          Tracker
        </h1>
        <p className="placeholder__text">You are signed in. The timer screen is not built yet.</p>
      </section>
      <div className="actions">
        <button type="button" className="btn btn--secondary" onClick={() => navigate('preferences')}>
          Preferences
        </button>
        <button
          type="button"
          className="btn btn--secondary"
          disabled={signingOut}
          onClick={() => {
            setSigningOut(true);
            void logout().finally(() => setSigningOut(false));
          }}
        >
          Sign Out
        </button>
      </div>
    </main>
  );
}

function SubViewPlaceholder({ title, back }: { title: string; back: () => void }) {
  return (
    <main className="screen">
      <header className="topbar">
        <button type="button" className="btn btn--ghost btn--small" onClick={back} title="Back to Tracker">
          <ArrowLeftIcon size={16} /> Back
        </button>
        <h1 className="screen__title">{title}</h1>
      </header>
      <section className="placeholder">
        <p className="placeholder__title">{title}</p>
        <p className="placeholder__text">This view is not built yet.</p>
      </section>
    </main>
  );
}

export function PreferencesPlaceholder({ back }: SubViewProps) {
  return <SubViewPlaceholder title="Preferences" back={back} />;
}

export function NotificationsPlaceholder({ back }: SubViewProps) {
  return <SubViewPlaceholder title="Notifications" back={back} />;
}
