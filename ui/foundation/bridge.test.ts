import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatchEvent, emit, invoke, listen, setBridgeTransport } from './bridge';
import { onCloseRequested } from './windowShell';

function fakeTransport(answer: (name: string, args: unknown) => unknown) {
  const calls: { name: string; args: unknown }[] = [];
  setBridgeTransport({
    invoke: (name, args) => {
      calls.push({ name, args });
      try {
        return Promise.resolve(answer(name, args));
      } catch (error) {
        return Promise.reject(error instanceof Error ? error : new Error(String(error)));
      }
    },
  });
  return calls;
}

describe('bridge', () => {
  afterEach(() => vi.restoreAllMocks());

  it('maps an undefined native answer to null and passes native error texts through', async () => {
    fakeTransport((name) => {
      if (name === 'start_timer_command') return undefined;
      throw new Error('Unknown command "start_timer_command"');
    });
    await expect(invoke('start_timer_command')).resolves.toBeNull();
    fakeTransport(() => {
      throw new Error('Invalid arguments for command open_external_url: missing required key "url"');
    });
    await expect(invoke('open_external_url', { url: 'x' })).rejects.toThrow(
      'Invalid arguments for command open_external_url: missing required key "url"',
    );
  });

  it('delivers events to every listener of the name until unlistened, surviving a failing listener', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const offA = listen('tray-start-timer', (p) => seen.push(['a', p]));
    listen('tray-start-timer', () => {
      throw new Error('listener bug');
    });
    const offC = listen('tray-start-timer', (p) => seen.push(['c', p]));
    dispatchEvent('tray-start-timer', null);
    offA();
    dispatchEvent('tray-start-timer', 1);
    dispatchEvent('other-event', 2);
    offC();
    expect(seen).toEqual([
      ['a', null],
      ['c', null],
      ['c', 1],
    ]);
  });

  it('emits through the shell with a null payload when none is given', async () => {
    const calls = fakeTransport(() => null);
    await emit('tray-stop-timer');
    expect(calls).toEqual([{ name: 'shell:emit', args: { event: 'tray-stop-timer', payload: null } }]);
  });
});

describe('close requests', () => {
  it('closes the window unless a handler prevents it', async () => {
    const calls = fakeTransport(() => null);
    let veto = true;
    const off = await onCloseRequested((event) => {
      if (veto) event.preventDefault();
    });
    expect(calls).toEqual([{ name: 'shell:set_close_guard', args: { label: 'main', enabled: true } }]);

    dispatchEvent('velmora://close-requested', { label: 'main' });
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    veto = false;
    dispatchEvent('velmora://close-requested', { label: 'main' });
    await vi.waitFor(() => expect(calls.at(-1)).toEqual({ name: 'shell:destroy_window', args: { label: 'main' } }));

    expect(calls.filter((c) => c.name === 'shell:destroy_window')).toHaveLength(1);

    await off();
    expect(calls.at(-1)).toEqual({ name: 'shell:set_close_guard', args: { label: 'main', enabled: false } });
  });
});
