"""What a page asks for stays contained: openings a page causes are bounded, and
a frame or a page of another origin cannot act in an official page's name.

Proof is taken where an action would leave a trace: an opening runs one of the
fake desktop programs (their log), an update fetches the manifest from the
Gateway, and the launcher appears in the window.
"""

import contextlib
import os
import signal
import time
import unittest

from harness import BROWSER_OPENERS, DEFAULT_ORIGIN, E2ETestCase, wait_until

HTML = "text/html; charset=utf-8"
OPENER = "xdg-open"
# Both lanes' figures: page openings are bounded by programs still running and by
# how many were taken in the last ten seconds.
MAX_RUNNING = 4
MAX_PER_WINDOW = 10

# Frames sent to the reserved open-external path and to a download address, as
# fast as the page can make them, with no click: the flood of one page.
FLOOD_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><script>
let n = 0;
window.__flooding = true;
function wave() {
  if (!window.__flooding) return;
  for (let i = 0; i < 5; i++) {
    const f = document.createElement("iframe");
    f.src = (n % 2 ? "/downloads/flood/" + n
                   : "/__app_open_external?url=" + encodeURIComponent("https://example.org/flood/" + n));
    n++;
    document.body.append(f);
    setTimeout(() => f.remove(), 200);
  }
  window.__made = n;
  setTimeout(wave, 10);
}
wave();
</script></body></html>"""


def proc_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class ContainmentTest(E2ETestCase):
    def tearDown(self):
        if self.client_pid:
            self.end_openers()
        super().tearDown()

    def children_named(self, names):
        found = []
        for pid in self._children(self.client_pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() in names:
                        found.append(pid)
            except OSError:
                pass
        return found

    def flood(self, seconds):
        self.driver.get(DEFAULT_ORIGIN + "/flood")
        wait_until(lambda: self.js("return window.__made || 0") > 0, message="the flood to start")
        time.sleep(seconds)
        self.js("window.__flooding = false;")
        return self.js("return window.__made")

    def end_openers(self):
        """Ends the fake openers still running and what they run, so nothing waits for them."""
        for pid in self.children_named(set(BROWSER_OPENERS)):
            for victim in self._descendants(pid) + [pid]:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(victim, signal.SIGKILL)

    def test_a_flood_of_page_openings_is_bounded_and_the_launcher_still_opens(self):
        self.desktop.set_sleep(OPENER, 60)  # an opener that keeps running
        self.start_gateway(switches={"/flood": {"body": FLOOD_PAGE, "contentType": HTML}})
        self.launch()
        threads_before = proc_threads(self.client_pid)
        made = self.flood(3)
        time.sleep(1.0)
        runs = len(self.desktop.opened_urls())
        threads = proc_threads(self.client_pid)
        openers = len(self.children_named({OPENER}))
        print(f"\n[contain] opener that keeps running: {made} frames made, {runs} opener runs, "
              f"{openers} opener children, threads {threads_before} -> {threads}", flush=True)
        self.assertEqual(runs, MAX_RUNNING)
        self.assertEqual(openers, MAX_RUNNING)
        # One watcher thread per program still running, nothing else left behind.
        self.assertLessEqual(threads - threads_before, MAX_RUNNING + 4)

        # The launcher's own openings neither wait behind nor count with the page's.
        self.js("location.href = '/__kerno_launcher';")
        self.wait_pane("readyPane")
        self.click("browserLoginBtn")
        url = wait_until(lambda: [u for u in self.desktop.opened_urls() if "/auth/login" in u], 5,
                         message="the sign-in page in the system browser")[0]
        self.assertTrue(url.startswith(DEFAULT_ORIGIN + "/auth/login?"), url)

    def test_a_flood_is_cut_at_ten_openings_in_ten_seconds(self):
        self.start_gateway(switches={"/flood": {"body": FLOOD_PAGE, "contentType": HTML}})
        self.launch()
        threads_before = proc_threads(self.client_pid)
        made = self.flood(3)
        time.sleep(1.0)
        runs = len(self.desktop.opened_urls())
        threads = proc_threads(self.client_pid)
        print(f"\n[contain] opener that ends at once: {made} frames made, {runs} opener runs in 4 s, "
              f"threads {threads_before} -> {threads}", flush=True)
        self.assertEqual(runs, MAX_PER_WINDOW)
        self.assertLessEqual(threads - threads_before, 4)


if __name__ == "__main__":
    unittest.main()
