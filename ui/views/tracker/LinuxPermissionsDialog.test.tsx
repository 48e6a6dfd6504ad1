// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SnapPermissionReport } from '../../foundation/bridgeTypes';
import type { PermissionModalState } from '../../capture/permissions/permissionManager';
import { LinuxPermissionsDialog, sessionLabel, type LinuxPermissionsPort } from './LinuxPermissionsDialog';

vi.mock('../../foundation/logger', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn(), debug: vi.fn() } }));

const ready: SnapPermissionReport = {
  is_snap: false,
  all_granted: true,
  session_type: 'x11',
  missing_plugs: [],
  camera_accessible: true,
  camera_reason: null,
  input_status: 'available',
  input_available: true,
  input_message: 'Activity tracking is available.',
};

const cameraModal: PermissionModalState = {
  isOpen: true,
  flow: 'runtime',
  cards: [{ permission: 'camera', status: 'denied', title: 'Camera Access', description: 'busy', processed: false }],
  pendingTimer: { projectId: 4, taskId: null, notes: '', timestamp: 1 },
};

function port(check: LinuxPermissionsPort['check'], modal: PermissionModalState = { isOpen: false, flow: 'runtime', cards: [], pendingTimer: null }) {
  return {
    check: vi.fn(check),
    modal: {
      getModalState: () => modal,
      subscribe: () => () => undefined,
      checkPendingTimer: vi.fn(() => Promise.resolve(true)),
      closeModal: vi.fn(() => Promise.resolve()),
    },
    copy: vi.fn(() => Promise.resolve()),
  };
}

async function settle() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('Linux permissions dialog', () => {
  it.each([
    ['wayland', true, 'Wayland session\u00a0·\u00a0 Snap package'],
    ['X11', false, 'X11 session\u00a0·\u00a0 System package'],
    ['tty', false, 'Linux session\u00a0·\u00a0 System package'],
  ])('subtitle for %s', (session, snap, text) => {
    expect(sessionLabel({ ...ready, session_type: session, is_snap: snap })).toBe(text);
  });

  it('a failed status check shows input unavailable and, with the camera required, the camera blocked', async () => {
    const p = port(() => Promise.reject(new Error('bridge down')));
    render(<LinuxPermissionsDialog port={p} isOpen requireCamera onClose={() => undefined} />);
    await settle();
    expect(screen.getByText('Required · Blocked')).toBeTruthy();
    expect(screen.getByText('Velmora could not verify camera access. Check your Linux permissions and try again.')).toBeTruthy();
    expect(screen.getByText('Unavailable')).toBeTruthy();
    expect(screen.getByText('⚠️ The timer cannot start until the required camera or Snap permissions are ready.')).toBeTruthy();
  });

  it('a camera card from the permission manager shows the dialog; re-check probes the pending timer; the close drops it', async () => {
    const p = port(() => Promise.resolve({ ...ready, camera_accessible: false, camera_reason: 'Camera permission was denied: /dev/video0 cannot be opened.' }), cameraModal);
    const onClose = vi.fn();
    render(<LinuxPermissionsDialog port={p} isOpen={false} requireCamera={false} onClose={onClose} />);
    await settle();
    expect(p.check).toHaveBeenCalledWith(true);
    expect(screen.getByText('sudo usermod -aG video $USER')).toBeTruthy();
    expect(screen.queryByText('Continue with limited tracking')).toBeNull();
    fireEvent.click(screen.getByText('↻ Re-check Permissions'));
    await settle();
    expect(p.modal.checkPendingTimer).toHaveBeenCalledWith({ probeCamera: true });
    fireEvent.click(screen.getByLabelText('Close'));
    expect(p.modal.closeModal).toHaveBeenCalled();
    expect(onClose).toHaveBeenCalled();
  });

  it('missing Snap plugs are listed with a copy button each; nothing blocking offers limited tracking', async () => {
    const plugs = ['snap connect velmora:camera', 'snap connect velmora:x11'];
    const blocked = port(() => Promise.resolve({ ...ready, is_snap: true, all_granted: false, missing_plugs: plugs }));
    render(<LinuxPermissionsDialog port={blocked} isOpen={false} requireCamera={false} onClose={() => undefined} onContinue={() => undefined} />);
    await settle();
    expect(screen.getByText('Run the following Snap commands in a terminal, then return here:')).toBeTruthy();
    fireEvent.click(screen.getByLabelText(`Copy ${plugs[0]}`));
    await settle();
    expect(blocked.copy).toHaveBeenCalledWith(plugs[0]);
    expect(screen.getByText('✓')).toBeTruthy();
    document.body.innerHTML = '';

    const onContinue = vi.fn();
    const fine = port(() => Promise.resolve(ready));
    render(<LinuxPermissionsDialog port={fine} isOpen requireCamera={false} onClose={() => undefined} onContinue={onContinue} />);
    await settle();
    expect(screen.getByText('Not required')).toBeTruthy();
    fireEvent.click(screen.getByText('Continue with limited tracking'));
    expect(onContinue).toHaveBeenCalled();
  });

  it.each([
    ['not_asked', 'Asks once', null],
    ['refused', 'Refused', "gdbus call --session … ['yes']"],
    ['not_needed', 'Ready', null],
  ] as const)('screenshots %s: the pill, the words and the way back', async (consent, pill, fix) => {
    const p = port(() => Promise.resolve({ ...ready, session_type: 'wayland', screenshot_consent: consent, screenshot_message: `words for ${consent}`, screenshot_fix_command: fix }));
    render(<LinuxPermissionsDialog port={p} isOpen requireCamera={false} onClose={() => undefined} />);
    await settle();
    const card = screen.getByLabelText('Screenshots');
    expect(card.textContent).toContain(pill);
    expect(card.textContent).toContain(`words for ${consent}`);
    if (fix) {
      fireEvent.click(screen.getByLabelText(`Copy ${fix}`));
      expect(p.copy).toHaveBeenCalledWith(fix);
    } else expect(card.querySelector('code')).toBeNull();
  });

  it('an older native layer without screenshot facts shows no screenshot card', async () => {
    render(<LinuxPermissionsDialog port={port(() => Promise.resolve(ready))} isOpen requireCamera={false} onClose={() => undefined} />);
    await settle();
    expect(screen.queryByLabelText('Screenshots')).toBeNull();
  });
});
