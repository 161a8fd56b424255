// background.js: the example extension's background (a service worker in Chromium, a
// background script in Firefox). It keeps one BridgeClient, shows reader and card events,
// answers fingerprint prompts, and runs signed card commands for the web application.
//
// Work comes from the web application's pages of allowed origins (page-routes.js: a
// content script in both browsers, externally_connectable in Chromium), each page under
// a caller id of its own; the signed transceive requests come from the application's
// server through its page. The test driver of tests/browser (when driver-config.js names
// one) uses the extension's own caller id 1; the calls it makes are the ones a page makes.

"use strict";

if (typeof importScripts === "function") {
  // Chromium's service worker loads its other scripts itself; Firefox lists them in the
  // manifest's background.scripts.
  importScripts("driver-config.js", "bridge-client.js", "page-routes.js");
}

// What the user should see. A real extension would update its popup or a badge.
function show(text) {
  console.log(`cardbridge: ${text}`);
}

const timing = { openedAt: 0, firstReplyAt: 0 };
const eventListeners = [];

let routes = null;
const client = new BridgeClient({
  callerId: 1,
  onEvent(event) {
    routes.event(event);
    switch (event.e) {
      case BridgeEvent.CARD_INSERTED:
        show(`card inserted in reader ${event.r} (ATR ${event.d})`);
        break;
      case BridgeEvent.CARD_REMOVED:
        show(`card removed from reader ${event.r}; its connection has ended`);
        break;
      case BridgeEvent.READERS_ADDED:
        show(`readers added: ${event.n.join(", ")}`);
        break;
      case BridgeEvent.READERS_REMOVED:
        show(`readers removed: ${event.n.join(", ")}`);
        break;
    }
    for (const listener of eventListeners) listener(event);
  },
  async onPrompt(prompt, message) {
    // A page's request: its page tells the user, then answers.
    const forPage = routes.prompt(prompt, message);
    if (forPage) return forPage;
    // The card waits for a fingerprint: tell the user before acknowledging.
    if (prompt.key === "RequireFingerPrint") show("put your finger on the reader");
    for (const listener of eventListeners) listener({ prompt, i: message.i });
  },
  onClose(reason) {
    show(`bridge closed: ${reason}`);
    routes.closed(reason);
  },
});

// The bridge runs while pages use it (and, with the test driver, for the whole run).
routes = new PageRoutes(client, { closeWhenIdle: !(typeof CARDBRIDGE_DRIVER === "string" && CARDBRIDGE_DRIVER) });
routes.onRefusal = (origin, op) => show(`refused ${op} from ${origin}: origin not allowed`);
listenForPages(routes);

// One signed card command: connect, let the server sign for this connection, forward.
// signOnServer({sessionNonce, nextSessionCounter, readerId}) returns the request.
async function runSignedCommand(reader, signOnServer) {
  const session = await client.connect(reader);
  const request = await signOnServer(session);
  return client.transceive(request);
}

// ---- test driver (tests/browser): only active when driver-config.js names one ----------

async function post(path, body) {
  const response = await fetch(`${CARDBRIDGE_DRIVER}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return response.json();
}

// The driver's operations, each one call of the client.
const operations = {
  async open() {
    timing.openedAt = Date.now();
    client.open();
    const version = await client.version();
    timing.firstReplyAt = Date.now();
    return { version, ...timing };
  },
  version: () => client.version(),
  listReaders: () => client.listReaders(),
  connect: (args) => client.connect(args.reader),
  transceive: (args) => client.transceive(args.request),
  disconnect: (args) => client.disconnect(args.reader),
  signedCommand: (args) =>
    runSignedCommand(args.reader, async (session) => {
      // The server's part, done by the driver: it signs for this session.
      const signed = await post("/sign", session);
      return signed.request;
    }),
  close() {
    client.close();
    return true;
  },
  // Sequential version requests on the open port, timed here.
  async roundTrips(args) {
    const times = [];
    for (let n = 0; n < args.count; n++) {
      const start = performance.now();
      await client.version();
      times.push(performance.now() - start);
    }
    return times;
  },
};

async function driverLoop() {
  eventListeners.push((event) => post("/event", { event, at: Date.now() }).catch(() => {}));
  let result = { hello: true, startedAt: Date.now() };
  for (;;) {
    const command = await post("/next", result);
    if (command.op === "quit") return;
    if (command.op === "idle") {
      result = { idle: true };
      continue;
    }
    try {
      result = { id: command.id, ok: true, value: await operations[command.op](command.args ?? {}) };
    } catch (error) {
      result = { id: command.id, ok: false, error: { code: error.code ?? "exception", message: String(error.message) } };
    }
  }
}

if (typeof CARDBRIDGE_DRIVER === "string" && CARDBRIDGE_DRIVER) {
  driverLoop().catch((error) => show(`driver loop ended: ${error}`));
}
