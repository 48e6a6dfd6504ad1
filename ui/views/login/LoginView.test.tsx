// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import type { LoginCredentials } from '../../foundation/authApi';
import type { FakeNative } from '../../foundation/testing/fakeNative';
import { restartUi } from '../../foundation/testing/restart';

let native: FakeNative;
let login: Mock<(credentials: LoginCredentials) => Promise<void>>;
let logs: string[];

async function mount(apiBaseUrl?: string) {
  if (apiBaseUrl) native.seedStore('tracker-api-config.json', { api_base_url: apiBaseUrl });
  const { createAuthController } = await import('../../foundation/authController');
  const { AuthProvider } = await import('../../foundation/AuthProvider');
  const { LoginView } = await import('./LoginView');
  const controller = createAuthController({
    resetLocalSettings: () => Promise.resolve(),
    store: {
      getToken: () => Promise.resolve(null),
      setToken: () => Promise.resolve(),
      getUser: () => Promise.resolve(null),
      setUser: () => Promise.resolve(),
      clear: () => Promise.resolve(),
    },
    api: { login: vi.fn(), selectPersona: vi.fn(), logout: vi.fn(), me: vi.fn() },
    getApiBaseUrl: () => Promise.resolve(''),
  });
  await act(async () => {
    render(
      <AuthProvider controller={{ ...controller, login }}>
        <LoginView />
      </AuthProvider>,
    );
    await Promise.resolve();
  });
  return {
    email: screen.getByLabelText<HTMLInputElement>(/^Email/),
    password: screen.getByLabelText<HTMLInputElement>(/^Password/),
    submit: screen.getByRole('button', { name: 'Sign In' }),
  };
}

const errors = () => screen.queryAllByRole('alert').map((n) => `${n.id}: ${n.textContent}`);

beforeEach(async () => {
  const { FakeNative } = await import('../../foundation/testing/fakeNative');
  native = new FakeNative();
  await restartUi(native);
  login = vi.fn<(credentials: LoginCredentials) => Promise<void>>(() => Promise.resolve());
  logs = [];
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    });
  }
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('sign-in screen', () => {
  it('shows its texts and focuses the e-mail field', async () => {
    const f = await mount();
    expect(screen.getByRole('heading', { name: 'Velmora' })).toBeTruthy();
    expect(screen.getByText('Sign in to start tracking')).toBeTruthy();
    expect(screen.getByAltText('Time Tracker Icon').getAttribute('title')).toBe('Click to toggle environment switcher');
    expect(document.activeElement).toBe(f.email);
    expect(f.password.placeholder).toBe('••••••••');
    expect(f.password.type).toBe('password');
    expect(f.email.closest('form')?.noValidate).toBe(true);
  });

  it('submitting with both fields empty shows both messages and sends nothing', async () => {
    const f = await mount();
    fireEvent.click(f.submit);
    expect(errors()).toEqual(['login-email-error: Email is required.', 'login-password-error: Password is required.']);
    expect(login).not.toHaveBeenCalled();
  });

  it('leaving an empty e-mail field shows nothing; submitting then does', async () => {
    const f = await mount();
    fireEvent.blur(f.email);
    expect(errors()).toEqual([]);
    fireEvent.change(f.password, { target: { value: 'pw' } });
    fireEvent.click(f.submit);
    expect(errors()).toEqual(['login-email-error: Email is required.']);
  });

  it('validates on leaving the field, and on every change while an error shows', async () => {
    const f = await mount();
    fireEvent.change(f.email, { target: { value: 'ana@example' } });
    expect(errors()).toEqual([]);
    fireEvent.blur(f.email);
    expect(errors()).toEqual(['login-email-error: Please enter a valid email address.']);
    expect(f.email.getAttribute('aria-invalid')).toBe('true');
    fireEvent.change(f.email, { target: { value: 'a@b.c' } });
    expect(errors()).toEqual([]);
  });

  it('signs in with the e-mail and password as typed', async () => {
    const f = await mount();
    fireEvent.change(f.email, { target: { value: 'ana@example.com' } });
    fireEvent.change(f.password, { target: { value: ' velmora-demo ' } });
    await act(async () => {
      fireEvent.click(f.submit);
      await Promise.resolve();
    });
    expect(login).toHaveBeenCalledWith({ email: 'ana@example.com', password: ' velmora-demo ' });
  });

  it('reads "Signing In" and is disabled while submitting', async () => {
    let finish!: () => void;
    login.mockImplementation(
      () =>
        new Promise<void>((r) => {
          finish = r;
        }),
    );
    const f = await mount();
    fireEvent.change(f.email, { target: { value: 'ana@example.com' } });
    fireEvent.change(f.password, { target: { value: 'x' } });
    fireEvent.click(f.submit);
    const busy = screen.getByRole<HTMLButtonElement>('button', { name: /Signing In/ });
    expect(busy.disabled).toBe(true);
    await act(async () => {
      finish();
      await Promise.resolve();
    });
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Sign In' }).disabled).toBe(false);
  });

  it.each([
    ['The provided credentials are incorrect.', 'login-password-error'],
    ['User not found', 'login-email-error'],
    ['This email is blocked', 'login-email-error'],
    ['Network error', 'login-password-error'],
    ['', 'login-password-error'],
  ])('a failure %j is shown under %s; the fields keep their text', async (message, id) => {
    login.mockImplementation(() => Promise.reject(new Error(message)));
    const f = await mount();
    fireEvent.change(f.email, { target: { value: 'ana@example.com' } });
    fireEvent.change(f.password, { target: { value: 'wrong' } });
    await act(async () => {
      fireEvent.click(f.submit);
      await Promise.resolve();
    });
    expect(errors()).toEqual([`${id}: ${message || 'Login failed'}`]);
    expect(f.email.value).toBe('ana@example.com');
    expect(f.password.value).toBe('wrong');
  });

  it('the eye button shows and hides the password, and is not reachable with Tab', async () => {
    const f = await mount();
    expect(screen.queryByAltText('Show password')).toBeNull();
    fireEvent.change(f.password, { target: { value: 'secret' } });
    const eye = screen.getByAltText('Show password');
    expect(eye.getAttribute('src')).toBe('/assets/icons/eye.svg');
    expect(eye.closest('button')?.tabIndex).toBe(-1);
    fireEvent.click(eye);
    expect(f.password.type).toBe('text');
    expect(screen.getByAltText('Hide password').getAttribute('src')).toBe('/assets/icons/eye-off.svg');
  });

  it('the icon toggles the environment switcher; Dev and back to Live stores the production URL', async () => {
    await mount();
    const icon = screen.getByAltText('Time Tracker Icon');
    fireEvent.click(icon);
    expect(screen.getByRole('button', { name: '🚀 Live' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(icon);
    expect(screen.queryByRole('button', { name: '🚀 Live' })).toBeNull();
    fireEvent.keyDown(icon, { key: 'Enter' });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '🛠️ Dev' }));
      await new Promise((r) => setTimeout(r, 0));
    });
    const { DEVELOPMENT_API_BASE_URL, PRODUCTION_API_BASE_URL } = await import('../../foundation/apiConfig');
    expect(native.savedValue('tracker-api-config.json', 'api_base_url')).toBe(DEVELOPMENT_API_BASE_URL);
    expect(screen.getByRole('button', { name: '🛠️ Dev' }).getAttribute('aria-pressed')).toBe('true');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '🚀 Live' }));
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(native.savedValue('tracker-api-config.json', 'api_base_url')).toBe(PRODUCTION_API_BASE_URL);
    expect(logs).toContain(`[LoginView] Switched environment to live (${PRODUCTION_API_BASE_URL})`);
    fireEvent.keyDown(icon, { key: ' ' });
    expect(screen.queryByRole('button', { name: '🚀 Live' })).toBeNull();
  });

  it('a local base URL marks neither button', async () => {
    await mount('http://127.0.0.1:8000/api/v1');
    fireEvent.click(screen.getByAltText('Time Tracker Icon'));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(screen.getByRole('button', { name: '🚀 Live' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('button', { name: '🛠️ Dev' }).getAttribute('aria-pressed')).toBe('false');
  });
});
