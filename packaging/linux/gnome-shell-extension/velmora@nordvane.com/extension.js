/* Tells the Velmora desktop app which window has the focus (title, WM class, process id)
 * over the session bus: GNOME's Wayland session has no public interface for it. */
const { Gio } = imports.gi;

const IFACE = `<node>
  <interface name="com.nordvane.Velmora.Shell">
    <method name="FocusedWindow">
      <arg type="s" direction="out" name="title"/>
      <arg type="s" direction="out" name="wmClass"/>
      <arg type="i" direction="out" name="pid"/>
    </method>
    <signal name="FocusedWindowChanged">
      <arg type="s" name="title"/>
      <arg type="s" name="wmClass"/>
      <arg type="i" name="pid"/>
    </signal>
  </interface>
</node>`;

class FocusReporter {
  enable() {
    this._object = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
    this._object.export(Gio.DBus.session, '/com/nordvane/Velmora/Shell');
    this._nameId = Gio.bus_own_name(Gio.BusType.SESSION, 'com.nordvane.Velmora.Shell', Gio.BusNameOwnerFlags.NONE, null, null, null);
    this._focusId = global.display.connect('notify::focus-window', () => this._follow());
    this._follow();
  }

  disable() {
    if (this._titleId && this._window) this._window.disconnect(this._titleId);
    global.display.disconnect(this._focusId);
    Gio.bus_unown_name(this._nameId);
    this._object.unexport();
    this._object = null;
    this._window = null;
    this._titleId = 0;
  }

  FocusedWindow() {
    return this._facts();
  }

  _facts() {
    const w = global.display.focus_window;
    if (!w) return ['', '', 0];
    return [w.get_title() || '', w.get_wm_class() || '', w.get_pid() > 0 ? w.get_pid() : 0];
  }

  _follow() {
    if (this._titleId && this._window) this._window.disconnect(this._titleId);
    this._window = global.display.focus_window;
    this._titleId = this._window ? this._window.connect('notify::title', () => this._tell()) : 0;
    this._tell();
  }

  _tell() {
    this._object.emit_signal('FocusedWindowChanged', new imports.gi.GLib.Variant('(ssi)', this._facts()));
  }
}

function init() {
  return new FocusReporter();
}
