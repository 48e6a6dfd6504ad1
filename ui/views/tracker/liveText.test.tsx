// @vitest-environment jsdom
import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { LiveText, stableSnapshot } from './liveText';

function store<T extends object>(initial: T) {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(patch: Partial<T>) {
      state = { ...state, ...patch };
      for (const listener of listeners) listener();
    },
    listeners,
  };
}

describe('ticking text outside the render', () => {
  it('a snapshot ignores the ticking field alone', () => {
    const s = store({ elapsedSeconds: 0, running: false });
    const snapshot = stableSnapshot(s.getState, 'elapsedSeconds');
    const first = snapshot();
    s.set({ elapsedSeconds: 1 });
    expect(snapshot()).toBe(first);
    s.set({ running: true });
    expect(snapshot()).not.toBe(first);
    expect(snapshot().elapsedSeconds).toBe(1);
  });

  it('writes the node on each change without rendering its owner, and lets go when unmounted', () => {
    const s = store({ elapsedSeconds: 0 });
    let renders = 0;
    function Owner() {
      renders += 1;
      return <LiveText subscribe={s.subscribe} text={() => `t=${s.getState().elapsedSeconds}`} className="clock" />;
    }
    const { container, unmount } = render(<Owner />);
    const node = container.querySelector('.clock')!;
    expect(node.textContent).toBe('t=0');
    act(() => s.set({ elapsedSeconds: 7 }));
    expect(node.textContent).toBe('t=7');
    expect(renders).toBe(1);
    unmount();
    expect(s.listeners.size).toBe(0);
  });
});
