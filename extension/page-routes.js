// page-routes.js: how web pages reach the card readers through this extension.
//
// Two routes lead a page's work here, both as a runtime port per page:
//   - content-script.js, in every top-level http(s) page, relays the page's
//     window.postMessage requests over runtime.connect (Chromium and Firefox);
//   - Chromium only: a page of a site listed in the manifest's "externally_connectable"
//     calls chrome.runtime.connect(extensionId) itself.
// The page library extension/page/cardbridge-page.js speaks both.
//
// Rules, applied to every message before anything reaches the bridge:
//   - the page's origin (from the browser's sender record, never from the message) must
//     be listed in the allowed origins: the managed storage "allowedOrigins" (an
//     administrator's policy) together with the local storage one the options page
//     writes. None are allowed by default. The origin is checked again when the work is
//     sent, and a page whose origin stops being allowed loses its connections and port;
//   - the message must have the shape of one operation below and fit MAX_PAGE_MESSAGE;
//   - each port (page) has its own caller id, the leading number of every correlation id
//     sent on its behalf, so the bridge keeps its connections apart from every other
//     page's; replies, prompts and results go back only to the page whose request it
//     was; reader and card events only to pages that subscribed;
//   - a page may address only connections it opened; when its port closes (the page is
//     closed, reloaded or navigated away), its connections are closed, and after the last
//     page the bridge's port too (so the bridge ends).
//
// Page -> extension: {"id": n, "op": NAME, "args": {...}}
//   hello                                    versions: the extension's, the page protocol's
//                                            and the bridge's version reply; or no_host
//                                            (none registered) or host_failed (it ended)
//   listReaders                              -> [{n, a, readerId}]
//   connect     {"readerId": ID}             -> {d: ATR, sessionNonce, nextSessionCounter}
//   transceive  {"request": {...}}           the request the application's server signed,
//                                            -> the result text ("d")
//   disconnect  {"readerId": ID}             -> {}
//   subscribe / unsubscribe                  reader and card events on / off
//   promptShown {"request": n}               the user was told what the prompt of request n
//                                            asks (for instance a finger on the reader)
// Extension -> page:
//   {"id": n, "ok": true, "value": ...} or {"id": n, "ok": false, "error": {code, message, detail}}
//   {"kind": "event", "event": {...}}        the bridge's event message
//   {"kind": "prompt", "request": n, "prompt": {"key": ..., "type": ...}}
//   {"kind": "closed", "reason": "..."}      the bridge ended; its connections are gone

"use strict";

const PAGE_PROTOCOL = 1;
const PAGE_PORT_NAME = "cardbridge-page";
// A transceive request is at most one native message (1 MiB); a little more for the wrapper.
const MAX_PAGE_MESSAGE = 1048576 + 1024;
// Requests one page may have waiting at the bridge at once.
const MAX_PAGE_PENDING = 16;
// Caller 1 is the extension's own (BridgeClient's default); pages start after it.
const FIRST_PAGE_CALLER = 2;
const READER_ID = /^[A-Za-z0-9_-]{22}$/;
const TRANSCEIVE_KEYS = new Set(["c", "i", "readerId", "a", "suppressExtensionPrompt", "signature"]);

class PageError extends Error {
  constructor(code, message, detail) {
    super(message);
    this.code = code;
    this.detail = detail;
  }
}

// A plain JSON object (of whichever realm made it), not an array or a class instance.
function isPlainObject(value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const prototype = Object.getPrototypeOf(value);
  return prototype === null || Object.getPrototypeOf(prototype) === null;
}

function onlyKeys(object, allowed, what) {
  for (const key of Object.keys(object)) {
    if (!allowed.has(key)) throw new PageError("invalid_request", `${what}: unexpected member "${key}"`, { field: key });
  }
}

function readerIdOf(args) {
  onlyKeys(args, new Set(["readerId"]), "reader");
  if (typeof args.readerId !== "string" || !READER_ID.test(args.readerId)) {
    throw new PageError("invalid_request", "readerId must be a reader id from listReaders", { field: "readerId" });
  }
  return args.readerId;
}

// Checks one page message; returns {id, op, args} or throws PageError (with the id when
// one could be read, so the page learns which request was refused).
function checkPageMessage(message, size) {
  if (!isPlainObject(message)) throw new PageError("invalid_request", "a request is a JSON object");
  const id = Number.isSafeInteger(message.id) && message.id > 0 ? message.id : undefined;
  const fail = (code, text, detail) => {
    const error = new PageError(code, text, detail);
    error.id = id;
    return error;
  };
  if (size > MAX_PAGE_MESSAGE) throw fail("too_large", `a request holds at most ${MAX_PAGE_MESSAGE} bytes`);
  if (id === undefined) throw fail("invalid_request", "id must be a positive integer", { field: "id" });
  try {
    onlyKeys(message, new Set(["id", "op", "args"]), "request");
    const args = message.args === undefined ? {} : message.args;
    if (!isPlainObject(args)) throw new PageError("invalid_request", "args must be an object", { field: "args" });
    switch (message.op) {
      case "hello":
      case "listReaders":
      case "subscribe":
      case "unsubscribe":
        onlyKeys(args, new Set(), message.op);
        return { id, op: message.op, args: {} };
      case "connect":
      case "disconnect":
        return { id, op: message.op, args: { readerId: readerIdOf(args) } };
      case "promptShown":
        onlyKeys(args, new Set(["request"]), "promptShown");
        if (!Number.isSafeInteger(args.request)) throw new PageError("invalid_request", "request must be a request id", { field: "request" });
        return { id, op: message.op, args: { request: args.request } };
      case "transceive": {
        onlyKeys(args, new Set(["request"]), "transceive");
        const request = args.request;
        if (!isPlainObject(request) || request.c !== BridgeCommand.TRANSCEIVE) {
          throw new PageError("invalid_request", "request must be a transceive request signed by the server", { field: "request" });
        }
        onlyKeys(request, TRANSCEIVE_KEYS, "transceive request");
        if (typeof request.readerId !== "string" || !READER_ID.test(request.readerId) ||
            typeof request.a !== "string" || !isPlainObject(request.signature) ||
            (request.suppressExtensionPrompt !== undefined && typeof request.suppressExtensionPrompt !== "boolean")) {
          throw new PageError("invalid_request", "the transceive request is not one the server signed", { field: "request" });
        }
        // The correlation id is the extension's to choose: the page's is dropped.
        const { i, ...forwarded } = request;
        return { id, op: message.op, args: { request: forwarded } };
      }
      default:
        throw new PageError("invalid_request", "unknown operation", { field: "op" });
    }
  } catch (error) {
    error.id = id;
    throw error;
  }
}

// ---- allowed origins ----------------------------------------------------------------------

function normaliseOrigins(list) {
  const origins = new Set();
  if (!Array.isArray(list)) return origins;
  for (const text of list) {
    if (typeof text !== "string") continue;
    try {
      const url = new URL(text);
      // Only exact origins of http(s) pages: "https://shop.example", never a pattern.
      if ((url.protocol === "https:" || url.protocol === "http:") && url.origin === text.replace(/\/$/, "")) {
        origins.add(url.origin);
      }
    } catch {}
  }
  return origins;
}

const allowed = { origins: new Set(), ready: null };

async function loadAllowedOrigins() {
  let managed = [];
  try {
    managed = (await extensionApi.storage.managed.get("allowedOrigins")).allowedOrigins ?? [];
  } catch {} // no policy (Firefox rejects when there is no managed storage at all)
  let local = [];
  try {
    local = (await extensionApi.storage.local.get("allowedOrigins")).allowedOrigins ?? [];
  } catch {}
  allowed.origins = normaliseOrigins([...managed, ...local]);
}

// ---- pages --------------------------------------------------------------------------------

class PageRoutes {
  // closeWhenIdle: close the bridge's port once the last page is gone (the bridge then
  // exits); off while the extension itself also uses the client.
  constructor(client, { closeWhenIdle = false } = {}) {
    this.client = client;
    this.closeWhenIdle = closeWhenIdle;
    this.pages = new Map(); // caller id -> page
    this.byCorrelation = new Map(); // correlation id -> {page, id}
    this.nextCaller = FIRST_PAGE_CALLER;
    this.onRefusal = () => {}; // (origin, op): for the extension's own display
  }

  // A new port from a page: origin as the browser reports the sender.
  attach(port, origin) {
    const page = {
      caller: this.nextCaller++, port, origin, nextTag: 1, readers: new Set(), subscribed: false,
      pending: 0, prompts: new Map(), gone: false,
    };
    this.pages.set(page.caller, page);
    port.onMessage.addListener((message) => this.#receive(page, message));
    port.onDisconnect.addListener(() => this.#gone(page));
  }

  // The allowed origins changed: pages no longer allowed lose their connections and port.
  recheck() {
    for (const page of this.pages.values()) {
      if (!allowed.origins.has(page.origin)) {
        this.#post(page, { kind: "closed", reason: "origin_not_allowed" });
        this.#gone(page);
        try {
          page.port.disconnect();
        } catch {}
      }
    }
  }

  // Bridge messages that belong to pages. Returns true when the event or prompt was routed.
  event(event) {
    for (const page of this.pages.values()) {
      if (page.subscribed) this.#post(page, { kind: "event", event });
    }
  }

  // A prompt for request i: when it is a page's, tell that page and wait for its answer.
  prompt(prompt, message) {
    const owner = this.byCorrelation.get(message.i);
    if (!owner) return null;
    const { page, id } = owner;
    return new Promise((resolve, reject) => {
      if (page.gone) {
        reject(new PageError("page_closed", "the page was closed"));
        return;
      }
      page.prompts.set(id, { resolve, reject });
      this.#post(page, { kind: "prompt", request: id, prompt: { key: prompt.key, type: prompt.type } });
    });
  }

  closed(reason) {
    for (const page of this.pages.values()) {
      page.readers.clear();
      this.#post(page, { kind: "closed", reason });
    }
  }

  #post(page, message) {
    if (page.gone) return;
    try {
      page.port.postMessage(message);
    } catch {}
  }

  async #receive(page, message) {
    let request;
    try {
      // Shape and size first; the origin then (the allowed list may still be loading).
      request = checkPageMessage(message, JSON.stringify(message ?? null).length);
      await allowed.ready;
      this.#requireAllowed(page, request.op);
      const value = await this.#run(page, request);
      this.#post(page, { id: request.id, ok: true, value });
    } catch (error) {
      const id = request?.id ?? error.id;
      this.#post(page, {
        id, ok: false,
        error: { code: error.code ?? "internal_error", message: String(error.message), ...(error.detail ? { detail: error.detail } : {}) },
      });
    }
  }

  #requireAllowed(page, op) {
    if (page.gone) throw new PageError("page_closed", "the page was closed");
    if (!allowed.origins.has(page.origin)) {
      this.onRefusal(page.origin, op);
      throw new PageError("origin_not_allowed",
        `${page.origin} may not use the card readers: its origin is not in this extension's allowed origins`,
        { origin: page.origin });
    }
  }

  // Sends one request for the page under its own caller id.
  async #send(page, op, pageId, request) {
    if (page.pending >= MAX_PAGE_PENDING) throw new PageError("busy", "too many requests waiting");
    // Checked again right before the work leaves: the list may have changed meanwhile.
    this.#requireAllowed(page, op);
    const i = `${page.caller}.${page.nextTag++}`;
    page.pending++;
    this.byCorrelation.set(i, { page, id: pageId });
    try {
      return await this.client.sendRequest({ ...request, i });
    } finally {
      page.pending--;
      this.byCorrelation.delete(i);
      page.prompts.delete(pageId);
    }
  }

  async #run(page, { id, op, args }) {
    switch (op) {
      case "hello": {
        const about = { extension: extensionApi.runtime.getManifest().version, protocol: PAGE_PROTOCOL };
        try {
          about.bridge = await this.#send(page, op, id, { c: BridgeCommand.VERSION });
        } catch (error) {
          // The port closed before any reply: the browser found no host registered for this
          // extension (Chromium: "Specified native messaging host not found." or "Access to
          // the specified native messaging host is forbidden."; Firefox: "No such native
          // application ..."), or the host started and ended at once.
          if (error.code === "host_disconnected") {
            if (/not found|forbidden|no such native application/i.test(error.message)) {
              throw new PageError("no_host", "the card bridge is not installed for this browser", { reason: error.message, ...about });
            }
            throw new PageError("host_failed", "the card bridge did not start", { reason: error.message, ...about });
          }
          throw error;
        }
        return about;
      }
      case "listReaders":
        return (await this.#send(page, op, id, { c: BridgeCommand.LIST_READERS })).d;
      case "connect": {
        const session = await this.#send(page, op, id, { c: BridgeCommand.CONNECT, readerId: args.readerId });
        page.readers.add(args.readerId);
        return session;
      }
      case "disconnect": {
        if (!page.readers.has(args.readerId)) throw new PageError("not_connected", "this page has no connection to that reader");
        const value = await this.#send(page, op, id, { c: BridgeCommand.DISCONNECT, readerId: args.readerId });
        page.readers.delete(args.readerId);
        return value;
      }
      case "transceive":
        if (!page.readers.has(args.request.readerId)) {
          throw new PageError("not_connected", "this page has no connection to that reader");
        }
        return (await this.#send(page, op, id, args.request)).d;
      case "subscribe":
      case "unsubscribe":
        page.subscribed = op === "subscribe";
        return {};
      case "promptShown": {
        const waiting = page.prompts.get(args.request);
        if (!waiting) throw new PageError("invalid_request", "no prompt is waiting for that request", { field: "request" });
        page.prompts.delete(args.request);
        waiting.resolve();
        return {};
      }
    }
    throw new PageError("invalid_request", "unknown operation", { field: "op" });
  }

  // The page went away: its prompts end and its connections are closed.
  #gone(page) {
    if (page.gone) return;
    page.gone = true;
    this.pages.delete(page.caller);
    for (const { reject } of page.prompts.values()) reject(new PageError("page_closed", "the page was closed"));
    page.prompts.clear();
    const closing = [];
    for (const readerId of page.readers) {
      const i = `${page.caller}.${page.nextTag++}`;
      if (this.client.isOpen) closing.push(this.client.sendRequest({ c: BridgeCommand.DISCONNECT, readerId, i }).catch(() => {}));
    }
    page.readers.clear();
    if (!this.closeWhenIdle) return;
    Promise.all(closing).then(() => {
      if (this.pages.size === 0 && this.client.isOpen) this.client.close();
    });
  }
}

// The origin of a port's sender, as the browser reports it; null for anything but the
// top frame of an http(s) page.
function senderOrigin(sender) {
  if (sender.frameId !== undefined && sender.frameId !== 0) return null;
  let origin = sender.origin;
  if (!origin && sender.url) {
    try {
      origin = new URL(sender.url).origin;
    } catch {}
  }
  return typeof origin === "string" && /^https?:\/\//.test(origin) ? origin : null;
}

// Wires the routes to the browser. Listeners are added at once (a service worker must
// have them when it starts); the allowed origins load meanwhile.
function listenForPages(routes) {
  allowed.ready = loadAllowedOrigins();
  extensionApi.storage.onChanged.addListener(() => {
    allowed.ready = loadAllowedOrigins().then(() => routes.recheck());
  });
  const accept = (port) => {
    if (port.name !== PAGE_PORT_NAME) return;
    const origin = senderOrigin(port.sender ?? {});
    if (!origin) {
      port.disconnect();
      return;
    }
    routes.attach(port, origin);
  };
  extensionApi.runtime.onConnect.addListener((port) => {
    // Only this extension's own content script (not its other pages) opens page ports.
    if (port.sender?.id === extensionApi.runtime.id && port.sender?.tab) accept(port);
  });
  extensionApi.runtime.onConnectExternal?.addListener(accept);
}

globalThis.PageRoutes = PageRoutes;
globalThis.listenForPages = listenForPages;
globalThis.checkPageMessage = checkPageMessage;
