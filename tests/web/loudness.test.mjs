// The Loudness tab in headless Chromium against the real native commands:
// folder choice and its remembering, Analyze folder with progress and the
// results table, Export results, Normalize to copy, and every toast and
// status text of the tab.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { tempDir } from "./support/browser.mjs";
import { runDriver } from "./support/server.mjs";
import {
  ARTIFACTS, DRIVER, HOSTILE, SUITE_TIMEOUT, TEST_TIMEOUT, pause, sentCommands, sineWav, statusOf, toastText, until, useHarness,
} from "./support/tabs-harness.mjs";

const h = useHarness();

// A folder of samples: one too loud, one on target, one that is no audio,
// one in a sub-folder, and a text file that is not listed.
function makeFolder(root, name = "set", { corrupt = true } = {}) {
  const dir = path.join(root, name);
  mkdirSync(path.join(dir, "sub"), { recursive: true });
  writeFileSync(path.join(dir, "hot.wav"), sineWav(1, { channels: 2, peak: 0.5 }));
  writeFileSync(path.join(dir, "pass.wav"), sineWav(1, { channels: 2, peak: 0.2158 }));
  if (corrupt) writeFileSync(path.join(dir, "broken.wav"), Buffer.from("RIFF junk that is not audio at all"));
  writeFileSync(path.join(dir, "sub", "deep.wav"), sineWav(1, { channels: 2, peak: 0.3 }));
  writeFileSync(path.join(dir, "notes.txt"), "not audio");
  return dir;
}

const tableRows = (page) =>
  page.$$eval("#loudness-body tr", (trs) => trs.map((tr) => ({
    cls: tr.className,
    cells: [...tr.cells].map((td) => td.textContent),
    chip: tr.cells[0].className,
  })));

// The row the table shows for one native result.
function expectedRow(r) {
  const metric = (v) => (v == null ? "—" : v.toFixed(2));
  return {
    cls: r.pass_streaming ? "" : "row-duplicate",
    cells: [r.path, metric(r.integrated_lufs), metric(r.true_peak_dbtp), r.pass_streaming ? "Pass" : "Fail",
      r.streaming_hint || r.note],
    chip: "path-chip",
  };
}

// Records every text a status line or label takes, also those replaced
// within the same task: each textContent write adds a new text node, which
// the mutation records keep.
function recordTexts(page, id) {
  return page.evaluate((elId) => {
    const el = document.getElementById(elId);
    window.__texts = window.__texts || {};
    const seen = (window.__texts[elId] = []);
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) seen.push(n.textContent);
    }).observe(el, { childList: true });
  }, id);
}
const recordedTexts = (page, id) => page.evaluate((elId) => window.__texts[elId].slice(), id);

async function chooseFolder(page, folder) {
  h.answerDialogs(folder);
  await page.click("#btn-loudness-folder");
  await until(async () => (await page.locator("#loudness-folder-label").textContent()) === folder);
  h.answerDialogs(null);
}

const waitForStatusMark = (page) =>
  until(async () => /\b(ok|bad)\b/.test((await statusOf(page, "loudness-status"))[1]));

describe("loudness tab", { timeout: SUITE_TIMEOUT }, () => {
  test("the tab at load, and what each button says without a folder or results", { timeout: TEST_TIMEOUT }, async () => {
    await h.withPage({}, async (opened) => {
      const { page } = opened;
      await page.click("#tab-loudness");
      const look = await page.evaluate(() => {
        const text = (sel) => document.querySelector(sel).textContent;
        return {
          lead: text("#panel-loudness .panel-lead"),
          label: [text("#loudness-folder-label"), document.getElementById("loudness-folder-label").className],
          recursive: [document.getElementById("loudness-recursive").checked, text("#panel-loudness .checkbox-row")],
          buttons: [...document.querySelectorAll("#panel-loudness .row button")].map((b) => [b.id, b.textContent, b.className]),
          progressHidden: document.getElementById("loudness-progress-wrap").hidden,
          status: text("#loudness-status"),
          heads: [...document.querySelectorAll("#panel-loudness thead th")].map((th) => th.textContent),
          tableLabel: document.querySelector("#panel-loudness table").getAttribute("aria-label"),
          body: [...document.querySelectorAll("#loudness-body td")].map((td) => [td.textContent, td.colSpan, td.className]),
        };
      });
      assert.deepEqual(look, {
        lead: "Built-in EBU R128 loudness. Spotify/YouTube-style pass hints at −14 LUFS. Normalize is an approximate " +
          "gain match unless you enable ffmpeg in Settings.",
        label: ["No folder picked.", "path-chip empty"],
        recursive: [true, " Include subfolders"],
        buttons: [
          ["btn-loudness-folder", "Choose folder", "btn"],
          ["btn-loudness", "Analyze folder", "btn primary"],
          ["btn-loudness-export", "Export results…", "btn"],
          ["btn-loudness-normalize", "Normalize to copy…", "btn"],
        ],
        progressHidden: true,
        status: "",
        heads: ["File", "LUFS", "True peak", "Streaming", "Note"],
        tableLabel: "Loudness results",
        body: [["No analysis yet.", 5, "empty"]],
      });

      const before = (await sentCommands(opened)).length;
      for (const [button, toast] of [
        ["#btn-loudness", "Choose a folder first."],
        ["#btn-loudness-export", "Analyze a folder first."],
        ["#btn-loudness-normalize", "Choose a folder first."],
      ]) {
        await page.evaluate(() => (document.getElementById("toast").textContent = ""));
        await page.click(button);
        assert.equal(await toastText(page), toast, button);
      }
      // A cancelled picker changes nothing and says nothing.
      await page.evaluate(() => (document.getElementById("toast").textContent = ""));
      h.answerDialogs(null);
      await page.click("#btn-loudness-folder");
      await h.settle(opened);
      assert.deepEqual((await sentCommands(opened)).slice(before), ["pick_folder"]);
      assert.equal(await toastText(page), "");
      assert.deepEqual(look.label, [await page.locator("#loudness-folder-label").textContent(),
        await page.$eval("#loudness-folder-label", (el) => el.className)]);
      assert.equal(await page.$eval("#loudness-progress-wrap", (el) => el.hidden), true);
      assert.deepEqual(await statusOf(page, "loudness-status"), ["", "status"]);
    });
  });

  test("Analyze folder lists every file, a corrupt one as a failing row, with progress", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    try {
      const folder = makeFolder(fx.dir);
      await h.withPage({}, async (opened, home) => {
        const { page } = opened;
        await page.click("#tab-loudness");
        await chooseFolder(page, folder);
        assert.equal(await page.$eval("#loudness-folder-label", (el) => el.className), "path-chip");
        await recordTexts(page, "loudness-status");
        await recordTexts(page, "loudness-progress-label");
        await page.click("#btn-loudness");
        await waitForStatusMark(page);

        const call = h.calls("analyze_loudness_folder").at(-1);
        assert.deepEqual(call.args, { folder, recursive: true });
        const reply = call.reply;
        assert.deepEqual(reply.map((r) => path.relative(folder, r.path)), ["broken.wav", "hot.wav", "pass.wav", "sub/deep.wav"]);
        assert.deepEqual(reply.map((r) => r.pass_streaming), [false, false, true, false], "the fixture has one passing file");
        assert.equal(reply[0].integrated_lufs, null);
        assert.equal(reply[0].streaming_hint, "Could not analyze.");

        const rows = await tableRows(page);
        assert.deepEqual(rows, reply.map(expectedRow));
        assert.deepEqual(rows[0].cells.slice(1), ["—", "—", "Fail", "Could not analyze."]);
        assert.deepEqual(await statusOf(page, "loudness-status"), ["4 file(s) analyzed.", "status ok"]);
        assert.deepEqual(await recordedTexts(page, "loudness-status"), ["Analyzing loudness…", "4 file(s) analyzed."]);
        const labels = await recordedTexts(page, "loudness-progress-label");
        assert.deepEqual(labels, [
          "Analyzing 1 / 4 — broken.wav",
          "Analyzing 2 / 4 — hot.wav",
          "Analyzing 3 / 4 — pass.wav",
          "Analyzing 4 / 4 — deep.wav",
          "Finished 4 file(s).", // the native "done" event
          "Finished 4 file(s).", // the page's own, from the reply
        ]);
        const bar = await page.$eval("#loudness-progress", (b) => [b.value, b.max]);
        assert.deepEqual(bar, [4, 4]);
        assert.equal(await page.$eval("#loudness-progress-wrap", (el) => el.hidden), false);
        assert.equal(await page.$eval("#btn-loudness", (b) => b.disabled), false);

        // Failing rows carry the danger tint, passing rows none.
        const tints = await page.$$eval("#loudness-body tr td:first-child", (tds) =>
          tds.map((td) => getComputedStyle(td).backgroundColor));
        assert.deepEqual(tints.map((t) => t !== "rgba(0, 0, 0, 0)"), [true, true, false, true]);
        mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, "page-loudness.png") });

        // Without sub-folders only the files directly inside are measured.
        await page.uncheck("#loudness-recursive");
        await page.click("#btn-loudness");
        await until(async () => (await statusOf(page, "loudness-status"))[0] === "3 file(s) analyzed.");
        assert.deepEqual(h.calls("analyze_loudness_folder").at(-1).args, { folder, recursive: false });
        assert.deepEqual((await tableRows(page)).map((r) => path.basename(r.cells[0])), ["broken.wav", "hot.wav", "pass.wav"]);

        // A folder that has gone: the native text in the bad colour, the
        // table as it was, and the earlier rows still exportable.
        const gone = path.join(fx.dir, "gone");
        await chooseFolder(page, gone);
        const tableBefore = await tableRows(page);
        await page.click("#btn-loudness");
        await until(async () => (await statusOf(page, "loudness-status"))[1] === "status bad");
        assert.deepEqual(await statusOf(page, "loudness-status"), [`Not a folder: ${gone}`, "status bad"]);
        const statusColor = await page.$eval("#loudness-status", (el) => getComputedStyle(el).color);
        const danger = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--danger").trim());
        assert.equal(danger, "#d97878");
        assert.equal(statusColor, "rgb(217, 120, 120)");
        assert.deepEqual(await tableRows(page), tableBefore);
        assert.equal(await page.$eval("#btn-loudness", (b) => b.disabled), false);

        const report = path.join(fx.dir, "after-failure.json");
        h.answerDialogs(report);
        await page.click("#btn-loudness-export");
        await until(async () => (await toastText(page)) === "Report saved.");
        const sent = h.calls("export_loudness_report").at(-1).args;
        assert.deepEqual(sent.rows, h.calls("analyze_loudness_folder").at(-2).reply);
        assert.equal(sent.format, "json");
        assert.ok(existsSync(report));
        void home;
      });
    } finally {
      fx.remove();
    }
  });

  test("Export results takes the report format from the chosen name", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    try {
      const folder = makeFolder(fx.dir);
      await h.withPage({}, async (opened, home) => {
        const { page } = opened;
        await page.click("#tab-loudness");
        await chooseFolder(page, folder);
        await page.click("#btn-loudness");
        await waitForStatusMark(page);
        const rows = h.calls("analyze_loudness_folder").at(-1).reply;
        const statusAfterAnalysis = await statusOf(page, "loudness-status");

        const cases = [
          ["report.csv", "csv"],
          ["Mixed.CSV", "csv"],
          ["upper.Csv", "csv"],
          ["report.json", "json"],
          ["report.txt", "json"],
          ["report.csv.bak", "json"],
          ["no-extension", "json"],
        ];
        for (const [name, format] of cases) {
          const target = path.join(fx.dir, "reports", name);
          await page.evaluate(() => (document.getElementById("toast").textContent = ""));
          h.answerDialogs(target);
          await page.click("#btn-loudness-export");
          await until(async () => (await toastText(page)) !== "");
          assert.equal(await toastText(page), "Report saved.", name);
          const call = h.calls("export_loudness_report").at(-1);
          assert.deepEqual(call.args, { path: target, rows, format }, name);
          // The same bytes the native side writes for those rows in that format.
          const reference = path.join(fx.dir, `reference.${format}`);
          await runDriver(DRIVER, "export_loudness_report", { path: reference, rows, format }, { configHome: home });
          assert.equal(readFileSync(target, "utf8"), readFileSync(reference, "utf8"), name);
        }
        assert.match(readFileSync(path.join(fx.dir, "reports", "Mixed.CSV"), "utf8"), /^path,integrated_lufs,/);
        assert.match(readFileSync(path.join(fx.dir, "reports", "no-extension"), "utf8"), /^\[/);

        // Cancelling the save dialog sends nothing and says nothing.
        const exports = h.calls("export_loudness_report").length;
        await page.evaluate(() => (document.getElementById("toast").textContent = ""));
        h.answerDialogs(null);
        await page.click("#btn-loudness-export");
        await h.settle(opened);
        assert.equal(h.calls("export_loudness_report").length, exports);
        assert.equal(await toastText(page), "");

        // A path that cannot be written: the native text as a toast.
        h.answerDialogs(path.join(folder, "hot.wav", "report.csv"));
        await page.click("#btn-loudness-export");
        await until(async () => (await toastText(page)) !== "");
        const failed = h.calls("export_loudness_report").at(-1);
        assert.equal(failed.ok, false);
        assert.equal(await toastText(page), failed.error);
        assert.equal(failed.error, "Could not create folder: File exists (os error 17)");
        // Exporting never touches the status line or the table.
        assert.deepEqual(await statusOf(page, "loudness-status"), statusAfterAnalysis);
        assert.equal((await tableRows(page)).length, 4);
      });
    } finally {
      fx.remove();
    }
  });

  test("a folder without audio shows no rows, counts 0, and has nothing to export", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    try {
      writeFileSync(path.join(fx.dir, "readme.txt"), "nothing to hear");
      await h.withPage({}, async (opened) => {
        const { page } = opened;
        await page.click("#tab-loudness");
        await chooseFolder(page, fx.dir);
        await page.click("#btn-loudness");
        await waitForStatusMark(page);
        assert.deepEqual(await statusOf(page, "loudness-status"), ["0 file(s) analyzed.", "status ok"]);
        assert.deepEqual(await tableRows(page), [{ cls: "", cells: ["No analysis yet."], chip: "empty" }]);
        assert.equal(await page.locator("#loudness-progress-label").textContent(), "Done.");
        assert.equal(await page.$eval("#loudness-progress-wrap", (el) => el.hidden), false);
        await page.click("#btn-loudness-export");
        assert.equal(await toastText(page), "Analyze a folder first.");
        assert.equal(h.calls("pick_save_loudness_report").length, 0);
      });
    } finally {
      fx.remove();
    }
  });

  test("Normalize to copy writes the sibling folder, and a failure says why", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    try {
      const clean = makeFolder(fx.dir, "clean", { corrupt: false });
      const dirty = makeFolder(fx.dir, "dirty");
      await h.withPage({}, async (opened) => {
        const { page } = opened;
        await page.click("#tab-loudness");
        await chooseFolder(page, clean);
        await recordTexts(page, "loudness-status");
        await recordTexts(page, "loudness-progress-label");
        await page.click("#btn-loudness-normalize");
        await waitForStatusMark(page);
        const call = h.calls("normalize_loudness_folder").at(-1);
        assert.deepEqual(call.args, { folder: clean, recursive: true });
        assert.equal(call.reply, `${clean}_loudness`);
        assert.deepEqual(await statusOf(page, "loudness-status"), [`Copied normalized audio to ${clean}_loudness.`, "status ok"]);
        assert.deepEqual(await recordedTexts(page, "loudness-status"), [
          "Normalizing to sibling _loudness folder…", `Copied normalized audio to ${clean}_loudness.`]);
        assert.equal(await toastText(page), "Normalize copy finished.");
        const labels = await recordedTexts(page, "loudness-progress-label");
        assert.equal(labels[0], "Normalizing 1 / 3 — hot.wav");
        assert.equal(labels.at(-1), "Finished 3 file(s).");
        assert.deepEqual(readdirSync(`${clean}_loudness`).sort(), ["hot.wav", "pass.wav", "sub"]);
        assert.deepEqual(readdirSync(path.join(`${clean}_loudness`, "sub")), ["deep.wav"]);
        assert.equal(await page.$eval("#btn-loudness-normalize", (b) => b.disabled), false);
        assert.deepEqual(await tableRows(page), [{ cls: "", cells: ["No analysis yet."], chip: "empty" }],
          "normalising leaves the table alone");

        await chooseFolder(page, dirty);
        await page.click("#btn-loudness-normalize");
        await until(async () => (await statusOf(page, "loudness-status"))[1] === "status bad");
        const failed = h.calls("normalize_loudness_folder").at(-1);
        assert.equal(failed.ok, false);
        assert.deepEqual(await statusOf(page, "loudness-status"), [failed.error, "status bad"]);
        assert.match(failed.error, /^Unsupported or corrupt audio: /);
        assert.equal(await page.$eval("#btn-loudness-normalize", (b) => b.disabled), false);
      });
    } finally {
      fx.remove();
    }
  });

  test("a click on Normalize to copy during an analysis queues behind it", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    try {
      const folder = makeFolder(fx.dir, "set", { corrupt: false });
      await h.withPage({}, async (opened) => {
        const { page } = opened;
        await page.click("#tab-loudness");
        await chooseFolder(page, folder);
        // Hold the analysis at the bridge until the test lets it go.
        let release;
        const held = new Promise((r) => (release = r));
        let analysisSeen = false;
        await page.route("**/__bridge/invoke", async (route) => {
          if (!analysisSeen && route.request().postData().includes('"analyze_loudness_folder"')) {
            analysisSeen = true;
            await held;
          }
          await route.continue();
        });
        await page.click("#btn-loudness");
        await until(() => analysisSeen);
        const during = await page.evaluate(() => ({
          analyze: document.getElementById("btn-loudness").disabled,
          normalize: document.getElementById("btn-loudness-normalize").disabled,
          exportBtn: document.getElementById("btn-loudness-export").disabled,
          status: document.getElementById("loudness-status").textContent,
          progress: document.getElementById("loudness-progress-wrap").hidden,
        }));
        assert.deepEqual(during, { analyze: true, normalize: false, exportBtn: false, status: "Analyzing loudness…", progress: false });
        await page.click("#btn-loudness-normalize");
        assert.equal(await page.$eval("#btn-loudness-normalize", (b) => b.disabled), true);
        assert.equal(await page.locator("#loudness-status").textContent(), "Normalizing to sibling _loudness folder…");
        await pause(300);
        assert.equal(h.server.state.calls.filter((c) => c.cmd.includes("loudness_folder")).length, 0,
          "nothing reached the native side while the analysis is held");
        release();
        await until(async () => (await statusOf(page, "loudness-status"))[0].startsWith("Copied"));
        assert.deepEqual(h.server.state.calls.map((c) => c.cmd).filter((c) => c.includes("loudness_folder")),
          ["analyze_loudness_folder", "normalize_loudness_folder"]);
        assert.deepEqual(await statusOf(page, "loudness-status"), [`Copied normalized audio to ${folder}_loudness.`, "status ok"]);
        assert.equal((await tableRows(page)).length, 3, "the analysis filled the table");
        assert.deepEqual(await page.evaluate(() => [document.getElementById("btn-loudness").disabled,
          document.getElementById("btn-loudness-normalize").disabled]), [false, false]);
        await page.unroute("**/__bridge/invoke");
      });
    } finally {
      fx.remove();
    }
  });

  test("the chosen folder is remembered only while the Settings switch is on", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    const home = tempDir();
    try {
      const folder = makeFolder(fx.dir);
      await h.withPage({ home: home.dir }, async (opened) => {
        const { page } = opened;
        await page.click("#tab-loudness");
        await chooseFolder(page, folder);
        await until(() => h.calls("save_app_settings_cmd").length === 1);
        await h.settle(opened);
        assert.equal(h.calls("save_app_settings_cmd")[0].args.settings.loudness_folder, folder);
      });
      await h.withPage({ home: home.dir }, async (opened) => {
        const { page } = opened;
        assert.deepEqual(await page.$eval("#loudness-folder-label", (el) => [el.textContent, el.className]),
          [folder, "path-chip"]);
        // Switched off: the stored folder is forgotten, and a new pick asks
        // for no save.
        await page.click("#tab-settings");
        await page.uncheck("#app-remember-tools");
        await until(() => h.calls("save_app_settings_cmd").length === 1);
        await h.settle(opened);
        assert.equal(h.calls("save_app_settings_cmd")[0].args.settings.loudness_folder, "");
        await page.click("#tab-loudness");
        await chooseFolder(page, path.join(folder, "sub"));
        await pause(800);
        await h.settle(opened);
        assert.equal(h.calls("save_app_settings_cmd").length, 1);
      });
      await h.withPage({ home: home.dir }, async (opened) => {
        assert.deepEqual(await opened.page.$eval("#loudness-folder-label", (el) => [el.textContent, el.className]),
          ["No folder picked.", "path-chip empty"]);
      });
    } finally {
      home.remove();
      fx.remove();
    }
  });

  test("paths holding markup characters are shown as text", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    try {
      const folder = path.join(fx.dir, HOSTILE);
      mkdirSync(folder);
      writeFileSync(path.join(folder, `${HOSTILE}.wav`), sineWav(0.5));
      await h.withPage({}, async (opened) => {
        const { page } = opened;
        await page.click("#tab-loudness");
        await chooseFolder(page, folder);
        await page.click("#btn-loudness");
        await waitForStatusMark(page);
        assert.equal(await page.locator("#loudness-folder-label").textContent(), folder);
        const rows = await tableRows(page);
        assert.equal(rows.length, 1);
        assert.equal(rows[0].cells[0], path.join(folder, `${HOSTILE}.wav`));
        assert.equal(await page.locator("#panel-loudness i").count(), 0, "no element was made from a path");
        assert.match(await page.locator("#loudness-progress-label").textContent(), /^Finished 1 file\(s\)\.$/);
      });
    } finally {
      fx.remove();
    }
  });

  test("a folder deleted after the restore fails with the native text", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-loud-");
    try {
      const folder = makeFolder(fx.dir);
      const prepare = (home) => {
        mkdirSync(path.join(home, "Quillet"), { recursive: true });
        writeFileSync(path.join(home, "Quillet", "app_settings.json"),
          JSON.stringify({ remember_tool_folders: true, loudness_folder: folder }));
      };
      await h.withPage({ prepare }, async (opened) => {
        const { page } = opened;
        rmSync(folder, { recursive: true });
        await page.click("#tab-loudness");
        await page.click("#btn-loudness");
        await until(async () => (await statusOf(page, "loudness-status"))[1] === "status bad");
        assert.deepEqual(await statusOf(page, "loudness-status"), [`Not a folder: ${folder}`, "status bad"]);
        assert.deepEqual(await tableRows(page), [{ cls: "", cells: ["No analysis yet."], chip: "empty" }]);
        assert.equal(await page.$eval("#loudness-progress-wrap", (el) => el.hidden), false);
      });
    } finally {
      fx.remove();
    }
  });
});
