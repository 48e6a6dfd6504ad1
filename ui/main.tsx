import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installBridge } from './foundation/bridge';
import { composeApp } from './app/compositionRoot';
import { App } from './views/App';
import './assets/styles.css';

installBridge();
// Every store and service of the page, made once; see app/compositionRoot.ts.
const runtime = composeApp({ isMainWindow: window.__velmoraWindowLabel === 'main' });

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App runtime={runtime} />
    </StrictMode>,
  );
}
