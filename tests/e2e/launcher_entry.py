"""Listens on a session bus for the launcher-entry signals a dock would read
(com.canonical.Unity.LauncherEntry, Update), on a thread of the test process."""

import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = "com.canonical.Unity.LauncherEntry"


class LauncherEntryListener:
    def __init__(self, address):
        self.address = address
        self.lock = threading.Lock()
        self.updates = []  # (app uri, {property: value}, sender path)
        self._ready = threading.Event()
        self._error = None
        self._loop = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        if not self._ready.wait(10) or self._error:
            raise RuntimeError(f"launcher-entry listener did not start: {self._error}")
        return self

    def stop(self):
        if self._loop:
            self._loop.quit()
        self._thread.join(5)

    def _run(self):
        context = GLib.MainContext()
        context.push_thread_default()
        try:
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                     | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            conn = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            conn.signal_subscribe(None, INTERFACE, "Update", None, None, Gio.DBusSignalFlags.NONE,
                                  self._on_signal)
            # A round trip: the match rule is in place once the bus answers.
            conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None)
        except Exception as error:  # reported by start()
            self._error = error
            self._ready.set()
            return
        self._loop = GLib.MainLoop(context)
        self._ready.set()
        self._loop.run()

    def _on_signal(self, conn, sender, path, iface, signal, params):
        app, properties = params.unpack()
        with self.lock:
            self.updates.append((app, properties, path))

    def badges(self):
        """(count, count-visible) of each Update, in order."""
        with self.lock:
            return [(p.get("count"), p.get("count-visible")) for _, p, _ in self.updates]

    def apps(self):
        with self.lock:
            return {app for app, _, _ in self.updates}
