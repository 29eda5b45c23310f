import { test } from "node:test";
import assert from "node:assert/strict";

import { bootPage, waitFor } from "./fake_page.mjs";

const GATEWAY = "https://gateway.emberwick.example";
const BACKUP = "https://backup.emberwick.example";

function status(page) {
  return [page.el("statusDot").className, page.el("statusTagText").textContent];
}

function fakeBridge() {
  return {
    invoke: (command) => {
      if (command === "get_auto_update_capability") return Promise.resolve({ supported: true });
      if (command === "perform_desktop_update") return new Promise(() => {});
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
    openUrl: () => Promise.resolve(),
  };
}

// The health answer locks the launcher; a later release catalog lifts the lock.
// Whichever way the page gets back to the ready pane, the red lock status must
// give way to the status the server check found.
test("leaving the forced lock brings back the server check's status line", async () => {
  const cases = [
    {
      name: "background check finds no newer release",
      healthy: GATEWAY,
      catalog: { version: "1.1.3" },
      leave: async (page) => page.fire("visibilitychange"),
      expected: ["pulse-dot ok", "GATEWAY // ONLINE"],
    },
    {
      name: "fallback winner, background check finds no newer release",
      healthy: BACKUP,
      gatewayDown: true,
      catalog: { version: "1.1.3" },
      leave: async (page) => page.fire("visibilitychange"),
      expected: ["pulse-dot ok", "BACKUP // ONLINE"],
    },
    {
      name: "lock lifted by a newer optional release, then back from the update pane",
      healthy: GATEWAY,
      catalog: { version: "1.2.0" },
      leave: async (page) => {
        page.fire("visibilitychange");
        await waitFor(() => !page.el("updateBanner").hidden);
        page.el("forceUpdateBtn").click();
        await waitFor(() => page.visiblePanes()[0] === "autoUpdatePane");
        page.el("autoUpdateBackBtn").click();
      },
      expected: ["pulse-dot ok", "GATEWAY // ONLINE"],
    },
  ];
  for (const c of cases) {
    let catalog = { status: 404 };
    const forced = { body: { gateway: "ok", ok: true, latestRelease: { version: "1.2.0F" } } };
    const page = await bootPage({
      bridge: fakeBridge(),
      routes: {
        [`${GATEWAY}/gateway/health`]: c.gatewayDown ? "fail" : forced,
        [`${BACKUP}/gateway/health`]: forced,
        [`${c.healthy}/downloads/api/releases`]: () => catalog,
      },
    });
    await waitFor(() => page.visiblePanes()[0] === "forceUpdatePane");
    assert.deepEqual(status(page), ["pulse-dot err", "UPDATE // REQUIRED"], c.name);

    catalog = { body: c.catalog };
    await c.leave(page);
    await waitFor(() => page.visiblePanes()[0] === "readyPane");
    assert.deepEqual(status(page), c.expected, c.name);
  }
});

// A background release check still on its way when a newer server check begins
// belongs to the older check: its answer must not lock the launcher or change
// the pane the newer check shows.
test("a release answer from before a newer server check is ignored", async () => {
  let healthy = true;
  let catalogCalls = 0;
  const page = await bootPage({
    bridge: fakeBridge(),
    routes: {
      [`${GATEWAY}/gateway/health`]: () => (healthy ? { body: { gateway: "ok", ok: true } } : "fail"),
      [`${BACKUP}/gateway/health`]: () => (healthy ? "hang" : "fail"),
      [`${GATEWAY}/downloads/api/releases`]: () => {
        catalogCalls += 1;
        // The check before entering finds nothing; the background check answers late.
        return catalogCalls === 1
          ? { body: { version: "1.1.3" } }
          : { body: { version: "9.0.0", forceUpdate: true }, delayMs: 300 };
      },
    },
  });
  await waitFor(() => page.visiblePanes()[0] === "readyPane" && catalogCalls === 2);

  healthy = false;
  page.el("retryConnectBtn").click();
  await waitFor(() => page.visiblePanes()[0] === "offlinePane");
  const offline = status(page);
  await new Promise((resolve) => setTimeout(resolve, 450));
  assert.deepEqual(page.visiblePanes(), ["offlinePane"]);
  assert.deepEqual(status(page), offline);
});
