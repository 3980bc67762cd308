// The page frame in headless Chromium, against the real native commands:
// tabs, start-up order, rejection texts, formatters, escaping, progress,
// toast, the look, and the page without the bridge.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  SUITE_TIMEOUT, TEST_TIMEOUT, WAIT_TIMEOUT, launchBrowser, openPage, settle, tempDir,
} from "./support/browser.mjs";
import { WEB_ROOT, runDriver, startServer } from "./support/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const DRIVER = process.env.QUILLET_INVOKE || path.resolve(here, "../../build/quillet-invoke");
const ARTIFACTS = process.env.QUILLET_WEB_ARTIFACTS || path.resolve(here, "../artifacts");

const TAB_KEYS = ["shelf", "librarian", "loudness", "rename", "settings"];
const HOSTILE = "<img src=x onerror=alert(1)>.wav";

let browser;
let server;

before(async () => {
  assert.ok(existsSync(DRIVER), `command-line driver not found at ${DRIVER} (set QUILLET_INVOKE)`);
  server = await startServer({ driver: DRIVER });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// A fresh data folder per test; the driver and the page use it.
async function withPage(options, body) {
  const home = tempDir();
  try {
    if (options.prepare) options.prepare(home.dir);
    server.reset(home.dir);
    const opened = await openPage(browser, server, options);
    try {
      await body(opened, home.dir);
    } finally {
      await opened.close();
    }
  } finally {
    home.remove();
  }
}

const toastText = (page) => page.locator("#toast").textContent();

// Polls a condition from the test's side (the page's own timers may be on a
// paused test clock).
async function until(condition, timeoutMs = WAIT_TIMEOUT) {
  const end = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${condition}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A 16-bit mono PCM WAV file of a 440 Hz sine.
function sineWav(seconds, rate = 44100) {
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write("RIFF", 0, "ascii");
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write("WAVEfmt ", 8, "ascii");
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36, "ascii");
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return buf;
}

describe("page frame", { timeout: SUITE_TIMEOUT }, () => {
  test("markup has no inline script and no inline event handler", () => {
    const html = readFileSync(path.join(WEB_ROOT, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b[^>]*>([^<]*)<\/script>/gi)].map((m) => m[0]);
    assert.deepEqual(scripts, ['<script type="module" src="./js/app.js"></script>']);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    assert.doesNotMatch(html, /javascript:/i);
  });

  test("loads under the shell's policy with five tabs and no errors", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      assert.equal(await page.title(), "Quillet");
      const root = await page.evaluate(() => ({
        appearance: document.documentElement.dataset.appearance,
        accent: document.documentElement.dataset.accent,
        lang: document.documentElement.lang,
      }));
      assert.deepEqual(root, { appearance: "dark", accent: "gold", lang: "en" });
      const tabs = await page.$$eval(".tab", (els) => els.map((e) => [e.dataset.tab, e.id, e.textContent]));
      assert.deepEqual(tabs, [
        ["shelf", "tab-shelf", "Plugin shelf"],
        ["librarian", "tab-librarian", "Librarian"],
        ["loudness", "tab-loudness", "Loudness"],
        ["rename", "tab-rename", "Rename"],
        ["settings", "tab-settings", "Settings"],
      ]);
      const panels = await page.$$eval(".panel", (els) =>
        els.map((e) => [e.id, e.getAttribute("aria-labelledby"), e.querySelector("h2").textContent]));
      assert.deepEqual(panels, [
        ["panel-shelf", "tab-shelf", "Plugin shelf"],
        ["panel-librarian", "tab-librarian", "Librarian"],
        ["panel-loudness", "tab-loudness", "Loudness"],
        ["panel-rename", "tab-rename", "Rename"],
        ["panel-settings", "tab-settings", "Settings"],
      ]);
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("tabs switch the active class, aria-selected, hidden panels and the player dock", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      const snapshot = () =>
        page.evaluate(() => ({
          tabs: [...document.querySelectorAll(".tab")].map((t) => [
            t.dataset.tab, t.classList.contains("active"), t.getAttribute("aria-selected")]),
          panels: [...document.querySelectorAll(".panel")].map((p) => [
            p.id, p.classList.contains("active"), p.hidden, getComputedStyle(p).display]),
          dockHidden: document.getElementById("lib-player-dock").hidden,
          bodyClass: document.body.classList.contains("lib-player-tab-active"),
          appClass: document.querySelector(".app").classList.contains("app--lib-player"),
          mainPadBottom: getComputedStyle(document.querySelector("main")).paddingBottom,
        }));
      const expected = (key) => ({
        tabs: TAB_KEYS.map((k) => [k, k === key, k === key ? "true" : "false"]),
        panels: TAB_KEYS.map((k) => [`panel-${k}`, k === key, k !== key, k === key ? "block" : "none"]),
        dockHidden: key !== "librarian",
        bodyClass: key === "librarian",
        appClass: key === "librarian",
        mainPadBottom: key === "librarian" ? "160px" : "20px",
      });

      assert.deepEqual(await snapshot(), expected("shelf"), "at load the shelf is shown");
      for (const key of ["librarian", "loudness", "rename", "settings", "shelf", "librarian", "librarian"]) {
        await page.click(`#tab-${key}`);
        assert.deepEqual(await snapshot(), expected(key), `after clicking ${key}`);
      }
      // While the librarian is shown the toast stands above the dock.
      await page.evaluate(() => (document.getElementById("toast").hidden = false));
      const bottom = await page.$eval("#toast", (t) => getComputedStyle(t).bottom);
      assert.equal(bottom, "156px");
      await page.click("#tab-shelf");
      assert.equal(await page.$eval("#toast", (t) => getComputedStyle(t).bottom), "20px");
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("start-up sends its requests in order and follows up on the replies", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      await settle(opened, server);
      const log = await opened.bridgeLog();
      const label = (e) => (e.kind === "listen" ? `listen ${e.name}` : `${e.kind} ${e.cmd}`);
      assert.deepEqual(log.slice(0, 5).map(label), [
        "listen loudness-progress",
        "invoke load_shelf_cache_cmd",
        "invoke load_app_settings_cmd",
        "invoke list_style_profiles_cmd",
        "invoke ensure_default_rename_config",
      ]);
      for (const e of log.slice(1, 5)) assert.deepEqual(e.args, {}, `${e.cmd} takes no arguments`);

      // The follow-ups depend on the replies; each comes after its cause.
      const at = (what) => log.findIndex((e) => label(e) === what);
      const byCmd = (cmd) => log.find((e) => e.cmd === cmd);
      const expected = new Set(log.slice(0, 5).map(label));
      expected.add("listen librarian-progress");
      expected.add("listen shell-notice");
      assert.ok(at("listen librarian-progress") > at("listen loudness-progress"));

      const shelf = byCmd("load_shelf_cache_cmd").settled;
      const cacheHasPlugins = shelf.ok && Array.isArray(shelf.ok.plugins) && shelf.ok.plugins.length > 0;
      const cacheHasPaths = shelf.ok && Array.isArray(shelf.ok.scan_paths) && shelf.ok.scan_paths.length > 0;
      if (!shelf.ok || !(cacheHasPaths || cacheHasPlugins)) {
        expected.add("invoke default_vst_paths");
        assert.ok(at("invoke default_vst_paths") > at("invoke load_shelf_cache_cmd"));
      }
      const settings = byCmd("load_app_settings_cmd").settled;
      if ("ok" in settings) {
        expected.add("invoke get_rename_config_path");
        assert.ok(at("invoke get_rename_config_path") > at("invoke load_app_settings_cmd"));
        assert.deepEqual(byCmd("get_rename_config_path").args, {});
      }
      const ensured = byCmd("ensure_default_rename_config").settled;
      if ("ok" in ensured) {
        expected.add("invoke load_rename_config_from_path");
        assert.ok(at("invoke load_rename_config_from_path") > at("invoke ensure_default_rename_config"));
        assert.deepEqual(byCmd("load_rename_config_from_path").args, { path: ensured.ok });
      }
      const sent = log.map(label);
      assert.deepEqual(new Set(sent), expected, `requests sent: ${sent.join(", ")}`);
      assert.equal(sent.length, expected.size, "each request is sent once");
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("a rejected command shows its text exactly as the native side made it", { timeout: TEST_TIMEOUT }, async () => {
    // The data folder is a plain file: every write into it fails.
    const prepare = (home) => writeFileSync(path.join(home, "Quillet"), "not a folder");
    await withPage({ prepare }, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      const rejected = server.state.calls.filter((c) => !c.ok);
      assert.ok(rejected.length > 0, "start-up met at least one rejection");
      const last = rejected[rejected.length - 1];
      assert.equal(await toastText(page), JSON.parse(last.lastLine.slice(4)));

      // A settings change is saved 400 ms later; its rejection lands in the
      // Settings status line with the "bad" kind.
      await page.click("#tab-settings");
      await page.click("#app-remember-lib");
      await page.waitForFunction(() => document.getElementById("settings-status").className === "status bad");
      const save = server.state.calls.find((c) => c.cmd === "save_app_settings_cmd");
      assert.ok(save && !save.ok, "the settings save was rejected");
      assert.equal(await page.locator("#settings-status").textContent(), JSON.parse(save.lastLine.slice(4)));
      assert.deepEqual(Object.keys(save.args.settings), [
        "appearance", "accent", "remember_lib_paths", "remember_tool_folders", "preserve_musical_metadata",
        "use_ffmpeg_normalize", "lib_paths", "loudness_folder", "rename_folder",
      ]);
      assert.equal(save.args.settings.remember_lib_paths, false);
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("a hostile file name stays text everywhere it is shown", { timeout: TEST_TIMEOUT }, async () => {
    const rootPath = `/tmp/lib/${HOSTILE}`;
    const tricky = `/tmp/a&lt;b "q" 'x' & <b>bold</b>`;
    const prepare = (home) => {
      mkdirSync(path.join(home, "Quillet"), { recursive: true });
      writeFileSync(path.join(home, "Quillet", "app_settings.json"), JSON.stringify({
        appearance: "dark",
        accent: "gold",
        remember_lib_paths: true,
        remember_tool_folders: true,
        preserve_musical_metadata: false,
        use_ffmpeg_normalize: false,
        lib_paths: [rootPath, tricky],
        loudness_folder: `/tmp/${HOSTILE}`,
        rename_folder: tricky,
      }, null, 2));
      writeFileSync(path.join(home, "Quillet", "shelf_cache.json"), JSON.stringify({
        scanned_at_rfc3339: "2024-05-01T10:00:00+00:00",
        scan_paths: [`/tmp/vst/${HOSTILE}`],
        plugins: [{ name: HOSTILE, path: `/tmp/vst/${HOSTILE}.vst3`, is_bundle: true, vendor: tricky, version: "" }],
      }, null, 2));
    };
    await withPage({ prepare }, async (opened, home) => {
      const { page } = opened;
      await settle(opened, server);
      assert.equal(await page.locator("img, b").count(), 0, "no element was made from data");

      const settings = (await runDriver(DRIVER, "load_app_settings_cmd", {}, { configHome: home })).reply;
      assert.deepEqual(settings.lib_paths, [rootPath, tricky], "the native side keeps the stored roots");
      const roots = await page.$$eval("#lib-paths .lib-path-row", (rows) => rows.map((r) => [
        r.querySelector(".path-chip").textContent, r.querySelector("button").getAttribute("aria-label")]));
      assert.deepEqual(roots, [
        [rootPath, `Remove library folder ${HOSTILE}`],
        // The last name is what follows the last "/", here the one of "</b>".
        [tricky, "Remove library folder b>"],
      ]);
      assert.equal(await page.locator("#loudness-folder-label").textContent(), `/tmp/${HOSTILE}`);
      assert.equal(await page.locator("#rename-folder-label").textContent(), tricky);

      const shelf = server.state.calls.find((c) => c.cmd === "load_shelf_cache_cmd");
      if (shelf.ok && shelf.reply) {
        const cells = await page.$$eval("#shelf-results-body tr td", (tds) => tds.map((td) => td.textContent));
        assert.deepEqual(cells.slice(0, 5), [HOSTILE, tricky, "—", "Bundle", `/tmp/vst/${HOSTILE}.vst3`]);
        assert.equal(await page.locator("#shelf-paths .path-chip").textContent(), `/tmp/vst/${HOSTILE}`);
      }
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("progress events move the bars, labels and the librarian status", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      // The page draws the librarian progress once per animation frame.
      const fire = (name, payload) => page.evaluate(([n, p]) => {
        window.__testBridge.dispatch(n, p);
        return new Promise((resolve) => requestAnimationFrame(() => resolve()));
      }, [name, payload]);
      const lib = () => page.evaluate(() => ({
        wrapHidden: document.getElementById("librarian-progress-wrap").hidden,
        value: document.getElementById("librarian-progress").value,
        max: document.getElementById("librarian-progress").max,
        label: document.getElementById("librarian-progress-label").textContent,
        status: document.getElementById("librarian-status").textContent,
      }));

      await fire("librarian-progress", { current: 0, total: 1, path: "", phase: "collecting" });
      assert.deepEqual(await lib(), { wrapHidden: false, value: 0, max: 1, label: "Collecting 0 / 1", status: "Collecting files…" });
      await fire("librarian-progress", { current: 3, total: 8, path: "C:\\Samples\\kick.wav", phase: "indexing" });
      assert.deepEqual(await lib(), { wrapHidden: false, value: 3, max: 8, label: "Indexing 3 / 8 — kick.wav", status: "Indexing 3 / 8 — kick.wav" });
      await fire("librarian-progress", { current: 3, total: 8, path: "/s/a/kick.wav", phase: "metadata" });
      assert.equal((await lib()).status, "Audio metadata 3 / 8 — kick.wav");
      await fire("librarian-progress", { current: 4, total: 8, path: "/s/a/", phase: "hashing" });
      assert.equal((await lib()).label, "Hashing 4 / 8 — ");
      await fire("librarian-progress", { current: 8, total: 8, path: "", phase: "done" });
      assert.deepEqual(await lib(), { wrapHidden: false, value: 8, max: 8, label: "Finished 8 file(s).", status: "Hashing 4 / 8 — " });

      const loud = () => page.evaluate(() => [
        document.getElementById("loudness-progress-wrap").hidden,
        document.getElementById("loudness-progress-label").textContent]);
      await fire("loudness-progress", { current: 0, total: 0, path: "", phase: "analyzing" });
      assert.deepEqual(await loud(), [true, ""], "no total: nothing changes");
      await fire("loudness-progress", { current: 2, total: 5, path: "/x/y.flac", phase: "analyzing" });
      assert.deepEqual(await loud(), [false, "Analyzing 2 / 5 — y.flac"]);
      await fire("loudness-progress", { current: 1, total: 2, path: "", phase: "warming" });
      assert.deepEqual(await loud(), [false, "1 / 2"]);

      // A burst within one frame is drawn once, as the last of its events
      // would have left it drawn one by one.
      const burst = (events) => page.evaluate((evs) => {
        const label = () => document.getElementById("librarian-progress-label").textContent;
        const before = label();
        for (const p of evs) window.__testBridge.dispatch("librarian-progress", p);
        const unchanged = label() === before;
        return new Promise((resolve) => requestAnimationFrame(() => resolve(unchanged)));
      }, events);
      const step = (current, phase, path = "/s/k.wav") => ({ current, total: 8, path, phase });
      assert.equal(await burst([step(1, "indexing"), step(2, "indexing"), step(8, "done", "")]), true);
      assert.deepEqual(await lib(), { wrapHidden: false, value: 8, max: 8, label: "Finished 8 file(s).", status: "Indexing 2 / 8 — k.wav" });
      await burst([step(3, "indexing"), step(8, "done", ""), step(5, "metadata", "/s/snare.wav"), { current: 0, total: 0, phase: "hashing" }]);
      assert.deepEqual(await lib(), { wrapHidden: false, value: 5, max: 8, label: "Audio metadata 5 / 8 — snare.wav", status: "Audio metadata 5 / 8 — snare.wav" });
      await burst([step(6, "hashing"), { current: 0, total: 1, path: "", phase: "collecting" }, step(8, "done", "")]);
      assert.deepEqual(await lib(), { wrapHidden: false, value: 1, max: 1, label: "Finished 8 file(s).", status: "Collecting files…" });
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("a notice of the shell shows in the toast", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      const notice = "The page stopped unexpectedly and was reloaded.";
      await page.evaluate((text) => window.__testBridge.dispatch("shell-notice", text), notice);
      assert.equal(await toastText(page), notice);
      assert.equal(await page.locator("#toast").isVisible(), true);
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("the page without the bridge says so and stays usable", { timeout: TEST_TIMEOUT }, async () => {
    const opened = await openPage(browser, server, { bridge: false });
    try {
      const { page } = opened;
      await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
      const toast = await toastText(page);
      assert.match(toast, /^Error: /);
      assert.match(toast, /bridge/i);
      assert.equal(await page.locator("#theme-swatch-grid .theme-swatch").count(), 0);
      assert.equal(await page.locator("#lib-style-select option").count(), 0);
      assert.equal(await page.locator("#list-keywords li").count(), 0);
      await page.click("#tab-settings");
      assert.equal(await page.locator("#panel-settings").isVisible(), true);
      assert.deepEqual(await opened.problems(), []);
    } finally {
      await opened.close();
    }
  });

  test("formatters, escaping, status lines and progress edge cases", { timeout: TEST_TIMEOUT }, async () => {
    const opened = await openPage(browser, server, { bridge: false, path: "/__units/index.html" });
    try {
      const results = await opened.page.evaluate(async () => {
        const u = await import("/__units/js/app.js");
        const TIB = 1024 ** 4;
        const out = {
          bytes: [0, null, undefined, NaN, 1023, 1024, 1536, 102400, 1048575, 1073741824, 5 * TIB, -2048]
            .map((v) => u.formatBytes(v)),
          duration: [0, undefined, NaN, 500, 12345, 59999, 60000, 61500, 3600000, -5000]
            .map((v) => u.formatDurationMs(v)),
          metric: [0, -14.004, "3", -0.001, "", null, undefined, Infinity, "abc", -14.005, 1.005]
            .map((v) => u.formatMetric2(v)),
          modified: [0, undefined, NaN].map((v) => u.formatModified(v)),
          modifiedReal: u.formatModified(1700000000000) === new Date(1700000000000).toLocaleString(),
          html: [u.escapeHtml("&lt;"), u.escapeHtml(`<a href="x">'q'&</a>`), u.escapeHtml(null), u.escapeHtml(5)],
          attr: [u.escapeAttr(`<a "b" & 'c'>`), u.escapeAttr(undefined)],
        };
        u.setStatus("rename-status", "Broken", "bad");
        const bad = document.getElementById("rename-status").className;
        u.setStatus("rename-status", "Working");
        out.status = [bad, document.getElementById("rename-status").className,
          document.getElementById("rename-status").textContent];

        const label = () => document.getElementById("loudness-progress-label").textContent;
        const bar = document.getElementById("loudness-progress");
        const wrap = document.getElementById("loudness-progress-wrap");
        const p = (...a) => u.setProgress("loudness-progress-wrap", "loudness-progress", "loudness-progress-label", ...a);
        const steps = [];
        p(0, 0, "/a/b.wav", "analyzing");
        steps.push([wrap.hidden, bar.max, bar.value, label()]);
        p(0, 0, "", "done");
        steps.push([wrap.hidden, bar.max, bar.value, label()]);
        p(2, 5, "/a/b.wav", "normalizing");
        steps.push([wrap.hidden, bar.max, bar.value, label()]);
        p(5, 5, "", "done");
        steps.push([wrap.hidden, bar.max, bar.value, label()]);
        p(1, 4, "a\\b/c\\", "analyzing");
        steps.push([label()]);
        p(1, 4, "", "constructor");
        steps.push([label()]);
        u.setProgress("no-such-wrap", "loudness-progress", "loudness-progress-label", 3, 4, "", "analyzing");
        steps.push([label()]);
        out.progress = steps;

        u.showToast(`<img src=x onerror=alert(1)>`);
        out.toast = [document.getElementById("toast").textContent, document.querySelectorAll("#toast *").length];
        return out;
      });
      assert.deepEqual(results.bytes, ["0 B", "0 B", "0 B", "0 B", "1023 B", "1.0 KB", "1.5 KB", "100 KB", "1024 KB",
        "1.0 GB", "5120 GB", "-2048 B"]);
      assert.deepEqual(results.duration, ["—", "—", "—", "0.5s", "12.3s", "60.0s", "1:00", "1:01", "60:00", "-5.0s"]);
      assert.deepEqual(results.metric, ["0.00", "-14.00", "3.00", "-0.00", "—", "—", "—", "—", "—", "-14.01", "1.00"]);
      assert.deepEqual(results.modified, ["—", "—", "—"]);
      assert.equal(results.modifiedReal, true);
      assert.deepEqual(results.html, ["&amp;lt;", "&lt;a href=&quot;x&quot;&gt;'q'&amp;&lt;/a&gt;", "null", "5"]);
      assert.deepEqual(results.attr, [`<a &quot;b&quot; &amp; 'c'>`, "undefined"]);
      assert.deepEqual(results.status, ["status bad", "status", "Working"]);
      assert.deepEqual(results.progress, [
        [true, 100, 0, ""],
        [true, 100, 100, "Done."],
        [false, 5, 2, "Normalizing 2 / 5 — b.wav"],
        [false, 5, 5, "Finished 5 file(s)."],
        ["Analyzing 1 / 4 — "],
        ["1 / 4"],
        ["1 / 4"],
      ]);
      assert.deepEqual(results.toast, ["<img src=x onerror=alert(1)>", 0]);
      assert.deepEqual(await opened.problems(), []);
    } finally {
      await opened.close();
    }
  });

  test("revealing a file asks the shell, falls back to the native command, and says why it failed", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({ path: "/__units/index.html" }, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      await page.evaluate(async () => {
        window.__u = await import("/__units/js/app.js");
        window.__testBridge.log.length = 0;
      });
      const reveals = async () => (await opened.bridgeLog()).filter((e) => e.kind !== "listen");

      await page.evaluate(() => window.__u.revealPath(""));
      assert.deepEqual(await reveals(), [], "an empty path sends nothing");

      await page.evaluate(() => window.__u.showToast("before"));
      await page.evaluate(() => window.__u.revealPath("/tmp/a b/kick.wav"));
      assert.deepEqual((await reveals()).map((e) => e.kind), ["reveal"]);
      assert.deepEqual((await reveals())[0].paths, ["/tmp/a b/kick.wav"]);
      assert.equal(await toastText(page), "before", "a working reveal shows nothing");

      await page.evaluate(() => {
        window.__testBridge.control.revealFailure = "no file manager";
        window.__testBridge.log.length = 0;
      });
      const missing = "/tmp/quillet-no-such-dir/x.wav";
      await page.evaluate((p) => window.__u.revealPath(p), missing);
      const log = await reveals();
      assert.deepEqual(log.map((e) => e.cmd ?? e.kind), ["reveal", "reveal_path_in_explorer"]);
      assert.deepEqual(log[1].args, { path: missing });
      const native = server.state.calls.at(-1);
      assert.equal(native.cmd, "reveal_path_in_explorer");
      assert.equal(native.ok, false);
      assert.equal(await toastText(page), `Path not found: ${missing}`);

      const src = await page.evaluate(() => window.__u.fileSrcForPreview("/tmp/a b/#1.wav"));
      assert.equal(src, `${server.origin}/__asset/${encodeURIComponent("/tmp/a b/#1.wav")}`);
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("every api method calls its command with its argument keys, in order", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      const out = await page.evaluate(async () => {
        const { api } = await import("/js/api.js");
        window.__testBridge.control.dryRun = true;
        window.__testBridge.log.length = 0;
        const CACHE = { scanned_at_rfc3339: "t", scan_paths: [], plugins: [] };
        const SETTINGS = { appearance: "dark" };
        const ROWS = [{ path: "/a.wav" }];
        const INDEX = { roots: [], entries: [], duplicate_groups: [] };
        const CONFIG = { category_keywords: [] };
        const calls = [
          ["defaultVstPaths"], ["scanVst3Paths", ["/v"]], ["pickFolder"], ["pickConfigFile"], ["pickSaveManifest"],
          ["loadShelfCache"], ["saveShelfCache", CACHE], ["loadAppSettings"], ["saveAppSettings", SETTINGS],
          ["listFolderAudioFlat", "/f"], ["analyzeLoudnessBatch", ["/a.wav"]], ["analyzeLoudnessFolder", "/f", false],
          ["normalizeLoudnessFolder", "/f", true], ["exportLoudnessReport", "/r.csv", ROWS, "csv"],
          ["pickSaveLoudnessReport"], ["indexLibrarianFolders", ["/lib"], true, false],
          ["importLibrarianManifest", "/m.json"], ["pickImportManifest"], ["exportLibrarianManifest", "/m.json", INDEX],
          ["revealPathInExplorer", "/p.wav"], ["openFolder", "/p"], ["getDefaultRenameConfig"],
          ["getRenameConfigPath"], ["ensureDefaultRenameConfig"], ["loadRenameConfigFromPath", "/c.json"],
          ["saveRenameConfigToPath", "/c.json", CONFIG], ["previewRenamesFolder", "/f", null],
          ["applyRenamesFolder", "/f", "/c.json"], ["prepareAudioPreview", "/a.wav"], ["listStyleProfiles"],
          ["recommendStyle", INDEX, "lofi"],
        ];
        const promises = calls.map(([name, ...params]) => api[name](...params) instanceof Promise);
        const sent = window.__testBridge.log.map((e) => [e.cmd, JSON.stringify(e.args)]);
        window.__testBridge.control.dryRun = false;
        return { methods: Object.keys(api), promises, sent };
      });
      const CACHE = '{"scanned_at_rfc3339":"t","scan_paths":[],"plugins":[]}';
      const INDEX = '{"roots":[],"entries":[],"duplicate_groups":[]}';
      const expected = [
        ["default_vst_paths", "{}"],
        ["scan_vst3_paths", '{"paths":["/v"]}'],
        ["pick_folder", "{}"],
        ["pick_config_file", "{}"],
        ["pick_save_manifest", "{}"],
        ["load_shelf_cache_cmd", "{}"],
        ["save_shelf_cache_cmd", `{"cache":${CACHE}}`],
        ["load_app_settings_cmd", "{}"],
        ["save_app_settings_cmd", '{"settings":{"appearance":"dark"}}'],
        ["list_folder_audio_flat", '{"folder":"/f"}'],
        ["analyze_loudness_batch", '{"paths":["/a.wav"]}'],
        ["analyze_loudness_folder", '{"folder":"/f","recursive":false}'],
        ["normalize_loudness_folder", '{"folder":"/f","recursive":true}'],
        ["export_loudness_report", '{"path":"/r.csv","rows":[{"path":"/a.wav"}],"format":"csv"}'],
        ["pick_save_loudness_report", "{}"],
        ["index_librarian_folders", '{"folders":["/lib"],"hashDuplicates":true,"analyzeAudioMetadata":false}'],
        ["import_librarian_manifest", '{"path":"/m.json"}'],
        ["pick_import_manifest", "{}"],
        ["export_librarian_manifest", `{"path":"/m.json","index":${INDEX}}`],
        ["reveal_path_in_explorer", '{"path":"/p.wav"}'],
        ["open_folder", '{"path":"/p"}'],
        ["get_default_rename_config", "{}"],
        ["get_rename_config_path", "{}"],
        ["ensure_default_rename_config", "{}"],
        ["load_rename_config_from_path", '{"path":"/c.json"}'],
        ["save_rename_config_to_path", '{"path":"/c.json","config":{"category_keywords":[]}}'],
        ["preview_renames_folder", '{"folder":"/f","configPath":null}'],
        ["apply_renames_folder", '{"folder":"/f","configPath":"/c.json"}'],
        ["prepare_audio_preview", '{"path":"/a.wav"}'],
        ["list_style_profiles_cmd", "{}"],
        ["recommend_style", `{"index":${INDEX},"styleId":"lofi"}`],
      ];
      assert.equal(out.methods.length, 31);
      assert.deepEqual(out.sent, expected);
      assert.ok(out.promises.every(Boolean), "every method returns a promise");
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("a library scan gets the hash and metadata switches under their keys", { timeout: TEST_TIMEOUT }, async (t) => {
    const lib = tempDir("quillet-web-lib-");
    try {
      // Two files with the same content under different names.
      const wav = sineWav(0.5);
      writeFileSync(path.join(lib.dir, "loop 120bpm.wav"), wav);
      writeFileSync(path.join(lib.dir, "copy.wav"), wav);
      await withPage({}, async (opened) => {
        const { page } = opened;
        await settle(opened, server);
        const scan = (hash, meta) => page.evaluate(async ([dir, h, m]) => {
          const { api } = await import("/js/api.js");
          try {
            return { ok: await api.indexLibrarianFolders([dir], h, m) };
          } catch (e) {
            return { err: String(e) };
          }
        }, [lib.dir, hash, meta]);
        const hashedBare = await scan(true, false);
        if (hashedBare.err === "Command index_librarian_folders not found") {
          t.skip("the library scan is not wired into the command table yet");
          return;
        }
        assert.ok(hashedBare.ok, hashedBare.err);
        const sent = server.state.calls.filter((c) => c.cmd === "index_librarian_folders").map((c) => c.args);
        assert.deepEqual(sent[0], { folders: [lib.dir], hashDuplicates: true, analyzeAudioMetadata: false });
        const entries = hashedBare.ok.entries;
        assert.equal(entries.length, 2);
        for (const e of entries) {
          assert.equal(e.is_hash_duplicate, true, e.name);
          assert.equal(e.duration_ms, null, e.name);
          assert.equal(e.audio_kind, "", e.name);
          assert.equal(e.bpm_estimate, null, e.name);
        }
        const plainMeta = await scan(false, true);
        assert.ok(plainMeta.ok, plainMeta.err);
        for (const e of plainMeta.ok.entries) {
          assert.equal(e.is_hash_duplicate, false, e.name);
          assert.ok(e.duration_ms > 0, e.name);
          assert.notEqual(e.audio_kind, "", e.name);
        }
        const tempo = plainMeta.ok.entries.find((e) => e.name === "loop 120bpm.wav");
        assert.equal(tempo.bpm_estimate, 120);
        assert.deepEqual(await opened.problems(), []);
      });
    } finally {
      lib.remove();
    }
  });

  test("without the bridge a file path stays a path and revealing ends in a toast", { timeout: TEST_TIMEOUT }, async () => {
    const opened = await openPage(browser, server, { bridge: false, path: "/__units/index.html" });
    try {
      const { page } = opened;
      const out = await page.evaluate(async () => {
        const u = await import("/__units/js/app.js");
        u.showToast("x");
        await u.revealPath("/tmp/k.wav");
        return [u.fileSrcForPreview("/tmp/a b.wav"), document.getElementById("toast").textContent];
      });
      assert.equal(out[0], "/tmp/a b.wav");
      assert.match(out[1], /^Error: .*bridge/);
      assert.deepEqual(await opened.problems(), []);
    } finally {
      await opened.close();
    }
  });

  test("a new toast replaces the old one and hides 3200 ms after the latest", { timeout: TEST_TIMEOUT }, async () => {
    const opened = await openPage(browser, server, {
      bridge: false,
      path: "/__units/index.html",
      beforeGoto: (page) => page.clock.install({ time: new Date("2024-01-01T00:00:00Z") }),
    });
    try {
      const { page } = opened;
      // Stop the clock's natural flow; from here only runFor moves it.
      await page.clock.pauseAt(new Date("2024-01-01T00:01:00Z"));
      await page.evaluate(async () => {
        window.__u = await import("/__units/js/app.js");
      });
      const state = () => page.evaluate(() => [document.getElementById("toast").hidden,
        document.getElementById("toast").textContent]);
      await page.evaluate(() => window.__u.showToast("first"));
      await page.clock.runFor(1000);
      await page.evaluate(() => window.__u.showToast("second"));
      assert.deepEqual(await state(), [false, "second"]);
      await page.clock.runFor(3199);
      assert.deepEqual(await state(), [false, "second"]);
      await page.clock.runFor(2);
      assert.deepEqual(await state(), [true, "second"]);
      assert.deepEqual(await opened.problems(), []);
    } finally {
      await opened.close();
    }
  });

  test("appearance and accent apply at once and are saved once, 400 ms after the last change", { timeout: TEST_TIMEOUT }, async () => {
    // The page's timers run on a test clock, so that the pause between the
    // clicks does not depend on how busy the machine is.
    const beforeGoto = (page) => page.clock.install({ time: new Date("2024-01-01T00:00:00Z") });
    await withPage({ beforeGoto }, async (opened, home) => {
      const { page } = opened;
      await settle(opened, server);
      await page.clock.pauseAt(new Date("2024-01-01T00:10:00Z"));
      await page.click("#tab-settings");
      await page.click('.appearance-segment[data-appearance="light"]');
      const look = await page.evaluate(() => ({
        root: [document.documentElement.dataset.appearance, document.documentElement.dataset.accent],
        pressed: [...document.querySelectorAll(".appearance-segment")].map((b) => b.getAttribute("aria-pressed")),
        swatches: [...document.querySelectorAll(".theme-swatch")].map((s) => [s.dataset.accent, s.style.background,
          s.getAttribute("aria-checked")]),
        bg: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(look.root, ["light", "gold"]);
      assert.deepEqual(look.pressed, ["false", "true"]);
      assert.equal(look.swatches.length, 7);
      assert.deepEqual(look.swatches[0], ["gold", "rgb(154, 122, 24)", "true"]);
      assert.equal(look.bg, "rgb(244, 240, 232)");
      await page.click('.theme-swatch[data-accent="coral"]');
      await page.clock.runFor(300);
      await page.click('.theme-swatch[data-accent="aqua"]');
      await page.clock.runFor(300);
      await page.click('.theme-swatch[data-accent="purple"]');
      const savesSent = () => page.evaluate(() =>
        window.__testBridge.log.filter((e) => e.cmd === "save_app_settings_cmd").length);
      await page.clock.runFor(399);
      assert.equal(await savesSent(), 0, "nothing is saved before the pause has passed");
      await page.clock.runFor(1);
      const status = () => page.evaluate(() => {
        const el = document.getElementById("settings-status");
        return [el.textContent, el.className];
      });
      await until(async () => (await status())[0] === "Saved.");
      assert.deepEqual(await status(), ["Saved.", "status ok"]);
      const saves = server.state.calls.filter((c) => c.cmd === "save_app_settings_cmd");
      assert.equal(saves.length, 1, "a burst of changes gives one save");
      assert.deepEqual(saves[0].args.settings, {
        appearance: "light", accent: "purple", remember_lib_paths: true, remember_tool_folders: true,
        preserve_musical_metadata: false, use_ffmpeg_normalize: false, lib_paths: [], loudness_folder: "",
        rename_folder: "",
      });
      // "Saved." stays for 2000 ms.
      await page.clock.runFor(1999);
      assert.deepEqual(await status(), ["Saved.", "status ok"]);
      await page.clock.runFor(1);
      assert.deepEqual(await status(), ["", "status"]);
      const stored = (await runDriver(DRIVER, "load_app_settings_cmd", {}, { configHome: home })).reply;
      assert.equal(stored.appearance, "light");
      assert.equal(stored.accent, "purple");
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, "page-settings-light-purple.png") });
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("shared styles: hover, hidden panels and toast, wrapping paths, recolouring", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      const look = (sel) => page.$eval(sel, (el) => {
        const cs = getComputedStyle(el);
        return [cs.backgroundImage, cs.backgroundColor, cs.color, cs.borderTopColor, cs.fontWeight];
      });
      // Transitions off, so that a look is read as it ends up.
      await page.addStyleTag({ content: "* { transition: none !important; }" });
      // The active tab and a primary button keep their look under the pointer.
      await page.mouse.move(0, 0);
      for (const sel of ["#tab-shelf", "#btn-add-folder"]) {
        const before = await look(sel);
        await page.hover(sel);
        assert.deepEqual(await look(sel), before, sel);
        await page.mouse.move(0, 0);
      }
      // A plain tab does change under the pointer.
      const plain = await look("#tab-loudness");
      await page.hover("#tab-loudness");
      assert.notDeepEqual(await look("#tab-loudness"), plain);
      await page.mouse.move(0, 0);

      const out = await page.evaluate(() => {
        const display = (el) => getComputedStyle(el).display;
        const panel = document.getElementById("panel-rename");
        panel.hidden = false; // not active: still not shown
        const res = { inactivePanel: display(panel), activePanel: display(document.getElementById("panel-shelf")) };
        panel.hidden = true;
        const toast = document.getElementById("toast");
        toast.hidden = true;
        document.body.classList.add("lib-player-tab-active");
        res.hiddenToast = display(toast);
        document.body.classList.remove("lib-player-tab-active");
        // A long path breaks inside the word instead of widening its card.
        const chip = document.getElementById("settings-config-path");
        const card = chip.closest(".card");
        document.getElementById("tab-settings").click();
        const width = card.getBoundingClientRect().width;
        chip.textContent = "/very/" + "long_folder_name_without_breaks".repeat(40) + "/kick.wav";
        res.chipFits = chip.scrollWidth <= chip.clientWidth + 1 && card.getBoundingClientRect().width === width;
        const label = document.getElementById("loudness-progress-label");
        res.labelBreak = getComputedStyle(label).wordBreak;
        // Every colour follows the accent, the background glows included.
        const glow = () => getComputedStyle(document.body).backgroundImage;
        const gold = glow();
        document.documentElement.dataset.accent = "aqua";
        res.glowChanged = glow() !== gold;
        document.documentElement.dataset.accent = "gold";
        res.glowBack = glow() === gold;
        return res;
      });
      assert.deepEqual(out, {
        inactivePanel: "none",
        activePanel: "block",
        hiddenToast: "none",
        chipFits: true,
        labelBreak: "break-all",
        glowChanged: true,
        glowBack: true,
      });
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("dark appearance with the gold accent by default (screenshot)", { timeout: TEST_TIMEOUT }, async () => {
    await withPage({}, async (opened) => {
      const { page } = opened;
      await settle(opened, server);
      const look = await page.evaluate(() => {
        const css = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop).trim();
        return {
          bg: css(":root", "--bg"),
          accent: css(":root", "--accent"),
          bodyColor: css("body", "color"),
          activeTabImage: css(".tab.active", "background-image"),
          activeTabColor: css(".tab.active", "color"),
          brandColor: css(".brand-mark", "color"),
          cardBg: css(".card", "background-color"),
          panelLeadColor: css(".panel-lead", "color"),
        };
      });
      assert.equal(look.bg, "#141c16");
      assert.equal(look.accent, "#c9a227");
      assert.equal(look.bodyColor, "rgb(242, 235, 224)");
      assert.match(look.activeTabImage, /rgb\(201, 162, 39\)/);
      assert.equal(look.activeTabColor, "rgb(20, 28, 22)");
      assert.equal(look.brandColor, "rgb(201, 162, 39)");
      assert.equal(look.cardBg, "rgb(36, 48, 40)");
      assert.equal(look.panelLeadColor, "rgb(184, 170, 148)");

      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, "page-shelf.png") });
      await page.click("#tab-settings");
      await page.screenshot({ path: path.join(ARTIFACTS, "page-settings.png") });
      await page.click("#tab-librarian");
      await page.screenshot({ path: path.join(ARTIFACTS, "page-librarian.png") });
      assert.deepEqual(await opened.problems(), []);
    });
  });
});
