// The example web application in a real headless browser: pages of the application's
// server (examples/webapp) use the card through the example extension and the real
// bridge, a private pcscd with the virtual card and a private Secret Service
// (scripts/webapp-stack.mjs). The server listens on three loopback addresses, so there
// are three origins: A and B are allowed in the extension, C is not.
//
//   1. the whole read on a page of A: readers listed, connect, the identity command
//      signed for any card, the record command bound to the card's identity with its
//      fingerprint prompt, the fields shown (screenshots before, at the prompt, after);
//   2. a page of C is refused in plain words and the bridge never sees its requests;
//   3. pages of A and B cannot use each other's connection; events reach only the page
//      that asked for them;
//   4. closing a page closes its connection; after the last page the bridge ends;
//   5. a card taken out at the fingerprint prompt is reported on the page;
//   6. (Chromium) an origin taken off the allowed list loses its connection;
//   7. the bridge gone: open pages are told; a new page says that the host did not start,
//      or, without its manifest, that no host is installed;
//      (Chromium) a page where the extension does not run says it is missing;
//   figures: the read's page-to-result time beside the same read run from the
//   extension's background.
//
//   node webapp_e2e.mjs --browser chromium|firefox --bridge PATH --provision PATH
//                       [--source DIR] [--artifacts DIR]
//
// Screenshots go to --artifacts (the build folder's tests/browser/artifacts in CTest).
// Exit status 0 passed, 1 failed, 77 skipped (browser or services not installed).

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const args = { source: path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..") };
const argv = process.argv.slice(2);
for (let n = 0; n < argv.length; n += 2) args[argv[n].replace(/^--/, "")] = argv[n + 1];
if (!["chromium", "firefox"].includes(args.browser) || !args.bridge || !args.provision) {
  console.error("usage: webapp_e2e.mjs --browser chromium|firefox --bridge PATH --provision PATH [--source DIR] [--artifacts DIR]");
  process.exit(2);
}
const { CORS_JSON, check, corsBody, finishTest, processRunning, readText, requirePrerequisites, run, startStack, waitFor } =
  await import(path.join(args.source, "scripts/webapp-stack.mjs"));
const { allowOrigins } = await import(path.join(args.source, "scripts/browser-control.mjs"));

const binary = args.browser === "chromium"
  ? process.env.WE_CHROMIUM || "/usr/lib/chromium/chromium"
  : process.env.WE_FIREFOX || "/usr/bin/firefox-esr";
const artifacts = path.resolve(args.artifacts ?? path.join(process.cwd(), "artifacts"));
const READS = 10; // per route, for the figures
const CARD_FIELDS = {
  holder: "ADA LOVELACE", number: "5412750012345678", year: "2025",
  cardUuid: "5f0c2a61-8d3e-4b7a-9c12-3e4f5a6b7c8d", zemoId: "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9",
};

requirePrerequisites(args.browser, binary);

// ---- the background's read, for the figures ----------------------------------------------

// driver-config.js of this test's copy of the extension: waits for the test's order, then
// runs the read from the background with its own BridgeClient (caller 1), its server
// calls relayed by the test's collector (the background has no CORS exemption for the
// application's server in every browser), and posts the times.
function backgroundReadConfig(collector) {
  return `var CARDBRIDGE_DRIVER = "";
(function backgroundReads() {
  let ready = false;
  try { ready = typeof client === "object" && routes !== null; } catch {}
  if (!ready) { setTimeout(backgroundReads, 10); return; }
  const post = async (where, body) => (await fetch("${collector}" + where, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
  (async () => {
    const order = await post("/go", {});
    const times = [];
    let step = null;
    try {
      for (let n = 0; n < order.count; n++) {
        const started = performance.now();
        const session = await client.connect(order.readerId);
        step = await post("/start", { readerId: order.readerId, sessionNonce: session.sessionNonce, nextSessionCounter: session.nextSessionCounter });
        const flow = step.flow;
        while (!step.done) step = await post("/next", { flow, result: JSON.parse(await client.transceive(step.request)) });
        times.push(performance.now() - started);
        await client.disconnect(order.readerId);
      }
      await post("/result", { times, fields: step.fields });
    } catch (error) {
      await post("/result", { error: String(error.code ?? "") + " " + String(error.message) });
    }
  })();
})();
`;
}

// The collector: hands the background its order and relays its server calls.
class Collector {
  constructor() {
    this.order = null;
    this.orderWaiters = [];
    this.result = null;
  }
  listen() {
    this.server = http.createServer(async (req, res) => {
      const body = await corsBody(req, res);
      if (body === null) return;
      const headers = CORS_JSON;
      const reply = (value) => {
        res.writeHead(200, headers);
        res.end(JSON.stringify(value));
      };
      if (req.url === "/go") {
        if (this.order) reply(this.order);
        else this.orderWaiters.push(reply);
      } else if (req.url === "/result") {
        this.result = JSON.parse(body);
        reply({});
      } else if (req.url === "/start" || req.url === "/next") {
        const upstream = await fetch(`${this.appOrigin}/api/read${req.url}`, {
          method: "POST", headers: { "Content-Type": "application/json" }, body });
        reply(await upstream.json());
      } else {
        res.writeHead(404, headers);
        res.end("{}");
      }
    });
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this.server.address().port)));
  }
  start(order) {
    this.order = order;
    for (const waiter of this.orderWaiters.splice(0)) waiter(order);
  }
  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// ---- the test ------------------------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), `we-webapp-${args.browser}-`));
fs.mkdirSync(artifacts, { recursive: true });
let stack = null;
let collector = null;
const DEADLINE_MS = Number(process.env.WE_BROWSER_TEST_DEADLINE_MS || 180000);
setTimeout(async () => {
  console.error(`FAIL: the test did not end within ${DEADLINE_MS} ms`);
  await stack?.stop();
  process.exit(1);
}, DEADLINE_MS).unref();

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return Math.round(sorted[Math.floor(sorted.length / 2)] * 10) / 10;
};
// The bridge's log lines of requests it received (correlation ids only).
const requestsSeen = () => readText(stack.hostLog).split("\n").filter((l) => l.startsWith("event=frame_received"));
const callersSeen = () => new Set(requestsSeen().map((l) => /correlationId=(\d+)\./.exec(l)?.[1]).filter(Boolean));

async function screenshot(page, name) {
  const file = path.join(artifacts, `webapp-${args.browser}-${name}.png`);
  await page.screenshot(file);
  check(fs.statSync(file).size > 1000, `screenshot ${file} is empty`);
  return file;
}

async function status(page) {
  return page.evaluate("window.webapp.status()");
}

async function waitState(page, states, what, timeoutMs = 15000) {
  return waitFor(what, async () => {
    const s = await status(page);
    return states.includes(s.state) ? s : null;
  }, timeoutMs);
}

// Raw page requests through the page's route (as a page without the library would send
// them); resolves with the replies by id.
function rawRequests(page, requests) {
  return page.evaluate(`new Promise((resolve) => {
    const requests = ${JSON.stringify(requests)};
    const replies = {};
    const listener = (event) => {
      if (event.source !== window || event.data?.cardbridge !== "reply") return;
      replies[event.data.id] = event.data;
      if (Object.keys(replies).length === requests.length) {
        window.removeEventListener("message", listener);
        resolve(replies);
      }
    };
    window.addEventListener("message", listener);
    for (const r of requests) window.postMessage({ cardbridge: "request", ...r }, location.origin);
    setTimeout(() => resolve(replies), 5000);
  })`);
}

let status_ = 0;
try {
  collector = new Collector();
  const collectorPort = await collector.listen();
  // The server's port is chosen when it starts, so the allowed origins (A and B) are
  // given as a function of its origins.
  stack = await startStack({
    source: args.source, bridge: args.bridge, provision: args.provision, kind: args.browser, binary, work,
    addresses: ["127.0.0.1", "127.0.0.2", "127.0.0.3"], allowed: (origins) => origins.slice(0, 2),
    driverConfig: backgroundReadConfig(`http://127.0.0.1:${collectorPort}`),
  });
  collector.appOrigin = stack.origins[0];
  const [originA, originB, originC] = stack.origins;
  const figures = { browser: args.browser };
  try {
    // 1. The whole read on a page of A.
    const pageA = await stack.browser.open(`${originA}/`);
    await pageA.evaluate("window.webapp.ready");
    await waitState(pageA, ["ready"], "page A to list the readers");
    const readers = await pageA.evaluate("window.webapp.readers()");
    check(readers.length === 2 && readers[0].name === "Virtual PCD 00 00" && readers[0].atr === "3B800181" && readers[1].atr === "",
      `readers on page A: ${JSON.stringify(readers)}`);
    await screenshot(pageA, "1-before");
    await pageA.evaluate("window.webapp.holdPrompt(true)");
    await pageA.evaluate("document.getElementById('read').click()");
    await waitState(pageA, ["prompt"], "the fingerprint prompt on page A");
    check(await pageA.evaluate("!document.getElementById('prompt').hidden && document.getElementById('prompt').textContent"),
      "the prompt is shown");
    await screenshot(pageA, "2-prompt");
    await pageA.evaluate("(window.webapp.releasePrompt(), window.webapp.holdPrompt(false))");
    const done = await waitState(pageA, ["done", "error"], "the read on page A");
    check(done.state === "done", `page A: ${done.text}`);
    const shown = await pageA.evaluate(
      "Object.fromEntries([...document.querySelectorAll('#fields tr')].map((r) => [r.cells[0].textContent, r.cells[1].textContent]))");
    check(JSON.stringify(shown) === JSON.stringify({
      Holder: CARD_FIELDS.holder, "Card number": CARD_FIELDS.number, Year: CARD_FIELDS.year,
      "Card identity": CARD_FIELDS.cardUuid, "Issuer identity": CARD_FIELDS.zemoId,
    }), `fields shown: ${JSON.stringify(shown)}`);
    await screenshot(pageA, "3-after");
    const apdus = (await run(stack.pcscStack, ["log", stack.pcscDir])).stdout.split("\n").filter(Boolean);
    check(JSON.stringify(apdus) === JSON.stringify(["00A4040006F00102030405", "80CA000110", "80CA000210", "80CA000020",
      "00B2010C00", "00C0000006"]), `APDUs the card received: ${apdus}`);
    const log = readText(stack.hostLog);
    check(log.includes("event=transaction_waiting_ack") && log.indexOf("event=transaction_resumed") > log.indexOf("event=transaction_waiting_ack"),
      "the bridge waited for the page's acknowledgement of the prompt");
    const callerA = [...callersSeen()];
    check(callerA.length === 1 && Number(callerA[0]) >= 2, `callers the bridge saw for page A: ${callerA}`);

    // Figures: page-to-result time of the read (connect to parsed fields).
    const pageTimes = [];
    for (let n = 0; n < READS; n++) {
      const result = await pageA.evaluate("window.webapp.read()");
      check(JSON.stringify(result.fields) === JSON.stringify(CARD_FIELDS), `read ${n}: ${JSON.stringify(result.fields)}`);
      pageTimes.push(result.ms);
    }

    // 2. A page of C, an origin not allowed: a plain refusal; the bridge sees nothing of it.
    const seenBeforeC = requestsSeen().length;
    const pageC = await stack.browser.open(`${originC}/`);
    const refusedC = await pageC.evaluate("window.webapp.ready.then(() => 'opened', (e) => e.code)");
    check(refusedC === "origin_not_allowed", `page C: ${refusedC}`);
    const textC = (await status(pageC)).text;
    check(textC.includes("is not allowed to use your card readers") && textC.includes(originC), `page C says: ${textC}`);
    await screenshot(pageC, "4-origin-not-allowed");
    let readerId = readers[0].readerId;
    const rawC = await rawRequests(pageC, [
      { id: 1, op: "listReaders" }, { id: 2, op: "connect", args: { readerId } }, { id: 3, op: "hello" },
      { id: 4, op: "subscribe" },
    ]);
    check([1, 2, 3, 4].every((id) => rawC[id]?.ok === false && rawC[id].error.code === "origin_not_allowed"),
      `raw requests of page C: ${JSON.stringify(rawC)}`);
    // Malformed requests are refused before the origin is even looked at.
    const badC = await rawRequests(pageC, [
      { id: 5, op: "connect", args: { readerId: "not a reader" } }, { id: 6, op: "rm", args: {} },
      { id: 7, op: "transceive", args: { request: { c: 2, r: 0 } } },
    ]);
    check([5, 6, 7].every((id) => badC[id]?.error?.code === "invalid_request"), `malformed requests: ${JSON.stringify(badC)}`);
    check(requestsSeen().length === seenBeforeC, `the bridge received ${requestsSeen().length - seenBeforeC} requests from page C`);
    await pageC.close();

    // 3. Pages of A and B: neither uses the other's connection; events only where asked.
    const pageB = await stack.browser.open(`${originB}/?route=window&follow=no`);
    await pageB.evaluate("window.webapp.ready");
    await waitState(pageB, ["ready"], "page B to list the readers");
    await pageB.evaluate(`(window.eventsSeen = [], window.addEventListener("message", (e) => {
      if (e.data?.cardbridge === "event") window.eventsSeen.push(e.data.event);
    }), true)`);
    const sessionA = await pageA.evaluate(`window.webapp.bridge.connect(${JSON.stringify(readerId)})`);
    // The server signs A's next command for A's session; page B gets hold of it.
    const signedForA = await (await fetch(`${originA}/api/read/start`, {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ readerId, sessionNonce: sessionA.sessionNonce, nextSessionCounter: sessionA.nextSessionCounter }),
    })).json();
    const seenBeforeB = requestsSeen().length;
    const tryB = (call) => pageB.evaluate(`${call}.then(() => "done", (e) => e.code)`);
    check(await tryB(`window.webapp.bridge.transceive(${JSON.stringify(signedForA.request)})`) === "not_connected",
      "page B cannot run a command on A's connection");
    check(await tryB(`window.webapp.bridge.disconnect(${JSON.stringify(readerId)})`) === "not_connected",
      "page B cannot close A's connection");
    check(requestsSeen().length === seenBeforeB, "the extension kept B's attempts on A's connection from the bridge");
    // Connecting to the reader A holds goes to the bridge, which refuses another caller.
    const connectB = await tryB(`window.webapp.bridge.connect(${JSON.stringify(readerId)})`);
    check(connectB !== "done", `page B connected to the reader A holds: ${connectB}`);
    figures.otherCallerConnect = connectB;
    // A's connection is untouched: the command signed for it still runs there.
    const resultA = await pageA.evaluate(`window.webapp.bridge.transceive(${JSON.stringify(signedForA.request)})`);
    check(resultA.cmdRes?.cardUuid?.[0] === CARD_FIELDS.cardUuid.replaceAll("-", "").toUpperCase() ||
      resultA.cmdRes?.cardUuid?.[0]?.toLowerCase() === CARD_FIELDS.cardUuid.replaceAll("-", ""),
      `A's command on A's connection: ${JSON.stringify(resultA)}`);
    // The card goes out and comes back: A (subscribed) follows, B (not subscribed) hears nothing.
    await run(stack.pcscStack, ["remove", stack.pcscDir]);
    await waitFor("page A to see the card removed", async () =>
      (await pageA.evaluate("window.webapp.readers()"))[0]?.atr === "", 10000);
    await run(stack.pcscStack, ["insert", stack.pcscDir]);
    await waitFor("page A to see the card inserted", async () =>
      (await pageA.evaluate("window.webapp.readers()"))[0]?.atr === "3B800181", 10000);
    check((await pageB.evaluate("window.eventsSeen.length")) === 0, "page B, not subscribed, received events");

    // 4. Closing a page closes its connection: B can connect once A is gone.
    await pageA.evaluate(`window.webapp.bridge.connect(${JSON.stringify(readerId)}).then(() => true)`);
    check(await tryB(`window.webapp.bridge.connect(${JSON.stringify(readerId)})`) !== "done", "B connected while A holds the reader");
    const disconnectsOfA = () =>
      requestsSeen().filter((l) => l.includes("command=3") && l.includes(`correlationId=${callerA[0]}.`)).length;
    const disconnectsBefore = disconnectsOfA();
    await pageA.close();
    await waitFor("the extension to close page A's connection", () => disconnectsOfA() > disconnectsBefore, 10000);
    check(await tryB(`window.webapp.bridge.connect(${JSON.stringify(readerId)})`) === "done", "B connects once page A is closed");
    await pageB.evaluate("window.webapp.bridge.disconnect()");
    await pageB.close();
    await waitFor("the bridge to end with the last page", () =>
      stack.hostPids().every((pid) => !processRunning(pid)) && readText(stack.hostLog).includes("event=shutdown_complete"), 15000);

    // 5. The card taken out while the page waits at the fingerprint prompt. (The last
    // page closed with step 4: this page starts a new bridge, with reader ids of its own.)
    const pageR = await stack.browser.open(`${originA}/`);
    await pageR.evaluate("window.webapp.ready");
    await waitState(pageR, ["ready"], "the new page to list the readers");
    readerId = (await pageR.evaluate("window.webapp.readers()"))[0].readerId;
    await pageR.evaluate("window.webapp.holdPrompt(true)");
    await pageR.evaluate("document.getElementById('read').click()");
    await waitState(pageR, ["prompt"], "the fingerprint prompt");
    await run(stack.pcscStack, ["remove", stack.pcscDir]);
    await pageR.evaluate("window.webapp.releasePrompt()");
    const removed = await waitState(pageR, ["error", "done"], "the page to report the removal");
    check(removed.state === "error" && removed.text === "The card was removed. Insert it and try again.", `page says: ${removed.text}`);
    await screenshot(pageR, "5-card-removed");
    await run(stack.pcscStack, ["insert", stack.pcscDir]);
    await waitFor("the page to see the card again", async () => !(await pageR.evaluate("document.getElementById('read').disabled")), 10000);

    // An origin taken off the allowed list (Chromium: through the options page; Firefox
    // reads the list from its managed storage, which the test does not change) loses its
    // connection at once and is told so.
    if (args.browser === "chromium") {
      const pageB2 = await stack.browser.open(`${originB}/`);
      await pageB2.evaluate("window.webapp.ready");
      await pageB2.evaluate(`window.webapp.bridge.connect(${JSON.stringify(readerId)}).then(() => true)`);
      check(await pageR.evaluate(`window.webapp.bridge.connect(${JSON.stringify(readerId)}).then(() => "done", (e) => e.code)`) !== "done",
        "a page of A connected to the reader B holds");
      await allowOrigins(stack.browser, [originA]);
      const told = await waitState(pageB2, ["error"], "page B to be told it is no longer allowed");
      check(told.text.includes("is not allowed to use your card readers"), `page B says: ${told.text}`);
      await waitFor("B's connection to end", async () =>
        (await pageR.evaluate(`window.webapp.bridge.connect(${JSON.stringify(readerId)}).then(() => "done", (e) => e.code)`)) === "done", 10000);
      await pageR.evaluate("window.webapp.bridge.disconnect()");
      await screenshot(pageB2, "6-origin-taken-off");
      await pageB2.close();
    }

    // Figures: the same read from the extension's background.
    collector.start({ count: READS, readerId });
    await waitFor("the background's reads", () => collector.result, 30000);
    check(!collector.result.error, `the background's read: ${collector.result.error}`);
    check(JSON.stringify(collector.result.fields) === JSON.stringify(CARD_FIELDS), `background fields: ${JSON.stringify(collector.result.fields)}`);
    figures.readMs = { page: median(pageTimes), background: median(collector.result.times), pageAll: pageTimes.map(Math.round),
      backgroundAll: collector.result.times.map(Math.round) };
    await pageR.close();

    // (Chromium) A page where the extension does not run (a new browser context, like an
    // incognito window): the page says the extension is missing.
    if (args.browser === "chromium") {
      const pageX = await stack.browser.open(`${originA}/`, { isolated: true });
      check(await pageX.evaluate("window.webapp.ready.then(() => 'opened', (e) => e.code)") === "no_extension", "no extension");
      const noExtension = (await status(pageX)).text;
      check(noExtension.startsWith("The cardbridge extension is not installed in this browser."), `page says: ${noExtension}`);
      await screenshot(pageX, "8-no-extension");
      await pageX.close();
    }

    // The bridge is gone (its process ends and its manifest is removed): open pages are
    // told the connection ended, a new page that no host is installed.
    const pageN = await stack.browser.open(`${originA}/`);
    await pageN.evaluate("window.webapp.ready");
    for (const pid of stack.hostPids()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    const ended = await waitState(pageN, ["error"], "the page to be told the bridge ended");
    check(ended.text === "The connection to the card bridge ended. Reload this page.", `page says: ${ended.text}`);
    // A host that ends at once (as when pcscd is missing): the page says it did not start.
    fs.writeFileSync(stack.hostWrapper, "#!/bin/sh\nexit 1\n", { mode: 0o755 });
    const pageF = await stack.browser.open(`${originA}/`);
    check(await pageF.evaluate("window.webapp.ready.then(() => 'opened', (e) => e.code)") === "host_failed", "the host failed");
    const failed = (await status(pageF)).text;
    check(failed.startsWith("The card bridge program on this computer did not start."), `page says: ${failed}`);
    await pageF.close();
    for (const manifest of stack.hostManifests) fs.rmSync(manifest);
    const pageH = await stack.browser.open(`${originA}/`);
    check(await pageH.evaluate("window.webapp.ready.then(() => 'opened', (e) => e.code)") === "no_host", "no host installed");
    const noHost = (await status(pageH)).text;
    check(noHost.includes("the card bridge program is not installed"), `page says: ${noHost}`);
    await screenshot(pageH, "7-no-host");
  } catch (error) {
    error.message += `\nhost log (tail):\n${readText(stack.hostLog).slice(-3000)}\nserver log (tail):\n${readText(stack.serverLog).slice(-1500)}`;
    throw error;
  }
  console.log(`RESULT ${JSON.stringify(figures)}`);
} catch (error) {
  console.error(`FAIL: ${error.stack ?? error}`);
  status_ = 1;
}
await stack?.stop();
await collector?.close();
await finishTest(work, status_);
