import { vi } from 'vitest';
import type { FakeNative } from './fakeNative';

// A restart of the UI layer: module state (store handles, cached values) is dropped,
// unsaved store contents are lost, the disk and local storage stay. Import the
// modules under test dynamically after this call.
export async function restartUi(native: FakeNative): Promise<void> {
  native.restart();
  vi.resetModules();
  const bridge = await import('../bridge');
  bridge.setBridgeTransport(native.transport);
  const mirror = await import('../localMirror');
  mirror.setMirrorStorage(native.localStorage);
}
