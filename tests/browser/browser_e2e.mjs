// Browser end to end: a real headless Chromium or Firefox ESR loads the example extension
// (extension/), whose background talks to the real bridge through connectNative; the
// bridge reaches a private pcscd with a scripted virtual card and a private Secret Service
// holding the key records. The extension is driven over HTTP on 127.0.0.1: it asks this
// driver for the next operation, runs it with its BridgeClient and posts the result back.
//
// Scenario: version, list_readers, connect + a signed transceive (a 61xx chain), a signed
// transceive that asks for a fingerprint (the extension answers the prompt), round trips
// on the open port, the card taken out (card-removed event), disconnect, the port closed
// and the host exiting by itself.
//
//   node browser_e2e.mjs --browser chromium|firefox --bridge PATH --provision PATH [--source DIR]
//                        [--echo PATH]
//
// With --echo (bench/frame_echo, a peer that answers every frame at once with a reply of
// the version reply's size, without JSON, log or threads), the test also registers it as
// a second host and times version round trips on ports of its own to a fresh bridge and
// to the echo, alternately, so that the figures show what the bridge adds to a round trip
// over what the browser and the pipes cost.
//
// Exit status 0 passed, 1 failed, 77 skipped (browser or services not installed).
// Plain Node (no npm packages). Every process started here is stopped by PID or process
// group before exit, and the test fails when one is left behind.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { CHROMIUM_EXTENSION_ID as CHROMIUM_ID, FIREFOX_EXTENSION_ID as FIREFOX_ID, HOST_NAME, prepareProfile }
  from "../../scripts/browser-control.mjs";
import { CORS_JSON, Failure, check, corsBody, envLines, finishTest, processRunning, readText, requirePrerequisites, run, waitFor }
  from "../../scripts/webapp-stack.mjs";

const READER0 = "Virtual PCD 00 00";
const CHAIN_DATA = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324252627";
const CARD_SCRIPT = {
  atr: "3B 80 01 81",
  answers: { "00B2": { response: `${CHAIN_DATA}9000`, chain: 16 }, "00B0": "0A0B9000" },
};
const WHOLE = { ResponseRules: [{ FN: "r", FP: "0" }] };
const ROUND_TRIPS = 100;
const ECHO_HOST_NAME = "org.cardbridge.frame_echo";
const PORT_ROUNDS = 6; // alternating bridge and echo blocks
const PORT_ROUND_TRIPS = 200; // per block

// Test-only operation added to the extension's driver through driver-config.js (which
// runs first; the operation table exists once background.js has run): version round
// trips on a port of its own to the named host, each waiting for the next message, timed
// in the extension. The first replies (host start-up) are not timed.
const PORT_ROUND_TRIPS_OPERATION = `
(function addPortRoundTrips() {
  // Before background.js has run, its table is missing (Firefox) or not yet initialised
  // (Chromium imports this file from background.js, where reading it throws).
  let ready = false;
  try { ready = typeof operations === "object"; } catch {}
  if (!ready) { setTimeout(addPortRoundTrips, 0); return; }
  operations.portRoundTrips = async (args) => {
    const api = globalThis.browser ?? globalThis.chrome;
    const port = api.runtime.connectNative(args.host);
    let waiting = null;
    port.onMessage.addListener((message) => { const w = waiting; waiting = null; if (w) w.resolve(message); });
    port.onDisconnect.addListener(() => { const w = waiting; waiting = null; if (w) w.reject(new Error("host_disconnected")); });
    const roundTrip = (message) => new Promise((resolve, reject) => { waiting = { resolve, reject }; port.postMessage(message); });
    try {
      for (let n = 0; n < 20; n++) await roundTrip({ c: 10, i: "9.w" + n });
      const times = [];
      for (let n = 0; n < args.count; n++) {
        const start = performance.now();
        await roundTrip({ c: 10, i: "9.r" + n });
        times.push(performance.now() - start);
      }
      return times;
    } finally {
      port.disconnect();
    }
  };
})();
`;

// ---- arguments and prerequisites ----------------------------------------------------------

function parseArgs(argv) {
  const args = { source: path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..") };
  for (let n = 0; n < argv.length; n += 2) args[argv[n].replace(/^--/, "")] = argv[n + 1];
  if (!["chromium", "firefox"].includes(args.browser) || !args.bridge || !args.provision) {
    console.error("usage: browser_e2e.mjs --browser chromium|firefox --bridge PATH --provision PATH [--source DIR] [--echo PATH]");
    process.exit(2);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const browserBinary =
  args.browser === "chromium"
    ? process.env.WE_CHROMIUM || "/usr/lib/chromium/chromium"
    : process.env.WE_FIREFOX || "/usr/bin/firefox-esr";
const scripts = path.join(args.source, "scripts");
const signer = path.join(args.source, "tools/cardbridge-sign/cardbridge-sign");

requirePrerequisites(args.browser, browserBinary);

// ---- small helpers ------------------------------------------------------------------------

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// ---- the test -----------------------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), `we-browser-${args.browser}-`));
const cleanups = []; // run in reverse order
let browser = null;

async function cleanup() {
  while (cleanups.length > 0) {
    const step = cleanups.pop();
    try {
      await step();
    } catch (error) {
      console.error(`cleanup: ${error.message}`);
    }
  }
}

for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, async () => {
    await cleanup();
    process.exit(1);
  });
}
// The browser runs in its own session, out of reach of CTest's timeout kill: give up
// before that (TIMEOUT 240 in CMakeLists.txt) and stop everything ourselves.
const DEADLINE_MS = Number(process.env.WE_BROWSER_TEST_DEADLINE_MS || 180000);
setTimeout(async () => {
  console.error(`FAIL: the test did not end within ${DEADLINE_MS} ms`);
  await cleanup();
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
}, DEADLINE_MS).unref();

// The driver: the extension polls /next for operations and posts results and events.
class Driver {
  constructor() {
    this.queue = [];
    this.waitingPoll = null;
    this.pending = new Map();
    this.nextId = 1;
    this.hello = null;
    this.events = [];
    this.bundle = null;
    this.signedRequests = 0;
  }

  listen() {
    this.server = http.createServer((req, res) => this.#handle(req, res));
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this.server.address().port)));
  }

  close() {
    if (this.waitingPoll) this.#answer(this.waitingPoll, { op: "quit" });
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  // Runs an operation in the extension; resolves with its value or throws its error.
  op(op, opArgs = {}, timeoutMs = 30000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Failure(`operation ${op} got no result in ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, (result) => {
        clearTimeout(timer);
        if (result.ok) resolve(result.value);
        else reject(Object.assign(new Failure(`${op}: ${result.error.code}: ${result.error.message}`), result.error));
      });
      this.#push({ id, op, args: opArgs });
    });
  }

  #push(command) {
    if (this.waitingPoll) {
      const poll = this.waitingPoll;
      this.waitingPoll = null;
      clearTimeout(poll.timer);
      this.#answer(poll, command);
    } else {
      this.queue.push(command);
    }
  }

  #answer(poll, body) {
    poll.res.writeHead(200, CORS_JSON);
    poll.res.end(JSON.stringify(body));
  }

  async #handle(req, res) {
    const body = await corsBody(req, res);
    if (body === null) return;
    const headers = CORS_JSON;
    let message = {};
    try {
      message = JSON.parse(body || "{}");
    } catch {}
    if (req.url === "/event") {
      this.events.push(message);
      res.writeHead(200, headers);
      res.end("{}");
    } else if (req.url === "/sign") {
      try {
        const request = await this.sign(message);
        res.writeHead(200, headers);
        res.end(JSON.stringify({ request }));
      } catch (error) {
        res.writeHead(500, headers);
        res.end(JSON.stringify({ error: String(error.message) }));
      }
    } else if (req.url === "/next") {
      if (message.hello) this.hello = { ...message, receivedAt: Date.now() };
      if (message.id !== undefined) this.pending.get(message.id)?.(message);
      if (this.queue.length > 0) {
        this.#answer({ res }, this.queue.shift());
      } else {
        // Long poll: hold the request until there is work, answer "idle" after a while
        // so that no request stays open long enough for the browser to give up on it.
        const poll = { res };
        poll.timer = setTimeout(() => {
          if (this.waitingPoll === poll) this.waitingPoll = null;
          this.#answer(poll, { op: "idle" });
        }, 5000);
        this.waitingPoll = poll;
      }
    } else {
      res.writeHead(404, headers);
      res.end("{}");
    }
  }

  // The web application server's part: signs the current bundle for the session of the
  // connect reply the extension passed on.
  async sign(session) {
    check(typeof session.sessionNonce === "string", `connect reply without sessionNonce: ${JSON.stringify(session)}`);
    fs.writeFileSync(path.join(work, "bundle.json"), JSON.stringify(this.bundle));
    fs.writeFileSync(
      path.join(work, "session.json"),
      JSON.stringify({ sessionNonce: session.sessionNonce, nextSessionCounter: session.nextSessionCounter, r: 0 }),
    );
    const signed = await run(signer, [
      "sign", "--bundle", path.join(work, "bundle.json"), "--envelope-key", path.join(work, "env.json"),
      "--signing-key", path.join(work, "sign.pem"), "--session", path.join(work, "session.json"), "--any-card",
      "--correlation-id", `1.t${++this.signedRequests}`,
    ]);
    return JSON.parse(signed.stdout);
  }
}

function bundleCommand(apdu, fingerprint) {
  return { Name: "c", Apdu: apdu, RequireFingerPrint: fingerprint ? 1 : 0, ResponseType: "hex", ResponseDesc: WHOLE };
}

async function main() {
  const figures = { browser: args.browser };
  const browserLog = path.join(work, "browser.log");
  const hostLog = path.join(work, "host.log");
  const home = path.join(work, "home");
  fs.mkdirSync(home);

  // A private Secret Service with the two key records.
  const secrets = envLines((await run(path.join(scripts, "secret-service.sh"), ["start", path.join(work, "keyring")])).stdout);
  cleanups.push(() => run(path.join(scripts, "secret-service.sh"), ["stop", secrets.WE_DBUS_PID, secrets.WE_KEYRING_PID], { allowFail: true }));
  const keyEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: secrets.DBUS_SESSION_BUS_ADDRESS };
  await run(signer, ["keygen-envelope", "--id", "env-browser", "--quiet", "--out", path.join(work, "env.json")]);
  await run(signer, ["keygen-signing", "--quiet", "--bits", "2048", "--private-out", path.join(work, "sign.pem"),
    "--record-out", path.join(work, "sign.json")]);
  for (const record of ["env.json", "sign.json"]) {
    await run(args.provision, ["put"], { env: keyEnv, input: fs.readFileSync(path.join(work, record)) });
  }

  // A private pcscd with the virtual card.
  const pcscDir = path.join(work, "pcsc");
  fs.mkdirSync(pcscDir);
  fs.writeFileSync(path.join(work, "card.json"), JSON.stringify(CARD_SCRIPT));
  cleanups.push(() => run(path.join(scripts, "pcsc-stack.sh"), ["stop", pcscDir], { allowFail: true }));
  const pcsc = envLines((await run(path.join(scripts, "pcsc-stack.sh"), ["start", pcscDir, path.join(work, "card.json")])).stdout);

  // The host the browser starts: a wrapper that records its pid and arguments and sends
  // the bridge's log to a file (Firefox shows host stderr only in its Browser Console),
  // then execs the bridge, so the bridge keeps the wrapper's pid and descriptors.
  const wrapper = path.join(work, "host", "cardbridge-host.sh");
  fs.mkdirSync(path.dirname(wrapper));
  const q = (s) => `'${s.replaceAll("'", "'\\''")}'`;
  fs.writeFileSync(
    wrapper,
    [
      "#!/bin/sh",
      `echo $$ >> ${q(path.join(work, "host.pids"))}`,
      `printf '%s\\n' "$@" > ${q(path.join(work, "host.args"))}`,
      `export PCSCLITE_CSOCK_NAME=${q(pcsc.PCSCLITE_CSOCK_NAME)}`,
      `export DBUS_SESSION_BUS_ADDRESS=${q(secrets.DBUS_SESSION_BUS_ADDRESS)}`,
      `exec ${q(path.resolve(args.bridge))} "$@" 2>> ${q(hostLog)}`,
      "",
    ].join("\n"),
    { mode: 0o755 },
  );
  const manifest = { name: HOST_NAME, description: "cardbridge (browser test)", path: wrapper, type: "stdio" };
  // The frame echo as a second host, when given (its own pid file: it is not the bridge).
  const withEcho = Boolean(args.echo) && fs.existsSync(args.echo);
  const echoWrapper = path.join(work, "host", "frame-echo-host.sh");
  fs.writeFileSync(
    echoWrapper,
    ["#!/bin/sh", `echo $$ >> ${q(path.join(work, "echo.pids"))}`, `exec ${q(path.resolve(args.echo ?? "/nonexistent"))} 2>/dev/null`, ""].join("\n"),
    { mode: 0o755 },
  );
  const echoManifest = { name: ECHO_HOST_NAME, description: "frame echo (browser test)", path: echoWrapper, type: "stdio" };

  // The extension, with this driver's address.
  const driver = new Driver();
  const port = await driver.listen();
  cleanups.push(() => driver.close());
  const extDir = path.join(work, "extension");
  await run(path.join(args.source, "extension/make-variant.sh"), [args.browser, extDir]);
  fs.writeFileSync(path.join(extDir, "driver-config.js"),
    `var CARDBRIDGE_DRIVER = "http://127.0.0.1:${port}";\n${withEcho ? PORT_ROUND_TRIPS_OPERATION : ""}`);

  const env = { ...process.env, HOME: home, TMPDIR: work };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) delete env[name];
  if (args.browser === "firefox") env.MOZ_HEADLESS = "1";
  const argv = [...prepareProfile({ kind: args.browser, work, extensionDir: extDir, home,
    hosts: { [HOST_NAME]: manifest, [ECHO_HOST_NAME]: echoManifest } }).args, "about:blank"];

  // The browser in its own session and process group, so one signal reaches every one of
  // its processes (and the host, in Firefox's group).
  const logFd = fs.openSync(browserLog, "a");
  const launchedAt = Date.now();
  browser = spawn(browserBinary, argv, { env, detached: true, stdio: ["ignore", logFd, logFd] });
  fs.closeSync(logFd);
  let browserExited = false;
  browser.on("exit", () => (browserExited = true));
  cleanups.push(async () => {
    if (browserExited) return;
    try {
      process.kill(-browser.pid, "SIGTERM");
    } catch {}
    try {
      await waitFor("the browser to exit", () => browserExited, 10000);
    } catch {
      try {
        process.kill(-browser.pid, "SIGKILL");
      } catch {}
      await waitFor("the browser to exit after SIGKILL", () => browserExited, 5000);
    }
    // Its helper processes in the same group.
    try {
      process.kill(-browser.pid, "SIGKILL");
    } catch {}
  });

  const hostPids = () => readText(path.join(work, "host.pids")).split("\n").filter(Boolean).map(Number);
  const failHint = () => `\nhost log:\n${readText(hostLog)}\nbrowser log (tail):\n${readText(browserLog).slice(-3000)}`;

  try {
    await waitFor("the extension to start", () => driver.hello, 60000);
    figures.launchToExtensionMs = driver.hello.receivedAt - launchedAt;

    // version: the port opens and the browser starts the host.
    const opened = await driver.op("open");
    check(JSON.stringify(opened.version) === JSON.stringify({ verNat: "1.0.0", contractNat: "v1", minimumExtensionForBridge: "1.0.0" }),
      `version reply: ${JSON.stringify(opened.version)}`);
    figures.launchToFirstReplyMs = opened.firstReplyAt - launchedAt;
    figures.connectNativeToFirstReplyMs = opened.firstReplyAt - opened.openedAt;
    check(hostPids().length === 1, `host started ${hostPids().length} times`);
    const bridgePid = hostPids()[0];
    const hostArgs = readText(path.join(work, "host.args")).split("\n").filter(Boolean);
    if (args.browser === "chromium") {
      check(hostArgs[0] === `chrome-extension://${CHROMIUM_ID}/`, `host arguments: ${hostArgs}`);
    } else {
      check(hostArgs[1] === FIREFOX_ID && hostArgs[0].endsWith(`${HOST_NAME}.json`), `host arguments: ${hostArgs}`);
      // Firefox's exit-watch pipe on descriptor 3 stays open in the host.
      let fd3 = "";
      try {
        fd3 = fs.readlinkSync(`/proc/${bridgePid}/fd/3`);
      } catch {}
      check(fd3.startsWith("pipe:"), `descriptor 3 of the host under Firefox: ${fd3 || "closed"}`);
    }

    // list_readers
    const readers = await driver.op("listReaders");
    check(Array.isArray(readers) && readers.length === 2, `list_readers: ${JSON.stringify(readers)}`);
    check(readers[0].n === READER0 && readers[0].a === "3B800181" && /^[A-Za-z0-9_-]{22}$/.test(readers[0].readerId),
      `first reader: ${JSON.stringify(readers[0])}`);
    check(readers[1].a === "", `second reader, empty: ${JSON.stringify(readers[1])}`);

    // connect + a signed transceive: 61xx chain, parsed by the response description.
    driver.bundle = [bundleCommand("00B2010C00", false)];
    const chained = await driver.op("signedCommand", { reader: 0 });
    check(chained === JSON.stringify({ cmdIdx: 0, cmdRes: { r: [CHAIN_DATA] } }), `chained transceive: ${JSON.stringify(chained)}`);
    const apdus = (await run(path.join(scripts, "pcsc-stack.sh"), ["log", pcscDir])).stdout.split("\n").filter(Boolean);
    check(JSON.stringify(apdus) === JSON.stringify(["00B2010C00", "00C0000018", "00C0000008"]),
      `APDUs the card received: ${apdus}`);

    // A command that asks for a fingerprint: the extension shows the prompt and answers.
    driver.bundle = [bundleCommand("00B0000000", true)];
    const eventsBefore = driver.events.length;
    const fingerprint = await driver.op("signedCommand", { reader: 0 });
    check(fingerprint === JSON.stringify({ cmdIdx: 0, cmdRes: { r: ["0A0B"] } }), `fingerprint transceive: ${JSON.stringify(fingerprint)}`);
    // The extension reports the prompt on its own request, which can arrive after the result.
    const prompts = () => driver.events.slice(eventsBefore).filter((e) => e.event.prompt);
    await waitFor("the fingerprint prompt report", () => prompts().length > 0, 10000);
    check(prompts().length === 1 && prompts()[0].event.prompt.key === "RequireFingerPrint",
      `prompts: ${JSON.stringify(prompts())}`);
    const log = readText(hostLog);
    check(log.indexOf("event=transaction_waiting_ack") >= 0 && log.indexOf("event=transaction_resumed") > log.indexOf("event=transaction_waiting_ack"),
      "the host waited for the acknowledgement, then resumed");

    // Round trips on the open port, timed in the extension.
    const times = (await driver.op("roundTrips", { count: ROUND_TRIPS }, 60000)).sort((a, b) => a - b);
    const ms = (v) => Math.round(v * 100) / 100;
    figures.roundTripMs = { median: ms(percentile(times, 50)), p90: ms(percentile(times, 90)), max: ms(times[times.length - 1]) };

    // The card is taken out: the card-removed event for reader 0.
    const removedFrom = driver.events.length;
    await run(path.join(scripts, "pcsc-stack.sh"), ["remove", pcscDir]);
    await waitFor("the card-removed event", () =>
      driver.events.slice(removedFrom).some((e) => e.event.e === 2 && e.event.r === 0), 15000);

    // disconnect: the connection ended with the card; closing it is still answered.
    const disconnected = await driver.op("disconnect", { reader: 0 });
    check(JSON.stringify(disconnected) === "{}", `disconnect: ${JSON.stringify(disconnected)}`);

    // The port closes: the host reads the end of its input and exits by itself (an
    // orderly "shutdown_complete", not the browser's kill a few seconds later).
    check(processRunning(bridgePid), "the host is running before the port closes");
    const closedAt = Date.now();
    await driver.op("close");
    await waitFor("the host to exit", () => !processRunning(bridgePid), 15000);
    figures.portCloseToHostExitMs = Date.now() - closedAt;
    check(readText(hostLog).includes("event=shutdown_complete severity=info"), "the host logged shutdown_complete");
    check(hostPids().length === 1, "the host was started once");

    // Round trips on ports of their own: a fresh bridge and the frame echo, in alternating
    // blocks so that a busy moment of the machine falls on both.
    if (withEcho) {
      const samples = { bridge: [], echo: [] };
      for (let round = 0; round < PORT_ROUNDS; round++) {
        for (const [key, host] of [["bridge", HOST_NAME], ["echo", ECHO_HOST_NAME]]) {
          const times = await driver.op("portRoundTrips", { host, count: PORT_ROUND_TRIPS }, 60000);
          check(Array.isArray(times) && times.length === PORT_ROUND_TRIPS, `${key} round trips: ${JSON.stringify(times).slice(0, 200)}`);
          samples[key].push(...times);
        }
      }
      // Microsecond resolution: the difference is a fraction of a millisecond. (Chromium
      // coarsens performance.now with jitter, so the mean is given beside the median.)
      const us = (v) => Math.round(v * 1000) / 1000;
      const summary = (times) => {
        const sorted = [...times].sort((a, b) => a - b);
        const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
        // The middle 80 %: the mean without the pauses of a busy machine.
        const middle = sorted.slice(Math.floor(sorted.length * 0.1), Math.ceil(sorted.length * 0.9));
        const trimmed = middle.reduce((a, b) => a + b, 0) / middle.length;
        return { median: us(percentile(sorted, 50)), mean: us(mean), trimmedMean: us(trimmed),
          p10: us(percentile(sorted, 10)), p90: us(percentile(sorted, 90)) };
      };
      const bridge = summary(samples.bridge);
      const echo = summary(samples.echo);
      figures.portRoundTripMs = {
        bridge,
        echo,
        bridgeOverEchoMedian: Math.round((bridge.median / echo.median) * 100) / 100,
        bridgeOverEchoMean: Math.round((bridge.mean / echo.mean) * 100) / 100,
        bridgeMinusEchoMedianMs: us(bridge.median - echo.median),
        bridgeMinusEchoMeanMs: us(bridge.mean - echo.mean),
        bridgeOverEchoTrimmedMean: Math.round((bridge.trimmedMean / echo.trimmedMean) * 100) / 100,
        bridgeMinusEchoTrimmedMeanMs: us(bridge.trimmedMean - echo.trimmedMean),
      };
      const ended = () => hostPids().slice(1).every((pid) => !processRunning(pid));
      await waitFor("the measured bridges to exit", ended, 15000);
    }
  } catch (error) {
    error.message += failHint();
    throw error;
  }
  return figures;
}

let status = 0;
try {
  const figures = await main();
  console.log(`RESULT ${JSON.stringify(figures)}`);
} catch (error) {
  console.error(`FAIL: ${error.stack ?? error}`);
  status = 1;
}
await cleanup();
await finishTest(work, status);
