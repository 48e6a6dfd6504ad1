import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installBridge } from './foundation/bridge';
import { App } from './views/App';
import './assets/styles.css';

installBridge();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
