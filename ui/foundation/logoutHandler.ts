// The one before-logout callback: the tracker view registers the step that
// stops tracking before sign-out. A new registration replaces the old one.

export type BeforeLogoutCallback = () => void | Promise<void>;

let callback: BeforeLogoutCallback | null = null;

export function registerBeforeLogout(next: BeforeLogoutCallback): () => void {
  callback = next;
  return () => {
    // Only the registration it belongs to: a later one stays.
    if (callback === next) callback = null;
  };
}

export async function executeBeforeLogout(): Promise<void> {
  const current = callback;
  if (current) await current();
}

export const logoutHandler = { registerBeforeLogout, executeBeforeLogout };
