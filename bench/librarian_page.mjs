// The librarian table with a 100,000-entry index, in headless Chromium
// against the real command table (the browser tests' harness): the time from
// the import's reply to the painted table, from a filter keystroke to the
// repaint, and of a scroll step. "Painted" is the end of the first frame
// after the change (a timer posted from that frame's animation callback).
//
//   LIBRARIAN_BENCH_ENTRIES  index size (default 100000)
//   LIBRARIAN_BENCH_RUNS     imports measured (default 3)

import { writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchBrowser, openPage, settle, tempDir } from "../tests/web/support/browser.mjs";
import { startServer } from "../tests/web/support/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.QUILLET_BUILD || path.resolve(here, "../build");
const driver = path.join(build, "quillet-invoke");
const count = Number(process.env.LIBRARIAN_BENCH_ENTRIES || 100000);
const runs = Number(process.env.LIBRARIAN_BENCH_RUNS || 3);

// Page-side probes: the moment the bridge's reply text is parsed, and a
// promise of the end of the next frame.
function probes() {
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    return json.call(this).then((v) => {
      window.__replyAt = performance.now();
      return v;
    });
  };
  window.__nextPaint = () =>
    new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)));
}

function makeManifest(file) {
  const kinds = ["Kick", "Snare", "Hat", "Clap", "Bass", "Pad", "Vox", "FX"];
  const entries = [];
  for (let i = 0; i < count; i++) {
    const kind = kinds[i % kinds.length];
    const pack = `Pack ${String(Math.floor(i / 500)).padStart(3, "0")}`;
    const name = `${kind} ${String(i).padStart(6, "0")} ${90 + (i % 60)}bpm.wav`;
    entries.push({
      path: `/media/samples/${pack}/${kind}/${name}`, relative: `${kind}/${name}`, name, extension: "wav",
      size_bytes: 20000 + (i % 977) * 1000, modified_ms: 1700000000000 + i * 1000, is_duplicate: i % 11 === 0,
      is_hash_duplicate: false, duration_ms: 500 + (i % 4000), audio_kind: "oneshot", bpm_estimate: 90 + (i % 60),
    });
  }
  writeFileSync(file, JSON.stringify({ quillet: "0.4.0", exported_at: "2024-01-01T00:00:00+00:00", roots: ["/media/samples"], entries, duplicate_groups: [] }));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n=${xs.length})`;

const home = tempDir("quillet-bench-lib-");
const server = await startServer({ driver });
const browser = await launchBrowser();
try {
  const file = path.join(home.dir, "manifest.json");
  makeManifest(file);
  server.reset(home.dir);
  const opened = await openPage(browser, server, { beforeGoto: (page) => page.addInitScript(probes) });
  const { page } = opened;
  await settle(opened, server);
  await page.click("#tab-librarian");

  const replyToPaint = [];
  for (let r = 0; r < runs; r++) {
    server.state.dialog = file;
    await page.evaluate(() => {
      window.__imported = new Promise((resolve) => {
        const status = document.getElementById("librarian-status");
        const seen = new MutationObserver(() => {
          if (status.textContent.startsWith("Imported")) {
            seen.disconnect();
            const at = window.__replyAt;
            window.__nextPaint().then((t) => resolve(t - at));
          }
        });
        seen.observe(status, { childList: true, characterData: true, subtree: true });
      });
      document.getElementById("librarian-status").textContent = "";
    });
    await page.click("#btn-lib-import");
    replyToPaint.push(await page.evaluate(() => window.__imported));
  }
  const rows = await page.evaluate(() => document.querySelectorAll("#lib-virtual-spacer tr[data-lib-path]").length);

  // Filter keystrokes: each typed key, measured from its keydown to the end
  // of the frame after the table was rendered again.
  await page.evaluate(() => {
    window.__keys = [];
    const box = document.getElementById("lib-filter");
    let t0 = 0;
    box.addEventListener("keydown", () => { t0 = performance.now(); });
    box.addEventListener("input", () => {
      const start = t0;
      window.__nextPaint().then((t) => window.__keys.push([box.value, t - start]));
    });
  });
  await page.focus("#lib-filter");
  const typed = ["k", "i", "c", "k", " ", "0", "1", "Backspace", "Backspace", "Backspace", "Backspace", "Backspace", "Backspace", "Backspace"];
  for (const key of typed) {
    await page.keyboard.press(key);
    await page.waitForFunction((n) => window.__keys.length >= n, typed.indexOf(key) + 1).catch(() => {});
    await page.waitForTimeout(50);
  }
  await page.waitForFunction((n) => window.__keys.length >= n, typed.length);
  const keys = await page.evaluate(() => window.__keys);

  // Duplicates-only switch.
  const dupToggle = [];
  for (let i = 0; i < 4; i++) {
    dupToggle.push(await page.evaluate(() => {
      const t0 = performance.now();
      document.getElementById("lib-duplicates-only").click();
      return window.__nextPaint().then((t) => t - t0);
    }));
  }

  // Scroll steps of ten rows, and jumps across the list.
  const scrollStep = (delta, absolute) => page.evaluate(([d, abs]) => {
    const wrap = document.getElementById("librarian-table-wrap");
    return new Promise((resolve) => {
      const t0 = performance.now();
      wrap.addEventListener("scroll", () => window.__nextPaint().then((t) => resolve(t - t0)), { once: true });
      wrap.scrollTop = abs ? d : wrap.scrollTop + d;
    });
  }, [delta, absolute]);
  const steps = [];
  for (let i = 0; i < 40; i++) steps.push(await scrollStep(420, false));
  const jumps = [];
  for (const to of [2000000, 100000, 4000000, 0, 3500000]) jumps.push(await scrollStep(to, true));

  // For reference: the same wait for the end of the next frame with no change.
  const bare = [];
  for (let i = 0; i < 20; i++) bare.push(await page.evaluate(() => { const t0 = performance.now(); return window.__nextPaint().then((t) => t - t0); }));

  console.log(`librarian table, ${count} entries (${rows} rows painted in the window):`);
  console.log(`  next frame with no change:     ${fmt(bare)}`);
  console.log(`  import reply -> painted table: ${fmt(replyToPaint)}`);
  console.log(`  filter keystroke -> repaint:   ${fmt(keys.map((k) => k[1]))}`);
  for (const [value, ms] of keys) console.log(`    ${JSON.stringify(value).padEnd(12)} ${ms.toFixed(1)} ms`);
  console.log(`  duplicates-only switch:        ${fmt(dupToggle)}`);
  console.log(`  scroll step (10 rows):         ${fmt(steps)}`);
  console.log(`  scroll jump:                   ${fmt(jumps)}`);
  await opened.close();
} finally {
  await browser.close();
  await server.close();
  home.remove();
}
