// Headless Chromium from Debian, driven by playwright-core, with a test bridge
// of the shell's shape injected before the page's scripts run.

import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

export const CHROMIUM = process.env.QUILLET_CHROMIUM || "/usr/bin/chromium";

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
    timeout: 60000,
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
// before its promise settles, rejections are the plain error text.
function testBridge() {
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
        headers: { "Content-Type": "application/json" },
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
    // The shell's media server, after an optional delay that tests set.
    mediaUrl(p) {
      log.push({ kind: "media", path: String(p) });
      const url = `${location.origin}/__media/${encodeURIComponent(p)}`;
      return new Promise((resolve) => setTimeout(() => resolve(url), control.mediaDelayMs));
    },
    revealItemInDir(paths) {
      log.push({ kind: "reveal", paths: JSON.parse(JSON.stringify(paths)) });
      const failure = control.revealFailure;
      return failure === null ? Promise.resolve(null) : Promise.reject(failure);
    },
  };
  // What the tests may change: the text the reveal service fails with (null:
  // it works), whether commands are only logged and answered null instead of
  // being run, and how long the media URL takes to come.
  const control = { revealFailure: null, dryRun: false, mediaDelayMs: 0 };
  Object.defineProperty(window, "__QUILLET__", { value: Object.freeze(bridge), writable: false, configurable: false });
  Object.defineProperty(window, "__testBridge", { value: { log, violations, dispatch, control } });
}

function violationCollector() {
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`);
  });
  Object.defineProperty(window, "__testBridge", { value: { log: [], violations } });
}

// Opens the page in a fresh context. Collects console errors, page errors,
// policy violations and alert dialogs; `problems()` lists them all.
export async function openPage(browser, server, { bridge = true, path: pagePath = "/", beforeGoto } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  context.setDefaultTimeout(20000);
  await context.addInitScript(bridge ? testBridge : violationCollector);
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
    close: () => context.close(),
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
