#!/usr/bin/python3
"""Writes KWin's active screen as raw pixels to RAW and prints "width height stride format".

KWin's ScreenShot2 interface writes into a pipe the caller hands over with the call; the test
session starts KWin with its permission check off.  Usage: kwin-screenshot.py RAW
"""
import os
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def main(raw_path):
    read_end, write_end = os.pipe()
    chunks = []

    def drain():
        with os.fdopen(read_end, "rb") as pipe:
            while True:
                data = pipe.read(1 << 20)
                if not data:
                    return
                chunks.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    fds = Gio.UnixFDList.new()
    index = fds.append(write_end)
    os.close(write_end)
    options = GLib.Variant("(a{sv}h)", ({"include-cursor": GLib.Variant("b", False)}, index))
    reply, _ = bus.call_with_unix_fd_list_sync(
        "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
        "CaptureActiveScreen", options, GLib.VariantType("(a{sv})"),
        Gio.DBusCallFlags.NONE, 15000, fds, None)
    del fds  # our copy of the write end: the reader ends once KWin closes its own
    reader.join(15)
    results = reply.unpack()[0]
    with open(raw_path, "wb") as out:
        out.write(b"".join(chunks))
    print(results["width"], results["height"], results["stride"], results["format"])


if __name__ == "__main__":
    main(sys.argv[1])
