// The desktop side of the private session bus: a headless StatusNotifierWatcher, the
// tray item and its menu (com.canonical.dbusmenu), and a notification service that
// records what it is asked to show.
import { spawn } from 'node:child_process';
import dbus from 'dbus-next';
import { sleep, waitFor } from './app.mjs';
import { track } from './children.mjs';

const { Variant } = dbus;
const WATCHER = 'org.kde.StatusNotifierWatcher';

export function sessionBus() {
  return dbus.sessionBus();
}

async function nameHasOwner(bus, name) {
  const proxy = await bus.getProxyObject('org.freedesktop.DBus', '/org/freedesktop/DBus');
  return proxy.getInterface('org.freedesktop.DBus').NameHasOwner(name);
}

// Starts status-notifier-watcher; resolves once it owns its name.
export async function startTrayWatcher(bus) {
  const child = track(spawn('status-notifier-watcher', [], { stdio: 'ignore' }));
  await waitFor(() => nameHasOwner(bus, WATCHER), { what: 'the StatusNotifierWatcher', timeout: 10000 });
  return {
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await exited;
      await waitFor(async () => !(await nameHasOwner(bus, WATCHER)), { what: 'the watcher to go' });
    },
  };
}

const unwrap = (v) => (v instanceof Variant ? unwrap(v.value) : v);

// The registered tray item of the app: its bus name, object path and menu.
export async function findTrayItem(bus, timeout = 10000) {
  const watcher = await bus.getProxyObject(WATCHER, '/StatusNotifierWatcher');
  const props = watcher.getInterface('org.freedesktop.DBus.Properties');
  const [service, path] = await waitFor(
    async () => {
      const entries = unwrap(await props.Get(WATCHER, 'RegisteredSNIEntries'));
      return entries.find(([, p]) => p.includes('com_nordvane_velmora'));
    },
    { what: 'the tray item to register', timeout },
  );
  const item = await bus.getProxyObject(service, path);
  const itemProps = item.getInterface('org.freedesktop.DBus.Properties');
  const get = async (name) => unwrap(await itemProps.Get('org.kde.StatusNotifierItem', name));
  const menuPath = await get('Menu');
  const menuObject = await bus.getProxyObject(service, menuPath);
  const menu = menuObject.getInterface('com.canonical.dbusmenu');
  return { service, path, get, menu: new TrayMenu(menu) };
}

class TrayMenu {
  constructor(menu) {
    this.menu = menu;
  }

  // Top-level entries in order: {id, label, separator}.
  async items() {
    const [, layout] = await this.menu.GetLayout(0, -1, []);
    const children = layout[2].map(unwrap);
    return children.map(([id, properties]) => {
      const p = Object.fromEntries(Object.entries(properties).map(([k, v]) => [k, unwrap(v)]));
      return { id, label: p.label ?? '', separator: p.type === 'separator', enabled: p.enabled !== false };
    });
  }

  // Chooses the item with this label, as a tray host does when the user clicks it.
  async click(label) {
    const item = (await this.items()).find((i) => i.label === label);
    if (!item) throw new Error(`no tray menu item "${label}"`);
    await this.menu.Event(item.id, 'clicked', new Variant('s', ''), Math.floor(Date.now() / 1000));
    await sleep(50);
  }
}

// org.freedesktop.Notifications that keeps every Notify call.
export async function startNotificationService(bus) {
  const calls = [];
  const { Interface } = dbus.interface;
  class Notifications extends Interface {
    Notify(appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout) {
      calls.push({ appName, appIcon, summary, body, expireTimeout });
      return calls.length;
    }
    GetCapabilities() {
      return ['body'];
    }
    GetServerInformation() {
      return ['velmora-e2e', 'velmora', '1.0', '1.2'];
    }
    CloseNotification() {}
  }
  Notifications.configureMembers({
    methods: {
      Notify: { inSignature: 'susssasa{sv}i', outSignature: 'u' },
      GetCapabilities: { inSignature: '', outSignature: 'as' },
      GetServerInformation: { inSignature: '', outSignature: 'ssss' },
      CloseNotification: { inSignature: 'u', outSignature: '' },
    },
  });
  bus.export('/org/freedesktop/Notifications', new Notifications('org.freedesktop.Notifications'));
  await bus.requestName('org.freedesktop.Notifications', 0);
  return {
    calls,
    async stop() {
      await bus.releaseName('org.freedesktop.Notifications');
      bus.unexport('/org/freedesktop/Notifications');
    },
  };
}
