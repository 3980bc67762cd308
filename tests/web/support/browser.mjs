// Headless Chromium from Debian, driven by playwright-core, with a test bridge
// of the shell's shape injected before the page's scripts run.

import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

export const CHROMIUM = process.env.QUILLET_CHROMIUM || "/usr/bin/chromium";
// The time bounds of the page tests. Each only catches a hang, so each is
// ten times or more what its step takes on a busy machine (a test there takes
// up to half a minute). A file's describe block stays below the file's ctest
// TIMEOUT (tests/web/tests.cmake), so that a hang is reported by its name.
export const TEST_TIMEOUT = 300000; // one test
export const SUITE_TIMEOUT = 1500000; // a describe block
export const WAIT_TIMEOUT = 120000; // one wait for a condition
const ACTION_TIMEOUT = 60000; // one page action: a click, a wait for a selector

export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (err) {
    throw new Error(`playwright-core is not installed in tests/web: run scripts/install-deps (npm ci). ${err.message}`);
  }
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM}: run scripts/install-deps`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: WAIT_TIMEOUT,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export function tempDir(prefix = "quillet-web-") {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Runs in the page before any of its scripts. Mirrors the shell's bridge:
// calls run one at a time in order, a command's events reach the listeners
// before its promise settles, rejections are the plain error text. Each
// call carries the page's token, by which the test server knows a closed
// page's late calls.
function testBridge(token) {
  const listeners = new Map();
  const log = [];
  const violations = [];
  let chain = Promise.resolve();
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`);
  });
  const dispatch = (name, payload) => {
    for (const handler of listeners.get(name) ?? []) {
      try {
        handler(payload);
      } catch (err) {
        setTimeout(() => {
          throw err;
        });
      }
    }
  };
  const invoke = (cmd, args = {}) => {
    const entry = { kind: "invoke", cmd, args: JSON.parse(JSON.stringify(args ?? {})) };
    log.push(entry);
    if (control.dryRun) {
      entry.settled = { ok: null };
      return Promise.resolve(null);
    }
    const run = chain.then(async () => {
      const res = await fetch("/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Quillet-Page": token },
        body: JSON.stringify({ cmd, args }),
      });
      const out = await res.json();
      for (const ev of out.events) dispatch(ev.name, ev.payload);
      entry.settled = out.ok ? { ok: out.reply } : { err: out.error };
      if (!out.ok) throw out.error;
      return out.reply;
    });
    chain = run.catch(() => {});
    return run;
  };
  const bridge = {
    invoke,
    listen(name, handler) {
      log.push({ kind: "listen", name });
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
    convertFileSrc: (p) => `${location.origin}/__asset/${encodeURIComponent(p)}`,
    // The shell's media server; while a test holds the media URLs, each
    // comes when the test releases them.
    mediaUrl(p) {
      log.push({ kind: "media", path: String(p) });
      const url = `${location.origin}/__media/${encodeURIComponent(p)}`;
      return new Promise((resolve) => {
        if (control.holdMedia) heldMedia.push(() => resolve(url));
        else resolve(url);
      });
    },
    revealItemInDir(paths) {
      log.push({ kind: "reveal", paths: JSON.parse(JSON.stringify(paths)) });
      const failure = control.revealFailure;
      return failure === null ? Promise.resolve(null) : Promise.reject(failure);
    },
  };
  // What the tests may change: the text the reveal service fails with (null:
  // it works), whether commands are only logged and answered null instead of
  // being run, and whether media URLs are held until releaseMedia().
  const control = { revealFailure: null, dryRun: false, holdMedia: false };
  const heldMedia = [];
  const releaseMedia = () => {
    for (const give of heldMedia.splice(0)) give();
  };
  Object.defineProperty(window, "__QUILLET__", { value: Object.freeze(bridge), writable: false, configurable: false });
  Object.defineProperty(window, "__testBridge", { value: { log, violations, dispatch, control, releaseMedia } });
}

function violationCollector() {
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`);
  });
  Object.defineProperty(window, "__testBridge", { value: { log: [], violations } });
}

// Opens the page in a fresh context. Collects console errors, page errors,
// policy violations and alert dialogs; `problems()` lists them all. With the
// bridge, the page is the one whose commands the server runs from now on;
// `close()` ends that and waits until the commands it sent have finished, so
// that none of them runs in, or is counted by, the test after it.
export async function openPage(browser, server, { bridge = true, path: pagePath = "/", beforeGoto } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  context.setDefaultTimeout(ACTION_TIMEOUT);
  const token = randomUUID();
  if (bridge) {
    await context.addInitScript(testBridge, token);
    server.admit(token);
  } else {
    await context.addInitScript(violationCollector);
  }
  const page = await context.newPage();
  const errors = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => errors.push(`pageerror: ${err.message}`));
  page.on("dialog", async (dialog) => {
    errors.push(`dialog: ${dialog.type()} ${dialog.message()}`);
    await dialog.dismiss();
  });
  if (beforeGoto) await beforeGoto(page);
  await page.goto(server.origin + pagePath, { waitUntil: "load" });
  return {
    page,
    context,
    async problems() {
      const violations = await page.evaluate(() => window.__testBridge.violations.slice());
      return [...errors, ...violations.map((v) => `csp: ${v}`), ...server.state.harnessErrors];
    },
    bridgeLog: () => page.evaluate(() => window.__testBridge.log.map((e) => ({ ...e }))),
    async close() {
      await context.close();
      if (bridge) {
        server.retire(token);
        await server.idle();
      }
    },
  };
}

// Waits until the page has sent no new command for a moment and the server
// has answered everything (start-up chains send follow-up requests).
export async function settle(opened, server, quietMs = 300) {
  let last = -1;
  for (let i = 0; i < 200; i++) {
    await server.idle();
    const n = (await opened.bridgeLog()).length;
    const pending = await opened.page.evaluate(() =>
      window.__testBridge.log.some((e) => e.kind === "invoke" && !e.settled));
    if (n === last && !pending) return;
    last = n;
    await new Promise((r) => setTimeout(r, quietMs));
  }
  throw new Error("page did not settle");
}
