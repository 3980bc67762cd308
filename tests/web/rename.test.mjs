// The Rename tab and its naming-rules editor in headless Chromium against the
// real native commands: folder and configuration choice, Preview and Apply
// (each saving the configuration first), the outcome table, the rule lists'
// selection rules, Save config, Reload defaults and the preserve switch
// mirrored with the Settings tab.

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

const driver = async (cmd, args, home) => {
  const out = await runDriver(DRIVER, cmd, args, { configHome: home });
  assert.ok(out.ok, `${cmd}: ${out.error}`);
  return out.reply;
};

const DEFAULTS = JSON.parse((await runDriver(DRIVER, "get_default_rename_config", {}, { configHome: "/nonexistent" })).reply);

// A small configuration file for the editor.
function smallConfig(file, extra = {}) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify({
    auto_rename_on_import: false,
    debug_auto_rename: false,
    category_keywords: ["Kick", "Snare", "Hat"],
    scale_qualifiers: ["min"],
    keep_descriptor_prefixes: ["Dark"],
    preserve_musical_metadata: false,
    ...extra,
  }, null, 2));
  return file;
}

// A tree of samples: names the rules rewrite, one they skip, a sub-folder,
// and a file that is no audio.
function sampleTree(root, name = "samples") {
  const dir = path.join(root, name);
  mkdirSync(path.join(dir, "Drums"), { recursive: true });
  const wav = sineWav(0.2);
  for (const n of ["Am Pad 120bpm.wav", "Drums/Kick 01.wav", "0123.wav", "vocal chop.wav"]) writeFileSync(path.join(dir, n), wav);
  writeFileSync(path.join(dir, "notes.txt"), "not audio");
  return dir;
}

const planRows = (page) =>
  page.$$eval("#rename-body tr", (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));

// What the editor shows: the active sub-tab, every list and its marked entry,
// the three switches, the preserve pair and its hint.
const editor = (page) =>
  page.evaluate(() => {
    const list = (id) => [...document.querySelectorAll(`#${id} .rule-item`)].map((li) => li.textContent);
    const marked = (id) => [...document.querySelectorAll(`#${id} .rule-item`)].findIndex((li) => li.classList.contains("selected"));
    return {
      tab: document.querySelector(".settings-tab.active").dataset.settings,
      keywords: list("list-keywords"),
      scales: list("list-scales"),
      prefixes: list("list-prefixes"),
      marked: ["list-keywords", "list-scales", "list-prefixes"].map(marked),
      field: document.getElementById("settings-new-item").value,
      debug: document.getElementById("cfg-debug").checked,
      auto: document.getElementById("cfg-auto-rename").checked,
      preserve: [document.getElementById("cfg-preserve-musical").checked,
        document.getElementById("app-preserve-musical").checked,
        !document.getElementById("rename-preserve-hint").hidden],
    };
  });

async function pickConfig(opened, file) {
  h.answerDialogs(file);
  await opened.page.click("#btn-rename-config-pick");
  await h.settle(opened);
  assert.equal(await opened.page.locator("#rename-config-label").textContent(), `Config: ${file}`);
  h.answerDialogs(null);
}

async function pickFolder(page, folder) {
  h.answerDialogs(folder);
  await page.click("#btn-rename-folder");
  await until(async () => (await page.locator("#rename-folder-label").textContent()) === folder);
  h.answerDialogs(null);
}

const clearToast = (page) => page.evaluate(() => (document.getElementById("toast").textContent = ""));
const waitForToast = (page) => until(async () => (await toastText(page)) !== "");

// The bytes the native writer gives for a configuration.
async function writerForm(config, home) {
  const file = path.join(home, "reference", "config.json");
  await driver("save_rename_config_to_path", { path: file, config }, home);
  return readFileSync(file, "utf8");
}

describe("rename tab", { timeout: SUITE_TIMEOUT }, () => {
  test("the tab at load edits the default configuration, created on first start", { timeout: TEST_TIMEOUT }, async () => {
    await h.withPage({}, async (opened, home) => {
      const { page } = opened;
      const configPath = h.calls("ensure_default_rename_config")[0].reply;
      assert.ok(existsSync(configPath), "the default file was written");
      await page.click("#tab-rename");
      const look = await page.evaluate(() => {
        const text = (sel) => document.querySelector(sel).textContent;
        return {
          lead: document.querySelector("#panel-rename .panel-lead").innerHTML,
          folder: [text("#rename-folder-label"), document.getElementById("rename-folder-label").className],
          config: text("#rename-config-label"),
          buttons: [...document.querySelectorAll("#panel-rename button.btn")].map((b) => [b.id, b.textContent, b.className]),
          cardHint: document.querySelector(".settings-card .hint").innerHTML,
          subTabs: [...document.querySelectorAll(".settings-tab")].map((b) => [b.dataset.settings, b.textContent, b.className]),
          panels: [...document.querySelectorAll(".settings-panel")].map((p) => [p.id, p.hidden, p.className]),
          switches: [...document.querySelectorAll("#settings-panel-general .checkbox-row")].map((l) => l.textContent),
          hint: [text("#rename-preserve-hint"), document.getElementById("rename-preserve-hint").hidden],
          placeholder: document.getElementById("settings-new-item").placeholder,
          heads: [...document.querySelectorAll("#panel-rename thead th")].map((th) => th.textContent),
          body: [...document.querySelectorAll("#rename-body td")].map((td) => [td.textContent, td.colSpan, td.className]),
          status: text("#rename-status"),
          autoDisabled: document.getElementById("cfg-auto-rename").disabled,
          settingsChip: text("#settings-config-path"),
        };
      });
      assert.deepEqual(look, {
        lead: "Same rules as the FL Rename Samples script. Preview first. Apply copies into a sibling <code>_renamed</code> folder.",
        folder: ["No sample folder picked.", "path-chip empty"],
        config: `Config: ${configPath}`,
        buttons: [
          ["btn-rename-folder", "Sample folder", "btn"],
          ["btn-rename-config-pick", "Config JSON…", "btn"],
          ["btn-rename-preview", "Preview renames", "btn primary"],
          ["btn-rename-apply", "Apply to _renamed", "btn"],
          ["btn-list-add", "Add", "btn"],
          ["btn-list-remove", "Remove", "btn"],
          ["btn-list-up", "Up", "btn"],
          ["btn-list-down", "Down", "btn"],
          ["btn-config-save", "Save config", "btn primary"],
          ["btn-config-defaults", "Reload defaults", "btn"],
        ],
        cardHint: "Matches <code>rename_samples_config.json</code> from FL. Auto-rename on import is FL-only but stays in the saved file.",
        subTabs: [
          ["keywords", "Keywords", "settings-tab active"],
          ["scales", "Scales", "settings-tab"],
          ["prefixes", "Prefixes", "settings-tab"],
          ["general", "General", "settings-tab"],
        ],
        panels: [
          ["settings-panel-keywords", false, "settings-panel active"],
          ["settings-panel-scales", true, "settings-panel"],
          ["settings-panel-prefixes", true, "settings-panel"],
          ["settings-panel-general", true, "settings-panel"],
        ],
        switches: [
          " Auto-rename on import (FL Channel Rack only)",
          " Debug logging (saved for FL)",
          " Keep BPM and key in rename output (Quillet)",
        ],
        hint: ["Preserve mode keeps tokens like 124bpm and Amin in file names.", true],
        placeholder: "Add entry to current list",
        heads: ["From", "To", "Skipped"],
        body: [["No preview yet.", 3, "empty"]],
        status: "",
        autoDisabled: true,
        settingsChip: `Rename config: ${configPath}`,
      });
      const shown = await editor(page);
      assert.equal(shown.keywords.length, 32);
      assert.deepEqual(shown.keywords, DEFAULTS.category_keywords);
      assert.deepEqual(shown.scales, DEFAULTS.scale_qualifiers);
      assert.deepEqual(shown.prefixes, DEFAULTS.keep_descriptor_prefixes);
      assert.equal(shown.auto, true);
      assert.deepEqual(shown.preserve, [false, false, false]);

      // Without a sample folder nothing is saved or sent; cancelled pickers
      // change nothing.
      const before = (await sentCommands(opened)).length;
      for (const button of ["#btn-rename-preview", "#btn-rename-apply"]) {
        await clearToast(page);
        await page.click(button);
        assert.equal(await toastText(page), "Pick a sample folder first.", button);
      }
      await clearToast(page);
      h.answerDialogs(null);
      await page.click("#btn-rename-folder");
      await page.click("#btn-rename-config-pick");
      await h.settle(opened);
      assert.deepEqual((await sentCommands(opened)).slice(before), ["pick_folder", "pick_config_file"]);
      assert.equal(await toastText(page), "");
      assert.equal(await page.locator("#rename-config-label").textContent(), `Config: ${configPath}`);
      assert.equal(await page.locator("#rename-folder-label").textContent(), "No sample folder picked.");
      void home;
    });
  });

  test("Preview and Apply save the configuration first, then plan and copy", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-rename-");
    // A never-edited file in another layout, with a key the program does not
    // know: the save before the preview rewrites it in the writer's form.
    const prepare = (home) => {
      const file = path.join(home, "Quillet", "rename_samples_config.json");
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, JSON.stringify({ ...DEFAULTS, auto_rename_on_import: false, extra_key: 1 }, null, 4));
    };
    try {
      const folder = sampleTree(fx.dir);
      await h.withPage({ prepare }, async (opened, home) => {
        const { page } = opened;
        const configPath = h.calls("ensure_default_rename_config")[0].reply;
        await page.click("#tab-rename");
        await pickFolder(page, folder);
        assert.equal(await page.$eval("#rename-folder-label", (el) => el.className), "path-chip");
        // Folders are remembered by default: the pick asks for a settings save.
        await until(() => h.calls("save_app_settings_cmd").length === 1);
        await h.settle(opened);
        assert.equal(h.calls("save_app_settings_cmd")[0].args.settings.rename_folder, folder);

        await page.evaluate(() => (window.__testBridge.log.length = 0));
        await clearToast(page);
        const statuses = [];
        await page.exposeFunction("__status", (t) => statuses.push(t));
        await page.evaluate(() => {
          new MutationObserver((records) => {
            for (const r of records) for (const n of r.addedNodes) window.__status(n.textContent);
          }).observe(document.getElementById("rename-status"), { childList: true });
        });
        await page.click("#btn-rename-preview");
        await until(async () => (await statusOf(page, "rename-status"))[1] === "status ok");
        assert.deepEqual(await sentCommands(opened), ["save_rename_config_to_path", "preview_renames_folder"]);
        assert.equal(await toastText(page), "Config saved.");
        const preview = h.calls("preview_renames_folder").at(-1);
        assert.deepEqual(preview.args, { folder, configPath });
        const outcome = preview.reply;
        assert.equal(outcome.destination_root, `${folder}_renamed`);
        assert.deepEqual([outcome.renamed_count, outcome.skipped_count, outcome.unchanged_count], [3, 1, 0]);
        const expectedStatus = `Would rename 3, skip rules 1, unchanged 0. Output: ${folder}_renamed`;
        assert.deepEqual(await statusOf(page, "rename-status"), [expectedStatus, "status ok"]);
        await until(() => statuses.length === 2);
        assert.deepEqual(statuses, ["Building preview…", expectedStatus]);
        const expectedRows = outcome.rows.map((r) => [r.from, r.to, r.skipped ? "yes" : "no"]);
        assert.deepEqual(await planRows(page), expectedRows);
        assert.ok(expectedRows.some((r) => r[2] === "yes") && expectedRows.some((r) => r[2] === "no"));
        assert.deepEqual(await page.$$eval("#rename-body td:nth-child(-n+2)", (tds) => [...new Set(tds.map((t) => t.className))]),
          ["path-chip"]);
        assert.equal(existsSync(`${folder}_renamed`), false, "a preview touches no file");

        // The file is now in the writer's form: fixed key order, two-space
        // indentation, the unknown key gone, auto-rename as loaded.
        const saved = readFileSync(configPath, "utf8");
        assert.equal(saved, await writerForm({ ...DEFAULTS, auto_rename_on_import: false }, home));
        assert.doesNotMatch(saved, /extra_key/);

        await clearToast(page);
        statuses.length = 0;
        await page.click("#btn-rename-apply");
        await until(async () => (await toastText(page)) === "Apply finished.");
        const applied = h.calls("apply_renames_folder").at(-1);
        assert.deepEqual(applied.args, { folder, configPath });
        assert.deepEqual(await statusOf(page, "rename-status"), [`Copied 4 file(s) to ${folder}_renamed.`, "status ok"]);
        assert.equal(statuses[0], "Copying to _renamed…");
        assert.deepEqual(await planRows(page), applied.reply.rows.map((r) => [r.from, r.to, r.skipped ? "yes" : "no"]));
        for (const r of applied.reply.rows) assert.ok(existsSync(r.to), r.to);
        assert.ok(existsSync(path.join(folder, "0123.wav")), "sources stay");

        // A second apply into the now non-empty folder fails and copies
        // nothing; the table stays.
        const tableBefore = await planRows(page);
        const entriesBefore = readdirSync(`${folder}_renamed`).sort();
        await page.click("#btn-rename-apply");
        await until(async () => (await statusOf(page, "rename-status"))[1] === "status bad");
        assert.deepEqual(await statusOf(page, "rename-status"),
          [`Destination already exists and is not empty: ${folder}_renamed`, "status bad"]);
        assert.deepEqual(await planRows(page), tableBefore);
        assert.deepEqual(readdirSync(`${folder}_renamed`).sort(), entriesBefore);

        mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, "page-rename.png"), fullPage: true });

        // A folder without audio: nothing to copy, counts of 0.
        const quiet = path.join(fx.dir, "quiet");
        mkdirSync(quiet);
        writeFileSync(path.join(quiet, "readme.txt"), "x");
        await pickFolder(page, quiet);
        await page.click("#btn-rename-preview");
        await until(async () => (await statusOf(page, "rename-status"))[0].startsWith("Would rename 0"));
        assert.deepEqual(await statusOf(page, "rename-status"),
          [`Would rename 0, skip rules 0, unchanged 0. Output: ${quiet}_renamed`, "status ok"]);
        assert.deepEqual(await page.$$eval("#rename-body td", (tds) => tds.map((td) => [td.textContent, td.colSpan, td.className])),
          [["Nothing to copy.", 3, "empty"]]);

        // A folder that has gone: the native text, the table unchanged.
        rmSync(quiet, { recursive: true });
        await page.click("#btn-rename-preview");
        await until(async () => (await statusOf(page, "rename-status"))[1] === "status bad");
        assert.deepEqual(await statusOf(page, "rename-status"), [`Not a folder: ${quiet}`, "status bad"]);
        assert.deepEqual(await page.$$eval("#rename-body td", (tds) => tds.map((td) => td.textContent)), ["Nothing to copy."]);
      });
    } finally {
      fx.remove();
    }
  });

  test("the rules editor's selection rules for Add, Remove, Up and Down", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-rename-");
    try {
      const small = smallConfig(path.join(fx.dir, "small.json"));
      await h.withPage({}, async (opened) => {
        const { page } = opened;
        await page.click("#tab-rename");
        await pickConfig(opened, small);
        const item = (list, i) => page.click(`#${list} .rule-item:nth-child(${i + 1})`);
        const type = (text) => page.fill("#settings-new-item", text);
        const press = (id) => page.click(`#btn-list-${id}`);
        const tab = (key) => page.click(`.settings-tab[data-settings="${key}"]`);
        const K = "list-keywords";

        // Each step: what is done, then the keyword list, the marks of the
        // three lists and the text field.
        const steps = [
          ["at load", async () => {}, ["Kick", "Snare", "Hat"], [-1, -1, -1], ""],
          ["Up with nothing selected", () => press("up"), ["Kick", "Snare", "Hat"], [-1, -1, -1], ""],
          ["Remove with nothing selected", () => press("remove"), ["Kick", "Snare", "Hat"], [-1, -1, -1], ""],
          ["Add of blanks", async () => { await type("   "); await press("add"); }, ["Kick", "Snare", "Hat"], [-1, -1, -1], "   "],
          ["Add appends when nothing is selected", async () => { await type("  Clap  "); await press("add"); },
            ["Kick", "Snare", "Hat", "Clap"], [3, -1, -1], ""],
          ["select the first", () => item(K, 0), ["Kick", "Snare", "Hat", "Clap"], [0, -1, -1], ""],
          ["Add inserts after the selection", async () => { await type("Perc  Loop"); await press("add"); },
            ["Kick", "Perc  Loop", "Snare", "Hat", "Clap"], [1, -1, -1], ""],
          ["Add keeps duplicates", async () => { await type("kick"); await press("add"); },
            ["Kick", "Perc  Loop", "kick", "Snare", "Hat", "Clap"], [2, -1, -1], ""],
          ["Up", () => press("up"), ["Kick", "kick", "Perc  Loop", "Snare", "Hat", "Clap"], [1, -1, -1], ""],
          ["Up again", () => press("up"), ["kick", "Kick", "Perc  Loop", "Snare", "Hat", "Clap"], [0, -1, -1], ""],
          ["Up on the first", () => press("up"), ["kick", "Kick", "Perc  Loop", "Snare", "Hat", "Clap"], [0, -1, -1], ""],
          ["Remove the first", () => press("remove"), ["Kick", "Perc  Loop", "Snare", "Hat", "Clap"], [0, -1, -1], ""],
          ["select the last", () => item(K, 4), ["Kick", "Perc  Loop", "Snare", "Hat", "Clap"], [4, -1, -1], ""],
          ["Down on the last", () => press("down"), ["Kick", "Perc  Loop", "Snare", "Hat", "Clap"], [4, -1, -1], ""],
          ["Remove the last selects the new last", () => press("remove"), ["Kick", "Perc  Loop", "Snare", "Hat"], [3, -1, -1], ""],
          ["Up", () => press("up"), ["Kick", "Perc  Loop", "Hat", "Snare"], [2, -1, -1], ""],
          ["Down", () => press("down"), ["Kick", "Perc  Loop", "Snare", "Hat"], [3, -1, -1], ""],
          ["another sub-tab clears the selection", () => tab("scales"), ["Kick", "Perc  Loop", "Snare", "Hat"], [-1, -1, -1], ""],
          ["a click on a hidden list's entry does nothing",
            () => page.$eval(`#${K} .rule-item`, (li) => li.click()), ["Kick", "Perc  Loop", "Snare", "Hat"], [-1, -1, -1], ""],
          ["select the only scale", () => item("list-scales", 0), ["Kick", "Perc  Loop", "Snare", "Hat"], [-1, 0, -1], ""],
          ["Remove the only entry", () => press("remove"), ["Kick", "Perc  Loop", "Snare", "Hat"], [-1, -1, -1], ""],
          ["Remove on the empty list", () => press("remove"), ["Kick", "Perc  Loop", "Snare", "Hat"], [-1, -1, -1], ""],
          ["General: Add appends to the keywords", async () => { await tab("general"); await type("Riser"); await press("add"); },
            ["Kick", "Perc  Loop", "Snare", "Hat", "Riser"], [-1, -1, -1], ""],
          ["General: Remove right after takes it out again", () => press("remove"),
            ["Kick", "Perc  Loop", "Snare", "Hat"], [-1, -1, -1], ""],
        ];
        for (const [name, act, keywords, marked, field] of steps) {
          await act();
          const now = await editor(page);
          assert.deepEqual([now.keywords, now.marked, now.field], [keywords, marked, field], name);
        }
        assert.deepEqual((await editor(page)).scales, []);

        // "Debug logging" lives in its box only until a render.
        await page.check("#cfg-debug");
        await tab("prefixes");
        assert.equal((await editor(page)).debug, false, "a sub-tab switch sets the box back from the configuration");

        // A selection left beyond a shorter list marks nothing; Remove then
        // removes nothing and selects the last entry; Up and Down do nothing.
        await tab("keywords");
        await clearToast(page);
        await page.click("#btn-config-defaults");
        await waitForToast(page);
        await item(K, 20);
        await pickConfig(opened, small);
        let now = await editor(page);
        assert.deepEqual([now.tab, now.keywords, now.marked], ["keywords", ["Kick", "Snare", "Hat"], [-1, -1, -1]]);
        await press("up");
        await press("down");
        assert.deepEqual((await editor(page)).keywords, ["Kick", "Snare", "Hat"]);
        await press("remove");
        now = await editor(page);
        assert.deepEqual([now.keywords, now.marked], [["Kick", "Snare", "Hat"], [2, -1, -1]]);

        // Editing wrote nothing (no settings save happened); Save config does.
        assert.equal(h.calls("save_rename_config_to_path").length, 0);
        assert.deepEqual(JSON.parse(readFileSync(small, "utf8")).category_keywords, ["Kick", "Snare", "Hat"]);
        await item(K, 0);
        await type("Clap");
        await press("add");
        await tab("general");
        await page.check("#cfg-debug");
        await clearToast(page);
        await page.click("#btn-config-save");
        await waitForToast(page);
        assert.equal(await toastText(page), "Config saved.");
        const written = JSON.parse(readFileSync(small, "utf8"));
        assert.deepEqual(written.category_keywords, ["Kick", "Clap", "Snare", "Hat"]);
        assert.equal(written.debug_auto_rename, true);
        assert.equal(written.auto_rename_on_import, false, "auto-rename keeps the loaded value");
        assert.equal((await editor(page)).debug, true);
      });
    } finally {
      fx.remove();
    }
  });

  test("Reload defaults fills the editor without saving anything", { timeout: TEST_TIMEOUT }, async () => {
    const prepare = (home) => smallConfig(path.join(home, "Quillet", "rename_samples_config.json"),
      { preserve_musical_metadata: true, debug_auto_rename: true });
    await h.withPage({ prepare }, async (opened, home) => {
      const { page } = opened;
      const configPath = h.calls("ensure_default_rename_config")[0].reply;
      const onDisk = readFileSync(configPath, "utf8");
      await page.click("#tab-rename");
      await page.click('.settings-tab[data-settings="general"]');
      let now = await editor(page);
      assert.deepEqual([now.keywords, now.preserve, now.debug, now.auto], [["Kick", "Snare", "Hat"], [true, true, true], true, false]);

      await clearToast(page);
      await page.click("#btn-config-defaults");
      await waitForToast(page);
      assert.equal(await toastText(page), "Defaults loaded into the editor. Save to write disk.");
      now = await editor(page);
      assert.deepEqual([now.tab, now.keywords, now.scales, now.preserve, now.debug, now.auto],
        ["general", DEFAULTS.category_keywords, DEFAULTS.scale_qualifiers, [false, false, false], false, true]);
      assert.equal(await page.locator("#rename-config-label").textContent(), `Config: ${configPath}`);
      await pause(800);
      await h.settle(opened);
      assert.equal(h.calls("save_app_settings_cmd").length, 0, "no settings save");
      assert.equal(h.calls("save_rename_config_to_path").length, 0);
      assert.equal(readFileSync(configPath, "utf8"), onDisk);

      await clearToast(page);
      await page.click("#btn-config-save");
      await waitForToast(page);
      assert.equal(await toastText(page), "Config saved.");
      assert.equal(readFileSync(configPath, "utf8"), await writerForm(DEFAULTS, home));
    });
  });

  test("the preserve switch is one value in both tabs and saves settings and configuration", { timeout: TEST_TIMEOUT }, async () => {
    await h.withPage({}, async (opened) => {
      const { page } = opened;
      const configPath = h.calls("ensure_default_rename_config")[0].reply;
      await page.click("#tab-rename");
      await page.click('.settings-tab[data-settings="general"]');
      // An unsaved list edit goes out with the settings save too.
      await page.fill("#settings-new-item", "Riser");
      await page.click("#btn-list-add");
      await page.check("#cfg-preserve-musical");
      assert.deepEqual((await editor(page)).preserve, [true, true, true]);
      await until(() => h.calls("save_rename_config_to_path").length === 1);
      const settingsSave = h.calls("save_app_settings_cmd");
      assert.equal(settingsSave.length, 1);
      assert.equal(settingsSave[0].args.settings.preserve_musical_metadata, true);
      let stored = JSON.parse(readFileSync(configPath, "utf8"));
      assert.equal(stored.preserve_musical_metadata, true);
      assert.equal(stored.category_keywords.at(-1), "Riser");
      await until(async () => (await statusOf(page, "settings-status"))[0] === "Saved.");

      await page.click("#tab-settings");
      await page.uncheck("#app-preserve-musical");
      assert.deepEqual((await editor(page)).preserve, [false, false, false]);
      await until(() => h.calls("save_rename_config_to_path").length === 2);
      assert.equal(h.calls("save_app_settings_cmd").at(-1).args.settings.preserve_musical_metadata, false);
      stored = JSON.parse(readFileSync(configPath, "utf8"));
      assert.equal(stored.preserve_musical_metadata, false);
    });

    // Stored settings say on, the file says off: both boxes show on, and
    // nothing is written at start.
    const prepare = (home) => {
      mkdirSync(path.join(home, "Quillet"), { recursive: true });
      writeFileSync(path.join(home, "Quillet", "app_settings.json"), JSON.stringify({ preserve_musical_metadata: true }));
    };
    await h.withPage({ prepare }, async (opened) => {
      const { page } = opened;
      const configPath = h.calls("ensure_default_rename_config")[0].reply;
      assert.deepEqual((await editor(page)).preserve, [true, true, true]);
      assert.equal(JSON.parse(readFileSync(configPath, "utf8")).preserve_musical_metadata, false);
      assert.equal(h.calls("save_rename_config_to_path").length, 0);
      assert.equal(h.calls("save_app_settings_cmd").length, 0);
    });
  });

  test("Config JSON… loads another file, and failures leave the editor as it was", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-rename-");
    try {
      const good = smallConfig(path.join(fx.dir, "good.json"));
      const bad = path.join(fx.dir, "bad.json");
      writeFileSync(bad, "{bad");
      const mistyped = path.join(fx.dir, "mistyped.json");
      writeFileSync(mistyped, JSON.stringify({ category_keywords: "Kick", scale_qualifiers: ["min", 3], debug_auto_rename: true }));
      await h.withPage({}, async (opened) => {
        const { page } = opened;
        const configPath = h.calls("ensure_default_rename_config")[0].reply;
        await page.click("#tab-rename");

        await clearToast(page);
        h.answerDialogs(bad);
        await page.click("#btn-rename-config-pick");
        await waitForToast(page);
        const failed = h.calls("load_rename_config_from_path").at(-1);
        assert.equal(failed.ok, false);
        assert.match(failed.error, /^Invalid config JSON: /);
        assert.equal(await toastText(page), failed.error);
        assert.equal(await page.locator("#rename-config-label").textContent(), `Config: ${configPath}`);
        assert.deepEqual((await editor(page)).keywords, DEFAULTS.category_keywords);

        // Keys of the wrong type take the defaults.
        await pickConfig(opened, mistyped);
        const now = await editor(page);
        assert.deepEqual([now.keywords, now.scales, now.debug], [DEFAULTS.category_keywords, DEFAULTS.scale_qualifiers, true]);

        // Save config goes to the picked file; a file that cannot be written
        // gives the native text as a toast.
        await pickConfig(opened, good);
        await clearToast(page);
        await page.click("#btn-config-save");
        await waitForToast(page);
        assert.equal(await toastText(page), "Config saved.");
        assert.deepEqual(h.calls("save_rename_config_to_path").at(-1).args.path, good);
        rmSync(good);
        mkdirSync(good);
        await clearToast(page);
        await page.click("#btn-config-save");
        await waitForToast(page);
        assert.equal(await toastText(page), "Could not write config: Is a directory (os error 21)");
      });
    } finally {
      fx.remove();
    }
  });

  test("paths and rule entries holding markup characters are shown as text", { timeout: TEST_TIMEOUT }, async () => {
    const fx = tempDir("quillet-web-rename-");
    try {
      const folder = path.join(fx.dir, HOSTILE);
      mkdirSync(folder);
      writeFileSync(path.join(folder, `Kick ${HOSTILE}.wav`), sineWav(0.1));
      const config = smallConfig(path.join(fx.dir, `${HOSTILE}.json`), { category_keywords: [HOSTILE, "Kick"] });
      await h.withPage({}, async (opened) => {
        const { page } = opened;
        await page.click("#tab-rename");
        await pickConfig(opened, config);
        await pickFolder(page, folder);
        await page.fill("#settings-new-item", `<b>"&amp;"</b>`);
        await page.click("#btn-list-add");
        assert.deepEqual((await editor(page)).keywords, [HOSTILE, "Kick", `<b>"&amp;"</b>`]);
        await page.click("#btn-rename-preview");
        await until(async () => /\b(ok|bad)\b/.test((await statusOf(page, "rename-status"))[1]));
        const outcome = h.calls("preview_renames_folder").at(-1).reply;
        assert.deepEqual(await planRows(page), outcome.rows.map((r) => [r.from, r.to, r.skipped ? "yes" : "no"]));
        assert.equal((await planRows(page))[0][0], path.join(folder, `Kick ${HOSTILE}.wav`));
        assert.equal(await page.locator("#rename-config-label").textContent(), `Config: ${config}`);
        assert.equal(await page.locator("#panel-rename i, #panel-rename b").count(), 0, "no element was made from data");
      });
    } finally {
      fx.remove();
    }
  });
});
