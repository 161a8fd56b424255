// options.js: the user's list of allowed origins (storage.local "allowedOrigins"). The
// administrator's list (storage.managed) is shown and always applies as well.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const originsBox = document.getElementById("origins");
const status = document.getElementById("status");

// Exact http(s) origins only; anything else is reported, not saved.
function parseOrigins(text) {
  const origins = [];
  const refused = [];
  for (const line of text.split("\n").map((l) => l.trim()).filter(Boolean)) {
    let origin = null;
    try {
      const url = new URL(line);
      if ((url.protocol === "https:" || url.protocol === "http:") && url.origin === line.replace(/\/$/, "")) origin = url.origin;
    } catch {}
    if (origin) origins.push(origin);
    else refused.push(line);
  }
  return { origins: [...new Set(origins)], refused };
}

async function load() {
  const local = (await api.storage.local.get("allowedOrigins")).allowedOrigins ?? [];
  originsBox.value = local.join("\n");
  try {
    const managed = (await api.storage.managed.get("allowedOrigins")).allowedOrigins ?? [];
    if (managed.length > 0) document.getElementById("managed").textContent = managed.join("\n");
  } catch {}
}

document.getElementById("save").addEventListener("click", async () => {
  const { origins, refused } = parseOrigins(originsBox.value);
  await api.storage.local.set({ allowedOrigins: origins });
  status.textContent = refused.length > 0
    ? `Saved ${origins.length}; not an origin: ${refused.join(", ")}`
    : `Saved ${origins.length} origin${origins.length === 1 ? "" : "s"}.`;
  status.dataset.saved = String(origins.length);
});

load();
