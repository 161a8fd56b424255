// browser-control.mjs: starts headless Chromium or Firefox ESR in a private profile with
// the example extension and the cardbridge host registered, and drives pages in it: open,
// evaluate, screenshot, close. Plain Node (18 or later), no npm packages: Chromium is
// driven over its DevTools protocol on a pipe (--remote-debugging-pipe), Firefox over
// WebDriver BiDi on a local WebSocket. Used by scripts/webapp-demo.sh and tests/browser.
//
//   const browser = await launchBrowser({ kind, binary, work, extensionDir, hostManifest, env, log });
//   const page = await browser.open("http://127.0.0.1:8080/");
//   const value = await page.evaluate("window.webapp.ready");   // awaited, JSON-serialisable result
//   await page.screenshot("page.png");
//   await page.close();
//   await browser.close();

import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

export const HOST_NAME = "org.cardbridge.bridge";
export const CHROMIUM_EXTENSION_ID = "eceaahlkhifjbmojpapoepdefjddbjhb"; // from the "key" in extension/chromium/manifest.json
export const FIREFOX_EXTENSION_ID = "cardbridge-example@cardbridge.org";
// The Firefox extension's internal UUID, fixed in the profile so its pages have a known address.
const FIREFOX_EXTENSION_UUID = "5d7f1c2e-8a43-4b6e-9f10-2c3d4e5f6a7b";

export function extensionPageUrl(kind, page) {
  return kind === "chromium" ? `chrome-extension://${CHROMIUM_EXTENSION_ID}/${page}` : `moz-extension://${FIREFOX_EXTENSION_UUID}/${page}`;
}

// Writes the profile: the native-messaging manifests (hosts: {name: manifest without
// allowed_*}), and for Firefox the add-on and its preferences and, when managed is given,
// the extension's managed storage (what an administrator's policy sets; Firefox reads it
// from ~/.mozilla/managed-storage). Returns the browser's arguments and the manifests' paths.
export function prepareProfile({ kind, work, extensionDir, hosts, home, managed = null }) {
  if (kind === "chromium") {
    const profile = path.join(work, "profile");
    fs.mkdirSync(path.join(profile, "NativeMessagingHosts"), { recursive: true });
    const manifests = [];
    for (const [name, manifest] of Object.entries(hosts)) {
      manifests.push(path.join(profile, "NativeMessagingHosts", `${name}.json`));
      fs.writeFileSync(manifests.at(-1), JSON.stringify({ ...manifest, allowed_origins: [`chrome-extension://${CHROMIUM_EXTENSION_ID}/`] }));
    }
    const args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", "--window-size=900,760",
      "--hide-scrollbars", `--user-data-dir=${profile}`, `--load-extension=${extensionDir}`,
      `--disable-extensions-except=${extensionDir}`];
    return { args, manifests };
  }
  const hostsDir = path.join(home, ".mozilla", "native-messaging-hosts");
  fs.mkdirSync(hostsDir, { recursive: true });
  const manifests = [];
  for (const [name, manifest] of Object.entries(hosts)) {
    manifests.push(path.join(hostsDir, `${name}.json`));
    fs.writeFileSync(manifests.at(-1), JSON.stringify({ ...manifest, allowed_extensions: [FIREFOX_EXTENSION_ID] }));
  }
  if (managed) {
    const storage = path.join(home, ".mozilla", "managed-storage");
    fs.mkdirSync(storage, { recursive: true });
    fs.writeFileSync(path.join(storage, `${FIREFOX_EXTENSION_ID}.json`),
      JSON.stringify({ name: FIREFOX_EXTENSION_ID, description: "cardbridge example policy", type: "storage", data: managed }));
  }
  // Profile drop-in: the zipped add-on in the profile, unsigned add-ons allowed, the
  // profile scope enabled, fine timers for the figures, a fixed add-on UUID.
  const profile = path.join(work, "ffprofile");
  fs.mkdirSync(path.join(profile, "extensions"), { recursive: true });
  const zipped = spawnSync("/usr/bin/python3", ["-I", "-c",
    "import os, sys, zipfile\n" +
    "src, dst = sys.argv[1], sys.argv[2]\n" +
    "with zipfile.ZipFile(dst, 'w') as z:\n" +
    "    for name in sorted(os.listdir(src)): z.write(os.path.join(src, name), name)\n",
    extensionDir, path.join(profile, "extensions", `${FIREFOX_EXTENSION_ID}.xpi`)]);
  if (zipped.status !== 0) throw new Error(`zipping the add-on failed: ${zipped.stderr}`);
  fs.writeFileSync(path.join(profile, "user.js"), [
    'user_pref("xpinstall.signatures.required", false);',
    'user_pref("extensions.autoDisableScopes", 0);',
    'user_pref("privacy.reduceTimerPrecision", false);',
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
    'user_pref("app.update.enabled", false);',
    `user_pref("extensions.webextensions.uuids", ${JSON.stringify(JSON.stringify({ [FIREFOX_EXTENSION_ID]: FIREFOX_EXTENSION_UUID }))});`,
    "",
  ].join("\n"));
  return { args: ["-headless", "-no-remote", "-profile", profile, "--width=900", "--height=760"], manifests };
}

// ---- a minimal WebSocket client (RFC 6455, text frames) for WebDriver BiDi ----------------

class WebSocketClient {
  static connect(url) {
    return new Promise((resolve, reject) => {
      const key = crypto.randomBytes(16).toString("base64");
      const request = http.request(url.replace(/^ws:/, "http:"), {
        headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13" },
      });
      request.on("upgrade", (response, socket) => resolve(new WebSocketClient(socket)));
      request.on("response", (response) => reject(new Error(`no WebSocket upgrade: HTTP ${response.statusCode}`)));
      request.on("error", reject);
      request.end();
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.onmessage = () => {};
    this.onclose = () => {};
    socket.on("data", (data) => this.#data(data));
    socket.on("close", () => this.onclose());
    socket.on("error", () => {});
  }

  send(text, opcode = 1) {
    const payload = Buffer.from(text);
    const mask = crypto.randomBytes(4);
    let header;
    if (payload.length < 126) {
      header = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
    } else if (payload.length < 65536) {
      header = Buffer.alloc(4);
      header.writeUInt8(0x80 | opcode, 0);
      header.writeUInt8(0x80 | 126, 1);
      header.writeUInt16BE(payload.length, 2);
    } else {
      header = Buffer.alloc(10);
      header.writeUInt8(0x80 | opcode, 0);
      header.writeUInt8(0x80 | 127, 1);
      header.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    for (let n = 0; n < payload.length; n++) payload[n] ^= mask[n % 4];
    this.socket.write(Buffer.concat([header, mask, payload]));
  }

  close() {
    this.socket.destroy();
  }

  #data(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const fin = (this.buffer[0] & 0x80) !== 0;
      const opcode = this.buffer[0] & 0x0f;
      const masked = (this.buffer[1] & 0x80) !== 0;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      const maskKey = masked ? this.buffer.subarray(offset, offset + 4) : null;
      if (masked) offset += 4;
      if (this.buffer.length < offset + length) return;
      const payload = Buffer.from(this.buffer.subarray(offset, offset + length));
      this.buffer = this.buffer.subarray(offset + length);
      if (maskKey) for (let n = 0; n < payload.length; n++) payload[n] ^= maskKey[n % 4];
      if (opcode === 8) {
        this.close();
        return;
      }
      if (opcode === 9) {
        this.send(payload.toString("latin1"), 10);
        continue;
      }
      if (opcode === 0 || opcode === 1 || opcode === 2) {
        this.fragments.push(payload);
        if (fin) {
          const text = Buffer.concat(this.fragments).toString("utf8");
          this.fragments = [];
          this.onmessage(text);
        }
      }
    }
  }
}

// ---- protocol sessions -----------------------------------------------------------------------

// Request/response over some message channel: {id, method, params} -> {id, result|error}.
class Rpc {
  constructor(write) {
    this.write = write;
    this.nextId = 1;
    this.waiting = new Map();
    this.listeners = [];
  }
  call(method, params = {}, extra = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.write(JSON.stringify({ id, method, params, ...extra }));
    });
  }
  receive(text) {
    const message = JSON.parse(text);
    const waiting = message.id !== undefined ? this.waiting.get(message.id) : undefined;
    if (waiting) {
      this.waiting.delete(message.id);
      if (message.error) waiting.reject(new Error(`${waiting.method}: ${JSON.stringify(message.error)} ${message.message ?? ""}`));
      else waiting.resolve(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message);
  }
  fail(error) {
    for (const { reject } of this.waiting.values()) reject(error);
    this.waiting.clear();
  }
}

// The expression's value, awaited and passed back as JSON text (the same in both protocols).
const wrap = (expression) => `(async () => JSON.stringify(await (${expression}) ?? null))()`;

class ChromiumPage {
  constructor(rpc, targetId, sessionId) {
    this.rpc = rpc;
    this.targetId = targetId;
    this.sessionId = sessionId;
  }
  call(method, params) {
    return this.rpc.call(method, params, { sessionId: this.sessionId });
  }
  async navigate(url) {
    const loaded = new Promise((resolve) => {
      const listener = (message) => {
        if (message.sessionId === this.sessionId && message.method === "Page.loadEventFired") {
          this.rpc.listeners.splice(this.rpc.listeners.indexOf(listener), 1);
          resolve();
        }
      };
      this.rpc.listeners.push(listener);
    });
    await this.call("Page.navigate", { url });
    await loaded;
  }
  async evaluate(expression) {
    const reply = await this.call("Runtime.evaluate", { expression: wrap(expression), awaitPromise: true, returnByValue: true });
    if (reply.exceptionDetails) {
      const error = new Error(reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text);
      throw error;
    }
    return JSON.parse(reply.result.value);
  }
  async screenshot(file) {
    const { data } = await this.call("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(file, Buffer.from(data, "base64"));
  }
  async close() {
    await this.rpc.call("Target.closeTarget", { targetId: this.targetId });
  }
}

class FirefoxPage {
  constructor(rpc, context) {
    this.rpc = rpc;
    this.context = context;
  }
  async navigate(url) {
    await this.rpc.call("browsingContext.navigate", { context: this.context, url, wait: "complete" });
  }
  async evaluate(expression) {
    const reply = await this.rpc.call("script.evaluate", {
      expression: wrap(expression), target: { context: this.context }, awaitPromise: true, resultOwnership: "none",
    });
    if (reply.type === "exception") throw new Error(reply.exceptionDetails?.text ?? "exception");
    return JSON.parse(reply.result.value);
  }
  async screenshot(file) {
    const { data } = await this.rpc.call("browsingContext.captureScreenshot", { context: this.context });
    fs.writeFileSync(file, Buffer.from(data, "base64"));
  }
  async close() {
    await this.rpc.call("browsingContext.close", { context: this.context });
  }
}

// Starts the browser in its own session and process group (one signal reaches all of its
// processes, and the host in Firefox's group). log: the file its output goes to.
export async function launchBrowser({ kind, binary, args, env, log, timeoutMs = 60000 }) {
  const logFd = fs.openSync(log, "a");
  let child;
  let rpc;
  let firefoxUrl = null;
  if (kind === "chromium") {
    child = spawn(binary, [...args, "--remote-debugging-pipe", "about:blank"],
      { env, detached: true, stdio: ["ignore", logFd, logFd, "pipe", "pipe"] });
    rpc = new Rpc((text) => child.stdio[3].write(`${text}\0`));
    let pending = "";
    child.stdio[4].on("data", (data) => {
      pending += data.toString("utf8");
      let end;
      while ((end = pending.indexOf("\0")) >= 0) {
        const text = pending.slice(0, end);
        pending = pending.slice(end + 1);
        rpc.receive(text);
      }
    });
    child.stdio[3].on("error", () => {});
  } else {
    child = spawn(binary, [...args, "--remote-debugging-port=0", "about:blank"],
      { env: { ...env, MOZ_HEADLESS: "1" }, detached: true, stdio: ["ignore", logFd, "pipe"] });
    child.stderr.on("data", (data) => {
      fs.appendFileSync(log, data);
      const found = /WebDriver BiDi listening on (ws:\/\/[^\s]+)/.exec(data.toString());
      if (found) firefoxUrl = found[1];
    });
  }
  fs.closeSync(logFd);
  let exited = false;
  child.on("exit", () => {
    exited = true;
    rpc?.fail(new Error("the browser exited"));
  });

  const browser = {
    kind, pid: child.pid, launchedAt: Date.now(),
    get exited() {
      return exited;
    },
    // isolated (Chromium): in a new browser context, like an incognito window, where the
    // extension does not run.
    async open(url, { isolated = false } = {}) {
      let page;
      if (kind === "chromium") {
        const context = isolated ? { browserContextId: (await rpc.call("Target.createBrowserContext", {})).browserContextId } : {};
        const { targetId } = await rpc.call("Target.createTarget", { url: "about:blank", ...context });
        const { sessionId } = await rpc.call("Target.attachToTarget", { targetId, flatten: true });
        page = new ChromiumPage(rpc, targetId, sessionId);
        await page.call("Page.enable", {});
      } else {
        const { context } = await rpc.call("browsingContext.create", { type: "tab" });
        page = new FirefoxPage(rpc, context);
      }
      await page.navigate(url);
      return page;
    },
    // Stops the browser's process group: TERM, then KILL.
    async close() {
      const signal = (name) => {
        try {
          process.kill(-child.pid, name);
        } catch {}
      };
      if (!exited) {
        signal("SIGTERM");
        const end = Date.now() + 10000;
        while (!exited && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      }
      signal("SIGKILL");
      while (!exited) await new Promise((r) => setTimeout(r, 20));
      socket?.close();
    },
  };

  let socket = null;
  try {
    if (kind === "firefox") {
      const end = Date.now() + timeoutMs;
      while (!firefoxUrl) {
        if (exited || Date.now() > end) throw new Error("Firefox did not start its WebDriver BiDi endpoint");
        await new Promise((r) => setTimeout(r, 50));
      }
      socket = await WebSocketClient.connect(`${firefoxUrl.replace(/\/$/, "")}/session`);
      rpc = new Rpc((text) => socket.send(text));
      socket.onmessage = (text) => rpc.receive(text);
      socket.onclose = () => rpc.fail(new Error("the browser's WebDriver BiDi connection closed"));
      await rpc.call("session.new", { capabilities: {} });
    } else {
      await rpc.call("Target.getTargets", {});
    }
  } catch (error) {
    await browser.close();
    throw error;
  }
  return browser;
}

// Sets the extension's allowed origins through its options page, as a user does.
export async function allowOrigins(browser, origins) {
  const page = await browser.open(extensionPageUrl(browser.kind, "options.html"));
  try {
    return await page.evaluate(`(async () => {
      const box = document.getElementById("origins");
      box.value = ${JSON.stringify(origins.join("\n"))};
      delete document.getElementById("status").dataset.saved;
      document.getElementById("save").click();
      for (let n = 0; n < 200 && !document.getElementById("status").dataset.saved; n++) await new Promise((r) => setTimeout(r, 25));
      return document.getElementById("status").textContent;
    })()`);
  } finally {
    await page.close();
  }
}
