// The Librarian tab, its virtual table, the style picks and the docked sample
// player in headless Chromium, against the real native commands, with
// fixture libraries made here.

import assert from "node:assert/strict";
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  SUITE_TIMEOUT, TEST_TIMEOUT, WAIT_TIMEOUT, launchBrowser, openPage, settle, tempDir,
} from "./support/browser.mjs";
import { startServer } from "./support/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const DRIVER = process.env.QUILLET_INVOKE || path.resolve(here, "../../build/quillet-invoke");
const HOSTILE = '<img src=x onerror=alert(1)> & "q".wav';
const MAX_DECODE_BYTES = 55 * 1024 * 1024;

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

// Counts, in the page, the fetches of local files and the audio decodes.
function countMediaWork() {
  window.__media = { fetches: [], decodes: 0 };
  const fetchOriginal = window.fetch;
  window.fetch = function (input, init) {
    const url = String(input?.url ?? input);
    if (url.includes("/__asset/")) window.__media.fetches.push(decodeURIComponent(url.split("/__asset/")[1]));
    return fetchOriginal.call(this, input, init);
  };
  const decodeOriginal = BaseAudioContext.prototype.decodeAudioData;
  BaseAudioContext.prototype.decodeAudioData = function (...args) {
    window.__media.decodes += 1;
    return decodeOriginal.apply(this, args);
  };
}

// A fresh data folder and fixture folder per test.
async function withPage(body, { prepare } = {}) {
  const home = tempDir();
  const lib = tempDir("quillet-lib-");
  try {
    if (prepare) prepare(lib.dir, home.dir);
    server.reset(home.dir);
    const opened = await openPage(browser, server, { beforeGoto: (page) => page.addInitScript(countMediaWork) });
    try {
      await settle(opened, server);
      await opened.page.click("#tab-librarian");
      await body(opened, lib.dir, home.dir);
    } finally {
      await opened.close();
    }
  } finally {
    home.remove();
    lib.remove();
  }
}

async function until(condition, what, timeoutMs = WAIT_TIMEOUT) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A 16-bit PCM WAV file: a sine at the given level (0 gives silence).
function wav(seconds, { rate = 44100, channels = 1, level = 12000, hz = 440 } = {}) {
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
  if (level) {
    for (let i = 0; i < n; i++) {
      const v = Math.round(level * Math.sin((2 * Math.PI * hz * i) / rate));
      for (let c = 0; c < channels; c++) buf.writeInt16LE(v, 44 + (i * channels + c) * 2);
    }
  }
  return buf;
}

// A WAV file of exactly `size` bytes: a short sine, then silence up to the size.
function sizedWav(file, size) {
  const head = wav(1, { channels: 2 });
  head.writeUInt32LE(size - 8, 4);
  head.writeUInt32LE(size - 44, 40);
  const fd = openSync(file, "w");
  writeSync(fd, head);
  ftruncateSync(fd, size);
  closeSync(fd);
}

function put(file, data) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, data);
}

// The small library: 8 listed files, one name-and-size duplicate group
// (the two kicks) and one content duplicate under another name.
function smallLibrary(dir) {
  const snare = wav(0.2, { hz: 220 });
  put(path.join(dir, "Drums", "Kick 01.wav"), wav(0.3));
  put(path.join(dir, "Backup", "Kick 01.wav"), wav(0.3));
  put(path.join(dir, "Drums", "Snare.wav"), snare);
  put(path.join(dir, "Other", "copy of snare.wav"), snare);
  put(path.join(dir, "Loops", "loop 120bpm.wav"), wav(1, { hz: 330 }));
  put(path.join(dir, "Drums", HOSTILE), wav(3));
  put(path.join(dir, "Presets", "bass.fxp"), Buffer.from("fxp preset"));
  put(path.join(dir, "Midi", "groove.mid"), Buffer.from("MThd"));
  put(path.join(dir, "notes.txt"), "not listed");
  put(path.join(dir, ".hidden", "secret.wav"), wav(0.1));
}

// A manifest of `count` entries named "row 0000.wav"..., each pointing at
// `target` (a real file) unless `pathFor` says otherwise.
function manifest(file, count, target, pathFor = () => target, nameFor = (i) => `row ${String(i).padStart(4, "0")}.wav`) {
  const entries = [];
  for (let i = 0; i < count; i++) {
    const name = nameFor(i);
    entries.push({
      path: pathFor(i, name), relative: name, name, extension: "wav", size_bytes: 1000 + i,
      modified_ms: 1700000000000, is_duplicate: i % 7 === 0, is_hash_duplicate: false,
      duration_ms: 1500, audio_kind: "oneshot", bpm_estimate: null,
    });
  }
  writeFileSync(file, JSON.stringify({ quillet: "0.4.0", exported_at: "2024-01-01T00:00:00+00:00", roots: [path.dirname(target)], entries, duplicate_groups: [] }));
}

// The row whose Name cell reads exactly `name` (the first when several do).
const rowNamed = (page, name) =>
  page.locator("#librarian-body tr[data-lib-path]").filter({
    has: page.locator("td:first-child", { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }),
  }).first();

const toastText = (page) => page.locator("#toast").textContent();
const statusOf = (page) => page.evaluate(() => {
  const s = document.getElementById("librarian-status");
  return [s.textContent, s.className];
});
const bodyRows = (page) => page.$$eval("#librarian-body tr", (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
const invokes = async (opened, cmd) => (await opened.bridgeLog()).filter((e) => e.kind === "invoke" && e.cmd === cmd);

async function addRoot(opened, folder) {
  server.state.dialog = folder;
  const before = (await invokes(opened, "pick_folder")).length;
  await opened.page.click("#btn-lib-add-folder");
  await until(async () => (await invokes(opened, "pick_folder")).filter((e) => e.settled).length > before, "pick_folder");
}

async function scan(opened) {
  const before = (await invokes(opened, "index_librarian_folders")).length;
  await opened.page.click("#btn-lib-scan");
  await until(async () => (await invokes(opened, "index_librarian_folders")).filter((e) => e.settled).length > before, "the scan");
  return (await invokes(opened, "index_librarian_folders")).at(-1);
}

async function importManifest(opened, file) {
  server.state.dialog = file;
  await opened.page.click("#btn-lib-import");
  await until(async () => (await statusOf(opened.page))[0].startsWith("Imported"), "the import");
}

async function playerState(page) {
  return page.evaluate(() => {
    const a = document.getElementById("preview-audio");
    return {
      name: document.getElementById("lib-player-name").textContent,
      path: document.getElementById("lib-player-path").textContent,
      hint: document.getElementById("lib-player-wave-hint").hidden ? null : document.getElementById("lib-player-wave-hint").textContent,
      src: a.getAttribute("src"),
      paused: a.paused,
      time: a.currentTime,
      play: document.getElementById("lib-player-play").textContent,
    };
  });
}

describe("librarian tab", { timeout: SUITE_TIMEOUT }, () => {
  test("scan without roots asks for a folder and sends nothing", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened) => {
      const { page } = opened;
      assert.equal(await page.locator("#lib-paths").textContent(), "No library roots yet.");
      assert.deepEqual(await bodyRows(page), [["Add folders and scan."]]);
      await page.click("#btn-lib-scan");
      assert.equal(await toastText(page), "Add at least one library folder.");
      assert.equal((await invokes(opened, "index_librarian_folders")).length, 0);
      assert.equal(await page.locator("#librarian-progress-wrap").isHidden(), true);
      // Cancelled pickers change nothing and show nothing.
      await page.click("#btn-lib-add-folder");
      await page.click("#btn-lib-import");
      await settle(opened, server);
      assert.equal(await page.locator("#lib-paths").textContent(), "No library roots yet.");
      assert.deepEqual(await statusOf(page), ["", "status"]);
      // Export and Recommend need an index.
      await page.click("#btn-lib-export");
      assert.equal(await toastText(page), "Scan a library first.");
      await page.click("#btn-lib-style");
      assert.equal(await toastText(page), "Scan your library first.");
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("a full scan: roots, arguments, progress, status, rows and duplicates", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib, home) => {
      const { page } = opened;
      await addRoot(opened, lib);
      await addRoot(opened, lib); // the same folder again keeps one copy
      assert.deepEqual(await page.$$eval("#lib-paths .path-chip", (els) => els.map((e) => e.textContent)), [lib]);
      assert.equal(await page.getAttribute("#lib-paths .lib-path-remove", "aria-label"),
        `Remove library folder ${path.basename(lib)}`);
      // Remembered roots are saved with the settings.
      const settingsFile = path.join(home, "Quillet", "app_settings.json");
      await until(() => existsSync(settingsFile) && JSON.parse(readFileSync(settingsFile, "utf8")).lib_paths?.length === 1, "the settings save");

      const call = await scan(opened);
      assert.deepEqual(call.args, { folders: [lib], hashDuplicates: false, analyzeAudioMetadata: true });
      const reply = call.settled.ok;
      assert.equal(reply.entries.length, 8);
      assert.deepEqual(await statusOf(page), [`8 file(s), ${reply.duplicate_groups.length} duplicate group(s).`, "status ok"]);
      assert.equal(reply.duplicate_groups.length, 1);
      assert.equal(await page.locator("#librarian-progress-label").textContent(), "Finished 8 file(s).");
      assert.equal(await page.locator("#librarian-progress-wrap").isHidden(), false);
      assert.equal(await page.getAttribute("#btn-lib-scan", "disabled"), null);
      const phases = new Set(server.state.calls.find((c) => c.cmd === "index_librarian_folders").events.map((e) => e.payload.phase));
      assert.deepEqual([...phases], ["collecting", "indexing", "metadata", "done"]);

      const rows = await bodyRows(page);
      assert.deepEqual(rows.map((r) => r[0]), reply.entries.map((e) => e.name));
      const loop = rows.find((r) => r[0] === "loop 120bpm.wav");
      const loopEntry = reply.entries.find((e) => e.name === "loop 120bpm.wav");
      assert.deepEqual(loop.slice(1, 3), ["wav", "86.2 KB"]);
      assert.notEqual(loop[3], "—");
      assert.equal(loop[4], "1.0s");
      assert.equal(loop[5], String(loopEntry.bpm_estimate ?? "—"));
      assert.deepEqual(loop.slice(6), [path.join(lib, "Loops", "loop 120bpm.wav"), "PlayShow fileOpen folder"]);
      const fxp = rows.find((r) => r[0] === "bass.fxp");
      assert.deepEqual([fxp[1], fxp[4], fxp[5]], ["fxp", "—", "—"]);
      const marked = await page.$$eval("#librarian-body tr.row-duplicate", (trs) => trs.map((tr) => tr.getAttribute("data-lib-path")));
      assert.deepEqual(marked.sort(), [path.join(lib, "Backup", "Kick 01.wav"), path.join(lib, "Drums", "Kick 01.wav")].sort());
      const buttons = await page.$$eval("#librarian-body tr:first-child button", (bs) =>
        bs.map((b) => [b.className, b.textContent, b.getAttribute("title"), b.dataset.row, b.type]));
      assert.deepEqual(buttons, [
        ["btn-link lib-play", "Play", null, "0", "button"],
        ["btn-link lib-reveal", "Show file", "Select this file in Explorer", "0", "button"],
        ["btn-link lib-open", "Open folder", "Open the folder that contains this file", "0", "button"],
      ]);

      // The hash pass marks equal content under other names as well.
      await page.check("#lib-hash-duplicates");
      const hashed = await scan(opened);
      assert.equal(hashed.args.hashDuplicates, true);
      await page.check("#lib-duplicates-only");
      const dupNames = (await bodyRows(page)).map((r) => r[0]);
      assert.deepEqual(dupNames, ["copy of snare.wav", "Kick 01.wav", "Kick 01.wav", "Snare.wav"]);

      // Removing the root keeps the table and says so.
      await page.click("#lib-paths .lib-path-remove");
      assert.equal(await page.locator("#lib-paths").textContent(), "No library roots yet.");
      assert.deepEqual(await statusOf(page), ["Folder list changed. Scan library to refresh index.", "status"]);
      assert.equal((await bodyRows(page)).length, 4);
      assert.deepEqual(await opened.problems(), []);
    }, { prepare: smallLibrary });
  });

  test("filter and duplicates-only", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      await page.fill("#lib-filter", "x");
      assert.deepEqual(await bodyRows(page), [["No entries match."]]);
      await page.fill("#lib-filter", "");
      await addRoot(opened, lib);
      await scan(opened);
      const names = async () => (await bodyRows(page)).map((r) => r[0]);
      const cases = [
        ["  KICK ", false, ["Kick 01.wav", "Kick 01.wav"]],
        ["loops" + path.sep, false, ["loop 120bpm.wav"]],
        [path.join("Presets", "bass"), false, ["bass.fxp"]], // the relative path
        ["", true, ["Kick 01.wav", "Kick 01.wav"]],
        ["backup", true, ["Kick 01.wav"]],
        ["zzz", false, ["No entries match."]],
        ["", false, (await opened.bridgeLog()).filter((e) => e.cmd === "index_librarian_folders").at(-1).settled.ok.entries.map((e) => e.name)],
      ];
      for (const [filter, dupOnly, expected] of cases) {
        await page.setChecked("#lib-duplicates-only", dupOnly);
        await page.fill("#lib-filter", filter);
        assert.deepEqual(await names(), expected, `filter ${JSON.stringify(filter)}, duplicates only ${dupOnly}`);
      }
    }, { prepare: smallLibrary });
  });

  test("a hostile file name shows literally and Play sends its exact path", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      await addRoot(opened, lib);
      await scan(opened);
      const file = path.join(lib, "Drums", HOSTILE);
      const row = page.locator("#librarian-body tr", { hasText: "onerror" });
      assert.equal(await row.getAttribute("data-lib-path"), file);
      assert.equal(await row.locator("td").first().textContent(), HOSTILE);
      assert.equal(await page.locator("#librarian-body img").count(), 0);
      await row.locator(".lib-play").click();
      await until(async () => (await playerState(page)).time > 0.02, "playback of the hostile file");
      const prepared = await invokes(opened, "prepare_audio_preview");
      assert.deepEqual(prepared.map((e) => e.args), [{ path: file }]);
      const state = await playerState(page);
      assert.equal(state.name, HOSTILE);
      assert.equal(state.path, file);
      assert.equal(state.play, "Pause");
      assert.equal(await row.evaluate((tr) => tr.classList.contains("lib-row-selected")), true);
      // The same row's Play again pauses it.
      await row.locator(".lib-play").click();
      await until(async () => (await playerState(page)).paused, "the pause");
      assert.equal((await invokes(opened, "prepare_audio_preview")).length, 1);
      assert.deepEqual(await opened.problems(), []);
    }, { prepare: smallLibrary });
  });

  test("row clicks select without playing; row buttons do not select", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      await addRoot(opened, lib);
      await scan(opened);
      const snare = rowNamed(page, "Snare.wav");
      await snare.locator("td").first().click();
      await until(async () => (await playerState(page)).src, "the selected source");
      let state = await playerState(page);
      assert.equal(state.name, "Snare.wav");
      assert.equal(state.paused, true);
      assert.equal(await snare.evaluate((tr) => tr.classList.contains("lib-row-selected")), true);
      // Show file goes to the reveal service and leaves the selection.
      const kick = rowNamed(page, "Kick 01.wav");
      await kick.locator(".lib-reveal").click();
      const reveal = (await opened.bridgeLog()).filter((e) => e.kind === "reveal");
      assert.deepEqual(reveal.map((e) => e.paths), [[await kick.getAttribute("data-lib-path")]]);
      state = await playerState(page);
      assert.equal(state.name, "Snare.wav");
      // A MIDI row cannot be selected.
      await rowNamed(page, "groove.mid").locator("td").first().click();
      assert.equal(await toastText(page), "Not an audio file.");
      await rowNamed(page, "groove.mid").locator(".lib-play").click();
      assert.equal(await toastText(page), "Not an audio file.");
      assert.equal((await invokes(opened, "prepare_audio_preview")).length, 1);
      assert.equal((await playerState(page)).name, "Snare.wav");
    }, { prepare: smallLibrary });
  });

  test("501 rows turn virtual: spacer, 42 px rows, the painted window, back to plain", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      const target = path.join(lib, "real.wav");
      put(target, wav(0.2));
      const file = path.join(lib, "m.json");
      manifest(file, 501, target, () => target, (i) => (i === 500 ? "zz last.wav" : `row ${String(i).padStart(4, "0")}.wav`));
      await importManifest(opened, file);
      assert.deepEqual(await statusOf(page), ["Imported 501 entries from manifest.", "status ok"]);
      const geometry = () => page.evaluate(() => {
        const wrap = document.getElementById("librarian-table-wrap");
        const spacer = document.getElementById("lib-virtual-spacer");
        if (!spacer) return null;
        const layer = spacer.firstElementChild;
        const rows = [...layer.querySelectorAll("tr[data-lib-path]")];
        const top = spacer.getBoundingClientRect().top;
        return {
          spacer: spacer.style.height,
          view: wrap.clientHeight,
          scrollTop: wrap.scrollTop,
          layerTop: layer.style.top,
          first: Number(rows[0].querySelector(".lib-play").dataset.row),
          count: rows.length,
          offsets: rows.map((tr, i) => Math.round(tr.getBoundingClientRect().top - top) - (Number(rows[0].querySelector(".lib-play").dataset.row) + i) * 42),
          heights: [...new Set(rows.map((tr) => tr.getBoundingClientRect().height))],
          bodyRows: document.querySelectorAll("#librarian-body > tr").length,
          actions: layer.querySelector("col.lib-col-actions").getBoundingClientRect().width,
          aligned: [...document.querySelectorAll(".librarian-table thead th")].map((th, i) =>
            Math.abs(th.getBoundingClientRect().left - rows[0].cells[i].getBoundingClientRect().left) < 1),
        };
      });
      let g = await until(geometry, "the virtual table");
      assert.equal(g.spacer, "21042px");
      assert.equal(g.bodyRows, 1);
      assert.equal(g.first, 0);
      assert.equal(g.count, Math.ceil(g.view / 42) + 10);
      assert.deepEqual(g.heights, [42]);
      assert.ok(g.offsets.every((o) => o === 0), `rows sit at row × 42 px: ${g.offsets}`);
      await until(async () => (await geometry()).aligned.every(Boolean), "columns in line with the header");
      assert.ok(g.actions >= 280);

      await page.evaluate(() => { document.getElementById("librarian-table-wrap").scrollTop = 5000; });
      g = await until(async () => { const x = await geometry(); return x.first !== 0 && x; }, "a repaint after scrolling");
      assert.equal(g.first, Math.floor(5000 / 42) - 5);
      assert.equal(g.layerTop, `${g.first * 42}px`);
      assert.equal(g.count, Math.ceil(g.view / 42) + 10);
      assert.ok(g.offsets.every((o) => o === 0));

      // To the end: the last rows are painted.
      await page.evaluate(() => { document.getElementById("librarian-table-wrap").scrollTop = 1e9; });
      g = await until(async () => { const x = await geometry(); return x.first > 400 && x; }, "a repaint at the end");
      const last = await page.$$eval("#lib-virtual-spacer .lib-play", (bs) => Number(bs.at(-1).dataset.row));
      assert.equal(last, 500);

      // Filtered down to 500 the table is plain again, from the top.
      await page.fill("#lib-filter", "ROW ");
      const plain = await page.evaluate(() => ({
        spacer: !!document.getElementById("lib-virtual-spacer"),
        rows: document.querySelectorAll("#librarian-body > tr[data-lib-path]").length,
        scrollTop: document.getElementById("librarian-table-wrap").scrollTop,
      }));
      assert.deepEqual(plain, { spacer: false, rows: 500, scrollTop: 0 });
      assert.deepEqual(await page.$$eval("#librarian-body > tr[data-lib-path]", (trs) =>
        [...new Set(trs.slice(0, 50).map((tr) => tr.getBoundingClientRect().height))]), [42]);
      assert.deepEqual(await opened.problems(), []);
    });
  });

  test("Play on a virtual row far down plays that row's own entry", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      const quiet = path.join(lib, "quiet.wav");
      const far = path.join(lib, "far.wav");
      put(quiet, wav(0.2, { level: 0 }));
      put(far, wav(2, { hz: 550 }));
      const file = path.join(lib, "m.json");
      manifest(file, 900, quiet, (i) => (i === 777 ? far : quiet));
      await importManifest(opened, file);
      await page.evaluate(() => { document.getElementById("librarian-table-wrap").scrollTop = 777 * 42 - 100; });
      const button = page.locator('#lib-virtual-spacer .lib-play[data-row="777"]');
      await until(() => button.count(), "row 777 painted");
      await button.click();
      await until(async () => (await playerState(page)).time > 0.05, "playback");
      assert.deepEqual((await invokes(opened, "prepare_audio_preview")).map((e) => e.args), [{ path: far }]);
      const state = await playerState(page);
      assert.equal(state.name, "row 0777.wav");
      assert.equal(state.path, far);
      // The selected row stays marked after scrolling away and back.
      await page.evaluate(() => { document.getElementById("librarian-table-wrap").scrollTop = 0; });
      await until(async () => (await page.locator('#lib-virtual-spacer .lib-play[data-row="777"]').count()) === 0, "scrolled away");
      await page.evaluate(() => { document.getElementById("librarian-table-wrap").scrollTop = 777 * 42 - 100; });
      await until(() => button.count(), "row 777 painted again");
      assert.deepEqual(await page.$$eval("#lib-virtual-spacer tr.lib-row-selected .lib-play", (bs) => bs.map((b) => b.dataset.row)), ["777"]);
    });
  });

  test("the waveform is skipped above the size limit, without a fetch; the file plays from its media URL", { timeout: TEST_TIMEOUT * 2 }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      await addRoot(opened, lib);
      await page.uncheck("#lib-analyze-metadata");
      await scan(opened);
      const cases = [
        ["at limit.wav", MAX_DECODE_BYTES, null, 1, 1],
        ["over limit.wav", MAX_DECODE_BYTES + 1, "Waveform skipped (large file or decode issue). Playback still works.", 0, 0],
      ];
      for (const [name, size, hint, decodes, fetches] of cases) {
        const file = path.join(lib, name);
        await page.evaluate(() => { window.__media = { fetches: [], decodes: 0 }; });
        const before = (await playerState(page)).src;
        await rowNamed(page, name).locator("td").first().click();
        await until(async () => {
          const st = await playerState(page);
          return st.name === name && st.src && st.src !== before && st.hint === hint &&
            (await page.evaluate((n) => window.__media.decodes >= n, decodes));
        }, `the load of ${name}`);
        await settle(opened, server);
        await page.waitForTimeout(500);
        const state = await playerState(page);
        assert.equal(state.hint, hint, name);
        assert.deepEqual(await page.evaluate(() => window.__media), { fetches: Array(fetches).fill(file), decodes }, name);
        assert.equal(await page.evaluate(() => document.getElementById("preview-audio").src),
          `${server.origin}/__media/${encodeURIComponent(file)}`);
        assert.equal(size, (await invokes(opened, "index_librarian_folders")).at(-1).settled.ok.entries.find((e) => e.name === name).size_bytes);
      }
      await page.click("#lib-player-play");
      await until(async () => (await playerState(page)).time > 0.05, "playback of the large file");
      assert.deepEqual(await opened.problems(), []);
    }, {
      prepare: (dir) => {
        sizedWav(path.join(dir, "at limit.wav"), MAX_DECODE_BYTES);
        sizedWav(path.join(dir, "over limit.wav"), MAX_DECODE_BYTES + 1);
      },
    });
  });

  test("a file over 256 MB plays from its media URL and is never fetched by the page", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      await addRoot(opened, lib);
      await page.uncheck("#lib-analyze-metadata");
      await scan(opened);
      await page.evaluate(() => { window.__media = { fetches: [], decodes: 0 }; });
      const file = path.join(lib, "huge.wav");
      await rowNamed(page, "huge.wav").locator(".lib-play").click();
      await until(async () => (await playerState(page)).time > 0.2, "playback of the large file");
      const state = await playerState(page);
      assert.deepEqual([state.name, state.play, state.hint],
        ["huge.wav", "Pause", "Waveform skipped (large file or decode issue). Playback still works."]);
      assert.equal(state.src, `${server.origin}/__media/${encodeURIComponent(file)}`);
      assert.deepEqual((await invokes(opened, "prepare_audio_preview")).map((e) => e.args), [{ path: file }]);
      assert.deepEqual((await opened.bridgeLog()).filter((e) => e.kind === "media").map((e) => e.path), [file]);
      assert.deepEqual(await page.evaluate(() => window.__media), { fetches: [], decodes: 0 });
      assert.equal(await toastText(page), "");
      assert.deepEqual(await opened.problems(), []);
    }, {
      prepare: (dir) => sizedWav(path.join(dir, "huge.wav"), 256 * 1024 * 1024 + 1),
    });
  });

  test("until the sound starts the time reads Loading… and Play waits", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      await addRoot(opened, lib);
      await scan(opened);
      // The media URLs come only when the test releases them.
      await page.evaluate(() => { window.__testBridge.control.holdMedia = true; });
      const release = () => page.evaluate(() => window.__testBridge.releaseMedia());
      const transport = () => page.evaluate(() => ({
        time: document.getElementById("lib-player-time").textContent,
        play: document.getElementById("lib-player-play").disabled,
        from: document.getElementById("lib-player-from-start").disabled,
      }));
      // A row click loads without playing: loading, then the paused sample.
      await rowNamed(page, "Snare.wav").locator("td").first().click();
      assert.deepEqual(await transport(), { time: "Loading…", play: true, from: false });
      await until(async () => (await opened.bridgeLog()).some((e) => e.kind === "media"), "the media URL asked for");
      await release();
      await until(async () => (await transport()).time !== "Loading…", "the loaded source");
      assert.deepEqual(await transport(), { time: "0:00 / 0:00", play: false, from: false });
      // A row's Play: loading until the element plays.
      await rowNamed(page, "long.wav").locator(".lib-play").click();
      assert.deepEqual(await transport(), { time: "Loading…", play: true, from: false });
      await until(async () => (await opened.bridgeLog()).filter((e) => e.kind === "media").length === 2,
        "the second media URL asked for");
      await page.waitForTimeout(1000);
      assert.equal((await transport()).time, "Loading…");
      await release();
      await until(async () => !(await playerState(page)).paused, "the playback");
      await until(async () => !(await transport()).play, "Play enabled");
      const state = await playerState(page);
      assert.equal(state.play, "Pause");
      assert.match((await transport()).time, /^0:0\d \/ 0:06$/);
      assert.deepEqual(await opened.problems(), []);
    }, {
      prepare: (dir) => {
        smallLibrary(dir);
        put(path.join(dir, "long.wav"), wav(6));
      },
    });
  });

  test("a failed load clears the source; a refused source ends the load; a superseded load draws nothing", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      put(path.join(lib, "loud.wav"), wav(8, { level: 30000, channels: 2 }));
      put(path.join(lib, "silent.wav"), wav(0.5, { level: 0 }));
      put(path.join(lib, "broken.wav"), Buffer.from("RIFF garbage, not a wave file at all".repeat(10)));
      await addRoot(opened, lib);
      await scan(opened);
      const row = (name) => rowNamed(page, name).locator("td").first();

      // A source that loaded, then a file that vanished: the dock names the new
      // one and Play prepares it again instead of playing the old one.
      await row("silent.wav").click();
      await until(async () => (await playerState(page)).src, "the first source");
      rmSync(path.join(lib, "loud.wav"));
      await row("loud.wav").click();
      await until(async () => (await toastText(page)) === "File not found.", "the failed prepare");
      let state = await playerState(page);
      assert.deepEqual([state.name, state.src, state.paused], ["loud.wav", null, true]);
      await page.click("#lib-player-play");
      await until(async () => (await invokes(opened, "prepare_audio_preview")).filter((e) => e.settled).length === 3, "the second prepare");
      await settle(opened, server);
      state = await playerState(page);
      assert.deepEqual([state.src, state.paused, state.play], [null, true, "Play"]);

      // The element refuses the source: the load ends with the playback error.
      await row("broken.wav").click();
      await until(async () => (await toastText(page)) === "Could not play this file. Check the format or try again.", "the refused source");
      assert.equal(await page.evaluate(() => document.getElementById("lib-player-play").disabled), false);
      assert.equal((await playerState(page)).name, "broken.wav");
    }, { prepare: () => {} });
  });

  test("a superseded load never draws its waveform over the newer one", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      await addRoot(opened, lib);
      await scan(opened);
      const row = (name) => rowNamed(page, name).locator("td").first();
      await row("loud.wav").click();
      await row("silent.wav").click();
      await settle(opened, server);
      await until(async () => (await page.evaluate(() => window.__media.decodes)) >= 1, "a decode");
      await page.waitForTimeout(1500);
      assert.equal((await playerState(page)).name, "silent.wav");
      // Silence draws bars of height 0: only the playhead at the left edge.
      const inked = await page.evaluate(() => {
        const c = document.getElementById("lib-waveform");
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let y = 0; y < c.height; y++) for (let x = 4 * devicePixelRatio; x < c.width; x++) if (d[(y * c.width + x) * 4 + 3] > 0) n++;
        return n;
      });
      // The flat centre line is absent too (peaks are present), so nothing is inked.
      assert.equal(inked, 0);
    }, {
      prepare: (dir) => {
        put(path.join(dir, "loud.wav"), wav(20, { level: 30000, channels: 2 }));
        put(path.join(dir, "silent.wav"), wav(0.5, { level: 0 }));
      },
    });
  });

  test("Open folder shows its failure in the status line", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      const gone = path.join(lib, "gone", "x.wav");
      const file = path.join(lib, "m.json");
      manifest(file, 3, gone);
      await importManifest(opened, file);
      await page.locator("#librarian-body .lib-open").first().click();
      await until(async () => (await statusOf(page))[1] === "status bad", "the failure");
      assert.deepEqual(await statusOf(page), [`Folder not found: ${path.dirname(gone)}`, "status bad"]);
      // Export writes the whole held index, whatever the filter shows.
      await page.fill("#lib-filter", "row 0001");
      const out = path.join(lib, "out", "export.json");
      server.state.dialog = out;
      await page.click("#btn-lib-export");
      await until(async () => (await toastText(page)) === "Manifest saved.", "the export");
      const written = JSON.parse(readFileSync(out, "utf8"));
      assert.equal(written.entries.length, 3);
      // A broken manifest is shown in the toast; the held index stays.
      writeFileSync(file, "{ not json");
      server.state.dialog = file;
      await page.click("#btn-lib-import");
      await until(async () => (await toastText(page)).startsWith("Invalid manifest JSON: "), "the import failure");
      assert.equal((await bodyRows(page)).length, 1);
    });
  });
});

describe("style picks", { timeout: SUITE_TIMEOUT }, () => {
  test("profiles, Recommend, gaps, picks and their buttons", { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (opened, lib) => {
      const { page } = opened;
      assert.deepEqual(await page.$$eval("#lib-style-body tr", (trs) => trs.map((tr) => tr.textContent)),
        ["Scan library, pick a style, hit Recommend."]);
      const profiles = (await invokes(opened, "list_style_profiles_cmd"))[0].settled.ok;
      assert.ok(profiles.length > 0);
      assert.deepEqual(await page.$$eval("#lib-style-select option", (os) => os.map((o) => [o.value, o.textContent])),
        profiles.map((p) => [p.id, p.label]));

      await addRoot(opened, lib);
      await scan(opened);
      await page.check("#lib-duplicates-only");
      for (const profile of profiles) {
        await page.selectOption("#lib-style-select", profile.id);
        await page.click("#btn-lib-style");
        await settle(opened, server);
        const call = (await invokes(opened, "recommend_style")).at(-1);
        assert.equal(call.args.styleId, profile.id);
        assert.equal(call.args.index.entries.length, 8, "the whole held index, not the filtered rows");
        const rec = call.settled.ok;
        assert.deepEqual(await page.$$eval("#lib-style-gaps li", (lis) => lis.map((li) => li.textContent)), rec.gaps);
        const rows = await page.$$eval("#lib-style-body tr", (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
        if (!rec.picks.length) {
          assert.deepEqual(rows, [["No strong matches yet. Try another style or scan more folders."]]);
        } else {
          assert.deepEqual(rows, rec.picks.map((p) => [p.name, String(p.score), p.reasons.length ? p.reasons.join(", ") : "—", "PlayShow file"]));
        }
      }
      // Play and Show file of a pick act on its path.
      const withPicks = (await invokes(opened, "recommend_style")).findLast((c) => c.settled.ok.picks.length);
      if (withPicks) {
        await page.selectOption("#lib-style-select", withPicks.args.styleId);
        await page.click("#btn-lib-style");
        await settle(opened, server);
        const pick = withPicks.settled.ok.picks[0];
        await page.locator("#lib-style-body .style-reveal").first().click();
        assert.deepEqual((await opened.bridgeLog()).filter((e) => e.kind === "reveal").at(-1).paths, [pick.path]);
        await page.locator("#lib-style-body .style-play").first().click();
        await until(async () => (await playerState(page)).path === pick.path, "the pick in the player");
      }
      // An id the profiles lack is rejected by the native side, shown in the toast.
      await page.evaluate(() => document.getElementById("lib-style-select").add(new Option("x", "no & such <id>"), 0));
      await page.selectOption("#lib-style-select", "no & such <id>");
      await page.click("#btn-lib-style");
      await until(async () => (await toastText(page)) === "Unknown style id: no & such <id>", "the rejection");
      assert.deepEqual(await opened.problems(), []);
    }, {
      prepare: (dir) => {
        smallLibrary(dir);
      },
    });
  });
});

