import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installBridge } from './foundation/bridge';
import { installSyncEngine } from './entries/sync/syncEngine';
import { App } from './views/App';
import './assets/styles.css';

installBridge();
// Before any sign-in, so the post-sign-in check finds the engine and every queue's counter.
installSyncEngine();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
