// The Settings tab in headless Chromium against the real native commands:
// its texts and defaults, the fourteen palettes as computed custom
// properties, the save pause and the "Saved." confirmation on a test clock,
// the remember switches, and the migration of legacy theme keys.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { openPage } from "./support/browser.mjs";
import { ARTIFACTS, SUITE_TIMEOUT, TEST_TIMEOUT, statusOf, toastText, until, useHarness } from "./support/tabs-harness.mjs";

const h = useHarness();

const storeSettings = (settings) => (home) => {
  mkdirSync(path.join(home, "Quillet"), { recursive: true });
  writeFileSync(path.join(home, "Quillet", "app_settings.json"), JSON.stringify(settings));
};

// The accent blocks: --accent, --accent-2, the colour mixed into --surface
// for --accent-soft with its share, --text-on-accent, --ok.
const PALETTES = {
  dark: {
    gold: ["#c9a227", "#8fbf7a", "accent", 24, "#141c16", "#6a9e8a"],
    forest: ["#b8a060", "#6fa888", "accent-2", 24, "#141c16", "#6fa888"],
    ember: ["#d4923f", "#c97878", "accent", 26, "#141c16", "#8fbc7a"],
    slate: ["#8fa4b8", "#7a9e8a", "accent", 24, "#141c16", "#7a9e8a"],
    purple: ["#a56ee8", "#9a7ad8", "accent", 26, "#141c16", "#7a9e9a"],
    coral: ["#e87878", "#d4923f", "accent", 26, "#141c16", "#8fbc7a"],
    aqua: ["#5ec4c4", "#6fa888", "accent", 26, "#141c16", "#6fa888"],
  },
  light: {
    gold: ["#9a7a18", "#3d7a52", "accent", 20, "#000000", "#3d7a52"],
    forest: ["#3d7a52", "#9a7a18", "accent", 20, "#f8faf8", "#3d7a52"],
    ember: ["#b86a20", "#c45454", "accent", 22, "#000000", "#3d7a52"],
    slate: ["#4a6278", "#3d7a52", "accent", 20, "#f4f6f8", "#3d7a52"],
    purple: ["#7a48c4", "#4a6278", "accent", 22, "#f8f4fc", "#3d7a52"],
    coral: ["#c45454", "#b86a20", "accent", 22, "#000000", "#3d7a52"],
    aqua: ["#2a9a9a", "#3d7a52", "accent", 22, "#000000", "#3d7a52"],
  },
};
const BASE = {
  dark: { "--bg": "#141c16", "--bg-elevated": "#1a2620", "--surface": "#243028", "--surface-2": "#2d3c32",
    "--border": "#3d5244", "--text": "#f2ebe0", "--text-muted": "#b8aa94" },
  light: { "--bg": "#f4f0e8", "--bg-elevated": "#ebe4d8", "--surface": "#fffaf2", "--surface-2": "#efe8dc",
    "--border": "#cfc4b4", "--text": "#1a2018", "--text-muted": "#5a6358" },
};
const SWATCHES = {
  dark: ["#c9a227", "#8fbf7a", "#d4923f", "#8fa4b8", "#a56ee8", "#e87878", "#5ec4c4"],
  light: ["#9a7a18", "#3d7a52", "#b86a20", "#4a6278", "#7a48c4", "#c45454", "#2a9a9a"],
};
const ACCENT_IDS = ["gold", "forest", "ember", "slate", "purple", "coral", "aqua"];
const LABELS = ["Gold", "Forest", "Ember", "Slate", "Purple", "Coral", "Aqua"];

const hexRgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
// share% of `a` mixed into `b` in sRGB, as 0..255 channels.
const mix = (a, b, share) => hexRgb(a).map((v, i) => (v * share + hexRgb(b)[i] * (100 - share)) / 100);

// Channels 0..255 of a computed colour ("rgb(...)" or "color(srgb ...)").
function channels(text) {
  let m = /^rgba?\(([^)]+)\)$/.exec(text);
  if (m) return m[1].split(/[ ,]+/).slice(0, 3).map(Number);
  m = /^color\(srgb ([^)]+)\)$/.exec(text);
  if (m) return m[1].split(/ +/).slice(0, 3).map((v) => Number(v) * 255);
  throw new Error(`unexpected colour ${text}`);
}
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 1);

// The palette in force: the root's custom properties, and --accent-soft
// resolved through a probe element's background.
const palette = (page) =>
  page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const out = {};
    for (const name of ["--bg", "--bg-elevated", "--surface", "--surface-2", "--border", "--text", "--text-muted",
      "--accent", "--accent-2", "--text-on-accent", "--ok", "--danger"]) out[name] = root.getPropertyValue(name).trim();
    const probe = document.createElement("div");
    probe.style.background = "var(--accent-soft)";
    document.body.appendChild(probe);
    out.soft = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return out;
  });

const settingsSaves = () => h.calls("save_app_settings_cmd");

describe("settings tab", { timeout: SUITE_TIMEOUT }, () => {
  test("the tab's texts and its state without a settings file", { timeout: TEST_TIMEOUT }, async () => {
    await h.withPage({}, async (opened) => {
      const { page } = opened;
      const configPath = h.calls("get_rename_config_path")[0].reply;
      await page.click("#tab-settings");
      const look = await page.evaluate(() => {
        const text = (sel) => document.querySelector(sel).textContent;
        return {
          lead: text("#panel-settings .panel-lead"),
          titles: [...document.querySelectorAll("#panel-settings .settings-title")].map((e) => e.textContent),
          row: [document.getElementById("appearance-row").getAttribute("role"),
            document.getElementById("appearance-row").getAttribute("aria-label")],
          segments: [...document.querySelectorAll(".appearance-segment")].map((b) => [b.dataset.appearance, b.textContent,
            b.getAttribute("aria-pressed"), b.type]),
          grid: document.getElementById("theme-swatch-grid").getAttribute("role"),
          swatches: [...document.querySelectorAll(".theme-swatch")].map((s) => [s.dataset.accent, s.getAttribute("aria-label"),
            s.getAttribute("role"), s.style.background, s.getAttribute("aria-checked"), s.type]),
          boxes: [...document.querySelectorAll("#panel-settings .checkbox-row")].map((l) => [l.textContent,
            l.querySelector("input").id, l.querySelector("input").checked]),
          chip: [text("#settings-config-path"), document.getElementById("settings-config-path").className],
          status: [text("#settings-status"), document.getElementById("settings-status").className],
          root: [document.documentElement.dataset.appearance, document.documentElement.dataset.accent],
        };
      });
      const rgb = (hex) => `rgb(${hexRgb(hex).join(", ")})`;
      assert.deepEqual(look, {
        lead: "Dark or light, then your accent. I save as you go.",
        titles: ["Appearance", "Accent color", "Folders"],
        row: ["radiogroup", "Appearance"],
        segments: [["dark", "Dark", "true", "button"], ["light", "Light", "false", "button"]],
        grid: "list",
        swatches: ACCENT_IDS.map((id, i) => [id, `${LABELS[i]} accent`, "listitem", rgb(SWATCHES.dark[i]),
          id === "gold" ? "true" : "false", "button"]),
        boxes: [
          [" Remember librarian folders", "app-remember-lib", true],
          [" Remember loudness and rename folders", "app-remember-tools", true],
          [" Keep BPM and key in rename output", "app-preserve-musical", false],
          [" Use ffmpeg for normalize when installed (optional)", "app-use-ffmpeg-normalize", false],
        ],
        chip: [`Rename config: ${configPath}`, "path-chip"],
        status: ["", "status"],
        root: ["dark", "gold"],
      });
      assert.equal(settingsSaves().length, 0, "loading saves nothing");
    });
  });

  test("every appearance and accent applies its palette", { timeout: TEST_TIMEOUT }, async () => {
    await h.withPage({}, async (opened) => {
      const { page } = opened;
      await page.click("#tab-settings");
      for (const appearance of ["dark", "light"]) {
        await page.click(`.appearance-segment[data-appearance="${appearance}"]`);
        const swatches = await page.$$eval(".theme-swatch", (els) => els.map((s) => s.style.background));
        assert.deepEqual(swatches, SWATCHES[appearance].map((hex) => `rgb(${hexRgb(hex).join(", ")})`), appearance);
        for (const accent of ACCENT_IDS) {
          await page.click(`.theme-swatch[data-accent="${accent}"]`);
          const [a1, a2, softOf, share, onAccent, ok] = PALETTES[appearance][accent];
          const got = await palette(page);
          const want = { ...BASE[appearance], "--accent": a1, "--accent-2": a2, "--text-on-accent": onAccent, "--ok": ok,
            "--danger": "#d97878" };
          const { soft, ...props } = got;
          assert.deepEqual(props, want, `${appearance} ${accent}`);
          const softWant = mix(softOf === "accent" ? a1 : a2, BASE[appearance]["--surface"], share);
          assert.ok(near(channels(soft), softWant), `${appearance} ${accent}: --accent-soft ${soft}, want ${softWant}`);
          const checked = await page.$$eval(".theme-swatch", (els) =>
            els.filter((s) => s.getAttribute("aria-checked") === "true").map((s) => s.dataset.accent));
          assert.deepEqual(checked, [accent]);
        }
      }
      // Each appearance button draws in its own appearance's colours: the
      // Dark button stays dark on the light page.
      const darkButton = await page.$eval('.appearance-segment[data-appearance="dark"]', (b) =>
        [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
      assert.deepEqual(darkButton, ["rgb(26, 38, 32)", "rgb(242, 235, 224)"]);
      await page.click('.appearance-segment[data-appearance="dark"]');
      const lightButton = await page.$eval('.appearance-segment[data-appearance="light"]', (b) =>
        [getComputedStyle(b).backgroundColor, getComputedStyle(b).color, getComputedStyle(b).opacity]);
      assert.deepEqual(lightButton, ["rgb(235, 228, 216)", "rgb(26, 32, 24)", "0.92"]);
      // The accent survived the change of appearance.
      assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.appearance,
        document.documentElement.dataset.accent]), ["dark", "aqua"]);
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, "page-settings-dark-aqua.png") });
    });
  });

  test("stored looks: light purple, an unknown accent, an unknown appearance", { timeout: TEST_TIMEOUT }, async () => {
    const cases = [
      [{ appearance: "light", accent: "purple" }, ["light", "purple"]],
      [{ appearance: "light", accent: "teal" }, ["light", "gold"]],
      [{ appearance: "sepia", accent: "coral" }, ["dark", "coral"]],
    ];
    for (const [stored, [appearance, accent]] of cases) {
      await h.withPage({ prepare: storeSettings(stored) }, async (opened) => {
        const { page } = opened;
        assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.appearance,
          document.documentElement.dataset.accent]), [appearance, accent], JSON.stringify(stored));
        const got = await palette(page);
        assert.equal(got["--accent"], PALETTES[appearance][accent][0]);
        assert.equal(got["--bg"], BASE[appearance]["--bg"]);
        const checked = await page.$$eval(".theme-swatch[aria-checked=true]", (els) => els.map((s) => s.dataset.accent));
        assert.deepEqual(checked, [accent]);
      });
    }
  });

  test("changes are saved 400 ms after the last one, and Saved. shows for 2000 ms", { timeout: TEST_TIMEOUT }, async () => {
    const beforeGoto = (page) => page.clock.install({ time: new Date("2024-01-01T00:00:00Z") });
    await h.withPage({ beforeGoto }, async (opened, home) => {
      const { page } = opened;
      await page.clock.pauseAt(new Date("2024-01-01T00:10:00Z"));
      await page.click("#tab-settings");
      const status = () => statusOf(page, "settings-status");
      const sent = () => page.evaluate(() => window.__testBridge.log.filter((e) => e.cmd === "save_app_settings_cmd").length);

      await page.check("#app-use-ffmpeg-normalize");
      await page.clock.runFor(200);
      await page.click('.appearance-segment[data-appearance="light"]');
      await page.clock.runFor(399);
      assert.equal(await sent(), 0);
      await page.clock.runFor(1);
      await until(async () => (await status())[0] === "Saved.");
      assert.deepEqual(await status(), ["Saved.", "status ok"]);
      assert.equal(settingsSaves().length, 1);
      assert.deepEqual(settingsSaves()[0].args.settings, {
        appearance: "light", accent: "gold", remember_lib_paths: true, remember_tool_folders: true,
        preserve_musical_metadata: false, use_ffmpeg_normalize: true, lib_paths: [], loudness_folder: "",
        rename_folder: "",
      });
      // Every settings save also writes the rename configuration.
      await until(() => h.calls("save_rename_config_to_path").length === 1);

      // A second save within the 2000 ms restarts them.
      await page.clock.runFor(1500);
      await page.click('.theme-swatch[data-accent="ember"]');
      await page.clock.runFor(400);
      await until(() => settingsSaves().length === 2 && h.calls("save_rename_config_to_path").length === 2);
      await until(async () => (await page.evaluate(() => window.__testBridge.log.filter((e) => e.cmd === "save_rename_config_to_path" && e.settled).length)) === 2);
      await page.clock.runFor(1000); // 2900 ms after the first "Saved."
      assert.deepEqual(await status(), ["Saved.", "status ok"]);
      await page.clock.runFor(1000);
      assert.deepEqual(await status(), ["", "status"]);

      // A failed save shows the native text in the bad colour; the timer of
      // an earlier "Saved." does not clear it.
      await page.click('.theme-swatch[data-accent="slate"]');
      await page.clock.runFor(400);
      await until(async () => (await status())[0] === "Saved.");
      const file = path.join(home, "Quillet", "app_settings.json");
      rmSync(file);
      mkdirSync(file);
      await page.clock.runFor(500);
      await page.click('.theme-swatch[data-accent="aqua"]');
      await page.clock.runFor(400);
      await until(async () => (await status())[1] === "status bad");
      const failed = settingsSaves().at(-1);
      assert.equal(failed.ok, false);
      assert.deepEqual(await status(), [failed.error, "status bad"]);
      await page.clock.runFor(5000);
      assert.deepEqual(await status(), [failed.error, "status bad"], "the error text stays");
      // In the light appearance the danger colour itself reads at under 3:1
      // on the page; the line takes its darker text shade, as a probe in
      // that shade shows.
      const [lineColor, shadeColor] = await page.$eval("#settings-status", (el) => {
        const probe = document.createElement("span");
        probe.style.color = "color-mix(in srgb, #d97878 70%, #1a2018)";
        el.after(probe);
        const colors = [getComputedStyle(el).color, getComputedStyle(probe).color];
        probe.remove();
        return colors;
      });
      assert.equal(lineColor, shadeColor);
      assert.notEqual(lineColor, "rgb(217, 120, 120)");
    });
  });

  test("the remember switches forget the stored folders while the tabs keep them", { timeout: TEST_TIMEOUT }, async () => {
    const prepare = storeSettings({
      remember_lib_paths: true, remember_tool_folders: true, lib_paths: ["/srv/samples", "/srv/presets"],
      loudness_folder: "/srv/loud", rename_folder: "/srv/rename",
    });
    await h.withPage({ prepare }, async (opened) => {
      const { page } = opened;
      await page.click("#tab-settings");
      await page.uncheck("#app-remember-lib");
      await until(() => settingsSaves().length === 1);
      let saved = settingsSaves()[0].args.settings;
      assert.deepEqual([saved.remember_lib_paths, saved.lib_paths, saved.loudness_folder, saved.rename_folder],
        [false, [], "/srv/loud", "/srv/rename"]);
      assert.equal(await page.locator("#lib-paths .path-chip").count(), 2, "the librarian still lists its roots");

      await page.uncheck("#app-remember-tools");
      await until(() => settingsSaves().length === 2);
      saved = settingsSaves()[1].args.settings;
      assert.deepEqual([saved.remember_tool_folders, saved.loudness_folder, saved.rename_folder], [false, "", ""]);
      assert.equal(await page.locator("#loudness-folder-label").textContent(), "/srv/loud");
      assert.equal(await page.locator("#rename-folder-label").textContent(), "/srv/rename");

      await page.check("#app-remember-tools");
      await page.check("#app-remember-lib");
      await until(() => settingsSaves().at(-1).args.settings.remember_lib_paths === true);
      saved = settingsSaves().at(-1).args.settings;
      assert.deepEqual([saved.lib_paths, saved.loudness_folder, saved.rename_folder],
        [["/srv/samples", "/srv/presets"], "/srv/loud", "/srv/rename"]);
    });
  });

  test("legacy theme keys are migrated", { timeout: TEST_TIMEOUT }, async () => {
    const opened = await openPage(h.browser, h.server, { bridge: false });
    try {
      const out = await opened.page.evaluate(async () => {
        const { normalizeThemeSettings, accentIdsForAppearance } = await import("/js/theme-presets.js");
        const cases = [
          { theme: "pine" },
          { vorn: "ember", accent: "aqua" },
          { theme: "slate", vorn: "pine" },
          { theme: " cozy ", appearance: "light", accent: "coral" },
          { theme: "neon", vorn: "nope", appearance: "light", accent: "purple" },
          { appearance: "", accent: "" },
          {},
        ];
        return {
          migrated: cases.map((c) => normalizeThemeSettings(c)),
          ids: [accentIdsForAppearance("light"), accentIdsForAppearance("sepia")],
        };
      });
      assert.deepEqual(out.migrated, [
        { theme: "pine", appearance: "dark", accent: "forest" },
        { accent: "ember", appearance: "dark" },
        { theme: "slate", appearance: "dark", accent: "slate" },
        { theme: " cozy ", appearance: "dark", accent: "gold" },
        { theme: "neon", appearance: "light", accent: "purple" },
        { appearance: "dark", accent: "gold" },
        { appearance: "dark", accent: "gold" },
      ]);
      assert.deepEqual(out.ids, [ACCENT_IDS, ACCENT_IDS]);
      await until(async () => (await toastText(opened.page)) !== "");
      assert.match(await toastText(opened.page), /^Error: /);
    } finally {
      await opened.close();
    }
  });
});
