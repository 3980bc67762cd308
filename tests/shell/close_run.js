// Runs in the real window for tests/shell/close_run.sh, after `const FIX =
// {folder, marker}`. Returns at once and then starts a long normalisation of
// FIX.folder (a moment later, so that the report line comes before anything
// ffmpeg writes). Whatever the reply (a stopped run fails), the page then
// asks for one more command, which must never run: the window is closing by
// then.
const B = window.__QUILLET__;
const after = () => B.invoke("save_app_settings_cmd", { settings: { loudness_folder: FIX.marker } }).catch(() => {});
setTimeout(() => B.invoke("normalize_loudness_folder", { folder: FIX.folder, recursive: false }).then(after, after), 500);
return { failures: [] };
