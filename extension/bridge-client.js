// bridge-client.js: a small client for the cardbridge native-messaging host, shared by the
// Chromium and Firefox variants of the example extension. Start from here.
//
// The browser starts the host ("bridge") the first time the extension calls connectNative
// with the host's name, and talks to it over one port. Every message is a JSON object.
//
// Requests (extension -> bridge) carry a command number "c" and a correlation id "i":
//   {"c":10,"i":"1.v"}                       version
//   {"c":1,"i":"1.l"}                        list_readers
//   {"c":2,"i":"1.c","r":0}                  connect to the reader at index 0 of the listing
//   {"c":2,"i":"1.c","readerId":"..."}         ... or to a reader by its stable identifier
//   {"c":3,"i":"1.d","r":0}                  disconnect
//   {"c":4,"i":"1.t","readerId":"...","a":"...","signature":{...}}
//                                            transceive: made and signed by the web
//                                            application's SERVER (tools/cardbridge-sign),
//                                            never in the browser; forward it unchanged
//   {"i":"1.t","a":"ok"}                     answer to a fingerprint prompt (see below)
//
// The correlation id is "<caller>.<tag>": digits, a dot, then a tag without white space.
// The caller number keeps the connections of different callers (tabs, pages) apart.
//
// Replies (bridge -> extension) carry the same "i"; on success the other members are the
// payload:
//   {"i":"1.v","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"}
//   {"i":"1.l","d":[{"n":"Reader name","a":"3B800181","readerId":"..."}]}
//                                            readers in listing order, ATR "" when empty
//   {"i":"1.c","d":"3B800181","sessionNonce":"...","nextSessionCounter":1}
//                                            connect: the card's ATR and the security session
//   {"i":"1.t","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"0A0B\"]}}"}
//                                            transceive: which command of the bundle answered
//                                            and its fields, as JSON text
//   {"i":"1.x","error":{"code":"...","message":"...","detail":{...}}}
//   {"i":"1.t","d":"...","p":{"key":"RequireFingerPrint","type":"message"}}
//                                            a prompt: the card command waits until the
//                                            user has been told to put a finger on the
//                                            reader and the extension answers {"i":..,"a":"ok"}
//
// Events (bridge -> extension, unsolicited) carry "e" and no "i":
//   {"e":1,"r":0,"d":"3B800181"}             card inserted in reader 0 (its ATR)
//   {"e":2,"r":0}                            card removed from reader 0
//   {"e":3,"n":["name",...]}                 readers added
//   {"e":4,"n":["name",...]}                 readers removed
// A removed card ends its connection: connect again after the next insertion.
//
// Connection flow for a signed card command:
//   1. list_readers, connect: the connect reply holds "sessionNonce" and
//      "nextSessionCounter"; the reader is known by its "readerId" from the listing.
//   2. Send those to the application's server; it signs the command for exactly this
//      connection and counter and returns the complete transceive request.
//   3. Forward it with sendRequest; the reply's "d" is the parsed card answer.
//   4. The next command on the connection needs the next counter (the server counts).
//
// When the extension disconnects the port (or the browser closes), the host sees the end
// of its input, finishes what is on the card, and exits.

"use strict";

// Chromium has `chrome`, Firefox has `browser` (and `chrome` as an alias).
const extensionApi = globalThis.browser ?? globalThis.chrome;

// The host's name as registered in its native-messaging manifest.
const CARDBRIDGE_HOST = "org.cardbridge.bridge";

// Command numbers of the bridge's requests.
const Command = Object.freeze({ LIST_READERS: 1, CONNECT: 2, DISCONNECT: 3, TRANSCEIVE: 4, VERSION: 10 });
// Event numbers of the bridge's unsolicited messages.
const BridgeEvent = Object.freeze({ CARD_INSERTED: 1, CARD_REMOVED: 2, READERS_ADDED: 3, READERS_REMOVED: 4 });

class BridgeError extends Error {
  constructor(error) {
    super(error.message ?? error.code ?? "bridge error");
    this.code = error.code; // e.g. "no_card", "replay", "timeout", "host_disconnected"
    this.detail = error.detail;
  }
}

class BridgeClient {
  // callerId: the number before the dot of every correlation id this client makes.
  // onEvent(event): called with every event message.
  // onPrompt(prompt, reply): called when a command waits for the user; return a promise
  //   that resolves when the user has been told (the client then acknowledges).
  constructor({ callerId = 1, onEvent = () => {}, onPrompt = async () => {}, onClose = () => {} } = {}) {
    this.callerId = callerId;
    this.onEvent = onEvent;
    this.onPrompt = onPrompt;
    this.onClose = onClose;
    this.port = null;
    this.nextTag = 1;
    this.pending = new Map(); // correlation id -> {resolve, reject}
  }

  // Opens the port; the browser starts the host now.
  open() {
    if (this.port) return;
    this.port = extensionApi.runtime.connectNative(CARDBRIDGE_HOST);
    this.port.onMessage.addListener((message) => this.#receive(message));
    this.port.onDisconnect.addListener((port) => {
      // Chromium reports the reason in runtime.lastError, Firefox in port.error; a host
      // that exits gives "Native host has exited." or no error at all.
      const reason = extensionApi.runtime.lastError?.message ?? port?.error?.message ?? "host exited";
      this.port = null;
      for (const { reject } of this.pending.values()) {
        reject(new BridgeError({ code: "host_disconnected", message: reason }));
      }
      this.pending.clear();
      this.onClose(reason);
    });
  }

  // Closes the port: the host reads the end of its input and exits.
  close() {
    if (!this.port) return;
    this.port.disconnect(); // onDisconnect does not fire for our own disconnect
    this.port = null;
    for (const { reject } of this.pending.values()) {
      reject(new BridgeError({ code: "host_disconnected", message: "closed by the extension" }));
    }
    this.pending.clear();
  }

  get isOpen() {
    return this.port !== null;
  }

  // Sends a request (an object with "c"; "i" is added unless present) and resolves with
  // the success reply without its "i", or rejects with a BridgeError.
  sendRequest(request) {
    this.open();
    const message = { ...request };
    if (message.i === undefined) message.i = `${this.callerId}.${this.nextTag++}`;
    return new Promise((resolve, reject) => {
      this.pending.set(message.i, { resolve, reject });
      this.port.postMessage(message);
    });
  }

  version() {
    return this.sendRequest({ c: Command.VERSION });
  }
  // Resolves with the readers: [{n: name, a: ATR, readerId}] in listing order; the index
  // in this array is the "r" of connect, disconnect and of the events.
  async listReaders() {
    return (await this.sendRequest({ c: Command.LIST_READERS })).d;
  }
  // Resolves with {d: ATR, sessionNonce, nextSessionCounter}: hand them to the server.
  connect(reader) {
    return this.sendRequest({ c: Command.CONNECT, ...readerSelector(reader) });
  }
  disconnect(reader) {
    return this.sendRequest({ c: Command.DISCONNECT, ...readerSelector(reader) });
  }
  // signedRequest: the transceive request exactly as the server made it. Resolves with
  // the result text ("d"): parse it with JSON.parse.
  async transceive(signedRequest) {
    if (signedRequest.c !== Command.TRANSCEIVE) throw new TypeError("not a transceive request");
    return (await this.sendRequest(signedRequest)).d;
  }

  #receive(message) {
    if (typeof message.e === "number") {
      this.onEvent(message);
      return;
    }
    const waiting = this.pending.get(message.i);
    if (!waiting) return; // a reply for a request that was given up on
    if (message.p) {
      // The command waits for the user: tell them, then acknowledge with the same id.
      // The final reply comes later under the same id, so the request stays pending.
      Promise.resolve(this.onPrompt(message.p, message))
        .then(() => this.port?.postMessage({ i: message.i, a: "ok" }))
        .catch((error) => waiting.reject(error));
      return;
    }
    this.pending.delete(message.i);
    if (message.error) {
      waiting.reject(new BridgeError(message.error));
    } else {
      const { i, ...payload } = message;
      waiting.resolve(payload);
    }
  }
}

function readerSelector(reader) {
  return typeof reader === "number" ? { r: reader } : { readerId: reader };
}

globalThis.BridgeClient = BridgeClient;
globalThis.BridgeError = BridgeError;
globalThis.BridgeCommand = Command;
globalThis.BridgeEvent = BridgeEvent;
