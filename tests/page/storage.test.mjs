// The launcher page with local storage that is disabled or full: it must start,
// check the server and let the user in, only without remembering anything.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createPage, waitFor } from "./fake_page.mjs";

const GATEWAY = "https://gateway.emberwick.example";
const ENTRY_URL = `${GATEWAY}/?app_client=1&app_ver=1.1.3`;
const AUTOCONNECT_KEY = "lf_kerno_autoconnect_v1";
const HEALTHY_KEY = "lf_kerno_healthy_server_v1";
const LEGACY_KEY = "lf_kerno_server_url_v1";

const ROUTES = {
  [`${GATEWAY}/gateway/health`]: { body: { gateway: "ok", ok: true } },
  [`${GATEWAY}/downloads/api/releases`]: { body: { version: "1.1.3" } },
};

const securityError = () => Object.assign(new Error("The operation is insecure."), { name: "SecurityError" });
const quotaError = () => Object.assign(new Error("The quota has been exceeded."), { name: "QuotaExceededError" });

// Like bootPage, but the storage is swapped before the script starts.
let instance = 0;
async function bootWithStorage(options, replaceStorage) {
  const page = createPage({ routes: ROUTES, ...options });
  if (replaceStorage) replaceStorage(page.window);
  globalThis.window = page.window;
  globalThis.document = page.document;
  globalThis.fetch = page.fetch;
  instance += 1;
  await import(`../../ui/main.js?storage=${instance}`);
  return page;
}

const readyPane = (page) => page.visiblePanes().join() === "readyPane";

test("storage that throws counts as empty and choices are simply not kept", async () => {
  // (case, how the page's localStorage misbehaves)
  const cases = [
    [
      "storage disabled",
      (window) =>
        Object.defineProperty(window, "localStorage", {
          get() {
            throw securityError();
          },
        }),
    ],
    [
      "storage full or broken",
      (window) => {
        window.localStorage = {
          getItem() {
            throw securityError();
          },
          setItem() {
            throw quotaError();
          },
          removeItem() {
            throw securityError();
          },
        };
      },
    ],
  ];
  for (const [name, replaceStorage] of cases) {
    const page = await bootWithStorage({}, replaceStorage);
    await waitFor(() => readyPane(page));
    assert.equal(page.requests[0].url, `${GATEWAY}/gateway/health`, name);
    assert.equal(page.el("statusTagText").textContent, "GATEWAY // ONLINE", name);
    assert.deepEqual(page.navigations, [], `${name}: nothing is entered without a saved choice`);

    // Entering directly still works although the choice cannot be saved.
    page.el("directWebviewBtn").click();
    assert.deepEqual(page.navigations, [ENTRY_URL], name);
    page.fire("pagehide");
  }
});

test("working storage: the saved choice is entered and the healthy server kept", async () => {
  const page = await bootWithStorage({ storage: { [AUTOCONNECT_KEY]: GATEWAY, [LEGACY_KEY]: "https://old.example" } });
  await waitFor(() => page.navigations.length > 0);
  assert.deepEqual(page.navigations, [ENTRY_URL]);
  assert.equal(page.store.get(HEALTHY_KEY), GATEWAY);
  assert.equal(page.store.has(LEGACY_KEY), false);
  page.fire("pagehide");
});
