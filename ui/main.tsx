import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installBridge } from './foundation/bridge';
import { installSyncEngine } from './entries/sync/syncEngine';
import { installActivity } from './activity/installActivity';
import { App } from './views/App';
import './assets/styles.css';

installBridge();
// Before any sign-in, so the post-sign-in check finds the engine and every queue's counter.
installSyncEngine();
// Usage tracking and its queue; the main window recovers what an earlier run left behind.
installActivity({ recover: window.__velmoraWindowLabel === 'main' });

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
