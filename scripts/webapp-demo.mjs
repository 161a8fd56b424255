// webapp-demo.mjs: the example web application in a headless browser, end to end (run by
// scripts/webapp-demo.sh). One line per step; screenshots of the page before the read, at
// the fingerprint prompt and after the read go to --out; the parsed fields are printed.
//
//   node scripts/webapp-demo.mjs --bridge PATH --provision PATH --out DIR [--browser chromium|firefox]

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { processesUsing, readText, run, startStack, waitFor } from "./webapp-stack.mjs";

const options = { browser: "chromium", source: path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..") };
const argv = process.argv.slice(2);
for (let n = 0; n < argv.length; n += 2) options[argv[n].replace(/^--/, "")] = argv[n + 1];
const binary = options.browser === "chromium"
  ? process.env.WE_CHROMIUM || "/usr/lib/chromium/chromium"
  : process.env.WE_FIREFOX || "/usr/bin/firefox-esr";
fs.mkdirSync(options.out, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "cardbridge-webapp-"));
const step = (text) => console.log(`== ${text}`);

let stack = null;
let status = 0;
try {
  stack = await startStack({ source: options.source, bridge: options.bridge, provision: options.provision,
    kind: options.browser, binary, work, step });
  step(`the page at ${stack.origins[0]}/ (origin allowed in the extension)`);
  const page = await stack.browser.open(`${stack.origins[0]}/`);
  await page.evaluate("window.webapp.ready");
  await waitFor("the page to list the readers", () => page.evaluate("window.webapp.status().state === 'ready'"), 10000);
  const shot = async (name) => {
    const file = path.join(options.out, `${options.browser}-${name}.png`);
    await page.screenshot(file);
    return file;
  };
  const before = await shot("before");
  step(`screenshot before the read: ${before}`);
  await page.evaluate("window.webapp.holdPrompt(true)");
  await page.evaluate("document.getElementById('read').click()");
  await waitFor("the fingerprint prompt", () => page.evaluate("window.webapp.status().state === 'prompt'"), 15000);
  step(`screenshot at the fingerprint prompt: ${await shot("prompt")}`);
  await page.evaluate("window.webapp.releasePrompt()");
  const state = await waitFor("the read to end", async () => {
    const s = await page.evaluate("window.webapp.status()");
    return s.state === "done" || s.state === "error" ? s : null;
  }, 15000);
  step(`screenshot after the read: ${await shot("after")}`);
  if (state.state !== "done") throw new Error(`the page says: ${state.text}`);
  const fields = await page.evaluate(
    "[...document.querySelectorAll('#fields tr')].map((r) => [r.cells[0].textContent, r.cells[1].textContent])");
  const timing = await page.evaluate("document.getElementById('timing').textContent");
  step(`the card's fields (${timing.replace(/\.$/, "")}, with the prompt held for its screenshot)`);
  for (const [name, value] of fields) console.log(`   ${name.padEnd(16)} ${value}`);
  const apdus = (await run(stack.pcscStack, ["log", stack.pcscDir])).stdout.trim().split("\n");
  step(`the card received: ${apdus.join(" ")}`);
} catch (error) {
  console.error(`webapp-demo: ${error.message}`);
  if (stack) {
    console.error(`bridge log (tail):\n${readText(stack.hostLog).slice(-1500)}`);
    console.error(`server log (tail):\n${readText(stack.serverLog).slice(-1500)}`);
  }
  status = 1;
} finally {
  await stack?.stop();
  const left = processesUsing(work);
  if (left.length > 0) console.error(`webapp-demo: still running:\n${left.join("\n")}`);
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);
