// Runs inside the page of the real program (QUILLET_SMOKE hook) for
// bench/player.sh, which puts `const FIX = {...}` in front of it. Scans the
// media folder, then for each run k waits for FIX.go + k + ".wav" to exist,
// clicks Play on the row FIX.plays[k] and times the click until the audio
// element plays past 0.2 s; the result is saved in the settings
// ("loudness_folder": "run k {...}") for the script, which reads the web
// processes' memory between runs.
const B = window.__QUILLET__;
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(condition, ms) {
  const end = performance.now() + ms;
  while (!condition()) {
    if (performance.now() > end) return false;
    await sleep(5);
  }
  return true;
}
const audio = $("preview-audio");
const rowNamed = (name) =>
  [...document.querySelectorAll("#librarian-body tr[data-lib-path]")].find((tr) => tr.cells[0].textContent === name);
const report = async (text) => {
  const settings = await B.invoke("load_app_settings_cmd", {});
  await B.invoke("save_app_settings_cmd", { settings: { ...settings, loudness_folder: text } });
};

(async () => {
  try {
    await until(() => $("lib-paths").querySelector(".path-chip")?.textContent === FIX.root, 30000);
    $("tab-librarian").click();
    $("btn-lib-scan").click();
    await until(() => FIX.plays.every((name) => rowNamed(name)), 120000);
    for (let k = 0; k < FIX.plays.length; k++) {
      for (;;) {
        const g = await fetch(B.convertFileSrc(FIX.go + k + ".wav")).catch(() => null);
        if (g && g.status === 200) break;
        await sleep(50);
      }
      const name = FIX.plays[k];
      $("toast").textContent = "";
      const t0 = performance.now();
      rowNamed(name).querySelector(".lib-play").click();
      const ok = await until(() => !audio.paused && audio.currentTime > 0.2 && $("lib-player-name").textContent === name,
        FIX.timeout_ms);
      const ms = Math.round(performance.now() - t0);
      const out = { name, ms: ok ? ms : null, toast: $("toast").textContent };
      if (ok) await sleep(1000); // let it play on, as a listener would
      audio.pause();
      await sleep(300);
      await report("run " + k + " " + JSON.stringify(out));
    }
  } catch (e) {
    await report("run error " + JSON.stringify(String(e)));
  }
})();

return { failures: [] };
