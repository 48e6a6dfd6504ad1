import { createContext, useContext, type ReactNode } from 'react';
import type { AppRuntime } from './compositionRoot';

// The composition root's record, handed to the views that show or drive its services.
const RuntimeContext = createContext<AppRuntime | null>(null);

export function AppRuntimeProvider({ runtime, children }: { runtime: AppRuntime; children?: ReactNode }) {
  return <RuntimeContext.Provider value={runtime}>{children}</RuntimeContext.Provider>;
}

export function useAppRuntime(): AppRuntime {
  const runtime = useContext(RuntimeContext);
  if (!runtime) throw new Error('useAppRuntime outside AppRuntimeProvider');
  return runtime;
}
