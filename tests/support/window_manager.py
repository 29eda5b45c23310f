"""A real window manager on a test display: openbox, with no menus, panels or
autostart, so focus, activation, full screen and urgency behave as on a desktop."""

import os
import subprocess
import tempfile

from Xlib import X, display as xdisplay

from tests.support.local_servers import stop_process, wait_until

OPENBOX = "/usr/bin/openbox"
# Click-to-focus, new windows get the focus, no decorations to hide the page behind.
RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard/>
  <mouse/>
  <applications/>
</openbox_config>
"""


class WindowManager:
    def __init__(self, display, work_dir):
        self.display = display
        self.work_dir = work_dir
        self.proc = None

    def start(self):
        config_home = tempfile.mkdtemp(prefix="openbox-", dir=self.work_dir)
        rc = os.path.join(config_home, "rc.xml")
        with open(rc, "w") as f:
            f.write(RC)
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.display, "HOME": config_home,
               "XDG_CONFIG_HOME": config_home, "XDG_CONFIG_DIRS": config_home}
        log_path = os.path.join(self.work_dir, "openbox.log")
        # An openbox that could not open the display ends at once; up to three are tried
        # before the class fails, with what each one said.
        for _ in range(3):
            log = open(log_path, "ab")
            self.proc = subprocess.Popen([OPENBOX, "--config-file", rc, "--sm-disable"], env=env,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            state = wait_until(self._state, 15, message="openbox to manage the display")
            if state == "managing":
                return self
        with open(log_path, encoding="utf-8", errors="replace") as f:
            raise RuntimeError(f"openbox ended at start on {self.display}: {f.read().strip()}")

    def _state(self):
        """The word "managing" once the manager has set its EWMH check window on the
        root, "ended" when it is gone, None meanwhile."""
        if self.proc.poll() is not None:
            return "ended"
        d = xdisplay.Display(self.display)
        try:
            prop = d.screen().root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), X.AnyPropertyType)
            return "managing" if prop and prop.value else None
        finally:
            d.close()

    def stop(self):
        stop_process(self.proc)
