// The extension's page routes (extension/page-routes.js) in Node, with doubles for the
// browser's ports and storage and for the bridge client: what a page may send, which
// caller id its work carries, what it gets back and what happens when it goes away.
// The browser tests (webapp_e2e.mjs) run the same code in real browsers.
//
//   node --test tests/browser/page_routes_test.mjs

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const extension = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../extension");
const ORIGIN_A = "https://a.example";
const ORIGIN_B = "http://localhost:8080";
const READER = "AAAAAAAAAAAAAAAAAAAAAA";

class Listeners {
  constructor() {
    this.list = [];
  }
  addListener(f) {
    this.list.push(f);
  }
  fire(...a) {
    for (const f of this.list) f(...a);
  }
}

// A port as the background sees it: messages from the page, posts to the page.
class FakePort {
  constructor(sender, name = "cardbridge-page") {
    this.name = name;
    this.sender = sender;
    this.onMessage = new Listeners();
    this.onDisconnect = new Listeners();
    this.posted = [];
    this.disconnected = false;
  }
  postMessage(message) {
    this.posted.push(structuredClone(message));
  }
  disconnect() {
    this.disconnected = true;
  }
  // Sends a request from the page and waits for its reply.
  request(id, op, args) {
    this.onMessage.fire({ id, op, ...(args === undefined ? {} : { args }) });
    return this.reply(id);
  }
  async reply(id) {
    for (let n = 0; n < 200; n++) {
      const reply = this.posted.find((m) => m.id === id);
      if (reply) return reply;
      await new Promise((r) => setImmediate(r));
    }
    throw new Error(`no reply to request ${id}`);
  }
}

// The background's world: the extension API and a bridge client double that answers
// every request at once and records it.
function loadRoutes({ local = [], managed = [], closeWhenIdle = false } = {}) {
  const storage = { local: { allowedOrigins: local }, managed: { allowedOrigins: managed } };
  const api = {
    runtime: { id: "ext", onConnect: new Listeners(), onConnectExternal: new Listeners(), getManifest: () => ({ version: "1.0.0" }) },
    storage: {
      local: { get: async () => ({ ...storage.local }) },
      managed: { get: async () => ({ ...storage.managed }) },
      onChanged: new Listeners(),
    },
  };
  const context = vm.createContext({ chrome: api, console, URL, setTimeout });
  for (const file of ["bridge-client.js", "page-routes.js"]) {
    vm.runInContext(fs.readFileSync(path.join(extension, file), "utf8"), context, { filename: file });
  }
  const sent = [];
  const client = {
    isOpen: true,
    replies: {}, // command number -> payload or Error
    sendRequest(request) {
      sent.push(request);
      const reply = this.replies[request.c] ?? {};
      return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(structuredClone(reply));
    },
  };
  client.replies[1] = { d: [{ n: "Reader", a: "3B00", readerId: READER }] };
  client.replies[2] = { d: "3B00", sessionNonce: "n".repeat(43), nextSessionCounter: 1 };
  client.replies[4] = { d: "{\"cmdIdx\":0,\"cmdRes\":{}}" };
  client.replies[10] = { verNat: "1.0.0", contractNat: "v1", minimumExtensionForBridge: "1.0.0" };
  client.close = () => {
    sent.push("close");
    client.isOpen = false;
  };
  const routes = new context.PageRoutes(client, { closeWhenIdle });
  context.listenForPages(routes);
  // A page's port through the content script (a tab's top frame).
  const connect = (origin, extra = {}) => {
    const port = new FakePort({ id: "ext", tab: { id: 1 }, frameId: 0, url: `${origin}/page`, origin, ...extra });
    api.runtime.onConnect.fire(port);
    return port;
  };
  const changeStorage = async (change) => {
    Object.assign(storage.local, change);
    api.storage.onChanged.fire();
    await new Promise((r) => setTimeout(r, 5));
  };
  return { routes, client, sent, connect, api, changeStorage, context };
}

const signed = (readerId = READER) => ({ c: 4, readerId, a: "00".repeat(12), signature: { value: "x" } });
const callerOf = (request) => Number(request.i.split(".")[0]);

test("no origin is allowed by default, and a refused page's requests never reach the bridge", async () => {
  const { connect, sent } = loadRoutes();
  const page = connect(ORIGIN_A);
  for (const [id, op, args] of [[1, "hello"], [2, "listReaders"], [3, "connect", { readerId: READER }], [4, "subscribe"]]) {
    const reply = await page.request(id, op, args);
    assert.equal(reply.ok, false);
    assert.equal(reply.error.code, "origin_not_allowed");
    assert.equal(reply.error.detail.origin, ORIGIN_A);
  }
  assert.equal(sent.length, 0);
});

test("the allowed origins come from the options (local) and the policy (managed) storage", async () => {
  for (const storage of [{ local: [ORIGIN_A] }, { managed: [ORIGIN_A] }, { local: [ORIGIN_B], managed: [ORIGIN_A] }]) {
    const { connect, sent } = loadRoutes(storage);
    const reply = await connect(ORIGIN_A).request(1, "listReaders");
    assert.equal(reply.ok, true, JSON.stringify(storage));
    assert.equal(sent.length, 1);
  }
  // Patterns, paths and other schemes are not origins.
  for (const entry of ["https://*.example", "https://a.example/path", "a.example", "file:///x", "https://a.example:443"]) {
    const { connect } = loadRoutes({ local: [entry] });
    const reply = await connect(ORIGIN_A).request(1, "listReaders");
    assert.equal(reply.error?.code, "origin_not_allowed", entry);
  }
});

test("malformed page messages are refused before anything reaches the bridge", async () => {
  const { connect, sent } = loadRoutes({ local: [ORIGIN_A] });
  const page = connect(ORIGIN_A);
  const cases = [
    { op: "connect", args: { readerId: "short" } },
    { op: "connect", args: { readerId: READER, extra: 1 } },
    { op: "connect", args: { r: 0 } },
    { op: "listReaders", args: { c: 1 } },
    { op: "transceive", args: { request: { ...signed(), c: 2 } } },
    { op: "transceive", args: { request: { ...signed(), apdu: "00A4" } } },
    { op: "transceive", args: { request: { c: 4, r: 0, a: "x", signature: {} } } },
    { op: "transceive", args: { request: { ...signed(), signature: "x" } } },
    { op: "promptShown", args: { request: "1" } },
    { op: "format" },
    { op: "listReaders", args: [] },
  ];
  let id = 1;
  for (const c of cases) {
    const reply = await page.request(id++, c.op, c.args);
    assert.equal(reply.error?.code, "invalid_request", JSON.stringify(c));
  }
  // A message past the size limit, and one without a usable id.
  page.onMessage.fire({ id: 99, op: "transceive", args: { request: { ...signed(), a: "A".repeat(1050000) } } });
  page.onMessage.fire({ id: "x", op: "listReaders" });
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(page.posted.find((m) => m.id === 99)?.error.code, "too_large");
  assert.ok(page.posted.some((m) => m.id === undefined && m.error?.code === "invalid_request" && m.error.detail?.field === "id"));
  assert.equal(sent.length, 0);
});

test("each page has its own caller id; a page may use only the connections it opened", async () => {
  const { connect, sent } = loadRoutes({ local: [ORIGIN_A, ORIGIN_B] });
  const a = connect(ORIGIN_A);
  const b = connect(ORIGIN_B);
  const a2 = connect(ORIGIN_A); // a second page of the same origin is a caller of its own
  assert.equal((await a.request(1, "connect", { readerId: READER })).ok, true);
  await b.request(1, "listReaders");
  await a2.request(1, "listReaders");
  const callers = sent.map(callerOf);
  assert.equal(new Set(callers).size, 3);
  assert.ok(callers.every((c) => c >= 2), "caller 1 is the extension's own");

  const before = sent.length;
  for (const page of [b, a2]) {
    assert.equal((await page.request(2, "transceive", { request: signed() })).error.code, "not_connected");
    assert.equal((await page.request(3, "disconnect", { readerId: READER })).error.code, "not_connected");
  }
  assert.equal(sent.length, before);
  // The owner's command goes out under its caller id, with the extension's correlation id.
  const reply = await a.request(2, "transceive", { request: { ...signed(), i: "1.mine" } });
  assert.equal(reply.ok, true);
  assert.equal(callerOf(sent.at(-1)), callers[0]);
  assert.notEqual(sent.at(-1).i, "1.mine");
});

test("a page that goes away has its connections closed under its own caller id", async () => {
  const { connect, sent } = loadRoutes({ local: [ORIGIN_A] });
  const page = connect(ORIGIN_A);
  await page.request(1, "connect", { readerId: READER });
  const caller = callerOf(sent[0]);
  page.onDisconnect.fire(page);
  await new Promise((r) => setImmediate(r));
  const closing = sent.at(-1);
  assert.equal(closing.c, 3);
  assert.equal(closing.readerId, READER);
  assert.equal(callerOf(closing), caller);
});

test("the bridge's port closes after the last page's connections, when the routes own it", async () => {
  for (const closeWhenIdle of [true, false]) {
    const { connect, sent } = loadRoutes({ local: [ORIGIN_A], closeWhenIdle });
    const a = connect(ORIGIN_A);
    const b = connect(ORIGIN_A);
    await a.request(1, "connect", { readerId: READER });
    await b.request(1, "listReaders");
    a.onDisconnect.fire(a);
    await new Promise((r) => setTimeout(r, 5));
    assert.equal(sent.at(-1).c, 3, "A's connection is closed; B still uses the bridge");
    b.onDisconnect.fire(b);
    await new Promise((r) => setTimeout(r, 5));
    assert.equal(sent.at(-1) === "close", closeWhenIdle);
  }
});

test("an origin taken off the list loses its connections and its port", async () => {
  const { connect, sent, changeStorage } = loadRoutes({ local: [ORIGIN_A, ORIGIN_B] });
  const a = connect(ORIGIN_A);
  const b = connect(ORIGIN_B);
  await a.request(1, "connect", { readerId: READER });
  await b.request(1, "listReaders");
  await changeStorage({ allowedOrigins: [ORIGIN_B] });
  assert.equal(a.disconnected, true);
  assert.ok(a.posted.some((m) => m.kind === "closed" && m.reason === "origin_not_allowed"));
  assert.equal(sent.at(-1).c, 3);
  assert.equal(b.disconnected, false);
});

test("events reach only pages that subscribed; prompts only the page whose request waits", async () => {
  const { connect, routes, client } = loadRoutes({ local: [ORIGIN_A, ORIGIN_B] });
  const a = connect(ORIGIN_A);
  const b = connect(ORIGIN_B);
  assert.equal((await a.request(1, "subscribe")).ok, true);
  await b.request(1, "listReaders");
  routes.event({ e: 2, r: 0 });
  assert.deepEqual(a.posted.filter((m) => m.kind === "event").map((m) => m.event), [{ e: 2, r: 0 }]);
  assert.equal(b.posted.filter((m) => m.kind === "event").length, 0);

  // A transceive of page A waits at a prompt: only A hears of it, only A can answer it.
  await a.request(2, "connect", { readerId: READER });
  client.sendRequest = (request) =>
    routes.prompt({ key: "RequireFingerPrint", type: "message" }, { i: request.i }).then(() => ({ d: "{}" }));
  a.onMessage.fire({ id: 3, op: "transceive", args: { request: signed() } });
  await new Promise((r) => setImmediate(r));
  const prompt = a.posted.find((m) => m.kind === "prompt");
  assert.deepEqual(prompt, { kind: "prompt", request: 3, prompt: { key: "RequireFingerPrint", type: "message" } });
  assert.equal(b.posted.filter((m) => m.kind === "prompt").length, 0);
  assert.equal((await b.request(2, "promptShown", { request: 3 })).error.code, "invalid_request");
  assert.equal((await a.request(4, "promptShown", { request: 3 })).ok, true);
  assert.deepEqual(await a.reply(3), { id: 3, ok: true, value: "{}" });
});

test("hello: the versions, or whether the bridge is missing or failed to start", async () => {
  const { connect, client } = loadRoutes({ local: [ORIGIN_A] });
  const hello = await connect(ORIGIN_A).request(1, "hello");
  assert.deepEqual(hello.value, { extension: "1.0.0", protocol: 1, bridge: client.replies[10] });
  for (const [reason, code] of [
    ["Specified native messaging host not found.", "no_host"], // Chromium, no manifest
    ["Access to the specified native messaging host is forbidden.", "no_host"], // Chromium, not for this extension
    ["No such native application org.cardbridge.bridge", "no_host"], // Firefox
    ["Native host has exited.", "host_failed"], // registered, but it ended at once
  ]) {
    client.replies[10] = Object.assign(new Error(reason), { code: "host_disconnected" });
    const missing = await connect(ORIGIN_A).request(1, "hello");
    assert.equal(missing.error.code, code, reason);
    assert.equal(missing.error.detail.reason, reason);
  }
});

test("only top-level http(s) pages of a tab get a page port", async () => {
  const { api, routes } = loadRoutes({ local: [ORIGIN_A] });
  const frame = new FakePort({ id: "ext", tab: { id: 1 }, frameId: 3, url: `${ORIGIN_A}/frame`, origin: ORIGIN_A });
  const extensionPage = new FakePort({ id: "ext", url: "chrome-extension://ext/options.html", origin: "chrome-extension://ext" });
  const otherName = new FakePort({ id: "ext", tab: { id: 1 }, frameId: 0, url: `${ORIGIN_A}/`, origin: ORIGIN_A }, "other");
  const external = new FakePort({ url: "file:///tmp/x.html", origin: "null" });
  for (const port of [frame, extensionPage, otherName]) api.runtime.onConnect.fire(port);
  api.runtime.onConnectExternal.fire(external);
  assert.equal(routes.pages.size, 0);
  assert.equal(frame.disconnected && external.disconnected, true);
  // Firefox's sender has the URL only: the origin comes from it.
  api.runtime.onConnect.fire(new FakePort({ id: "ext", tab: { id: 1 }, frameId: 0, url: `${ORIGIN_A}/x?y` }));
  assert.equal([...routes.pages.values()][0].origin, ORIGIN_A);
});
