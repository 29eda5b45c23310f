import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";

import { checkServerHealth, runFailoverRace } from "../../ui/main.js";

const A = "https://a.example";
const B = "https://b.example";
const C = "https://c.example";
const OFFICIAL = [A, B, C];
const isOfficial = (origin) => OFFICIAL.includes(origin);

// Timings are scaled down from the page's 400 ms head start; the margins
// between events are wide enough for a loaded machine.
const HEAD_START = 120;

// A fake health check: each origin answers after `ms` with success or failure,
// or never; it records when it started and whether it was cancelled.
function fakeCheck(plan) {
  const t0 = Date.now();
  const log = {};
  const check = (origin, _timeoutMs, signal) => {
    const entry = { startedAt: Date.now() - t0, aborted: false };
    log[origin] = entry;
    return new Promise((resolve, reject) => {
      const step = plan[origin];
      let timer = null;
      if (step && step.ms !== undefined) {
        timer = setTimeout(() => (step.ok ? resolve({ gateway: "ok", origin }) : reject(new Error("down"))), step.ms);
      }
      signal?.addEventListener("abort", () => {
        entry.aborted = true;
        clearTimeout(timer);
        reject(new Error("aborted"));
      });
    });
  };
  return { check, log };
}

function race(candidates, plan, extra = {}) {
  const fake = fakeCheck(plan);
  const fallbackCalls = [];
  const promise = runFailoverRace(candidates, {
    headStartMs: HEAD_START,
    timeoutMs: 1000,
    check: fake.check,
    isOfficial,
    onFallbacksStart: (list) => fallbackCalls.push(list),
    ...extra,
  });
  return { promise, log: fake.log, fallbackCalls };
}

test("primary within its head start wins alone", async () => {
  const r = race([A, B, C], { [A]: { ms: 30, ok: true }, [B]: { ms: 1, ok: true } });
  const result = await r.promise;
  assert.equal(result.origin, A);
  assert.deepEqual(Object.keys(r.log), [A]);
  assert.deepEqual(r.fallbackCalls, []);
});

test("an early primary failure starts the fallbacks at once", async () => {
  // A head start no loaded machine reaches: a fallback started before it was started
  // by the failure, however late the failure's timer fired.
  const headStartMs = 30_000;
  const r = race([A, B, C], { [A]: { ms: 5, ok: false }, [B]: { ms: 20, ok: true }, [C]: { ms: 60, ok: true } },
    { headStartMs });
  const result = await r.promise;
  assert.equal(result.origin, B);
  assert.ok(r.log[B].startedAt < headStartMs / 2, `fallback started after ${r.log[B].startedAt} ms`);
  assert.deepEqual(r.fallbackCalls, [[B, C]]);
  assert.ok(r.log[C].aborted, "the losing check is cancelled");
});

test("a slow primary still wins over fallbacks that have not answered", async () => {
  const r = race([A, B], { [A]: { ms: HEAD_START * 2, ok: true }, [B]: { ms: HEAD_START * 6, ok: true } });
  const result = await r.promise;
  assert.equal(result.origin, A);
  assert.ok(r.log[B].startedAt >= HEAD_START - 5, "fallback waited for the head start");
  assert.equal(r.fallbackCalls.length, 1);
  assert.ok(r.log[B].aborted);
});

test("a fallback answering first after the head start wins", async () => {
  const r = race([A, B], { [A]: {}, [B]: { ms: 10, ok: true } });
  const result = await r.promise;
  assert.equal(result.origin, B);
  assert.deepEqual(result.health, { gateway: "ok", origin: B });
  assert.ok(r.log[A].aborted, "the hanging primary is cancelled");
});

test("every check failing yields nothing", async () => {
  const r = race([A, B, C], { [A]: { ms: 5, ok: false }, [B]: { ms: 10, ok: false }, [C]: { ms: 15, ok: false } });
  assert.equal(await r.promise, null);
});

test("the race waits for the last fallback before giving up", async () => {
  const r = race([A, B, C], { [A]: { ms: 5, ok: false }, [B]: { ms: 10, ok: false }, [C]: { ms: 80, ok: true } });
  assert.equal((await r.promise).origin, C);
});

test("a single candidate is checked alone, without fallback texts", async () => {
  const ok = race([A, "https://evil.example"], { [A]: { ms: 5, ok: true } });
  assert.equal((await ok.promise).origin, A);
  assert.deepEqual(Object.keys(ok.log), [A]);
  assert.deepEqual(ok.fallbackCalls, []);

  const down = race([A], { [A]: { ms: 5, ok: false } });
  assert.equal(await down.promise, null);

  const none = race(["https://evil.example"], {});
  assert.equal(await none.promise, null);
  assert.deepEqual(Object.keys(none.log), []);
});

test("the outer signal cancels the whole race", async () => {
  const outer = new AbortController();
  const r = race([A, B], { [A]: {}, [B]: {} }, { signal: outer.signal });
  setTimeout(() => outer.abort(), HEAD_START + 20);
  assert.equal(await r.promise, null);
  assert.ok(r.log[A].aborted && r.log[B].aborted);

  const already = new AbortController();
  already.abort();
  const r2 = race([A, B], { [A]: { ms: 1, ok: true } }, { signal: already.signal });
  assert.equal(await r2.promise, null);
});

test("a throwing fallback hook does not break the race", async () => {
  const r = race([A, B], { [A]: { ms: 1, ok: false }, [B]: { ms: 5, ok: true } }, {
    onFallbacksStart: () => {
      throw new Error("hook");
    },
  });
  assert.equal((await r.promise).origin, B);
});

// ---- the health check against a loopback server ----

async function withServer(handler, body) {
  const server = createServer(handler);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  try {
    return await body(origin);
  } finally {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
}

test("health check answers", async () => {
  const routes = {
    "/ok-503": [503, '{"gateway":"ok","ok":false}'],
    "/not-json": [200, "<html>hello</html>"],
    "/wrong": [200, '{"gateway":"down"}'],
    "/null": [200, "null"],
  };
  let seenCache = null;
  await withServer(
    (req, res) => {
      const prefix = req.url.replace(/\/gateway\/health$/, "");
      seenCache = req.headers["cache-control"] ?? seenCache;
      const [status, text] = routes[prefix] ?? [404, "{}"];
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(text);
    },
    async (origin) => {
      assert.deepEqual(await checkServerHealth(`${origin}/ok-503`), { gateway: "ok", ok: false });
      await assert.rejects(checkServerHealth(`${origin}/not-json`), { message: "Unexpected response (HTTP 200)" });
      await assert.rejects(checkServerHealth(`${origin}/wrong`), { message: "Unexpected response (HTTP 200)" });
      await assert.rejects(checkServerHealth(`${origin}/null`), { message: "Unexpected response (HTTP 200)" });
      await assert.rejects(checkServerHealth(`${origin}/missing`), { message: "Unexpected response (HTTP 404)" });
      // The fetch cache mode "no-store" shows up as a no-cache request header.
      assert.match(String(seenCache), /no-(store|cache)/);
    },
  );
});

test("health check time limit and outer cancel", async () => {
  await withServer(
    () => {
      // Never answers.
    },
    async (origin) => {
      const started = Date.now();
      await assert.rejects(checkServerHealth(origin, 80), { name: "AbortError" });
      assert.ok(Date.now() - started < 1000);

      const outer = new AbortController();
      setTimeout(() => outer.abort(), 30);
      await assert.rejects(checkServerHealth(origin, 5000, outer.signal), { name: "AbortError" });

      const already = new AbortController();
      already.abort();
      await assert.rejects(checkServerHealth(origin, 5000, already.signal), { name: "AbortError" });
    },
  );
});
