// Quillet page: state shared by the tabs, the frame's helpers (toast, status
// lines, progress bars, formatters, escaping), tab switching, binding of the
// static controls and the start-up sequence.
//
// Everything that comes from a file, a plug-in or the native side reaches the
// document as text: either through textContent or, where markup is built,
// through escapeHtml / escapeAttr.

import {
  api, beforeEachReply, onEvent, hasShellInvoke, shellRevealItemInDir, shellFileSrc, shellMediaSrc,
} from "./api.js";
import { createLibPlayer } from "./lib-player.js";
import { ACCENTS, accentIdsForAppearance, normalizeThemeSettings } from "./theme-presets.js";

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

let scanPaths = [];
let libPaths = [];
let renameFolder = "";
let loudnessFolder = "";
let librarianIndex = null;
let renameConfigPath = "";
let renameConfig = null;
let appSettings = null;
let settingsListKey = "keywords";
let selectedListIndex = -1;
let appSettingsSaveTimer = null;
let savedStatusTimer = null;
let currentAppearance = "dark";
let currentAccent = "gold";
let loudnessResults = [];
const LIB_VIRTUAL_THRESHOLD = 500;
const LIB_ACTIONS_COL_MIN_PX = 280;
const LIB_ROW_HEIGHT = 42;
let libVirtualMode = false;
let libRenderRows = [];
let libPlayer = null;

let toastTimer = null;

const TOAST_MS = 3200;
const SETTINGS_SAVE_DELAY_MS = 400;
const SAVED_STATUS_MS = 2000;

// ---------------------------------------------------------------------------
// Frame helpers
// ---------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

// The text form of a rejection: native and shell rejections are plain texts
// and are shown exactly as they came; error objects read "Name: message".
function errorText(err) {
  return typeof err === "string" ? err : String(err);
}

function showToast(message) {
  const toast = $("toast");
  if (!toast) return;
  toast.textContent = String(message);
  toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    toast.hidden = true;
  }, TOAST_MS);
}

function setStatus(id, text, kind = "") {
  const el = $(id);
  if (!el) return;
  el.textContent = text;
  el.className = kind ? `status ${kind}` : "status";
}

// The last piece of a path after "/" or "\", as " — name"; empty for no path.
function progressTail(path) {
  const p = path == null ? "" : String(path);
  if (!p) return "";
  const pieces = p.split(/[\\/]/);
  return " — " + pieces[pieces.length - 1];
}

const PROGRESS_PREFIX = new Map([
  ["collecting", "Collecting "],
  ["indexing", "Indexing "],
  ["metadata", "Audio metadata "],
  ["hashing", "Hashing "],
  ["analyzing", "Analyzing "],
  ["normalizing", "Normalizing "],
]);

function setProgress(wrapId, barId, labelId, current, total, path, phase) {
  const wrap = $(wrapId);
  const bar = $(barId);
  const label = $(labelId);
  if (!wrap || !bar || !label) return;
  if (!total || phase === "done") {
    if (phase === "done") {
      bar.value = bar.max;
      label.textContent = total ? `Finished ${total} file(s).` : "Done.";
    }
    return;
  }
  wrap.hidden = false;
  bar.max = total;
  bar.value = current;
  label.textContent = (PROGRESS_PREFIX.get(phase) ?? "") + current + " / " + total + progressTail(path);
}

// Writes at the page's pace: a command can emit many thousand progress events
// a second, more than the page can draw. `frameThrottled(write)` keeps the
// arguments of the latest call and runs `write` with them at most once per
// animation frame. Whatever is still pending runs at once before a command's
// reply reaches its caller (flushFrameWrites), so that the reply's own writes
// come after, as they did with a write per event.
const pendingFrameWrites = new Set();

function frameThrottled(write) {
  let args = null;
  const run = () => {
    if (args === null) return;
    const a = args;
    args = null;
    pendingFrameWrites.delete(run);
    write(...a);
  };
  return (...a) => {
    if (args === null) {
      pendingFrameWrites.add(run);
      requestAnimationFrame(run);
    }
    args = a;
  };
}

function flushFrameWrites() {
  for (const run of [...pendingFrameWrites]) run();
}
beforeEachReply(flushFrameWrites);

// A progress bar fed by events, drawn once per frame to what a setProgress
// per event would have left: the last payload that sets the bar up, then a
// "done" that came after it (a "done" only completes the bar; a payload
// without a total changes nothing).
function frameProgress(wrapId, barId, labelId) {
  let shown = null;
  let done = null;
  const paint = frameThrottled(() => {
    const steps = [shown, done];
    shown = done = null;
    for (const p of steps) if (p) setProgress(wrapId, barId, labelId, p.current, p.total, p.path, p.phase);
  });
  return (p) => {
    if (p?.phase === "done") {
      done = p;
    } else if (p?.total) {
      shown = p;
      done = null;
    } else {
      return;
    }
    paint();
  };
}

// ---------------------------------------------------------------------------
// Formatters
// ---------------------------------------------------------------------------

const BYTE_UNITS = ["B", "KB", "MB", "GB"];

function formatBytes(n) {
  let value = Number(n);
  if (n == null || !value) return "0 B"; // 0, absent, NaN
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 100 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

function formatModified(ms) {
  const value = Number(ms);
  if (ms == null || !value) return "—"; // 0 (the epoch itself), absent, NaN
  return new Date(value).toLocaleString();
}

function formatMetric2(v) {
  if (v == null || v === "") return "—";
  const value = Number(v);
  return Number.isFinite(value) ? value.toFixed(2) : "—";
}

function formatDurationMs(ms) {
  const value = Number(ms);
  if (ms == null || !value) return "—";
  const seconds = value / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)}s`;
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

// ---------------------------------------------------------------------------
// Escaping
// ---------------------------------------------------------------------------

function escapeHtml(value) {
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

function escapeAttr(value) {
  return String(value).replace(/&/g, "&amp;").replace(/"/g, "&quot;");
}

// The text after the last "/" or "\", or the whole path when that is empty.
function lastPathName(path) {
  const p = String(path ?? "");
  const pieces = p.split(/[\\/]/);
  return pieces[pieces.length - 1] || p;
}

// ---------------------------------------------------------------------------
// Shell services
// ---------------------------------------------------------------------------

// Shows the file selected in the system's file browser; never rejects.
async function revealPath(path) {
  if (!path) return;
  if (hasShellInvoke()) {
    try {
      await shellRevealItemInDir(path);
      return;
    } catch (first) {
      try {
        await api.revealPathInExplorer(path);
      } catch (second) {
        showToast(errorText(second) || errorText(first));
      }
      return;
    }
  }
  try {
    await api.revealPathInExplorer(path);
  } catch (err) {
    showToast(errorText(err));
  }
}

function fileSrcForPreview(path) {
  return shellFileSrc(path);
}

// ---------------------------------------------------------------------------
// Tabs, binding, progress listeners
// ---------------------------------------------------------------------------

function initTabs() {
  const tabs = [...document.querySelectorAll(".tab")];
  const panels = [...document.querySelectorAll(".panel")];
  for (const tab of tabs) {
    tab.addEventListener("click", () => {
      const key = tab.dataset.tab;
      for (const t of tabs) {
        const on = t === tab;
        t.classList.toggle("active", on);
        t.setAttribute("aria-selected", on ? "true" : "false");
      }
      for (const panel of panels) {
        const on = panel.id === `panel-${key}`;
        panel.classList.toggle("active", on);
        panel.hidden = !on;
      }
      libPlayer?.setLibrarianTabActive(key === "librarian");
      if (key === "librarian") requestAnimationFrame(() => syncLibrarianColumnWidths());
    });
  }
}

function on(id, event, handler) {
  $(id)?.addEventListener(event, handler);
}

function onPreserveMusicalChange(event) {
  const flag = !!event.target.checked;
  syncPreserveMusicalUi(flag);
  if (renameConfig) renameConfig.preserve_musical_metadata = flag;
  scheduleAppSettingsSave();
}

function bind() {
  on("btn-add-folder", "click", addScanFolder);
  on("btn-scan", "click", runScan);
  on("btn-lib-add-folder", "click", addLibFolder);
  on("btn-lib-scan", "click", runLibrarianScan);
  on("btn-lib-import", "click", importLibrarianManifest);
  on("btn-lib-export", "click", exportLibrarianManifest);
  on("btn-lib-style", "click", runStyleRecommendations);
  on("lib-filter", "input", renderLibrarianTable);
  on("lib-duplicates-only", "change", renderLibrarianTable);
  on("librarian-table-wrap", "scroll", onLibrarianTableScroll);

  const onLibrarianLayoutChange = () => {
    if (libVirtualMode) paintLibrarianVirtual();
    else syncLibrarianColumnWidths();
  };
  window.addEventListener("resize", onLibrarianLayoutChange);
  const wrap = $("librarian-table-wrap");
  if (wrap && typeof ResizeObserver === "function") {
    new ResizeObserver(onLibrarianLayoutChange).observe(wrap);
  }

  on("btn-loudness-folder", "click", pickLoudnessFolder);
  on("btn-loudness", "click", runLoudness);
  on("btn-loudness-export", "click", exportLoudnessResults);
  on("btn-loudness-normalize", "click", normalizeLoudnessCopy);
  on("btn-rename-folder", "click", pickRenameFolder);
  on("btn-rename-config-pick", "click", pickRenameConfig);
  on("btn-rename-preview", "click", runRenamePreview);
  on("btn-rename-apply", "click", runRenameApply);
  on("btn-config-save", "click", saveRenameConfig);
  on("btn-config-defaults", "click", reloadDefaultConfig);
  on("btn-list-add", "click", addListItem);
  on("btn-list-remove", "click", removeListItem);
  on("btn-list-up", "click", () => moveListItem(-1));
  on("btn-list-down", "click", () => moveListItem(1));
  on("app-remember-lib", "change", scheduleAppSettingsSave);
  on("app-remember-tools", "change", scheduleAppSettingsSave);
  on("app-use-ffmpeg-normalize", "change", scheduleAppSettingsSave);
  on("app-preserve-musical", "change", onPreserveMusicalChange);
  on("cfg-preserve-musical", "change", onPreserveMusicalChange);
}

const LIBRARIAN_STATUS_PREFIX = new Map([
  ["indexing", "Indexing "],
  ["metadata", "Audio metadata "],
  ["hashing", "Hashing "],
]);

// The second subscription is made once the first one stands. A failure is
// not caught: the page then goes on without those updates.
async function initProgressListeners() {
  const librarianBar = frameProgress("librarian-progress-wrap", "librarian-progress", "librarian-progress-label");
  const librarianStatus = frameThrottled((p) => {
    if (p.phase === "collecting") {
      setStatus("librarian-status", "Collecting files…");
    } else {
      setStatus("librarian-status",
        LIBRARIAN_STATUS_PREFIX.get(p.phase) + p.current + " / " + p.total + progressTail(p.path));
    }
  });
  await onEvent("loudness-progress", (p) => {
    setProgress("loudness-progress-wrap", "loudness-progress", "loudness-progress-label",
      p?.current, p?.total, p?.path, p?.phase);
  });
  await onEvent("librarian-progress", (p) => {
    librarianBar(p);
    const phase = p?.phase;
    if (phase === "collecting" || (LIBRARIAN_STATUS_PREFIX.has(phase) && p.total)) librarianStatus(p);
  });
}

// ---------------------------------------------------------------------------
// Plugin shelf
// ---------------------------------------------------------------------------

function renderPathList() {
  const box = $("shelf-paths");
  if (!box) return;
  if (!scanPaths.length) {
    box.innerHTML = '<p class="empty">No folders yet. Pick one to scan for .vst3.</p>';
    return;
  }
  box.innerHTML = scanPaths
    .map((p, i) =>
      `<div class="lib-path-row"><div class="path-chip">${escapeHtml(p)}</div>` +
      `<button type="button" class="lib-path-remove" data-index="${i}" ` +
      `aria-label="Remove scan folder ${escapeHtml(lastPathName(p))}">×</button></div>`)
    .join("");
  for (const btn of box.querySelectorAll(".lib-path-remove")) {
    btn.addEventListener("click", () => removeScanPath(Number(btn.dataset.index)));
  }
}

function renderPluginTable(plugins) {
  const body = $("shelf-results-body");
  if (!body) return;
  const list = Array.isArray(plugins) ? plugins : [];
  if (!list.length) {
    body.innerHTML = '<tr><td colspan="6" class="empty">Nothing found in those paths.</td></tr>';
    return;
  }
  body.innerHTML = list
    .map((p, i) =>
      "<tr>" +
      `<td>${escapeHtml(p.name)}</td>` +
      `<td>${p.vendor ? escapeHtml(p.vendor) : "—"}</td>` +
      `<td>${p.version ? escapeHtml(p.version) : "—"}</td>` +
      `<td>${p.is_bundle ? "Bundle" : "File"}</td>` +
      `<td class="path-chip">${escapeHtml(p.path)}</td>` +
      `<td><button type="button" class="btn-link shelf-reveal" data-index="${i}" ` +
      `title="Show this plugin in Explorer">Show file</button></td>` +
      "</tr>")
    .join("");
  for (const btn of body.querySelectorAll(".shelf-reveal")) {
    btn.addEventListener("click", () => {
      const entry = list[Number(btn.dataset.index)];
      if (entry && entry.path) revealPath(entry.path);
    });
  }
}

function showShelfStaleHint(stamp) {
  const hint = $("shelf-stale-hint");
  if (!hint) return;
  if (!stamp) {
    hint.hidden = true;
    return;
  }
  const when = new Date(stamp);
  const text = Number.isNaN(when.getTime()) ? String(stamp) : when.toLocaleString();
  hint.textContent = `Showing scan from ${text}. List may be outdated. Hit Scan after installs or moves.`;
  hint.hidden = false;
}

async function loadDefaultPaths() {
  try {
    const found = await api.defaultVstPaths();
    const list = Array.isArray(found) ? found : [];
    for (const p of list) if (!scanPaths.includes(p)) scanPaths.push(p);
    renderPathList();
    if (list.length) setStatus("shelf-status", `${list.length} default folder(s) on this PC. Hit Scan when ready.`);
  } catch (err) {
    showToast(errorText(err));
  }
}

async function restoreShelfFromCache() {
  try {
    const cache = await api.loadShelfCache();
    if (cache == null) {
      await loadDefaultPaths();
      return;
    }
    scanPaths = [];
    const stored = Array.isArray(cache.scan_paths) ? cache.scan_paths : [];
    if (stored.length) scanPaths.push(...stored);
    else await loadDefaultPaths();
    renderPathList();
    const plugins = Array.isArray(cache.plugins) ? cache.plugins : [];
    if (plugins.length) {
      renderPluginTable(plugins);
      showShelfStaleHint(cache.scanned_at_rfc3339);
      setStatus("shelf-status", `${plugins.length} plugin(s) from last scan. Hit Scan to refresh.`, "ok");
    } else if (!scanPaths.length) {
      await loadDefaultPaths();
    }
  } catch (err) {
    showToast(errorText(err));
    await loadDefaultPaths();
  }
}

// Stores of the folder list and scans go out one after the other: a store
// reads the cache and writes it back, and a scan sent between the two would
// have its fresh plug-in list replaced by the older one read before it.
let shelfCacheChain = Promise.resolve();

function afterShelfCacheWork(work) {
  const run = shelfCacheChain.then(work);
  shelfCacheChain = run.catch(() => {});
  return run;
}

// Keeps the cached plug-ins and scan time; only the folders change. A failure
// is dropped: the list reaches the cache again with the next scan.
function persistShelfPaths() {
  return afterShelfCacheWork(async () => {
    try {
      let cache = await api.loadShelfCache();
      if (cache == null) cache = { scanned_at_rfc3339: new Date().toISOString(), scan_paths: [], plugins: [] };
      cache.scan_paths = [...scanPaths];
      await api.saveShelfCache(cache);
    } catch {
      // dropped on purpose
    }
  });
}

function removeScanPath(index) {
  if (!Number.isInteger(index) || index < 0 || index >= scanPaths.length) return;
  scanPaths.splice(index, 1);
  renderPathList();
  persistShelfPaths();
  setStatus("shelf-status", "Folder removed. Hit Scan when ready.");
}

async function addScanFolder() {
  let picked;
  try {
    picked = await api.pickFolder();
  } catch (err) {
    showToast(errorText(err));
    return;
  }
  if (!picked) return;
  if (!scanPaths.includes(picked)) scanPaths.push(picked);
  renderPathList();
  setStatus("shelf-status", "Folder added. Hit Scan when ready.");
}

async function runScan() {
  if (!scanPaths.length) {
    showToast("Add at least one folder first.");
    return;
  }
  setStatus("shelf-status", "Scanning…");
  let plugins;
  try {
    plugins = await afterShelfCacheWork(() => api.scanVst3Paths([...scanPaths]));
  } catch (err) {
    setStatus("shelf-status", errorText(err), "bad");
    return;
  }
  const list = Array.isArray(plugins) ? plugins : [];
  renderPluginTable(list);
  setStatus("shelf-status", `${list.length} plugin(s) found.`, "ok");
  // The scan has just stored the cache; its time is the hint's.
  try {
    const cache = await api.loadShelfCache();
    if (cache && cache.scanned_at_rfc3339) showShelfStaleHint(cache.scanned_at_rfc3339);
  } catch {
    showShelfStaleHint("");
  }
}

// ---------------------------------------------------------------------------
// Appearance and settings
// ---------------------------------------------------------------------------

function applyTheme(appearance, accent) {
  const mode = appearance === "light" ? "light" : "dark";
  let id = accent || "gold";
  if (!accentIdsForAppearance(mode).includes(id)) id = "gold";
  currentAppearance = mode;
  currentAccent = id;
  const root = document.documentElement;
  root.setAttribute("data-appearance", mode);
  root.setAttribute("data-accent", id);
  for (const btn of document.querySelectorAll(".appearance-segment")) {
    btn.setAttribute("aria-pressed", btn.dataset.appearance === mode ? "true" : "false");
  }
  for (const sw of document.querySelectorAll(".theme-swatch")) {
    sw.setAttribute("aria-checked", sw.dataset.accent === id ? "true" : "false");
  }
}

function renderAccentSwatches(appearance) {
  const grid = $("theme-swatch-grid");
  if (!grid) return;
  const list = appearance === "light" ? ACCENTS.light : ACCENTS.dark;
  grid.innerHTML = list
    .map((a) =>
      `<button type="button" class="theme-swatch" role="listitem" data-accent="${escapeAttr(a.id)}" ` +
      `style="background:${escapeAttr(a.swatch)}" aria-label="${escapeHtml(a.label)} accent" ` +
      'aria-checked="false"></button>')
    .join("");
  for (const sw of grid.querySelectorAll(".theme-swatch")) {
    sw.addEventListener("click", () => {
      applyTheme(currentAppearance, sw.dataset.accent);
      scheduleAppSettingsSave();
    });
  }
  applyTheme(currentAppearance, currentAccent);
}

function initAppearanceControls() {
  for (const btn of document.querySelectorAll(".appearance-segment")) {
    btn.addEventListener("click", () => {
      const appearance = btn.dataset.appearance || "dark";
      renderAccentSwatches(appearance);
      applyTheme(appearance, currentAccent);
      scheduleAppSettingsSave();
    });
  }
}

function scheduleAppSettingsSave() {
  if (appSettingsSaveTimer !== null) clearTimeout(appSettingsSaveTimer);
  appSettingsSaveTimer = setTimeout(() => {
    appSettingsSaveTimer = null;
    persistAppSettingsNow();
  }, SETTINGS_SAVE_DELAY_MS);
}

function isTicked(id) {
  return !!$(id)?.checked;
}

function buildAppSettingsPayload() {
  const rememberLib = isTicked("app-remember-lib");
  const rememberTools = isTicked("app-remember-tools");
  return {
    appearance: currentAppearance,
    accent: currentAccent,
    remember_lib_paths: rememberLib,
    remember_tool_folders: rememberTools,
    preserve_musical_metadata: isTicked("app-preserve-musical"),
    use_ffmpeg_normalize: isTicked("app-use-ffmpeg-normalize"),
    lib_paths: rememberLib ? [...libPaths] : [],
    loudness_folder: rememberTools ? loudnessFolder : "",
    rename_folder: rememberTools ? renameFolder : "",
  };
}

async function persistAppSettingsNow() {
  const payload = buildAppSettingsPayload();
  try {
    await api.saveAppSettings(payload);
  } catch (err) {
    setStatus("settings-status", errorText(err), "bad");
    return;
  }
  appSettings = payload;
  syncPreserveMusicalUi(payload.preserve_musical_metadata);
  if (renameConfig && renameConfigPath) {
    renameConfig.preserve_musical_metadata = payload.preserve_musical_metadata;
    try {
      await api.saveRenameConfigToPath(renameConfigPath, renameConfig);
    } catch (err) {
      setStatus("settings-status", errorText(err), "bad");
      return;
    }
  }
  briefSettingsSaved();
}

function briefSettingsSaved() {
  setStatus("settings-status", "Saved.", "ok");
  if (savedStatusTimer !== null) clearTimeout(savedStatusTimer);
  savedStatusTimer = setTimeout(() => {
    savedStatusTimer = null;
    if ($("settings-status")?.textContent === "Saved.") setStatus("settings-status", "");
  }, SAVED_STATUS_MS);
}

function syncPreserveMusicalUi(flag) {
  const onFlag = !!flag;
  const appBox = $("app-preserve-musical");
  if (appBox) appBox.checked = onFlag;
  const cfgBox = $("cfg-preserve-musical");
  if (cfgBox) cfgBox.checked = onFlag;
  const hint = $("rename-preserve-hint");
  if (hint) hint.hidden = !onFlag;
}

function setFolderLabel(id, path) {
  const label = $(id);
  if (!label) return;
  label.textContent = path;
  label.classList.remove("empty");
}

async function loadAppSettingsUi() {
  try {
    appSettings = normalizeThemeSettings(await api.loadAppSettings());
    applyTheme(appSettings.appearance, appSettings.accent);
    renderAccentSwatches(currentAppearance);

    const tick = (id, value) => {
      const box = $(id);
      if (box) box.checked = !!value;
    };
    tick("app-remember-lib", appSettings.remember_lib_paths);
    tick("app-remember-tools", appSettings.remember_tool_folders);
    tick("app-preserve-musical", appSettings.preserve_musical_metadata);
    syncPreserveMusicalUi(appSettings.preserve_musical_metadata);
    tick("app-use-ffmpeg-normalize", appSettings.use_ffmpeg_normalize);

    const storedLibPaths = Array.isArray(appSettings.lib_paths) ? appSettings.lib_paths : [];
    if (appSettings.remember_lib_paths && storedLibPaths.length) {
      libPaths = [...storedLibPaths];
      renderLibPaths();
    }
    if (appSettings.remember_tool_folders) {
      if (appSettings.loudness_folder) {
        loudnessFolder = String(appSettings.loudness_folder);
        setFolderLabel("loudness-folder-label", loudnessFolder);
      }
      if (appSettings.rename_folder) {
        renameFolder = String(appSettings.rename_folder);
        setFolderLabel("rename-folder-label", renameFolder);
      }
    }

    const configPath = await api.getRenameConfigPath();
    const chip = $("settings-config-path");
    if (chip) chip.textContent = configPath ? `Rename config: ${configPath}` : "";
  } catch (err) {
    showToast(errorText(err));
  }
}

// ---------------------------------------------------------------------------
// Librarian
// ---------------------------------------------------------------------------

function renderLibPaths() {
  const box = $("lib-paths");
  if (!box) return;
  if (!libPaths.length) {
    box.innerHTML = '<p class="empty">No library roots yet.</p>';
    return;
  }
  box.innerHTML = libPaths
    .map((p, i) =>
      `<div class="lib-path-row"><div class="path-chip">${escapeHtml(p)}</div>` +
      `<button type="button" class="lib-path-remove" data-index="${i}" ` +
      `aria-label="Remove library folder ${escapeHtml(lastPathName(p))}">×</button></div>`)
    .join("");
  for (const btn of box.querySelectorAll(".lib-path-remove")) {
    btn.addEventListener("click", () => removeLibPath(Number(btn.dataset.index)));
  }
}

// The entry listed now for a path, else the one in the held index.
function findLibrarianEntry(path) {
  return (
    libRenderRows.find((e) => e.path === path) ??
    (librarianIndex?.entries ?? []).find((e) => e.path === path) ??
    null
  );
}

function entryForPreviewPath(filePath) {
  const found = findLibrarianEntry(filePath);
  if (found) return found;
  const name = lastPathName(filePath);
  const dot = name.lastIndexOf(".");
  return { path: filePath, name, extension: dot >= 0 ? name.slice(dot + 1) : "" };
}

function removeLibPath(index) {
  if (!Number.isInteger(index) || index < 0 || index >= libPaths.length) return;
  libPaths.splice(index, 1);
  renderLibPaths();
  if (librarianIndex?.entries?.length) {
    setStatus("librarian-status", "Folder list changed. Scan library to refresh index.");
  }
  if (isTicked("app-remember-lib")) scheduleAppSettingsSave();
}

async function addLibFolder() {
  let folder;
  try {
    folder = await api.pickFolder();
  } catch (err) {
    showToast(errorText(err));
    return;
  }
  if (!folder) return;
  if (!libPaths.includes(folder)) libPaths.push(folder);
  renderLibPaths();
  if (isTicked("app-remember-lib")) scheduleAppSettingsSave();
}

async function runLibrarianScan() {
  if (!libPaths.length) {
    showToast("Add at least one library folder.");
    return;
  }
  const button = $("btn-lib-scan");
  if (button) button.disabled = true;
  const wrap = $("librarian-progress-wrap");
  if (wrap) wrap.hidden = false;
  setStatus("librarian-status", "Indexing…");
  const hashBox = $("lib-hash-duplicates");
  const metadataBox = $("lib-analyze-metadata");
  const hash = hashBox ? hashBox.checked : false;
  const metadata = metadataBox ? metadataBox.checked : true;
  try {
    const index = await api.indexLibrarianFolders(libPaths, hash, metadata);
    librarianIndex = index;
    renderLibrarianTable();
    const count = index?.entries?.length ?? 0;
    const groups = index?.duplicate_groups?.length ?? 0;
    setStatus("librarian-status", `${count} file(s), ${groups} duplicate group(s).`, "ok");
    setProgress("librarian-progress-wrap", "librarian-progress", "librarian-progress-label", count, count, "", "done");
  } catch (err) {
    setStatus("librarian-status", errorText(err), "bad");
  } finally {
    if (button) button.disabled = false;
  }
}

// The lower-cased search text of every entry of the held index, made once per
// index (in slices on timers after it arrives, or at the first keystroke
// that needs it), so that a keystroke in the filter lower-cases nothing.
// It is the path alone when the path ends with the relative path and that
// with the name (as the librarian writes them), else the three joined by
// line feeds, which a filter text never holds.
const LIB_SEARCH_SLICE = 5000;
let libSearchKeys = [];
let libSearchKeysFor = null;
let libSearchKeysDone = 0;

function librarianSearchKey(e) {
  const name = String(e.name ?? "");
  const path = String(e.path ?? "");
  const relative = String(e.relative ?? "");
  if (path.endsWith(relative) && relative.endsWith(name)) return path.toLowerCase();
  return `${name}\n${path}\n${relative}`.toLowerCase();
}

function buildLibrarianSearchKeys(entries, upTo) {
  if (libSearchKeysFor !== entries) {
    libSearchKeysFor = entries;
    libSearchKeys = new Array(entries.length);
    libSearchKeysDone = 0;
  }
  const end = Math.min(upTo, entries.length);
  for (let i = libSearchKeysDone; i < end; i++) libSearchKeys[i] = librarianSearchKey(entries[i]);
  libSearchKeysDone = Math.max(libSearchKeysDone, end);
  return libSearchKeys;
}

function prepareLibrarianSearchKeys() {
  const entries = librarianIndex?.entries;
  if (!Array.isArray(entries) || (libSearchKeysFor === entries && libSearchKeysDone >= entries.length)) return;
  const step = () => {
    if (librarianIndex?.entries !== entries) return;
    buildLibrarianSearchKeys(entries, libSearchKeysDone + LIB_SEARCH_SLICE);
    if (libSearchKeysDone < entries.length) setTimeout(step, 0);
  };
  setTimeout(step, 0);
}

function filteredLibrarianEntries() {
  const entries = librarianIndex?.entries;
  if (!Array.isArray(entries) || !entries.length) return [];
  const q = ($("lib-filter")?.value ?? "").trim().toLowerCase();
  const dup = !!$("lib-duplicates-only")?.checked;
  if (!q && !dup) return entries.slice();
  const keys = q ? buildLibrarianSearchKeys(entries, entries.length) : null;
  const out = [];
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    if (dup && !e.is_duplicate) continue;
    if (q && !keys[i].includes(q)) continue;
    out.push(e);
  }
  return out;
}

function renderLibrarianTable() {
  renderLibrarianTableVirtual(filteredLibrarianEntries());
  prepareLibrarianSearchKeys();
}

function renderLibrarianTableVirtual(rows) {
  libRenderRows = rows;
  const wrap = $("librarian-table-wrap");
  if (wrap) wrap.scrollTop = 0;
  const body = $("librarian-body");
  if (!body) return;
  if (!rows.length) {
    libVirtualMode = false;
    body.innerHTML = '<tr><td colspan="8" class="empty">No entries match.</td></tr>';
    return;
  }
  if (rows.length <= LIB_VIRTUAL_THRESHOLD) {
    libVirtualMode = false;
    body.innerHTML = rows.map((entry, i) => libRowHtml(entry, i)).join("");
    bindLibRevealHandlers(body);
    requestAnimationFrame(() => syncLibrarianColumnWidths());
    return;
  }
  // Only a window of rows is in the document, over a spacer as tall as all.
  libVirtualMode = true;
  body.innerHTML =
    '<tr class="lib-virtual-row"><td colspan="8" class="lib-virtual-cell">' +
    `<div id="lib-virtual-spacer" style="height:${rows.length * LIB_ROW_HEIGHT}px;position:relative"></div>` +
    "</td></tr>";
  paintLibrarianVirtual();
  requestAnimationFrame(() => {
    paintLibrarianVirtual();
    syncLibrarianColumnWidths();
  });
}

function libRowHtml(entry, row) {
  const classes = [];
  if (entry.is_duplicate) classes.push("row-duplicate");
  if (libPlayer && libPlayer.getSelectedPath() === entry.path) classes.push("lib-row-selected");
  const classAttr = classes.length ? ` class="${classes.join(" ")}"` : "";
  return (
    `<tr${classAttr} data-lib-path="${escapeAttr(entry.path)}">` +
    `<td>${escapeHtml(entry.name)}</td>` +
    `<td>${entry.extension ? escapeHtml(entry.extension) : "—"}</td>` +
    `<td>${formatBytes(entry.size_bytes)}</td>` +
    `<td>${formatModified(entry.modified_ms)}</td>` +
    `<td>${formatDurationMs(entry.duration_ms)}</td>` +
    `<td>${entry.bpm_estimate == null ? "—" : Number(entry.bpm_estimate)}</td>` +
    `<td class="path-chip">${escapeHtml(entry.path)}</td>` +
    '<td class="row-actions"><div class="row-actions-inline">' +
    `<button type="button" class="btn-link lib-play" data-row="${row}">Play</button>` +
    `<button type="button" class="btn-link lib-reveal" data-row="${row}" title="Select this file in Explorer">Show file</button>` +
    `<button type="button" class="btn-link lib-open" data-row="${row}" title="Open the folder that contains this file">Open folder</button>` +
    "</div></td></tr>"
  );
}

async function openLibFolder(path) {
  try {
    await api.openFolder(path);
  } catch (err) {
    setStatus("librarian-status", errorText(err), "bad");
  }
}

function bindLibRevealHandlers(container) {
  for (const btn of container.querySelectorAll(".lib-play, .lib-reveal, .lib-open")) {
    btn.addEventListener("click", (event) => {
      // The player's row selection must not also run.
      event.stopPropagation();
      const entry = libRenderRows[Number(btn.dataset.row)];
      if (!entry || !entry.path) return;
      if (btn.classList.contains("lib-play")) playPreviewForPath(entry.path);
      else if (btn.classList.contains("lib-reveal")) revealPath(entry.path);
      else openLibFolder(entry.path);
    });
  }
  libPlayer?.highlightSelectedRows();
}

async function importLibrarianManifest() {
  try {
    const path = await api.pickImportManifest();
    if (!path) return;
    const index = await api.importLibrarianManifest(path);
    librarianIndex = index;
    renderLibrarianTable();
    setStatus("librarian-status", `Imported ${index?.entries?.length ?? 0} entries from manifest.`, "ok");
  } catch (err) {
    showToast(errorText(err));
  }
}

async function exportLibrarianManifest() {
  if (!librarianIndex?.entries?.length) {
    showToast("Scan a library first.");
    return;
  }
  try {
    const path = await api.pickSaveManifest();
    if (!path) return;
    await api.exportLibrarianManifest(path, librarianIndex);
    showToast("Manifest saved.");
  } catch (err) {
    showToast(errorText(err));
  }
}

// The Play action of librarian rows and style picks: a second press on the
// sample that plays pauses it.
async function playPreviewForPath(filePath) {
  if (!filePath || !libPlayer) return;
  try {
    if (libPlayer.isPlayingPath(filePath)) {
      $("preview-audio")?.pause();
      libPlayer.refreshTransportUi();
      return;
    }
    // An entry that is no audio file ends in "Not an audio file." there,
    // before any command is sent.
    await libPlayer.selectAndPlay(entryForPreviewPath(filePath));
  } catch (err) {
    libPlayer.showPlaybackError(err);
  }
}

// Virtual rendering of long listings: the window of rows in and near the
// visible part of the scroll area, laid over the spacer.
function onLibrarianTableScroll() {
  if (libVirtualMode) paintLibrarianVirtual();
}

function paintLibrarianVirtual() {
  if (!libVirtualMode || !libRenderRows.length) return;
  const wrap = $("librarian-table-wrap");
  const spacer = $("lib-virtual-spacer");
  if (!wrap || !spacer) return;
  const n = libRenderRows.length;
  const fullHeight = n * LIB_ROW_HEIGHT;
  spacer.style.height = `${fullHeight}px`;
  const view = wrap.clientHeight || 400;
  let top = wrap.scrollTop;
  const max = Math.max(0, fullHeight - view);
  if (top > max) {
    top = max;
    wrap.scrollTop = max;
  }
  const start = Math.max(0, Math.floor(top / LIB_ROW_HEIGHT) - 5);
  const count = Math.ceil(view / LIB_ROW_HEIGHT) + 10;
  const end = Math.min(n, start + count);
  let rowsHtml = "";
  for (let i = start; i < end; i++) rowsHtml += libRowHtml(libRenderRows[i], i);
  spacer.innerHTML =
    `<div class="lib-virtual-layer" style="position:absolute;top:${start * LIB_ROW_HEIGHT}px;left:0;right:0">` +
    `<table class="data librarian-virtual-body librarian-table" style="width:100%">` +
    `${librarianColgroupHtml()}<tbody>${rowsHtml}</tbody></table></div>`;
  bindLibRevealHandlers(spacer.firstElementChild);
  requestAnimationFrame(() => syncLibrarianColumnWidths());
}

function librarianMainTable() {
  return $("librarian-table-wrap")?.querySelector("table.librarian-table") ?? null;
}

function librarianColgroupHtml() {
  return $("librarian-cols")?.outerHTML ?? "";
}

function clearLibrarianColInlineWidths(table) {
  for (const col of table.querySelectorAll("colgroup col")) col.style.width = "";
}

// Copies the header's column widths onto the table of painted rows, so that
// the columns of both stay in line.
function syncLibrarianColumnWidths() {
  const table = librarianMainTable();
  if (!table) return;
  clearLibrarianColInlineWidths(table);
  void table.offsetWidth; // bring the layout up to date before measuring
  const heads = [...table.querySelectorAll("thead th")];
  if (!heads.length) return;
  const widths = heads.map((th, i) => {
    let w = th.getBoundingClientRect().width;
    if (i === heads.length - 1) w = Math.max(w, LIB_ACTIONS_COL_MIN_PX);
    return w > 0 ? Math.ceil(w) : null;
  });
  const second = $("lib-virtual-spacer")?.querySelector("table.librarian-virtual-body");
  if (!second) return;
  if (!second.querySelector("col")) second.insertAdjacentHTML("afterbegin", librarianColgroupHtml());
  const cols = second.querySelectorAll("col");
  widths.forEach((w, i) => {
    if (w !== null && cols[i]) cols[i].style.width = `${w}px`;
  });
}

// ---------------------------------------------------------------------------
// Style picks
// ---------------------------------------------------------------------------

async function loadStyleProfileOptions() {
  const select = $("lib-style-select");
  if (!select) return;
  try {
    const profiles = await api.listStyleProfiles();
    // Value and label are set as properties: the id goes back exactly as it came.
    select.replaceChildren(
      ...(Array.isArray(profiles) ? profiles : []).map((p) => new Option(String(p?.label ?? ""), String(p?.id ?? ""))));
  } catch (err) {
    showToast(errorText(err));
  }
}

async function runStyleRecommendations() {
  if (!librarianIndex?.entries?.length) {
    showToast("Scan your library first.");
    return;
  }
  const styleId = $("lib-style-select")?.value ?? "";
  if (!styleId) return;
  try {
    renderStyleRecommendations(await api.recommendStyle(librarianIndex, styleId));
  } catch (err) {
    showToast(errorText(err));
  }
}

function renderStyleRecommendations(rec) {
  const gaps = Array.isArray(rec?.gaps) ? rec.gaps : [];
  const picks = Array.isArray(rec?.picks) ? rec.picks : [];
  const gapList = $("lib-style-gaps");
  if (gapList) gapList.innerHTML = gaps.map((g) => `<li>${escapeHtml(g)}</li>`).join("");
  const body = $("lib-style-body");
  if (!body) return;
  if (!picks.length) {
    body.innerHTML =
      '<tr><td colspan="4" class="empty">No strong matches yet. Try another style or scan more folders.</td></tr>';
    return;
  }
  body.innerHTML = picks
    .map((p, i) => {
      const reasons = Array.isArray(p.reasons) && p.reasons.length ? escapeHtml(p.reasons.join(", ")) : "—";
      return (
        "<tr>" +
        `<td>${escapeHtml(p.name)}</td>` +
        `<td>${Number(p.score)}</td>` +
        `<td>${reasons}</td>` +
        '<td class="row-actions"><div class="row-actions-inline">' +
        `<button type="button" class="btn-link style-play" data-style-row="${i}">Play</button>` +
        `<button type="button" class="btn-link style-reveal" data-style-row="${i}" title="Select this file in Explorer">Show file</button>` +
        "</div></td></tr>"
      );
    })
    .join("");
  for (const btn of body.querySelectorAll(".style-play, .style-reveal")) {
    btn.addEventListener("click", () => {
      const pick = picks[Number(btn.dataset.styleRow)];
      if (!pick || !pick.path) return;
      if (btn.classList.contains("style-play")) playPreviewForPath(pick.path);
      else revealPath(pick.path);
    });
  }
}

// ---------------------------------------------------------------------------
// Loudness
// ---------------------------------------------------------------------------

// Asks for a tool's folder. A choice is kept through `keep`, shown in the
// label, and remembered when the user wants tool folders remembered; a
// failed picker shows its text.
async function pickToolFolder(labelId, keep) {
  let picked;
  try {
    picked = await api.pickFolder();
  } catch (err) {
    showToast(errorText(err));
    return;
  }
  if (!picked) return;
  const folder = String(picked);
  keep(folder);
  setFolderLabel(labelId, folder);
  if (isTicked("app-remember-tools")) scheduleAppSettingsSave();
}

async function pickLoudnessFolder() {
  await pickToolFolder("loudness-folder-label", (folder) => {
    loudnessFolder = folder;
  });
}

// The sub-folder switch is read when an action starts; without the box the
// folder is walked whole.
function loudnessRecursive() {
  const box = $("loudness-recursive");
  return box ? !!box.checked : true;
}

function renderLoudnessTable(rows) {
  loudnessResults = Array.isArray(rows) ? rows : [];
  const body = $("loudness-body");
  if (!body) return;
  if (!loudnessResults.length) {
    body.innerHTML = '<tr><td colspan="5" class="empty">No analysis yet.</td></tr>';
    return;
  }
  body.innerHTML = loudnessResults
    .map((r) =>
      `<tr class="${r.pass_streaming ? "" : "row-duplicate"}">` +
      `<td class="path-chip">${escapeHtml(r.path)}</td>` +
      `<td>${formatMetric2(r.integrated_lufs)}</td>` +
      `<td>${formatMetric2(r.true_peak_dbtp)}</td>` +
      `<td>${r.pass_streaming ? "Pass" : "Fail"}</td>` +
      `<td>${escapeHtml(r.streaming_hint ? r.streaming_hint : r.note)}</td>` +
      "</tr>")
    .join("");
}

async function runLoudness() {
  if (!loudnessFolder) {
    showToast("Choose a folder first.");
    return;
  }
  const button = $("btn-loudness");
  if (button) button.disabled = true;
  const wrap = $("loudness-progress-wrap");
  if (wrap) wrap.hidden = false;
  setStatus("loudness-status", "Analyzing loudness…");
  try {
    const rows = await api.analyzeLoudnessFolder(loudnessFolder, loudnessRecursive());
    renderLoudnessTable(rows);
    const n = loudnessResults.length;
    setProgress("loudness-progress-wrap", "loudness-progress", "loudness-progress-label", n, n, "", "done");
    setStatus("loudness-status", `${n} file(s) analyzed.`, "ok");
  } catch (err) {
    setStatus("loudness-status", errorText(err), "bad");
  } finally {
    if (button) button.disabled = false;
  }
}

async function exportLoudnessResults() {
  if (!loudnessResults.length) {
    showToast("Analyze a folder first.");
    return;
  }
  try {
    const target = await api.pickSaveLoudnessReport();
    if (!target) return;
    const format = String(target).toLowerCase().endsWith(".csv") ? "csv" : "json";
    await api.exportLoudnessReport(target, loudnessResults, format);
    showToast("Report saved.");
  } catch (err) {
    showToast(errorText(err));
  }
}

async function normalizeLoudnessCopy() {
  if (!loudnessFolder) {
    showToast("Choose a folder first.");
    return;
  }
  const button = $("btn-loudness-normalize");
  if (button) button.disabled = true;
  const wrap = $("loudness-progress-wrap");
  if (wrap) wrap.hidden = false;
  setStatus("loudness-status", "Normalizing to sibling _loudness folder…");
  try {
    const output = await api.normalizeLoudnessFolder(loudnessFolder, loudnessRecursive());
    setStatus("loudness-status", `Copied normalized audio to ${output}.`, "ok");
    showToast("Normalize copy finished.");
  } catch (err) {
    setStatus("loudness-status", errorText(err), "bad");
  } finally {
    if (button) button.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Rename and the naming-rules editor
// ---------------------------------------------------------------------------

function listIdForKey(key) {
  if (key === "scales") return "list-scales";
  if (key === "prefixes") return "list-prefixes";
  return "list-keywords";
}

function arrayForKey(config, key) {
  if (key === "scales") return config.scale_qualifiers;
  if (key === "prefixes") return config.keep_descriptor_prefixes;
  return config.category_keywords;
}

function initSettingsTabs() {
  const buttons = [...document.querySelectorAll(".settings-tab")];
  for (const btn of buttons) {
    btn.addEventListener("click", () => {
      settingsListKey = btn.dataset.settings;
      selectedListIndex = -1;
      for (const b of buttons) b.classList.toggle("active", b === btn);
      for (const panel of document.querySelectorAll(".settings-panel")) {
        const shown = panel.id === `settings-panel-${settingsListKey}`;
        panel.classList.toggle("active", shown);
        panel.hidden = !shown;
      }
      renderSettingsLists();
    });
  }
}

function renderSettingsLists() {
  if (!renameConfig) return;
  for (const key of ["keywords", "scales", "prefixes"]) {
    const list = $(listIdForKey(key));
    if (!list) continue;
    const items = arrayForKey(renameConfig, key);
    list.innerHTML = (Array.isArray(items) ? items : [])
      .map((text, i) => {
        const selected = i === selectedListIndex && key === settingsListKey ? " selected" : "";
        return `<li class="rule-item${selected}" data-index="${i}">${escapeHtml(text)}</li>`;
      })
      .join("");
    for (const item of list.querySelectorAll(".rule-item")) {
      item.addEventListener("click", () => {
        if (key !== settingsListKey) return;
        selectedListIndex = Number(item.dataset.index);
        renderSettingsLists();
      });
    }
  }
  const auto = $("cfg-auto-rename");
  if (auto) auto.checked = !!renameConfig.auto_rename_on_import;
  const debug = $("cfg-debug");
  if (debug) debug.checked = !!renameConfig.debug_auto_rename;
  syncPreserveMusicalUi(renameConfig.preserve_musical_metadata);
}

async function loadRenameConfig() {
  try {
    renameConfigPath = await api.ensureDefaultRenameConfig();
    renameConfig = await api.loadRenameConfigFromPath(renameConfigPath);
    const label = $("rename-config-label");
    if (label) label.textContent = `Config: ${renameConfigPath}`;
    renderSettingsLists();
  } catch (err) {
    showToast(errorText(err));
  }
}

async function pickRenameFolder() {
  await pickToolFolder("rename-folder-label", (folder) => {
    renameFolder = folder;
  });
}

async function pickRenameConfig() {
  try {
    const picked = await api.pickConfigFile();
    if (!picked) return;
    const config = await api.loadRenameConfigFromPath(picked);
    renameConfigPath = String(picked);
    renameConfig = config;
    const label = $("rename-config-label");
    if (label) label.textContent = `Config: ${renameConfigPath}`;
    renderSettingsLists();
  } catch (err) {
    showToast(errorText(err));
  }
}

// Writes the configuration being edited to its file, the two editable
// switches taken from their boxes first. Preview and Apply wait for it, so the
// engine reads what the editor shows.
async function saveRenameConfig() {
  if (!renameConfig || !renameConfigPath) return;
  renameConfig.debug_auto_rename = isTicked("cfg-debug");
  const preserve = isTicked("cfg-preserve-musical");
  renameConfig.preserve_musical_metadata = preserve;
  syncPreserveMusicalUi(preserve);
  if (appSettings) appSettings.preserve_musical_metadata = preserve;
  try {
    await api.saveRenameConfigToPath(renameConfigPath, renameConfig);
    showToast("Config saved.");
  } catch (err) {
    showToast(errorText(err));
  }
}

async function reloadDefaultConfig() {
  try {
    const text = await api.getDefaultRenameConfig();
    renameConfig = JSON.parse(text);
  } catch (err) {
    showToast(errorText(err));
    return;
  }
  renderSettingsLists();
  showToast("Defaults loaded into the editor. Save to write disk.");
}

function addListItem() {
  if (!renameConfig) return;
  const field = $("settings-new-item");
  const text = (field?.value ?? "").trim();
  if (!text) return;
  const list = arrayForKey(renameConfig, settingsListKey);
  if (!Array.isArray(list)) return;
  // After the selected entry, else at the end. A selection left beyond the
  // list (after a reload) appends, and then marks nothing.
  const at = selectedListIndex >= 0 && settingsListKey !== "general" ? selectedListIndex + 1 : list.length;
  list.splice(Math.min(at, list.length), 0, text);
  if (field) field.value = "";
  selectedListIndex = at;
  renderSettingsLists();
}

function removeListItem() {
  if (!renameConfig || selectedListIndex < 0) return;
  const list = arrayForKey(renameConfig, settingsListKey);
  if (!Array.isArray(list)) return;
  if (selectedListIndex < list.length) list.splice(selectedListIndex, 1);
  selectedListIndex = Math.min(selectedListIndex, list.length - 1);
  renderSettingsLists();
}

function moveListItem(step) {
  if (!renameConfig || selectedListIndex < 0) return;
  const list = arrayForKey(renameConfig, settingsListKey);
  if (!Array.isArray(list)) return;
  const from = selectedListIndex;
  const to = from + step;
  if (from >= list.length || to < 0 || to >= list.length) return;
  [list[from], list[to]] = [list[to], list[from]];
  selectedListIndex = to;
  renderSettingsLists();
}

function renderRenamePreview(outcome) {
  const body = $("rename-body");
  if (!body) return;
  const rows = Array.isArray(outcome?.rows) ? outcome.rows : [];
  if (!rows.length) {
    body.innerHTML = '<tr><td colspan="3" class="empty">Nothing to copy.</td></tr>';
    return;
  }
  body.innerHTML = rows
    .map((r) =>
      "<tr>" +
      `<td class="path-chip">${escapeHtml(r.from)}</td>` +
      `<td class="path-chip">${escapeHtml(r.to)}</td>` +
      `<td>${r.skipped ? "yes" : "no"}</td>` +
      "</tr>")
    .join("");
}

async function runRenamePreview() {
  if (!renameFolder) {
    showToast("Pick a sample folder first.");
    return;
  }
  await saveRenameConfig();
  setStatus("rename-status", "Building preview…");
  try {
    const outcome = await api.previewRenamesFolder(renameFolder, renameConfigPath || null);
    renderRenamePreview(outcome);
    setStatus("rename-status",
      `Would rename ${outcome.renamed_count}, skip rules ${outcome.skipped_count}, ` +
      `unchanged ${outcome.unchanged_count}. Output: ${outcome.destination_root}`, "ok");
  } catch (err) {
    setStatus("rename-status", errorText(err), "bad");
  }
}

async function runRenameApply() {
  if (!renameFolder) {
    showToast("Pick a sample folder first.");
    return;
  }
  await saveRenameConfig();
  setStatus("rename-status", "Copying to _renamed…");
  try {
    const outcome = await api.applyRenamesFolder(renameFolder, renameConfigPath || null);
    renderRenamePreview(outcome);
    const copied = Array.isArray(outcome?.rows) ? outcome.rows.length : 0;
    setStatus("rename-status", `Copied ${copied} file(s) to ${outcome.destination_root}.`, "ok");
    showToast("Apply finished.");
  } catch (err) {
    setStatus("rename-status", errorText(err), "bad");
  }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

function start() {
  libPlayer = createLibPlayer({ $, api, fileSrcForPreview, mediaSrcForPreview: shellMediaSrc, showToast });
  libPlayer.init();
  libPlayer.setRowLookup(findLibrarianEntry);

  initTabs();
  const activeTab = document.querySelector(".tab.active");
  libPlayer.setLibrarianTabActive(activeTab?.dataset.tab === "librarian");
  initSettingsTabs();
  bind();

  // These run side by side: each sends its first request at once, in this
  // order, and none waits for another.
  initProgressListeners();
  initAppearanceControls();
  restoreShelfFromCache();
  loadAppSettingsUi();
  loadStyleProfileOptions();
  loadRenameConfig().then(() => {
    // The settings reply came first (commands are answered in order), so a
    // stored "keep tempo and key" wins over the file's flag, in memory only.
    if (appSettings?.preserve_musical_metadata && renameConfig) {
      renameConfig.preserve_musical_metadata = true;
      syncPreserveMusicalUi(true);
    }
  });
  renderLibPaths();
  requestAnimationFrame(() => syncLibrarianColumnWidths());
  // What the shell tells the user, such as that it loaded the page again.
  onEvent("shell-notice", (text) => showToast(text));
}

document.addEventListener("DOMContentLoaded", start);
