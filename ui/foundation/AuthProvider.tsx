import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { AuthUser, LoginCredentials, SimplifiedRole } from './authApi';
import type { AuthController, PersonaSelectionState } from './authController';
import { accountFlags } from './role';

// The authentication state offered to the screens. The logic lives in
// authController.ts; this component only starts it once and publishes its state.

export interface AuthContextValue {
  user: AuthUser | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  accountType: string | null;
  isClientAccount: boolean;
  isFreelancerAccount: boolean;
  simplifiedRole: SimplifiedRole | null;
  isFreelancer: boolean;
  isClient: boolean;
  isAdmin: boolean;
  personaSelection: PersonaSelectionState;
  login: (credentials: LoginCredentials) => Promise<void>;
  selectPersona: (userId: number) => Promise<void>;
  clearPersonaSelection: () => void;
  logout: () => Promise<void>;
  refreshUser: () => Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export interface AuthProviderProps {
  children?: ReactNode;
  // Made by the composition root (tests make their own).
  controller: AuthController;
}

export function AuthProvider({ children, controller: given }: AuthProviderProps) {
  const [controller] = useState(() => given);
  useEffect(() => {
    void controller.start();
  }, [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);

  const value = useMemo<AuthContextValue>(() => {
    const flags = accountFlags(state.user);
    return {
      user: state.user,
      isAuthenticated: state.user !== null,
      isLoading: state.isLoading,
      ...flags,
      personaSelection: state.personaSelection,
      login: controller.login,
      selectPersona: controller.selectPersona,
      clearPersonaSelection: controller.clearPersonaSelection,
      logout: controller.logout,
      refreshUser: controller.refreshUser,
    };
  }, [state, controller]);

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used inside AuthProvider');
  return value;
}
