// content-script.js: relays a page's requests to the extension's background and the
// answers back. It runs in the top frame of every http(s) page but does nothing until the
// page posts a request; whether the page's origin may use the card readers is decided by
// the background (page-routes.js), from the origin the browser reports, not here.
//
// Page -> here: window.postMessage({cardbridge: "request", id, op, args}, location.origin)
// Here -> page: window.postMessage({cardbridge: "reply" | "event" | "prompt" | "closed", ...})
// A page's {cardbridge: "probe"} is answered with {cardbridge: "present"} by this script.
// Only messages the page's own window posted are taken: not those of frames or other windows.

"use strict";

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const origin = window.location.origin;
  let port = null;

  function toPage(message) {
    window.postMessage({ cardbridge: message.kind ?? "reply", ...message }, origin);
  }

  function open() {
    port = api.runtime.connect({ name: "cardbridge-page" });
    port.onMessage.addListener(toPage);
    port.onDisconnect.addListener(() => {
      port = null;
      toPage({ kind: "closed", reason: "extension_port_closed" });
    });
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (data === null || typeof data !== "object") return;
    if (data.cardbridge === "probe") {
      window.postMessage({ cardbridge: "present" }, origin);
      return;
    }
    if (data.cardbridge !== "request") return;
    // The structured clone arrives as plain data; pass on only the request's members.
    const { id, op, args } = data;
    if (!port) open();
    try {
      port.postMessage({ id, op, args });
    } catch (error) {
      toPage({ id, ok: false, error: { code: "extension_unavailable", message: String(error.message ?? error) } });
    }
  });
})();
