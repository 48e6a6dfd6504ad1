import { useEffect, useState } from 'react';
import { invoke } from '../foundation/bridge';

// The app root; screens join it as they are built.
export function App() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    invoke('shell:app_info')
      .then((info) => setVersion(info.version))
      .catch(() => setVersion(null));
  }, []);

  return (
    <main className="splash">
      <img className="splash__logo" src="/icon.png" alt="" width={72} height={72} />
      <h1 className="splash__title">Velmora</h1>
      <p className="splash__subtitle">Time tracking for freelancers</p>
      {version && <p className="splash__version">Version {version}</p>}
    </main>
  );
}
