// Runs inside the page of the real program (QUILLET_SMOKE hook) as the body
// of an async function; librarian_window.sh puts `const FIX = {...}` in front
// of it. The returned {failures, details} is the first phase: the remembered
// root is scanned and a WAV row plays, then one whose name has a percent sign. The second phase runs on after the
// return, once FIX.go exists: a 40 MB WAV plays and gets its waveform, then a
// 400 MB WAV plays without one; the outcome is stored in the settings for the
// script to read (it measures the web processes' memory meanwhile).
const B = window.__QUILLET__;
const $ = (id) => document.getElementById(id);
const failures = [];
const details = {};
const expect = (name, actual, expected) => {
  details[name] = actual;
  if (JSON.stringify(actual) !== JSON.stringify(expected)) failures.push({ name, actual, expected });
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Each wait's bound only catches a hang: what it waits for takes seconds, on
// a busy machine (software rendering, a web process short of processor
// time) many more.
async function until(condition, what, ms = 120000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}
const audio = $("preview-audio");
const rowNamed = (name) =>
  [...document.querySelectorAll("#librarian-body tr[data-lib-path]")].find((tr) => tr.cells[0].textContent === name);

try {
  await until(() => $("lib-paths").querySelector(".path-chip")?.textContent === FIX.root, "the remembered root");
  $("tab-librarian").click();
  expect("dock shown", $("lib-player-dock").hidden, false);
  $("btn-lib-scan").click();
  await until(() => $("librarian-status").className === "status ok" || $("librarian-status").className === "status bad", "the scan", 300000);
  expect("status", $("librarian-status").textContent, FIX.names.length + " file(s), 0 duplicate group(s).");
  expect("progress label", $("librarian-progress-label").textContent, "Finished " + FIX.names.length + " file(s).");
  const rows = [...document.querySelectorAll("#librarian-body tr[data-lib-path]")];
  expect("rows", rows.map((tr) => tr.cells[0].textContent), FIX.names);
  expect("row heights", [...new Set(rows.map((tr) => tr.getBoundingClientRect().height))], [42]);

  const tone = rowNamed("tone.wav");
  tone.querySelector(".lib-play").click();
  await until(() => audio.currentTime > 0.3, "playback of tone.wav");
  const t1 = audio.currentTime;
  await sleep(400);
  expect("time moves", audio.currentTime > t1, true);
  expect("source is the media server", /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/tone\.wav$/.test(audio.src), true);
  expect("player name", $("lib-player-name").textContent, "tone.wav");
  expect("play button", $("lib-player-play").textContent, "Pause");
  expect("time readout", /^0:0\d \/ 0:03$/.test($("lib-player-time").textContent), true);
  expect("row selected", tone.classList.contains("lib-row-selected"), true);
  expect("waveform hint hidden", $("lib-player-wave-hint").hidden, true);
  audio.pause();

  // A name with a percent sign plays like any other.
  const kick = "kick 100%.wav";
  rowNamed(kick).querySelector(".lib-play").click();
  await until(() => audio.error || ($("lib-player-name").textContent === kick && /kick/.test(audio.src) &&
    !audio.paused && audio.currentTime > 0.3), "playback of " + kick);
  details.media_url = audio.src;
  expect("media error of " + kick, audio.error && audio.error.code, null);
  expect(kick + " from the media server", /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/kick%20100%25\.wav$/.test(audio.src), true);
  audio.pause();
} catch (e) {
  failures.push({ name: "exception", actual: String(e) });
}

// Columns of the waveform canvas with something drawn a little above the
// centre line: bars of a tone reach there, the flat line and the playhead
// alone do not fill many columns.
function drawnColumns() {
  const cv = $("lib-waveform");
  const row = Math.floor(cv.height / 2 - cv.height / 12);
  const data = cv.getContext("2d").getImageData(0, row, cv.width, 1).data;
  let n = 0;
  for (let x = 0; x < cv.width; x++) if (data[4 * x + 3] > 0) n++;
  return n / cv.width;
}

// Plays a row and reports how the load looked and went.
async function playRow(name) {
  const out = {};
  const before = audio.getAttribute("src");
  rowNamed(name).querySelector(".lib-play").click();
  // The load starts at once: the transport says so until the sound starts.
  out.loading_text = $("lib-player-time").textContent;
  out.play_disabled = $("lib-player-play").disabled;
  const t0 = performance.now();
  await until(() => $("lib-player-name").textContent === name && audio.getAttribute("src") !== before &&
    !audio.paused && audio.currentTime > 0.2, "playback of " + name);
  out.ms_to_sound = Math.round(performance.now() - t0);
  out.play_enabled = !$("lib-player-play").disabled;
  out.from_server = /^http:\/\/127\.0\.0\.1:\d+\//.test(audio.src);
  const t1 = audio.currentTime;
  const x1 = t1 / audio.duration;
  // The playhead moves on: half a second of playback, however long that takes.
  await until(() => audio.currentTime > t1 + 0.5 && audio.currentTime / audio.duration > x1, "the playhead").catch(() => {});
  out.moves = audio.currentTime > t1 + 0.5 && audio.currentTime / audio.duration > x1;
  out.time_text = $("lib-player-time").textContent;
  return out;
}

(async () => {
  const info = {};
  try {
    for (;;) {
      const g = await fetch(B.convertFileSrc(FIX.go)).catch(() => null);
      if (g && g.status === 200) break;
      await sleep(100);
    }
    info.mid = await playRow("mid.wav");
    const w0 = performance.now();
    await until(() => drawnColumns() > 0.5, "the waveform of mid.wav", 600000).catch(() => {});
    info.mid.ms_to_waveform = Math.round(performance.now() - w0);
    info.mid.waveform = drawnColumns() > 0.5;
    info.mid.hint_hidden = $("lib-player-wave-hint").hidden;
    audio.pause();
    info.big = await playRow("big.wav");
    info.big.hint = $("lib-player-wave-hint").textContent;
    info.big.waveform = drawnColumns() > 0.5;
    audio.pause();
  } catch (e) {
    info.error = String(e);
    info.toast = $("toast").textContent;
    info.name = $("lib-player-name").textContent;
  }
  const settings = await B.invoke("load_app_settings_cmd", {});
  await B.invoke("save_app_settings_cmd", { settings: { ...settings, loudness_folder: "phase2 " + JSON.stringify(info) } });
})();

return { failures, details };
