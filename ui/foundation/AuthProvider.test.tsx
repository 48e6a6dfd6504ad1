// @vitest-environment jsdom
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AuthProvider, useAuth } from './AuthProvider';
import { createAuthController, type AuthStorePort } from './authController';
import type { AuthApi } from './authApi';

function Probe() {
  const auth = useAuth();
  return (
    <p>
      {auth.isLoading ? 'loading' : auth.isAuthenticated ? `in:${auth.user?.email}:${String(auth.simplifiedRole)}:${String(auth.isAdmin)}` : 'out'}
    </p>
  );
}

afterEach(() => vi.restoreAllMocks());

describe('AuthProvider', () => {
  it('starts the controller once and publishes the user with the derived role', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const user = { id: 7, name: 'Olivia', email: 'olivia@example.com', roles: [{ slug: 'owner' }] };
    const store: AuthStorePort = {
      getToken: () => Promise.resolve('tok'),
      setToken: () => Promise.resolve(),
      getUser: () => Promise.resolve(user),
      setUser: () => Promise.resolve(),
      clear: () => Promise.resolve(),
    };
    const api = { me: vi.fn(() => Promise.resolve(user)) } as unknown as AuthApi;
    const controller = createAuthController({ resetLocalSettings: () => Promise.resolve(), api, store, getApiBaseUrl: () => Promise.resolve('x') });
    render(
      <AuthProvider controller={controller}>
        <Probe />
      </AuthProvider>,
    );
    await act(async () => {
      await controller.start();
    });
    expect(screen.getByText('in:olivia@example.com:admin:true')).toBeTruthy();
    controller.dispose();
  });

  it('useAuth outside the provider is a programming error', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow('useAuth must be used inside AuthProvider');
  });
});
