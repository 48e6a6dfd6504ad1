import { useEffect, useMemo, useSyncExternalStore } from 'react';
import type { OverlayItem } from '../../foundation/bridgeTypes';
import {
  createOverlayPageModel,
  DEFAULT_SECONDS,
  imageSource,
  nativeOverlayPorts,
  type OverlayPageModel,
} from '../../capture/overlay/overlayPageModel';

function label(item: OverlayItem): string {
  return item.title || (item.capture_type === 'screenshot' ? 'Screenshot' : 'Cam Capture');
}

// The page of the preview window: the captures, a countdown and "Skip"/"Upload".
export function OverlayPage({ model: given }: { model?: OverlayPageModel }) {
  const model = useMemo(() => given ?? createOverlayPageModel(nativeOverlayPorts()), [given]);
  const state = useSyncExternalStore(model.subscribe, model.getState);

  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);

  useEffect(() => {
    document.documentElement.classList.add('overlay-document');
    return () => document.documentElement.classList.remove('overlay-document');
  }, []);

  if (state.error) {
    return (
      <main className="overlay overlay--message" data-page="overlay">
        <p>{state.error}</p>
        <button type="button" className="overlay__button" onClick={() => void model.close()}>
          Close
        </button>
      </main>
    );
  }
  if (state.items.length === 0) {
    return (
      <main className="overlay overlay--message" data-page="overlay">
        <p>Loading preview...</p>
      </main>
    );
  }

  const dual = state.items.length > 1;
  const progress = (state.secondsLeft / (state.initialSeconds || DEFAULT_SECONDS)) * 100;
  return (
    <main className={`overlay${dual ? ' overlay--dual' : ''}`} data-page="overlay">
      <header className="overlay__header">
        <span className="overlay__title">{dual ? 'Screenshot & Cam Preview' : state.items[0]?.title || 'Capture Preview'}</span>
        <span className="overlay__countdown">{state.secondsLeft}s</span>
      </header>
      <div className="overlay__images">
        {state.items.map((item) => (
          <figure key={item.client_uid} className="overlay__figure">
            <img src={imageSource(item)} alt={label(item)} />
            {dual && <figcaption>{label(item)}</figcaption>}
          </figure>
        ))}
      </div>
      <div className="overlay__actions">
        <button type="button" className="overlay__button" disabled={state.acting} onClick={() => void model.skip()}>
          {dual ? 'Skip All' : 'Skip'}
        </button>
        <button type="button" className="overlay__button overlay__button--upload" disabled={state.acting} onClick={() => void model.upload()}>
          {dual ? 'Upload All' : 'Upload'}
        </button>
      </div>
      <div className="overlay__progress" style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
    </main>
  );
}
