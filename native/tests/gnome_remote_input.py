# Input for a headless GNOME session through mutter's RemoteDesktop (run with Debian's
# /usr/bin/python3, which has gi), all on one connection:
#   gnome_remote_input.py key 0xff1b | click X Y | sleep SECONDS ...
# Pointer positions are screen pixels, reached from the bottom-right corner (the top-left
# one is GNOME's hot corner, which opens the overview).
import sys
import time

import gi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(path, iface, method, args=None):
    return bus.call_sync('org.gnome.Mutter.RemoteDesktop', path, iface, method, args, None, 0, 5000, None)


session = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop', 'CreateSession').unpack()[0]
IFACE = 'org.gnome.Mutter.RemoteDesktop.Session'
call(session, IFACE, 'Start')
args = sys.argv[1:]
while args:
    op = args.pop(0)
    if op == 'key':
        keysym = int(args.pop(0), 0)
        for down in (True, False):
            call(session, IFACE, 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (keysym, down)))
            time.sleep(0.05)
    elif op == 'click':
        x, y = float(args.pop(0)), float(args.pop(0))
        call(session, IFACE, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (5000.0, 5000.0)))
        time.sleep(0.05)
        call(session, IFACE, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (x - 1919.0, y - 1079.0)))
        time.sleep(0.1)
        for down in (True, False):
            call(session, IFACE, 'NotifyPointerButton', GLib.Variant('(ib)', (0x110, down)))  # BTN_LEFT
            time.sleep(0.05)
    elif op == 'sleep':
        time.sleep(float(args.pop(0)))
time.sleep(0.3)
call(session, IFACE, 'Stop')
