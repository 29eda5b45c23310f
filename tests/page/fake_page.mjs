// A small stand-in for the launcher's document, window, storage, bridge and
// network, so the page's flows can run under node without a web view.
import { readFileSync } from "node:fs";

const INDEX_HTML = readFileSync(new URL("../../ui/index.html", import.meta.url), "utf8");

class FakeElement {
  constructor(tagName, attributes = {}) {
    this.tagName = tagName.toUpperCase();
    this.attributes = new Map(Object.entries(attributes));
    this.hidden = this.attributes.has("hidden");
    this.attributes.delete("hidden");
    this.className = this.attributes.get("class") ?? "";
    this.attributes.delete("class");
    this.id = this.attributes.get("id") ?? "";
    this.textContent = "";
    this.value = "";
    this.style = {};
    this.listeners = {};
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  getAttribute(name) {
    if (name === "href" && this.href !== undefined) return this.href;
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  addEventListener(type, handler) {
    (this.listeners[type] ??= []).push(handler);
  }

  click() {
    for (const handler of this.listeners.click ?? []) handler({ type: "click" });
  }
}

function elementsFromIndex() {
  const elements = new Map();
  const tag = /<([a-z0-9]+)\s([^>]*\bid="[^"]+"[^>]*)>([^<]*)/gi;
  for (const [, name, attrText, text] of INDEX_HTML.matchAll(tag)) {
    const attributes = {};
    for (const [, key, , value] of attrText.matchAll(/([a-z-]+)(="([^"]*)")?/gi)) attributes[key] = value ?? "";
    const element = new FakeElement(name, attributes);
    element.textContent = text;
    elements.set(element.id, element);
  }
  return elements;
}

function headLinks() {
  const links = [];
  for (const [, attrText] of INDEX_HTML.matchAll(/<link\s([^>]*)>/gi)) {
    const attributes = {};
    for (const [, key, , value] of attrText.matchAll(/([a-z-]+)(="([^"]*)")?/gi)) attributes[key] = value ?? "";
    const link = new FakeElement("link", attributes);
    link.rel = attributes.rel;
    link.href = attributes.href;
    links.push(link);
  }
  return links;
}

function abortError() {
  const error = new Error("The operation was aborted.");
  error.name = "AbortError";
  return error;
}

// routes: { "<origin><path>": answer } where an answer is
//   { status = 200, body (object or text), delayMs = 0 } or "hang" or "fail"
// or a function (request) returning one of those.
export function createPage({
  search = "",
  storage = {},
  routes = {},
  bridge = null,
  config = {
    __LF_DEFAULT_SERVER_URL__: "https://gateway.emberwick.example",
    __LF_FALLBACK_SERVER_URLS__: ["https://backup.emberwick.example"],
    __LF_BRAND_NAME__: "Emberwick",
    __LF_CLIENT_VERSION__: "1.1.3",
  },
} = {}) {
  const elements = elementsFromIndex();
  const head = { links: headLinks() };
  head.querySelectorAll = (selector) => {
    const rel = /rel="([^"]+)"/.exec(selector)?.[1];
    return head.links.filter((link) => link.rel === rel);
  };
  head.append = (node) => head.links.push(node);

  const store = new Map(Object.entries(storage));
  const requests = [];
  const navigations = [];
  const opened = [];
  const windowListeners = {};
  const documentListeners = {};

  const document = {
    title: "Emberwick",
    head,
    visibilityState: "visible",
    getElementById: (id) => elements.get(id) ?? null,
    createElement: (name) => {
      const node = new FakeElement(name);
      Object.defineProperty(node, "rel", { value: "", writable: true });
      return node;
    },
    addEventListener: (type, handler) => (documentListeners[type] ??= []).push(handler),
  };

  const window = {
    ...config,
    localStorage: {
      getItem: (key) => (store.has(key) ? store.get(key) : null),
      setItem: (key, value) => store.set(key, String(value)),
      removeItem: (key) => store.delete(key),
    },
    location: {
      search,
      replace: (url) => navigations.push(url),
    },
    stop: () => {},
    open: (url, target, features) => opened.push({ via: "window.open", url, target, features }),
    addEventListener: (type, handler) => (windowListeners[type] ??= []).push(handler),
  };
  if (bridge) window.__EMBERWICK__ = bridge;

  const fetch = (url, init = {}) => {
    const request = { url: String(url), method: init.method ?? "GET", init };
    requests.push(request);
    let answer = routes[request.url] ?? { status: 404, body: {} };
    if (typeof answer === "function") answer = answer(request);
    return new Promise((resolve, reject) => {
      const signal = init.signal;
      if (signal?.aborted) return reject(abortError());
      let timer = null;
      signal?.addEventListener("abort", () => {
        clearTimeout(timer);
        reject(abortError());
      });
      if (answer === "hang") return;
      const deliver = () => {
        if (answer === "fail") return reject(new TypeError("Load failed"));
        const body = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? {});
        resolve(new Response(body, { status: answer.status ?? 200 }));
      };
      timer = setTimeout(deliver, answer.delayMs ?? 0);
    });
  };

  return {
    elements,
    el: (id) => elements.get(id),
    document,
    window,
    fetch,
    store,
    requests,
    navigations,
    opened,
    head,
    fire: (type) => {
      for (const handler of windowListeners[type] ?? []) handler({ type });
      for (const handler of documentListeners[type] ?? []) handler({ type });
    },
    visiblePanes() {
      const panes = ["autoConnectPane", "readyPane", "ticketPane", "offlinePane", "forceUpdatePane", "autoUpdatePane"];
      return panes.filter((id) => !elements.get(id).hidden);
    },
  };
}

let instance = 0;

// Installs the fakes as globals and runs the launcher script's start-up in a
// fresh module instance.
export async function bootPage(options) {
  const page = createPage(options);
  globalThis.window = page.window;
  globalThis.document = page.document;
  globalThis.fetch = page.fetch;
  instance += 1;
  page.module = await import(`../../ui/main.js?page=${instance}`);
  return page;
}

export function waitFor(predicate, timeoutMs = 3000) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (predicate()) return resolve();
      if (Date.now() - started > timeoutMs) return reject(new Error("condition not reached"));
      setTimeout(poll, 5);
    };
    poll();
  });
}
