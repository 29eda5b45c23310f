"""Downloads a page starts say when they end: "Đã tải xong" with the file's name
(a click opens the folder that holds it through the desktop's opener), "Tải xuống
thất bại" with the name and the reason. Without a notification service the files
still arrive and nothing waits."""

import os
import unittest

from desktop_bus import NotificationService, SessionBus
from harness import DEFAULT_ORIGIN, E2ETestCase, wait_until

HTML = "text/html; charset=utf-8"
PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<a id="report" href="/files/report">report</a>
<a id="cut" href="/files/cut.bin">cut</a>
<a id="quiet" href="/files/quiet.txt">quiet</a>
</body></html>"""
ATTACHMENT = "application/octet-stream"


class DownloadsTest(E2ETestCase):
    def test_finished_and_failed_downloads_are_told_and_a_click_opens_the_folder(self):
        bus = SessionBus(self.work_dir).start()
        self.addCleanup(bus.stop)
        service = NotificationService(bus.address).start()
        self.addCleanup(service.stop)
        self.start_gateway(switches={
            "/files": {"body": PAGE, "contentType": HTML},
            "/files/report": {"body": "%PDF-1.4 báo cáo", "contentType": "application/pdf", "headers": {
                "Content-Disposition": "attachment; filename*=UTF-8''b%C3%A1o%20c%C3%A1o.pdf"}},
            # The server announces the whole length and closes after 1000 bytes.
            "/files/cut.bin": {"body": "x" * 200_000, "contentType": ATTACHMENT, "truncateAt": 1000,
                               "headers": {"Content-Disposition": "attachment"}},
            "/files/quiet.txt": {"body": "yên lặng", "contentType": ATTACHMENT,
                                 "headers": {"Content-Disposition": "attachment"}},
        })
        self.launch(extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        downloads = os.path.join(self.home, "Downloads")
        # A name that is taken already: the new file is "báo cáo (2).pdf", and so is the notification's.
        os.makedirs(downloads)
        open(os.path.join(downloads, "báo cáo.pdf"), "w").close()
        self.driver.get(DEFAULT_ORIGIN + "/files")
        wait_until(lambda: self.js("return document.readyState") == "complete", message="the page")

        self.click("report")
        done = wait_until(lambda: service.calls()[0], message="the finished download's notification")[0]
        self.assertEqual((done["summary"], done["body"]), ("Đã tải xong", "báo cáo (2).pdf"))
        with open(os.path.join(downloads, "báo cáo (2).pdf"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "%PDF-1.4 báo cáo")
        self.assertEqual(self.desktop.opened_urls(), [])
        service.click(done["id"])
        self.assertEqual(self.desktop.wait_for_opened(1), [downloads])

        self.click("cut")
        failed = wait_until(lambda: service.calls()[0][1:], message="the failed download's notification")[0]
        name, _, reason = failed["body"].partition("\n")
        self.assertEqual((failed["summary"], name), ("Tải xuống thất bại", "cut.bin"))
        self.assertTrue(reason, "the reason follows the name")
        self.assertEqual(failed["actions"], [], "nothing to open")
        self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/files")

        # The service goes away: the next download arrives all the same.
        service.stop()
        self.click("quiet")
        wait_until(lambda: os.path.exists(os.path.join(downloads, "quiet.txt")), message="the file")
        self.assertEqual(self.js("return document.getElementById('quiet').textContent"), "quiet")
        self.assertEqual(self.desktop.opened_urls(), [downloads])


if __name__ == "__main__":
    unittest.main()
