"""The launcher's main states, each reached through the local Gateway in the real
client: one road per state, ending in `capture(state)`, which the class that
mixes these in defines (a look comparison, a screenshot)."""

import os

from harness import FALLBACK_PORT


class LauncherStates:
    def test_probing_all_servers(self):
        self.start_gateway(switches={"/gateway/health": {"hang": True}})
        self.start_gateway(FALLBACK_PORT, switches={"/gateway/health": {"hang": True}})
        self.launch()
        self.wait_text("statusTagText", "FAILOVER // BACKUP_RACE")
        self.capture("probing")

    def test_ready_with_registration_code_and_update_banner(self):
        self.start_gateway(health={"registrationCodeEnabled": True}, releases={"version": "1.2.0"})
        self.launch()
        self.wait_pane("readyPane")
        self.wait_text("updateTitle", "[CẬP NHẬT MỚI // 1.2.0]")
        self.capture("ready")
        # The direct entry's pane, shown as the stored choice shows it before the chat page loads.
        self.js("document.getElementById('readyPane').hidden = true;"
                "document.getElementById('autoConnectPane').hidden = false;")
        self.capture("entering")

    def test_sign_in_ticket(self):
        self.start_gateway()
        self.launch()
        self.wait_pane("readyPane")
        self.click("browserLoginBtn")
        self.desktop.wait_for_opened()
        self.wait_pane("ticketPane")
        self.capture("ticket")

    def test_all_servers_down(self):
        self.launch()
        self.wait_pane("offlinePane", timeout=15)
        self.capture("offline")

    def test_forced_update(self):
        self.start_gateway(health={"latestRelease": {"version": "v1.2.0F", "forceUpdate": False}})
        self.launch()
        self.wait_pane("forceUpdatePane")
        self.capture("forced-update")

    def test_updating(self):
        self.start_gateway(switches={"/downloads/api/updater/latest.json": {"hang": True}})
        self.launch(extra_env=self.appimage_env(os.path.join(self.home, "Emberwick.AppImage")))
        self.wait_pane("readyPane")
        self.js("document.getElementById('forceUpdateBtn').click()")
        self.wait_pane("autoUpdatePane")
        self.js("document.getElementById('autoUpdateBarFill').style.width = '60%'")
        self.capture("updating")

