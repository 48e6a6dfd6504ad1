import { useState } from 'react';
import { useAuth } from '../../foundation/AuthProvider';
import { LockIcon, Spinner } from '../icons';
import { blockedRoleLabel } from './personaErrors';

// Shown to a signed-in account that is not a freelancer.
export function NonFreelancerNotice() {
  const { user, simplifiedRole, logout } = useAuth();
  const [signingOut, setSigningOut] = useState(false);
  const role = blockedRoleLabel(simplifiedRole);

  const signOut = async () => {
    setSigningOut(true);
    try {
      await logout();
    } finally {
      setSigningOut(false);
    }
  };

  return (
    <main className="screen screen--center">
      <section className="blocked" aria-labelledby="blocked-title">
        <span className="blocked__icon">
          <LockIcon size={26} />
        </span>
        <h1 id="blocked-title" className="screen__title">
          Desktop Tracker Not Available
        </h1>
        <p className="blocked__text">
          Desktop time tracking is currently available for <strong>Freelancers</strong> only.
        </p>
        <p className="blocked__text">
          You are signed in as a {role}. To use time tracking features, please log in with a Freelancer account or use
          the web application for management features.
        </p>
        <div className="card account-chip">
          <span className="account-chip__email">{user?.email}</span>
          <span className="account-chip__role">{role} Account</span>
        </div>
        <button type="button" className="btn btn--primary btn--block" disabled={signingOut} onClick={() => void signOut()}>
          {signingOut && <Spinner />}
          Sign Out
        </button>
      </section>
    </main>
  );
}
