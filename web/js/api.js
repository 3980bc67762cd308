// The page's only door to the desktop shell: one promise-returning method per
// native command, the event subscription, and the shell services the page
// uses (file path to loadable URL, playable URL of a prepared file, reveal a
// file in its folder).
//
// The shell injects `window.__QUILLET__` before any page script runs; it is
// absent when the page is opened outside the program.

const BRIDGE_NOT_READY =
  "Quillet bridge is not ready: the native side is missing. Open this page inside the Quillet application " +
  "(or its development server), not in a plain browser.";

function bridge() {
  const b = globalThis.__QUILLET__;
  return b && typeof b === "object" ? b : null;
}

// Looked up once: the bridge exists from document start or never.
const shellInvoke = (() => {
  const b = bridge();
  return b && typeof b.invoke === "function" ? b.invoke.bind(b) : null;
})();

// Functions that run when a command's reply or error arrives, before its
// caller sees it (the page draws what the command's events left pending).
const replyHooks = [];

export function beforeEachReply(hook) {
  replyHooks.push(hook);
}

function runReplyHooks() {
  for (const hook of replyHooks) hook();
}

// Resolves with the command's JSON reply; rejects with the plain error text
// exactly as the native side or the shell's command layer made it.
function call(cmd, args = {}) {
  if (!shellInvoke) return Promise.reject(new Error(BRIDGE_NOT_READY));
  return Promise.resolve(shellInvoke(cmd, args)).then(
    (value) => {
      runReplyHooks();
      return value;
    },
    (error) => {
      runReplyHooks();
      throw error;
    },
  );
}

// Subscribes `handler` to a native event; the handler gets only the payload.
// Resolves with a function that ends the subscription.
export function onEvent(name, handler) {
  const b = bridge();
  if (!b || typeof b.listen !== "function") return Promise.resolve(() => {});
  return Promise.resolve(b.listen(name, (payload) => handler(payload)));
}

// Whether the shell's command invoke is there right now.
export function hasShellInvoke() {
  const b = bridge();
  return !!b && typeof b.invoke === "function";
}

// Asks the shell's file manager service to show the file selected in its
// folder. Rejects with the shell's text when it cannot.
export function shellRevealItemInDir(path) {
  const b = bridge();
  if (!b || typeof b.revealItemInDir !== "function") return Promise.reject(new Error(BRIDGE_NOT_READY));
  return Promise.resolve(b.revealItemInDir([path]));
}

// The URL under which the web view can load a local file; without the shell
// the path itself.
export function shellFileSrc(path) {
  const b = bridge();
  if (!b || typeof b.convertFileSrc !== "function") return path;
  return b.convertFileSrc(path);
}

// The URL under which the audio element plays a file that
// prepare_audio_preview answered with: the shell's loopback media server
// makes one for it. Without the shell, the path itself.
export function shellMediaSrc(path) {
  const b = bridge();
  if (!b || typeof b.mediaUrl !== "function") return Promise.resolve(shellFileSrc(path));
  return Promise.resolve(b.mediaUrl(path));
}

export const api = {
  defaultVstPaths: () => call("default_vst_paths"),
  scanVst3Paths: (paths) => call("scan_vst3_paths", { paths }),
  pickFolder: () => call("pick_folder"),
  pickConfigFile: () => call("pick_config_file"),
  pickSaveManifest: () => call("pick_save_manifest"),
  loadShelfCache: () => call("load_shelf_cache_cmd"),
  saveShelfCache: (cache) => call("save_shelf_cache_cmd", { cache }),
  loadAppSettings: () => call("load_app_settings_cmd"),
  saveAppSettings: (settings) => call("save_app_settings_cmd", { settings }),
  listFolderAudioFlat: (folder) => call("list_folder_audio_flat", { folder }),
  analyzeLoudnessBatch: (paths) => call("analyze_loudness_batch", { paths }),
  analyzeLoudnessFolder: (folder, recursive) => call("analyze_loudness_folder", { folder, recursive }),
  normalizeLoudnessFolder: (folder, recursive) => call("normalize_loudness_folder", { folder, recursive }),
  exportLoudnessReport: (path, rows, format) => call("export_loudness_report", { path, rows, format }),
  pickSaveLoudnessReport: () => call("pick_save_loudness_report"),
  indexLibrarianFolders: (folders, hashDuplicates, analyzeMetadata) =>
    call("index_librarian_folders", { folders, hashDuplicates, analyzeAudioMetadata: analyzeMetadata }),
  importLibrarianManifest: (path) => call("import_librarian_manifest", { path }),
  pickImportManifest: () => call("pick_import_manifest"),
  exportLibrarianManifest: (path, index) => call("export_librarian_manifest", { path, index }),
  revealPathInExplorer: (path) => call("reveal_path_in_explorer", { path }),
  openFolder: (path) => call("open_folder", { path }),
  getDefaultRenameConfig: () => call("get_default_rename_config"),
  getRenameConfigPath: () => call("get_rename_config_path"),
  ensureDefaultRenameConfig: () => call("ensure_default_rename_config"),
  loadRenameConfigFromPath: (path) => call("load_rename_config_from_path", { path }),
  saveRenameConfigToPath: (path, config) => call("save_rename_config_to_path", { path, config }),
  previewRenamesFolder: (folder, configPath) => call("preview_renames_folder", { folder, configPath }),
  applyRenamesFolder: (folder, configPath) => call("apply_renames_folder", { folder, configPath }),
  prepareAudioPreview: (path) => call("prepare_audio_preview", { path }),
  listStyleProfiles: () => call("list_style_profiles_cmd"),
  recommendStyle: (index, styleId) => call("recommend_style", { index, styleId }),
};
