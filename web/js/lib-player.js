// The sample player docked under the librarian: selection, preparing and
// loading a source, the waveform with its playhead, the transport, pointer
// seeking and the dock's visibility with the Librarian tab.
//
// WebKitGTK's media backend loads <audio> only over http(s), so the audio
// element plays a prepared file from the URL the shell's loopback media
// server made for it, which the element reads in ranges as it plays: files
// of any length start at once. The waveform is decoded from the file's bytes
// fetched through the shell's local-file scheme, alongside playback.

const PREVIEW_AUDIO_EXTS = new Set(["wav", "aif", "aiff", "flac", "mp3", "ogg", "oga"]);

// Above this size no waveform is computed (the decoded samples would be
// several times larger still).
const MAX_DECODE_BYTES = 55 * 1024 * 1024;

const LOADING_TEXT = "Loading…";

const MIN_BARS = 64;
const MAX_BARS = 800;
const DEFAULT_WIDTH = 400;
const DEFAULT_HEIGHT = 72;

export function isLibrarianAudioEntry(entry) {
  const ext = String(entry?.extension ?? "").toLowerCase().replace(/^\./, "");
  return PREVIEW_AUDIO_EXTS.has(ext);
}

// Seconds as m:ss; "0:00" for a negative or non-finite value.
function formatTime(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s < 0) return "0:00";
  const minutes = Math.floor(s / 60);
  const rest = Math.floor(s % 60);
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

function errorText(err) {
  return typeof err === "string" ? err : String(err);
}

// The media element refused its source: shown as a playback error.
function mediaElementError(el) {
  const detail = el?.error?.message || "The audio element could not load this source.";
  return new DOMException(detail, "NotSupportedError");
}

// Lowest and highest channel-averaged value of each of barCount blocks of
// frames; frames after barCount whole blocks are left out.
function computePeaks(buffer, barCount) {
  const frames = buffer.length;
  const channels = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c));
  const scale = channels.length ? 1 / channels.length : 0;
  const block = Math.max(1, Math.floor(frames / barCount));
  const peaks = [];
  for (let i = 0; i < barCount; i++) {
    const start = i * block;
    const end = Math.min(frames, start + block);
    let min = 0;
    let max = 0;
    for (let j = start; j < end; j++) {
      let sum = 0;
      for (const data of channels) sum += data[j];
      const v = sum * scale;
      if (v < min) min = v;
      if (v > max) max = v;
    }
    peaks.push({ min, max });
  }
  return peaks;
}

export function createLibPlayer({ $, api, fileSrcForPreview, mediaSrcForPreview, showToast }) {
  let selectedEntry = null;
  let selectedSourcePath = "";
  let preparedPath = "";
  let peaks = null;
  let waveformSkipped = false;
  let loopEnabled = false;
  let scrubbing = false;
  let rafId = 0;
  let audioCtx = null;
  let rowLookup = () => null;

  // Each source load and each waveform load takes the next number; a load
  // whose number is no longer the latest drops its results, so a superseded
  // load never replaces what a newer one shows.
  let sourceSerial = 0;
  let waveSerial = 0;
  let sourceLoading = false;
  // From a Play until the element reports that it plays.
  let starting = false;
  // Until a source has its metadata and a requested playback has started,
  // the transport says it is loading and Play waits.
  const busy = () => sourceLoading || starting;
  // The waveform load that waits for a playback to start (so that fetching
  // and decoding the file never delay the sound), or null.
  let waveformAfterStart = null;

  const audio = () => $("preview-audio");
  const canvas = () => $("lib-waveform");

  // ---- texts and transport

  function updateMeta() {
    const name = $("lib-player-name");
    const path = $("lib-player-path");
    const hint = $("lib-player-wave-hint");
    if (!selectedSourcePath) {
      if (name) name.textContent = "No sample loaded";
      if (path) path.textContent = "";
      if (hint) {
        hint.hidden = true;
        hint.textContent = "";
      }
      return;
    }
    if (name) name.textContent = selectedEntry?.name || "Sample";
    if (path) path.textContent = selectedSourcePath;
    if (hint) {
      hint.hidden = !waveformSkipped;
      hint.textContent = waveformSkipped ? "Waveform skipped (large file or decode issue). Playback still works." : "";
    }
  }

  function updatePlayButton() {
    const btn = $("lib-player-play");
    if (!btn) return;
    const el = audio();
    btn.disabled = !selectedSourcePath || busy();
    btn.textContent = el && !el.paused ? "Pause" : "Play";
  }

  function updateLoopButton() {
    $("lib-player-loop")?.setAttribute("aria-pressed", loopEnabled ? "true" : "false");
  }

  function refreshTransportUi() {
    updatePlayButton();
    const none = !selectedSourcePath;
    const fromStart = $("lib-player-from-start");
    const loop = $("lib-player-loop");
    if (fromStart) fromStart.disabled = none;
    if (loop) loop.disabled = none;
  }

  function updateTimeReadout() {
    const out = $("lib-player-time");
    if (!out) return;
    if (selectedSourcePath && busy()) {
      out.textContent = LOADING_TEXT;
      return;
    }
    const el = audio();
    const duration = el && Number.isFinite(el.duration) ? el.duration : 0;
    out.textContent = `${formatTime(el ? el.currentTime : 0)} / ${formatTime(duration)}`;
  }

  function showPlaybackError(err) {
    const text = errorText(err);
    if (text.includes("NotSupportedError") || text.includes("not supported")) {
      showToast("Could not play this file. Check the format or try again.");
    } else {
      showToast(text);
    }
  }

  // ---- waveform

  function drawWaveform() {
    const cv = canvas();
    const ctx = cv?.getContext("2d");
    if (!cv || !ctx) return;
    const w = cv.clientWidth || DEFAULT_WIDTH;
    const h = cv.clientHeight || DEFAULT_HEIGHT;
    const r = window.devicePixelRatio || 1;
    const bw = Math.floor(w * r);
    const bh = Math.floor(h * r);
    if (cv.width !== bw || cv.height !== bh) {
      cv.width = bw;
      cv.height = bh;
    }
    ctx.setTransform(r, 0, 0, r, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const mid = h / 2;
    const style = getComputedStyle(document.documentElement);
    const colour = (name, fallback) => style.getPropertyValue(name).trim() || fallback;

    if (peaks && peaks.length) {
      const b = w / peaks.length;
      ctx.fillStyle = colour("--accent-2", "#8fbf7a");
      ctx.globalAlpha = 0.85;
      for (let i = 0; i < peaks.length; i++) {
        const y1 = mid + peaks[i].min * mid * 0.92;
        const y2 = mid + peaks[i].max * mid * 0.92;
        ctx.fillRect(i * b, Math.min(y1, y2), Math.max(1, b - 0.5), Math.abs(y2 - y1));
      }
      ctx.globalAlpha = 1;
    } else {
      ctx.strokeStyle = colour("--text-muted", "#b8aa94");
      ctx.globalAlpha = 0.55;
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(0, mid);
      ctx.lineTo(w, mid);
      ctx.stroke();
      ctx.globalAlpha = 1;
    }

    const el = audio();
    let ratio = 0;
    if (el && Number.isFinite(el.duration) && el.duration > 0) {
      ratio = Math.min(1, Math.max(0, el.currentTime / el.duration));
    }
    ctx.strokeStyle = colour("--accent", "#c9a227");
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(ratio * w, 0);
    ctx.lineTo(ratio * w, h);
    ctx.stroke();
  }

  function barCount() {
    const width = canvas()?.clientWidth || DEFAULT_WIDTH;
    return Math.min(MAX_BARS, Math.max(MIN_BARS, Math.floor(width)));
  }

  // Fetches the file behind `url` and decodes it into peaks, unless it is
  // too large: by the indexed size before fetching, by the declared length
  // before reading the body, by the bytes read before decoding. Never
  // rejects: a failure only shows the hint.
  async function loadWaveformPeaks(url, byteSize) {
    const serial = ++waveSerial;
    waveformSkipped = false;
    peaks = null;
    const skip = () => {
      waveformSkipped = true;
      peaks = null;
    };
    if (byteSize > MAX_DECODE_BYTES) {
      skip();
      drawWaveform();
      updateMeta();
      return;
    }
    try {
      // An offline context decodes without opening an audio output.
      if (!audioCtx) audioCtx = new OfflineAudioContext(2, 1, 44100);
      const reading = new AbortController();
      const response = await fetch(url, { signal: reading.signal });
      if (serial !== waveSerial) {
        reading.abort();
        return;
      }
      if (Number(response.headers.get("content-length")) > MAX_DECODE_BYTES) {
        reading.abort(); // ends the transfer, not only our reading of it
        skip();
      } else {
        const bytes = await response.arrayBuffer();
        if (serial !== waveSerial) return;
        if (bytes.byteLength > MAX_DECODE_BYTES) {
          skip();
        } else {
          const decoded = await audioCtx.decodeAudioData(bytes);
          if (serial !== waveSerial) return;
          peaks = computePeaks(decoded, barCount());
        }
      }
    } catch {
      if (serial !== waveSerial) return;
      skip();
    }
    drawWaveform();
    updateMeta();
  }

  // ---- the source

  function setSource(url) {
    const el = audio();
    if (el) {
      el.src = url;
      el.load();
    }
  }

  // Leaves the element without a source, so Play prepares the selection
  // again instead of playing an earlier sample under the new name.
  function clearSource() {
    const el = audio();
    stopRaf();
    if (el) {
      el.pause();
      el.removeAttribute("src");
      el.load();
    }
    preparedPath = "";
    peaks = null;
    waveformSkipped = false;
    waveSerial += 1;
    drawWaveform();
    updateTimeReadout();
  }

  // Resolves once the element knows the source's metadata; rejects with a
  // playback error when the element refuses the source.
  function waitForMetadata(el) {
    if (el.readyState >= 1) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const done = () => {
        el.removeEventListener("loadedmetadata", onMeta);
        el.removeEventListener("error", onError);
      };
      const onMeta = () => {
        done();
        resolve();
      };
      const onError = () => {
        done();
        reject(mediaElementError(el));
      };
      el.addEventListener("loadedmetadata", onMeta);
      el.addEventListener("error", onError);
    });
  }

  // Prepares and loads a source; its waveform loads afterwards, beside
  // playback. Resolves true when the element has the source's metadata and
  // this is still the latest load, false when a newer load took over (its
  // results are dropped then); rejects with the failure otherwise.
  async function loadAudioSource(sourcePath) {
    const serial = ++sourceSerial;
    const current = () => serial === sourceSerial;
    const el = audio();
    el?.pause();
    sourceLoading = true;
    // The previous source's waveform goes at once (and one still loading
    // for it is dropped).
    waveSerial += 1;
    waveformAfterStart = null;
    peaks = null;
    waveformSkipped = false;
    drawWaveform();
    refreshTransportUi();
    updateTimeReadout();
    try {
      const preview = await api.prepareAudioPreview(sourcePath);
      if (!current()) return false;
      preparedPath = String(preview?.path ?? "");
      const url = await mediaSrcForPreview(preparedPath);
      if (!current()) return false;
      setSource(url);
      if (el) await waitForMetadata(el);
      if (!current()) return false;
      if (el) el.loop = loopEnabled;
      // Playback, when asked for, starts in the jobs right after this load;
      // the waveform follows once it plays, or at once when nothing plays.
      const waveUrl = fileSrcForPreview(preparedPath);
      const waveSize = Number(selectedEntry?.size_bytes) || 0;
      const wave = () => {
        if (current()) loadWaveformPeaks(waveUrl, waveSize);
      };
      setTimeout(() => {
        if (starting) waveformAfterStart = wave;
        else wave();
      }, 0);
      return true;
    } catch (err) {
      if (!current()) return false;
      clearSource();
      throw err;
    } finally {
      if (current()) {
        sourceLoading = false;
        updateTimeReadout();
        updateMeta();
        refreshTransportUi();
      }
    }
  }

  const hasSource = (el) => !!el.getAttribute("src");

  // ---- selection and transport

  // Selects a sample and loads it without playing. Resolves "ok", "failed"
  // (the failure is shown) or "superseded" (a newer selection took over).
  async function selectEntry(entry) {
    if (!entry || !entry.path) return "failed";
    if (!isLibrarianAudioEntry(entry)) {
      showToast("Not an audio file.");
      return "failed";
    }
    selectedEntry = entry;
    selectedSourcePath = String(entry.path);
    updateMeta();
    let outcome;
    try {
      outcome = (await loadAudioSource(selectedSourcePath)) ? "ok" : "superseded";
    } catch (err) {
      if (err instanceof DOMException) showPlaybackError(err);
      else showToast(errorText(err));
      outcome = "failed";
      updateMeta();
    }
    highlightSelectedRows();
    refreshTransportUi();
    return outcome;
  }

  // Starts the element and the animation; the transport reads "Loading…"
  // until the element plays.
  async function startPlayback(el) {
    starting = true;
    refreshTransportUi();
    updateTimeReadout();
    try {
      await el.play();
    } finally {
      starting = false;
      updateTimeReadout();
      const wave = waveformAfterStart;
      waveformAfterStart = null;
      wave?.();
    }
    startRaf();
  }

  async function togglePlay() {
    const el = audio();
    if (!selectedSourcePath || !el) return;
    try {
      if (!hasSource(el) && !(await loadAudioSource(selectedSourcePath))) return;
      if (el.paused) {
        await startPlayback(el);
      } else {
        el.pause();
        stopRaf();
        drawWaveform();
      }
    } catch (err) {
      showPlaybackError(err);
    }
    refreshTransportUi();
  }

  async function playFromStart() {
    const el = audio();
    if (!selectedSourcePath || !el) return;
    try {
      if (!hasSource(el) && !(await loadAudioSource(selectedSourcePath))) return;
      el.currentTime = 0;
      await startPlayback(el);
    } catch (err) {
      showPlaybackError(err);
    }
    refreshTransportUi();
  }

  function toggleLoop() {
    if (!selectedSourcePath) return;
    loopEnabled = !loopEnabled;
    updateLoopButton();
    const el = audio();
    if (el) el.loop = loopEnabled;
  }

  async function selectAndPlay(entry) {
    if ((await selectEntry(entry)) !== "ok") return;
    const el = audio();
    if (el && el.paused) await togglePlay();
  }

  // ---- animation

  function frame() {
    drawWaveform();
    updateTimeReadout();
    const el = audio();
    if (el && !el.paused) rafId = requestAnimationFrame(frame);
    else rafId = 0;
  }

  function startRaf() {
    if (rafId) cancelAnimationFrame(rafId);
    rafId = requestAnimationFrame(frame);
  }

  function stopRaf() {
    if (rafId) cancelAnimationFrame(rafId);
    rafId = 0;
  }

  // ---- rows of the librarian table

  function highlightSelectedRows() {
    const body = $("librarian-body");
    if (!body) return;
    for (const tr of body.querySelectorAll("tr[data-lib-path]")) {
      tr.classList.toggle("lib-row-selected", !!selectedSourcePath && tr.getAttribute("data-lib-path") === selectedSourcePath);
    }
  }

  function onTableClick(event) {
    const target = event.target instanceof Element ? event.target : null;
    const row = target?.closest("tr[data-lib-path]");
    if (!row || target.closest(".row-actions")) return;
    const entry = rowLookup(row.getAttribute("data-lib-path"));
    if (entry) selectEntry(entry);
  }

  // ---- seeking

  function seekToPointer(event) {
    const cv = canvas();
    const el = audio();
    if (!cv || !el || !Number.isFinite(el.duration)) return;
    const rect = cv.getBoundingClientRect();
    const ratio = rect.width > 0 ? Math.min(1, Math.max(0, (event.clientX - rect.left) / rect.width)) : 0;
    el.currentTime = ratio * el.duration;
    drawWaveform();
    updateTimeReadout();
  }

  function bindCanvas() {
    const cv = canvas();
    if (!cv) return;
    cv.addEventListener("pointerdown", (event) => {
      if (!selectedSourcePath) return;
      scrubbing = true;
      try {
        cv.setPointerCapture(event.pointerId);
      } catch {
        // The pointer may already be gone; seeking still works for this press.
      }
      seekToPointer(event);
    });
    cv.addEventListener("pointermove", (event) => {
      if (scrubbing) seekToPointer(event);
    });
    const end = () => {
      scrubbing = false;
    };
    cv.addEventListener("pointerup", end);
    cv.addEventListener("pointercancel", end);
  }

  // ---- the dock

  function setLibrarianTabActive(active) {
    document.querySelector(".app")?.classList.toggle("app--lib-player", !!active);
    document.body.classList.toggle("lib-player-tab-active", !!active);
    const dock = $("lib-player-dock");
    if (dock) dock.hidden = !active;
    if (!selectedSourcePath) updateMeta();
    refreshTransportUi();
    if (active) drawWaveform();
  }

  // The bar count follows the width: a waveform shown is fetched and decoded
  // again; otherwise only a redraw.
  function onWindowResize() {
    if (selectedSourcePath && peaks && preparedPath && !sourceLoading) {
      loadWaveformPeaks(fileSrcForPreview(preparedPath), Number(selectedEntry?.size_bytes) || 0);
    } else {
      drawWaveform();
    }
  }

  function init() {
    $("lib-player-from-start")?.addEventListener("click", playFromStart);
    $("lib-player-play")?.addEventListener("click", togglePlay);
    $("lib-player-loop")?.addEventListener("click", toggleLoop);
    bindCanvas();
    const el = audio();
    el?.addEventListener("ended", () => {
      stopRaf();
      updatePlayButton();
      drawWaveform();
    });
    el?.addEventListener("pause", () => {
      if (!scrubbing) updatePlayButton();
    });
    $("librarian-table-wrap")?.addEventListener("click", onTableClick);
    window.addEventListener("resize", onWindowResize);
    updateLoopButton();
    updateMeta();
    refreshTransportUi();
  }

  return {
    init,
    setLibrarianTabActive,
    selectEntry,
    selectAndPlay,
    highlightSelectedRows,
    setRowLookup(fn) {
      rowLookup = typeof fn === "function" ? fn : () => null;
    },
    refreshTransportUi,
    showPlaybackError,
    getSelectedPath: () => selectedSourcePath,
    isPlayingPath(path) {
      const el = audio();
      return !!path && path === selectedSourcePath && !!el && !el.paused;
    },
  };
}
