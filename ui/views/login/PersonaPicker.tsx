import { useEffect, useState } from 'react';
import type { Persona } from '../../foundation/authApi';
import { useAuth } from '../../foundation/AuthProvider';
import { ArrowLeftIcon, ClockIcon, PersonIcon, ShieldIcon, Spinner } from '../icons';
import { PersonaMessages, personaRoleLabel, personaSelectionErrorMessage } from './personaErrors';
import { log } from '../../foundation/logger';

// Whether the operating system reports a network connection.
function useSystemOnline(): boolean {
  const [online, setOnline] = useState(() => (typeof navigator === 'undefined' ? true : navigator.onLine !== false));
  useEffect(() => {
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    window.addEventListener('online', up);
    window.addEventListener('offline', down);
    return () => {
      window.removeEventListener('online', up);
      window.removeEventListener('offline', down);
    };
  }, []);
  return online;
}

function RoleIcon({ role }: { role: string }) {
  if (role === 'freelancer') return <ClockIcon />;
  if (role === 'client') return <PersonIcon />;
  return <ShieldIcon />;
}

// The workspace picker.
export function PersonaPicker() {
  const { personaSelection, selectPersona, clearPersonaSelection } = useAuth();
  const online = useSystemOnline();
  const [selecting, setSelecting] = useState<number | null>(null);
  const [error, setError] = useState('');

  const choose = async (persona: Persona) => {
    log.info('[DesktopMultiPersona] User selected persona:', persona.user_id, persona.organization_name);
    if (!online) {
      setError(PersonaMessages.noConnection);
      return;
    }
    setError('');
    setSelecting(persona.user_id);
    try {
      await selectPersona(persona.user_id);
    } catch (failure) {
      setError(personaSelectionErrorMessage(failure));
    } finally {
      setSelecting(null);
    }
  };

  const back = () => {
    log.info('[DesktopMultiPersona] User clicked back to login');
    clearPersonaSelection();
  };

  const busy = selecting !== null;

  return (
    <main className="screen persona-picker">
      <header className="screen__header">
        <h1 className="screen__title">Choose Your Workspace</h1>
        <p className="screen__subtitle">Select which account to use for time tracking</p>
      </header>

      {!online && (
        <p className="notice notice--warning" role="status">
          {PersonaMessages.offline}
        </p>
      )}
      {error && (
        <p className="notice notice--error" role="alert">
          {error}
        </p>
      )}

      <ul className="persona-list" aria-label="Workspaces">
        {personaSelection.personas.map((persona) => {
          const freelancer = persona.simplified_role === 'freelancer';
          const isSelecting = selecting === persona.user_id;
          return (
            <li key={persona.user_id}>
              <button
                type="button"
                className="card persona-card"
                disabled={busy}
                aria-busy={isSelecting}
                onClick={() => void choose(persona)}
              >
                <span className={`persona-card__icon${freelancer ? '' : ' persona-card__icon--muted'}`}>
                  <RoleIcon role={persona.simplified_role} />
                </span>
                <span className="persona-card__body">
                  <span className="persona-card__name">{persona.organization_name}</span>
                  <span className="persona-card__role">{personaRoleLabel(persona.simplified_role)}</span>
                  {!freelancer && <span className="persona-card__note">{PersonaMessages.notAvailable}</span>}
                </span>
                {isSelecting && <Spinner label="Selecting" />}
              </button>
            </li>
          );
        })}
      </ul>

      <button type="button" className="btn btn--ghost" disabled={busy} onClick={back}>
        <ArrowLeftIcon size={16} /> Back to Login
      </button>
    </main>
  );
}
