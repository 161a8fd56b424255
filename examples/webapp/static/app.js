// app.js: the example page. It finds the extension, lists the readers and follows them,
// and reads the card: connect, then the commands the server signs one after the other
// for this connection, each forwarded as it is. It says in plain words what went wrong.
//
// window.webapp (ready, read(), status(), holdPrompt/releasePrompt()) lets scripts drive
// the page, as the browser tests and scripts/webapp-demo.sh do.

import { openCardBridge, CardBridgeError } from "/cardbridge-page.js";

const statusBox = document.getElementById("status");
const readerList = document.getElementById("readers");
const readButton = document.getElementById("read");
const promptBox = document.getElementById("prompt");
const resultBox = document.getElementById("result");
const fieldsTable = document.getElementById("fields");

const LABELS = { holder: "Holder", number: "Card number", year: "Year", cardUuid: "Card identity", zemoId: "Issuer identity" };

let bridge = null;
let readers = [];
let reading = false;
let removedDuringRead = false;
// Automation only: keep the card waiting at its prompt until releasePrompt().
const hooks = { holdPrompt: false, release: null };

function say(state, text) {
  statusBox.dataset.state = state;
  statusBox.textContent = text;
}

// Plain words for what went wrong, by error code.
function explain(error) {
  const code = error instanceof CardBridgeError || error?.code ? error.code : "";
  switch (code) {
    case "no_extension":
      return "The cardbridge extension is not installed in this browser. Install it, then reload this page.";
    case "no_host":
      return "The cardbridge extension is installed, but the card bridge program is not installed on this computer. Install the cardbridge package, then reload this page.";
    case "host_failed":
      return "The card bridge program on this computer did not start. Run cardbridge-doctor to find out why, then reload this page.";
    case "version_mismatch":
      return `The cardbridge parts do not fit together: ${error.message}.`;
    case "origin_not_allowed":
      return `This site (${location.origin}) is not allowed to use your card readers. Your administrator, or the cardbridge extension's options, can allow it.`;
    case "no_card":
    case "card_removed":
      return "The card was removed. Insert it and try again.";
    case "reader_not_found":
      return "The card reader is gone. Connect it and try again.";
    case "timeout":
      return "The card reader did not answer in time. Try again.";
    case "closed":
    case "host_disconnected":
      return "The connection to the card bridge ended. Reload this page.";
    case "server":
      return `The application's server refused: ${error.message}.`;
    default:
      return `The card reader refused the command (${code || "error"}${error?.message ? `: ${error.message}` : ""}).`;
  }
}

function showReaders() {
  readerList.replaceChildren();
  if (readers.length === 0) {
    const item = document.createElement("li");
    item.className = "empty";
    item.textContent = "No card reader found. Connect a reader.";
    readerList.append(item);
  }
  for (const reader of readers) {
    const item = document.createElement("li");
    item.textContent = `${reader.name}: ${reader.atr ? "card inserted" : "no card"}`;
    if (!reader.atr) item.className = "empty";
    readerList.append(item);
  }
  const withCard = readers.find((r) => r.atr);
  readButton.disabled = reading || !withCard;
  if (!reading && statusBox.dataset.state !== "done" && statusBox.dataset.state !== "error") {
    if (readers.length === 0) say("no_reader", "No card reader found. Connect a reader.");
    else if (!withCard) say("no_card", "Insert your card into the reader.");
    else say("ready", "Ready: press “Read the card”.");
  }
}

async function refreshReaders() {
  readers = await bridge.listReaders();
  showReaders();
}

async function server(path, body) {
  const response = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const reply = await response.json().catch(() => ({}));
  if (!response.ok) throw Object.assign(new Error(reply.error ?? `HTTP ${response.status}`), { code: "server" });
  return reply;
}

function showFields(fields, ms) {
  fieldsTable.replaceChildren();
  for (const [name, value] of Object.entries(fields)) {
    const row = fieldsTable.insertRow();
    row.insertCell().textContent = LABELS[name] ?? name;
    row.insertCell().textContent = value;
  }
  document.getElementById("timing").textContent = `Read in ${Math.round(ms)} ms.`;
  resultBox.hidden = false;
}

// The read: connect, then run what the server signs until it says it is done.
async function read() {
  const reader = readers.find((r) => r.atr);
  if (!reader) throw new CardBridgeError("no_card", "no card in any reader");
  reading = true;
  removedDuringRead = false;
  readButton.disabled = true;
  resultBox.hidden = true;
  say("reading", "Reading the card…");
  const started = performance.now();
  try {
    const session = await bridge.connect(reader);
    let step = await server("/api/read/start", {
      readerId: session.readerId, sessionNonce: session.sessionNonce, nextSessionCounter: session.nextSessionCounter,
    });
    const flow = step.flow;
    while (!step.done) {
      const result = await bridge.transceive(step.request);
      step = await server("/api/read/next", { flow, result });
    }
    const ms = performance.now() - started;
    await bridge.disconnect().catch(() => {});
    showFields(step.fields, ms);
    say("done", "The card was read.");
    return { fields: step.fields, ms };
  } catch (error) {
    // A removal reported while the command ran explains its failure best.
    const shown = removedDuringRead ? new CardBridgeError("card_removed", "the card was removed") : error;
    say("error", explain(shown));
    await bridge.disconnect().catch(() => {});
    throw shown;
  } finally {
    reading = false;
    promptBox.hidden = true;
    showReaders();
  }
}

async function start() {
  const config = await fetch("/api/config").then((r) => r.json()).catch(() => ({}));
  // ?route=window: always through the content script, also where the direct route exists.
  // Without ?route, Chromium uses its direct route when this site is one of the
  // extension's externally_connectable sites.
  const direct = new URLSearchParams(location.search).get("route") !== "window";
  try {
    bridge = await openCardBridge({
      extensionId: direct ? config.extensionId : undefined,
      onPrompt: async (prompt) => {
        if (prompt.key === "RequireFingerPrint") {
          promptBox.hidden = false;
          say("prompt", "The card waits for you.");
        }
        if (hooks.holdPrompt) await new Promise((resolve) => (hooks.release = resolve));
      },
    });
  } catch (error) {
    say("error", explain(error));
    throw error;
  }
  document.getElementById("versions").textContent =
    `page library ${bridge.versions.library}, extension ${bridge.versions.extension}, bridge ${bridge.versions.bridge}`;
  // ?follow=no: a page that reads once does not ask for reader and card events.
  if (new URLSearchParams(location.search).get("follow") !== "no") {
    const follow = () => refreshReaders().catch((error) => say("error", explain(error)));
    await bridge.on("cardinserted", follow);
    await bridge.on("cardremoved", () => {
      if (reading) removedDuringRead = true;
      follow();
    });
    await bridge.on("readersadded", follow);
    await bridge.on("readersremoved", follow);
  }
  // The bridge ended (its connections with it), or this site was taken off the allowed list.
  await bridge.on("closed", (event) => {
    readerList.replaceChildren();
    readButton.disabled = true;
    say("error", explain({ code: event.reason === "origin_not_allowed" ? "origin_not_allowed" : "closed" }));
  });
  await refreshReaders();
  readButton.addEventListener("click", () => read().catch(() => {}));
  return bridge;
}

const ready = start();
ready.catch(() => {});
window.webapp = {
  ready: ready.then(() => true),
  read,
  get bridge() {
    return bridge;
  },
  status: () => ({ state: statusBox.dataset.state, text: statusBox.textContent }),
  readers: () => readers,
  holdPrompt(on = true) {
    hooks.holdPrompt = on;
  },
  releasePrompt() {
    hooks.release?.();
    hooks.release = null;
  },
};
