// Shared set-up of the tab tests: one server and one browser per test file, a
// fresh data folder per page, and small helpers to read what the page shows.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

import { TEST_TIMEOUT, SUITE_TIMEOUT, WAIT_TIMEOUT, launchBrowser, openPage, settle, tempDir } from "./browser.mjs";
import { startServer } from "./server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const DRIVER = process.env.QUILLET_INVOKE || path.resolve(here, "../../../build/quillet-invoke");
export const ARTIFACTS = process.env.QUILLET_WEB_ARTIFACTS || path.resolve(here, "../../artifacts");
export { TEST_TIMEOUT, SUITE_TIMEOUT };

// Starts the server and the browser for the calling test file.
export function useHarness() {
  const h = { server: null, browser: null };
  before(async () => {
    assert.ok(existsSync(DRIVER), `command-line driver not found at ${DRIVER} (set QUILLET_INVOKE)`);
    h.server = await startServer({ driver: DRIVER });
    h.browser = await launchBrowser();
  });
  after(async () => {
    await h.browser?.close();
    await h.server?.close();
  });

  // Opens the page on a fresh data folder (`prepare(home)` fills it first),
  // waits for start-up, runs `body(opened, home)` and checks that the page
  // met no script error or policy violation.
  // `options.home` reuses a data folder (a restart), which the caller removes.
  h.withPage = async (options, body) => {
    const home = options.home ? { dir: options.home, remove() {} } : tempDir();
    try {
      if (options.prepare) options.prepare(home.dir);
      h.server.reset(home.dir);
      const opened = await openPage(h.browser, h.server, options);
      try {
        await settle(opened, h.server);
        await body(opened, home.dir);
        assert.deepEqual(await opened.problems(), []);
      } finally {
        await opened.close();
      }
    } finally {
      home.remove();
    }
  };
  // What the next file dialog answers (null: the user cancels).
  h.answerDialogs = (answer) => {
    h.server.state.dialog = answer;
  };
  h.calls = (cmd) => h.server.state.calls.filter((c) => c.cmd === cmd);
  h.settle = (opened) => settle(opened, h.server);
  return h;
}

// Polls a condition from the test's side.
export async function until(condition, timeoutMs = WAIT_TIMEOUT) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${condition}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

export const toastText = (page) => page.locator("#toast").textContent();

// [text, className] of a status line.
export const statusOf = (page, id) =>
  page.$eval(`#${id}`, (el) => [el.textContent, el.className]);

// The commands the page sent, in order, as logged by the test bridge.
export async function sentCommands(opened) {
  return (await opened.bridgeLog()).filter((e) => e.kind === "invoke").map((e) => e.cmd);
}

// A 16-bit PCM WAV file of a 440 Hz sine with the given peak (0..1).
export function sineWav(seconds, { rate = 44100, channels = 1, peak = 0.4 } = {}) {
  const n = Math.round(seconds * rate);
  const bytes = n * channels * 2;
  const buf = Buffer.alloc(44 + bytes);
  buf.write("RIFF", 0, "ascii");
  buf.writeUInt32LE(36 + bytes, 4);
  buf.write("WAVEfmt ", 8, "ascii");
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(channels, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * channels * 2, 28);
  buf.writeUInt16LE(channels * 2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36, "ascii");
  buf.writeUInt32LE(bytes, 40);
  for (let i = 0; i < n; i++) {
    const v = Math.round(32767 * peak * Math.sin((2 * Math.PI * 440 * i) / rate));
    for (let c = 0; c < channels; c++) buf.writeInt16LE(v, 44 + (i * channels + c) * 2);
  }
  return buf;
}

// Texts that must stay text wherever the page shows them.
export const HOSTILE = `a&b <i>x&lt; "q" 'z'`;
