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
        log = open(os.path.join(self.work_dir, "openbox.log"), "ab")
        self.proc = subprocess.Popen([OPENBOX, "--config-file", rc, "--sm-disable"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        wait_until(self._managing, 15, message="openbox to manage the display")
        return self

    def _managing(self):
        """The manager has set its EWMH check window on the root: it manages the screen."""
        if self.proc.poll() is not None:
            raise RuntimeError("openbox ended at start")
        d = xdisplay.Display(self.display)
        try:
            prop = d.screen().root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), X.AnyPropertyType)
            return bool(prop and prop.value)
        finally:
            d.close()

    def stop(self):
        stop_process(self.proc)
