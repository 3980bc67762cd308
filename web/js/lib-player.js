// The sample player docked under the librarian: selection, texts, transport
// state and the dock's visibility with the Librarian tab.

const PREVIEW_AUDIO_EXTS = new Set(["wav", "aif", "aiff", "flac", "mp3", "ogg", "oga"]);

export function isLibrarianAudioEntry(entry) {
  const ext = String(entry?.extension ?? "").toLowerCase().replace(/^\./, "");
  return PREVIEW_AUDIO_EXTS.has(ext);
}

export function createLibPlayer({ $, api, fileSrcForPreview, showToast }) {
  let selectedEntry = null;
  let selectedSourcePath = "";
  let waveformSkipped = false;
  let loopEnabled = false;
  let rowLookup = () => null;

  const audio = () => $("preview-audio");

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
    btn.disabled = !selectedSourcePath;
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

  function highlightSelectedRows() {
    const wrap = $("librarian-table-wrap");
    if (!wrap) return;
    for (const tr of wrap.querySelectorAll("tr[data-lib-path]")) {
      tr.classList.toggle("lib-row-selected", !!selectedSourcePath && tr.dataset.libPath === selectedSourcePath);
    }
  }

  async function selectEntry(entry) {
    if (!entry || !entry.path) return;
    if (!isLibrarianAudioEntry(entry)) {
      showToast("Not an audio file.");
      return;
    }
    selectedEntry = entry;
    selectedSourcePath = entry.path;
    updateMeta();
    highlightSelectedRows();
    refreshTransportUi();
  }

  async function selectAndPlay(entry) {
    await selectEntry(entry);
  }

  function setLibrarianTabActive(active) {
    document.querySelector(".app")?.classList.toggle("app--lib-player", !!active);
    document.body.classList.toggle("lib-player-tab-active", !!active);
    const dock = $("lib-player-dock");
    if (dock) dock.hidden = !active;
    if (!selectedSourcePath) updateMeta();
    refreshTransportUi();
  }

  function init() {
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
    getSelectedPath: () => selectedSourcePath,
    isPlayingPath(path) {
      const el = audio();
      return !!path && path === selectedSourcePath && !!el && !el.paused;
    },
  };
}
