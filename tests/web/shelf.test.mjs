// The Plugin shelf tab in headless Chromium against the real native commands:
// restore from the shelf cache with its stale hint, the default folders,
// choosing and removing folders, scanning fixture bundles, revealing a
// plug-in, and every text of the tab.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { tempDir } from "./support/browser.mjs";
import {
  ARTIFACTS, HOSTILE, SUITE_TIMEOUT, TEST_TIMEOUT, pause, sentCommands, statusOf, toastText, until, useHarness,
} from "./support/tabs-harness.mjs";

const h = useHarness();

const MARKUP_VENDOR = `<b>Acme & "Co"</b>`;

// A folder of plug-ins: a bundle with moduleinfo.json (its vendor holds
// markup), a plain .vst3 file in a sub-folder, and a bundle without any
// information. Names sort as Alpha, beta, Gamma.
function pluginFolder(root, name = "VST3") {
  const dir = path.join(root, name);
  const alpha = path.join(dir, "Alpha.vst3");
  mkdirSync(path.join(alpha, "Contents", "Resources"), { recursive: true });
  writeFileSync(path.join(alpha, "Contents", "Resources", "moduleinfo.json"),
    JSON.stringify({ Name: "Alpha", Vendor: MARKUP_VENDOR, Version: "1.2.3", Classes: [] }));
  mkdirSync(path.join(dir, "sub"), { recursive: true });
  writeFileSync(path.join(dir, "sub", "beta.vst3"), "not a real module");
  mkdirSync(path.join(dir, "Gamma.vst3", "Contents"), { recursive: true });
  return { dir, alpha, beta: path.join(dir, "sub", "beta.vst3"), gamma: path.join(dir, "Gamma.vst3") };
}

function storeCache(cache) {
  return (home) => {
    mkdirSync(path.join(home, "Quillet"), { recursive: true });
    writeFileSync(path.join(home, "Quillet", "shelf_cache.json"), JSON.stringify(cache, null, 2));
  };
}
const readCache = (home) => JSON.parse(readFileSync(path.join(home, "Quillet", "shelf_cache.json"), "utf8"));

const folderList = (page) =>
  page.evaluate(() => {
    const box = document.getElementById("shelf-paths");
    const empty = box.querySelector("p.empty");
    if (empty) return empty.textContent;
    return [...box.querySelectorAll(".lib-path-row")].map((row) => {
      const btn = row.querySelector("button");
      return [row.querySelector(".path-chip").textContent, btn.getAttribute("aria-label"), btn.dataset.index, btn.textContent];
    });
  });

const pluginRows = (page) =>
  page.$$eval("#shelf-results-body tr", (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));

const hint = (page) => page.$eval("#shelf-stale-hint", (el) => (el.hidden ? null : el.textContent));

// The hint for a stored scan time, written as the page's locale writes it.
const hintFor = (page, stamp) =>
  page.evaluate((s) => `Showing scan from ${new Date(s).toLocaleString()}. List may be outdated. Hit Scan after installs or moves.`, stamp);

async function chooseFolder(opened, folder) {
  h.answerDialogs(folder);
  await opened.page.click("#btn-add-folder");
  await h.settle(opened);
  h.answerDialogs(null);
}

async function scan(opened) {
  const before = h.calls("scan_vst3_paths").length;
  await opened.page.click("#btn-scan");
  await until(() => h.calls("scan_vst3_paths").length > before);
  await h.settle(opened);
}

describe("plugin shelf tab", { timeout: SUITE_TIMEOUT }, () => {
  test("the tab at load without a cache or usual folders", { timeout: TEST_TIMEOUT }, async () => {
    await h.withPage({}, async (opened) => {
      const { page } = opened;
      const look = await page.evaluate(() => {
        const text = (sel) => document.querySelector(sel).textContent;
        return {
          lead: text("#panel-shelf .panel-lead"),
          buttons: [...document.querySelectorAll("#panel-shelf .row button")].map((b) => [b.id, b.textContent, b.className]),
          heads: [...document.querySelectorAll("#panel-shelf thead th")].map((th) => th.textContent),
          tableLabel: document.querySelector("#panel-shelf table").getAttribute("aria-label"),
          body: [...document.querySelectorAll("#shelf-results-body td")].map((td) => [td.textContent, td.colSpan, td.className]),
          status: [text("#shelf-status"), document.getElementById("shelf-status").className],
        };
      });
      assert.deepEqual(look, {
        lead: "Point at VST3 folders on disk. I scan for bundles and list what shows up.",
        buttons: [["btn-add-folder", "Choose folder", "btn primary"], ["btn-scan", "Scan", "btn"]],
        heads: ["Name", "Vendor", "Version", "Kind", "Path", ""],
        tableLabel: "VST3 scan results",
        body: [["Run a scan to populate the shelf.", 6, "empty"]],
        status: ["", "status"],
      });
      assert.deepEqual(h.calls("default_vst_paths").map((c) => [c.ok, c.reply]), [[true, []]]);
      assert.equal(await folderList(page), "No folders yet. Pick one to scan for .vst3.");
      assert.equal(await hint(page), null);

      const before = (await sentCommands(opened)).length;
      await page.click("#btn-scan");
      assert.equal(await toastText(page), "Add at least one folder first.");
      h.answerDialogs(null);
      await page.click("#btn-add-folder");
      await h.settle(opened);
      assert.deepEqual((await sentCommands(opened)).slice(before), ["pick_folder"], "Scan sent nothing; the picker was cancelled");
      assert.equal(await folderList(page), "No folders yet. Pick one to scan for .vst3.");
      assert.deepEqual(await statusOf(page, "shelf-status"), ["", "status"]);
    });
  });

  test("choose, scan, reveal, remove, and what a restart brings back", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-shelf-");
    const home = tempDir();
    try {
      const plugins = pluginFolder(fx.dir);
      const empty = path.join(fx.dir, "Empty VST");
      mkdirSync(empty);
      await h.withPage({ home: home.dir }, async (opened) => {
        const { page } = opened;
        await chooseFolder(opened, plugins.dir);
        assert.deepEqual(await folderList(page), [[plugins.dir, "Remove scan folder VST3", "0", "×"]]);
        assert.deepEqual(await statusOf(page, "shelf-status"), ["Folder added. Hit Scan when ready.", "status"]);
        await page.evaluate(() => (document.getElementById("shelf-status").textContent = ""));
        await chooseFolder(opened, plugins.dir);
        assert.equal((await folderList(page)).length, 1, "a folder already listed is not added twice");
        assert.deepEqual(await statusOf(page, "shelf-status"), ["Folder added. Hit Scan when ready.", "status"]);
        assert.equal(h.calls("save_shelf_cache_cmd").length, 0, "adding stores nothing");

        await scan(opened);
        const call = h.calls("scan_vst3_paths").at(-1);
        assert.deepEqual(call.args, { paths: [plugins.dir] });
        assert.deepEqual(await statusOf(page, "shelf-status"), ["3 plugin(s) found.", "status ok"]);
        assert.deepEqual(await pluginRows(page), [
          ["Alpha", MARKUP_VENDOR, "1.2.3", "Bundle", plugins.alpha, "Show file"],
          ["beta", "—", "—", "File", plugins.beta, "Show file"],
          ["Gamma", "—", "—", "Bundle", plugins.gamma, "Show file"],
        ]);
        assert.equal(await page.locator("#shelf-results-body b").count(), 0, "the vendor's markup stays text");
        const buttons = await page.$$eval("#shelf-results-body button", (bs) =>
          bs.map((b) => [b.className, b.dataset.index, b.title, b.type]));
        assert.deepEqual(buttons, [0, 1, 2].map((i) => ["btn-link shelf-reveal", String(i), "Show this plugin in Explorer", "button"]));
        assert.deepEqual(await page.$$eval("#shelf-results-body td:nth-child(5)", (tds) => tds.map((td) => td.className)),
          ["path-chip", "path-chip", "path-chip"]);
        const stamp = readCache(home.dir).scanned_at_rfc3339;
        assert.match(stamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
        assert.equal(await hint(page), await hintFor(page, stamp));
        mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, "page-shelf-scanned.png") });

        await page.evaluate(() => (window.__testBridge.log.length = 0));
        await page.click('#shelf-results-body button[data-index="1"]');
        const reveals = (await opened.bridgeLog()).filter((e) => e.kind === "reveal");
        assert.deepEqual(reveals.map((e) => e.paths), [[plugins.beta]]);

        // Remove: the list is stored at once, the cached plug-ins kept.
        await chooseFolder(opened, empty);
        await page.click('#shelf-paths button[data-index="0"]');
        await h.settle(opened);
        assert.deepEqual(await folderList(page), [[empty, "Remove scan folder Empty VST", "0", "×"]]);
        assert.deepEqual(await statusOf(page, "shelf-status"), ["Folder removed. Hit Scan when ready.", "status"]);
        const stored = readCache(home.dir);
        assert.deepEqual(stored.scan_paths, [empty]);
        assert.equal(stored.plugins.length, 3);
        assert.equal(stored.scanned_at_rfc3339, stamp);
      });

      // A restart shows the stored folders, the cached plug-ins and the hint.
      await h.withPage({ home: home.dir }, async (opened) => {
        const { page } = opened;
        const stamp = readCache(home.dir).scanned_at_rfc3339;
        assert.deepEqual((await folderList(page)).map((r) => r[0]), [empty]);
        assert.equal((await pluginRows(page)).length, 3);
        assert.equal(await hint(page), await hintFor(page, stamp));
        assert.deepEqual(await statusOf(page, "shelf-status"), ["3 plugin(s) from last scan. Hit Scan to refresh.", "status ok"]);
        assert.equal(h.calls("default_vst_paths").length, 0);

        // A folder added and neither scanned nor removed is not stored.
        await chooseFolder(opened, plugins.dir);
        assert.deepEqual(readCache(home.dir).scan_paths, [empty]);

        // A scan that finds nothing.
        await page.click('#shelf-paths button[data-index="1"]');
        await h.settle(opened);
        await scan(opened);
        assert.deepEqual(await pluginRows(page), [["Nothing found in those paths."]]);
        assert.deepEqual(await page.$$eval("#shelf-results-body td", (tds) => tds.map((td) => [td.colSpan, td.className])),
          [[6, "empty"]]);
        assert.deepEqual(await statusOf(page, "shelf-status"), ["0 plugin(s) found.", "status ok"]);
        const fresh = readCache(home.dir);
        assert.deepEqual([fresh.scan_paths, fresh.plugins], [[empty], []]);
        assert.equal(await hint(page), await hintFor(page, fresh.scanned_at_rfc3339));

        await page.click('#shelf-paths button[data-index="0"]');
        await h.settle(opened);
        assert.equal(await folderList(page), "No folders yet. Pick one to scan for .vst3.");
      });

      // The removal survived; a cache with folders and no plug-ins shows
      // neither hint nor status and asks for the usual folders.
      await h.withPage({ home: home.dir }, async (opened) => {
        const { page } = opened;
        assert.equal(await folderList(page), "No folders yet. Pick one to scan for .vst3.");
        assert.equal(await hint(page), null);
        assert.deepEqual(await statusOf(page, "shelf-status"), ["", "status"]);
        assert.deepEqual(await pluginRows(page), [["Run a scan to populate the shelf."]]);
      });
    } finally {
      home.remove();
      fx.remove();
    }
  });

  test("restoring: folders without plug-ins, an unreadable time, hostile names", { timeout: TEST_TIMEOUT }, async () => {
    await h.withPage({ prepare: storeCache({ scanned_at_rfc3339: "2024-05-01T10:00:00+00:00", scan_paths: ["/a/VST3", "/b/"], plugins: [] }) },
      async (opened) => {
        const { page } = opened;
        assert.deepEqual(await folderList(page), [
          ["/a/VST3", "Remove scan folder VST3", "0", "×"],
          ["/b/", "Remove scan folder /b/", "1", "×"],
        ]);
        assert.equal(await hint(page), null);
        assert.deepEqual(await statusOf(page, "shelf-status"), ["", "status"]);
        assert.equal(h.calls("default_vst_paths").length, 0);
      });
    const plugin = { name: HOSTILE, path: `/p/${HOSTILE}.vst3`, is_bundle: false, vendor: "", version: "" };
    await h.withPage({ prepare: storeCache({ scanned_at_rfc3339: "last tuesday", scan_paths: [`/p/${HOSTILE}`], plugins: [plugin] }) },
      async (opened) => {
        const { page } = opened;
        assert.equal(await hint(page), "Showing scan from last tuesday. List may be outdated. Hit Scan after installs or moves.");
        assert.deepEqual(await pluginRows(page), [[HOSTILE, "—", "—", "File", `/p/${HOSTILE}.vst3`, "Show file"]]);
        assert.deepEqual(await folderList(page), [[`/p/${HOSTILE}`, `Remove scan folder ${HOSTILE}`, "0", "×"]]);
        assert.equal(await page.locator("#panel-shelf i").count(), 0);
        assert.deepEqual(await statusOf(page, "shelf-status"), ["1 plugin(s) from last scan. Hit Scan to refresh.", "status ok"]);
      });
    // A cache file that cannot be read counts as none.
    await h.withPage({ prepare: (home) => { mkdirSync(path.join(home, "Quillet"), { recursive: true }); writeFileSync(path.join(home, "Quillet", "shelf_cache.json"), "{oops"); } },
      async (opened) => {
        assert.equal(await folderList(opened.page), "No folders yet. Pick one to scan for .vst3.");
        assert.equal(h.calls("default_vst_paths").length, 1);
      });
  });

  test("the usual folders are offered when there is no cache", { timeout: TEST_TIMEOUT }, async () => {
    // The user's VST3 and VST2 folders in the home folder (the test's data
    // folder), in that order of preference, with any system folders between.
    const system = (names) => names.filter((f) => existsSync(f));
    const prepare = (home) => {
      mkdirSync(path.join(home, ".vst"));
      mkdirSync(path.join(home, ".vst3"));
    };
    await h.withPage({ prepare }, async (opened, home) => {
      const { page } = opened;
      const usual = [path.join(home, ".vst3"), ...system(["/usr/local/lib/vst3", "/usr/lib/vst3"]),
        path.join(home, ".vst"), ...system(["/usr/local/lib/vst", "/usr/lib/vst"])];
      assert.deepEqual(h.calls("default_vst_paths").map((c) => [c.ok, c.reply]), [[true, usual]]);
      assert.deepEqual(await folderList(page),
        usual.map((f, i) => [f, `Remove scan folder ${path.basename(f)}`, String(i), "×"]));
      assert.deepEqual(await statusOf(page, "shelf-status"),
        [`${usual.length} default folder(s) on this PC. Hit Scan when ready.`, "status"]);
      assert.equal(await hint(page), null);
      assert.deepEqual(await pluginRows(page), [["Run a scan to populate the shelf."]]);
    });
  });

  test("a store of the folder list never writes an older plug-in list over a scan", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-shelf-");
    try {
      const plugins = pluginFolder(fx.dir);
      const old = { name: "Old", path: "/gone/Old.vst3", is_bundle: true, vendor: "", version: "" };
      const prepare = storeCache({ scanned_at_rfc3339: "2024-05-01T10:00:00+00:00", scan_paths: [plugins.dir, "/gone"], plugins: [old] });
      await h.withPage({ prepare }, async (opened, home) => {
        const { page } = opened;
        // Hold the store's cache read at the bridge while Scan is clicked.
        let release;
        const held = new Promise((r) => (release = r));
        let seen = false;
        await page.route("**/__bridge/invoke", async (route) => {
          if (!seen && route.request().postData().includes('"load_shelf_cache_cmd"')) {
            seen = true;
            await held;
          }
          await route.continue();
        });
        await page.click('#shelf-paths button[data-index="1"]');
        await until(() => seen);
        await page.click("#btn-scan");
        assert.equal(await page.locator("#shelf-status").textContent(), "Scanning…");
        await pause(300);
        release();
        await until(() => h.calls("scan_vst3_paths").length === 1);
        await h.settle(opened);
        const order = h.server.state.calls.map((c) => c.cmd).slice(-4);
        assert.deepEqual(order, ["load_shelf_cache_cmd", "save_shelf_cache_cmd", "scan_vst3_paths", "load_shelf_cache_cmd"]);
        const cache = readCache(home);
        assert.deepEqual(cache.scan_paths, [plugins.dir]);
        assert.deepEqual(cache.plugins.map((p) => p.name), ["Alpha", "beta", "Gamma"]);
        assert.deepEqual(await statusOf(page, "shelf-status"), ["3 plugin(s) found.", "status ok"]);
        await page.unroute("**/__bridge/invoke");
      });
    } finally {
      fx.remove();
    }
  });

  test("a rejected scan keeps the table and hint; a failed read after it hides the hint", { timeout: TEST_TIMEOUT }, async () => {
    // The scan command only rejects on bad arguments, which the page never
    // sends; the rejections are made at the bridge.
    const plugin = { name: "Kept", path: "/p/Kept.vst3", is_bundle: true, vendor: "V", version: "2" };
    const prepare = storeCache({ scanned_at_rfc3339: "2024-05-01T10:00:00+00:00", scan_paths: ["/p"], plugins: [plugin] });
    await h.withPage({ prepare }, async (opened) => {
      const { page } = opened;
      const hintBefore = await hint(page);
      let failScan = true;
      let failLoad = false;
      await page.route("**/__bridge/invoke", async (route) => {
        const body = route.request().postData();
        if (failScan && body.includes('"scan_vst3_paths"')) {
          await route.fulfill({ json: { ok: false, reply: null, error: "scan refused", events: [] } });
        } else if (failLoad && body.includes('"load_shelf_cache_cmd"')) {
          await route.fulfill({ json: { ok: false, reply: null, error: "cache unreadable", events: [] } });
        } else {
          await route.continue();
        }
      });
      await page.click("#btn-scan");
      await until(async () => (await statusOf(page, "shelf-status"))[1] === "status bad");
      assert.deepEqual(await statusOf(page, "shelf-status"), ["scan refused", "status bad"]);
      assert.deepEqual(await pluginRows(page), [["Kept", "V", "2", "Bundle", "/p/Kept.vst3", "Show file"]]);
      assert.equal(await hint(page), hintBefore);

      failScan = false;
      failLoad = true;
      await page.click("#btn-scan");
      await until(async () => (await statusOf(page, "shelf-status"))[0] === "0 plugin(s) found.");
      await until(async () => (await hint(page)) === null);
      assert.deepEqual(await pluginRows(page), [["Nothing found in those paths."]]);
      await page.unroute("**/__bridge/invoke");
    });
  });
});
