import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBatchingTransport, dispatchEvent, emit, invoke, listen, setBridgeTransport, type BridgeMessage } from './bridge';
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

describe('batching transport', () => {
  // A native side that answers each message on its own, like the real bridge.
  function nativeSide(answer: (cmd: string, args: unknown) => unknown) {
    const messages: BridgeMessage[] = [];
    const run = (cmd: string, args: unknown): { ok: unknown } | { error: string } => {
      try {
        return { ok: answer(cmd, args) };
      } catch (error) {
        return { error: (error as Error).message };
      }
    };
    const post = (message: BridgeMessage): Promise<unknown> => {
      messages.push(message);
      if (message.cmd !== 'batch') {
        const one = run(message.cmd, message.args);
        return 'ok' in one ? Promise.resolve(one.ok) : Promise.reject(new Error(one.error));
      }
      const { calls } = message.args as { calls: BridgeMessage[] };
      return Promise.resolve(calls.map((c) => run(c.cmd, c.args)));
    };
    return { messages, post };
  }

  function manualTurns() {
    const flushes: Array<() => void> = [];
    return { defer: (flush: () => void) => void flushes.push(flush), endTurn: () => flushes.splice(0).forEach((f) => f()) };
  }

  it('sends the calls of one turn as one message; each call gets its own answer or its own failure text', async () => {
    const native = nativeSide((cmd, args) => {
      if (cmd === 'store:get') throw new Error('Invalid arguments for command store:get: missing required key "key"');
      return { cmd, args };
    });
    const turns = manualTurns();
    const transport = createBatchingTransport(native.post, turns.defer);
    const idle = transport.invoke('get_idle_ms', undefined);
    const store = transport.invoke('store:get', { path: 'a.json' });
    const counts = transport.invoke('get_and_reset_activity', undefined);
    const settled = Promise.allSettled([idle, store, counts]);
    expect(native.messages).toEqual([]);
    turns.endTurn();
    expect(await settled).toEqual([
      { status: 'fulfilled', value: { cmd: 'get_idle_ms', args: {} } },
      { status: 'rejected', reason: new Error('Invalid arguments for command store:get: missing required key "key"') },
      { status: 'fulfilled', value: { cmd: 'get_and_reset_activity', args: {} } },
    ]);
    expect(native.messages.map((m) => m.cmd)).toEqual(['batch']);
    // A turn with one call sends it as itself.
    const alone = transport.invoke('get_idle_ms', undefined);
    turns.endTurn();
    await expect(alone).resolves.toEqual({ cmd: 'get_idle_ms', args: {} });
    expect(native.messages.map((m) => m.cmd)).toEqual(['batch', 'get_idle_ms']);
  });

  it('a call that may take long goes at once, after what was queued before it; a lost bridge fails every call', async () => {
    const native = nativeSide((cmd) => cmd);
    const turns = manualTurns();
    const transport = createBatchingTransport(native.post, turns.defer);
    const first = transport.invoke('store:set', { path: 'a.json', key: 'k', value: 1 });
    const second = transport.invoke('get_idle_ms', undefined);
    const fetch = transport.invoke('http:fetch', { rid: 1, method: 'GET', url: 'http://127.0.0.1:8000/api/v1/timer' });
    expect(native.messages.map((m) => m.cmd)).toEqual(['batch', 'http:fetch']);
    await expect(Promise.all([first, second, fetch])).resolves.toEqual(['store:set', 'get_idle_ms', 'http:fetch']);
    turns.endTurn();
    expect(native.messages).toHaveLength(2);

    const lost = createBatchingTransport(() => Promise.reject(new Error('The native bridge is not available')), turns.defer);
    const calls = [lost.invoke('get_idle_ms', undefined), lost.invoke('store:get', { path: 'a.json', key: 'k' })];
    turns.endTurn();
    for (const call of calls) await expect(call).rejects.toThrow('The native bridge is not available');
  });
});
