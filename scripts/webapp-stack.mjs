// webapp-stack.mjs: everything the example web application needs on one machine, private
// to a scratch folder: a Secret Service with the application's key records provisioned
// (envelope, signing and the card's identity bootstrap), a PC/SC service with the virtual
// card of examples/webapp/card.json, the cardbridge host registered for the example
// extension in a browser profile, the application's server (examples/webapp/server.py)
// and the headless browser. Used by scripts/webapp-demo.sh and tests/browser.
//
//   const stack = await startStack({ source, bridge, provision, kind, binary, work, addresses, allowed });
//   ... stack.browser.open(stack.origins[0] + "/") ...
//   await stack.stop();

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { HOST_NAME, allowOrigins, launchBrowser, prepareProfile } from "./browser-control.mjs";

// ---- helpers of the Node scripts and browser tests -----------------------------------------

export class Failure extends Error {}

export function check(condition, message) {
  if (!condition) throw new Failure(message);
}

// Runs a program to its end; rejects on a non-zero status unless allowed.
export function run(program, argv, { env = process.env, input = null, timeoutMs = 30000, allowFail = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, argv, { env, stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("error", reject);
    child.on("close", (status) => {
      clearTimeout(timer);
      if (status !== 0 && !allowFail) reject(new Failure(`${program} ${argv.join(" ")}: status ${status}\n${stderr}`));
      else resolve({ status, stdout, stderr });
    });
    child.stdin.end(input ?? "");
  });
}

// Waits until condition() returns a truthy value, polling; no fixed sleeps.
export async function waitFor(what, condition, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Failure(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function envLines(text) {
  const values = {};
  for (const line of text.split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return values;
}

export function readText(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

// Alive and not a zombie.
export function processRunning(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  if (!stat) return false;
  const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
  return state !== "Z" && state !== "X";
}

// Processes whose command line or working directory mentions the folder.
export function processesUsing(dir) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    const cmdline = readText(`/proc/${entry}/cmdline`).replaceAll("\0", " ");
    let cwd = "";
    try {
      cwd = fs.readlinkSync(`/proc/${entry}/cwd`);
    } catch {}
    if ((cmdline.includes(dir) || cwd.startsWith(dir)) && processRunning(entry)) found.push(`${entry}: ${cmdline}`);
  }
  return found;
}

// The JSON headers of a local test server that the extension's background calls from its
// own origin, and the body of such a request; a CORS preflight is answered here (null).
export const CORS_JSON = { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" };
export async function corsBody(req, res) {
  let body = "";
  for await (const chunk of req) body += chunk;
  if (req.method !== "OPTIONS") return body;
  res.writeHead(204, { ...CORS_JSON, "Access-Control-Allow-Headers": "Content-Type" });
  res.end();
  return null;
}

// Exits with 77 (CTest: skipped) when the browser or a service is not installed; in CI,
// which installs them all, that is a failure instead, so nothing silently drops out.
export function requirePrerequisites(browserName, binary) {
  const skip = (reason) => {
    if (process.env.CI) {
      console.error(`FAIL (CI is set): ${reason}`);
      process.exit(1);
    }
    console.log(`SKIP: ${reason}`);
    process.exit(77);
  };
  const executable = (file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  };
  if (!executable(binary)) skip(`${browserName} is not installed (${binary})`);
  for (const program of ["/usr/sbin/pcscd", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-daemon", "/usr/bin/python3"]) {
    if (!executable(program)) skip(`${program} is not installed`);
  }
  if (spawnSync("/usr/bin/python3", ["-c", "import cryptography, nacl"]).status !== 0) {
    skip("python3-cryptography or python3-nacl is not installed");
  }
}

// The end of a test: fails it when a process that uses its scratch folder is still
// running (and stops that process), removes the folder unless a failed run is to be kept
// (WE_KEEP_FAILED), and exits with the status.
export async function finishTest(work, status) {
  const left = await waitFor("every process of the test to end", () => {
    const found = processesUsing(work);
    return found.length === 0 ? [] : null;
  }, 10000).catch(() => processesUsing(work));
  if (left.length > 0) {
    console.error(`FAIL: processes left running:\n${left.join("\n")}`);
    for (const entry of left) {
      try {
        process.kill(Number(entry.split(":")[0]), "SIGKILL");
      } catch {}
    }
    status = 1;
  }
  if (status === 0 || !process.env.WE_KEEP_FAILED) fs.rmSync(work, { recursive: true, force: true });
  else console.error(`kept ${work}`);
  process.exit(status);
}

const q = (s) => `'${s.replaceAll("'", "'\\''")}'`;

// ---- the stack ------------------------------------------------------------------------------

// The commands the card answers at connect to give its identity (the bootstrap record).
export const IDENTITY_BOOTSTRAP_APDUS = ["00A4040006F00102030405", "80CA000110", "80CA000210"];

// Starts the whole stack. addresses: the server listens on each (one origin each);
// allowed: the origins the extension allows, or a function from the server's origins to
// them (default: all of them); driverConfig: the
// text of the extension's driver-config.js (tests only). step(text) is told about each
// step as it starts. Returns the stack; stop() ends every process it started (by PID or
// process group).
export async function startStack({ source, bridge, provision, kind, binary, work, addresses = ["127.0.0.1"],
  allowed = null, cardFile = null, driverConfig = null, step = () => {} }) {
  const scripts = path.join(source, "scripts");
  const signer = path.join(source, "tools/cardbridge-sign/cardbridge-sign");
  const stops = [];
  const stack = {
    work, hostLog: path.join(work, "host.log"), browserLog: path.join(work, "browser.log"),
    serverLog: path.join(work, "server.log"), pcscDir: path.join(work, "pcsc"), keysDir: path.join(work, "keys"),
    pcscStack: path.join(scripts, "pcsc-stack.sh"),
    hostPids: () => readText(path.join(work, "host.pids")).split("\n").filter(Boolean).map(Number),
    async stop() {
      while (stops.length > 0) {
        try {
          await stops.pop()();
        } catch (error) {
          console.error(`stopping: ${error.message}`);
        }
      }
    },
  };
  const home = path.join(work, "home");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(stack.keysDir, { recursive: true });
  try {
    step("a private Secret Service with the application's key records");
    const secrets = envLines((await run(path.join(scripts, "secret-service.sh"), ["start", path.join(work, "keyring")])).stdout);
    stops.push(() => run(path.join(scripts, "secret-service.sh"), ["stop", secrets.WE_DBUS_PID, secrets.WE_KEYRING_PID], { allowFail: true }));
    const keyEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: secrets.DBUS_SESSION_BUS_ADDRESS };
    const key = (name) => path.join(stack.keysDir, name);
    await run(signer, ["keygen-envelope", "--id", "webapp-envelope", "--quiet", "--out", key("envelope.json")]);
    await run(signer, ["keygen-signing", "--quiet", "--bits", "2048", "--private-out", key("signing.pem"), "--record-out", key("signing.json")]);
    await run(signer, ["bootstrap-record", "--quiet", "--version", "2", "--generation", "g1",
      ...IDENTITY_BOOTSTRAP_APDUS.flatMap((a) => ["--apdu", a]), "--out", key("bootstrap.json")]);
    for (const record of ["envelope.json", "signing.json", "bootstrap.json"]) {
      await run(provision, ["put"], { env: keyEnv, input: fs.readFileSync(key(record)) });
    }

    step("a private PC/SC service with the virtual card");
    fs.mkdirSync(stack.pcscDir, { recursive: true });
    stops.push(() => run(stack.pcscStack, ["stop", stack.pcscDir], { allowFail: true }));
    const card = cardFile ?? path.join(source, "examples/webapp/card.json");
    const pcsc = envLines((await run(stack.pcscStack, ["start", stack.pcscDir, card])).stdout);

    // The host the browser starts: a wrapper that records its pid and sends the bridge's
    // log to a file, then execs the bridge (which keeps the wrapper's pid).
    const wrapper = path.join(work, "host", "cardbridge-host.sh");
    stack.hostWrapper = wrapper;
    fs.mkdirSync(path.dirname(wrapper), { recursive: true });
    fs.writeFileSync(wrapper, [
      "#!/bin/sh",
      `echo $$ >> ${q(path.join(work, "host.pids"))}`,
      `export PCSCLITE_CSOCK_NAME=${q(pcsc.PCSCLITE_CSOCK_NAME)}`,
      `export DBUS_SESSION_BUS_ADDRESS=${q(secrets.DBUS_SESSION_BUS_ADDRESS)}`,
      `exec ${q(path.resolve(bridge))} "$@" 2>> ${q(stack.hostLog)}`,
      "",
    ].join("\n"), { mode: 0o755 });

    step(`the application's server on ${addresses.join(", ")}`);
    const server = spawn("/usr/bin/python3", [path.join(source, "examples/webapp/server.py"),
      "--envelope-key", key("envelope.json"), "--signing-key", key("signing.pem"), "--port", "0",
      ...addresses.flatMap((a) => ["--bind", a])], { stdio: ["ignore", "pipe", fs.openSync(stack.serverLog, "a")] });
    let serverExited = false;
    server.on("exit", () => (serverExited = true));
    stops.push(async () => {
      if (!serverExited) server.kill("SIGTERM");
      await waitFor("the server to exit", () => serverExited, 5000).catch(() => server.kill("SIGKILL"));
    });
    let banner = "";
    server.stdout.on("data", (d) => (banner += d));
    const port = await waitFor("the server to listen", () => /listening on port (\d+)/.exec(banner)?.[1] ?? (serverExited && "exited"), 15000);
    check(port !== "exited", `the server did not start:\n${readText(stack.serverLog)}`);
    stack.origins = addresses.map((a) => `http://${a}:${port}`);

    step(`headless ${kind} with the extension and the host in a private profile`);
    const extensionDir = path.join(work, "extension");
    await run(path.join(source, "extension/make-variant.sh"), [kind, extensionDir]);
    if (kind === "chromium") {
      // This copy's direct route also reaches the server's other addresses.
      const file = path.join(extensionDir, "manifest.json");
      const manifest = JSON.parse(fs.readFileSync(file, "utf8"));
      const matches = new Set(manifest.externally_connectable.matches);
      for (const address of addresses) matches.add(`http://${address}/*`);
      manifest.externally_connectable.matches = [...matches];
      fs.writeFileSync(file, JSON.stringify(manifest, null, 2));
    }
    if (driverConfig) fs.writeFileSync(path.join(extensionDir, "driver-config.js"), driverConfig);
    // Firefox gets the allowed origins as an administrator's policy would give them (the
    // managed storage); Chromium's policies live outside the profile, so its options page is used.
    const origins = typeof allowed === "function" ? allowed(stack.origins) : allowed ?? stack.origins;
    const { args, manifests } = prepareProfile({ kind, work, extensionDir, home,
      managed: kind === "firefox" ? { allowedOrigins: origins } : null,
      hosts: { [HOST_NAME]: { name: HOST_NAME, description: "cardbridge (private)", path: wrapper, type: "stdio" } } });
    stack.hostManifests = manifests;
    const env = { ...process.env, HOME: home, TMPDIR: work };
    for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) delete env[name];
    stack.browser = await launchBrowser({ kind, binary, args, env, log: stack.browserLog });
    stops.push(() => stack.browser.close());
    if (kind === "chromium") stack.allowedReply = await allowOrigins(stack.browser, origins);
    return stack;
  } catch (error) {
    await stack.stop();
    throw error;
  }
}
