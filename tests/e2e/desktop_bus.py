"""A private session bus and a small desktop notification service for e2e tests.

The bus is a dbus-daemon on a unix socket in the test's own directory; the
service runs on a thread of the test process, records every Notify and
CloseNotification call and can click a notification (ActionInvoked) or close
it (NotificationClosed) the way a desktop does.
"""

import os
import select
import subprocess
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = f"""
<node>
  <interface name="{NAME}">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{{sv}}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
FIELDS = ("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout")


class SessionBus:
    def __init__(self, work_dir):
        self.socket = os.path.join(work_dir, "session-bus")
        self.log_path = os.path.join(work_dir, "dbus-daemon.log")
        self.proc = None
        self.address = None

    def start(self):
        # No service directories: nothing is started on demand, so an absent
        # service stays absent and nothing outlives the bus.
        config = os.path.join(os.path.dirname(self.socket), "session-bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG % self.socket)
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        log.close()
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("unix:"):
            self.stop()
            raise RuntimeError(f"dbus-daemon did not start: {line!r}")
        self.address = line
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


class NotificationService:
    """Owns the notification service name on the bus; calls are recorded as dicts."""

    def __init__(self, address, capabilities=("actions", "body"), capabilities_delay_s=0):
        self.address = address
        self.capabilities = list(capabilities)
        # A service that is slow to say what it shows: GetCapabilities answers this late.
        self.capabilities_delay_s = capabilities_delay_s
        self.capabilities_answered = threading.Event()
        self.lock = threading.Lock()
        self.notified = []
        self.closed = []
        self.next_id = 41
        self._ready = threading.Event()
        self._error = None
        self._loop = None
        self._conn = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        if not self._ready.wait(10) or self._error:
            raise RuntimeError(f"notification service did not start: {self._error}")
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
            self._conn = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
            self._conn.register_object(PATH, info, self._on_call, None, None)
            reply = self._conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                                         Gio.DBusCallFlags.NONE, 5000, None)
            if reply.unpack()[0] != 1:
                raise RuntimeError(f"RequestName answered {reply.unpack()[0]}")
        except Exception as error:  # reported by start()
            self._error = error
            self._ready.set()
            return
        self._context = context
        self._loop = GLib.MainLoop(context)
        self._ready.set()
        self._loop.run()

    def _on_call(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if method == "Notify":
            with self.lock:
                self.next_id += 1
                entry = dict(zip(FIELDS, args), id=self.next_id, sender=sender)
                self.notified.append(entry)
            invocation.return_value(GLib.Variant("(u)", (entry["id"],)))
        elif method == "CloseNotification":
            with self.lock:
                self.closed.append(args[0])
            invocation.return_value(None)
            self.emit("NotificationClosed", "(uu)", (args[0], 3))
        elif method == "GetCapabilities":
            def answer():
                invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
                self.capabilities_answered.set()
                return False
            if self.capabilities_delay_s:
                source = GLib.timeout_source_new(int(self.capabilities_delay_s * 1000))
                source.set_callback(lambda *_: answer())
                source.attach(self._context)
            else:
                answer()
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("test", "test", "1", "1.2")))

    def emit(self, signal, signature, values):
        self._conn.emit_signal(None, PATH, NAME, signal, GLib.Variant(signature, values))

    def click(self, notification_id):
        self.emit("ActionInvoked", "(us)", (notification_id, "default"))

    def calls(self):
        with self.lock:
            return list(self.notified), list(self.closed)
