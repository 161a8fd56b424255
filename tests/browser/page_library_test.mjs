// The page library (extension/page/cardbridge-page.js) in Node, against a double of the
// extension's content script on a fake window: how it tells apart no extension, no host
// and versions that do not fit, its errors, timeouts, prompts and events. The browser
// tests (webapp_e2e.mjs) run it in real pages against the real extension and bridge.
//
//   node --test tests/browser/page_library_test.mjs

import assert from "node:assert/strict";
import path from "node:path";
import test from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

const library = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../extension/page/cardbridge-page.js");

// The window the library runs in: postMessage delivers asynchronously to every listener,
// with this window as the source.
const ORIGIN = "https://shop.example";
const fakeWindow = new EventTarget();
fakeWindow.location = { origin: ORIGIN };
fakeWindow.postMessage = (data, targetOrigin) => {
  assert.equal(targetOrigin, ORIGIN, "messages stay within the page's origin");
  const copy = structuredClone(data);
  setTimeout(() => fakeWindow.dispatchEvent(Object.assign(new Event("message"), { data: copy, source: fakeWindow, origin: ORIGIN })), 0);
};
globalThis.window = fakeWindow;

const { openCardBridge, CardBridgeError, versionProblem, compareVersions } = await import(pathToFileURL(library));

const GOOD_BRIDGE = { verNat: "1.0.0", contractNat: "v1", minimumExtensionForBridge: "1.0.0" };

// A content script double: answers probes when present, and each request with
// answer(request) -> the reply's members ({ok, value} or {ok: false, error}) or null (silence).
function contentScript({ present = true, answer = () => ({ ok: true, value: {} }) } = {}) {
  const requests = [];
  const listener = (event) => {
    const data = event.data;
    if (data.cardbridge === "probe" && present) fakeWindow.postMessage({ cardbridge: "present" }, ORIGIN);
    if (data.cardbridge !== "request") return;
    requests.push(data);
    const reply = answer(data);
    if (reply) fakeWindow.postMessage({ cardbridge: "reply", id: data.id, ...reply }, ORIGIN);
  };
  fakeWindow.addEventListener("message", listener);
  return { requests, remove: () => fakeWindow.removeEventListener("message", listener) };
}

const hello = (overrides = {}) => ({ ok: true, value: { extension: "1.0.0", protocol: 1, bridge: GOOD_BRIDGE, ...overrides } });

async function opened(answer) {
  const script = contentScript({ answer: (r) => (r.op === "hello" ? hello() : answer(r)) });
  const bridge = await openCardBridge({ timeouts: { probe: 200, request: 300 } });
  return { bridge, script };
}

test("what openCardBridge reports tells the user which step to take", async () => {
  const cases = [
    { name: "no extension", script: { present: false }, code: "no_extension" },
    { name: "no host", script: { answer: () => ({ ok: false, error: { code: "no_host", message: "not found" } }) }, code: "no_host" },
    { name: "origin refused", script: { answer: () => ({ ok: false, error: { code: "origin_not_allowed", message: "no" } }) }, code: "origin_not_allowed" },
    { name: "page protocol", script: { answer: () => hello({ protocol: 2 }) }, code: "version_mismatch", part: "extension" },
    { name: "old extension", script: { answer: () => hello({ extension: "0.9.0" }) }, code: "version_mismatch", part: "extension" },
    { name: "bridge contract", script: { answer: () => hello({ bridge: { ...GOOD_BRIDGE, contractNat: "v2" } }) }, code: "version_mismatch", part: "bridge" },
    { name: "bridge wants a newer extension",
      script: { answer: () => hello({ bridge: { ...GOOD_BRIDGE, minimumExtensionForBridge: "1.0.10" } }) }, code: "version_mismatch", part: "extension" },
    { name: "hello unanswered", script: { answer: () => null }, code: "timeout" },
  ];
  for (const c of cases) {
    const script = contentScript(c.script);
    try {
      await assert.rejects(openCardBridge({ timeouts: { probe: 100, hello: 200 } }), (error) => {
        assert.ok(error instanceof CardBridgeError, c.name);
        assert.equal(error.code, c.code, c.name);
        if (c.part) assert.equal(error.detail.part, c.part, c.name);
        return true;
      });
    } finally {
      script.remove();
    }
  }
});

test("versions that fit open the bridge", async () => {
  const { bridge, script } = await opened(() => ({ ok: true, value: {} }));
  assert.deepEqual(bridge.versions, { library: "1.0.0", extension: "1.0.0", bridge: "1.0.0", contract: "v1" });
  assert.equal(versionProblem({ extension: "1.2.0", protocol: 1, bridge: { ...GOOD_BRIDGE, minimumExtensionForBridge: "1.1.9" } }), null);
  assert.equal(compareVersions("1.0.10", "1.0.9"), 1);
  assert.equal(compareVersions("1.0", "1.0.0"), 0);
  bridge.close();
  script.remove();
});

test("calls resolve with the extension's values and reject with the bridge's code and detail", async () => {
  const session = { d: "3B00", sessionNonce: "n".repeat(43), nextSessionCounter: 1 };
  const { bridge, script } = await opened((r) => {
    switch (r.op) {
      case "listReaders":
        return { ok: true, value: [{ n: "Reader A", a: "3B00", readerId: "A".repeat(22) }, { n: "Reader B", a: "", readerId: "B".repeat(22) }] };
      case "connect":
        return { ok: true, value: session };
      case "transceive":
        return r.args.request.a === "bad"
          ? { ok: false, error: { code: "replay", message: "used", detail: { field: "sessionCounter", reason: "counter_consumed" } } }
          : { ok: true, value: "{\"cmdIdx\":1,\"cmdRes\":{\"r\":[\"0A\"]}}" };
      case "disconnect":
        return null; // never answered
      default:
        return { ok: true, value: {} };
    }
  });
  const readers = await bridge.listReaders();
  assert.deepEqual(readers[1], { name: "Reader B", atr: "", readerId: "B".repeat(22), index: 1 });
  const connected = await bridge.connect(0);
  assert.deepEqual(connected, { readerId: "A".repeat(22), atr: "3B00", sessionNonce: session.sessionNonce, nextSessionCounter: 1 });
  assert.deepEqual(script.requests.at(-1).args, { readerId: "A".repeat(22) });
  assert.deepEqual(await bridge.transceive({ c: 4, readerId: "A".repeat(22), a: "ok", signature: {} }), { cmdIdx: 1, cmdRes: { r: ["0A"] } });
  await assert.rejects(bridge.transceive({ c: 4, readerId: "A".repeat(22), a: "bad", signature: {} }), (error) =>
    error.code === "replay" && error.detail.reason === "counter_consumed");
  await assert.rejects(bridge.disconnect(), (error) => error.code === "timeout" && error.detail.op === "disconnect");
  await assert.rejects(bridge.connect(5), (error) => error.code === "reader_not_found");
  bridge.close();
  script.remove();
});

test("a prompt reaches the page's callback before the extension is told to go on; events after subscribing", async () => {
  const order = [];
  const script = contentScript({ answer: (r) => {
    if (r.op === "hello") return hello();
    if (r.op === "promptShown") order.push(`promptShown ${r.args.request}`);
    return { ok: true, value: {} };
  } });
  const bridge = await openCardBridge({
    timeouts: { probe: 200 },
    onPrompt: async (prompt) => {
      order.push(`shown ${prompt.key}`);
      await new Promise((r) => setTimeout(r, 20));
    },
  });
  fakeWindow.postMessage({ cardbridge: "prompt", request: 7, prompt: { key: "RequireFingerPrint", type: "message" } }, ORIGIN);
  const removed = [];
  await bridge.on("cardremoved", (event) => removed.push(event));
  assert.equal(script.requests.filter((r) => r.op === "subscribe").length, 1);
  await bridge.on("cardinserted", () => {});
  assert.equal(script.requests.filter((r) => r.op === "subscribe").length, 1, "one subscription for every event");
  fakeWindow.postMessage({ cardbridge: "event", event: { e: 2, r: 0 } }, ORIGIN);
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(order, ["shown RequireFingerPrint", "promptShown 7"]);
  assert.deepEqual(removed, [{ readerIndex: 0, readerId: undefined, atr: undefined, names: undefined }]);
  // The extension ends the page's port: every waiting call fails, later ones at once.
  const waiting = bridge.request("listReaders", {}, 1000);
  script.remove();
  fakeWindow.postMessage({ cardbridge: "closed", reason: "origin_not_allowed" }, ORIGIN);
  await assert.rejects(waiting, (error) => error.code === "closed");
  await assert.rejects(bridge.listReaders(), (error) => error.code === "closed");
});
