import { useEffect, useLayoutEffect, useRef } from 'react';

// The running clock changes every second while nothing else on the screen does. Re-rendering
// the screen (and letting React edit the text node) for it keeps WebKit's frame clock and
// React's scheduler waking many times a second, so the texts that follow the clock are written
// straight into their node from the controller's subscription instead.

type Subscribe = (listener: () => void) => () => void;

// A snapshot for useSyncExternalStore that ignores changes to `key` alone: the screen renders
// for everything else and leaves the ticking field to LiveText.
export function stableSnapshot<T extends object>(getState: () => T, key: keyof T): () => T {
  let last: T | null = null;
  return () => {
    const next = getState();
    if (last === null || next === last) return (last = next);
    for (const k of Object.keys(next) as (keyof T)[]) {
      if (k !== key && next[k] !== last[k]) return (last = next);
    }
    return last;
  };
}

export interface LiveTextProps {
  subscribe: Subscribe;
  // Read on every store change and render; the node is written only when the text differs.
  text: () => string;
  className?: string;
  role?: string;
  'aria-label'?: string;
  'aria-live'?: 'off' | 'polite';
}

function writeText(el: HTMLElement | null, value: string) {
  if (el && el.textContent !== value) el.textContent = value;
}

export function LiveText({ subscribe, text, ...rest }: LiveTextProps) {
  const node = useRef<HTMLSpanElement>(null);
  const read = useRef(text);
  // After every render of the owner (its inputs may have changed) and on every store change.
  useLayoutEffect(() => {
    read.current = text;
    writeText(node.current, text());
  });
  useEffect(() => subscribe(() => writeText(node.current, read.current())), [subscribe]);
  return <span ref={node} {...rest} />;
}
