// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AuthApi, AuthUser, LoginAnswer } from '../../foundation/authApi';
import { createAuthController, type AuthStorePort } from '../../foundation/authController';
import { AuthProvider } from '../../foundation/AuthProvider';
import { dispatchEvent } from '../../foundation/bridge';
import { HttpError } from '../../foundation/http';
import { FakeNative } from '../../foundation/testing/fakeNative';
import type { CloseGuard } from './closeGuard';
import { ErrorBoundary } from './ErrorBoundary';
import { RootView } from './RootView';
import type { SubViewProps, TrackerViewProps } from './screens';

// The slots hold stubs: this suite is about the root view, not the views in it.
vi.mock('./screens', () => ({
  TrackerView: ({ active }: TrackerViewProps) => <p>Tracker stub {active ? 'active' : 'hidden'}</p>,
  PreferencesView: ({ back }: SubViewProps) => (
    <div>
      <p>Preferences stub</p>
      <button type="button" title="Back to Tracker" onClick={back}>
        Back
      </button>
    </div>
  ),
  NotificationsView: () => <p>Notifications stub</p>,
}));

const users: Record<string, AuthUser> = {
  ana: { id: 1, name: 'Ana Freelancer', email: 'ana@example.com', account_type: 'freelancer', simplified_role: 'freelancer' },
  clara: { id: 6, name: 'Clara', email: 'clara@example.com', account_type: 'client', simplified_role: 'client' },
  olivia: { id: 7, name: 'Olivia', email: 'olivia@example.com', account_type: 'freelancer', roles: [{ slug: 'owner' }] },
};

let logs: string[];

function memoryStore(user: AuthUser | null): AuthStorePort {
  let token: string | null = user ? 'tok' : null;
  let stored: object | null = user;
  return {
    getToken: () => Promise.resolve(token),
    setToken: (t) => Promise.resolve(void (token = t)),
    getUser: () => Promise.resolve(stored),
    setUser: (u) => Promise.resolve(void (stored = u ?? stored)),
    clear: () => Promise.resolve(void ((token = null), (stored = null))),
  };
}

function fakeGuard(): CloseGuard & { blocked?: () => void } {
  const g: CloseGuard & { blocked?: () => void } = {
    install: vi.fn((cb: () => void) => {
      g.blocked = cb;
      return Promise.resolve();
    }),
    remove: vi.fn(() => Promise.resolve()),
    isInstalled: () => true,
  };
  return g;
}

function mount(user: AuthUser | null, api: Partial<AuthApi> = {}, running = false) {
  const controller = createAuthController({
    store: memoryStore(user),
    api: {
      login: vi.fn(() => Promise.resolve<LoginAnswer>({ data: { token: 't', user: users.ana! } })),
      selectPersona: vi.fn(() => Promise.resolve({ data: { token: 't', user: users.clara! } })),
      logout: vi.fn(() => Promise.resolve()),
      me: vi.fn(() => new Promise<AuthUser>(() => undefined)),
      ...api,
    },
    getApiBaseUrl: () => Promise.resolve('http://127.0.0.1:8000/api/v1'),
    isBackendReachable: () => Promise.resolve(false),
    executeBeforeLogout: () => Promise.resolve(),
    resetLocalSettings: () => Promise.resolve(),
  });
  const guard = fakeGuard();
  const view = render(
    <AuthProvider controller={controller}>
      <ErrorBoundary>
        <RootView closeGuard={guard} isTimerRunning={() => running} />
      </ErrorBoundary>
    </AuthProvider>,
  );
  return { controller, guard, view };
}

beforeEach(() => {
  new FakeNative().install();
  logs = [];
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    });
  }
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('root view by authentication state', () => {
  it('shows "Loading..." while authentication loads', () => {
    mount(null);
    expect(screen.getByText('Loading...')).toBeTruthy();
  });

  it('signed out: the sign-in screen', async () => {
    mount(null);
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeTruthy();
  });

  it('a freelancer: the tracker slot', async () => {
    mount(users.ana!);
    expect(await screen.findByText('Tracker stub active')).toBeTruthy();
  });

  it.each([
    ['clara', 'Client'],
    ['olivia', 'Administrator'],
  ])('%s (not a freelancer): the notice as %s', async (who, role) => {
    mount(users[who]!);
    expect(await screen.findByText('Desktop Tracker Not Available')).toBeTruthy();
    expect(screen.getByText(`${role} Account`)).toBeTruthy();
    expect(screen.getByText(new RegExp(`You are signed in as a ${role}\\.`))).toBeTruthy();
    expect(logs).toContain('[DesktopMultiPersona] Non-freelancer account blocked');
  });

  it('a pending persona selection: the picker; a client card leads to the notice; Sign Out to sign-in', async () => {
    const login = vi.fn(() =>
      Promise.resolve<LoginAnswer>({
        data: {
          requires_persona_selection: true,
          pre_auth_token: 'pre',
          personas: [
            { user_id: 3, organization_name: 'Morgan Studio', simplified_role: 'freelancer' },
            { user_id: 4, organization_name: 'Northwind Logistics', simplified_role: 'client' },
            { user_id: 5, organization_name: 'Initech', simplified_role: 'admin' },
          ],
        },
      }),
    );
    const { controller } = mount(null, { login });
    await screen.findByRole('button', { name: 'Sign In' });
    await act(() => controller.login({ email: 'morgan@example.com', password: 'x' }));
    expect(screen.getByText('Choose Your Workspace')).toBeTruthy();
    expect(screen.getByText('Select which account to use for time tracking')).toBeTruthy();
    expect(logs).toContain('[DesktopMultiPersona] Showing persona picker');
    // Every card but the freelancer's says tracking is not available.
    expect(screen.getAllByText('Desktop tracking not available')).toHaveLength(2);
    expect(screen.getByText('Administrator')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: /Northwind Logistics/ }));
    expect(await screen.findByText('Desktop Tracker Not Available')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Sign Out' }));
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeTruthy();
  });

  it('the picker refuses a choice without a network connection, before any request', async () => {
    const login = vi.fn(() =>
      Promise.resolve<LoginAnswer>({
        data: { requires_persona_selection: true, pre_auth_token: 'pre', personas: [{ user_id: 4, organization_name: 'Northwind', simplified_role: 'client' }] },
      }),
    );
    const selectPersona = vi.fn();
    const { controller } = mount(null, { login, selectPersona });
    await screen.findByRole('button', { name: 'Sign In' });
    await act(() => controller.login({ email: 'm@x.y', password: 'x' }));
    act(() => {
      Object.defineProperty(navigator, 'onLine', { configurable: true, value: false });
      window.dispatchEvent(new Event('offline'));
    });
    expect(screen.getByText('You appear to be offline. Please connect to the internet to continue.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Northwind/ }));
    expect(screen.getByText('No internet connection. Please check your network and try again.')).toBeTruthy();
    expect(selectPersona).not.toHaveBeenCalled();
    act(() => {
      Object.defineProperty(navigator, 'onLine', { configurable: true, value: true });
      window.dispatchEvent(new Event('online'));
    });
    fireEvent.click(screen.getByRole('button', { name: 'Back to Login' }));
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeTruthy();
    expect(logs).toContain('[DesktopMultiPersona] User clicked back to login');
  });

  it('a failed persona choice returns to the sign-in screen', async () => {
    const login = vi.fn(() =>
      Promise.resolve<LoginAnswer>({
        data: { requires_persona_selection: true, pre_auth_token: 'pre', personas: [{ user_id: 4, organization_name: 'Northwind', simplified_role: 'client' }] },
      }),
    );
    const selectPersona = vi.fn(() => Promise.reject(new HttpError('The pre-authentication token is invalid or expired.', 401)));
    const { controller } = mount(null, { login, selectPersona });
    await screen.findByRole('button', { name: 'Sign In' });
    await act(() => controller.login({ email: 'm@x.y', password: 'x' }));
    fireEvent.click(screen.getByRole('button', { name: /Northwind/ }));
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeTruthy();
  });
});

describe('root view guards and tray events', () => {
  it('installs the close guard once with its toast, removes it on unmount', async () => {
    const { guard, view } = mount(users.ana!);
    await screen.findByText('Tracker stub active');
    expect(guard.install).toHaveBeenCalledTimes(1);
    act(() => guard.blocked?.());
    expect(screen.getByRole('alert').textContent).toBe('If the timer is running, first stop the timer, then close the app.');
    expect(logs).toContain('[CloseGuard] Close blocked - showing toast');
    view.unmount();
    expect(guard.remove).toHaveBeenCalledTimes(1);
  });

  it('the app toast has its own room below the screen instead of lying over it', async () => {
    const { guard, view } = mount(users.ana!);
    await screen.findByText('Tracker stub active');
    act(() => guard.blocked?.());
    const frame = view.container.querySelector('.app-frame')!;
    const [screenPart, region] = [...frame.children];
    expect(screenPart!.className).toBe('app-frame__screen');
    expect(screenPart!.textContent).toContain('Tracker stub active');
    expect(screenPart!.contains(screen.getByRole('alert'))).toBe(false);
    expect(region!.className).toBe('toast-region');
    expect(region!.getAttribute('data-open')).toBe('true');
    expect(region!.contains(screen.getByRole('alert'))).toBe(true);
  });

  it('the app toast disappears after 3000 ms', async () => {
    const { guard } = mount(users.ana!);
    await screen.findByText('Tracker stub active');
    vi.useFakeTimers();
    act(() => guard.blocked?.());
    expect(screen.queryByRole('alert')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('F5 and Ctrl+R are cancelled with a toast while a timer runs', async () => {
    mount(users.ana!, {}, true);
    await screen.findByText('Tracker stub active');
    const event = new KeyboardEvent('keydown', { key: 'r', ctrlKey: true, cancelable: true, bubbles: true });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByRole('alert').textContent).toBe('Stop timer before refreshing');
  });

  it('reload keys act normally without a running timer', async () => {
    mount(users.ana!, {}, false);
    await screen.findByText('Tracker stub active');
    const event = new KeyboardEvent('keydown', { key: 'F5', cancelable: true, bubbles: true });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('tray: a client account is told the tracker is for freelancers; preferences does nothing', async () => {
    mount(users.clara!);
    await screen.findByText('Desktop Tracker Not Available');
    act(() => dispatchEvent('tray-start-timer', null));
    expect(screen.getByRole('alert').textContent).toBe('Desktop tracker is for Freelancers only');
    act(() => dispatchEvent('tray-open-preferences', null));
    expect(screen.queryByText('Preferences stub')).toBeNull();
  });

  it('tray: a freelancer gets the preferences view; back returns to the tracker; sign-out resets the view', async () => {
    const { controller } = mount(users.ana!);
    await screen.findByText('Tracker stub active');
    act(() => dispatchEvent('tray-start-timer', null));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => dispatchEvent('tray-open-preferences', null));
    expect(screen.getByText('Preferences stub')).toBeTruthy();
    // The tracker stays mounted, only hidden.
    expect(screen.getByText('Tracker stub hidden').closest('.view-host')?.hasAttribute('hidden')).toBe(true);
    fireEvent.click(screen.getByTitle('Back to Tracker'));
    expect(screen.queryByText('Preferences stub')).toBeNull();

    act(() => dispatchEvent('tray-open-preferences', null));
    await act(() => controller.logout());
    await act(() => controller.login({ email: 'ana@example.com', password: 'x' }));
    await waitFor(() => expect(screen.getByText('Tracker stub active')).toBeTruthy());
    expect(screen.queryByText('Preferences stub')).toBeNull();
  });
});

describe('error boundary', () => {
  it('shows the message and renders again on "Try Again"', () => {
    let fail = true;
    function Boom() {
      if (fail) throw new Error('render failed');
      return <p>fine</p>;
    }
    render(
      <ErrorBoundary>
        <Boom />
      </ErrorBoundary>,
    );
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    expect(screen.getByText('render failed')).toBeTruthy();
    expect(logs.some((l) => l.startsWith('ErrorBoundary caught an error:'))).toBe(true);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    expect(screen.getByText('fine')).toBeTruthy();
  });
});
