// cardbridge-page.js: the web page's side of the card readers. An ES module without
// dependencies; types in cardbridge-page.d.ts.
//
//   import { openCardBridge, CardBridgeError } from "./cardbridge-page.js";
//   const bridge = await openCardBridge({ onPrompt: async (p) => showFingerprintHint() });
//   const readers = await bridge.listReaders();
//   const session = await bridge.connect(readers[0]);       // {sessionNonce, nextSessionCounter, ...}
//   const request = await askYourServerToSign(session);     // the server chooses and signs the command
//   const result = await bridge.transceive(request);        // the card's parsed answer
//   await bridge.disconnect();
//
// The page talks to the cardbridge extension, which talks to the bridge on this computer.
// The page never sees keys and never chooses card commands: it forwards what its server
// signed for the connection's session. Only origins the extension allows (its options or
// an administrator's policy) are served.
//
// openCardBridge rejects with a CardBridgeError whose code tells the user's next step:
//   "no_extension"        the extension is not installed (or not enabled for this site)
//   "no_host"             the extension is there but the bridge is not installed
//   "host_failed"         the bridge is installed but ended at once (cardbridge-doctor says why)
//   "version_mismatch"    the page library, the extension and the bridge do not fit
//                         (detail.part: "extension" or "bridge", and the versions)
//   "origin_not_allowed"  this site is not in the extension's allowed origins
// Later calls reject with the bridge's own codes ("no_card", "replay", "reader_not_found",
// "timeout", ...) and detail, or "timeout" / "closed" from this library.

export const LIBRARY_VERSION = "1.0.0";
// The message protocol between this library and the extension.
export const PAGE_PROTOCOL = 1;
// The oldest extension this library works with, and the bridge contract it speaks.
export const MINIMUM_EXTENSION = "1.0.0";
export const BRIDGE_CONTRACT = "v1";

export class CardBridgeError extends Error {
  constructor(code, message, detail) {
    super(message || code);
    this.name = "CardBridgeError";
    this.code = code;
    this.detail = detail;
  }
}

const DEFAULT_TIMEOUTS = Object.freeze({
  probe: 1500, // no answer from the extension's content script: no extension
  hello: 15000, // the browser starts the bridge for the first request
  request: 30000, // list, connect, disconnect
  transceive: 180000, // the card may wait for the user (fingerprint)
});

// "1.2.10" > "1.2.9"
export function compareVersions(a, b) {
  const pa = String(a).split(".").map((n) => parseInt(n, 10) || 0);
  const pb = String(b).split(".").map((n) => parseInt(n, 10) || 0);
  for (let k = 0; k < Math.max(pa.length, pb.length); k++) {
    const d = (pa[k] ?? 0) - (pb[k] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

// Whether the versions the extension reported fit this library; null or the error.
export function versionProblem(hello) {
  const versions = { library: LIBRARY_VERSION, protocol: PAGE_PROTOCOL, extension: hello?.extension, bridge: hello?.bridge };
  if (hello?.protocol !== PAGE_PROTOCOL || compareVersions(hello.extension ?? "0", MINIMUM_EXTENSION) < 0) {
    return new CardBridgeError("version_mismatch",
      `the cardbridge extension (${hello?.extension ?? "unknown"}) does not fit this page (library ${LIBRARY_VERSION}): update the extension`,
      { part: "extension", ...versions });
  }
  const bridge = hello.bridge ?? {};
  if (bridge.contractNat !== BRIDGE_CONTRACT) {
    return new CardBridgeError("version_mismatch",
      `the card bridge on this computer (${bridge.verNat ?? "unknown"}, contract ${bridge.contractNat ?? "unknown"}) does not fit: install the current one`,
      { part: "bridge", ...versions });
  }
  if (compareVersions(hello.extension, bridge.minimumExtensionForBridge ?? "0") < 0) {
    return new CardBridgeError("version_mismatch",
      `the card bridge ${bridge.verNat} needs extension ${bridge.minimumExtensionForBridge} or later: update the extension`,
      { part: "extension", ...versions });
  }
  return null;
}

// ---- transports: how messages reach the extension ------------------------------------------

// Through the extension's content script, with window.postMessage (every browser).
class WindowTransport {
  constructor(receive) {
    this.receive = receive;
    this.listener = (event) => {
      if (event.source !== window || event.origin !== window.location.origin) return;
      const data = event.data;
      if (data === null || typeof data !== "object" || typeof data.cardbridge !== "string") return;
      if (data.cardbridge === "present") this.onPresent?.();
      else if (data.cardbridge !== "request" && data.cardbridge !== "probe") this.receive(data);
    };
    window.addEventListener("message", this.listener);
  }
  // Resolves when the content script answers, rejects with no_extension otherwise.
  probe(timeoutMs) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.onPresent = null;
        reject(new CardBridgeError("no_extension", "the cardbridge extension is not installed or not enabled for this site"));
      }, timeoutMs);
      this.onPresent = () => {
        clearTimeout(timer);
        this.onPresent = null;
        resolve();
      };
      window.postMessage({ cardbridge: "probe" }, window.location.origin);
    });
  }
  send(message) {
    window.postMessage({ cardbridge: "request", ...message }, window.location.origin);
  }
  close() {
    window.removeEventListener("message", this.listener);
  }
}

// Chromium's externally_connectable: a port straight to the extension by its id.
class PortTransport {
  constructor(receive, extensionId) {
    this.receive = receive;
    this.port = globalThis.chrome.runtime.connect(extensionId, { name: "cardbridge-page" });
    this.port.onMessage.addListener((message) => this.receive({ cardbridge: message.kind ?? "reply", ...message }));
    this.port.onDisconnect.addListener(() => {
      this.disconnected = true;
      this.receive({ cardbridge: "closed", reason: globalThis.chrome.runtime.lastError?.message ?? "extension_port_closed" });
    });
  }
  // A port to a missing extension is disconnected at once.
  probe(timeoutMs) {
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        if (this.disconnected) reject(new CardBridgeError("no_extension", "the cardbridge extension is not installed"));
        else resolve();
      }, Math.min(timeoutMs, 50));
    });
  }
  send(message) {
    this.port.postMessage(message);
  }
  close() {
    if (!this.disconnected) this.port.disconnect();
  }
}

// ---- the bridge as the page sees it --------------------------------------------------------

const EVENT_NAMES = { 1: "cardinserted", 2: "cardremoved", 3: "readersadded", 4: "readersremoved" };

export class CardBridge {
  constructor(transport, { onPrompt, timeouts }) {
    this.transport = transport;
    this.onPrompt = onPrompt;
    this.timeouts = timeouts;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.readers = [];
    this.reader = null; // readerId of this page's connection
    this.versions = null;
    this.closed = false;
  }

  // Sends one operation; resolves with its value or rejects with a CardBridgeError.
  request(op, args = {}, timeoutMs = this.timeouts.request) {
    if (this.closed) return Promise.reject(new CardBridgeError("closed", "the connection to the extension is closed"));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new CardBridgeError("timeout", `${op} had no answer within ${timeoutMs} ms`, { op }));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      this.transport.send({ id, op, args });
    });
  }

  receive(message) {
    switch (message.cardbridge) {
      case "reply": {
        const waiting = this.pending.get(message.id);
        if (!waiting) return;
        this.pending.delete(message.id);
        clearTimeout(waiting.timer);
        if (message.ok) waiting.resolve(message.value);
        else waiting.reject(new CardBridgeError(message.error?.code ?? "error", message.error?.message, message.error?.detail));
        return;
      }
      case "event": {
        const event = message.event ?? {};
        const name = EVENT_NAMES[event.e];
        if (!name) return;
        const detail = { readerIndex: event.r, readerId: this.readers[event.r]?.readerId, atr: event.d, names: event.n };
        if (name === "cardremoved" && detail.readerId !== undefined && detail.readerId === this.reader) this.reader = null;
        this.#emit(name, detail);
        return;
      }
      case "prompt":
        // The card waits until the user has been told; then the extension lets it go on.
        Promise.resolve()
          .then(() => this.onPrompt?.(message.prompt))
          .catch(() => {})
          .then(() => this.request("promptShown", { request: message.request }).catch(() => {}));
        return;
      case "closed":
        if (this.closed) return; // the port's own end after the extension's word on why
        this.reader = null;
        this.#emit("closed", { reason: message.reason });
        if (message.reason === "extension_port_closed" || message.reason === "origin_not_allowed") this.#end(message.reason);
        return;
    }
  }

  #end(reason) {
    this.closed = true;
    for (const [id, waiting] of this.pending) {
      clearTimeout(waiting.timer);
      waiting.reject(new CardBridgeError("closed", `the extension closed the connection (${reason})`));
      this.pending.delete(id);
    }
  }

  #emit(name, detail) {
    for (const listener of this.listeners.get(name) ?? []) {
      try {
        listener(detail);
      } catch {}
    }
  }

  // Reader and card events: "cardinserted", "cardremoved", "readersadded",
  // "readersremoved", and "closed" (the bridge or the extension ended; connect again).
  async on(name, listener) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name).add(listener);
    if (name !== "closed" && !this.subscribed) {
      this.subscribed = true;
      await this.request("subscribe");
    }
  }
  off(name, listener) {
    this.listeners.get(name)?.delete(listener);
  }

  // [{name, atr, readerId, index}] in the bridge's order; atr "" when the reader is empty.
  async listReaders() {
    const readers = await this.request("listReaders");
    this.readers = readers.map((r, index) => ({ name: r.n, atr: r.a, readerId: r.readerId, index }));
    return this.readers;
  }

  // reader: a reader from listReaders, its readerId, or its index there. Resolves with
  // {readerId, atr, sessionNonce, nextSessionCounter}: what the server signs for.
  async connect(reader) {
    const readerId = this.#readerId(reader);
    const session = await this.request("connect", { readerId });
    this.reader = readerId;
    return { readerId, atr: session.d, sessionNonce: session.sessionNonce, nextSessionCounter: session.nextSessionCounter };
  }

  // signedRequest: the transceive request exactly as the server signed it. Resolves with
  // the card's parsed answer: {cmdIdx, cmdRes: {field: [values]}}.
  async transceive(signedRequest) {
    const text = await this.request("transceive", { request: signedRequest }, this.timeouts.transceive);
    return JSON.parse(text);
  }

  async disconnect(reader = this.reader) {
    if (reader === null || reader === undefined) return;
    const readerId = this.#readerId(reader);
    await this.request("disconnect", { readerId });
    if (this.reader === readerId) this.reader = null;
  }

  // Ends this page's use of the extension; its connections are closed.
  close() {
    this.transport.close();
    this.#end("closed by the page");
  }

  #readerId(reader) {
    if (typeof reader === "object" && reader !== null) return reader.readerId;
    if (typeof reader === "number") {
      const found = this.readers[reader];
      if (!found) throw new CardBridgeError("reader_not_found", "no reader at that position: list the readers first");
      return found.readerId;
    }
    return reader;
  }
}

// Finds the extension, checks the versions and resolves with a CardBridge.
// options.extensionId (Chromium): talk to the extension directly when this site is one of
//   its externally_connectable sites; otherwise (and in Firefox) through its content script.
// options.onPrompt(prompt): called when the card waits for the user, e.g. prompt.key
//   "RequireFingerPrint": show "put your finger on the reader"; the card goes on when the
//   returned promise settles.
// options.timeouts: {probe, hello, request, transceive} in milliseconds.
export async function openCardBridge(options = {}) {
  const timeouts = { ...DEFAULT_TIMEOUTS, ...(options.timeouts ?? {}) };
  let bridge = null;
  const receive = (message) => bridge?.receive(message);
  const direct = options.extensionId && typeof globalThis.chrome?.runtime?.connect === "function";
  const transport = direct ? new PortTransport(receive, options.extensionId) : new WindowTransport(receive);
  bridge = new CardBridge(transport, { onPrompt: options.onPrompt, timeouts });
  try {
    await transport.probe(timeouts.probe);
    const hello = await bridge.request("hello", {}, timeouts.hello);
    const problem = versionProblem(hello);
    if (problem) throw problem;
    bridge.versions = { library: LIBRARY_VERSION, extension: hello.extension, bridge: hello.bridge.verNat, contract: hello.bridge.contractNat };
    return bridge;
  } catch (error) {
    transport.close();
    throw error;
  }
}
